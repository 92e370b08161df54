/*
 * Runs real shell commands through the command service and checks the answers: kept output, exit
 * code, error code, folder, time-out and cancellation. The service tests build a temporary project
 * folder and a request that points at it and carries a lease, then change the fields under test.
 * Refusals and time-outs come back as a response with a code, while a cancelled caller gets an
 * error instead. The last test drives the output buffer directly, without a process.
 */
#include "runnertool/commandops/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/unicode.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "runnertool/commandops/bounded_output.h"

namespace kelvara::commandops {
namespace {

using runnerproto::CommandRunRequest;
using runnerproto::CommandRunResponse;
using ::testing::HasSubstr;

// A project folder removed with its contents.
class Project {
 public:
  Project() {
    auto dir = platform::DefaultFileSystem().MkdirTemp("", "kelvara-commandops-*");
    EXPECT_TRUE(dir.has_value());
    root_ = dir.value_or("");
    EXPECT_TRUE(platform::DefaultFileSystem().MkdirAll(root_ + "/sub", 0700));
  }
  ~Project() { (void)platform::DefaultFileSystem().RemoveAll(root_); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

runnerproto::ExecutionScope Scope() {
  runnerproto::ExecutionScope s;
  s.workspace_id = "ws";
  s.chat_id = "chat";
  return s;
}

// Carries the same scope that Request() puts on the request and expires an hour from now. Tests
// that need a request without a lease reset the field afterwards.
runnerproto::CapabilityLease Lease() {
  runnerproto::CapabilityLease lease;
  lease.lease_id = "lease-1";
  lease.capabilities = std::vector<std::string>{"command.run"};
  lease.scope = Scope();
  lease.expires_at = base::Time::Now().Add(base::kHour);
  return lease;
}

CommandRunRequest Request(const Project& p, std::string command) {
  CommandRunRequest req;
  req.scope = Scope();
  req.project.workdir_hint = p.root();
  req.lease = Lease();
  req.command = std::move(command);
  return req;
}

// The response as the engine reads it: "ok", the code, the exit code and
// the output.
std::string Summary(const CommandRunResponse& r) {
  // An empty error code leaves two spaces in a row, so a plain success reads "ok  0 [out] []" and
  // a refusal "refused path_escape 0 [] []".
  return std::string(r.result.ok ? "ok" : "refused") + " " + r.result.error_code + " " +
         std::to_string(r.exit_code) + " [" + r.stdout_text + "] [" + r.stderr_text + "]";
}

TEST(CommandRunTest, AnswersEachOutcome) {
  Project p;
  // Set in the test's own environment, so a command that inherited everything would print the
  // token. The matching case expects empty brackets.
  ASSERT_TRUE(platform::ProcessEnvironment().Set("KELVARA_RUNNER_TOKEN", "secret-token"));
  struct Case {
    std::string name;
    std::string command;
    std::string cwd;
    // Cases with 0 expect their output uncut, so zero is not a limit of no bytes.
    std::int64_t max = 0;
    std::string want;
  };
  // The marker follows the kept bytes and does not count towards the limit: 11 bytes under a limit
  // of 10 give 0123456789 and then the marker. Each stream has its own limit, so a cut standard
  // output leaves "ab" on standard error whole.
  const std::string truncated(kTruncationMarker);
  const std::vector<Case> cases = {
      {"runs in the project folder", "pwd", "", 0, "ok  0 [" + p.root() + "\n] []"},
      {"a sub-folder", "pwd", " sub ", 0, "ok  0 [" + p.root() + "/sub\n] []"},
      {"an absolute folder inside", "pwd", p.root() + "/sub/.", 0, "ok  0 [" + p.root() + "/sub\n] []"},
      {"climbing out", "pwd", "..", 0, "refused path_escape 0 [] []"},
      {"absolute outside", "pwd", "/tmp", 0, "refused path_escape 0 [] []"},
      {"a missing folder", "pwd", "gone", 0, "refused start_failed 0 [] []"},
      {"10 bytes under 10", "printf 0123456789", "", 10, "ok  0 [0123456789] []"},
      {"11 bytes under 10", "printf 0123456789A", "", 10, "ok  0 [0123456789" + truncated + "] []"},
      {"streams cut separately", "printf 0123456789AB; printf ab >&2", "", 10,
       "ok  0 [0123456789" + truncated + "] [ab]"},
      {"a failed exit", "echo no >&2; exit 3", "", 0, "ok  3 [] [no\n]"},
      {"a signal death", "kill -9 $$", "", 0, "ok  -1 [] []"},
      {"private variables stay home", "echo \"[$KELVARA_RUNNER_TOKEN]\"", "", 0, "ok  0 [[]\n] []"},
      {"empty standard input", "cat; echo end", "", 0, "ok  0 [end\n] []"},
  };
  std::shared_ptr<Service> owned = New();
  Service& service = *owned;
  for (const Case& c : cases) {
    CommandRunRequest req = Request(p, c.command);
    req.cwd = c.cwd;
    req.max_output_bytes = c.max;
    auto resp = service.Run(base::Context::Background(), req);
    // Refused cases pass here too, because a refusal is a value whose result.ok is false.
    ASSERT_TRUE(resp.has_value()) << c.name;
    EXPECT_EQ(Summary(*resp), c.want) << c.name;
    // The command is echoed trimmed, for refused requests as well as for those that ran.
    EXPECT_EQ(resp->command, base::TrimSpace(c.command)) << c.name;
  }
  (void)platform::ProcessEnvironment().Unset("KELVARA_RUNNER_TOKEN");
}

TEST(CommandRunTest, RefusesBeforeRunning) {
  Project p;
  std::shared_ptr<Service> owned = New();
  Service& service = *owned;
  CommandRunRequest blank = Request(p, "  \t ");
  blank.lease.reset();  // the blank line is refused before the lease is read
  auto r = service.Run(base::Context::Background(), blank);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result.error, "command is required");
  EXPECT_EQ(r->result.error_code, "command_required");
  EXPECT_EQ(r->command, "");

  CommandRunRequest unleased = Request(p, " echo hi ");
  unleased.lease.reset();
  r = service.Run(base::Context::Background(), unleased);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result.error, "capability lease is required");
  EXPECT_EQ(r->result.error_code, "capability_denied");
  EXPECT_EQ(r->command, "echo hi");

