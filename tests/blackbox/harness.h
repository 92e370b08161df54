// Runs the built kelvara executable as a child process with a temporary
// HOME and a small, explicit environment, and collects what it printed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "base/task.h"
#include "platform/child_process.h"
#include "platform/fd.h"

namespace kelvara::blackbox {

// The executable under test (KELVARA_EXE); fails the test when unset.
std::string KelvaraPath();

// A fresh folder removed with its contents; used as HOME.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

struct RunOptions {
  // NAME=value entries added to the child's environment, which otherwise
  // holds only PATH, HOME and the sanitizer settings of the test.
  std::vector<std::string> env = {};
  // HOME; a fresh TempDir for the run when empty.
  std::string home = {};
  // Bytes on standard input (closed after them).
  std::string stdin_data = {};
  // The executable; KelvaraPath() when empty.
  std::string executable = {};
};

struct RunResult {
  bool exited = false;  // false when a signal ended it
  int status = -1;      // the exit status when exited
  std::string out;
  std::string err;
};

// Runs the executable with `args` (after the program name). Fails the test
// and kills the child when it runs for more than a minute.
RunResult RunKelvara(const std::vector<std::string>& args, const RunOptions& options = {});

// kelvara running beside the test (with the environment RunKelvara gives,
// plus `extra_env`; started through `launcher`, a command line that ends
// by running the program after it, when given), its standard error
// collected as it comes. The
// destructor kills it unless it already ended. Waits give up after a
// minute, a safety net only. Stderr and WaitForStderr are thread-safe.
class BackgroundKelvara {
 public:
  BackgroundKelvara(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                    const std::string& home, const std::vector<std::string>& launcher = {});
  ~BackgroundKelvara();
  BackgroundKelvara(const BackgroundKelvara&) = delete;
  BackgroundKelvara& operator=(const BackgroundKelvara&) = delete;

  // Waits until stderr holds `text` `count` times; false when the process
  // ended or the safety limit passed first.
  bool WaitForStderr(std::string_view text, int count);
  std::string Stderr();

  // Waits for the process to end on its own; nullopt when it did not (or
  // never started).
  std::optional<platform::ExitStatus> Wait();
  // SIGTERM, then the exit status.
  std::optional<platform::ExitStatus> Terminate();

 private:
  int Count(std::string_view text) const KV_REQUIRES(mu_);

  std::unique_ptr<platform::Process> child_;
  platform::Fd err_;
  std::optional<platform::ExitStatus> status_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::string stderr_ KV_GUARDED_BY(mu_);
  bool eof_ KV_GUARDED_BY(mu_) = false;
  base::TaskGroup reader_;
};

// The lowercase hex SHA-256 of a file's bytes.
std::string FileSha256Hex(const std::string& path);

// The file's bytes; fails the test when it cannot be read.
std::string ReadFile(const std::string& path);

// Runs the real git in `dir` for a fixture step, reading no user or system
// configuration; fails the test when git fails.
void Git(const std::string& dir, const std::vector<std::string>& args);

}  // namespace kelvara::blackbox
