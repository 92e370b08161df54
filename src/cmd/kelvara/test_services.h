// Stand-ins for the agent programs and the native program runner, for this
// folder's tests.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "cmd/kelvara/agent_programs.h"
#include "cmd/kelvara/native_runner.h"
#include "cmd/kelvara/services.h"
#include "logging/test_writers.h"

namespace kelvara::cmd::cmdtest {

// What the fakes were asked, in order.
struct Calls {
  // Guards all the fields below, so that the fakes can be called from other threads than the
  // test's own.
  base::Mutex mu;
  std::vector<std::string> log KV_GUARDED_BY(mu);
  // This and installer_env are overwritten by each NewInstaller call, so they show the latest one.
  std::string installer_root KV_GUARDED_BY(mu);
  std::vector<std::string> installer_env KV_GUARDED_BY(mu);
  // Empty until RunNativeCommand is called, then the last command it was given.
  std::optional<NativeCommand> command KV_GUARDED_BY(mu);
  std::string observation_dir KV_GUARDED_BY(mu);

  void Add(std::string entry) {
    base::MutexLock lock(mu);
    log.push_back(std::move(entry));
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> Log() {
    base::MutexLock lock(mu);
    return log;
  }
};

// How the fakes behave; every step succeeds by default.
struct Script {
  std::vector<AgentProgram> catalog;
  // Handed back whichever provider is asked about; empty by default.
  std::optional<std::pair<AgentProgram, AgentProgram>> provider_programs;
  bool installer_fails = false;
  bool not_installed = false;
  bool launch_fails = false;
  ProgramLaunch launch = {"/opt/node/bin/node", {"/root/cli/index.js"}};
  std::set<std::string> ensure_fails;       // program names
  // Matters only for names in ensure_fails: it picks an error with an InstallError detail over a
  // plain one.
  bool ensure_fails_with_install_error = false;
  bool writer_refuses = false;
  bool run_fails = false;
  // By default a normal exit with code 0. Set to empty, it makes RunNativeCommand succeed without
  // a status.
  std::optional<platform::ExitStatus> run_state = platform::ExitStatus{.exited = true, .code = 0};
};

// Creates nothing on disk: the paths it returns are built from the root and the program's name.
// Each request is logged before the script decides the outcome, so failed steps show up in the log
// too.
class FakeInstaller final : public ProgramInstaller {
 public:
  FakeInstaller(std::string root, const Script& script, std::shared_ptr<Calls> calls)
      : root_(std::move(root)), script_(script), calls_(std::move(calls)) {}
  const std::string& Root() const override { return root_; }
  void SetRoot(std::string root) override {
    // Logged before the move below, after which root can no longer be relied on to hold its value.
    calls_->Add("set-root " + root);
    root_ = std::move(root);
  }
  base::Result<ProgramInstallation> Installed(std::string_view name) override {
    calls_->Add("installed " + std::string(name));
    if (script_.not_installed) return base::Unexpected("program not installed");
    return ProgramInstallation{.program = {.name = std::string(name)},
                               .dir = root_ + "/" + std::string(name),
                               .entrypoint = root_ + "/" + std::string(name) + "/bin"};
  }
  base::Result<ProgramLaunch> Launch(const ProgramInstallation& installation) override {
    calls_->Add("launch " + installation.program.name);
    if (script_.launch_fails) return base::Unexpected("kelvara could not find Node.js");
    return script_.launch;
  }
  base::Result<ProgramInstallation> Ensure(const base::Context&, std::string_view name) override {
    calls_->Add("ensure " + std::string(name));
    if (script_.ensure_fails.contains(std::string(name))) {
      if (script_.ensure_fails_with_install_error) {
        // Carries the InstallError as a detail, so that a caller's handling of its code can be
        // tested.
        return base::Unexpected(base::Error::WithDetail(
            "npm could not install " + std::string(name),
            InstallError{.code = "npm_install_failed", .program = std::string(name)}));
      }
      return base::Unexpected("disk full");
    }
    return ProgramInstallation{.program = {.name = std::string(name)},
                               .dir = root_ + "/" + std::string(name) + "/1.0-abc",
                               .entrypoint = ""};
  }

