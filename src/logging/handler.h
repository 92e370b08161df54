// Structured log records and the interface of what handles them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "logging/level.h"
#include "logging/value.h"

namespace kelvara::logging {

// One log record: when, how severe, the message and the call's own
// attributes in order (attributes added with WithAttrs live in the handler).
struct Record {
  base::Time time;  // a zero time is left out of the output
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// Formats or forwards records. Abstract so that outputs can be stacked
// (fan-out, fail-safe, forwarding) and so tests can stand in for an output.
// Implementations are immutable after construction and safe for concurrent
// use; deriving returns a new handler and leaves this one as it was.
class Handler {
 public:
  virtual ~Handler() = default;

  // Whether a record at `level` would be handled.
  virtual bool Enabled(Level level) const = 0;
  // Handles one record; returns the output's failure. The record is never
  // changed, so handlers that share it do not see each other's additions.
  virtual base::Status Handle(const Record& record) const = 0;
  // A handler whose records carry `attrs` after any attributes already
  // added, inside the groups opened so far.
  virtual std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  // A handler whose later attributes are qualified by the group `name`.
  virtual std::shared_ptr<const Handler> WithGroup(std::string name) const = 0;
};

using HandlerPtr = std::shared_ptr<const Handler>;

}  // namespace kelvara::logging
