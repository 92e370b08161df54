// The turn selection apply journal: per turn, how far applying the turn's
// mode and configuration selection ("turn/apply") has got, so that a
// repeated apply skips what is done and redoes the one operation that was
// under way when the runner stopped.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "platform/file_system.h"
#include "runner/turn_journal_owner.h"

namespace kelvara::runner {

// One turn's apply progress; also the record file's JSON form.
struct TurnSelectionApplyRecord {
  std::int64_t version = 0;  // always 1
  std::string lifetime_id;   // the owner's launch id that wrote it; may be empty
  std::string turn_id;
  std::string dispatch_digest;
  std::string chat_id;
  std::int64_t operation_count = 0;
  std::int64_t next_operation = 0;  // the first operation not yet known to be done
  bool ambiguous = false;  // operation next_operation was begun and not confirmed
  bool completed = false;

  bool operator==(const TurnSelectionApplyRecord&) const = default;

  static constexpr auto JsonFields() {
    using T = TurnSelectionApplyRecord;
    return base::JsonRecord("runner.turnSelectionApplyRecord",
                            base::JsonField("version", &T::version),
                            base::JsonField("lifetime_id", &T::lifetime_id, base::kOmitEmpty),
                            base::JsonField("turn_id", &T::turn_id),
                            base::JsonField("dispatch_digest", &T::dispatch_digest),
                            base::JsonField("chat_id", &T::chat_id),
                            base::JsonField("operation_count", &T::operation_count),
                            base::JsonField("next_operation", &T::next_operation),
                            base::JsonField("ambiguous", &T::ambiguous),
                            base::JsonField("completed", &T::completed));
  }
};
KV_JSON_DECLARE(TurnSelectionApplyRecord);

// Version 1, non-empty ids, at least one operation, next_operation within
// [0, operation_count], and a completed record neither ambiguous nor short
// of the count; else "runner turn selection apply journal record is
// invalid". The lifetime is not checked.
base::Status ValidateTurnSelectionApplyRecord(const TurnSelectionApplyRecord& record);

// A fresh record: version 1, the trimmed ids, the count, nothing done.
TurnSelectionApplyRecord NewTurnSelectionApplyRecord(std::string_view turn_id,
                                                     std::string_view digest,
                                                     std::string_view chat_id,
                                                     std::int64_t operation_count);

// The selection apply journal's operations. Ids and digests are compared
// trimmed. A digest other than the stored one is
// ErrTurnDispatchDigestConflict() (turn_dispatch_journal.h).
class TurnSelectionApplyJournal {
 public:
  virtual ~TurnSelectionApplyJournal() = default;

  // Removes the turn's record whatever its progress; success when there is
  // none.
  virtual base::Status Acknowledge(std::string_view turn_id, std::string_view digest) = 0;
  // The stored record when digest, chat id and count match it (whatever its
  // progress), else a new record, stored before it is returned. A stored
  // record that does not match: ErrTurnDispatchDigestConflict(); a count
  // below 1: "runner turn selection apply journal record is invalid".
  virtual base::Result<TurnSelectionApplyRecord> Admit(std::string_view turn_id,
                                                       std::string_view digest,
                                                       std::string_view chat_id,
                                                       std::int64_t operation_count) = 0;
  // Confirms operation `index`: it must be the ambiguous next operation,
  // else "runner turn selection apply after barrier is out of order".
  virtual base::Status After(std::string_view turn_id, std::string_view digest,
                             std::int64_t index) = 0;
  // Marks operation `index` as begun (again): it must be the next one, else
  // "runner turn selection apply before barrier is out of order".
  virtual base::Status Before(std::string_view turn_id, std::string_view digest,
                              std::int64_t index) = 0;
  // Marks the apply completed once every operation is confirmed, else
  // "runner turn selection apply cannot complete before every operation".
  virtual base::Status Complete(std::string_view turn_id, std::string_view digest) = 0;
  // The number of records not completed, for the work census.
  virtual base::Result<std::int64_t> WorkInFlight() = 0;
};
// Before, After and Complete on a turn without a record fail with "runner
// turn selection apply journal is missing".

// The durable journal: one record file per turn in the "apply" sub-folder
// of the turn-dispatch state root (folder 0700, files 0600), each change a
// crash-safe replace of the whole file. Thread-safe: mu_ is held for the
// whole of every operation, across the file system work. Lock order: the
// Client's turn lock (for Admit), then mu_, then the owner's write gate.
class FileTurnSelectionApplyJournal final : public TurnSelectionApplyJournal {
 public:
  // Binds the runtime owner; its launch id is written into every record
  // from now on, and a record of an earlier lifetime can no longer be
  // changed ("runtime_owner_unconfirmed: predecessor ownership cannot be
  // established"). `owner` must outlive the journal.
  void SetOwner(TurnJournalOwner* owner);

