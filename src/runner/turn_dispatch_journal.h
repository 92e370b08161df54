// The turn-dispatch receipt journal: one receipt per dispatched turn, keyed
// by the turn id, which makes "turn/dispatch" idempotent across restarts.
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
#include "runnerproto/turn_receipt.h"
#include "runnerproto/wire_numbers.h"

namespace kelvara::runner {

// "runner turn dispatch digest conflict": a turn id came with a dispatch
// digest other than the stored one. Shared by both turn journals, attach
// and admission; compare with base::Is.
const base::Error& ErrTurnDispatchDigestConflict();
// "runner turn dispatch receipt not found": Update of a turn without a
// receipt.
const base::Error& ErrTurnDispatchReceiptNotFound();

// The texts the runner stores in a receipt's error.
inline constexpr std::string_view kTurnExecutionFailedText = "turn execution failed";
inline constexpr std::string_view kTurnDispatchRevokedText =
    "turn dispatch revoked before admission";
inline constexpr std::string_view kRunnerRestartedDuringTurnText = "runner_restarted_during_turn";

// A stored receipt's consistency, checked in order: identity, accepted_at,
// state, error only when failed, then ValidateExpected against itself.
// Fails with "runner turn dispatch receipt identity is invalid", "runner
// turn dispatch receipt accepted_at is invalid", "runner turn dispatch
// receipt state is invalid", "runner turn dispatch receipt error is invalid
// for state %q" or ValidateExpected's own error.
base::Status ValidateDurableTurnDispatchReceipt(const runnerproto::TurnDispatchReceipt& receipt);

// A stored state may move to itself, "accepted" to "running", "completed"
// or "failed", and "running" to "completed" or "failed"; anything else
// fails with "runner turn dispatch receipt cannot transition from %q to %q".
base::Status ValidateTurnDispatchStateTransition(std::string_view from, std::string_view to);

// A receipt that records a revocation: "failed" with kind "dispatch_revoked".
bool IsRevokedTurnDispatchReceipt(const runnerproto::TurnDispatchReceipt& receipt);

// The receipt file: compact JSON {"version":1,"lifetime_id":...,"receipt":{...}}.
struct DurableTurnDispatchReceipt {
  std::int64_t version = 0;
  std::string lifetime_id;  // the owner's launch id; empty without an owner
  runnerproto::TurnDispatchReceipt receipt;

  static constexpr auto JsonFields() {
    using T = DurableTurnDispatchReceipt;
    return base::JsonRecord("runner.durableTurnDispatchReceipt",
                            base::JsonField("version", &T::version),
                            base::JsonField("lifetime_id", &T::lifetime_id, base::kOmitEmpty),
                            base::JsonField("receipt", &T::receipt));
  }
};
KV_JSON_DECLARE(DurableTurnDispatchReceipt);

// What Admit, Revoke and Update answer: the receipt and the error. On most
// failures the receipt is empty; an answer confirmed from the stored
// receipt carries that receipt beside a failed folder flush.
struct TurnDispatchReceiptAnswer {
  runnerproto::TurnDispatchReceipt receipt;
  bool admitted = false;  // Admit only: this call created the receipt
  base::Status status;

  bool ok() const { return status.has_value(); }
};

// The receipt journal's operations. The callers (the Client's turn-dispatch
// operations and turn attach) pass ids and digests trimmed and hold the
// Client's turn lock while they call.
class TurnDispatchReceiptJournal {
 public:
  virtual ~TurnDispatchReceiptJournal() = default;

  // Removes a terminal receipt; success when there is none. A receipt under
  // another digest that is not a revocation: ErrTurnDispatchDigestConflict();
  // one not yet terminal: "runner turn dispatch receipt is not terminal".
  virtual base::Status Acknowledge(std::string_view turn_id, std::string_view digest) = 0;
  // Records a new "accepted" receipt (admitted true), or answers the stored
  // one with the same digest (admitted false). A revocation under another
  // digest is replaced; any other receipt under another digest is
  // ErrTurnDispatchDigestConflict().
  virtual TurnDispatchReceiptAnswer Admit(std::string_view turn_id, std::string_view digest,
                                          std::string_view accepted_at) = 0;
  // The stored receipt, nullopt when there is none.
  virtual base::Result<std::optional<runnerproto::TurnDispatchReceipt>> Read(
      std::string_view turn_id) = 0;
  // Records a revoked receipt when none is stored; else answers the stored
  // one, whatever its digest.
  virtual TurnDispatchReceiptAnswer Revoke(std::string_view turn_id, std::string_view digest,
                                           std::string_view revoked_at) = 0;
  // Moves the stored receipt to `state` with the outcome given, under the
  // transition rules; a terminal receipt accepts only the same outcome
  // again. ErrTurnDispatchReceiptNotFound() without a receipt.
  virtual TurnDispatchReceiptAnswer Update(
      std::string_view turn_id, std::string_view state, std::string_view error_text,
      std::string_view failure_kind,
      std::optional<runnerproto::WireInt64> execution_duration_ms) = 0;
  // The number of receipts whose turn is not finished (accepted or
  // running), for the work census.
  virtual base::Result<std::int64_t> WorkInFlight() = 0;
};

// The durable journal: one receipt file per turn, directly in the state
// root (folder 0700, files 0600). Every operation reads the files afresh;
// nothing is cached. A write never leaves a torn receipt: the old file or
// the new one is there after a crash at any point. Thread-safe: mu_ is held
// for the whole of every operation, across the file system work. Lock
// order: the Client's turn lock, then mu_, then the owner's write gate.
class FileTurnDispatchReceiptJournal final : public TurnDispatchReceiptJournal {
 public:
  // Binds the runtime owner and runs the start-up pass again with it, which
  // fences receipts left accepted or running by an earlier lifetime. Call
  // before the journal is shared; `owner` must outlive the journal. On
  // failure the journal must not be used.
  base::Status BindOwner(TurnJournalOwner* owner);

