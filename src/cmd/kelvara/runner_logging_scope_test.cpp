/*
 * Runs WithRunnerLogging with a failing and a succeeding body and checks the exit status, the text
 * on both streams and which logger is the default.
 */
#include "cmd/kelvara/runner_logging_scope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/kelvara/test_services.h"

namespace kelvara::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(WithRunnerLogging, FailureIsLoggedAndStatus1) {
  struct Case {
    std::optional<std::string> stdout_errors;
    std::string out;
  };
  // Trimming makes " 1\n" count as "1", whereas "true" and "11" leave standard output empty.
  for (const Case& c : {Case{std::nullopt, ""}, Case{" 1\n", "kelvara runner: engine gone\n"},
                        Case{"", ""}, Case{"true", ""}, Case{"11", ""}}) {
    cmdtest::RecordedStdio io;
    std::map<std::string, std::string, std::less<>> env;
    // An unset case stays out of the map, which keeps it distinct from the case set to an empty
    // string.
    if (c.stdout_errors) env["KELVARA_RUNNER_STDOUT_ERRORS"] = *c.stdout_errors;
    const int status = WithRunnerLogging(io.stdio(), cmdtest::MapLookup(env),
                                         [](const logging::Logger&) -> base::Status {
                                           return base::Unexpected("engine gone");
                                         });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(io.out->Text(), c.out);
    // The log must hold the error in each case, whatever the variable says about standard output.
    EXPECT_THAT(io.err->Text(), HasSubstr("msg=\"runner stopped\""));
    EXPECT_THAT(io.err->Text(), HasSubstr("error=\"engine gone\""));
  }
}

TEST(WithRunnerLogging, InstallsTheRunnerLoggerForTheBodyOnly) {
  cmdtest::RecordedStdio io;
  const logging::HandlerPtr before = logging::Default().handler();
  const int status = WithRunnerLogging(io.stdio(), {}, [&](const logging::Logger& logger) {
    EXPECT_EQ(logging::Default().handler(), logger.handler());
    // Logged through the default logger rather than the argument, so the line reaches io.err only
    // if the runner's logger was installed.
    logging::Default().Info("inside", {{"n", 1}});
    logging::Default().Debug("dropped");
    return base::Ok();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(logging::Default().handler(), before);
  // Closing drained the writer before returning.
  EXPECT_THAT(io.err->Text(), HasSubstr("msg=inside service=kelvara-runner"));
  EXPECT_THAT(io.err->Text(), Not(HasSubstr("dropped")));
  EXPECT_EQ(io.out->Text(), "");
}

}  // namespace
}  // namespace kelvara::cmd