  CommandRunRequest rootless = Request(p, "echo hi");
  // A hint of nothing but blanks counts as no root. The answer has the text and code that
  // MapPathError gives for a missing root.
  rootless.project.workdir_hint = " ";
  r = service.Run(base::Context::Background(), rootless);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result.error, "path is required");
  EXPECT_EQ(r->result.error_code, "path_required");
  EXPECT_EQ(r->command, "echo hi");

  CommandRunRequest missing = Request(p, "echo hi");
  missing.cwd = "gone/deeper";
  r = service.Run(base::Context::Background(), missing);
  ASSERT_TRUE(r);
  // A missing folder inside the root passes the path check and fails only when the command starts,
  // so the response already names the resolved folder. The text after the last colon is left open.
  EXPECT_THAT(r->result.error, HasSubstr("execute command: chdir " + p.root() + "/gone/deeper: "));
  EXPECT_EQ(r->cwd, p.root() + "/gone/deeper");
}

// Invalid UTF-8 reaches the engine as U+FFFD, also where the limit cut a
// character in two.
TEST(CommandRunTest, InvalidTextGoesOutAsReplacementCharacters) {
  Project p;
  // Byte \377 never occurs in valid UTF-8. \303\251 is one character of two bytes, so with the x
  // before it standard error has 3 bytes, and the limit of 2 keeps only the first half. Standard
  // output is exactly 2 bytes and gets no marker.
  CommandRunRequest req = Request(p, R"(printf 'a\377'; printf 'x\303\251' >&2)");
  req.max_output_bytes = 2;
  auto r = New()->Run(base::Context::Background(), req);
  ASSERT_TRUE(r);
  auto json = base::Encode(*r);
  ASSERT_TRUE(json);
  EXPECT_THAT(*json, HasSubstr(R"("stdout":"a\ufffd")"));
  EXPECT_THAT(*json, HasSubstr(R"("stderr":"x\ufffd\n\n[output truncated]")"));
}

// The whole group goes at the time-out: the background job never writes
// its file, and the answer does not wait for it.
TEST(CommandRunTest, TimeOutKillsTheWholeGroup) {
  Project p;
  // The foreground sleep keeps the shell alive past the limit of 1 second, while the job would
  // create its file at 3 seconds.
  CommandRunRequest req = Request(p, "echo begun; (sleep 3; touch late) & sleep 30");
  req.timeout_seconds = 1;
  std::shared_ptr<Service> owned = New();
  Service& service = *owned;
  auto r = service.Run(base::Context::Background(), req);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->result.ok);
  EXPECT_EQ(r->result.error, "command exceeded server-side timeout and was killed");
  EXPECT_EQ(r->result.error_code, "timeout");
  EXPECT_EQ(r->stdout_text, "begun\n");
  // The exit code stays 0 after a time-out, so it says nothing about success unless result.ok is
  // read first.
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_LT(r->result.duration_ms, 3000);
  // Past the moment the job would have written.
  auto check = service.Run(base::Context::Background(), Request(p, "sleep 3.5; test -e late && echo late || echo none"));
  ASSERT_TRUE(check);
  EXPECT_EQ(check->stdout_text, "none\n");
}