  const std::string& Root() const { return root_; }

  base::Status Acknowledge(std::string_view turn_id, std::string_view digest) override;
  TurnDispatchReceiptAnswer Admit(std::string_view turn_id, std::string_view digest,
                                  std::string_view accepted_at) override;
  base::Result<std::optional<runnerproto::TurnDispatchReceipt>> Read(
      std::string_view turn_id) override;
  TurnDispatchReceiptAnswer Revoke(std::string_view turn_id, std::string_view digest,
                                   std::string_view revoked_at) override;
  TurnDispatchReceiptAnswer Update(
      std::string_view turn_id, std::string_view state, std::string_view error_text,
      std::string_view failure_kind,
      std::optional<runnerproto::WireInt64> execution_duration_ms) override;
  base::Result<std::int64_t> WorkInFlight() override;

 private:
  friend base::Result<std::shared_ptr<FileTurnDispatchReceiptJournal>>
  NewFileTurnDispatchReceiptJournal(std::string_view state_root, platform::FileSystem& fs);

  FileTurnDispatchReceiptJournal(platform::FileSystem& fs, std::string root)
      : fs_(fs), root_(std::move(root)) {}

  std::string PathOf(std::string_view turn_id) const;
  base::Result<std::optional<runnerproto::TurnDispatchReceipt>> ReadLocked(
      std::string_view turn_id) KV_REQUIRES(mu_);
  base::Status WriteLocked(const runnerproto::TurnDispatchReceipt& receipt) KV_REQUIRES(mu_);
  base::Status WriteOwnedLocked(const runnerproto::TurnDispatchReceipt& receipt,
                                std::string_view lifetime_id) KV_REQUIRES(mu_);
  base::Status ConfirmDurableLocked() KV_REQUIRES(mu_);
  base::Status ReconcilePriorProcessLocked() KV_REQUIRES(mu_);

  platform::FileSystem& fs_;
  const std::string root_;
  base::Mutex mu_;
  TurnJournalOwner* owner_ KV_GUARDED_BY(mu_) = nullptr;
};

// Opens the durable journal on `state_root` (trimmed and cleaned): creates
// the folder and its parents 0700, sets it to 0700 again, and runs the
// start-up pass without an owner, which checks every receipt file in it.
// Fails with "runner turn dispatch state root is required", "create runner
// turn dispatch state root: %w", "protect runner turn dispatch state root:
// %w", or the start-up pass's error (a damaged or misnamed ".json" file
// stops the journal from opening; temporary files and folders are skipped).
base::Result<std::shared_ptr<FileTurnDispatchReceiptJournal>> NewFileTurnDispatchReceiptJournal(
    std::string_view state_root, platform::FileSystem& fs = platform::DefaultFileSystem());

// The same rules over a map, for a Client without a state root; forgets
// everything when the process ends. Not thread-safe: every caller holds the
// Client's turn lock.
class MemoryTurnDispatchReceiptJournal final : public TurnDispatchReceiptJournal {
 public:
  base::Status Acknowledge(std::string_view turn_id, std::string_view digest) override;
  TurnDispatchReceiptAnswer Admit(std::string_view turn_id, std::string_view digest,
                                  std::string_view accepted_at) override;
  base::Result<std::optional<runnerproto::TurnDispatchReceipt>> Read(
      std::string_view turn_id) override;
  TurnDispatchReceiptAnswer Revoke(std::string_view turn_id, std::string_view digest,
                                   std::string_view revoked_at) override;
  TurnDispatchReceiptAnswer Update(
      std::string_view turn_id, std::string_view state, std::string_view error_text,
      std::string_view failure_kind,
      std::optional<runnerproto::WireInt64> execution_duration_ms) override;
  base::Result<std::int64_t> WorkInFlight() override;

 private:
  std::map<std::string, runnerproto::TurnDispatchReceipt, std::less<>> receipts_;
};

// The production data folder joined with "runner" and "turn-dispatch"
// (whatever KELVARA_ENV says); the temporary folder joined with
// "kelvara-runner" and "turn-dispatch" when the home folder is unknown.
std::string DefaultTurnDispatchStateRoot();

// One folder per engine identity and runner id below `root`: the cleaned
// root joined with "runner-" and the hex SHA-256 of the engine identity, a
// zero byte and the trimmed runner id. The engine identity is
// "managed-sandbox:<sandbox_generation_id>" when the URL's query carries
// both "sandbox_generation_id" and "runner_admission_id", else the URL
// without user information, query and fragment. A blank runner id, or a
// root that cleans to "" or ".", gives the cleaned root itself.
std::string TurnDispatchStateRootForRunner(std::string_view root, std::string_view engine_url,
                                           std::string_view runner_id);

}  // namespace kelvara::runner
