// A runtime owner stand-in for the turn journals' tests.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runner/turn_journal_owner.h"

namespace kelvara::runner {

// A launch id, the predecessors it can prove, the lifetimes it knows to be
// retired, a close switch and a count of write-gate holds. Single-threaded.
class FakeTurnJournalOwner final : public TurnJournalOwner {
 public:
  std::string launch_id = "launch-2";
  std::set<std::string> predecessors = {"launch-1"};
  std::set<std::string, std::less<>> retired;
  bool closed = false;
  int gates_taken = 0;
  int gates_held = 0;

  base::Result<ReleaseFunc> BeginJournalWrite() override {
    if (closed) return base::Unexpected("runtime_owner_closed");
    ++gates_taken;
    ++gates_held;
    return ReleaseFunc([this] { --gates_held; });
  }
  std::string LaunchID() const override { return launch_id; }
  base::Status ValidatePredecessor(std::string_view lifetime_id) override {
    if (predecessors.contains(std::string(lifetime_id))) return base::Ok();
    return base::Unexpected(
        "runtime_owner_unconfirmed: predecessor ownership cannot be established");
  }
  base::Result<bool> LifetimeRetired(std::string_view lifetime_id) override {
    return retired.contains(lifetime_id);
  }
};

}  // namespace kelvara::runner
