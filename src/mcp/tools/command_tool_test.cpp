/*
 * Runs execute_command through its handler with real shell commands in a temporary workspace.
 * Expected values are the complete returned text, either the JSON result or a line starting with
 * "error: ", so field order and escaping are checked as well. The later tests cover the child's
 * environment, the output limit, the timeout and a cancelled caller.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json_value.h"
#include "mcp/tools/handlers.h"
#include "mcp/tools/test_workspace.h"

namespace kelvara::tools {
namespace {

TEST(ExecuteCommandTest, TimeoutBounds) {
  struct Case {
    int64_t in, want;
  } cases[] = {{0, 60}, {-5, 60}, {1, 1}, {600, 600}, {601, 600}};
  for (const Case& c : cases) EXPECT_EQ(CommandTimeoutSeconds(c.in), c.want) << c.in;
}

TEST(ExecuteCommandTest, CombinedOutputAndExitCode) {
  TestWorkspace ws;
  ws.Write("sub/marker", "");
  auto run = ExecuteCommandHandler(ws.validator());
  // "err" inside output shows that stderr joins stdout, and exit code 3 arrives as a result.
  EXPECT_EQ(Call(run, R"({"command":"echo out; echo err >&2; exit 3"})"),
            R"({"output":"out\nerr\n","exit_code":3})");
  EXPECT_EQ(Call(run, R"({"command":"pwd"})"), R"({"output":")" + ws.root() + R"(\n","exit_code":0})");
  EXPECT_EQ(Call(run, R"({"command":"ls","working_directory":"sub"})"),
            R"({"output":"marker\n","exit_code":0})");
  EXPECT_EQ(Call(run, R"({"command":"printf '<&>\\377'"})"),
            R"({"output":"\u003c\u0026\u003e\ufffd","exit_code":0})");
  EXPECT_EQ(Call(run, R"({"command":""})"), "error: command is required");
  EXPECT_EQ(Call(run, R"({"command":"true","working_directory":"../.."})"),
            "error: working directory: path traversal not allowed");
  EXPECT_EQ(Call(run, R"({"command":"true","working_directory":"sub/marker"})"),
            "error: working directory: path is not a directory");
}

TEST(ExecuteCommandTest, PrivateRunnerVariablesStayOut) {
  TestWorkspace ws;
  platform::ScopedVariable secret("KELVARA_RUNNER_TOKEN", "secret-token");
  // Shows that ordinary variables still reach the child, so the "none" below cannot come from an
  // empty environment.
  platform::ScopedVariable visible("KV_TOOLS_VISIBLE", "yes");
  EXPECT_EQ(Call(ExecuteCommandHandler(ws.validator()),
                 R"({"command":"echo ${KELVARA_RUNNER_TOKEN:-none} $KV_TOOLS_VISIBLE"})"),
            R"({"output":"none yes\n","exit_code":0})");
}

TEST(ExecuteCommandTest, LongOutputIsCut) {
  TestWorkspace ws;
  // Produces 2 MiB, twice the limit. The zero bytes become letters so that the expected text is
  // simple to build.
  std::string text = Call(ExecuteCommandHandler(ws.validator()),
                          R"({"command":"head -c 2097152 /dev/zero | tr '\\0' a"})");
  auto value = base::Decode<base::JsonValue>(text);
  ASSERT_TRUE(value) << text.substr(0, 200);
  std::string output = value->Find("output")->AsString();
  EXPECT_EQ(output, std::string(1024 * 1024, 'a') + "\n\n[output truncated]");
}

TEST(ExecuteCommandTest, TimeOutKillsTheCommandAndItsChildren) {
  TestWorkspace ws;
  // The background sleep outlives the shell's own work and holds the output pipe. The "started"
  // already written is dropped, since a timeout returns only the error.
  EXPECT_EQ(Call(ExecuteCommandHandler(ws.validator()),
                 R"({"command":"echo started; sleep 30 & sleep 30","timeout_seconds":1})"),
            "error: command timed out");
}

TEST(ExecuteCommandTest, CancelledCallFailsWithTheCancellation) {
  TestWorkspace ws;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so the caller's error has to win over an exit code or a timeout.
  cancel();
  EXPECT_EQ(Call(ExecuteCommandHandler(ws.validator()), R"({"command":"true"})", ctx),
            "error: context canceled");
}

}  // namespace
}  // namespace kelvara::tools
