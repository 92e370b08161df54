// Agent homes: the private folder in which one managed agent program keeps
// its sign-in material, settings and links for one chat and one provider.
//
// AgentHomes hands out at most one AgentHome per (chat, provider) key. On
// this build native home state does not exist: the root is prepared as
// usual, but holding a home is refused with NativeStateError
// "state_invalid", and a descendant writer is refused the same way whenever
// a writer folder or token is given.
//
// Lock order: a home's mutex before the registry's (Release forgets its key
// while holding the home's).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "platform/file_system.h"
#include "providers/credentialprojection/native_state_error.h"

namespace kelvara::credentialprojection {

// Takes the started process's id (0 when no process was started).
using ProcessRecorder = std::function<base::Status(std::int64_t pid)>;
// Starts the agent with the environment it is given, reporting the process
// through the recorder.
using NativeProcessStart =
    std::function<base::Status(std::vector<std::string> env, const ProcessRecorder& record)>;

// The key of one home.
struct HomeKey {
  std::string chat_id;
  std::string provider_id;
  auto operator<=>(const HomeKey&) const = default;
};

// The home folder of a key below `root`:
// <root>/agent-homes/v1/<sha256 of ["chat","provider"]>/home.
std::string HomeFolder(std::string_view root, const HomeKey& key);

// What a held home offers the start that holds it. AgentHome is the real
// one; the chat-home registry of the turn runner works on this interface.
class Home {
 public:
  virtual ~Home() = default;
  virtual std::string Path() const = 0;
  // A missing file answers the platform's not-exist error.
  virtual base::Result<std::string> ReadFile(std::string_view name) = 0;
  virtual base::Status WriteFile(std::string_view name, std::string_view data) = 0;
  // A link `name` inside the home's sub-folder `folder`, pointing at `target`.
  virtual base::Status Link(std::string_view folder, std::string_view name,
                            std::string_view target) = 0;
  // Runs the agent start as the home's recorded writer.
  virtual base::Status WithNativeProcessEnvironment(std::vector<std::string> env,
                                                    const NativeProcessStart& start) = 0;
  virtual base::Status MarkRetiring() = 0;
  // Waits until no writer of the home is pending, or `ctx` ends (its own
  // error, unwrapped).
  virtual base::Status WaitForRetirement(const base::Context& ctx) = 0;
  virtual base::Status Release() = 0;
};

// Hands out homes by key.
class HomeHolder {
 public:
  virtual ~HomeHolder() = default;
  virtual base::Result<std::shared_ptr<Home>> Hold(std::string_view chat_id,
                                                   std::string_view provider_id) = 0;
};

class AgentHomes;

// One held home. Each operation but Path holds the home's mutex throughout.
class AgentHome final : public Home {
 public:
  AgentHome(std::shared_ptr<AgentHomes> homes, HomeKey key, std::string path);

  std::string Path() const override { return path_; }
  base::Result<std::string> ReadFile(std::string_view name) override;
  base::Status WriteFile(std::string_view name, std::string_view data) override;
  base::Status Link(std::string_view folder, std::string_view name,
                    std::string_view target) override;
  base::Status WithNativeProcessEnvironment(std::vector<std::string> env,
                                            const NativeProcessStart& start) override;
  base::Status MarkRetiring() override;
  base::Status WaitForRetirement(const base::Context& ctx) override;
  base::Status Release() override;
  // Refuses a retirement as unconfirmed ownership, keeping `cause`.
  base::Status RefuseRetirement(const base::Error& cause);

 private:
  // Whether writers of the home may still write it.
  base::Result<bool> WritersPending() KV_REQUIRES(mu_);

  const std::shared_ptr<AgentHomes> homes_;
  const HomeKey key_;
  const std::string path_;
  base::Mutex mu_;
  bool released_ KV_GUARDED_BY(mu_) = false;
};

// The registry of homes under one private root folder.
class AgentHomes final : public HomeHolder, public std::enable_shared_from_this<AgentHomes> {
 public:
  // Use NewAgentHomes.
  explicit AgentHomes(std::string root);

  const std::string& Root() const { return root_; }
  // Validates the key, marks it held and opens its native state; on failure
  // the key is free again.
  base::Result<std::shared_ptr<Home>> Hold(std::string_view chat_id,
                                           std::string_view provider_id) override;
  // Frees a key.
  void Forget(const HomeKey& key);
  std::size_t HeldCountForTesting();

 private:
  const std::string root_;
  base::Mutex mu_;
  std::set<HomeKey> held_ KV_GUARDED_BY(mu_);
};

// Prepares `root` (absolute, created 0700, a real folder, set to 0700) and
// returns an empty registry on it.
base::Result<std::shared_ptr<AgentHomes>> NewAgentHomes(
    std::string_view root, platform::FileSystem& fs = platform::DefaultFileSystem());

// Runs `run` as a descendant writer of a home. With no writer folder and no
// token it runs `run` without a recorder and returns its result unchanged.
base::Status WithNativeDescendantWriter(
    std::string_view writer_dir, std::string_view token,
    const std::function<base::Status(const ProcessRecorder* record)>& run);

}  // namespace kelvara::credentialprojection
