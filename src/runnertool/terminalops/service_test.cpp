/*
 * Drives the terminal service through its public calls, with scripted shells in place of real
 * pseudo-terminals. The fixture's factory makes a FakeShell for an Open and keeps it, so a test
 * can feed output in at one end and read what a Recorder received at the other. Reading and
 * writing happen on the service's own tasks, so tests wait for a byte count, an exit or a shell
 * state before they compare. Teardown has an order too: shells are released first, then the
 * service goes, and the recorders go last because its emitters point at them.
 */
#include "runnertool/terminalops/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/file_system.h"
#include "runnertool/terminalops/fake_pty_test_util.h"

namespace kelvara::terminalops {
namespace {

using runnerproto::ExecutionScope;
using runnerproto::TerminalOpenRequest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A temporary directory that lasts as long as the object. Its path serves as the project root and,
// when a request gives no cwd, as the directory the shell is expected to start in.
class Project {
 public:
  Project() {
    auto dir = platform::DefaultFileSystem().MkdirTemp("", "kelvara-terminalops-*");
    EXPECT_TRUE(dir.has_value());
    root_ = dir.value_or("");
  }
  ~Project() { (void)platform::DefaultFileSystem().RemoveAll(root_); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Sets four of the seven ids a terminal is matched on; runner, project and environment stay empty.
// The turn id is not among the seven, so a test can change it and still reach the same terminal.
ExecutionScope Scope() {
  ExecutionScope s;
  s.account_id = "acct";
  s.workspace_id = "ws";
  s.session_id = "sess";
  s.chat_id = "chat";
  s.turn_id = "turn-1";
  return s;
}

runnerproto::CapabilityLease Lease(const ExecutionScope& scope) {
  runnerproto::CapabilityLease lease;
  lease.lease_id = "lease-1";
  lease.capabilities = std::vector<std::string>{"terminal.open"};
  lease.scope = scope;
  lease.expires_at = base::Time::Now().Add(base::kHour);
  return lease;
}

// A service whose terminals are fakes; each Open takes the next shell.
class Terminals : public ::testing::Test {
 protected:
  Terminals() {
    service_ = New({[this](Settings& s) {
      // Runs at an Open that gets as far as creating a terminal, and reads the error members then,
      // so a test can change them between Opens. With factory_error_ set no shell is recorded, and
      // shells_.back() is still the earlier one.
      s.factory = [this]() -> base::Result<std::shared_ptr<TerminalPTY>> {
        if (factory_error_) return base::Unexpected(*factory_error_);
        auto shell = std::make_shared<FakeShell>();
        // Pids count down, 300, 299, 298, so an order by pid can be told from the order of
        // opening.
        shell->pid = next_pid_--;
        shell->start_error = start_error_;
        shells_.push_back(shell);
        return std::shared_ptr<TerminalPTY>(std::make_shared<FakePTY>(shell));
      };
      // A fixed environment makes the shell's expected one exact. The token is there to show that
      // it does not reach the shell.
      s.environ = [] { return std::vector<std::string>{"PATH=/bin", "KELVARA_RUNNER_TOKEN=secret"}; };
      s.shell = "/bin/zsh";
    }});
  }
  // The service's destructor waits for the read loops, and a shell set to ignore Close would keep
  // its loop running, so the shells are released first.
  ~Terminals() override {
    for (auto& s : shells_) s->Release();
    service_.reset();
  }

  // The lease is made from the same scope as the request, so a scope mismatch in a test comes from
  // the terminal's own match and not from the lease.
  TerminalOpenRequest Request(std::string id, ExecutionScope scope = Scope()) {
    TerminalOpenRequest req;
    req.scope = scope;
    req.lease = Lease(scope);
    req.project.workdir_hint = project_.root();
    req.terminal_id = std::move(id);
    return req;
  }
  // A refusal comes back inside the response, so the Result itself must hold a value even when the
  // open fails. Outcome turns such a response into one comparable string.
  runnerproto::TerminalOpenResponse Open(const TerminalOpenRequest& req, Recorder& rec) {
    auto resp = service_->Open(base::Context::Background(), req, rec.Emit());
    EXPECT_TRUE(resp.has_value());
    return resp.value_or(runnerproto::TerminalOpenResponse{});
  }
  std::string Outcome(const runnerproto::TerminalOpenResponse& r) {
    return r.result.ok ? "ok" : r.result.error_code + ": " + r.result.error;
  }

  // Held through unique_ptr so that the returned reference stays valid when the vector grows.
  Recorder& Rec() { return *recorders_.emplace_back(std::make_unique<Recorder>()); }

  Project project_;
  std::vector<std::unique_ptr<Recorder>> recorders_;  // outlive the service's emitters
  std::shared_ptr<Service> service_;
  std::vector<std::shared_ptr<FakeShell>> shells_;
  std::optional<base::Error> factory_error_;
  std::optional<base::Error> start_error_;
  int next_pid_ = 300;
};

// Goes through the refusals in the order Open meets them: id, lease, directory, terminal creation,
// shell start. A later case needs the earlier conditions met.
TEST_F(Terminals, OpenRefusesAndFails) {
  Recorder& rec = Rec();
  TerminalOpenRequest blank = Request("  ");
  EXPECT_EQ(Outcome(Open(blank, rec)), "terminal_id_required: terminal_id is required");
  TerminalOpenRequest unleased = Request(" t1 ");
  unleased.lease.reset();
  auto r = Open(unleased, rec);
  EXPECT_EQ(Outcome(r), "capability_denied: capability lease is required");
  // The id is reported trimmed even in a refusal.
  EXPECT_EQ(r.terminal_id, "t1");
  TerminalOpenRequest escape = Request("t1");
  escape.cwd = "../..";
  EXPECT_EQ(Outcome(Open(escape, rec)), "path_escape: invalid path");
  factory_error_ = base::Error("no ptys left");
  EXPECT_EQ(Outcome(Open(Request("t1"), rec)), "pty_create_failed: create pty: no ptys left");
  // Cleared so that the next Open gets past the factory and fails at the shell start.
  factory_error_.reset();
  start_error_ = base::Error("fork/exec /bin/zsh: no such file or directory");
  r = Open(Request("t1"), rec);
  EXPECT_EQ(Outcome(r), "terminal_start_failed: start terminal: fork/exec /bin/zsh: no such file or directory");
  EXPECT_EQ(r.cwd, project_.root());
  // The terminal already exists when the start fails, so Open has to close it, and exactly once.
  // The lock is needed because the fake's state is shared with the service's tasks.
  base::MutexLock lock(shells_.back()->mu);
  EXPECT_EQ(shells_.back()->closes, 1);
}

TEST_F(Terminals, OpenStartsTheShellAndStreams) {
  Recorder& rec = Rec();
  TerminalOpenRequest req = Request(" t1 ");
  req.cols = 120;
  req.rows = 40;
  // One entry for each rule: a padded name is trimmed, `path` stays separate from PATH because
  // names are case-sensitive on "linux", and the runner token is dropped from the request as well
  // as from the inherited environment.
  req.env = {{" EDITOR ", "vi"}, {"path", "/opt"}, {"KELVARA_RUNNER_TOKEN", "leak"}};
  auto r = Open(req, rec);
  ASSERT_EQ(Outcome(r), "ok");
  EXPECT_EQ(r.terminal_id, "t1");
  EXPECT_EQ(r.cwd, project_.root());
  EXPECT_EQ(r.pid, 300);
  EXPECT_FALSE(r.buffer_replay);
  FakeShell& shell = *shells_.back();
  {
    base::MutexLock lock(shell.mu);
    EXPECT_THAT(shell.argv, ElementsAre("/bin/zsh", "-l"));
    EXPECT_EQ(shell.dir, project_.root());
    // The order is checked too: inherited variables, the terminal's own, the scope's ids, then the
    // request's.
    EXPECT_THAT(shell.env, ElementsAre("PATH=/bin", "TERM=xterm-256color", "COLORTERM=truecolor", "SHELL=/bin/zsh",
                                       "LANG=C.UTF-8", "KELVARA_TERMINAL=1", "KELVARA_WORKSPACE_ID=ws",
                                       "KELVARA_SESSION_ID=sess", "KELVARA_CHAT_ID=chat", "EDITOR=vi", "path=/opt"));
    EXPECT_THAT(shell.resizes, ElementsAre("120x40"));
  }
  shell.Feed("hello\r\n");
  // "hello" and the two line-end bytes make 7.
  ASSERT_TRUE(rec.AwaitOutput(7));
  EXPECT_EQ(rec.output(), "hello\r\n");

  // Input is written in order; empty input and a zero size do nothing.
  runnerproto::TerminalInput in;
  in.scope = Scope();
  in.terminal_id = "t1";
  for (std::string_view s : {"ls", " -l", "\r"}) {
    in.data = std::vector<std::uint8_t>(s.begin(), s.end());
    ASSERT_TRUE(service_->Input(base::Context::Background(), in));
  }
  // Input returns once the bytes are queued, so the test waits for the writer to pass on all three
  // pieces.
  EXPECT_TRUE(shell.Await([&]() KV_NO_THREAD_SAFETY_ANALYSIS { return shell.input == "ls -l\r"; }));
  in.terminal_id = "nobody";
  // Empty input succeeds even for an unknown terminal, so the emptiness check must come before the
  // lookup. The resize below does the same with rows still at 0.
  in.data = std::vector<std::uint8_t>{};
  EXPECT_TRUE(service_->Input(base::Context::Background(), in));
  runnerproto::TerminalResize size;
  size.terminal_id = "nobody";
  size.cols = 80;
  EXPECT_TRUE(service_->Resize(base::Context::Background(), size));
  // One byte is enough to reach the lookup, which now fails; setting rows to 24 does the same for
  // the resize.
  in.data = std::vector<std::uint8_t>{'x'};
  EXPECT_EQ(service_->Input(base::Context::Background(), in).error().Text(),
            R"(terminal input: unknown terminal "nobody")");
  size.rows = 24;
  EXPECT_EQ(service_->Resize(base::Context::Background(), size).error().Text(),
            R"(terminal resize: unknown terminal "nobody")");
  ExecutionScope other = Scope();
  // The chat id is one of the matched seven, so the same terminal id under another chat is
  // refused.
  other.chat_id = "other";
  in.scope = other;
  in.terminal_id = "t1";
  EXPECT_EQ(service_->Input(base::Context::Background(), in).error().Text(),
            R"(terminal scope mismatch for terminal "t1")");
}

// A re-attach replays the buffer to the new emitter; only the seven ids
// are matched, and nothing of the request touches the running terminal.
TEST_F(Terminals, ReattachReplaysAndLeavesTheTerminalAlone) {
  Recorder& first = Rec();
  Recorder& second = Rec();
  Recorder& stranger = Rec();
  ASSERT_EQ(Outcome(Open(Request("t1"), first)), "ok");
  FakeShell& shell = *shells_.back();
  shell.Feed("partial");
  shell.Feed(" line\nnext");
  // 7 bytes of "partial" and 10 of " line\nnext" make 17. Waiting for them ensures the buffer is
  // filled before the re-attach.
  ASSERT_TRUE(first.AwaitOutput(17));

  ExecutionScope mismatch = Scope();
  mismatch.chat_id = "chat-2";
  auto refused = Open(Request("t1", mismatch), stranger);
  EXPECT_EQ(Outcome(refused), "terminal_scope_mismatch: terminal scope mismatch");

  // A new turn still owns the terminal. The size, environment and cwd set below differ from the
  // first request and must leave no trace in the running shell.
  ExecutionScope next_turn = Scope();
  next_turn.turn_id = "turn-2";
  TerminalOpenRequest again = Request("t1", next_turn);
  again.cols = 10;
  again.rows = 10;
  again.env = {{"EXTRA", "1"}};
  again.cwd = ".";
  auto r = Open(again, second);
  ASSERT_EQ(Outcome(r), "ok");
  EXPECT_TRUE(r.buffer_replay);
  EXPECT_EQ(r.pid, 300);
  EXPECT_EQ(r.cwd, project_.root());
  // Compared without a wait, because the replay has been emitted by the time Open returns.
  EXPECT_EQ(second.output(), "partial line\nnext");  // untrimmed: whole, partial line included
  shell.Feed("!");
  // 17 replayed bytes and the new one make 18.
  ASSERT_TRUE(second.AwaitOutput(18));
  EXPECT_EQ(first.output(), "partial line\nnext");  // the previous emitter gets nothing more
  EXPECT_EQ(stranger.output(), "");
  base::MutexLock lock(shell.mu);
  EXPECT_EQ(shell.resizes.size(), 0u);
  EXPECT_THAT(shell.env, Not(Contains("EXTRA=1")));
  EXPECT_EQ(shells_.size(), 1u);
}

TEST_F(Terminals, TrimmedBufferReplaysFromAWholeLine) {
  Recorder& live = Rec();
  Recorder& replay = Rec();
  ASSERT_EQ(Outcome(Open(Request("t1"), live)), "ok");
  FakeShell& shell = *shells_.back();
  std::string all;
  // At least 3 MiB of numbered lines, over the 2 MiB replay limit, so the front of the buffer has
  // to be dropped. The numbers make a lost or repeated line show up.
  for (int i = 0; all.size() < 3 * 1024 * 1024; ++i) all += "line " + std::to_string(i) + " of the output\n";
  // A feed of 50000 bytes is larger than kReadChunk, so it cannot reach the emitter in one piece.
  for (std::size_t at = 0; at < all.size(); at += 50000) shell.Feed(all.substr(at, 50000));
  ASSERT_TRUE(live.AwaitOutput(all.size()));
  for (const std::string& chunk : live.chunks()) EXPECT_LE(chunk.size(), kReadChunk);
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing megabytes of text.
  EXPECT_TRUE(live.output() == all);

  ASSERT_TRUE(Open(Request("t1"), replay).buffer_replay);
  const std::string kept = all.substr(all.size() - kReplayBufferLimit);
  // The text up to the first line feed is dropped even if the cut happens to fall on a line start,
  // since the buffer alone cannot show that.
  const std::string want = kept.substr(kept.find('\n') + 1);
  EXPECT_EQ(replay.output().size(), want.size());
  EXPECT_TRUE(replay.output() == want);
  std::vector<std::string> chunks = replay.chunks();
  ASSERT_GT(chunks.size(), 1u);
  // The replay is 2097152 bytes less one partial line, so it makes 31 full chunks of 65536 and a
  // shorter last one.
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].size(), kReplayChunk);
  EXPECT_LE(chunks.back().size(), kReplayChunk);
}

TEST_F(Terminals, TrimmedBufferWithoutLinesReplaysFromAWholeCharacter) {
  Recorder& live = Rec();
  Recorder& replay = Rec();
  ASSERT_EQ(Outcome(Open(Request("t1"), live)), "ok");
  std::string all;
  // 1048576 characters of two bytes are 2097152 bytes, exactly kReplayBufferLimit, so a single
  // further byte forces a trim.
  for (int i = 0; i < 1048576; ++i) all += "\xc3\xa9";  // é
  all += "a";                                          // the trim now cuts the first é in two
  shells_.back()->Feed(all);
  ASSERT_TRUE(live.AwaitOutput(all.size()));
  ASSERT_TRUE(Open(Request("t1"), replay).buffer_replay);
  // The trim takes one byte and ReplayStart skips one more, which leaves 2097151 of 2097153.
  const std::string want = all.substr(2);  // the buffer began with the é's second byte
  EXPECT_EQ(replay.output().size(), want.size());
  EXPECT_TRUE(replay.output() == want);
}

// The mend of the re-attach order: output read while a replay is under
// way goes out after it, and only once.
TEST_F(Terminals, LiveOutputWaitsForTheReplay) {
  Recorder& first = Rec();
  ASSERT_EQ(Outcome(Open(Request("t1"), first)), "ok");
  FakeShell& shell = *shells_.back();
  shell.Feed("before\n");
  ASSERT_TRUE(first.AwaitOutput(7));

  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::string> seen;
  bool replay_started = false, gate_open = false;
  // The emitter captures locals by reference. Its first call, the replay, parks until the gate
  // opens; the wait gives up `mu` meanwhile, so the test can go on.
  runnerservices::EmitFunc slow = [&](const runnerservices::Message& m) {
    const auto* out = std::get_if<runnerproto::TerminalOutput>(&m);
    if (out == nullptr) return base::Status();
    base::MutexLock lock(mu);
    seen.emplace_back(out->data->begin(), out->data->end());
    if (!replay_started) {
      replay_started = true;
      cv.SignalAll();
      cv.Wait(mu, [&] { return gate_open; });
    }
    cv.SignalAll();
    return base::Status();
  };
  base::TaskGroup attach;
  std::optional<runnerproto::TerminalOpenResponse> reattached;
  // Open blocks inside the replay, so it needs a task of its own while the test feeds more output.
  attach.Go([&] { reattached = service_->Open(base::Context::Background(), Request("t1"), slow).value(); });
  {
    base::MutexLock lock(mu);
    ASSERT_TRUE(cv.WaitFor(mu, kSafety, [&] { return replay_started; }));
  }
  shell.Feed("live\n");
  // Two feeds taken means that "live" was read while the replay was still held up. Opening the
  // gate earlier could let the test pass without that overlap.
  ASSERT_TRUE(shell.Await([&]() KV_NO_THREAD_SAFETY_ANALYSIS { return shell.taken == 2; }));
  {
    base::MutexLock lock(mu);
    gate_open = true;
    cv.SignalAll();
    ASSERT_TRUE(cv.WaitFor(mu, kSafety, [&] { return seen.size() == 2; }));
    EXPECT_THAT(seen, ElementsAre("before\n", "live\n"));
  }
  // The task writes `reattached`, so it must have ended before the value is read.
  attach.Wait();
  EXPECT_TRUE(reattached->buffer_replay);
  EXPECT_EQ(first.output(), "before\n");
  ASSERT_TRUE(service_->Shutdown(base::Context::Background()));  // the exit goes to `slow` while it lives
}

TEST_F(Terminals, ExitIsReportedOncePerReason) {
  struct Case {
    std::string name;
    std::function<void(Service&, FakeShell&)> end;
    std::string want;
  };
  // Builds a Close with or without kill. The padded id checks that Close trims it as Open does.
  auto close = [](bool kill) {
    return [kill](Service& s, FakeShell&) {
      runnerproto::TerminalCloseRequest req;
      req.scope = Scope();
      req.terminal_id = " t1 ";
      req.kill = kill;
      auto r = s.Close(base::Context::Background(), req);
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->result.ok);
      EXPECT_TRUE(r->closed);
      EXPECT_EQ(r->terminal_id, "t1");
    };
  };
  // `want` is the reason and the exit code. A killed shell reports -1, and a failed wait turns an
  // exit code of 0 into 1, so the failure is not reported as success.
  const std::vector<Case> cases = {
      {"close", close(false), "closed 0"},
      {"kill", close(true), "killed -1"},
      {"shutdown", [](Service& s, FakeShell&) { ASSERT_TRUE(s.Shutdown(base::Context::Background())); },
       "killed -1"},
      {"exit", [](Service&, FakeShell& sh) { sh.Exit(3); }, "exited 3"},
      {"exit 0 with a failed wait", [](Service&, FakeShell& sh) { sh.Exit(0, base::Error("wait: interrupted")); },
       "exited 1"},
  };
  for (const Case& c : cases) {
    Recorder& rec = Rec();
    ASSERT_EQ(Outcome(Open(Request("t1"), rec)), "ok") << c.name;
    c.end(*service_, *shells_.back());
    ASSERT_TRUE(rec.AwaitExit()) << c.name;
    // A second exit message could still follow the first, so the list is compared only after the
    // loops have ended. The next case opens "t1" again, so the service must stay usable after a
    // Shutdown.
    ASSERT_TRUE(service_->Shutdown(base::Context::Background())) << c.name;  // every read loop has ended
    EXPECT_THAT(rec.exits(), ElementsAre(c.want)) << c.name;
    auto census = service_->RuntimeWorkCensus();
    ASSERT_TRUE(census);
    EXPECT_THAT(census->text, HasSubstr(R"("terminals":0)")) << c.name;
  }
  // Opening the id of an ended terminal starts a new shell.
  Recorder& rec = Rec();
  auto r = Open(Request("t1"), rec);
  EXPECT_FALSE(r.buffer_replay);
  // Five cases and this last Open each started a shell, six in all.
  EXPECT_EQ(shells_.size(), cases.size() + 1);
}

TEST_F(Terminals, CloseOfUnknownTerminalsClosesNothing) {
  runnerproto::TerminalCloseRequest req;
  req.terminal_id = "nobody";
  // Closing an unknown terminal succeeds however often it is repeated; only `closed` tells that
  // nothing was there.
  for (int i = 0; i < 2; ++i) {
    auto r = service_->Close(base::Context::Background(), req);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->result.ok);
    EXPECT_FALSE(r->closed);
  }
  req.terminal_id = " ";
  EXPECT_EQ(service_->Close(base::Context::Background(), req)->result.error_code, "terminal_id_required");
}

