// Admission, status, revocation and acknowledgement of dispatched turns,
// and the chats' execution slots.
#include "runner/turn_dispatcher.h"

#include <mutex>
#include <utility>

#include "base/time.h"
#include "base/unicode.h"
#include "logging/logger.h"
#include "runner/client.h"
#include "runner/request_routing.h"
#include "runner/turn_dispatch_journals.h"

namespace kelvara::runner {
namespace {

namespace rp = runnerproto;
using Clock = std::chrono::steady_clock;

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Carries the digest on record, not the caller's, so the caller can see which dispatch holds the
// turn. Status and Revoke return it as a normal result, while Admit and Acknowledge report the
// same conflict as an error.
rp::TurnDispatchReceipt ConflictAnswer(std::string_view turn_id, std::string_view stored_digest) {
  rp::TurnDispatchReceipt r;
  r.turn_id = std::string(turn_id);
  r.dispatch_digest = std::string(stored_digest);
  r.state = std::string(rp::kTurnDispatchFailed);
  r.error = ErrTurnDispatchDigestConflict().Text();
  return r;
}

// Logs one turn-dispatch operation's record at info level.
void LogTiming(std::string_view message, std::string_view event, const TurnDispatchTiming& timing,
               std::string_view turn_id, std::string_view chat_id, const rp::TurnDispatchReceipt& receipt,
               const std::optional<base::Error>& err, std::vector<logging::Attr> extra = {}) {
  auto attrs = timing.Fields(turn_id, chat_id, receipt, err, Clock::now());
  attrs.push_back(logging::String("event", std::string(event)));
  for (auto& a : extra) attrs.push_back(std::move(a));
  logging::Default().LogAttrs(logging::Level::kInfo, message, std::move(attrs));
}

}  // namespace

std::string ReceiptTimeNow() { return base::Time::Now().UTC().FormatRFC3339Nano(); }

// The chat id stays as it was sent; Admit trims its own copy.
rp::DispatchTurn TrimmedDispatch(rp::DispatchTurn dispatch) {
  dispatch.turn_id = Trimmed(dispatch.turn_id);
  dispatch.dispatch_digest = Trimmed(dispatch.dispatch_digest);
  return dispatch;
}

// Takes no lock itself: the caller must hold mu_, which guards both slots.
base::Status TurnDispatcher::InitializeJournalsLocked() {
  return InitializeTurnDispatchJournal(client_.turn_dispatch_state_root(), receipts_, selections_);
}

// ---- admission ----

base::Result<TurnDispatcher::Admission> TurnDispatcher::Admit(const rp::DispatchTurn& dispatch) {
  TurnDispatchTiming timing;
  timing.started = Clock::now();
  Clock::time_point admission_locked{};
  Admission answer;
  std::optional<base::Error> failure;
  const std::string turn_id = Trimmed(dispatch.turn_id);
  const std::string digest = Trimmed(dispatch.dispatch_digest);
  const std::string chat_id = Trimmed(dispatch.chat_id);
  // The work sits in a lambda so that each early return still reaches the log call below, and so
  // that both locks are released before logging.
  auto body = [&]() -> base::Result<Admission> {
    KV_RETURN_IF_ERROR(dispatch.ValidateDurableAdmission());
    std::shared_ptr<RuntimeWorkAdmission> admission = client_.WorkAdmission();
    // Lock order is the admission lock, then mu_. The first stays held until the receipt is
    // written, so the preparation check below still holds at that point.
    base::MutexLock admission_lock(admission->Mu());
    admission_locked = Clock::now();
    timing.lock_wait_started = admission_locked;
    base::MutexLock lock(mu_);
    timing.lock_held = Clock::now();
    if (closing_) return base::Unexpected(base::ErrContextCanceled());
    KV_RETURN_IF_ERROR(InitializeLocked());
    KV_ASSIGN_OR_RETURN(std::optional<rp::TurnDispatchReceipt> stored, receipts_->Read(turn_id));
    // A repeat is answered before the checks for blocked work and busy chats, so a retry gets its
    // receipt even then. A revoked receipt with this digest is returned too, and nothing starts.
    if (stored && stored->dispatch_digest == digest) return Admission{*stored, false};
    // A non-empty preparation id blocks new work. A turn with no receipt, or with a revoked one
    // under another digest, counts as new; a live receipt under another digest is a conflict, as
    // it is without a preparation.
    if (!admission->PreparationIDLocked().empty()) {
      if (!stored || IsRevokedTurnDispatchReceipt(*stored)) return base::Unexpected(ErrRuntimeNewWorkBlocked());
      return base::Unexpected(ErrTurnDispatchDigestConflict());
    }
    // A revoked receipt does not bar the turn id for a new digest. With t1/d1 revoked, t1/d2 goes
    // on from here; with t1/d1 live, t1/d2 is a conflict.
    if (stored && !IsRevokedTurnDispatchReceipt(*stored)) return base::Unexpected(ErrTurnDispatchDigestConflict());
    KV_ASSIGN_OR_RETURN(std::shared_ptr<ChatExecution> slot, ReserveChatExecutionLocked(chat_id, turn_id, digest));
    // The slot may be one that a set-up reserved earlier for the same turn and digest. It can be
    // taken over only after that set-up has released it.
    if (slot->setup || slot->phase != ChatExecutionPhase::kReserved) return base::Unexpected(ErrChatExecutionBusy());
    TurnDispatchReceiptAnswer admitted = receipts_->Admit(turn_id, digest, ReceiptTimeNow());
    if (!admitted.ok()) return base::Unexpected(admitted.status.error());
    // The journal did not admit the turn anew, so its receipt is passed on with `started` false
    // and the caller starts nothing.
    if (!admitted.admitted) return Admission{admitted.receipt, false};
    // Moves on only after the receipt is stored. If the write fails, the slot is still reserved,
    // so the same dispatch can be retried or revoked.
    slot->phase = ChatExecutionPhase::kAdmitted;
    // The turn shares the slot's context and cancel function, so cancelling either one stops both.
    // While this entry exists, Acknowledge answers busy.
    turns_[turn_id] = std::make_shared<AdmittedTurn>(AdmittedTurn{slot->ctx, slot->cancel, slot});
    client_.Outboxes().Open(turn_id, digest);
    return Admission{admitted.receipt, true};
  };
  auto result = body();
  if (result) {
    answer = *result;
  } else {
    failure = result.error();
  }
  LogTiming("runner turn dispatch admission", "runner_turn_dispatch_admission", timing, turn_id, chat_id,
            answer.receipt, failure,
            {logging::Bool("started", answer.started),
             logging::Int64("admission_lock_wait_ms", ElapsedMS(timing.started, admission_locked))});
  return result;
}

// ---- status and revocation ----

base::Result<rp::TurnDispatchReceipt> TurnDispatcher::Status(std::string_view raw_turn, std::string_view raw_digest) {
  TurnDispatchTiming timing;
  timing.started = timing.lock_wait_started = Clock::now();
  const std::string turn_id = Trimmed(raw_turn);
  const std::string digest = Trimmed(raw_digest);
  auto body = [&]() -> base::Result<rp::TurnDispatchReceipt> {
    rp::TurnDispatchStatusRequest req{std::string(raw_turn), std::string(raw_digest), false};
    KV_RETURN_IF_ERROR(req.Validate());
    base::MutexLock lock(mu_);
    timing.lock_held = Clock::now();
    KV_RETURN_IF_ERROR(InitializeLocked());
    KV_ASSIGN_OR_RETURN(std::optional<rp::TurnDispatchReceipt> stored, receipts_->Read(turn_id));
    // A receipt revoked under another digest says nothing about the dispatch asked for. With t1/d1
    // revoked, a query for t1/d2 gets not found, while a query for t1/d1 gets the revoked receipt.
    if (!stored || (stored->dispatch_digest != digest && IsRevokedTurnDispatchReceipt(*stored))) {
      rp::TurnDispatchReceipt r;
      r.turn_id = turn_id;
      r.dispatch_digest = digest;
      r.state = std::string(rp::kTurnDispatchNotFound);
      return r;
    }
    if (stored->dispatch_digest == digest) return *stored;
    return ConflictAnswer(turn_id, stored->dispatch_digest);
  };
  auto result = body();
  LogTiming("runner turn dispatch status", "runner_turn_dispatch_status", timing, turn_id, "",
            result ? *result : rp::TurnDispatchReceipt{},
            result ? std::nullopt : std::optional<base::Error>(result.error()));
  return result;
}

// Stores a revocation for a dispatch that was not admitted, so that it cannot start later. If a
// live receipt with this digest exists, the dispatch did arrive, and that receipt is returned
// unchanged.
base::Result<rp::TurnDispatchReceipt> TurnDispatcher::Revoke(std::string_view raw_turn, std::string_view raw_digest) {
  TurnDispatchTiming timing;
  timing.started = Clock::now();
  const std::string turn_id = Trimmed(raw_turn);
  const std::string digest = Trimmed(raw_digest);
  auto body = [&]() -> base::Result<rp::TurnDispatchReceipt> {
    rp::TurnDispatchStatusRequest req{std::string(raw_turn), std::string(raw_digest), true};
    KV_RETURN_IF_ERROR(req.Validate());
    // The request lock comes before mu_, here and in Acknowledge; the opposite order in one of
    // them could deadlock. It stays held to the end, so the check for control requests covers the
    // write as well.
    base::MutexLock request_lock(client_.RequestMu());
    if (client_.HasControlRequestForTurnLocked(turn_id)) return base::Unexpected(ErrChatExecutionBusy());
    timing.lock_wait_started = Clock::now();
    base::MutexLock lock(mu_);
    timing.lock_held = Clock::now();
    KV_RETURN_IF_ERROR(InitializeLocked());
    KV_ASSIGN_OR_RETURN(std::optional<rp::TurnDispatchReceipt> stored, receipts_->Read(turn_id));
    if (stored && stored->dispatch_digest != digest) return ConflictAnswer(turn_id, stored->dispatch_digest);
    // An already revoked receipt goes on instead of returning. If an earlier call stored the
    // revocation but failed on the selection journal, this repeat finishes the clean-up.
    if (stored && !IsRevokedTurnDispatchReceipt(*stored)) return *stored;
    // No live receipt does not mean that nothing is going on: a set-up may be running on a slot
    // reserved for this turn, and revoking under it is refused as busy.
    for (const auto& [chat, slot] : chats_) {
      if (slot->turn_id != turn_id) continue;
      if (slot->digest != digest) return base::Unexpected(ErrTurnDispatchDigestConflict());
      if (slot->setup || slot->phase != ChatExecutionPhase::kReserved) return base::Unexpected(ErrChatExecutionBusy());
    }
    TurnDispatchReceiptAnswer revoked = receipts_->Revoke(turn_id, digest, ReceiptTimeNow());
    if (!revoked.ok()) return base::Unexpected(revoked.status.error());
    KV_RETURN_IF_ERROR(selections_->Acknowledge(turn_id, digest));
    // Comes after both journal writes, so a failed write leaves the reservation in place for the
    // next attempt.
    RemoveChatExecutionsLocked(turn_id, digest);
    return revoked.receipt;
  };
  auto result = body();
  LogTiming("runner turn dispatch revocation", "runner_turn_dispatch_revocation", timing, turn_id, "",
            result ? *result : rp::TurnDispatchReceipt{},
            result ? std::nullopt : std::optional<base::Error>(result.error()));
  return result;
}

// ---- acknowledgement ----

base::Result<rp::TurnDispatchAcknowledgeResponse> TurnDispatcher::Acknowledge(std::string_view raw_turn,
                                                                               std::string_view raw_digest) {
  rp::TurnDispatchAcknowledgeRequest req{std::string(raw_turn), std::string(raw_digest)};
  KV_RETURN_IF_ERROR(req.Validate());
  const std::string turn_id = Trimmed(raw_turn);
  const std::string digest = Trimmed(raw_digest);
  base::MutexLock request_lock(client_.RequestMu());
  for (const std::string& bound : client_.ControlRequestDigestsForTurnLocked(turn_id)) {
    if (bound == digest) return base::Unexpected(ErrChatExecutionBusy());
    return base::Unexpected(ErrTurnDispatchDigestConflict());
  }
  base::MutexLock lock(mu_);
  KV_RETURN_IF_ERROR(InitializeLocked());
  KV_ASSIGN_OR_RETURN(std::optional<rp::TurnDispatchReceipt> stored, receipts_->Read(turn_id));
  // A missing receipt passes, and so does a revoked one under another digest; only a live receipt
  // of a different dispatch is a conflict.
  if (stored && stored->dispatch_digest != digest && !IsRevokedTurnDispatchReceipt(*stored)) {
    return base::Unexpected(ErrTurnDispatchDigestConflict());
  }
  if (stored && stored->failure_kind == "runner_authority_fenced") return base::Unexpected(ErrChatExecutionBusy());
  // An admitted turn stays in this table whatever its receipt says, so the table is checked as
  // well.
  if (turns_.contains(turn_id)) return base::Unexpected(ErrChatExecutionBusy());
  // Finished slots are accepted here, since an acknowledgement normally follows the end of the
  // turn. A slot still in set-up or in a phase between reserved and finished is busy.
  KV_RETURN_IF_ERROR(CheckChatExecutionsLocked(turn_id, digest, true));
  // The steering calls run under both locks: they must not call back in.
  auto* steering = dynamic_cast<ACPTurnSteering*>(client_.acp_runner().get());
  // The last check before the first journal write: a refusal here leaves receipt, selection and
  // slot as they were.
  if (steering != nullptr) KV_RETURN_IF_ERROR(steering->ValidateSteeringAcknowledgement(turn_id, digest));
  KV_RETURN_IF_ERROR(receipts_->Acknowledge(turn_id, digest));
  KV_RETURN_IF_ERROR(selections_->Acknowledge(turn_id, digest));
  if (steering != nullptr) KV_RETURN_IF_ERROR(steering->AcknowledgeSteering(turn_id, digest));
  // Slot and outbox go last, so an error in one of the steps above leaves both in place.
  RemoveChatExecutionsLocked(turn_id, digest);
  client_.Outboxes().Retire(turn_id);
  return rp::TurnDispatchAcknowledgeResponse{turn_id, digest, true};
}

base::Status TurnDispatcher::UpdateReceipt(std::string_view turn_id, std::string_view state,
                                           std::string_view error_text, std::string_view failure_kind,
                                           std::optional<rp::WireInt64> duration_ms) {
  base::MutexLock lock(mu_);
  KV_RETURN_IF_ERROR(InitializeLocked());
  // The actual error text is not stored. A failed state with the error "disk full" gets the fixed
  // text; a failed state with a blank error, or any other state, gets an empty one.
  std::string_view stored_error =
      state == rp::kTurnDispatchFailed && !base::TrimSpace(error_text).empty() ? kTurnExecutionFailedText : "";
  TurnDispatchReceiptAnswer a = receipts_->Update(base::TrimSpace(turn_id), state, stored_error,
                                                  base::TrimSpace(failure_kind), duration_ms);
  return a.status;
}

// ---- chat slots ----

base::Status TurnDispatcher::CheckChatExecutionsLocked(std::string_view turn_id, std::string_view digest,
                                                       bool finished_ok) {
  // Passes when no slot belongs to the turn. Otherwise the digest is compared before the phase, so
  // a different dispatch is reported as a conflict even while its slot is busy.
  for (const auto& [chat, slot] : chats_) {
    if (slot->turn_id != turn_id) continue;
    if (slot->digest != digest) return base::Unexpected(ErrTurnDispatchDigestConflict());
    bool phase_ok = slot->phase == ChatExecutionPhase::kReserved ||
                    (finished_ok && slot->phase == ChatExecutionPhase::kFinished);
    if (slot->setup || !phase_ok) return base::Unexpected(ErrChatExecutionBusy());
  }
  return base::Ok();
}

// Both turn and digest must match, so another dispatch of the same turn keeps its slot. Cancelling
// comes before the erase because others may still hold the slot by shared pointer and learn of its
// end through the context.
void TurnDispatcher::RemoveChatExecutionsLocked(std::string_view turn_id, std::string_view digest) {
  for (auto it = chats_.begin(); it != chats_.end();) {
    if (it->second->turn_id == turn_id && it->second->digest == digest) {
      it->second->cancel();
      it = chats_.erase(it);
    } else {
      ++it;
    }
  }
}

// Slots without a turn id belong to temporary set-ups and do not count: chat a with t1 and chat b
// with no turn give 1.
std::int64_t TurnDispatcher::HeldChatsLocked() const {
  std::int64_t n = 0;
  for (const auto& [chat, slot] : chats_) n += slot->turn_id.empty() ? 0 : 1;
  return n;
}

// False for a missing receipt, a live one, or one revoked under another digest; a journal that
// cannot be opened or read is an error, not false.
base::Result<bool> TurnDispatcher::TurnDispatchRevokedLocked(std::string_view turn_id, std::string_view digest) {
  KV_RETURN_IF_ERROR(InitializeLocked());
  KV_ASSIGN_OR_RETURN(std::optional<rp::TurnDispatchReceipt> stored, receipts_->Read(turn_id));
  return stored && IsRevokedTurnDispatchReceipt(*stored) && stored->dispatch_digest == digest;
}

// Returns the chat's slot for this turn and digest, creating it if the chat is free. Keeps two
// rules: a chat has at most one slot, and a turn id sits on at most one chat.
base::Result<std::shared_ptr<ChatExecution>> TurnDispatcher::ReserveChatExecutionLocked(std::string_view chat_id,
                                                                                        std::string_view turn_id,
                                                                                        std::string_view digest) {
  if (closing_) return base::Unexpected(base::ErrContextCanceled());
  if (auto it = chats_.find(chat_id); it != chats_.end()) {
    const auto& slot = it->second;
    // The empty check matters: two set-ups without a turn both have an empty id and would
    // otherwise share one slot. As it is, the second gets busy.
    if (!turn_id.empty() && slot->turn_id == turn_id) {
      if (slot->digest == digest) return slot;
      return base::Unexpected(ErrTurnDispatchDigestConflict());
    }
    return base::Unexpected(ErrChatExecutionBusy());
  }
  // The chat is free, but the turn may sit on another one. With t1 on chat a, reserving t1 for
  // chat b is a conflict even under the same digest.
  if (!turn_id.empty()) {
    for (const auto& [chat, slot] : chats_) {
      if (slot->turn_id == turn_id) return base::Unexpected(ErrTurnDispatchDigestConflict());
    }
    // Admit has already answered a stored receipt with the same digest, so this check matters for
    // BeginChatSetup: no set-up may begin for a revoked dispatch.
    KV_ASSIGN_OR_RETURN(bool revoked, TurnDispatchRevokedLocked(turn_id, digest));
    if (revoked) return base::Unexpected(ErrTurnDispatchRevokedBeforeAdmission());
  }
  auto slot = std::make_shared<ChatExecution>();
  slot->chat_id = std::string(chat_id);
  slot->turn_id = std::string(turn_id);
  slot->digest = std::string(digest);
  // Derived from the client's base context, so ending the client ends the slot as well.
  std::tie(slot->ctx, slot->cancel) = base::WithCancel(client_.BaseContext());
  chats_.emplace(std::string(chat_id), slot);
  return slot;
}

// Gives one caller at a time the right to set up a chat. The slot stays marked until the returned
// release runs, and meanwhile Admit, Revoke and Acknowledge answer busy for its turn.
base::Result<ChatSetup> TurnDispatcher::BeginChatSetup(const base::Context& ctx, std::string_view chat_id,
                                                       std::string_view turn_id, std::string_view digest) {
  auto canonical = [](std::string_view s) { return base::TrimSpace(s).size() == s.size(); };
  // Padded ids are refused, not trimmed, and turn id and digest go together: c1 alone is accepted
  // as a temporary set-up, c1 with t1 but no digest is not.
  if (chat_id.empty() || !canonical(chat_id) || !canonical(turn_id) || !canonical(digest) ||
      turn_id.empty() != digest.empty()) {
    return base::Unexpected(ErrChatExecutionIdentityInvalid());
  }
  // Each round looks the slot up again, because it can be removed or change phase while this call
  // waits without the lock.
  for (;;) {
    if (auto err = ctx.Err()) return base::Unexpected(*err);
    base::Context slot_ctx;
    base::Context other_setup;
    {
      base::MutexLock lock(mu_);
      KV_ASSIGN_OR_RETURN(std::shared_ptr<ChatExecution> slot, ReserveChatExecutionLocked(chat_id, turn_id, digest));
      if (slot->phase != ChatExecutionPhase::kReserved || slot->ctx.Done()) {
        return base::Unexpected(ErrChatExecutionBusy());
      }
      if (!slot->setup) {
        // Tells waiting callers that the set-up is over. It is not derived from the caller's ctx:
        // a cancelled caller still counts as setting up until it releases.
        slot->setup = base::WithCancel(base::Context::Background());
        // What the caller works under: it ends with the caller's ctx and, through the tie below,
        // with the slot.
        auto [setup_ctx, setup_cancel] = base::WithCancel(ctx);
        // The tie to the slot's context, removed at release.
        auto untie = std::make_shared<std::function<bool()>>(base::OnDone(slot->ctx, [c = setup_cancel] { c(); }));
        // Copies of the release function share this flag, so calling it again, even through a
        // copy, does nothing.
        auto once = std::make_shared<std::once_flag>();
        std::string chat(chat_id);
        bool temporary = turn_id.empty();
        // Holds a plain pointer to the dispatcher, which must outlive it, and takes mu_, so it
        // must not be called with that lock held.
        std::function<void()> release = [this, once, untie, setup_cancel = setup_cancel, slot, chat, temporary] {
          std::call_once(*once, [&] {
            (*untie)();
            setup_cancel();
            base::MutexLock relock(mu_);
            if (slot->setup) {
              // Wakes the waiters. They need mu_ to go on, so they see the mark already cleared by
              // the next line.
              slot->setup->second();
              slot->setup.reset();
            }
            // A slot without a turn exists just for this set-up and goes with it. A slot with a
            // turn stays reserved for the admission.
            if (temporary) {
              auto it = chats_.find(chat);
              // Compares the slot itself, not just the chat id, so that a different slot now
              // stored under this chat is left alone.
              if (it != chats_.end() && it->second == slot) {
                slot->cancel();
                chats_.erase(it);
              }
            }
          });
        };
        return ChatSetup{setup_ctx, std::move(release)};
      }
      // Only a caller with the same turn and digest gets here, since ReserveChatExecutionLocked
      // refuses others. The contexts are copied so that the wait can run without mu_.
      slot_ctx = slot->ctx;
      other_setup = slot->setup->first;
    }
    // Wait for the first of: the slot ends, ctx ends, the other set-up ends.
    auto [wake, wake_cancel] = base::WithCancel(ctx);
    auto stop_slot = base::OnDone(slot_ctx, [c = wake_cancel] { c(); });
    auto stop_setup = base::OnDone(other_setup, [c = wake_cancel] { c(); });
    wake.Wait();
    // Removes the hooks from contexts that may live much longer than this wait.
    stop_slot();
    stop_setup();
    wake_cancel();
    // The slot's end is checked first and reported with its cause, then the caller's own
    // cancellation. If neither holds, the other set-up ended and the loop tries again.
    if (slot_ctx.Done()) return base::Unexpected(slot_ctx.Cause().value_or(base::ErrContextCanceled()));
    if (auto err = ctx.Err()) return base::Unexpected(*err);
  }
}

base::Context TurnDispatcher::ExecutionSettlementContext() {
  base::MutexLock lock(mu_);
  if (!settlement_ctx_) {
    // Keeps the base context's values but not its cancellation, so waits on it are not cut short
    // when the client's context ends. Created once and then shared.
    auto [sctx, scancel] = base::WithCancel(base::WithoutCancel(client_.BaseContext()));
    settlement_ctx_ = sctx;
    settlement_cancel_ = scancel;
  }
  return *settlement_ctx_;
}

// Writes the turn's outcome to its receipt, retrying without a limit on attempts. False means the
// client was closing or its context had ended before a write succeeded, so the outcome was not
// stored.
bool TurnDispatcher::PersistExecutionSettlement(const AdmittedTurn& turn, const rp::TurnLifecycle& settled) {
  std::string state(rp::kTurnDispatchCompleted);
  std::string kind;
  if (settled.status != rp::kTurnCompleted) {
    state = std::string(rp::kTurnDispatchFailed);
    kind = TurnDispatchFailureKind(settled.wire_error);
    // The wire error decides the kind; only when it gives none do the turn's and the client's
    // contexts supply it.
    if (kind.empty()) kind = TurnStopKind(turn.ctx, client_.BaseContext());
  }
  std::chrono::milliseconds wait{25};
  for (;;) {
    auto st = UpdateReceipt(settled.turn_id, state, settled.error, kind, settled.execution_duration_ms);
    if (st) return true;
    logging::Default().Error("runner client: execution settlement persistence blocked",
                             {{"turn_id", settled.turn_id}, {"error", st.error()}});
    {
      // Checked after the attempt, so even a closing client gets one try at the write. The lock is
      // dropped before the wait, since UpdateReceipt and other calls need it.
      base::MutexLock lock(mu_);
      if (closing_) return false;
    }
    if (client_.BaseContext().Done()) return false;
    if (sleep_) {
      sleep_(wait);
    } else {
      ExecutionSettlementContext().WaitFor(wait);
    }
    // Doubles up to one second: 25, 50, 100, 200, 400, 800, then 1000 ms, as 1600 is cut to the
    // limit.
    wait = std::min(wait * 2, std::chrono::milliseconds(1000));
  }
}

}  // namespace kelvara::runner
