/*
 * Stamps session snapshots from a per-chat authority table and lets requests repeated under one
 * authority id share a single run. The table methods do their lookup and their change in one hold
 * of mu_, so no other caller can slip between check and write. StampCurrent copies an authority
 * out through ForChat and stamps after the lock is free. ReplayEncoded claims an entry under the
 * lock, runs the operation without it, then stores the answer and fires the entry's signal, on
 * which repeats wait; PruneLocked keeps that store bounded.
 */
#include "runner/snapshot_authority.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/json_digest.h"
#include "base/task.h"
#include "base/unicode.h"

namespace kelvara::runner {
namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string AsciiLower(std::string s) {
  // The words compared against are ASCII, and no other character lowers
  // to one of their letters.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return s;
}

}  // namespace

// One request's run and its answer. Waiters hold it by shared_ptr, so it outlives eviction or
// Clear while they still need it. The fingerprint is set before the entry is visible to others and
// can be read without the lock.
struct SnapshotAuthorities::ReplayEntry {
  std::string fingerprint;
  bool finished = false;  // under the table's lock
  std::optional<base::Result<runnerproto::ACPSessionStateSnapshot>> answer;  // set before done fires
  base::Signal done;
};

runnerproto::ACPSessionStateSnapshot StampSnapshotResponseAuthority(std::string_view operation,
                                                                    runnerproto::ACPSessionStateSnapshot snapshot,
                                                                    const RunnerSessionPublicationAuthority& authority) {
  snapshot.snapshot_authority_id = Trimmed(authority.id);
  snapshot.snapshot_authority_operation = Trimmed(operation);
  snapshot.runner_id = Trimmed(authority.runner_id);
  snapshot.chat_id = Trimmed(authority.chat_id);
  snapshot.workspace_id = Trimmed(authority.workspace_id);
  snapshot.account_id = Trimmed(authority.account_id);
  snapshot.user_id = Trimmed(authority.user_id);
  if (snapshot.config_cache_provenance && snapshot.config_cache_provenance->user_id.empty()) {
    snapshot.config_cache_provenance->user_id = Trimmed(authority.user_id);
  }
  return snapshot;
}

bool RunnerSnapshotEndsSession(const runnerproto::ACPSessionStateSnapshot& snapshot) {
  if (snapshot.active) return false;
  if (!snapshot.process) return true;
  static constexpr std::array<std::string_view, 5> kEnded = {"failed", "crashed", "deleted", "stopped",
                                                             "deactivated"};
  std::string state = AsciiLower(Trimmed(snapshot.process->state));
  // An unknown or blank state is not in the list, so an inactive snapshot with such a process
  // leaves the session open. " Crashed" becomes "crashed" and ends it.
  return std::find(kEnded.begin(), kEnded.end(), state) != kEnded.end();
}

std::optional<RunnerSessionPublicationAuthority> SnapshotAuthorities::Replace(
    RunnerSessionPublicationAuthority authority) {
  authority.chat_id = Trimmed(authority.chat_id);
  authority.id = Trimmed(authority.id);
  authority.runner_id = Trimmed(authority.runner_id);
  if (authority.chat_id.empty() || authority.id.empty()) return std::nullopt;
  base::MutexLock lock(mu_);
  std::optional<RunnerSessionPublicationAuthority> previous;
  auto it = authorities_.find(authority.chat_id);
  if (it != authorities_.end()) {
    previous = std::move(it->second);
    it->second = std::move(authority);
  } else {
    // The key is copied out first, because the authority that holds the chat id is moved in the
    // same call.
    std::string key = authority.chat_id;
    authorities_.emplace(std::move(key), std::move(authority));
  }
  return previous;
}

bool SnapshotAuthorities::InstallIfAbsent(RunnerSessionPublicationAuthority authority) {
  authority.chat_id = Trimmed(authority.chat_id);
  authority.id = Trimmed(authority.id);
  if (authority.chat_id.empty() || authority.id.empty()) return false;
  base::MutexLock lock(mu_);
  std::string key = authority.chat_id;
  // emplace leaves an existing entry alone and reports it through second, so one lookup both tests
  // and stores.
  return authorities_.emplace(std::move(key), std::move(authority)).second;
}

bool SnapshotAuthorities::ReplaceIfCurrent(const RunnerSessionPublicationAuthority& expected,
                                           RunnerSessionPublicationAuthority replacement) {
  replacement.chat_id = Trimmed(replacement.chat_id);
  replacement.id = Trimmed(replacement.id);
  if (replacement.chat_id.empty() || replacement.id.empty()) return false;
  base::MutexLock lock(mu_);
  auto it = authorities_.find(Trimmed(expected.chat_id));
  // The chat check keeps the record's chat_id equal to its map key; without it a replacement for
  // c2 could sit under c1.
  if (it == authorities_.end() || it->second.id != Trimmed(expected.id) ||
      it->second.chat_id != replacement.chat_id) {
    return false;
  }
  it->second = std::move(replacement);
  return true;
}