// A closed terminal stays a process root and in the census until its
// read loop ends; a shutdown that cannot wait for it says so.
TEST_F(Terminals, RootsAndCensusFollowTheReadLoops) {
  Recorder& a = Rec();
  Recorder& b = Rec();
  Recorder& c = Rec();
  ASSERT_EQ(Outcome(Open(Request("a"), a)), "ok");  // pid 300
  ASSERT_EQ(Outcome(Open(Request("b"), b)), "ok");  // pid 299
  ASSERT_EQ(Outcome(Open(Request("c"), c)), "ok");  // pid 298
  {
    // Terminal "b" keeps its read loop running after Close, which holds it in the state this test
    // is about.
    base::MutexLock lock(shells_[1]->mu);
    shells_[1]->reads_ignore_close = true;
  }
  std::vector<std::int64_t> pids;
  for (const auto& root : service_->ProcessRoots()) {
    EXPECT_EQ(root.kind, "terminal");
    pids.push_back(root.pid);
  }
  // Sorted by pid, the reverse of the order of opening.
  EXPECT_THAT(pids, ElementsAre(298, 299, 300));

  runnerproto::TerminalCloseRequest close;
  close.scope = Scope();
  close.terminal_id = "b";
  ASSERT_TRUE(service_->Close(base::Context::Background(), close)->closed);
  // Still 3, as the loop of "b" has not ended.
  EXPECT_THAT(service_->RuntimeWorkCensus()->text, HasSubstr(R"("terminals":3)"));
  EXPECT_FALSE(service_->Close(base::Context::Background(), close)->closed);  // gone from the table at once

  // Shorter than the service's own 5 s limit, so the caller's deadline is the one that ends the
  // wait.
  auto [soon, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  base::Status st = service_->Shutdown(soon);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "terminal_shutdown_incomplete: context deadline exceeded");
  // The loops of "a" and "c" ended in the failed shutdown, so only "b" is left. Once it is
  // released, a second Shutdown can finish the work.
  EXPECT_EQ(service_->ProcessRoots().size(), 1u);
  shells_[1]->Release();
  ASSERT_TRUE(service_->Shutdown(base::Context::Background()));
  EXPECT_THAT(service_->RuntimeWorkCensus()->text, HasSubstr(R"("terminals":0)"));
}

