/*
 * Starts kelvara and git as child processes for the tests and gathers their output and exit
 * status. SpawnFor builds the command and the reduced environment for both ways of running
 * kelvara. RunKelvara sees one run through to its end, while BackgroundKelvara leaves the process
 * running and has a reader task append its stderr to a buffer that the waiting methods watch under
 * a mutex. Failures are reported through GoogleTest, mostly without stopping the caller, which
 * then gets an empty or default value.
 */
#include "blackbox/harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/json_digest.h"
#include "base/task.h"
#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/fd.h"
#include "platform/file_system.h"

namespace kelvara::blackbox {
namespace {

// A safety net only: every run ends on its own in well under a second.
constexpr std::chrono::minutes kRunLimit(1);
// Likewise for waits on a background kelvara: each ends on an event first.
constexpr std::chrono::minutes kEventLimit(1);

// The prefixes include the equals sign, so PATH=/bin passes but PATH_INFO=x does not. The test's
// own HOME is not listed and so never reaches the child from here.
bool Inherited(std::string_view entry) {
  static constexpr std::string_view kPrefixes[] = {"PATH=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=",
                                                   "LSAN_OPTIONS="};
  for (std::string_view p : kPrefixes) {
    if (entry.starts_with(p)) return true;
  }
  return false;
}

// `path` with `args`, run in `home` with the inherited entries, HOME and
// `extra_env`; the standard streams are left to the caller.
platform::SpawnOptions SpawnFor(const std::string& path, const std::vector<std::string>& args,
                                const std::vector<std::string>& extra_env, const std::string& home) {
  std::vector<std::string> env;
  for (const std::string& entry : platform::ProcessEnvironment().List()) {
    if (Inherited(entry)) env.push_back(entry);
  }
  env.push_back("HOME=" + home);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  platform::SpawnOptions spawn;
  spawn.env = std::move(env);
  spawn.path = path;
  spawn.argv.push_back(path);
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  // The child also starts in its HOME, so relative paths in its arguments are taken from there.
  spawn.dir = home;
  return spawn;
}

}  // namespace

std::string KelvaraPath() {
  std::optional<std::string> exe = platform::ProcessEnvironment().Lookup("KELVARA_EXE");
  EXPECT_TRUE(exe.has_value() && !exe->empty()) << "KELVARA_EXE names no executable";
  return exe.value_or("");
}

TempDir::TempDir() {
  auto dir = platform::DefaultFileSystem().MkdirTemp("", "kelvara-blackbox-*");
  EXPECT_TRUE(dir.has_value()) << dir.error().Text();
  // Stays empty when no folder could be made, which tells the destructor to remove nothing.
  path_ = dir.value_or("");
}

TempDir::~TempDir() {
  if (!path_.empty()) (void)platform::DefaultFileSystem().RemoveAll(path_);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

RunResult RunKelvara(const std::vector<std::string>& args, const RunOptions& options) {
  // Lives until the function returns, so the folder outlasts the child and is then removed. A test
  // that wants to look at files left in HOME must pass its own options.home.
  std::unique_ptr<TempDir> own_home;
  std::string home = options.home;
  if (home.empty()) {
    own_home = std::make_unique<TempDir>();
    home = own_home->path();
  }
  platform::SpawnOptions spawn =
      SpawnFor(options.executable.empty() ? KelvaraPath() : options.executable, args, options.env, home);
  spawn.in = platform::Stdio::Piped();
  spawn.out = platform::Stdio::Piped();
  spawn.err = platform::Stdio::Piped();
  auto child = platform::Process::Spawn(spawn);
  RunResult result;
  if (!child) {
    ADD_FAILURE() << child.error().Text();
    // The defaults, exited false and status -1, stand for a child that never started.
    return result;
  }
  platform::Fd in = std::move((*child)->Stdin());
  platform::Fd out = std::move((*child)->Stdout());
  platform::Fd err = std::move((*child)->Stderr());
  {
    // Both streams are drained while the input is written and the child runs; a child blocked on a
    // full pipe would otherwise never end. The tasks write into `result`, so the group is confined
    // to a block that closes before `result` is returned.
    base::TaskGroup readers;
    readers.Go([&] {
      if (auto text = platform::ReadToEnd(out.Get())) result.out = std::move(*text);
    });
    readers.Go([&] {
      if (auto text = platform::ReadToEnd(err.Get())) result.err = std::move(*text);
    });
    // A child that exits without reading its input makes this write fail;
    // that is its business, not the test's.
    if (!options.stdin_data.empty()) (void)platform::WriteAll(in.Get(), options.stdin_data);
    // Closed even when there was nothing to write: a child that reads to the end of its input
    // would otherwise wait until the time limit.
    in.Reset();

    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRunLimit);
    auto status = (*child)->Wait(ctx);
    if (!status) {
      ADD_FAILURE() << "kelvara did not end: " << status.error().Text();
      (void)(*child)->Kill();
      // The second wait has no limit, since the child has just been killed; it collects the status
      // that the kill left.
      status = (*child)->Wait(base::Context::Background());
    }
    cancel();
    if (status) {
      result.exited = status->exited;
      result.status = status->code;
    }
  }
  return result;
}

BackgroundKelvara::BackgroundKelvara(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                                     const std::string& home, const std::vector<std::string>& launcher) {
  platform::SpawnOptions spawn = SpawnFor(KelvaraPath(), args, extra_env, home);
  if (!launcher.empty()) {
    spawn.path = launcher.front();
    // The program's path is already argv[0], so the launcher goes in front of it: {"/usr/bin/env",
    // "A=1"} gives /usr/bin/env A=1 <kelvara> <args>. Signals and waits then apply to the process
    // started from the launcher.
    spawn.argv.insert(spawn.argv.begin(), launcher.begin(), launcher.end());
  }
  spawn.in = platform::Stdio::Null();
  spawn.out = platform::Stdio::Null();
  spawn.err = platform::Stdio::Piped();
  auto child = platform::Process::Spawn(spawn);
  EXPECT_TRUE(child) << child.error().Text();
  // child_ stays null and no reader starts; Wait and Terminate then return nullopt.
  if (!child) return;
  child_ = std::move(*child);
  err_ = std::move(child_->Stderr());
  reader_.Go([this] {
    char buf[4096];
    for (;;) {
      // Reads without holding the lock, so Stderr and the waiters are not held up while the child
      // is silent. An error ends the loop just as the end of the stream does.
      auto n = platform::ReadSome(err_.Get(), buf);
      if (!n || *n == 0) break;
      base::MutexLock lock(mu_);
      stderr_.append(buf, *n);
      cv_.SignalAll();
    }
    base::MutexLock lock(mu_);
    // Wakes waiters whose text can no longer come, so they need not sit out the time limit.
    eof_ = true;
    cv_.SignalAll();
  });
}

BackgroundKelvara::~BackgroundKelvara() {
  // An empty status_ means that no wait has succeeded yet, so the child may still be running and
  // must be collected.
  if (child_ != nullptr && !status_) {
    (void)child_->Kill();
    (void)child_->Wait(base::Context::Background());
  }
  // The reader uses err_, the mutex and the buffer, so it has to finish before the members are
  // destroyed.
  reader_.Wait();
}

bool BackgroundKelvara::WaitForStderr(std::string_view text, int count) {
  base::MutexLock lock(mu_);
  // The wait also ends on eof_, so the count is checked again: with two wanted and one printed
  // before the end, the result is false. Counting covers all stderr since the start, so a later
  // wait for the same text needs a higher count.
  return cv_.WaitFor(mu_, kEventLimit, [&]() KV_REQUIRES(mu_) { return Count(text) >= count || eof_; }) &&
         Count(text) >= count;
}

std::string BackgroundKelvara::Stderr() {
  base::MutexLock lock(mu_);
  return stderr_;
}

std::optional<platform::ExitStatus> BackgroundKelvara::Wait() {
  if (child_ == nullptr) return std::nullopt;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kEventLimit);
  auto st = child_->Wait(ctx);
  cancel();
  // Set only by a successful wait. After a timeout it stays empty, and the destructor still kills
  // the child.
  if (st) status_ = *st;
  return status_;
}

