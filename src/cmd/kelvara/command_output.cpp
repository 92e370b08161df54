/*
 * Reports the events and errors of a command, as text for people or as JSON lines. Failed turns an
 * error into an event and hands it to Tell, which takes the lock and writes. ServerFailure and
 * MakeCommandFailure build the errors whose code FailureCode later reads back.
 */
#include "cmd/kelvara/command_output.h"

#include "base/json.h"
#include "device/client.h"

namespace kelvara::cmd {

base::Error MakeCommandRefusal(std::string message) {
  // Copied first, because the text and the detail both need the message and the detail takes it by
  // move.
  std::string text = message;
  return base::Error::WithDetail(std::move(text), CommandRefusal{std::move(message)});
}

base::Error MakeCommandFailure(std::string code, std::string message) {
  std::string text = message;
  return base::Error::WithDetail(std::move(text),
                                 CommandFailure{std::move(code), std::move(message)});
}

void CommandOutput::Tell(std::string_view event, const EventFields& fields,
                         std::string_view human, bool to_stderr) const {
  base::MutexLock lock(mu_);
  if (!json_) {
    logging::Writer* w = to_stderr ? err_.get() : out_.get();
    if (w != nullptr && !human.empty()) (void)w->Write(human);
    return;
  }
  EventFields object{{"event", base::JsonValue(event)}};
  // A field named "event" would replace the name set above.
  for (const auto& [key, value] : fields) object.insert_or_assign(key, value);
  auto line = base::JsonValue(std::move(object)).Encode();
  // An event that cannot be encoded is replaced by an error event, so a program reading the lines
  // still learns of it.
  if (!line) {
    line = base::JsonValue(EventFields{{"code", "failed"},
                                       {"event", "error"},
                                       {"message", line.error().Text()}})
               .Encode();
  }
  if (line && out_ != nullptr) (void)out_->Write(*line + "\n");
}

std::string FailureCode(const base::Error& err) {
  if (const CommandFailure* f = base::As<CommandFailure>(err)) return f->code;
  return "failed";
}

int CommandOutput::Failed(int status, const base::Error& err) const {
  const std::string& message = err.Text();
  Tell("error", {{"code", FailureCode(err)}, {"message", message}}, message + "\n", true);
  return status;
}

namespace {

struct ErrorAnswer {
  std::string error;
  static constexpr auto JsonFields() {
    return base::JsonRecord("main.errorAnswer", base::JsonField("error", &ErrorAnswer::error));
  }
};

}  // namespace

base::Error ServerFailure(int status, std::string_view body) {
  std::string code = "failed";
  // Decided before the body is read, so a word there, such as device_revoked, does not become the
  // code.
  if (status == 401) {
    code = "not_enrolled";
  } else if (auto answer = base::Decode<ErrorAnswer>(body); answer && !answer->error.empty()) {
    code = answer->error;
  }
  return MakeCommandFailure(std::move(code), device::Refusal(status, body));
}

}  // namespace kelvara::cmd
