/*
 * Runs a program on a platform pseudo-terminal. ProductionPTY owns both sides of the pair and
 * makes commands that point back to it; a command's Start spawns the program with the slave side
 * as its controlling terminal, then has the terminal drop the runner's copy of that side. Whether
 * that release happened decides what Close does later. A command holds a plain pointer to its
 * terminal, so the terminal must outlive it.
 */
#include "runnertool/terminalops/production_pty.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "base/filepath.h"
#include "base/sync.h"
#include "platform/child_process.h"
#include "platform/file_system.h"
#include "platform/pty.h"
#include "platform/user_dirs.h"
#include "processrun/command.h"

namespace kelvara::terminalops {
namespace {

// Clamps before the narrowing cast, which would otherwise wrap: 70000 becomes 65535 instead of
// 4464, and -1 becomes 0.
std::uint16_t Dimension(std::int64_t v) {
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, 65535));
}

class ProductionPTY;

class ProductionCommand final : public TerminalCommand {
 public:
  ProductionCommand(ProductionPTY* terminal, std::string program, std::vector<std::string> args)
      : terminal_(terminal), program_(std::move(program)), args_(std::move(args)) {}

  void SetDir(std::string dir) override { dir_ = std::move(dir); }
  void SetEnv(std::vector<std::string> env) override { env_ = std::move(env); }
  base::Status Start() override;
  base::Status Wait() override;
  base::Status Kill() override {
    platform::Process* p = process();
    return p == nullptr ? base::Ok() : p->Kill();
  }
  int Pid() const override {
    base::MutexLock lock(mu_);
    return process_ ? process_->Pid() : 0;
  }
  // Gives 0 until Wait has stored a status, so 0 alone does not prove that the program ended well.
  int ExitCode() const override {
    base::MutexLock lock(mu_);
    return state_ ? state_->code : 0;
  }

 private:
  // Hands out the raw pointer so that Kill and Wait work without holding mu_; otherwise a Kill
  // could not get in while a Wait blocks.
  platform::Process* process() const {
    base::MutexLock lock(mu_);
    return process_.get();
  }

  ProductionPTY* const terminal_;
  const std::string program_;
  const std::vector<std::string> args_;
  std::string dir_;
  std::vector<std::string> env_;
  mutable base::Mutex mu_;
  // Set once by Start; the process outlives every later call.
  std::unique_ptr<platform::Process> process_ KV_GUARDED_BY(mu_);
  std::optional<platform::ExitStatus> state_ KV_GUARDED_BY(mu_);
};

class ProductionPTY final : public TerminalPTY {
 public:
  explicit ProductionPTY(std::unique_ptr<platform::Pty> inner) : inner_(std::move(inner)) {}

  base::Status Close() override {
    if (tty_released_.load()) {
      base::Status st = inner_->CloseMaster();
      if (!st && base::Is(st.error(), base::ErrClosed())) return base::Unexpected(base::ErrnoError(22));
      return st;
    }
    // No release has happened, as after a failed spawn, so both sides are closed here. Both closes
    // run before either result is examined, so a failure on the master does not skip the slave;
    // the master's error takes precedence.
    base::Status master = inner_->CloseMaster();
    base::Status slave = inner_->CloseSlave();
    return master ? slave : master;
  }
  std::unique_ptr<TerminalCommand> Command(std::string program, std::vector<std::string> args) override {
    return std::make_unique<ProductionCommand>(this, std::move(program), std::move(args));
  }
  base::Result<std::size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  base::Status Write(std::string_view data) override { return inner_->Write(data); }
  base::Status Resize(std::int64_t cols, std::int64_t rows) override {
    return inner_->Resize({Dimension(cols), Dimension(rows)});
  }

  int SlaveFd() { return inner_->Slave().Get(); }
  base::Status ReleaseTTY() {
    KV_RETURN_IF_ERROR(inner_->CloseSlave());
    // Set only once the slave has closed, so after a failed release Close still goes for both
    // sides.
    tty_released_.store(true);
    return base::Ok();
  }

 private:
  std::unique_ptr<platform::Pty> inner_;
  std::atomic<bool> tty_released_{false};
};

base::Status ProductionCommand::Start() {
  {
    base::MutexLock lock(mu_);
    if (process_) return base::Unexpected("exec: already started");
  }
  platform::SpawnOptions options;
  options.path = program_;
  // Only a bare name is looked up: "sh" equals its own base name, while "/bin/sh" has the base
  // "sh" and is used as given.
  if (!program_.empty() && base::filepath::Base(program_) == program_) {
    auto found = platform::LookPath(program_);
    if (!found) return base::Unexpected(found.error());
    options.path = *found;
  }
  // The program sees the name as the caller gave it, even where the lookup found a full path.
  options.argv = {program_};
  options.argv.insert(options.argv.end(), args_.begin(), args_.end());
  options.env = env_;
  options.dir = dir_;
  options.controlling_tty = terminal_->SlaveFd();
  KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::Process> p, platform::Process::Spawn(options));
  if (base::Status released = terminal_->ReleaseTTY(); !released) {
    (void)p->Kill();
    (void)p->Wait(base::Context::Background());
    return base::Unexpected(base::Wrap(released.error(), "release terminal"));
  }
  base::MutexLock lock(mu_);
  process_ = std::move(p);
  return base::Ok();
}

base::Status ProductionCommand::Wait() {
  platform::Process* p = process();
  if (p == nullptr) return base::Unexpected("exec: not started");
  // Blocks without a deadline and without the lock. The status is stored before it is judged, so
  // ExitCode has the code even when this returns an error.
  KV_ASSIGN_OR_RETURN(platform::ExitStatus state, p->Wait(base::Context::Background()));
  {
    base::MutexLock lock(mu_);
    state_ = state;
  }
  if (!state.Success()) return base::Unexpected(processrun::Command::MakeExitError(state));
  return base::Ok();
}

}  // namespace

base::Result<std::shared_ptr<TerminalPTY>> NewProductionPTY() {
  KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::Pty> pty, platform::Pty::Open());
  return std::shared_ptr<TerminalPTY>(std::make_shared<ProductionPTY>(std::move(pty)));
}

base::Status StatPath(std::string_view path) {
  KV_RETURN_IF_ERROR(platform::DefaultFileSystem().Stat(path));
  return base::Ok();
}

}  // namespace kelvara::terminalops
