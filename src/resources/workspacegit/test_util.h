// Helpers shared by this folder's tests: temporary repositories made with
// the real git, and fake git programs written as small shell scripts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/signals.h"
#include "processrun/command.h"
#include "resources/workspacegit/repository.h"

namespace kelvara::workspacegit {

// Every git of the tests, ours and the fixtures', reads no user or system
// configuration; a stdin write to a git that stopped reading must not end
// the test (the runner ignores SIGPIPE too).
class IsolatedGitEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    platform::IgnoreSigpipe();
    auto& env = platform::ProcessEnvironment();
    ASSERT_TRUE(env.Set("GIT_CONFIG_GLOBAL", "/dev/null"));
    ASSERT_TRUE(env.Set("GIT_CONFIG_NOSYSTEM", "1"));
    ASSERT_TRUE(env.Set("GIT_AUTHOR_DATE", "2024-01-02T03:04:05Z"));
    ASSERT_TRUE(env.Set("GIT_COMMITTER_DATE", "2024-01-02T03:04:05Z"));
  }
};
inline ::testing::Environment* const kIsolatedGit =
    ::testing::AddGlobalTestEnvironment(new IsolatedGitEnvironment);

inline base::Context Bg() { return base::Context::Background(); }

// A fresh folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    auto dir = platform::DefaultFileSystem().MkdirTemp("", "kelvara-git-*");
    EXPECT_TRUE(dir.has_value());
    // The real path: git prints resolved folders.
    auto real = platform::DefaultFileSystem().EvalSymlinks(dir.value_or(""));
    path_ = real.value_or(dir.value_or(""));
  }
  ~TempDir() { (void)platform::DefaultFileSystem().RemoveAll(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  void Write(std::string_view name, std::string_view data, uint32_t mode = 0644) const {
    const std::string file = *this / name;
    const std::string dir = file.substr(0, file.rfind('/'));
    ASSERT_TRUE(platform::DefaultFileSystem().MkdirAll(dir, 0755));
    ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(file, data, mode));
    ASSERT_TRUE(platform::DefaultFileSystem().Chmod(file, mode));
  }
  bool Exists(std::string_view name) const {
    return platform::DefaultFileSystem().Lstat(*this / name).has_value();
  }

 private:
  std::string path_;
};

// Runs the real git in `dir` for a fixture step; its standard output,
// trimmed of the last newline. A failure fails the test.
inline std::string Git(const std::string& dir, std::vector<std::string> args, bool may_fail = false) {
  processrun::Command cmd("/usr/bin/git", std::move(args));
  cmd.dir = dir;
  std::string out, err;
  cmd.stdout_stream = processrun::CommandStream::Writer([&out](std::string_view c) {
    out.append(c);
    return base::Ok();
  });
  cmd.stderr_stream = processrun::CommandStream::Writer([&err](std::string_view c) {
    err.append(c);
    return base::Ok();
  });
  base::Status started = cmd.Start();
  EXPECT_TRUE(started) << started.error().Text();
  if (!started) return "";
  base::Status waited = cmd.Wait();
  if (!may_fail) {
    EXPECT_TRUE(waited) << err;
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A repository on branch main with a local identity.
class TempRepo : public TempDir {
 public:
  TempRepo() {
    workspacegit::Git(path(), {"init", "-q", "-b", "main"});
    workspacegit::Git(path(), {"config", "user.name", "Test User"});
    workspacegit::Git(path(), {"config", "user.email", "test@example.com"});
  }
  std::string Git(std::vector<std::string> args, bool may_fail = false) const {
    return workspacegit::Git(path(), std::move(args), may_fail);
  }
  void Commit(std::string_view message) const { Git({"commit", "-q", "-m", std::string(message)}); }
  Repository Open(std::vector<RepositoryOption> options = {}) const {
    auto repo = NewRepository(path(), std::move(options));
    EXPECT_TRUE(repo.has_value());
    return repo.value_or(Repository());
  }
};

}  // namespace kelvara::workspacegit
