/*
 * Runs real shell commands through the capability handler and checks ids, quoting, environment,
 * output cap, exit codes, audit records and the ways to stop a command. Tests generally create a
 * terminal, wait for it with WaitDone and then read its output or the newest audit record, since
 * the exit status is there only after the command ends. The last test drives CappedBuffer
 * directly, without a process.
 */
#include "providers/acp/terminal_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "providers/acp/capability_test_util.h"
#include "providers/acp/capped_buffer.h"

namespace kelvara::acp {
namespace {

using base::Context;
using namespace std::chrono_literals;

CreateTerminalParams Shell(std::string command, std::vector<std::string> args = {},
                           std::string cwd = "") {
  CreateTerminalParams p;
  p.command = std::move(command);
  // Left unset for an empty list, so the command line is used exactly as written.
  if (!args.empty()) p.args = std::move(args);
  p.cwd = std::move(cwd);
  return p;
}

TerminalWaitResult WaitDone(DefaultCapabilityHandler& h, const std::string& id) {
  auto r = h.HandleTerminalWait(Context::Background(), "s", id);
  EXPECT_TRUE(r) << r.error().Text();
  // A failed wait is reported and yields code -1, which no expected exit code here equals, so the
  // caller can go on without reading a missing value.
  return r.value_or(TerminalWaitResult{-1, ""});
}

std::string Output(DefaultCapabilityHandler& h, const std::string& id) {
  auto r = h.HandleTerminalOutput(Context::Background(), "s", id);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? r->output : "";
}

// Signal 0 delivers nothing; kill only checks that the process exists and may be signalled.
bool Alive(int pid) { return platform::RunShell("kill -0 " + std::to_string(pid) + " 2>/dev/null"); }

TEST(Terminals, NumbersCountFailedStarts) {
  HandlerFixture f;
  auto first = f.handler.HandleCreateTerminal(Context::Background(), Shell("true"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, "term_1");
  // The missing folder makes the start itself fail. The number was already taken, so this attempt
  // uses up term_2 and the next terminal is term_3.
  auto failed = f.handler.HandleCreateTerminal(Context::Background(),
                                               Shell("true", {}, "/no/such/folder"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("start command: ")) << failed.error().Text();
  EXPECT_EQ(f.sink->Records().back().status, "error");
  auto third = f.handler.HandleCreateTerminal(Context::Background(), Shell("true"));
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, "term_3");
  // Both waits are needed before the count is checked: the registry lowers it just before it wakes
  // the waiters.
  WaitDone(f.handler, *first);
  WaitDone(f.handler, *third);
  EXPECT_EQ(f.handler.Terminals().Work(), 0);
  EXPECT_FALSE(f.handler.HandleTerminalOutput(Context::Background(), "s", "term_2"));
}

TEST(Terminals, ArgumentsAreQuotedAndCwdIsInsideWork) {
  HandlerFixture f;
  ASSERT_TRUE(platform::DefaultFileSystem().Mkdir(f.work + "/sub", 0755));
  struct Case {
    CreateTerminalParams params;
    std::string want;
  };
  // printf repeats its format for each argument, so the bars show where every word ends: four
  // arguments give four bars, and an argument split at its space would give more. The second case
  // passes no arguments, so $# is 0 and $0 is the shell's own path. The last one shows stderr
  // landing in the same output as stdout.
  const Case cases[] = {
      {Shell("printf '%s|'", {"a b", "it's", "; touch x", "$HOME"}), "a b|it's|; touch x|$HOME|"},
      {Shell("printf '%s|' \"$#\" \"$0\"", {}), "0|/bin/sh|"},
      {Shell("pwd"), f.work + "\n"},
      {Shell("pwd", {}, "sub"), f.work + "/sub\n"},
      {Shell("pwd", {}, f.work + "/sub"), f.work + "/sub\n"},
      {Shell("echo out; echo err >&2"), "out\nerr\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.command);
    auto id = f.handler.HandleCreateTerminal(Context::Background(), c.params);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(WaitDone(f.handler, *id).exit_code, 0);
    EXPECT_EQ(Output(f.handler, *id), c.want);
  }
  // Had the "; touch x" argument run as a command, it would have left this file in the working
  // folder.
  EXPECT_FALSE(platform::DefaultFileSystem().Stat(f.work + "/x"));
}

TEST(Terminals, EnvironmentOrder) {
  HandlerFixture f;
  CommandEnvironment env;
  env.variables = {"KV_TERM_A=from-env", "KV_TERM_B=kept"};
  env.path = {"/opt/kv-bin"};
  f.handler.SetCommandEnvironment(env);
  // ${PATH%%:*} cuts everything from the first colon on, so it prints the first PATH entry, which
  // has to be the configured folder. KV_TERM_A is set in both places and the request's value wins;
  // KV_TERM_B comes from the configured environment alone.
  CreateTerminalParams p = Shell("echo \"$KV_TERM_A $KV_TERM_B ${PATH%%:*}\"");
  p.env = std::vector<EnvVariable>{{"KV_TERM_A", "from-request"}};
  auto id = f.handler.HandleCreateTerminal(Context::Background(), p);
  ASSERT_TRUE(id);
  WaitDone(f.handler, *id);
  EXPECT_EQ(Output(f.handler, *id), "from-request kept /opt/kv-bin\n");
}

TEST(Terminals, ExitCodesAndAudits) {
  HandlerFixture f;
  struct Case {
    std::string command;
    int64_t code;
    std::string signal, audit, audit_error;
  };
  // $$ is the shell's own pid, so the last two commands end by a signal rather than by an exit:
  // 128 + 9 = 137 and 128 + 15 = 143.
  const Case cases[] = {
      {"exit 0", 0, "", "success", ""},
      {"exit 3", 3, "", "error", "exit code 3"},
      {"kill -9 $$", 137, "SIGKILL", "error", "exit code 137"},
      {"kill -TERM $$", 143, "SIGTERM", "error", "exit code 143"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto id = f.handler.HandleCreateTerminal(Context::Background(), Shell(c.command));
    ASSERT_TRUE(id);
    TerminalWaitResult got = WaitDone(f.handler, *id);
    EXPECT_EQ(got.exit_code, c.code);
    EXPECT_EQ(got.signal, c.signal);
    auto out = f.handler.HandleTerminalOutput(Context::Background(), "s", *id);
    // ASSERT rather than EXPECT, because the lines below dereference both the result and its exit
    // status.
    ASSERT_TRUE(out && out->exit_status);
    EXPECT_EQ(out->exit_status->exit_code, c.code);
    EXPECT_EQ(out->exit_status->signal, c.signal);
    AuditRecord r = f.sink->Records().back();
    EXPECT_EQ(r.kind, "command");
    EXPECT_EQ(r.status, c.audit);
    EXPECT_EQ(r.error, c.audit_error);
  }
}

TEST(Terminals, OutputCapKeepsTheNewestBytes) {
  HandlerFixture f;
  // 1,048,577 bytes: "a" then 1 MiB of "b".
  auto id = f.handler.HandleCreateTerminal(
      Context::Background(), Shell("printf a; head -c 1048576 /dev/zero | tr '\\0' b"));
  ASSERT_TRUE(id);
  WaitDone(f.handler, *id);
  auto out = f.handler.HandleTerminalOutput(Context::Background(), "s", *id);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->truncated);
  // The output is one byte over the 1,048,576 default cap, so exactly the oldest byte, the "a", is
  // dropped.
  EXPECT_EQ(out->output, std::string(1048576, 'b'));
  ASSERT_TRUE(out->exit_status);

  // A limit inside multi-byte text cuts at a character start: "é" is two
  // bytes, so the last 5 bytes of "ééé" start inside one.
  CreateTerminalParams limited = Shell("printf 'xééé'");
  // The text is 1 + 3 * 2 = 7 bytes. The last 5 begin with the second half of the first "é";
  // dropping that stray byte leaves 4 bytes, two whole characters.
  limited.output_byte_limit = 5;
  auto small = f.handler.HandleCreateTerminal(Context::Background(), limited);
  ASSERT_TRUE(small);
  WaitDone(f.handler, *small);
  auto cut = f.handler.HandleTerminalOutput(Context::Background(), "s", *small);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->output, "éé");
}

TEST(Terminals, ExitStatusOnlyAfterExit) {
  HandlerFixture f;
  auto id = f.handler.HandleCreateTerminal(Context::Background(), Shell("echo started; sleep 100"));
  ASSERT_TRUE(id);
  auto running = f.handler.HandleTerminalOutput(Context::Background(), "s", *id);
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->exit_status);
  ASSERT_EQ(f.handler.TerminalPIDs().size(), 1u);

  // Only the wait is limited to 50 ms. The command runs on, as the later code 143 shows: it was
  // still there to be ended by SIGTERM.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 50ms);
  auto timed_out = f.handler.HandleTerminalWait(ctx, "s", *id);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(base::Is(timed_out.error(), base::ErrContextDeadlineExceeded()));
  EXPECT_EQ(f.sink->Records().back().status, "error");

  ASSERT_TRUE(f.handler.HandleTerminalKill(Context::Background(), "s", *id));
  EXPECT_EQ(f.sink->Records().back().status, "cancelled");
  TerminalWaitResult ended = WaitDone(f.handler, *id);
  // 128 + 15: SIGTERM was enough, and the forced kill, which would give 137, was not needed.
  EXPECT_EQ(ended.exit_code, 143);
  EXPECT_TRUE(f.handler.TerminalPIDs().empty());
  // Killing a finished terminal succeeds.
  EXPECT_TRUE(f.handler.HandleTerminalKill(Context::Background(), "s", *id));
}

TEST(Terminals, KillReachesTheGroupAndForcesAfterGrace) {
  HandlerFixture f;
  // Shortens the default 3 s grace, which this test has to sit through in full.
  f.handler.Terminals().SetKillGraceForTesting(200ms);
  // The shell ignores SIGTERM, so only the forced stop ends it; its
  // background child is in the same group.
  auto id = f.handler.HandleCreateTerminal(
      Context::Background(), Shell("trap '' TERM; sleep 100 & echo $!; wait; wait"));
  ASSERT_TRUE(id);
  std::string pid_text;
  // Polls until the newline has arrived, so that a pid is not parsed from half its digits.
  while (pid_text.empty() || pid_text.back() != '\n') {
    std::this_thread::yield();
    pid_text = Output(f.handler, *id);
  }
  int grandchild = std::stoi(pid_text);
  ASSERT_TRUE(Alive(grandchild));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.handler.HandleTerminalKill(Context::Background(), "s", *id));
  WaitDone(f.handler, *id);
  // Far below the 100 s sleep, yet with ample room above the 200 ms grace on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(Alive(grandchild));
}

TEST(Terminals, ReleaseStopsTheCommand) {
  HandlerFixture f;
  auto id = f.handler.HandleCreateTerminal(Context::Background(), Shell("sleep 100 & wait"));
  ASSERT_TRUE(id);
  ASSERT_EQ(f.handler.Terminals().Work(), 1);
  ASSERT_TRUE(f.handler.HandleTerminalRelease(Context::Background(), "s", *id));
  // The first release removed the id before stopping the command, so a second one finds nothing.
  auto again = f.handler.HandleTerminalRelease(Context::Background(), "s", *id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "terminal not found: " + *id);
  // Release waited for the stop; the wait task then reaps it.
  while (f.handler.Terminals().Work() != 0) std::this_thread::yield();
  EXPECT_TRUE(f.handler.TerminalPIDs().empty());
}

TEST(Terminals, CleanupKillsEverything) {
  // Declared outside the block because wait tasks still call the callback while the handler is
  // being destroyed.
  std::vector<int64_t> deltas;
  base::Mutex mu;
  {
    auto sink = std::make_shared<RecordingSink>();
    platform::TempFolder dir;
    DefaultCapabilityHandler h(dir.path(), false, logging::Logger(),
                               [&](int64_t d) {
                                 // Starts report from the test's thread and exits from wait tasks,
                                 // so the vector needs the lock.
                                 base::MutexLock lock(mu);
                                 deltas.push_back(d);
                               },
                               0, sink);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(h.HandleCreateTerminal(Context::Background(), Shell("sleep 100")));
    }
    EXPECT_EQ(h.TerminalPIDs().size(), 3u);
    h.Cleanup();
    EXPECT_FALSE(h.HandleTerminalOutput(Context::Background(), "s", "term_1"));
  }  // the registry waits for its wait tasks
  base::MutexLock lock(mu);
  int64_t sum = 0;
  for (int64_t d : deltas) sum += d;
  // Three commands, each with one +1 and one -1, give six calls that add up to zero.
  EXPECT_EQ(deltas.size(), 6u);
  EXPECT_EQ(sum, 0);
}

TEST(CappedBufferTest, KeepsTheLastBytes) {
  CappedBuffer b(4);
  b.Write("ab");
  EXPECT_FALSE(b.Overflow());
  b.Write("cd");
  EXPECT_EQ(b.String(), "abcd");
  // Exactly full is not an overflow: four bytes fit, and only the fifth pushes out the "a".
  EXPECT_FALSE(b.Overflow());
  b.Write("e");
  EXPECT_EQ(b.String(), "bcde");
  EXPECT_TRUE(b.Overflow());
  // Writes "f" to "y" one byte at a time, going round the 4-byte buffer several times.
  for (int i = 0; i < 20; ++i) b.Write(std::string(1, static_cast<char>('f' + i)));
  EXPECT_EQ(b.String(), "vwxy");
  // A single write longer than the buffer keeps only its own last four bytes.
  b.Write("0123456789");
  EXPECT_EQ(b.String(), "6789");
}

}  // namespace
}  // namespace kelvara::acp
