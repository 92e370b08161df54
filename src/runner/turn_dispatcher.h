// The Client's turn state: durable admission of dispatched turns, their
// status, revocation and acknowledgement, the chats' execution slots, and
// running and settling each admitted turn on a task of its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/task.h"
#include "runner/chat_execution.h"
#include "runner/client_services.h"
#include "runner/direct_turn.h"
#include "runner/turn_dispatch_journal.h"
#include "runner/turn_selection_journal.h"
#include "runnerproto/turn_dispatch.h"
#include "runnerproto/turn_receipt.h"
#include "runnerproto/turn_status.h"

namespace kelvara::runner {

class Client;

// executeDirectTurn: runs a direct-model turn against the adapter, with the
// tool executor (or none), the attachment root and the turn's sink.
using DirectTurnExecutor = std::function<base::Status(
    const base::Context& ctx, const std::shared_ptr<LLMAdapter>& adapter, const std::shared_ptr<ToolExecutor>& tools,
    const std::string& attachment_root, const EmitFunc& emit, const runnerproto::DispatchTurn& dispatch)>;

// One admitted turn that has not finished.
struct AdmittedTurn {
  base::Context ctx;  // its chat execution's context
  base::CancelFunc cancel;
  std::shared_ptr<ChatExecution> owner;
};

// A chat set-up: its context and the release (only the first call acts).
struct ChatSetup {
  base::Context ctx;
  std::function<void()> release;
};

// Thread-safe. Lock order: the work admission lock or the Client's request
// lock (never both), then mu_, then the outbox registry, then each journal.
// A turn outbox's own lock is never taken under mu_.
class TurnDispatcher {
 public:
  explicit TurnDispatcher(Client& client) : client_(client) {}
  TurnDispatcher(const TurnDispatcher&) = delete;
  TurnDispatcher& operator=(const TurnDispatcher&) = delete;

  // The turn lock.
  base::Mutex& Mu() const KV_THREAD_ANNOTATION_(lock_returned(mu_)) { return mu_; }
  std::shared_ptr<TurnDispatchReceiptJournal>& ReceiptJournalLocked() KV_REQUIRES(mu_) { return receipts_; }
  std::shared_ptr<TurnSelectionApplyJournal>& SelectionJournalLocked() KV_REQUIRES(mu_) { return selections_; }
  // initializeTurnDispatchJournal, on the Client's state root.
  base::Status InitializeJournalsLocked() KV_REQUIRES(mu_);

  // --- admission, status, revocation, acknowledgement ---
  struct Admission {
    runnerproto::TurnDispatchReceipt receipt;
    bool started = false;
  };
  // admitTurnDispatch. `dispatch` must carry trimmed ids (see
  // TrimmedDispatch); on started the caller runs StartTurn.
  base::Result<Admission> Admit(const runnerproto::DispatchTurn& dispatch);
  base::Result<runnerproto::TurnDispatchReceipt> Status(std::string_view turn_id, std::string_view digest);
  base::Result<runnerproto::TurnDispatchReceipt> Revoke(std::string_view turn_id, std::string_view digest);
  base::Result<runnerproto::TurnDispatchAcknowledgeResponse> Acknowledge(std::string_view turn_id,
                                                                          std::string_view digest);
  // updateTurnDispatchReceipt: the one writer of later states; a failed
  // state stores "turn execution failed", never the caller's text.
  base::Status UpdateReceipt(std::string_view turn_id, std::string_view state, std::string_view error_text,
                             std::string_view failure_kind, std::optional<runnerproto::WireInt64> duration_ms);

