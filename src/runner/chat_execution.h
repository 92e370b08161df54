// A chat's execution slot, the chat-busy error, the one terminal outcome of
// a turn and the kinds a settled receipt records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "runner/runner_message.h"
#include "runnerproto/turn_lifecycle.h"
#include "runnerproto/turn_status.h"
#include "runnerproto/wire_error.h"

namespace kelvara::runner {

// The phase of a chat's slot, as stored.
enum class ChatExecutionPhase : std::uint8_t {
  kReserved = 0,  // no turn admitted under it yet
  kAdmitted = 1,  // the turn was admitted and runs
  kSettling = 2,  // the turn's outcome is known and being settled
  kFinished = 3,  // outcome stored and lifecycle sent; awaiting acknowledgement
};

// One chat's slot. Every field is guarded by the turn lock of the
// TurnDispatcher that holds it.
struct ChatExecution {
  std::string chat_id;
  std::string turn_id;  // empty for a set-up without an execution identity
  std::string digest;
  base::Context ctx;  // a child of the Client's base context
  base::CancelFunc cancel;
  // Present while a set-up holds the slot; cancelled (the signal) and
  // cleared when it ends.
  std::optional<std::pair<base::Context, base::CancelFunc>> setup;
  ChatExecutionPhase phase = ChatExecutionPhase::kReserved;
};

// "The previous execution in this chat has not released its resources.",
// carrying its wire error as a native control failure. Every chat-busy
// failure is this one value (compare with base::Is).
const base::Error& ErrChatExecutionBusy();
// The wire error the chat-busy error carries.
runnerproto::WireError ChatExecutionBusyWireError();
// "runner turn dispatch revoked before admission".
const base::Error& ErrTurnDispatchRevokedBeforeAdmission();
// "runner chat execution identity is invalid".
const base::Error& ErrChatExecutionIdentityInvalid();

// The stop causes of a turn's context: "turn/cancel" and the Client's
// shutdown ("runner_connection_lost" is ErrRunnerConnectionLost()).
const base::Error& ErrTurnStopped();
const base::Error& ErrRunnerShutdown();

// Whether both ids are non-empty and carry no surrounding white space.
bool ValidExecutionIdentity(std::string_view turn_id, std::string_view digest);
bool ValidExecutionIdentity(const runnerproto::TurnExecutionIdentity& id);

// The terminal outcome of one turn: the first terminal lifecycle the
// executor reported and whether another followed. Thread-safe: executor
// tasks emit while the settling task reads.
class ExecutionOutcome {
 public:
  // Keeps the first terminal lifecycle (a later one marks a conflict);
  // true when `message` was taken and must go no further. A "running"
  // lifecycle or any other message is not taken.
  bool Capture(const Message& message);

  // The settled lifecycle. Without a terminal one, a failed (or, with `ctx`
  // ended, cancelled) lifecycle is built from `run_error` and sent through
  // `sink`, which must pass it into Capture. Conflicts, another turn's id,
  // an unknown status or "completed" beside an error are replaced by a
  // failed lifecycle that keeps only the execution duration.
  runnerproto::TurnLifecycle Result(const base::Context& ctx, std::string_view turn_id,
                                    const std::optional<base::Error>& run_error,
                                    const std::function<void(Message)>& sink);

 private:
  base::Mutex mu_;
  std::optional<runnerproto::TurnLifecycle> terminal_ KV_GUARDED_BY(mu_);
  bool conflict_ KV_GUARDED_BY(mu_) = false;
};

// The failure kind of a settled lifecycle's wire error; empty when none
// applies.
std::string TurnDispatchFailureKind(const std::optional<runnerproto::WireError>& wire_error);

// The stop kind of a turn's context: "turn_stopped", "runner_connection_lost"
// or "runner_shutdown" by its cause (the last also when `base` has ended);
// empty while it runs or for any other cause.
std::string TurnStopKind(const base::Context& ctx, const base::Context& base);

}  // namespace kelvara::runner