std::optional<platform::ExitStatus> BackgroundKelvara::Terminate() {
  if (child_ == nullptr) return std::nullopt;
  EXPECT_TRUE(child_->Terminate());
  return Wait();
}

int BackgroundKelvara::Count(std::string_view text) const {
  int n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (size_t at = stderr_.find(text); at != std::string::npos; at = stderr_.find(text, at + 1)) ++n;
  return n;
}

std::string ReadFile(const std::string& path) {
  auto bytes = platform::DefaultFileSystem().ReadFile(path);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().Text();
  return bytes.value_or("");
}

// An unreadable file fails the test in ReadFile, and the digest returned is then that of empty
// text.
std::string FileSha256Hex(const std::string& path) { return base::Sha256Hex(ReadFile(path)); }

void Git(const std::string& dir, const std::vector<std::string>& args) {
  platform::SpawnOptions spawn;
  spawn.path = "/usr/bin/git";
  spawn.argv = {"git"};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  // With the system and global files shut out, a commit's identity must come from the repository's
  // configuration or from -c arguments.
  spawn.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir, "GIT_CONFIG_NOSYSTEM=1",
                                       "GIT_CONFIG_GLOBAL=/dev/null"};
  spawn.dir = dir;
  auto child = platform::Process::Spawn(spawn);
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  auto status = (*child)->Wait(base::Context::Background());
  // ASSERT leaves only this function: the test is marked failed, but the caller's next steps still
  // run unless it checks.
  ASSERT_TRUE(status.has_value() && status->Success()) << "git failed in " << dir;
}

}  // namespace kelvara::blackbox
