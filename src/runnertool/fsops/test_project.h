// A project folder for the file service's tests: a real temporary tree,
// and requests naming it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"
#include "platform/file_system.h"
#include "platform/signals.h"
#include "platform/test_util.h"
#include "runnerproto/fs_messages.h"

namespace kelvara::fsops {

inline platform::FileSystem& fs = platform::DefaultFileSystem();

class TestProject {
 public:
  // base/root is the project; base/outside lies beside it.
  TestProject() {
    // As in the runner: git may exit before reading all it was sent.
    platform::IgnoreSigpipe();
    base_ = *fs.EvalSymlinks(dir_.path());
    root_ = base_ + "/root";
    EXPECT_TRUE(fs.MkdirAll(root_, 0755));
    EXPECT_TRUE(fs.MkdirAll(base_ + "/outside", 0755));
  }

  const std::string& root() const { return root_; }
  std::string outside() const { return base_ + "/outside"; }
  std::string operator/(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  // Writes a file below the root, making its folders.
  void File(std::string_view rel, std::string_view data = "x") const {
    const std::string path = *this / rel;
    EXPECT_TRUE(fs.MkdirAll(path.substr(0, path.rfind('/')), 0755));
    EXPECT_TRUE(fs.WriteFile(path, data, 0644)) << path;
  }
  void Dir(std::string_view rel) const { EXPECT_TRUE(fs.MkdirAll(*this / rel, 0755)); }
  void Link(std::string_view target, std::string_view rel) const {
    EXPECT_TRUE(fs.Symlink(target, *this / rel)) << rel;
  }
  static bool Shell(const std::string& command) { return platform::RunShell(command); }

  runnerproto::FSOperationRequest Request(std::string_view path) const {
    runnerproto::FSOperationRequest req;
    req.project.workdir_hint = root_;
    req.path = std::string(path);
    return req;
  }

 private:
  platform::TempFolder dir_;
  std::string base_;
  std::string root_;
};

// The wire form of a response, for comparing whole answers.
template <typename T>
std::string Wire(const T& resp) {
  return base::Encode(resp).value_or("encode failed");
}

}  // namespace kelvara::fsops
