// Sending one runner message to the engine as the notification of its
// method, followed by its operational log record when it has one.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/jsonrpc.h"
#include "runner/engine_link.h"
#include "runner/runner_message.h"
#include "runner/turn_send_timing.h"

namespace kelvara::runner {

// The Client's message emission (`notifyTurnMessage`, `emitMessage`). Holds
// no lock of its own: the connection serialises writes, and the order of a
// turn's messages is its outbox's concern. Safe for concurrent use; `link`
// and `timing` must outlive it. Logs go to the process-wide logger.
class MessageEmitter {
 public:
  MessageEmitter(const EngineLink& link, TurnSendTiming& timing) : link_(link), timing_(timing) {}

  // Sends `message` on `conn` as the notification MethodFor names (a
  // TurnEvent through the send timing), then the "runner/log" record of
  // the message, if any (a failure of that second send is logged at debug
  // level "runner client: operational log dropped" and not returned).
  // Fails with MethodFor's error (logged at error level "runner client:
  // emit unknown message type"), with "runner_connection_lost: <method>"
  // (wrapping ErrRunnerConnectionLost()) when `conn` is null, or with the
  // send's error.
  base::Status NotifyTurnMessage(const std::shared_ptr<base::RPCConn>& conn,
                                 const Message& message, std::string_view turn_id);

  // NotifyTurnMessage on the transport current at the time of the call.
  base::Status NotifyOnCurrentTransport(const Message& message, std::string_view turn_id) {
    return NotifyTurnMessage(link_.Transport(), message, turn_id);
  }

  // The link's current connection (nullptr before the first).
  std::shared_ptr<base::RPCConn> CurrentTransport() { return link_.Transport(); }

  // NotifyTurnMessage on the current transport; a failure is logged at
  // debug level "runner client: emit dropped" and the message dropped.
  void EmitMessage(const Message& message, std::string_view turn_id);

 private:
  const EngineLink& link_;
  TurnSendTiming& timing_;
};

}  // namespace kelvara::runner