// Input waits in a bounded queue while the shell reads nothing; the link
// delivering it never blocks.
TEST_F(Terminals, FullInputQueueRefusesInput) {
  Recorder& rec = Rec();
  ASSERT_EQ(Outcome(Open(Request("t1"), rec)), "ok");
  FakeShell& shell = *shells_.back();
  {
    base::MutexLock lock(shell.mu);
    shell.writes_blocked = true;
  }
  runnerproto::TerminalInput in;
  in.scope = Scope();
  in.terminal_id = "t1";
  // The queue holds 1 MiB, or 16 of these 64 KiB pieces. Forty attempts offer 2.5 MiB, enough to
  // fill it even if the writer has already taken some out.
  in.data = std::vector<std::uint8_t>(64 * 1024, 'x');
  std::size_t accepted = 0;
  base::Status st;
  for (int i = 0; i < 40 && st; ++i) {
    st = service_->Input(base::Context::Background(), in);
    if (st) accepted += in.data->size();
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), R"(terminal input: input queue of terminal "t1" is full)");
  shell.UnblockWrites();
  // What was accepted must arrive in full, and the refused piece must add nothing.
  EXPECT_TRUE(shell.Await([&]() KV_NO_THREAD_SAFETY_ANALYSIS { return shell.input.size() == accepted; }));
}

TEST(ReplayStartTest, SkipsToALineOrACharacter) {
  EXPECT_EQ(ReplayStart("abc\ndef"), 4u);
  // The literal is split because a hex escape takes in every hex digit that follows, so "\xbfabc"
  // would be read as one escape.
  EXPECT_EQ(ReplayStart("\x80\xbf" "abc"), 2u);
  EXPECT_EQ(ReplayStart("abc"), 0u);
  EXPECT_EQ(ReplayStart(""), 0u);
}

}  // namespace
}  // namespace kelvara::terminalops
