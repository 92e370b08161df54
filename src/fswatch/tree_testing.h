// Helpers for the watch tests: a temporary tree to change, and a handler
// that records batches and lets a test wait for one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "fswatch/watch.h"
#include "platform/file_system.h"
#include "processrun/run.h"

namespace kelvara::fswatch::testing {

// A fresh folder removed with its contents.
class TempTree {
 public:
  TempTree() {
    auto dir = platform::DefaultFileSystem().MkdirTemp("", "kelvara-fswatch-*");
    EXPECT_TRUE(dir.has_value());
    // The canonical form, as the back-ends report it.
    auto real = platform::DefaultFileSystem().EvalSymlinks(dir.value_or(""));
    path_ = real.value_or(dir.value_or(""));
  }
  ~TempTree() { (void)platform::DefaultFileSystem().RemoveAll(path_); }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  // Writes the file, making its folders.
  void Write(std::string_view rel, std::string_view data) const {
    const std::string p = *this / rel;
    ASSERT_TRUE(platform::DefaultFileSystem().MkdirAll(p.substr(0, p.rfind('/')), 0755));
    ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(p, data, 0644));
  }
  void Mkdir(std::string_view rel) const { ASSERT_TRUE(platform::DefaultFileSystem().MkdirAll(*this / rel, 0755)); }
  void Remove(std::string_view rel) const { ASSERT_TRUE(platform::DefaultFileSystem().RemoveAll(*this / rel)); }
  void Chmod(std::string_view rel, uint32_t mode) const {
    ASSERT_TRUE(platform::DefaultFileSystem().Chmod(*this / rel, mode));
  }
  // Runs a program in the tree (git, touch); fails the test when it fails.
  void Run(std::string name, std::vector<std::string> args) const {
    auto st = processrun::Run(base::Context::Background(), nullptr, nullptr, false, name, args, path_,
                              {"GIT_CONFIG_NOSYSTEM=1", "HOME=" + path_, "PATH=/usr/bin:/bin",
                               "GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@example.com",
                               "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@example.com"});
    ASSERT_TRUE(st) << name << ": " << st.error().Text();
  }

 private:
  std::string path_;
};

// Records every batch a watch delivers.
class Recorder {
 public:
  ChangeHandler Handler() {
    return [this](const std::vector<Change>& batch) {
      base::MutexLock lock(mu_);
      batches_.push_back(batch);
      times_.push_back(std::chrono::steady_clock::now());
      cv_.SignalAll();
    };
  }
  // Waits (generously) until `n` batches have come; false otherwise.
  bool WaitBatches(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    base::MutexLock lock(mu_);
    return cv_.WaitFor(mu_, timeout, [&]() KV_REQUIRES(mu_) { return batches_.size() >= n; });
  }
  // Waits until some batch holds a change of `path` (of `kind` unless
  // that is empty).
  bool WaitChange(const Change& want, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    base::MutexLock lock(mu_);
    return cv_.WaitFor(mu_, timeout, [&]() KV_REQUIRES(mu_) {
      for (const auto& b : batches_) {
        for (const auto& c : b) {
          if (c.path == want.path && (want.kind.empty() || c.kind == want.kind)) return true;
        }
      }
      return false;
    });
  }
  std::vector<std::vector<Change>> Batches() {
    base::MutexLock lock(mu_);
    return batches_;
  }
  std::vector<std::chrono::steady_clock::time_point> Times() {
    base::MutexLock lock(mu_);
    return times_;
  }
  // Every change of every batch, in order.
  std::vector<Change> All() {
    base::MutexLock lock(mu_);
    std::vector<Change> out;
    for (const auto& b : batches_) out.insert(out.end(), b.begin(), b.end());
    return out;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::vector<Change>> batches_ KV_GUARDED_BY(mu_);
  std::vector<std::chrono::steady_clock::time_point> times_ KV_GUARDED_BY(mu_);
};

}  // namespace kelvara::fswatch::testing