  const std::string& Root() const { return root_; }

  base::Status Acknowledge(std::string_view turn_id, std::string_view digest) override;
  base::Result<TurnSelectionApplyRecord> Admit(std::string_view turn_id, std::string_view digest,
                                               std::string_view chat_id,
                                               std::int64_t operation_count) override;
  base::Status After(std::string_view turn_id, std::string_view digest,
                     std::int64_t index) override;
  base::Status Before(std::string_view turn_id, std::string_view digest,
                      std::int64_t index) override;
  base::Status Complete(std::string_view turn_id, std::string_view digest) override;
  base::Result<std::int64_t> WorkInFlight() override;

 private:
  friend base::Result<std::shared_ptr<FileTurnSelectionApplyJournal>>
  NewFileTurnSelectionApplyJournal(std::string_view state_root, platform::FileSystem& fs);

  FileTurnSelectionApplyJournal(platform::FileSystem& fs, std::string root)
      : fs_(fs), root_(std::move(root)) {}

  std::string PathOf(std::string_view turn_id) const;
  base::Result<std::optional<TurnSelectionApplyRecord>> ReadLocked(std::string_view turn_id)
      KV_REQUIRES(mu_);
  base::Status WriteLocked(TurnSelectionApplyRecord record) KV_REQUIRES(mu_);
  template <typename Step>
  base::Status Mutate(std::string_view turn_id, std::string_view digest, Step step);

  platform::FileSystem& fs_;
  const std::string root_;  // the state root joined with "apply"
  base::Mutex mu_;
  TurnJournalOwner* owner_ KV_GUARDED_BY(mu_) = nullptr;
};

// Opens the durable journal in `state_root` (trimmed and cleaned) joined
// with "apply": creates the folder and its parents 0700 and sets it to 0700
// again. Reads nothing. Fails with "create runner turn selection apply
// root: %w" or "protect runner turn selection apply root: %w".
base::Result<std::shared_ptr<FileTurnSelectionApplyJournal>> NewFileTurnSelectionApplyJournal(
    std::string_view state_root, platform::FileSystem& fs = platform::DefaultFileSystem());

// The same rules over a map keyed by the trimmed turn id; no files, no
// owner, no read errors. Thread-safe (mu_ guards records_).
class MemoryTurnSelectionApplyJournal final : public TurnSelectionApplyJournal {
 public:
  base::Status Acknowledge(std::string_view turn_id, std::string_view digest) override;
  base::Result<TurnSelectionApplyRecord> Admit(std::string_view turn_id, std::string_view digest,
                                               std::string_view chat_id,
                                               std::int64_t operation_count) override;
  base::Status After(std::string_view turn_id, std::string_view digest,
                     std::int64_t index) override;
  base::Status Before(std::string_view turn_id, std::string_view digest,
                      std::int64_t index) override;
  base::Status Complete(std::string_view turn_id, std::string_view digest) override;
  base::Result<std::int64_t> WorkInFlight() override;

 private:
  template <typename Step>
  base::Status Mutate(std::string_view turn_id, std::string_view digest, Step step);

  base::Mutex mu_;
  std::map<std::string, TurnSelectionApplyRecord, std::less<>> records_ KV_GUARDED_BY(mu_);
};

// The step gate an applier sees while it applies a selection: operations
// run in ascending index order, and for each index whose ShouldApply holds
// the applier calls Before, performs the operation, then After; an error of
// either stops the apply.
class TurnSelectionApplyProgress {
 public:
  virtual ~TurnSelectionApplyProgress() = default;
  virtual base::Status After(std::int64_t index) = 0;
  virtual base::Status Before(std::int64_t index) = 0;
  // No side effect; may be asked any number of times.
  virtual bool ShouldApply(std::int64_t index) const = 0;
};

// The progress of one "turn/apply" over the journal and a copy of the
// record that Admit returned. Used by one applier task at a time.
class JournalTurnSelectionApplyProgress final : public TurnSelectionApplyProgress {
 public:
  JournalTurnSelectionApplyProgress(std::shared_ptr<TurnSelectionApplyJournal> journal,
                                    TurnSelectionApplyRecord record)
      : journal_(std::move(journal)), record_(std::move(record)) {}

  // The journal's After; on success the copy moves past `index`.
  base::Status After(std::int64_t index) override;
  // The journal's Before.
  base::Status Before(std::int64_t index) override;
  // True while the copy is not completed and `index` is not below its next
  // operation.
  bool ShouldApply(std::int64_t index) const override;

  const TurnSelectionApplyRecord& Record() const { return record_; }

 private:
  std::shared_ptr<TurnSelectionApplyJournal> journal_;
  TurnSelectionApplyRecord record_;
};

}  // namespace kelvara::runner
