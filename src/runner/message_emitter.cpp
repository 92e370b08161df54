/*
 * Sends turn messages as JSON-RPC notifications, each followed by an operational log record when
 * one can be derived from it. Turn events go out through timing_, other messages are encoded here.
 * NotifyTurnMessage returns failures to its caller, whereas EmitMessage only logs them at debug
 * level.
 */
#include "runner/message_emitter.h"

#include <string>
#include <utility>

#include "logging/logger.h"
#include "runner/operational_log.h"

namespace kelvara::runner {
namespace {

constexpr std::string_view kMethodRunnerLog = "runner/log";

base::Status NotifyRecord(base::RPCConn& conn, std::string_view method, const Message& message) {
  KV_ASSIGN_OR_RETURN(std::string text, EncodeMessage(message));
  return conn.Notify(method, base::RawJSON(std::move(text)));
}

}  // namespace

base::Status MessageEmitter::NotifyTurnMessage(const std::shared_ptr<base::RPCConn>& conn,
                                               const Message& message,
                                               std::string_view turn_id) {
  // Resolved before the connection check, so an unknown type is reported even without a connection
  // and the connection error can name the method.
  base::Result<std::string_view> method = MethodFor(message);
  if (!method) {
    logging::Default().Error("runner client: emit unknown message type",
                             {{"error", method.error()}});
    return base::Unexpected(method.error());
  }
  if (conn == nullptr) {
    return base::Unexpected(base::Error::Wrapped(
        ErrRunnerConnectionLost().Text() + ": " + std::string(*method), {ErrRunnerConnectionLost()}));
  }
  base::Status sent;
  if (const auto* event = std::get_if<runnerproto::TurnEvent>(&message)) {
    sent = timing_.Notify(*conn, *event);
  } else {
    sent = NotifyRecord(*conn, *method, message);
  }
  // Returning here keeps the operational log from describing a message that was not sent.
  KV_RETURN_IF_ERROR(sent);
  std::optional<runnerproto::RunnerOperationalLog> log =
      RunnerOperationalLogForMessage(message, base::Time::Now());
  if (log) {
    // The message itself has already gone out, so losing its log record must not turn the result
    // into a failure.
    if (!NotifyRecord(*conn, kMethodRunnerLog, Message(*log))) {
      logging::Default().Debug("runner client: operational log dropped",
                               {{"event", log->event}, {"turn_id", turn_id}});
    }
  }
  return base::Ok();
}

void MessageEmitter::EmitMessage(const Message& message, std::string_view turn_id) {
  base::Status st = NotifyOnCurrentTransport(message, turn_id);
  if (!st) {
    logging::Default().Debug("runner client: emit dropped",
                             {{"turn_id", turn_id}, {"error", st.error()}});
  }
}

}  // namespace kelvara::runner