void SnapshotAuthorities::RestoreIfCurrent(bool had_previous, const RunnerSessionPublicationAuthority& stored,
                                           const RunnerSessionPublicationAuthority& previous) {
  base::MutexLock lock(mu_);
  auto it = authorities_.find(Trimmed(stored.chat_id));
  // If the stored id is gone, a newer authority or a removal has won and the undo must not disturb
  // it.
  if (it == authorities_.end() || it->second.id != Trimmed(stored.id)) return;
  if (had_previous) {
    // previous goes in as given, under the key of stored, so both must belong to one chat.
    it->second = previous;
  } else {
    authorities_.erase(it);
  }
}

void SnapshotAuthorities::Forget(std::string_view chat_id) {
  base::MutexLock lock(mu_);
  if (auto it = authorities_.find(base::TrimSpace(chat_id)); it != authorities_.end()) authorities_.erase(it);
}

bool SnapshotAuthorities::ForgetIfCurrent(std::string_view chat_id, std::string_view authority_id) {
  base::MutexLock lock(mu_);
  auto it = authorities_.find(base::TrimSpace(chat_id));
  if (it == authorities_.end() || it->second.id != base::TrimSpace(authority_id)) return false;
  authorities_.erase(it);
  return true;
}

std::optional<RunnerSessionPublicationAuthority> SnapshotAuthorities::ForChat(std::string_view chat_id) const {
  base::MutexLock lock(mu_);
  auto it = authorities_.find(base::TrimSpace(chat_id));
  if (it == authorities_.end()) return std::nullopt;
  return it->second;
}

Message SnapshotAuthorities::StampCurrent(Message message) const {
  auto* snapshot = std::get_if<runnerproto::ACPSessionStateSnapshot>(&message);
  if (snapshot == nullptr) return message;
  // ForChat takes mu_ itself and returns a copy, so this must be called without the lock, and a
  // later Replace cannot change the stamp.
  auto authority = ForChat(snapshot->chat_id);
  if (!authority) return message;
  return StampSnapshotResponseAuthority(authority->operation, std::move(*snapshot), *authority);
}

void SnapshotAuthorities::PruneLocked() {
  // Entries leave strictly oldest first. An unfinished oldest entry stops the loop even when later
  // ones are finished, so a running request is never forgotten here and the store may stay full.
  // Pruning ends at 255, one below the capacity, which leaves room for one new entry.
  while (!replay_order_.empty() && replays_.size() >= kReplayCapacity) {
    auto it = replays_.find(replay_order_.front());
    if (it != replays_.end()) {
      if (!it->second->finished) return;
      replays_.erase(it);
    }
    replay_order_.pop_front();
  }
}

base::Result<runnerproto::ACPSessionStateSnapshot> SnapshotAuthorities::ReplayEncoded(
    const base::Context& ctx, std::string_view method, std::string_view authority_id,
    const base::Result<std::string>& request_json, const SnapshotOperation& op) {
  std::string id = Trimmed(authority_id);
  if (id.empty()) return base::Unexpected("runner client: ACP snapshot authority is missing or stale");
  if (!request_json) {
    return base::Unexpected(base::Wrap(request_json.error(), "runner client: encode snapshot response fingerprint"));
  }
  // Go's encoding of struct{Method string `json:"method"`; Request any `json:"request"`}.
  auto method_json = base::Encode(std::string(method));
  if (!method_json) {
    return base::Unexpected(base::Wrap(method_json.error(), "runner client: encode snapshot response fingerprint"));
  }
  std::string fingerprint =
      base::Sha256Hex(R"({"method":)" + *method_json + R"(,"request":)" + *request_json + "}");

  std::shared_ptr<ReplayEntry> entry;
  bool runs = false;
  {
    base::MutexLock lock(mu_);
    if (auto it = replays_.find(id); it != replays_.end()) {
      entry = it->second;
    } else {
      PruneLocked();
      // Still full means the oldest entry is running; the new request is refused without running
      // op.
      if (replays_.size() >= kReplayCapacity) {
        return base::Unexpected("runner client: snapshot response replay capacity exhausted");
      }
      entry = std::make_shared<ReplayEntry>();
      entry->fingerprint = fingerprint;
      replays_.emplace(id, entry);
      replay_order_.push_back(id);
      // With 255 finished answers stored, the insert makes 256, and this second prune drops the
      // oldest, back to 255.
      PruneLocked();
      runs = true;
    }
  }
  if (!runs) {
    if (entry->fingerprint != fingerprint) {
      if (close_violation_) close_violation_();
      return base::Unexpected("runner client: snapshot authority operation fingerprint mismatch");
    }
    // Giving up affects just this caller; the run goes on and its answer stays available to other
    // repeats.
    if (!entry->done.Wait(ctx)) return base::Unexpected(*ctx.Err());
    return *entry->answer;  // immutable once done has fired
  }
  base::Result<runnerproto::ACPSessionStateSnapshot> answer = op();
  {
    base::MutexLock lock(mu_);
    // Both writes come before Fire, so a woken waiter finds the answer set and can read it without
    // the lock.
    entry->answer = answer;
    entry->finished = true;
    PruneLocked();
  }
  entry->done.Fire();
  return answer;
}

void SnapshotAuthorities::Clear() {
  base::MutexLock lock(mu_);
  authorities_.clear();
  replays_.clear();
  replay_order_.clear();
}

}  // namespace kelvara::runner
