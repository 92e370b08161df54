// The terminal service: interactive shells on pseudo-terminals for the
// engine's "terminal/*" methods. A terminal outlives the request that
// opened it; its output streams to the emitter of its latest opener and is
// kept in a replay buffer for a re-attach.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/task.h"
#include "logging/logger.h"
#include "runnerservices/services.h"
#include "runnertool/capabilityguard/guard.h"
#include "runnertool/terminalops/launch.h"
#include "runnertool/terminalops/terminal_pty.h"

namespace kelvara::terminalops {

inline constexpr std::string_view kCapability = "terminal.open";
inline constexpr std::size_t kReadChunk = 32768;
inline constexpr std::size_t kReplayBufferLimit = 2097152;
inline constexpr std::size_t kReplayChunk = 65536;
// Input waiting for the terminal's writer. Input beyond it is refused
// ("terminal input: input queue of terminal %q is full"), so a shell that
// reads nothing never stalls the link that delivers the input.
inline constexpr std::size_t kInputQueueLimit = 1 << 20;
inline constexpr std::chrono::seconds kShutdownLimit{5};

// Where a terminal's shell and environment come from; New fills in the
// process's own, an option may replace any of them.
struct Settings {
  std::optional<logging::Logger> logger;  // none: the process-wide logger
  PTYFactory factory;
  std::function<std::vector<std::string>()> environ;
  std::string goos = "linux";
  std::string shell;  // a configured shell; blank: the platform's rules
  LookFunc look;
  StatFunc stat;
  std::function<std::string()> login_shell;
};

using Option = std::function<void(Settings&)>;

// The offset a trimmed replay starts at: just after the first line feed,
// or without one, after the leading UTF-8 continuation bytes.
std::size_t ReplayStart(std::string_view bytes);

// The seven ids a terminal's scope is matched on, each trimmed: account,
// runner, workspace, project, environment, session and chat.
bool TerminalScopeMatches(const runnerproto::ExecutionScope& stored, const runnerproto::ExecutionScope& req);

class Session;

// Open, Input, Resize, Close, ProcessRoots and RuntimeWorkCensus may come
// from different tasks at once. Lock order: mu_ before a session's locks;
// a session's close lock before its state lock, and never under mu_. No
// lock is held while the guard, the factory, the shell start or an
// emitter runs. Destroying the service kills every terminal and waits for
// their read loops.
class Service final : public runnerservices::TerminalService,
                      public runnerservices::ProcessRootReporter,
                      public runnerservices::RuntimeWorkObserver {
 public:
  explicit Service(Settings settings);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  base::Result<runnerproto::TerminalOpenResponse> Open(const base::Context& ctx,
                                                       const runnerproto::TerminalOpenRequest& req,
                                                       runnerservices::EmitFunc emit) override;
  // Queues the bytes for the terminal's writer and returns at once.
  base::Status Input(const base::Context& ctx, const runnerproto::TerminalInput& req) override;
  base::Status Resize(const base::Context& ctx, const runnerproto::TerminalResize& req) override;
  base::Result<runnerproto::TerminalCloseResponse> Close(const base::Context& ctx,
                                                         const runnerproto::TerminalCloseRequest& req) override;
  // Kills every terminal and waits, at most 5 s, for their read loops.
  base::Status Shutdown(const base::Context& ctx) override;
  std::vector<processes::Root> ProcessRoots() override;
  base::Result<base::RawJSON> RuntimeWorkCensus() override;

 private:
  std::string DefaultShell() const;
  logging::Logger Logger() const;
  base::Result<std::shared_ptr<Session>> SessionForScope(std::string_view id,
                                                         const runnerproto::ExecutionScope& scope);
  void RemoveSession(const std::string& id, const std::shared_ptr<Session>& session);
  void ReadLoop(const std::shared_ptr<Session>& session);
  runnerproto::TerminalOpenResponse Start(const runnerproto::TerminalOpenRequest& req, const std::string& id,
                                          const std::string& cwd, runnerservices::EmitFunc emit);

  const Settings settings_;
  const capabilityguard::Guard guard_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_ KV_GUARDED_BY(mu_);
  std::set<std::shared_ptr<Session>> processes_ KV_GUARDED_BY(mu_);
  base::TaskGroup tasks_;  // read loops and input writers
};

// A service with the platform's pseudo-terminal, the process environment,
// "linux", the PATH search, StatPath and CurrentLoginShell, then the
// options in order.
std::shared_ptr<Service> New(const std::vector<Option>& options = {});

}  // namespace kelvara::terminalops
