// A scripted pseudo-terminal for the terminal service's tests: the test
// feeds output, ends the shell and watches input, and a read can be made
// to ignore Close.
#pragma once

#include <chrono>
#include <algorithm>
#include <deque>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "base/sync.h"
#include "runnerservices/services.h"
#include "runnertool/terminalops/terminal_pty.h"

namespace kelvara::terminalops {

// Bounds the waits in Await and in Recorder, so a test whose condition never comes true fails
// instead of hanging.
inline constexpr auto kSafety = std::chrono::seconds(20);

// The state shared by the test, FakePTY and the FakeCommand it creates. One condition variable
// serves readers, writers, Wait and Await, so changes that can end a wait use SignalAll: waking a
// single thread might pick one whose condition still does not hold.
struct FakeShell {
  base::Mutex mu;
  base::CondVar cv;
  // One entry per Feed, which lets a test decide where one read ends and the next begins.
  std::deque<std::string> output KV_GUARDED_BY(mu);
  int taken KV_GUARDED_BY(mu) = 0;  // chunks Read returned
  bool closed KV_GUARDED_BY(mu) = false;
  int closes KV_GUARDED_BY(mu) = 0;
  // While this is set, neither closed nor exited ends a Read; only released does, and queued
  // output is still delivered.
  bool reads_ignore_close KV_GUARDED_BY(mu) = false;
  bool released KV_GUARDED_BY(mu) = false;  // ends a read that ignores Close
  bool writes_blocked KV_GUARDED_BY(mu) = false;
  std::string input KV_GUARDED_BY(mu);
  std::vector<std::string> resizes KV_GUARDED_BY(mu);
  // The shell.
  int pid = 100;
  // This and kill_error are read without mu, so a test has to set them before another thread can
  // use the command.
  std::optional<base::Error> start_error;
  std::optional<base::Error> kill_error;
  std::vector<std::string> env KV_GUARDED_BY(mu);
  std::string dir KV_GUARDED_BY(mu);
  std::vector<std::string> argv KV_GUARDED_BY(mu);
  bool exited KV_GUARDED_BY(mu) = false;
  int exit_code KV_GUARDED_BY(mu) = 0;
  std::optional<base::Error> wait_error KV_GUARDED_BY(mu);

  void Feed(std::string chunk) {
    base::MutexLock lock(mu);
    output.push_back(std::move(chunk));
    cv.SignalAll();
  }
  // The shell ends by itself and lets go of the terminal.
  void Exit(int code, std::optional<base::Error> err = std::nullopt) {
    base::MutexLock lock(mu);
    EndLocked(code, std::move(err));
  }
  void EndLocked(int code, std::optional<base::Error> err) KV_REQUIRES(mu) {
    // The first end wins. After Exit(3), the hang-up in Close arrives with code 0 and is dropped,
    // so the exit code stays 3.
    if (exited) return;
    exited = true;
    exit_code = code;
    wait_error = std::move(err);
    cv.SignalAll();
  }
  void Release() {
    base::MutexLock lock(mu);
    released = true;
    cv.SignalAll();
  }
  void UnblockWrites() {
    base::MutexLock lock(mu);
    writes_blocked = false;
    cv.SignalAll();
  }
  // Waits for `pred` under mu; false after the safety limit. The analysis
  // cannot name mu inside a caller's lambda, so callers mark theirs as not
  // analysed.
  template <typename Pred>
  bool Await(Pred pred) {
    base::MutexLock lock(mu);
    // A predicate can only be woken by a signal on cv, so it should depend on state whose changes
    // signal. It runs with mu held and must not call Feed, Exit or other methods that lock it.
    return cv.WaitFor(mu, kSafety, [&]() KV_REQUIRES(mu) { return pred(); });
  }
};

class FakeCommand final : public TerminalCommand {
 public:
  FakeCommand(std::shared_ptr<FakeShell> shell, std::vector<std::string> argv)
      : shell_(std::move(shell)) {
    base::MutexLock lock(shell_->mu);
    // Recorded at construction, so the arguments can be seen even if Start fails or is not called.
    shell_->argv = std::move(argv);
  }
  void SetDir(std::string dir) override {
    base::MutexLock lock(shell_->mu);
    shell_->dir = std::move(dir);
  }
  void SetEnv(std::vector<std::string> env) override {
    base::MutexLock lock(shell_->mu);
    shell_->env = std::move(env);
  }
  base::Status Start() override {
    if (shell_->start_error) return base::Unexpected(*shell_->start_error);
    // Pid gives 0 until this is set, so a failed start leaves no process id.
    started_ = true;
    return base::Ok();
  }
  base::Status Wait() override {
    base::MutexLock lock(shell_->mu);
    // Returns at once if the shell has already ended, so Wait may come before or after the end.
    shell_->cv.Wait(shell_->mu, [&]() KV_REQUIRES(shell_->mu) { return shell_->exited; });
    // An explicit error takes precedence over the code. Without one, code 2 gives "exit status 2"
    // and code 0 gives success.
    if (shell_->wait_error) return base::Unexpected(*shell_->wait_error);
    if (shell_->exit_code != 0) return base::Unexpected("exit status " + std::to_string(shell_->exit_code));
    return base::Ok();
  }
  base::Status Kill() override {
    // A scripted failure returns before any state changes, so the shell goes on running.
    if (shell_->kill_error) return base::Unexpected(*shell_->kill_error);
    base::MutexLock lock(shell_->mu);
    // If the shell has already ended, its earlier code and error stay, and Kill still reports
    // success.
    shell_->EndLocked(-1, base::Error("signal: killed"));
    return base::Ok();
  }
  int Pid() const override { return started_ ? shell_->pid : 0; }
  int ExitCode() const override {
    base::MutexLock lock(shell_->mu);
    // 0 also means "still running" here, so it does not by itself prove a clean exit.
    return shell_->exited ? shell_->exit_code : 0;
  }

