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

bool Inherited(std::string_view entry) {
  static constexpr std::string_view kPrefixes[] = {"PATH=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=",
                                                   "LSAN_OPTIONS="};
  for (std::string_view p : kPrefixes) {
    if (entry.starts_with(p)) return true;
  }
  return false;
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
  path_ = dir.value_or("");
}

TempDir::~TempDir() {
  if (!path_.empty()) (void)platform::DefaultFileSystem().RemoveAll(path_);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

RunResult RunKelvara(const std::vector<std::string>& args, const RunOptions& options) {
  std::unique_ptr<TempDir> own_home;
  std::string home = options.home;
  if (home.empty()) {
    own_home = std::make_unique<TempDir>();
    home = own_home->path();
  }
  std::vector<std::string> env;
  for (const std::string& entry : platform::ProcessEnvironment().List()) {
    if (Inherited(entry)) env.push_back(entry);
  }
  env.push_back("HOME=" + home);
  env.insert(env.end(), options.env.begin(), options.env.end());

  platform::SpawnOptions spawn;
  spawn.path = options.executable.empty() ? KelvaraPath() : options.executable;
  spawn.argv.push_back(spawn.path);
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.env = env;
  spawn.dir = home;
  spawn.in = platform::Stdio::Piped();
  spawn.out = platform::Stdio::Piped();
  spawn.err = platform::Stdio::Piped();
  auto child = platform::Process::Spawn(spawn);
  RunResult result;
  if (!child) {
    ADD_FAILURE() << child.error().Text();
    return result;
  }
  platform::Fd in = std::move((*child)->Stdin());
  platform::Fd out = std::move((*child)->Stdout());
  platform::Fd err = std::move((*child)->Stderr());
  {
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
    in.Reset();

    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRunLimit);
    auto status = (*child)->Wait(ctx);
    if (!status) {
      ADD_FAILURE() << "kelvara did not end: " << status.error().Text();
      (void)(*child)->Kill();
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

std::string ReadFile(const std::string& path) {
  auto bytes = platform::DefaultFileSystem().ReadFile(path);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().Text();
  return bytes.value_or("");
}

std::string FileSha256Hex(const std::string& path) { return base::Sha256Hex(ReadFile(path)); }

}  // namespace kelvara::blackbox
