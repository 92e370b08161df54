/*
 * Drives the retry loop with a scripted `remove` and a `sleep` that only counts, so no folder is
 * touched and no time passes.
 */
#include "processrun/remove_after_descendants.h"

#include <gtest/gtest.h>

#include <system_error>
#include <vector>

namespace kelvara::processrun {
namespace {

// The errno travels inside a path error, which is the form StillBusy has to see through.
base::Status Fail(int code) { return base::Unexpected(base::PathErrnoError("unlinkat", "/h", code)); }

TEST(RemoveAfterDescendantsTest, Table) {
  const int not_empty = static_cast<int>(std::errc::directory_not_empty);
  const int exists = static_cast<int>(std::errc::file_exists);
  const int denied = static_cast<int>(std::errc::permission_denied);
  const std::string unsettled =
      "private native home cleanup did not settle; native descendants may still be writing";
  struct Case {
    const char* name;
    int attempts;
    std::vector<int> failures;  // errno of each failing call, then success
    std::string want;           // "" for success
    int calls;
    int sleeps;
  };
  const Case cases[] = {
      {"settles after three busy attempts", 10, {not_empty, exists, not_empty}, "", 4, 3},
      {"first try", 10, {}, "", 1, 0},
      {"other failure ends at once", 10, {not_empty, denied}, "private native home cleanup failed", 2, 1},
      {"attempts used up, sleeping after the last", 2, {not_empty, not_empty, not_empty}, unsettled, 2, 2},
      {"no attempts", 0, {}, unsettled, 0, 0},
  };
  for (const Case& c : cases) {
    int calls = 0, sleeps = 0;
    auto remove = [&](std::string_view path) -> base::Status {
      EXPECT_EQ(path, "/h");
      // The call number picks the failure. With {not_empty, denied}, call 0 is followed by one
      // sleep and call 1 ends the loop, giving 2 calls and 1 sleep.
      const std::size_t i = calls++;
      if (i < c.failures.size()) return Fail(c.failures[i]);
      return base::Status();
    };
    auto sleep = [&](base::Duration d) {
      // The interval has to arrive unchanged each time, as the loop does not lengthen it.
      EXPECT_EQ(d, 200 * base::kMillisecond);
      ++sleeps;
    };
    base::Status got = RemoveAfterDescendants("/h", c.attempts, 200 * base::kMillisecond, remove, sleep);
    // Success is mapped to the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(got ? "" : got.error().Text(), c.want) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(sleeps, c.sleeps) << c.name;
  }
}

}  // namespace
}  // namespace kelvara::processrun