 private:
  std::shared_ptr<FakeShell> shell_;
  bool started_ = false;
};

class FakePTY final : public TerminalPTY {
 public:
  explicit FakePTY(std::shared_ptr<FakeShell> shell) : shell_(std::move(shell)) {}

  base::Status Close() override {
    base::MutexLock lock(shell_->mu);
    shell_->closed = true;
    // Repeated closes are counted too, so a test can check how often the terminal was closed.
    ++shell_->closes;
    // A hang-up ends the shell.
    shell_->EndLocked(0, std::nullopt);
    // EndLocked does not signal when the shell had already exited, yet a blocked reader or writer
    // must still wake to see closed.
    shell_->cv.SignalAll();
    return base::Ok();
  }
  std::unique_ptr<TerminalCommand> Command(std::string program, std::vector<std::string> args) override {
    // The program becomes the first element, so the recorded argv has the usual layout.
    args.insert(args.begin(), std::move(program));
    return std::make_unique<FakeCommand>(shell_, std::move(args));
  }
  base::Result<std::size_t> Read(std::span<char> buf) override {
    FakeShell& s = *shell_;
    base::MutexLock lock(s.mu);
    for (;;) {
      // Closing is checked before output, so chunks still queued at Close are not delivered unless
      // reads ignore it.
      if (s.reads_ignore_close) {
        if (s.released) return base::Unexpected(base::ErrClosed());
      } else if (s.closed) {
        return base::Unexpected(base::ErrClosed());
      }
      if (!s.output.empty()) {
        std::string& front = s.output.front();
        // A chunk larger than the buffer is handed out in pieces: 10 bytes with a 4-byte buffer
        // take three reads of 4, 4 and 2, and raise taken by 3.
        const std::size_t n = std::min(front.size(), buf.size());
        std::copy_n(front.data(), n, buf.data());
        front.erase(0, n);
        if (front.empty()) s.output.pop_front();
        ++s.taken;
        s.cv.SignalAll();
        return n;
      }
      // Checked only once the queue is empty, so output fed before the shell ended is still read
      // before the end of file.
      if (s.exited && !s.reads_ignore_close) return base::Unexpected(base::ErrEOF());
      s.cv.Wait(s.mu);
    }
  }
  base::Status Write(std::string_view data) override {
    FakeShell& s = *shell_;
    base::MutexLock lock(s.mu);
    // Close also ends this wait, and the check below then turns the blocked write into an error
    // without recording its data.
    s.cv.Wait(s.mu, [&]() KV_REQUIRES(s.mu) { return !s.writes_blocked || s.closed; });
    if (s.closed) return base::Unexpected(base::ErrClosed());
    s.input.append(data);
    // Wakes an Await that watches input.
    s.cv.SignalAll();
    return base::Ok();
  }
  base::Status Resize(std::int64_t cols, std::int64_t rows) override {
    base::MutexLock lock(shell_->mu);
    // Recorded as columns first, so 80 columns and 24 rows give "80x24".
    shell_->resizes.push_back(std::to_string(cols) + "x" + std::to_string(rows));
    return base::Ok();
  }

 private:
  std::shared_ptr<FakeShell> shell_;
};

// Collects what a terminal emits.
class Recorder {
 public:
  runnerservices::EmitFunc Emit() {
    // The function captures this, so the Recorder must outlive whatever holds it. The lock allows
    // it to be called from another thread than the waiting test.
    return [this](const runnerservices::Message& m) {
      base::MutexLock lock(mu_);
      if (const auto* out = std::get_if<runnerproto::TerminalOutput>(&m)) {
        chunks_.emplace_back(out->data->begin(), out->data->end());
        output_.append(chunks_.back());
      } else if (const auto* exit = std::get_if<runnerproto::TerminalExit>(&m)) {
        exits_.push_back(exit->reason + " " + std::to_string(exit->exit_code));
      }
      cv_.SignalAll();
      return base::Status();
    };
  }
  bool AwaitOutput(std::size_t bytes) {
    base::MutexLock lock(mu_);
    // Counts the total over the chunks received so far; the output may already be longer than
    // asked for.
    return cv_.WaitFor(mu_, kSafety, [&]() KV_REQUIRES(mu_) { return output_.size() >= bytes; });
  }
  bool AwaitExit() {
    base::MutexLock lock(mu_);
    return cv_.WaitFor(mu_, kSafety, [&]() KV_REQUIRES(mu_) { return !exits_.empty(); });
  }
  std::string output() {
    // Returns a copy made under the lock, so the caller can examine it while more output arrives.
    base::MutexLock lock(mu_);
    return output_;
  }
  std::vector<std::string> chunks() {
    base::MutexLock lock(mu_);
    return chunks_;
  }
  std::vector<std::string> exits() {
    base::MutexLock lock(mu_);
    return exits_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::string output_ KV_GUARDED_BY(mu_);
  std::vector<std::string> chunks_ KV_GUARDED_BY(mu_);
  std::vector<std::string> exits_ KV_GUARDED_BY(mu_);
};

}  // namespace kelvara::terminalops
