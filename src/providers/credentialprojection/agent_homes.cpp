/*
 * Tracks which (chat, provider) keys are held under one root folder, and provides the home objects
 * that stand for held keys. NewAgentHomes prepares the root first; Hold then validates a key,
 * reserves it in the held set and opens its state, giving the reservation back when the open
 * fails. A home keeps the registry alive through its shared pointer and hands its key back in
 * Release. As native state is refused in this build, Hold ends in an error for valid keys too.
 */
#include "providers/credentialprojection/agent_homes.h"

#include <chrono>

#include "agentprograms/login.h"
#include "base/filepath.h"
#include "base/json_digest.h"
#include "base/json_writer.h"
#include "base/unicode.h"
#include "platform/working_dir.h"

namespace kelvara::credentialprojection {
namespace {

constexpr auto kWriterPoll = std::chrono::milliseconds(20);

base::Error RootError(std::string_view step, const base::Error& cause) {
  return base::Wrap(cause, std::string(step) + " managed provider auth home root");
}

bool ValidKey(const HomeKey& key) {
  return agentprograms::CanonicalNonempty(key.chat_id) && agentprograms::CanonicalNonempty(key.provider_id);
}

// Opens the native state of a home, creation allowed. This build keeps no
// native home state, so every open is refused.
base::Result<std::string> OpenNativeHome(const std::string& root, const HomeKey& key) {
  if (!ValidKey(key)) return base::Unexpected(NativeStateFailure(ErrNativeStateScopeMismatch()));
  (void)root;
  return base::Unexpected(NativeStateFailure(ErrNativeStateUnavailable()));
}

}  // namespace

// The ids are hashed as a JSON array, so quoting keeps pairs apart that plain joining would merge:
// chat "a,b" with provider "c" gives ["a,b","c"], while "a" with "b,c" gives ["a","b,c"]. The hex
// digest also keeps slashes in an id out of the path. A change to this input text would give the
// same key another folder.
std::string HomeFolder(std::string_view root, const HomeKey& key) {
  std::string pair = "[";
  base::AppendJsonString(pair, key.chat_id);
  pair += ',';
  base::AppendJsonString(pair, key.provider_id);
  pair += ']';
  return base::filepath::Join({root, "agent-homes", "v1", base::Sha256Hex(pair), "home"});
}

// ---- AgentHome ----

AgentHome::AgentHome(std::shared_ptr<AgentHomes> homes, HomeKey key, std::string path)
    : homes_(std::move(homes)), key_(std::move(key)), path_(std::move(path)) {}

base::Result<bool> AgentHome::WritersPending() {
  // No writer records exist without native state.
  return base::Unexpected(ErrNativeStateUnavailable());
}

base::Result<std::string> AgentHome::ReadFile(std::string_view) {
  base::MutexLock lock(mu_);
  // A released home answers with the plain error, a held one with a NativeStateError around it, so
  // FindNativeStateError tells the two apart.
  if (released_) return base::Unexpected(ErrNativeStateUnavailable());
  return base::Unexpected(NativeStateFailure(ErrNativeStateUnavailable()));
}

base::Status AgentHome::WriteFile(std::string_view, std::string_view) {
  base::MutexLock lock(mu_);
  if (released_) return base::Unexpected(ErrNativeStateUnavailable());
  return base::Unexpected(NativeStateFailure(ErrNativeStateUnavailable()));
}

base::Status AgentHome::Link(std::string_view, std::string_view, std::string_view) {
  base::MutexLock lock(mu_);
  if (released_) return base::Unexpected(ErrNativeStateUnavailable());
  return base::Unexpected(NativeStateFailure(ErrNativeStateUnavailable()));
}

base::Status AgentHome::WithNativeProcessEnvironment(std::vector<std::string>,
                                                     const NativeProcessStart&) {
  base::MutexLock lock(mu_);
  if (released_) return base::Unexpected(ErrNativeStateUnavailable());
  // Earlier writers must have retired first; the check itself fails here,
  // and a failed check ends the start with its error as it is.
  auto pending = WritersPending();
  if (!pending) return base::Unexpected(pending.error());
  return base::Unexpected(ErrNativeStateUnavailable());
}

base::Status AgentHome::MarkRetiring() {
  base::MutexLock lock(mu_);
  if (released_) return base::Ok();
  // The writer record cannot be read without native state.
  return base::Unexpected(NativeStateFailure(ErrNativeStateUnavailable()));
}

base::Status AgentHome::WaitForRetirement(const base::Context& ctx) {
  for (;;) {
    {
      base::MutexLock lock(mu_);
      if (released_) return base::Ok();
      auto pending = WritersPending();
      // A failed check is a refusal, not a sign that no writer is left; reading it as none would
      // end the wait while a writer may still be active.
      if (!pending) return base::Unexpected(NativeStateFailure(pending.error()));
      if (!*pending) return base::Ok();
    }
    // The home's mutex is free during this pause, so other operations on the home can run between
    // two checks.
    if (ctx.WaitFor(kWriterPoll)) return base::Unexpected(*ctx.Err());
  }
}

// The key goes back only once the writer check has passed; after an error or a busy answer the
// home stays held and the call can be repeated. A second release succeeds without reaching Forget,
// which matters because the key may have a newer holder by then.
base::Status AgentHome::Release() {
  base::MutexLock lock(mu_);
  if (released_) return base::Ok();
  auto pending = WritersPending();
  if (!pending) return base::Unexpected(NativeStateFailure(pending.error()));
  if (*pending) return base::Unexpected(NativeStateFailure(ErrNativeStateBusy()));
  released_ = true;
  homes_->Forget(key_);
  return base::Ok();
}

base::Status AgentHome::RefuseRetirement(const base::Error& cause) {
  base::MutexLock lock(mu_);
  return base::Unexpected(MakeNativeStateError(kReasonOwnerUnconfirmed, cause));
}

// ---- AgentHomes ----

AgentHomes::AgentHomes(std::string root) : root_(std::move(root)) {}

base::Result<std::shared_ptr<Home>> AgentHomes::Hold(std::string_view chat_id,
                                                     std::string_view provider_id) {
  HomeKey key{std::string(chat_id), std::string(provider_id)};
  if (!ValidKey(key)) return base::Unexpected(ErrNativeStateScopeMismatch());
  {
    base::MutexLock lock(mu_);
    if (held_.contains(key)) {
      return base::Unexpected(MakeNativeStateError(kReasonOwnerUnconfirmed, ErrNativeStateBusy()));
    }
    // Check and insert share one lock, and the insert comes before the open, so of two threads
    // asking for the same key only one goes on to open it.
    held_.insert(key);
  }
  auto path = OpenNativeHome(root_, key);
  if (!path) {
    // Forget takes the registry's mutex itself, so the locked block above has to end first.
    // Without this call a failed open would leave the key held and the next Hold would be answered
    // as busy.
    Forget(key);
    return base::Unexpected(path.error());
  }
  // shared_from_this needs a registry owned by a shared_ptr, as NewAgentHomes makes it; otherwise
  // it throws std::bad_weak_ptr.
  return std::make_shared<AgentHome>(shared_from_this(), std::move(key), std::move(*path));
}

void AgentHomes::Forget(const HomeKey& key) {
  base::MutexLock lock(mu_);
  held_.erase(key);
}

std::size_t AgentHomes::HeldCountForTesting() {
  base::MutexLock lock(mu_);
  return held_.size();
}

base::Result<std::shared_ptr<AgentHomes>> NewAgentHomes(std::string_view root,
                                                        platform::FileSystem& fs) {
  // A relative root is resolved once, here, so a later change of the working directory does not
  // move the homes.
  std::string abs(root);
  if (!base::filepath::IsAbs(abs)) {
    auto wd = platform::Getwd();
    if (!wd) return base::Unexpected(RootError("resolve", wd.error()));
    abs = base::filepath::Join({*wd, abs});
  } else {
    abs = base::filepath::Clean(abs);
  }
  if (auto st = fs.MkdirAll(abs, 0700); !st) return base::Unexpected(RootError("create", st.error()));
  // Lstat describes the path itself, so a link to a folder shows up as a link; a call that follows
  // links would let it pass as a folder.
  auto info = fs.Lstat(abs);
  if (!info) return base::Unexpected(RootError("inspect", info.error()));
  if (info->type == platform::FileType::kSymlink || !info->IsDir()) {
    return base::Unexpected("managed provider auth home root is not a private directory");
  }
  // Creating a folder that already exists leaves its mode alone, hence this separate step. It
  // comes after the type check because chmod normally follows a link and would change the target
  // instead.
  if (auto st = fs.Chmod(abs, 0700); !st) return base::Unexpected(RootError("secure", st.error()));
  return std::make_shared<AgentHomes>(std::move(abs));
}

base::Status WithNativeDescendantWriter(
    std::string_view writer_dir, std::string_view token,
    const std::function<base::Status(const ProcessRecorder* record)>& run) {
  if (writer_dir.empty() && token.empty()) return run(nullptr);
  // One value without the other is refused, and a token of blanks counts as none: "/run/w" with "
  // " ends here, and so does an empty folder with "tok". `run` is not called.
  if (writer_dir.empty() || base::TrimSpace(token).empty()) {
    return base::Unexpected(MakeNativeStateError(kReasonStateInvalid, ErrNativeStateUnavailable()));
  }
  // Opening the writer folder needs native state, which this build lacks.
  return base::Unexpected(NativeStateFailure(ErrNativeStateUnavailable()));
}

}  // namespace kelvara::credentialprojection
