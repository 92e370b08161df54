// A clone fake and the service fixture shared by the service's tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "runnertool/projectops/test_util.h"

namespace kelvara::projectops {

inline platform::FileSystem& Fs() { return platform::DefaultFileSystem(); }

// The gitnetwork::Error travels along as the detail, so the code can be read as data and not only
// from the text. A code of "x" gives the message "clone failed: x".
inline base::Error NetworkFailure(std::string code) {
  gitnetwork::Error detail;
  detail.code = code;
  detail.message = "clone failed: " + code;
  return base::Error::WithDetail(detail.message, detail);
}

// Clones by making the target folder. A clone of `blocked` waits for
// Release; failures by URL come from `failures`.
class FakeCloner final : public Cloner {
 public:
  // Logs the call and an enter event, waits if the URL is the blocked one, logs the leave event,
  // then fails or makes the folder. mu_ is held throughout except during that wait, so an
  // unblocked clone's two events stand side by side in events_.
  std::pair<gitnetwork::CloneStats, base::Status> Clone(const base::Context&, std::string_view url,
                                                        std::string_view ref, const std::string& target) const override {
    base::MutexLock lock(mu_);
    calls_.push_back("clone " + std::string(url) + " " + std::string(ref) + " " + target);
    events_.push_back("enter " + std::string(url));
    if (url == blocked_) {
      // WaitEntered can take mu_ only once the wait below gives it up, so when it returns the
      // clone is already parked.
      entered_ = true;
      cv_.SignalAll();
      // released_ is not set back, so a Release that comes first lets the clone straight through,
      // and so does one from an earlier clone.
      cv_.Wait(mu_, [this]() KV_REQUIRES(mu_) { return released_; });
    }
    events_.push_back("leave " + std::string(url));
    // The leave event is already logged here, so a failing clone shows both events, but no folder
    // is made for it.
    if (auto f = failures_.find(std::string(url)); f != failures_.end()) {
      return {gitnetwork::CloneStats{}, base::Unexpected(NetworkFailure(f->second))};
    }
    (void)Fs().MkdirAll(target, 0755);
    return {gitnetwork::CloneStats{5 * base::kMillisecond, 42}, base::Ok()};
  }
  // Heeds neither blocked_ nor failures_ and logs no events; only Calls shows that it ran.
  base::Status CloneEmpty(const base::Context&, std::string_view url, std::string_view branch,
                          const std::string& target) const override {
    base::MutexLock lock(mu_);
    calls_.push_back("empty " + std::string(url) + " " + std::string(branch) + " " + target);
    return Fs().MkdirAll(target, 0755);
  }

  // Call this before the clone starts, since Clone compares the URL once, on entry.
  void Block(std::string url) {
    base::MutexLock lock(mu_);
    blocked_ = std::move(url);
  }
  void WaitEntered() {
    base::MutexLock lock(mu_);
    cv_.Wait(mu_, [this]() KV_REQUIRES(mu_) { return entered_; });
  }
  void Release() {
    base::MutexLock lock(mu_);
    released_ = true;
    cv_.SignalAll();
  }
  void Fail(std::string url, std::string code) {
    base::MutexLock lock(mu_);
    failures_[std::move(url)] = std::move(code);
  }
  std::vector<std::string> Calls() const {
    base::MutexLock lock(mu_);
    return calls_;
  }
  // The position of an event ("enter URL", "leave URL"); -1 when missing.
  int At(const std::string& event) const {
    // Positions are compared to prove order: "leave A" at 1 and "enter B" at 2 means B began after
    // A had ended. For a repeated event the first position counts.
    base::MutexLock lock(mu_);
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (events_[i] == event) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  // Mutable, like the logs and entered_, because Clone is const yet has to lock, signal and
  // record.
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  mutable std::vector<std::string> calls_ KV_GUARDED_BY(mu_);
  mutable std::vector<std::string> events_ KV_GUARDED_BY(mu_);
  mutable bool entered_ KV_GUARDED_BY(mu_) = false;
  std::string blocked_ KV_GUARDED_BY(mu_);
  bool released_ KV_GUARDED_BY(mu_) = false;
  std::map<std::string, std::string> failures_ KV_GUARDED_BY(mu_);
};

class ServiceTest : public ::testing::Test {
 protected:
  // Services made here share the fake and the journal folder, so a second one reads the records of
  // the first.
  std::shared_ptr<Service> Make(std::string clone_root = "") {
    return New({WithManagedCloneRoot(clone_root), WithCloner(cloner_), WithJournal(PlaceIn(dir_), fs_)});
  }
  runnerproto::ProjectMaterializeResponse Materialize(const runnerproto::ProjectMaterializeRequest& req) {
    return service_->Materialize(Bg(), req).value();
  }
  static std::string Outcome(const runnerproto::ProjectMaterializeResponse& r) {
    return r.result.ok ? "ok" : r.result.error_code + ": " + r.result.error;
  }

  TempDir dir_;
  std::shared_ptr<FakeCloner> cloner_ = std::make_shared<FakeCloner>();
  platform::FileSystem* fs_ = &Fs();
  // Must stay last: members are initialised in order of declaration, and Make reads dir_, cloner_
  // and fs_.
  std::shared_ptr<Service> service_ = Make();
};

}  // namespace kelvara::projectops