// A normal exit kills nothing: a job left behind keeps running, and the
// pipes it holds keep the answer back for the grace only.
TEST(CommandRunTest, NormalExitLeavesBackgroundJobsRunning) {
  Project p;
  std::shared_ptr<Service> owned = New();
  Service& service = *owned;
  auto r = service.Run(base::Context::Background(), Request(p, "(sleep 1; touch alive) & echo started"));
  ASSERT_TRUE(r);
  EXPECT_EQ(Summary(*r), "ok  0 [started\n] []");
  // The job holds the output pipes for about 1000 ms, so a shorter duration shows that the answer
  // did not wait for them to close.
  EXPECT_LT(r->result.duration_ms, 1000);
  // Waits 2 seconds in the same folder, past the job's 1 second, so the file is there only if the
  // job outlived the first answer.
  auto check = service.Run(base::Context::Background(), Request(p, "sleep 2; test -e alive && echo alive"));
  ASSERT_TRUE(check);
  EXPECT_EQ(check->stdout_text, "alive\n");
}

// Run() blocks this thread, so a second context that ends after 200 ms calls `cancel` while the
// command sleeps. Unlike a time-out, which gives a response, this gives the context's own error.
TEST(CommandRunTest, CallerCancellationReturnsItsError) {
  Project p;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto [soon, stop] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  auto fire = base::AfterFunc(soon, [c = cancel] { c(); });
  auto r = New()->Run(ctx, Request(p, "sleep 30"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(base::ErrContextCanceled()));
  stop();
  cancel();
}

// Reaching the limit is not truncation; the first byte beyond it is. With a limit of 4, "ab"
// leaves two places, and "cdef" fills them with "cd" and loses "ef". Empty writes change nothing,
// even in a full buffer.
TEST(BoundedOutputTest, KeepsTheFirstBytes) {
  BoundedOutput b(4);
  b.Write("ab");
  b.Write("");
  EXPECT_FALSE(b.truncated());
  b.Write("cdef");
  b.Write("");
  EXPECT_EQ(b.String(), "abcd" + std::string(kTruncationMarker));
  BoundedOutput full(2);
  full.Write("ab");
  full.Write("");
  EXPECT_EQ(full.String(), "ab");
  full.Write("c");
  EXPECT_TRUE(full.truncated());
}

}  // namespace
}  // namespace kelvara::commandops
