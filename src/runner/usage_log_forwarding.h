// Forwarding of usage-mapping warnings into the stream of their turn: the
// process-wide log handler that also turns each recognised usage record
// into a "runner/log" record of that turn.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "logging/handler.h"
#include "runner/client.h"
#include "runner/runner_message.h"
#include "runnerproto/operational_log.h"

namespace kelvara::runner {

// Hands a recognised usage record to its turn (deliverTurnMessage).
using UsageDeliverFunc = std::function<void(std::string_view turn_id, Message message)>;

// A log handler that passes every record on to the handler it wraps and,
// once a Client is bound, also delivers each record with the event
// "runner_usage_unmapped", a valid turn id and one of the known failure
// codes (at that code's level) into the turn's outbox, so the engine sees
// it in order with the turn's events. No other record leaves the process.
//
// A handler and those derived from it (WithAttrs, WithGroup) share one
// binding. Safe for concurrent use: the binding is guarded by its own
// lock, held shared only while a recognised record is delivered; the rest
// is fixed when the handler is made.
class UsageLogHandler final : public logging::Handler {
 public:
  // Use NewUsageLogHandler.
  struct Binding;
  UsageLogHandler(logging::HandlerPtr local, std::shared_ptr<Binding> binding,
                  std::vector<logging::Attr> attrs, bool grouped);

  // True for info and warn whatever the wrapped handler says; otherwise
  // the wrapped handler's answer.
  bool Enabled(logging::Level level) const override;
  // Writes the record to the wrapped handler when that is enabled for its
  // level, then forwards it when recognised and bound. Returns only the
  // wrapped handler's error; forwarding never fails.
  base::Status Handle(const logging::Record& record) const override;
  // The added attributes also count for recognition, unless a group was
  // opened before.
  logging::HandlerPtr WithAttrs(std::vector<logging::Attr> attrs) const override;
  // After a group is opened, later attributes and the records' own no
  // longer count; the attributes added before still do.
  logging::HandlerPtr WithGroup(std::string name) const override;

  // The record to forward, or nullopt when `record` is not a usage record:
  // an info or warn record whose "event", "turn_id" and "failure_code"
  // (each a string given once, among the handler's attributes and the
  // record's own) are "runner_usage_unmapped", a forwardable turn id and a
  // known failure code logged at that code's level.
  std::optional<runnerproto::RunnerOperationalLog> UsageEvent(const logging::Record& record) const;

  // Points the shared binding at `deliver`. Records handled before are
  // logged locally only.
  void Bind(UsageDeliverFunc deliver) const;
  // Clears the binding, waiting for a delivery in progress; afterwards
  // nothing reaches the function bound before.
  void Unbind() const;

 private:
  const logging::HandlerPtr local_;
  const std::shared_ptr<Binding> binding_;
  const std::vector<logging::Attr> attrs_;
  const bool grouped_;
};

// NewUsageLogHandler: a handler over `local` (may be null: nothing is
// written locally) with no binding.
std::shared_ptr<UsageLogHandler> NewUsageLogHandler(logging::HandlerPtr local);

// The level at which `failure_code` must be logged to be forwarded; nullopt
// for a code that is never forwarded.
std::optional<logging::Level> UsageFailureCodeLevel(std::string_view failure_code);

// WithUsageLogForwarding: binds the handler to the Client being dialled,
// so that usage records of any task reach its turn outboxes. The binding
// refers to the Client without owning it: once the Client is gone (after a
// failed Dial, at once) records are logged locally only.
DialOption WithUsageLogForwarding(std::shared_ptr<UsageLogHandler> handler);

}  // namespace kelvara::runner
