// Helpers shared by this folder's tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/file_system.h"

namespace kelvara::platform {

// A fresh folder below the temp folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    auto dir = DefaultFileSystem().MkdirTemp("", "kelvara-platform-*");
    EXPECT_TRUE(dir.has_value()) << dir.error().Text();
    path_ = dir.value_or("");
  }
  ~TempFolder() { (void)DefaultFileSystem().RemoveAll(path_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Makes a named pipe (mkfifo(3)), for tests that plant one where a file is
// expected.
inline bool MakeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// Sets (or, with nullopt, unsets) a variable of the program's environment
// for one scope.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, std::optional<std::string_view> value)
      : name_(std::move(name)), old_(ProcessEnvironment().Lookup(name_)) {
    Apply(value);
  }
  ~ScopedVariable() { Apply(old_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void Apply(std::optional<std::string_view> value) {
    if (value) {
      EXPECT_TRUE(ProcessEnvironment().Set(name_, *value));
    } else {
      ProcessEnvironment().Unset(name_);
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// Runs `sh -c command` and tells whether it exited 0. Tests use this, not
// system(): the program's reaper may take the status of a child it does
// not own, and system() then fails with ECHILD.
inline bool RunShell(const std::string& command) {
  SpawnOptions options;
  options.path = "/bin/sh";
  options.argv = {"sh", "-c", command};
  auto child = Process::Spawn(options);
  if (!child) return false;
  auto status = (*child)->Wait(base::Context::Background());
  return status && status->Success();
}

}  // namespace kelvara::platform
