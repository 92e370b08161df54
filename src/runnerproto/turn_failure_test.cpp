/*
 * Checks that the failure kinds are distinct and that TurnFailureKindAllowed ties them to the
 * failed state.
 */
#include "runnerproto/turn_failure.h"

#include <gtest/gtest.h>

#include <set>

namespace kelvara::runnerproto {
namespace {

TEST(TurnFailureTest, KindsAreDistinct) {
  // The set drops duplicates, so a size of 23 means that no kind is listed twice.
  std::set<std::string_view> kinds(kTurnFailureKinds.begin(), kTurnFailureKinds.end());
  EXPECT_EQ(kinds.size(), 23u);
  EXPECT_FALSE(IsTurnFailureKind(kRunnerRestartedDuringTurn));
}

TEST(TurnFailureTest, KindAllowedTable) {
  struct Case {
    std::string_view state;
    std::string_view kind;
    bool allowed;
  };
  // Matching is exact, so "Turn_Stopped" fails on case alone, and a valid kind still fails outside
  // "failed".
  const Case cases[] = {
      {"accepted", "", true},
      {"failed", "", true},
      {"failed", "turn_stopped", true},
      {"failed", "runtime_software_toolchain_unavailable", true},
      {"running", "turn_stopped", false},
      {"completed", "context_length", false},
      {"failed", "Turn_Stopped", false},
      {"failed", "runner_restarted_during_turn", false},
      {"failed", "authentication_required", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TurnFailureKindAllowed(c.state, c.kind), c.allowed) << c.state << " " << c.kind;
  }
}

}  // namespace
}  // namespace kelvara::runnerproto
