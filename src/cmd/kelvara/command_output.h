// How machine commands report: human text, or with --json one JSON event a
// line; and the two errors the command line shows to people.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"
#include "base/sync.h"
#include "logging/writer.h"

namespace kelvara::cmd {

// An error whose text is the whole message shown to the user.
struct CommandRefusal {
  std::string message;
};

// An error with a stable snake_case code beside the user text, for a
// program reading --json output.
struct CommandFailure {
  std::string code;
  std::string message;
};

// Errors carrying these details; their text is `message`.
base::Error MakeCommandRefusal(std::string message);
base::Error MakeCommandFailure(std::string code, std::string message);

// The fields of one output event.
using EventFields = base::JsonValue::Object;

// One per machine command run. Tell may be called from several tasks at
// once: each event is one write, and events never interleave.
class CommandOutput {
 public:
  CommandOutput(std::shared_ptr<logging::Writer> out, std::shared_ptr<logging::Writer> err,
                bool json)
      : out_(std::move(out)), err_(std::move(err)), json_(json) {}

  bool JSON() const { return json_; }

  // JSON mode: {"event": event, ...fields} with sorted keys and a line feed
  // on standard output, whatever the event. Human mode: `human` unchanged
  // on standard error or output. Write failures are not reported.
  void Tell(std::string_view event, const EventFields& fields, std::string_view human,
            bool to_stderr) const;

  // Reports `err` as the event "error" (the code of the first
  // CommandFailure in its chain, else "failed") and returns `status`.
  int Failed(int status, const base::Error& err) const;

 private:
  std::shared_ptr<logging::Writer> out_;
  std::shared_ptr<logging::Writer> err_;
  bool json_;
  mutable base::Mutex mu_;
};

// The code of the first CommandFailure in the chain of `err`, else "failed".
std::string FailureCode(const base::Error& err);

// The failure for a non-success answer of the device API: code
// "not_enrolled" for HTTP 401, else the body's non-empty "error" word, else
// "failed"; the message is device::Refusal of the answer.
base::Error ServerFailure(int status, std::string_view body);

}  // namespace kelvara::cmd
