// `runner retire-process`: bounds, witness rules and the JSON answer. Every
// request is refused on this build; only the reason tells a valid request
// from an invalid one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blackbox/harness.h"

namespace kelvara::blackbox {
namespace {

// Runs the command once for each row of a table and checks its exit status, its standard output
// byte for byte and its empty standard error. A row's flags follow a valid base request, so most
// rows spoil a single value, and the row's `valid` picks which of two refusals is expected.
constexpr std::string_view kInvalid =
    "{\"outcome\":\"refused\",\"reason\":\"invalid_request\",\"escalated\":false}\n";
constexpr std::string_view kUnavailable =
    "{\"outcome\":\"refused\",\"reason\":\"signal_unavailable\",\"escalated\":false}\n";

// The default on the last member lets most rows stop after `valid`; rows that need full control of
// the arguments pass false and get their flags alone.
struct Case {
  std::string name;
  std::vector<std::string> flags;  // after the valid base request
  bool valid;
  bool with_base = true;
};

// Only these three flags are given. The row "Valid" adds nothing, which shows that both wait
// limits may be left out.
std::vector<std::string> Base() {
  return {"--pid", "4242", "--process-instance-id", "inst-1", "--process-key", "key-1"};
}

class RetireProcessTest : public ::testing::TestWithParam<Case> {};

TEST_P(RetireProcessTest, RefusesWithTheReason) {
  const Case& c = GetParam();
  std::vector<std::string> args = {"runner", "retire-process"};
  if (c.with_base) {
    const auto base = Base();
    args.insert(args.end(), base.begin(), base.end());
  }
  // Appended last, so a repeated flag stands after its valid twin: `--pid 4242 ... --pid 0` must
  // be refused for the zero.
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  const RunResult r = RunKelvara(args);
  ASSERT_TRUE(r.exited);
  // Even a valid request exits with 1, so the status cannot tell the cases apart; the output does.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, c.valid ? kUnavailable : kInvalid);
  EXPECT_EQ(r.err, "");  // flag errors are printed nowhere
}

// The two sides of the length limit: 512 bytes pass and 513 do not.
const std::string k512(512, 'w');
const std::string k513(513, 'w');

// Both waits accept 300000 and refuse 0 and 300001. A space inside a key is allowed while one at
// its start is not. The last argument takes test names from the rows, so names must be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Requests, RetireProcessTest,
    ::testing::Values(
        Case{"Valid", {}, true},
        Case{"SingleDashAndEquals",
             {"-pid=9", "-process-instance-id=a", "-process-key=b", "-grace-ms=5"}, true, false},
        Case{"GraceAtUpperBound", {"--grace-ms", "300000"}, true},
        Case{"GraceAboveBound", {"--grace-ms", "300001"}, false},
        Case{"GraceZero", {"--grace-ms", "0"}, false},
        Case{"GraceAtLowerBound", {"--grace-ms=1"}, true},
        Case{"KillWaitAtUpperBound", {"--kill-wait-ms", "300000"}, true},
        Case{"KillWaitAboveBound", {"--kill-wait-ms", "300001"}, false},
        Case{"KillWaitZero", {"--kill-wait-ms", "0"}, false},
        Case{"KillWaitNegative", {"--kill-wait-ms", "-5"}, false},
        Case{"WitnessOf512Bytes", {"--process-key", k512, "--process-instance-id", k512}, true},
        Case{"KeyOf513Bytes", {"--process-key", k513}, false},
        Case{"InstanceOf513Bytes", {"--process-instance-id", k513}, false},
        Case{"KeyWithLeadingSpace", {"--process-key", " key"}, false},
        Case{"InstanceWithTrailingTab", {"--process-instance-id", "inst\t"}, false},
        Case{"KeyWithLineFeed", {"--process-key", "a\nb"}, false},
        Case{"KeyWithCarriageReturn", {"--process-key", "a\rb"}, false},
        Case{"KeyWithInnerSpace", {"--process-key", "a b"}, true},
        Case{"EmptyInstance", {"--process-instance-id", ""}, false},
        Case{"PidZero", {"--pid", "0"}, false},
        Case{"PidNegative", {"--pid=-1"}, false},
        Case{"PidNotANumber", {"--pid", "12x"}, false},
        Case{"NoFlags", {}, false, false},
        Case{"UnknownFlag", {"--signal", "TERM"}, false},
        Case{"HelpRequest", {"-h"}, false},
        Case{"LeftoverWord", {"extra"}, false}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace kelvara::blackbox