  // --- chat slots ---
  base::Result<std::shared_ptr<ChatExecution>> ReserveChatExecutionLocked(std::string_view chat_id,
                                                                          std::string_view turn_id,
                                                                          std::string_view digest)
      KV_REQUIRES(mu_);
  base::Result<bool> TurnDispatchRevokedLocked(std::string_view turn_id, std::string_view digest) KV_REQUIRES(mu_);
  base::Result<ChatSetup> BeginChatSetup(const base::Context& ctx, std::string_view chat_id, std::string_view turn_id,
                                         std::string_view digest);
  // The settlement context: the base context's values without its end.
  base::Context ExecutionSettlementContext();
  // Stores the settled outcome, retrying until it sticks or the Client
  // shuts down; false when it gave up.
  bool PersistExecutionSettlement(const AdmittedTurn& turn, const runnerproto::TurnLifecycle& settled);

  // --- running turns ---
  // startTurn: runs the admitted turn of `dispatch` on a pooled task.
  void StartTurn(runnerproto::DispatchTurn dispatch);
  // cancelTurn, the "turn/cancel" notification (turn id compared exactly).
  void CancelTurn(std::string_view turn_id);

  // The work census' first sources (turn lock held).
  std::int64_t AdmittedTurnsLocked() const KV_REQUIRES(mu_) { return static_cast<std::int64_t>(turns_.size()); }
  std::int64_t HeldChatsLocked() const KV_REQUIRES(mu_);

  // Shutdown of the turns: forbids new admissions, cancels every admitted
  // turn with "runner_shutdown", waits for the turn tasks (their settlement
  // given `limit`) and fails with "runner shutdown has unresolved execution
  // settlement" when a turn is still admitted. Repeatable.
  base::Status Shutdown(std::chrono::nanoseconds limit);

  // Test seams, set before the first turn.
  void SetDirectTurnExecutor(DirectTurnExecutor executor) { direct_ = std::move(executor); }
  void SetPersistenceSleep(std::function<void(std::chrono::milliseconds)> sleep) { sleep_ = std::move(sleep); }

 private:
  struct Run;

  base::Status InitializeLocked() KV_REQUIRES(mu_) { return InitializeJournalsLocked(); }
  void RunAdmittedTurn(runnerproto::DispatchTurn dispatch);
  void Settle(Run& run);
  void RouteMessage(const runnerproto::DispatchTurn& dispatch, Message message);
  void FinishAdmittedTurn(const std::string& turn_id, const std::shared_ptr<AdmittedTurn>& turn);
  void RemoveChatExecutionsLocked(std::string_view turn_id, std::string_view digest) KV_REQUIRES(mu_);
  base::Status CheckChatExecutionsLocked(std::string_view turn_id, std::string_view digest, bool finished_ok)
      KV_REQUIRES(mu_);
  base::Result<std::shared_ptr<ToolExecutor>> ToolExecutorForTurn(CallbackPort& port,
                                                                  const runnerproto::DispatchTurn& dispatch);

  Client& client_;
  mutable base::Mutex mu_;
  std::shared_ptr<TurnDispatchReceiptJournal> receipts_ KV_GUARDED_BY(mu_);
  std::shared_ptr<TurnSelectionApplyJournal> selections_ KV_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<AdmittedTurn>, std::less<>> turns_ KV_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<ChatExecution>, std::less<>> chats_ KV_GUARDED_BY(mu_);
  bool closing_ KV_GUARDED_BY(mu_) = false;
  std::optional<base::Context> settlement_ctx_ KV_GUARDED_BY(mu_);
  base::CancelFunc settlement_cancel_ KV_GUARDED_BY(mu_);
  DirectTurnExecutor direct_ = ExecuteDirectTurn;
  std::function<void(std::chrono::milliseconds)> sleep_;
  base::TaskGroup turn_wg_;
};

// The dispatch with its turn id and digest trimmed: the turn's identity.
runnerproto::DispatchTurn TrimmedDispatch(runnerproto::DispatchTurn dispatch);

// routeUsesACP: whether the turn goes to the ACP turn runner.
bool RouteUsesACP(ACPTurnRunner* runner, const runnerproto::DispatchTurn& dispatch);

// A receipt time: now in UTC, RFC 3339 with up to nine fraction digits.
std::string ReceiptTimeNow();

}  // namespace kelvara::runner