 private:
  std::string root_;
  // Held by reference: the script must outlive the fake, and a change to it takes effect at the
  // next call.
  const Script& script_;
  std::shared_ptr<Calls> calls_;
};

// The installers it makes share its script and call log, so one log shows the requests to both in
// order.
class FakePrograms final : public AgentPrograms {
 public:
  FakePrograms(const Script& script, std::shared_ptr<Calls> calls)
      : script_(script), calls_(std::move(calls)) {}
  std::vector<AgentProgram> Catalog() const override { return script_.catalog; }
  std::optional<std::pair<AgentProgram, AgentProgram>> ProviderPrograms(
      std::string_view provider) const override {
    calls_->Add("provider " + std::string(provider));
    return script_.provider_programs;
  }
  // Ignores its input and returns a fixed entry, which a test can tell apart from the one that
  // ChildEnvironment gives.
  std::vector<std::string> InstallEnvironment(
      const std::vector<std::string>&) const override {
    return {"PATH=/install/bin"};
  }
  base::Result<std::unique_ptr<ProgramInstaller>> NewInstaller(
      std::string root, std::vector<std::string> env, logging::Logger) const override {
    {
      // The lock ends with this block because Add takes the same mutex. root is copied here before
      // it is moved into the installer.
      base::MutexLock lock(calls_->mu);
      calls_->installer_root = root;
      calls_->installer_env = env;
    }
    calls_->Add("new-installer");
    if (script_.installer_fails) return base::Unexpected("installer unavailable");
    return std::make_unique<FakeInstaller>(std::move(root), script_, calls_);
  }
  // Fails whatever the script says.
  base::Result<std::string> GrokAuthProviderOutput(const base::Time&) const override {
    return base::Unexpected("no random");
  }
  // fn runs only if the script lets the writer through, and its status becomes the result.
  base::Status WithNativeDescendantWriter(std::string_view dir, std::string_view token,
                                          const std::function<base::Status()>& fn) const override {
    calls_->Add("writer " + std::string(dir) + " " + std::string(token));
    if (script_.writer_refuses) return base::Unexpected("native_state_unavailable");
    return fn();
  }

 private:
  const Script& script_;
  std::shared_ptr<Calls> calls_;
};

// Records the command and the observation folder but starts no process; the script gives the
// result.
class FakeNativeRunner final : public NativeRunner {
 public:
  FakeNativeRunner(const Script& script, std::shared_ptr<Calls> calls)
      : script_(script), calls_(std::move(calls)) {}
  std::vector<std::string> ChildEnvironment(const std::vector<std::string>&) const override {
    return {"PATH=/filtered/bin"};
  }
  base::Result<std::optional<platform::ExitStatus>> RunNativeCommand(
      const NativeCommand& command, std::string_view observation_dir) const override {
    {
      base::MutexLock lock(calls_->mu);
      calls_->command = command;
      calls_->observation_dir = std::string(observation_dir);
    }
    calls_->Add("run");
    if (script_.run_fails) return base::Unexpected("fork/exec: no such file or directory");
    return script_.run_state;
  }

 private:
  const Script& script_;
  std::shared_ptr<Calls> calls_;
};

// DefaultServices() with the fakes in place of the agent programs and the
// native runner.
inline Services FakeServices(const Script& script, const std::shared_ptr<Calls>& calls) {
  // The debug log and the machine commands stay those of DefaultServices. The script is not
  // copied, so it must outlive the returned services.
  Services s = DefaultServices();
  s.agent_programs = std::make_shared<FakePrograms>(script, calls);
  s.native_runner = std::make_shared<FakeNativeRunner>(script, calls);
  return s;
}

// Streams that record what is written.
struct RecordedStdio {
  std::shared_ptr<logging::logtest::RecordingWriter> out =
      std::make_shared<logging::logtest::RecordingWriter>();
  std::shared_ptr<logging::logtest::RecordingWriter> err =
      std::make_shared<logging::logtest::RecordingWriter>();
  // There is no input, and the writers are shared with this struct, so a test can read the text
  // after the command returns.
  Stdio stdio() const { return Stdio{nullptr, out, err}; }
};

// A lookup over a fixed table.
inline LookupEnv MapLookup(std::map<std::string, std::string, std::less<>> vars) {
  // The table moves into the function, so the caller need not keep it.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace kelvara::cmd::cmdtest
