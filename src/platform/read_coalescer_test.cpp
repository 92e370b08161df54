/*
 * Drives ReadCoalescer through tables of reads on a made-up clock, so no test time is spent
 * sleeping. Each step moves the clock and the running message total, asks BeforeRead for a wait,
 * compares it with the table and reports the outcome through AfterRead.
 */
#include "platform/read_coalescer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvara::platform {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// One read: how long after the previous one it starts, how many messages
// the previous one completed, whether it fills its buffer, and whether the
// coalescer should wait before it.
struct Step {
  microseconds after;
  int messages;
  bool fills;
  bool waits;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

TEST(ReadCoalescerTest, WaitsOnlyWhileABusyLinkGathersMessages) {
  // Below kBusyGap (500 µs) even after a 100 µs wait is added, while 2000 µs lies above it.
  const microseconds busy{50};
  const microseconds quiet{2000};
  // In the fourth case the two reads after a filled buffer are not counted alone: the fifth read
  // sees three messages gathered, so that wait is not a poor one. In the last case the fourth
  // read, at T, turns waits off until T + 10 ms; the fifth comes at T + 9.999 ms and the sixth at
  // T + 10.049 ms, which may wait again.
  const Case cases[] = {
      {"a quiet link never waits", {{quiet, 0, false, false}, {quiet, 1, false, false}, {quiet, 1, false, false}}},
      {"a flood waits from its second read on",
       {{quiet, 0, false, false}, {busy, 1, false, true}, {busy, 6, false, true}, {busy, 8, false, true}}},
      {"no wait after a read that filled its buffer",
       {{quiet, 0, false, false}, {busy, 1, true, true}, {busy, 9, false, false}, {busy, 3, false, true}}},
      {"reads of what was left waiting count with the wait before them",
       {{quiet, 0, false, false}, {busy, 1, true, true}, {busy, 1, true, false}, {busy, 1, false, false},
        {busy, 1, false, true}, {busy, 1, false, true}, {busy, 1, false, false}}},
      {"one poor wait in a flood goes on waiting",
       {{quiet, 0, false, false}, {busy, 1, false, true}, {busy, 1, false, true}, {busy, 7, false, true},
        {busy, 1, false, true}, {busy, 6, false, true}}},
      {"one message at a time stops the waits after two",
       {{quiet, 0, false, false}, {busy, 1, false, true}, {busy, 1, false, true}, {busy, 1, false, false},
        {busy, 1, false, false}}},
      {"the waits come back after the back-off",
       {{quiet, 0, false, false}, {busy, 1, false, true}, {busy, 1, false, true}, {busy, 1, false, false},
        {ReadCoalescer::kBackoff - microseconds(1), 1, false, false}, {busy, 1, false, true}}},
  };
  for (const Case& c : cases) {
    ReadCoalescer co;
    auto now = ReadCoalescer::Clock::time_point() + std::chrono::hours(1);
    std::uint64_t messages = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      now += s.after;
      messages += s.messages;
      const microseconds wait = co.BeforeRead(now, messages);
      EXPECT_EQ(wait.count() > 0, s.waits) << c.name << ", read " << i;
      if (wait.count() > 0) {
        EXPECT_EQ(wait, ReadCoalescer::kWindow);
        // The gap is measured between calls to BeforeRead, so a wait counts towards it: 100 + 50 =
        // 150 µs.
        now += wait;
      }
      co.AfterRead(s.fills);
    }
  }
}

}  // namespace
}  // namespace kelvara::platform
