/*
 * Keeps a record of how far the operations of a turn's selection have been applied, so that work
 * can resume after an interruption. Admit creates the record, Before and After bracket one
 * operation at a time in index order, Complete closes it and Acknowledge removes it. The file and
 * memory journals share the same step functions and validation, and differ in where the record
 * lives and in the owner checks that the file journal adds. Each public call holds the journal's
 * mu_ from lookup to result, so two calls on one journal cannot mix their changes.
 */
#include "runner/turn_selection_journal.h"

#include <utility>

#include "base/filepath.h"
#include "base/unicode.h"
#include "runner/runtime_owner_platform.h"
#include "runner/turn_dispatch_journal.h"
#include "runner/turn_journal_file.h"

namespace kelvara::runner {
namespace {

// Validation accepts exactly this version, so raising it makes records already on disk fail to
// read.
constexpr std::int64_t kRecordVersion = 1;
constexpr std::string_view kRecordTempPattern = ".turn-selection-*.tmp";
constexpr std::string_view kApplyFolder = "apply";

base::Error RecordInvalid() {
  return base::Error("runner turn selection apply journal record is invalid");
}
base::Error RecordMissing() { return base::Error("runner turn selection apply journal is missing"); }

// The arguments are trimmed but the stored fields are not, because NewTurnSelectionApplyRecord
// trimmed them when the record was made.
bool SameTurnSelectionApply(const TurnSelectionApplyRecord& stored, std::string_view digest,
                            std::string_view chat_id, std::int64_t operation_count) {
  return stored.dispatch_digest == base::TrimSpace(digest) &&
         stored.chat_id == base::TrimSpace(chat_id) && stored.operation_count == operation_count;
}

// The three barrier steps: each checks its precondition and changes the
// record in place, or fails and changes nothing.
base::Status StepBefore(TurnSelectionApplyRecord& record, std::int64_t index) {
  if (record.completed || record.next_operation != index) {
    return base::Unexpected("runner turn selection apply before barrier is out of order");
  }
  // Marks the operation as started with its outcome unknown. A second Before for the same index
  // passes again, so an interrupted operation can be retried.
  record.ambiguous = true;
  return base::Ok();
}

base::Status StepAfter(TurnSelectionApplyRecord& record, std::int64_t index) {
  // Needs the mark left by Before. With two operations, Before(0) and After(0) move next_operation
  // from 0 to 1; a repeated After(0) then fails, as the mark is cleared and the index no longer
  // matches.
  if (record.completed || !record.ambiguous || record.next_operation != index) {
    return base::Unexpected("runner turn selection apply after barrier is out of order");
  }
  record.next_operation = index + 1;
  record.ambiguous = false;
  return base::Ok();
}

base::Status StepComplete(TurnSelectionApplyRecord& record) {
  // With two operations this passes once next_operation is 2 and no outcome is open. A record
  // already completed still meets the condition, so completing twice succeeds.
  if (record.ambiguous || record.next_operation != record.operation_count) {
    return base::Unexpected("runner turn selection apply cannot complete before every operation");
  }
  record.completed = true;
  return base::Ok();
}

}  // namespace

// Checks the rules that hold between steps, both when a file is read and before a record is
// stored. next_operation may equal operation_count, meaning that all operations are done but the
// record may still await Complete. For a count of 2, the values 0 to 2 are valid and 3 is not; a
// count of 0 is refused.
base::Status ValidateTurnSelectionApplyRecord(const TurnSelectionApplyRecord& record) {
  const bool valid = record.version == kRecordVersion && !record.turn_id.empty() &&
                     !record.dispatch_digest.empty() && !record.chat_id.empty() &&
                     record.operation_count >= 1 && record.next_operation >= 0 &&
                     record.next_operation <= record.operation_count &&
                     (!record.completed ||
                      (!record.ambiguous && record.next_operation == record.operation_count));
  if (!valid) return base::Unexpected(RecordInvalid());
  return base::Ok();
}

// Trims the three texts so that later lookups and comparisons, which trim their arguments, match
// them. The progress fields and lifetime_id keep their defaults; WriteLocked fills in lifetime_id
// when there is an owner.
TurnSelectionApplyRecord NewTurnSelectionApplyRecord(std::string_view turn_id,
                                                     std::string_view digest,
                                                     std::string_view chat_id,
                                                     std::int64_t operation_count) {
  TurnSelectionApplyRecord record;
  record.version = kRecordVersion;
  record.turn_id = std::string(base::TrimSpace(turn_id));
  record.dispatch_digest = std::string(base::TrimSpace(digest));
  record.chat_id = std::string(base::TrimSpace(chat_id));
  record.operation_count = operation_count;
  return record;
}

// ---- file journal ----

base::Result<std::shared_ptr<FileTurnSelectionApplyJournal>> NewFileTurnSelectionApplyJournal(
    std::string_view state_root, platform::FileSystem& fs) {
  std::string root =
      base::filepath::Join({base::filepath::Clean(base::TrimSpace(state_root)), kApplyFolder});
  if (base::Status made = fs.MkdirAll(root, kJournalDirMode); !made) {
    return base::Unexpected(base::Wrap(made.error(), "create runner turn selection apply root"));
  }
  // Sets the mode separately so that it is also applied to a folder that was there before.
  if (base::Status chmod = fs.Chmod(root, kJournalDirMode); !chmod) {
    return base::Unexpected(base::Wrap(chmod.error(), "protect runner turn selection apply root"));
  }
  return std::shared_ptr<FileTurnSelectionApplyJournal>(
      new FileTurnSelectionApplyJournal(fs, std::move(root)));
}

// The journal keeps a plain pointer and does not own the owner, which must outlive its use here.
// With null, records get no lifetime_id and WorkInFlight counts every unfinished one.
void FileTurnSelectionApplyJournal::SetOwner(TurnJournalOwner* owner) {
  base::MutexLock lock(mu_);
  owner_ = owner;
}

std::string FileTurnSelectionApplyJournal::PathOf(std::string_view turn_id) const {
  return base::filepath::Join({root_, TurnJournalFileName(turn_id)});
}

base::Result<std::optional<TurnSelectionApplyRecord>> FileTurnSelectionApplyJournal::ReadLocked(
    std::string_view turn_id) {
  base::Result<std::string> bytes = fs_.ReadFile(PathOf(turn_id));
  if (!bytes) {
    // A missing file means that the turn has no record. Other read failures stay errors, since
    // taking them for absence would let Admit start the turn again from operation 0.
    if (base::Is(bytes.error(), base::ErrNotExist())) return std::nullopt;
    return base::Unexpected(base::Wrap(bytes.error(), "read runner turn selection apply journal"));
  }
  base::Result<TurnSelectionApplyRecord> record =
      base::Decode<TurnSelectionApplyRecord>(*bytes, base::DecodeMode::kLenient);
  if (!record) {
    return base::Unexpected(
        base::Wrap(record.error(), "decode runner turn selection apply journal"));
  }
  KV_RETURN_IF_ERROR(ValidateTurnSelectionApplyRecord(*record));
  return std::optional<TurnSelectionApplyRecord>(std::move(*record));
}

// Takes the record by value, so the lifetime_id set below goes to the file and not to the caller's
// copy.
base::Status FileTurnSelectionApplyJournal::WriteLocked(TurnSelectionApplyRecord record) {
  // The gate stays in scope until the function returns, so it covers the owner check, the
  // publishing and the directory sync.
  KV_ASSIGN_OR_RETURN(JournalWriteGate gate, JournalWriteGate::Take(owner_));
  if (owner_ != nullptr) {
    const std::string launch_id = owner_->LaunchID();
    // A record stamped by another launch cannot be changed by this one. An empty lifetime_id is
    // accepted and takes the current launch's id.
    if (!record.lifetime_id.empty() && record.lifetime_id != launch_id) {
      return base::Unexpected(ErrRuntimeOwnerUnconfirmed());
    }
    record.lifetime_id = launch_id;
  }
  KV_RETURN_IF_ERROR(ValidateTurnSelectionApplyRecord(record));
  base::Result<std::string> bytes = base::Encode(record);
  if (!bytes) {
    return base::Unexpected(
        base::Wrap(bytes.error(), "encode runner turn selection apply journal"));
  }
  KV_RETURN_IF_ERROR(EnsureJournalRoot(fs_, root_));
  KV_RETURN_IF_ERROR(
      PublishJournalFile(fs_, root_, kRecordTempPattern, PathOf(record.turn_id), *bytes, ""));
  // A failed sync is reported as a failed write even though the new file may already be in place,
  // so a caller cannot take the error as proof that nothing changed.
  return SyncDirectory(fs_, root_);
}

// Reads, checks, changes and writes under one lock. The step works on a copy read from the file,
// so when it fails nothing is written and the stored record stays as it was.
template <typename Step>
base::Status FileTurnSelectionApplyJournal::Mutate(std::string_view turn_id,
                                                   std::string_view digest, Step step) {
  base::MutexLock lock(mu_);
  KV_ASSIGN_OR_RETURN(std::optional<TurnSelectionApplyRecord> stored, ReadLocked(turn_id));
  if (!stored) return base::Unexpected(RecordMissing());
  if (stored->dispatch_digest != base::TrimSpace(digest)) {
    return base::Unexpected(ErrTurnDispatchDigestConflict());
  }
  KV_RETURN_IF_ERROR(step(*stored));
  return WriteLocked(std::move(*stored));
}

base::Status FileTurnSelectionApplyJournal::Acknowledge(std::string_view turn_id,
                                                        std::string_view digest) {
  base::MutexLock lock(mu_);
  // Taken before the read, so a refused gate fails the call even when there is no record to
  // remove.
  KV_ASSIGN_OR_RETURN(JournalWriteGate gate, JournalWriteGate::Take(owner_));
  KV_ASSIGN_OR_RETURN(std::optional<TurnSelectionApplyRecord> stored, ReadLocked(turn_id));
  if (!stored) {
    // Acknowledging an absent record succeeds. The folder is still synced when it exists, because
    // an earlier call may have removed the file and then failed in its own sync; without the
    // folder there is nothing to sync.
    if (JournalRootGone(fs_, root_)) return base::Ok();
    return SyncDirectory(fs_, root_);
  }
  if (stored->dispatch_digest != base::TrimSpace(digest)) {
    return base::Unexpected(ErrTurnDispatchDigestConflict());
  }
  if (base::Status removed = fs_.Remove(PathOf(turn_id));
      !removed && !base::Is(removed.error(), base::ErrNotExist())) {
    return base::Unexpected(
        base::Wrap(removed.error(), "remove runner turn selection apply journal"));
  }
  return SyncDirectory(fs_, root_);
}

base::Result<TurnSelectionApplyRecord> FileTurnSelectionApplyJournal::Admit(
    std::string_view turn_id, std::string_view digest, std::string_view chat_id,
    std::int64_t operation_count) {
  base::MutexLock lock(mu_);
  KV_ASSIGN_OR_RETURN(std::optional<TurnSelectionApplyRecord> stored, ReadLocked(turn_id));
  if (stored) {
    // Repeating an admission returns the stored progress, not a fresh start: a record at operation
    // 3 of 5 comes back at 3. A different digest, chat or count is a conflict. This path writes
    // nothing and so does not need the gate.
    if (SameTurnSelectionApply(*stored, digest, chat_id, operation_count)) return *stored;
    return base::Unexpected(ErrTurnDispatchDigestConflict());
  }
  TurnSelectionApplyRecord record =
      NewTurnSelectionApplyRecord(turn_id, digest, chat_id, operation_count);
  // Runs before WriteLocked takes the gate, so blank texts or a count below 1 give the
  // invalid-record error whatever the owner's state.
  KV_RETURN_IF_ERROR(ValidateTurnSelectionApplyRecord(record));
  KV_RETURN_IF_ERROR(WriteLocked(record));
  return record;
}

base::Status FileTurnSelectionApplyJournal::After(std::string_view turn_id,
                                                  std::string_view digest, std::int64_t index) {
  return Mutate(turn_id, digest,
                [index](TurnSelectionApplyRecord& record) { return StepAfter(record, index); });
}

base::Status FileTurnSelectionApplyJournal::Before(std::string_view turn_id,
                                                   std::string_view digest, std::int64_t index) {
  return Mutate(turn_id, digest,
                [index](TurnSelectionApplyRecord& record) { return StepBefore(record, index); });
}

base::Status FileTurnSelectionApplyJournal::Complete(std::string_view turn_id,
                                                     std::string_view digest) {
  return Mutate(turn_id, digest, [](TurnSelectionApplyRecord& record) { return StepComplete(record); });
}

// Counts the unfinished records whose lifetime has not been retired. With one completed record,
// one left by a retired lifetime and one from the current launch, the result is 1.
base::Result<std::int64_t> FileTurnSelectionApplyJournal::WorkInFlight() {
  base::MutexLock lock(mu_);
  std::int64_t count = 0;
  base::Status walked = ReadWorkCensusRecords(
      fs_, root_, [&](std::string_view name, std::string_view bytes) -> base::Status {
        // Tells the lock analysis that mu_ is held, since it looks at the lambda apart from the
        // function that took the lock.
        mu_.AssertHeld();
        KV_ASSIGN_OR_RETURN(
            TurnSelectionApplyRecord record,
            base::Decode<TurnSelectionApplyRecord>(bytes, base::DecodeMode::kLenient));
        KV_RETURN_IF_ERROR(ValidateTurnSelectionApplyRecord(record));
        // The file name is derived from the turn id, so a mismatch means that the file does not
        // belong to the turn it names.
        if (TurnJournalFileName(record.turn_id) != name) return base::Unexpected(RecordInvalid());
        if (record.completed) return base::Ok();
        bool retired = false;
        if (owner_ != nullptr) {
          KV_ASSIGN_OR_RETURN(retired, owner_->LifetimeRetired(record.lifetime_id));
        }
        if (!retired) ++count;
        return base::Ok();
      });
  // An error in the walk gives no count at all, since a partial one could make pending work look
  // finished.
  if (!walked) return base::Unexpected(walked.error());
  return count;
}

// ---- memory journal ----

template <typename Step>
base::Status MemoryTurnSelectionApplyJournal::Mutate(std::string_view turn_id,
                                                     std::string_view digest, Step step) {
  base::MutexLock lock(mu_);
  auto it = records_.find(base::TrimSpace(turn_id));
  if (it == records_.end()) return base::Unexpected(RecordMissing());
  if (it->second.dispatch_digest != base::TrimSpace(digest)) {
    return base::Unexpected(ErrTurnDispatchDigestConflict());
  }
  // The step changes a copy, which replaces the stored record once it has passed validation, so a
  // failure in either leaves the record untouched.
  TurnSelectionApplyRecord next = it->second;
  KV_RETURN_IF_ERROR(step(next));
  KV_RETURN_IF_ERROR(ValidateTurnSelectionApplyRecord(next));
  it->second = std::move(next);
  return base::Ok();
}

base::Status MemoryTurnSelectionApplyJournal::Acknowledge(std::string_view turn_id,
                                                          std::string_view digest) {
  base::MutexLock lock(mu_);
  auto it = records_.find(base::TrimSpace(turn_id));
  if (it == records_.end()) return base::Ok();
  if (it->second.dispatch_digest != base::TrimSpace(digest)) {
    return base::Unexpected(ErrTurnDispatchDigestConflict());
  }
  records_.erase(it);
  return base::Ok();
}

base::Result<TurnSelectionApplyRecord> MemoryTurnSelectionApplyJournal::Admit(
    std::string_view turn_id, std::string_view digest, std::string_view chat_id,
    std::int64_t operation_count) {
  base::MutexLock lock(mu_);
  auto it = records_.find(base::TrimSpace(turn_id));
  if (it != records_.end()) {
    if (SameTurnSelectionApply(it->second, digest, chat_id, operation_count)) return it->second;
    return base::Unexpected(ErrTurnDispatchDigestConflict());
  }
  TurnSelectionApplyRecord record =
      NewTurnSelectionApplyRecord(turn_id, digest, chat_id, operation_count);
  KV_RETURN_IF_ERROR(ValidateTurnSelectionApplyRecord(record));
  // The key is the trimmed id from the record, which matches the trimmed lookups in the other
  // methods.
  records_.emplace(record.turn_id, record);
  return record;
}

base::Status MemoryTurnSelectionApplyJournal::After(std::string_view turn_id,
                                                    std::string_view digest, std::int64_t index) {
  return Mutate(turn_id, digest,
                [index](TurnSelectionApplyRecord& record) { return StepAfter(record, index); });
}

base::Status MemoryTurnSelectionApplyJournal::Before(std::string_view turn_id,
                                                     std::string_view digest, std::int64_t index) {
  return Mutate(turn_id, digest,
                [index](TurnSelectionApplyRecord& record) { return StepBefore(record, index); });
}

base::Status MemoryTurnSelectionApplyJournal::Complete(std::string_view turn_id,
                                                       std::string_view digest) {
  return Mutate(turn_id, digest, [](TurnSelectionApplyRecord& record) { return StepComplete(record); });
}

base::Result<std::int64_t> MemoryTurnSelectionApplyJournal::WorkInFlight() {
  base::MutexLock lock(mu_);
  std::int64_t count = 0;
  for (const auto& [id, record] : records_) {
    // There is no owner here, so an unfinished record counts whatever its lifetime_id.
    if (!record.completed) ++count;
  }
  return count;
}

// ---- progress ----

base::Status JournalTurnSelectionApplyProgress::After(std::int64_t index) {
  // The journal is updated first. If that fails, the local copy does not advance and ShouldApply
  // still answers true for this index.
  KV_RETURN_IF_ERROR(journal_->After(record_.turn_id, record_.dispatch_digest, index));
  record_.next_operation = index + 1;
  record_.ambiguous = false;
  return base::Ok();
}

// Leaves the local copy as it is: the open mark lives in the journal, and ShouldApply does not
// look at it.
base::Status JournalTurnSelectionApplyProgress::Before(std::int64_t index) {
  return journal_->Before(record_.turn_id, record_.dispatch_digest, index);
}

bool JournalTurnSelectionApplyProgress::ShouldApply(std::int64_t index) const {
  // With next_operation at 2 of 4, indexes 0 and 1 are skipped and 2 and 3 are applied. An
  // operation that had its Before but not its After is still at next_operation, so it is applied
  // again.
  return !record_.completed && index >= record_.next_operation;
}

KV_JSON_DEFINE(TurnSelectionApplyRecord);

}  // namespace kelvara::runner
