// Who may publish a chat's session state: the per-chat snapshot
// publication authorities the engine hands out, the stamp they put on every
// session snapshot, and the replay store that answers a repeated
// snapshot-answering request under the same authority id from memory.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "runner/runner_message.h"
#include "runnerproto/session_state.h"

namespace kelvara::runner {

// One chat's authority: the engine's id, the identity it applies to and
// the operation that established it ("session/connect:<provider>",
// "turn/dispatch:<turn id>" or "session/state/get").
struct RunnerSessionPublicationAuthority {
  std::string id;
  std::string runner_id;
  std::string chat_id;
  std::string workspace_id;
  std::string account_id;
  std::string user_id;
  std::string operation;

  bool operator==(const RunnerSessionPublicationAuthority&) const = default;
};

// The snapshot with the authority's identity: the authority id, the
// trimmed `operation`, and runner, chat, workspace, account and user ids
// always overwritten (also by empty values); an empty provenance user
// takes the authority's user. Nothing else changes; nothing is checked.
runnerproto::ACPSessionStateSnapshot StampSnapshotResponseAuthority(std::string_view operation,
                                                                    runnerproto::ACPSessionStateSnapshot snapshot,
                                                                    const RunnerSessionPublicationAuthority& authority);

// Whether the snapshot ends the chat's session: never when active; when
// inactive, without a process or with a process state (trimmed, any case)
// of "failed", "crashed", "deleted", "stopped" or "deactivated".
bool RunnerSnapshotEndsSession(const runnerproto::ACPSessionStateSnapshot& snapshot);

// The operation a replayed request runs once per authority id.
using SnapshotOperation = std::function<base::Result<runnerproto::ACPSessionStateSnapshot>()>;

// The authority table and the replay store behind one lock (a leaf: never
// held while an operation runs, a caller waits or a connection closes).
// Chat and authority ids are trimmed before use; the conditional
// operations compare ids only. Thread-safe.
class SnapshotAuthorities {
 public:
  static constexpr std::size_t kReplayCapacity = 256;

  // `close_violation` closes the current engine connection
  // (closeSnapshotAuthorityViolation); it is called without the lock.
  explicit SnapshotAuthorities(std::function<void()> close_violation)
      : close_violation_(std::move(close_violation)) {}

  // Stores the authority for its chat (chat, id and runner id trimmed) and
  // returns the one it replaced; stores nothing when chat or id is blank.
  std::optional<RunnerSessionPublicationAuthority> Replace(RunnerSessionPublicationAuthority authority);
  // Stores it only when the chat has none; false otherwise or when chat or
  // id is blank.
  bool InstallIfAbsent(RunnerSessionPublicationAuthority authority);
  // Stores `replacement` only while the chat of `expected` still holds an
  // authority with expected's id and the replacement names that chat.
  bool ReplaceIfCurrent(const RunnerSessionPublicationAuthority& expected,
                        RunnerSessionPublicationAuthority replacement);
  // Undoes a Replace that returned `previous` (none when !had_previous),
  // unless another authority replaced `stored` meanwhile.
  void RestoreIfCurrent(bool had_previous, const RunnerSessionPublicationAuthority& stored,
                        const RunnerSessionPublicationAuthority& previous);
  void Forget(std::string_view chat_id);
  // Removes the chat's authority only when its id is `authority_id`.
  bool ForgetIfCurrent(std::string_view chat_id, std::string_view authority_id);
  // A copy of the chat's authority.
  std::optional<RunnerSessionPublicationAuthority> ForChat(std::string_view chat_id) const;
  // A snapshot of a chat with an authority stamped with it and its own
  // operation; every other message unchanged.
  Message StampCurrent(Message message) const;

  // replaySnapshotResponse: runs `op` once per authority id and answers
  // every identical repeat (same method and request record) with its
  // answer, an error included. Fails with "runner client: ACP snapshot
  // authority is missing or stale" for a blank id, "runner client: encode
  // snapshot response fingerprint: %w", "runner client: snapshot authority
  // operation fingerprint mismatch" (after closing the connection) for the
  // id under another request, "runner client: snapshot response replay
  // capacity exhausted", or the context's error while waiting for the run.
  template <typename Request>
  base::Result<runnerproto::ACPSessionStateSnapshot> Replay(const base::Context& ctx, std::string_view method,
                                                            std::string_view authority_id, const Request& request,
                                                            const SnapshotOperation& op) {
    return ReplayEncoded(ctx, method, authority_id, base::Encode(request), op);
  }
  // Replay with the request record already encoded.
  base::Result<runnerproto::ACPSessionStateSnapshot> ReplayEncoded(const base::Context& ctx, std::string_view method,
                                                                   std::string_view authority_id,
                                                                   const base::Result<std::string>& request_json,
                                                                   const SnapshotOperation& op);

  // Empties the table, the replay store and its order (Close).
  void Clear();

 private:
  struct ReplayEntry;  // runnerSnapshotResponseReplay
  void PruneLocked() KV_REQUIRES(mu_);

  std::function<void()> close_violation_;
  mutable base::Mutex mu_;  // snapshotAuthorityMu; a leaf
  std::map<std::string, RunnerSessionPublicationAuthority, std::less<>> authorities_ KV_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<ReplayEntry>, std::less<>> replays_ KV_GUARDED_BY(mu_);
  std::deque<std::string> replay_order_ KV_GUARDED_BY(mu_);
};

}  // namespace kelvara::runner
