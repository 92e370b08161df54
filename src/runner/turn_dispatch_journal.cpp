/*
 * Keeps one receipt per dispatched turn, so that a repeated dispatch is answered from the record
 * rather than admitted twice. A turn enters through Admit or is blocked beforehand by Revoke,
 * moves on through Update, and leaves through Acknowledge once it is terminal. The file journal
 * locks mu_, reads and validates the stored receipt, decides, then either publishes a new file or
 * flushes the folder to confirm the old one. Opening it and binding an owner both walk the folder,
 * and the second walk fails receipts left unfinished. The memory journal makes its decisions over
 * a map, and the last functions choose the folder.
 */
#include "runner/turn_dispatch_journal.h"

#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/json_digest.h"
#include "base/quote.h"
#include "base/time.h"
#include "base/unicode.h"
#include "base/url.h"
#include "paths/environment.h"
#include "runner/turn_journal_file.h"

namespace kelvara::runner {
namespace {

using runnerproto::TurnDispatchReceipt;

// Written into new files and demanded by the readers, so raising it makes files already on disk
// fail the start-up pass and keeps the journal from opening.
constexpr std::int64_t kReceiptFileVersion = 1;
constexpr std::string_view kReceiptNoun = "runner turn dispatch receipt";
// The name ends in ".tmp", so the start-up pass, which takes names ending in ".json", skips a
// leftover from an interrupted write.
constexpr std::string_view kReceiptTempPattern = ".turn-dispatch-*.tmp";
// Stored on disk and compared by IsRevokedTurnDispatchReceipt. If the text changed, older
// revocations would no longer be recognised, and Admit under another digest would answer a
// conflict instead of replacing them.
constexpr std::string_view kRevokedKind = "dispatch_revoked";
// Differs from the revoked kind on purpose of the rules in Admit: a fenced receipt still holds its
// turn id against other digests, while a revoked one gives way.
constexpr std::string_view kFencedKind = "runner_authority_fenced";

base::Error Fixed(const char* text) { return base::Error(text); }

bool IsDurableState(std::string_view state) {
  return state == runnerproto::kTurnDispatchAccepted ||
         state == runnerproto::kTurnDispatchRunning ||
         state == runnerproto::kTurnDispatchCompleted ||
         state == runnerproto::kTurnDispatchFailed;
}

// Decides three things in both journals: whether a receipt may be acknowledged, whether its
// outcome is frozen, and whether it counts as work in flight. The start-up pass also leaves
// terminal receipts alone.
bool IsTerminal(std::string_view state) {
  return state == runnerproto::kTurnDispatchCompleted ||
         state == runnerproto::kTurnDispatchFailed;
}

bool EndsWithJson(std::string_view name) {
  constexpr std::string_view kSuffix = ".json";
  // The size test must come first: for a name of 1 character, 1 - 5 would wrap to a huge unsigned
  // offset and substr would throw.
  return name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

// Tells a repeated report from a new one. Just the incoming failure kind is trimmed, because
// Update stores it trimmed: " timeout " matches a stored "timeout". The error text must match byte
// for byte, and an absent duration differs from a duration of zero.
bool SameTurnDispatchOutcome(const TurnDispatchReceipt& stored, std::string_view state,
                             std::string_view error_text, std::string_view failure_kind,
                             const std::optional<runnerproto::WireInt64>& duration) {
  return stored.state == state && stored.error == error_text &&
         base::TrimSpace(failure_kind) == stored.failure_kind &&
         stored.execution_duration_ms == duration;
}

base::Error IdentityInvalid() { return Fixed("runner turn dispatch receipt identity is invalid"); }

base::Error AlreadyTerminal() {
  return Fixed("runner turn dispatch receipt is already terminal with a different outcome");
}

base::Error NotTerminal() { return Fixed("runner turn dispatch receipt is not terminal"); }

TurnDispatchReceiptAnswer Failure(base::Error err) {
  return {{}, false, base::Unexpected(std::move(err))};
}

// Reading is lenient: a later version may add keys.
base::Result<DurableTurnDispatchReceipt> DecodeReceiptFile(std::string_view bytes) {
  return base::Decode<DurableTurnDispatchReceipt>(bytes, base::DecodeMode::kLenient);
}

}  // namespace

const base::Error& ErrTurnDispatchDigestConflict() {
  // Allocated once and never freed, so the returned reference stays valid even while other statics
  // are being destroyed at exit.
  static const base::Error* const kErr = new base::Error("runner turn dispatch digest conflict");
  return *kErr;
}

const base::Error& ErrTurnDispatchReceiptNotFound() {
  static const base::Error* const kErr = new base::Error("runner turn dispatch receipt not found");
  return *kErr;
}

base::Status ValidateDurableTurnDispatchReceipt(const TurnDispatchReceipt& receipt) {
  // Trims just for the test; the receipt keeps its text as given, which is why ReadLocked trims
  // again when it compares turn ids.
  if (base::TrimSpace(receipt.turn_id).empty() || base::TrimSpace(receipt.dispatch_digest).empty()) {
    return base::Unexpected(IdentityInvalid());
  }
  if (!base::ParseRFC3339(receipt.accepted_at)) {
    return base::Unexpected("runner turn dispatch receipt accepted_at is invalid");
  }
  if (!IsDurableState(receipt.state)) {
    return base::Unexpected("runner turn dispatch receipt state is invalid");
  }
  // An error made of nothing but white space counts as empty here, so it passes for a state other
  // than failed.
  if (receipt.state != runnerproto::kTurnDispatchFailed && !base::TrimSpace(receipt.error).empty()) {
    return base::Unexpected("runner turn dispatch receipt error is invalid for state " +
                            base::Quote(receipt.state));
  }
  // The receipt supplies its own expected id and digest, so this call serves for the remaining
  // checks of ValidateExpected, not for matching against a request.
  return receipt.ValidateExpected(receipt.turn_id, receipt.dispatch_digest);
}

base::Status ValidateTurnDispatchStateTransition(std::string_view from, std::string_view to) {
  // Equal states pass before anything else is looked at, so a terminal state may "move" to itself.
  // Update therefore has to compare the outcomes separately. From "accepted", "completed" is
  // allowed without passing through "running"; from "running", "accepted" is refused.
  if (from == to) return base::Ok();
  if (from == runnerproto::kTurnDispatchAccepted &&
      (to == runnerproto::kTurnDispatchRunning || IsTerminal(to))) {
    return base::Ok();
  }
  if (from == runnerproto::kTurnDispatchRunning && IsTerminal(to)) return base::Ok();
  return base::Unexpected("runner turn dispatch receipt cannot transition from " +
                          base::Quote(from) + " to " + base::Quote(to));
}

bool IsRevokedTurnDispatchReceipt(const TurnDispatchReceipt& receipt) {
  return receipt.state == runnerproto::kTurnDispatchFailed && receipt.failure_kind == kRevokedKind;
}

// ---- file journal ----

base::Result<std::shared_ptr<FileTurnDispatchReceiptJournal>> NewFileTurnDispatchReceiptJournal(
    std::string_view state_root, platform::FileSystem& fs) {
  std::string_view trimmed = base::TrimSpace(state_root);
  if (trimmed.empty()) return base::Unexpected("runner turn dispatch state root is required");
  std::string root = base::filepath::Clean(trimmed);
  if (base::Status made = fs.MkdirAll(root, kJournalDirMode); !made) {
    return base::Unexpected(base::Wrap(made.error(), "create runner turn dispatch state root"));
  }
  // An existing folder keeps its mode through MkdirAll; narrow it again.
  if (base::Status chmod = fs.Chmod(root, kJournalDirMode); !chmod) {
    return base::Unexpected(base::Wrap(chmod.error(), "protect runner turn dispatch state root"));
  }
  // The constructor is private and open to this function as a friend; std::make_shared could not
  // reach it.
  std::shared_ptr<FileTurnDispatchReceiptJournal> journal(
      new FileTurnDispatchReceiptJournal(fs, std::move(root)));
  {
    // The journal is not shared yet; the lock is here because the start-up pass requires mu_. No
    // owner is bound at this point, so the pass validates files but changes none.
    base::MutexLock lock(journal->mu_);
    KV_RETURN_IF_ERROR(journal->ReconcilePriorProcessLocked());
  }
  return journal;
}

base::Status FileTurnDispatchReceiptJournal::BindOwner(TurnJournalOwner* owner) {
  base::MutexLock lock(mu_);
  // Set before the pass, which needs the owner to check predecessors and to fence their receipts.
  // It stays set when the pass fails.
  owner_ = owner;
  return ReconcilePriorProcessLocked();
}

// The start-up pass and the census recompute the name with the same function, so a file accepted
// by them is also the one a lookup by turn id opens.
std::string FileTurnDispatchReceiptJournal::PathOf(std::string_view turn_id) const {
  return base::filepath::Join({root_, TurnJournalFileName(turn_id)});
}

// Keeps "no receipt" apart from "unreadable receipt": a missing file gives nullopt, while any
// other read, decode or validation failure is an error. Admit and Revoke create a receipt on
// nullopt, so a damaged file blocks its turn instead of being overwritten.
base::Result<std::optional<TurnDispatchReceipt>> FileTurnDispatchReceiptJournal::ReadLocked(
    std::string_view turn_id) {
  base::Result<std::string> bytes = fs_.ReadFile(PathOf(turn_id));
  if (!bytes) {
    if (base::Is(bytes.error(), base::ErrNotExist())) return std::nullopt;
    return base::Unexpected(base::Wrap(bytes.error(), "read runner turn dispatch receipt"));
  }
  base::Result<DurableTurnDispatchReceipt> file = DecodeReceiptFile(*bytes);
  if (!file) {
    return base::Unexpected(base::Wrap(file.error(), "decode runner turn dispatch receipt"));
  }
  // Catches a file that sits under this turn's name but holds the receipt of another turn.
  if (file->version != kReceiptFileVersion ||
      base::TrimSpace(file->receipt.turn_id) != base::TrimSpace(turn_id)) {
    return base::Unexpected(IdentityInvalid());
  }
  KV_RETURN_IF_ERROR(ValidateDurableTurnDispatchReceipt(file->receipt));
  return std::optional<TurnDispatchReceipt>(std::move(file->receipt));
}

// Takes the owner's write gate and stamps the receipt with the current launch id. An Update thus
// also moves a receipt to the lifetime that writes it.
base::Status FileTurnDispatchReceiptJournal::WriteLocked(const TurnDispatchReceipt& receipt) {
  KV_ASSIGN_OR_RETURN(JournalWriteGate gate, JournalWriteGate::Take(owner_));
  const std::string lifetime_id = owner_ != nullptr ? owner_->LaunchID() : std::string();
  return WriteOwnedLocked(receipt, lifetime_id);
}

// Takes the lifetime id from the caller because the start-up pass must keep the id of the earlier
// lifetime. It takes no gate itself. Validation and encoding come before any disk work, so a
// refused receipt leaves the old file untouched.
base::Status FileTurnDispatchReceiptJournal::WriteOwnedLocked(const TurnDispatchReceipt& receipt,
                                                              std::string_view lifetime_id) {
  KV_RETURN_IF_ERROR(ValidateDurableTurnDispatchReceipt(receipt));
  DurableTurnDispatchReceipt file{kReceiptFileVersion, std::string(lifetime_id), receipt};
  base::Result<std::string> bytes = base::Encode(file);
  if (!bytes) {
    return base::Unexpected(base::Wrap(bytes.error(), "encode runner turn dispatch receipt"));
  }
  KV_RETURN_IF_ERROR(EnsureJournalRoot(fs_, root_));
  KV_RETURN_IF_ERROR(PublishJournalFile(fs_, root_, kReceiptTempPattern, PathOf(receipt.turn_id),
                                        *bytes, kReceiptNoun));
  // A failure here comes after the file was published: the caller sees an error although the
  // receipt may already be readable. Repeating the call finds it stored and tries the flush again
  // through ConfirmDurableLocked.
  if (base::Status synced = SyncDirectory(fs_, root_); !synced) {
    return base::Unexpected(base::Wrap(synced.error(), "sync runner turn dispatch state root"));
  }
  return base::Ok();
}

// Used when the stored receipt already is the answer. The earlier write may have failed at its
// folder flush, so the flush is repeated before the receipt is reported as durable.
base::Status FileTurnDispatchReceiptJournal::ConfirmDurableLocked() {
  KV_ASSIGN_OR_RETURN(JournalWriteGate gate, JournalWriteGate::Take(owner_));
  return SyncDirectory(fs_, root_);
}

// Validates the receipt files in the root and, with an owner, fails the unfinished ones. It stops
// at the first error; receipts fenced before that stay fenced, and a later run skips them as
// terminal.
base::Status FileTurnDispatchReceiptJournal::ReconcilePriorProcessLocked() {
  base::Result<std::vector<platform::DirEntry>> entries = fs_.ReadDir(root_);
  if (!entries) {
    return base::Unexpected(base::Wrap(entries.error(), "read runner turn dispatch state root"));
  }
  for (const platform::DirEntry& entry : *entries) {
    if (entry.type == platform::FileType::kDirectory || !EndsWithJson(entry.name)) continue;
    base::Result<std::string> bytes = fs_.ReadFile(base::filepath::Join({root_, entry.name}));
    if (!bytes) {
      return base::Unexpected(base::Wrap(bytes.error(), "read prior runner turn dispatch receipt"));
    }
    base::Result<DurableTurnDispatchReceipt> file = DecodeReceiptFile(*bytes);
    if (!file) {
      return base::Unexpected(
          base::Wrap(file.error(), "decode prior runner turn dispatch receipt"));
    }
    if (file->version != kReceiptFileVersion) {
      return base::Unexpected("prior runner turn dispatch receipt version is invalid");
    }
    KV_RETURN_IF_ERROR(ValidateDurableTurnDispatchReceipt(file->receipt));
    // A receipt under the wrong name would be missed by lookups of its turn, and Admit could then
    // accept that turn a second time.
    if (TurnJournalFileName(file->receipt.turn_id) != entry.name) {
      return base::Unexpected("prior runner turn dispatch receipt identity is invalid");
    }
    // Only an owner can prove the earlier process gone; without one an
    // unfinished receipt stays as it is.
    if (IsTerminal(file->receipt.state) || owner_ == nullptr) continue;
    // Must succeed before the receipt is changed: a refusal ends the pass with the turn still
    // recorded as unfinished.
    KV_RETURN_IF_ERROR(owner_->ValidatePredecessor(file->lifetime_id));
    // The copy keeps turn id, digest and accepted_at. A later Admit with the same digest therefore
    // gets the failed receipt with admitted false, and the turn is not started again.
    TurnDispatchReceipt fenced = file->receipt;
    fenced.state = std::string(runnerproto::kTurnDispatchFailed);
    fenced.error = std::string(kRunnerRestartedDuringTurnText);
    fenced.failure_kind = std::string(kFencedKind);
    if (base::Status written = WriteOwnedLocked(fenced, file->lifetime_id); !written) {
      return base::Unexpected(
          base::Wrap(written.error(), "reconcile prior runner turn dispatch receipt"));
    }
  }
  return base::Ok();
}

base::Status FileTurnDispatchReceiptJournal::Acknowledge(std::string_view turn_id,
                                                         std::string_view digest) {
  base::MutexLock lock(mu_);
  // Taken before the read and held to the end, so the check, the removal and the flush run under
  // one gate.
  KV_ASSIGN_OR_RETURN(JournalWriteGate gate, JournalWriteGate::Take(owner_));
  KV_ASSIGN_OR_RETURN(std::optional<TurnDispatchReceipt> stored, ReadLocked(turn_id));
  if (!stored) {
    // With the root folder gone there is no entry left to flush. Otherwise the flush is repeated,
    // because an earlier call may have removed the file and then failed to flush, and success here
    // must mean the removal lasts.
    if (JournalRootGone(fs_, root_)) return base::Ok();
    return SyncDirectory(fs_, root_);
  }
  // A revocation may be acknowledged under any digest, since Revoke can answer a caller with a
  // receipt stored under another one.
  if (stored->dispatch_digest != base::TrimSpace(digest) && !IsRevokedTurnDispatchReceipt(*stored)) {
    return base::Unexpected(ErrTurnDispatchDigestConflict());
  }
  if (!IsTerminal(stored->state)) return base::Unexpected(NotTerminal());
  // A file that vanished since the read is already in the wanted state, so that error is ignored.
  if (base::Status removed = fs_.Remove(PathOf(turn_id));
      !removed && !base::Is(removed.error(), base::ErrNotExist())) {
    return base::Unexpected(base::Wrap(removed.error(), "remove runner turn dispatch receipt"));
  }
  if (base::Status synced = SyncDirectory(fs_, root_); !synced) {
    return base::Unexpected(base::Wrap(synced.error(), "sync runner turn dispatch state root"));
  }
  return base::Ok();
}

// Example: a turn revoked under digest A is admitted under B as a new "accepted" receipt with
// admitted true. Had the request come under A, it would get the stored revocation with admitted
// false. If the stored receipt under A were "running" instead, B would be a conflict.
TurnDispatchReceiptAnswer FileTurnDispatchReceiptJournal::Admit(std::string_view turn_id,
                                                                std::string_view digest,
                                                                std::string_view accepted_at) {
  base::MutexLock lock(mu_);
  base::Result<std::optional<TurnDispatchReceipt>> stored = ReadLocked(turn_id);
  if (!stored) return Failure(stored.error());
  if (*stored) {
    if ((*stored)->dispatch_digest == digest) {
      return {std::move(**stored), false, ConfirmDurableLocked()};
    }
    // A revocation falls through, and the write below replaces its file.
    if (!IsRevokedTurnDispatchReceipt(**stored)) return Failure(ErrTurnDispatchDigestConflict());
  }
  TurnDispatchReceipt receipt;
  receipt.turn_id = std::string(turn_id);
  receipt.dispatch_digest = std::string(digest);
  receipt.state = std::string(runnerproto::kTurnDispatchAccepted);
  receipt.accepted_at = std::string(accepted_at);
  // Also validates the new receipt, so a blank id or digest, or an accepted_at that is not RFC
  // 3339, is refused here with nothing written.
  if (base::Status written = WriteLocked(receipt); !written) return Failure(written.error());
  return {std::move(receipt), true, base::Ok()};
}

// Does not flush the folder, so unlike an answer from Admit, the receipt returned is not confirmed
// as durable.
base::Result<std::optional<TurnDispatchReceipt>> FileTurnDispatchReceiptJournal::Read(
    std::string_view turn_id) {
  base::MutexLock lock(mu_);
  return ReadLocked(turn_id);
}

TurnDispatchReceiptAnswer FileTurnDispatchReceiptJournal::Revoke(std::string_view turn_id,
                                                                 std::string_view digest,
                                                                 std::string_view revoked_at) {
  base::MutexLock lock(mu_);
  base::Result<std::optional<TurnDispatchReceipt>> stored = ReadLocked(turn_id);
  if (!stored) return Failure(stored.error());
  // The first record wins. A caller that comes too late gets the accepted or finished receipt back
  // and must look at its state to learn that the revocation did not take effect.
  if (*stored) return {std::move(**stored), false, ConfirmDurableLocked()};
  TurnDispatchReceipt receipt;
  receipt.turn_id = std::string(turn_id);
  receipt.dispatch_digest = std::string(digest);
  receipt.state = std::string(runnerproto::kTurnDispatchFailed);
  // Holds the time of the revocation, because validation demands a timestamp in this field for
  // failed receipts too.
  receipt.accepted_at = std::string(revoked_at);
  receipt.error = std::string(kTurnDispatchRevokedText);
  receipt.failure_kind = std::string(kRevokedKind);
  if (base::Status written = WriteLocked(receipt); !written) return Failure(written.error());
  return {std::move(receipt), false, base::Ok()};
}

TurnDispatchReceiptAnswer FileTurnDispatchReceiptJournal::Update(
    std::string_view turn_id, std::string_view state, std::string_view error_text,
    std::string_view failure_kind, std::optional<runnerproto::WireInt64> execution_duration_ms) {
  base::MutexLock lock(mu_);
  base::Result<std::optional<TurnDispatchReceipt>> stored = ReadLocked(turn_id);
  if (!stored) return Failure(stored.error());
  if (!*stored) return Failure(ErrTurnDispatchReceiptNotFound());
  TurnDispatchReceipt receipt = std::move(**stored);
  // Worked out before the fields are overwritten below, while the receipt still holds the stored
  // outcome.
  const bool same =
      SameTurnDispatchOutcome(receipt, state, error_text, failure_kind, execution_duration_ms);
  // Must stand apart from the transition check, which lets "failed" go to "failed" and would allow
  // a different error text to replace the recorded one.
  if (IsTerminal(receipt.state) && !same) return Failure(AlreadyTerminal());
  if (base::Status allowed = ValidateTurnDispatchStateTransition(receipt.state, state); !allowed) {
    return Failure(allowed.error());
  }
  if (same) return {std::move(receipt), false, ConfirmDurableLocked()};
  // The outcome is replaced as a whole, not merged: an empty error or an absent duration clears
  // the earlier value. Going from "running" to "running" with a new duration is a real write.
  receipt.state = std::string(state);
  receipt.error = std::string(error_text);
  receipt.failure_kind = std::string(base::TrimSpace(failure_kind));
  receipt.execution_duration_ms = execution_duration_ms;
  if (base::Status written = WriteLocked(receipt); !written) return Failure(written.error());
  return {std::move(receipt), false, base::Ok()};
}

// Counts unfinished receipts from the files, leaving out those of retired lifetimes. With one
// accepted receipt of a live lifetime, one running receipt of a retired lifetime and one completed
// receipt, the answer is 1. An invalid record is reported as an error rather than left out, which
// would make the count too low.
base::Result<std::int64_t> FileTurnDispatchReceiptJournal::WorkInFlight() {
  base::MutexLock lock(mu_);
  std::int64_t count = 0;
  base::Status walked = ReadWorkCensusRecords(
      fs_, root_, [&](std::string_view name, std::string_view bytes) -> base::Status {
        // The lock analysis does not follow mu_ into the lambda; this states that the enclosing
        // method holds it, as the use of owner_ requires.
        mu_.AssertHeld();
        KV_ASSIGN_OR_RETURN(DurableTurnDispatchReceipt file, DecodeReceiptFile(bytes));
        if (file.version != kReceiptFileVersion) return base::Unexpected(IdentityInvalid());
        KV_RETURN_IF_ERROR(ValidateDurableTurnDispatchReceipt(file.receipt));
        if (TurnJournalFileName(file.receipt.turn_id) != name) {
          return base::Unexpected(IdentityInvalid());
        }
        if (IsTerminal(file.receipt.state)) return base::Ok();
        // Without an owner nothing can be shown to be retired, so every unfinished receipt counts.
        bool retired = false;
        if (owner_ != nullptr) {
          KV_ASSIGN_OR_RETURN(retired, owner_->LifetimeRetired(file.lifetime_id));
        }
        if (!retired) ++count;
        return base::Ok();
      });
  if (!walked) return base::Unexpected(walked.error());
  return count;
}

// ---- memory journal ----

base::Status MemoryTurnDispatchReceiptJournal::Acknowledge(std::string_view turn_id,
                                                           std::string_view digest) {
  auto it = receipts_.find(turn_id);
  if (it == receipts_.end()) return base::Ok();
  if (it->second.dispatch_digest != base::TrimSpace(digest) &&
      !IsRevokedTurnDispatchReceipt(it->second)) {
    return base::Unexpected(ErrTurnDispatchDigestConflict());
  }
  if (!IsTerminal(it->second.state)) return base::Unexpected(NotTerminal());
  receipts_.erase(it);
  return base::Ok();
}

TurnDispatchReceiptAnswer MemoryTurnDispatchReceiptJournal::Admit(std::string_view turn_id,
                                                                  std::string_view digest,
                                                                  std::string_view accepted_at) {
  auto it = receipts_.find(turn_id);
  if (it != receipts_.end()) {
    if (it->second.dispatch_digest == digest) return {it->second, false, base::Ok()};
    if (!IsRevokedTurnDispatchReceipt(it->second)) return Failure(ErrTurnDispatchDigestConflict());
  }
  TurnDispatchReceipt receipt;
  receipt.turn_id = std::string(turn_id);
  receipt.dispatch_digest = std::string(digest);
  receipt.state = std::string(runnerproto::kTurnDispatchAccepted);
  receipt.accepted_at = std::string(accepted_at);
  if (base::Status valid = ValidateDurableTurnDispatchReceipt(receipt); !valid) {
    return Failure(valid.error());
  }
  // Assigns rather than emplaces, because a revocation may still be stored under this id and
  // emplace would keep it.
  receipts_.insert_or_assign(std::string(turn_id), receipt);
  return {std::move(receipt), true, base::Ok()};
}

base::Result<std::optional<TurnDispatchReceipt>> MemoryTurnDispatchReceiptJournal::Read(
    std::string_view turn_id) {
  auto it = receipts_.find(turn_id);
  if (it == receipts_.end()) return std::nullopt;
  return std::optional<TurnDispatchReceipt>(it->second);
}

TurnDispatchReceiptAnswer MemoryTurnDispatchReceiptJournal::Revoke(std::string_view turn_id,
                                                                   std::string_view digest,
                                                                   std::string_view revoked_at) {
  auto it = receipts_.find(turn_id);
  if (it != receipts_.end()) return {it->second, false, base::Ok()};
  TurnDispatchReceipt receipt;
  receipt.turn_id = std::string(turn_id);
  receipt.dispatch_digest = std::string(digest);
  receipt.state = std::string(runnerproto::kTurnDispatchFailed);
  receipt.accepted_at = std::string(revoked_at);
  receipt.error = std::string(kTurnDispatchRevokedText);
  receipt.failure_kind = std::string(kRevokedKind);
  // The lookup above found nothing, so emplace does insert.
  receipts_.emplace(std::string(turn_id), receipt);
  return {std::move(receipt), false, base::Ok()};
}

TurnDispatchReceiptAnswer MemoryTurnDispatchReceiptJournal::Update(
    std::string_view turn_id, std::string_view state, std::string_view error_text,
    std::string_view failure_kind, std::optional<runnerproto::WireInt64> execution_duration_ms) {
  auto it = receipts_.find(turn_id);
  if (it == receipts_.end()) return Failure(ErrTurnDispatchReceiptNotFound());
  TurnDispatchReceipt& stored = it->second;
  // Terminal receipts are settled before the transition check for the same reason as in the file
  // journal: equal states would pass it.
  if (IsTerminal(stored.state)) {
    if (SameTurnDispatchOutcome(stored, state, error_text, failure_kind, execution_duration_ms)) {
      return {stored, false, base::Ok()};
    }
    return Failure(AlreadyTerminal());
  }
  if (base::Status allowed = ValidateTurnDispatchStateTransition(stored.state, state); !allowed) {
    return Failure(allowed.error());
  }
  // Changes are made on a copy and stored after validation. An update to "running" with an error
  // text is refused, and the stored receipt stays as it was.
  TurnDispatchReceipt next = stored;
  next.state = std::string(state);
  next.error = std::string(error_text);
  next.failure_kind = std::string(base::TrimSpace(failure_kind));
  next.execution_duration_ms = execution_duration_ms;
  if (base::Status valid = ValidateDurableTurnDispatchReceipt(next); !valid) {
    return Failure(valid.error());
  }
  stored = next;
  return {std::move(next), false, base::Ok()};
}

// There are no lifetimes to ask about: the map ends with its process, so each unfinished receipt
// belongs to this one.
base::Result<std::int64_t> MemoryTurnDispatchReceiptJournal::WorkInFlight() {
  std::int64_t count = 0;
  for (const auto& [id, receipt] : receipts_) {
    if (!IsTerminal(receipt.state)) ++count;
  }
  return count;
}

// ---- state roots ----

std::string DefaultTurnDispatchStateRoot() {
  base::Result<std::string> data = paths::Environment(paths::kProduction).DataDir();
  if (data) return base::filepath::Join({*data, "runner", "turn-dispatch"});
  return base::filepath::Join({platform::TempDir(), "kelvara-runner", "turn-dispatch"});
}

// Separate folders matter because the start-up pass treats every receipt file in its root as its
// own; runners sharing a root would have their unfinished turns checked and fenced by one another.
std::string TurnDispatchStateRootForRunner(std::string_view root, std::string_view engine_url,
                                           std::string_view runner_id) {
  std::string cleaned = base::filepath::Clean(base::TrimSpace(root));
  std::string_view runner = base::TrimSpace(runner_id);
  if (cleaned.empty() || cleaned == "." || runner.empty()) return cleaned;

  const std::string_view url_text = base::TrimSpace(engine_url);
  std::string identity;
  base::Result<base::URL> parsed = base::ParseURL(url_text);
  if (!parsed) {
    // Text that does not parse is used as it stands, so the runner still gets a folder of its own.
    identity = std::string(url_text);
  } else {
    const base::Values query = parsed->Query();
    const std::string generation = query.Get("sandbox_generation_id");
    const std::string admission = query.Get("runner_admission_id");
    // Both values are required, but just the generation goes into the identity. A new admission
    // id, or another host, leads back to the same folder and its receipts; a new generation gets a
    // fresh one.
    if (!base::TrimSpace(generation).empty() && !base::TrimSpace(admission).empty()) {
      identity = "managed-sandbox:" + std::string(base::TrimSpace(generation));
    } else {
      // Works on a copy stripped of the parts that may vary between connections, so two URLs that
      // differ just in user information or query values share one folder.
      base::URL bare = *parsed;
      bare.user.reset();
      bare.raw_query.clear();
      bare.force_query = false;
      bare.fragment.clear();
      bare.raw_fragment.clear();
      identity = bare.String();
    }
  }
  std::string material = identity;
  // The zero byte marks where the identity ends: without it, "ab" with "c" and "a" with "bc" would
  // both hash "abc".
  material.push_back('\0');
  material.append(runner);
  // The digest gives 64 hex digits whatever the input, so slashes or great length in the URL or
  // runner id never reach the folder name.
  return base::filepath::Join({cleaned, "runner-" + base::Sha256Hex(material)});
}

KV_JSON_DEFINE(DurableTurnDispatchReceipt);

}  // namespace kelvara::runner
