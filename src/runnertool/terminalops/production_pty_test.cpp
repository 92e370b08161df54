/*
 * Drives the terminal service with real /bin/sh processes: a test opens a terminal, types lines
 * ending in a carriage return and watches the recorded output or exit. The fixture gives each test
 * its own temporary directory and service, and each opening its own recorder. A separate test uses
 * the pseudo-terminal directly to check a start that fails.
 */
#include "runnertool/terminalops/production_pty.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "runnertool/terminalops/fake_pty_test_util.h"
#include "runnertool/terminalops/service.h"

namespace kelvara::terminalops {
namespace {

using ::testing::HasSubstr;

runnerproto::ExecutionScope Scope() {
  runnerproto::ExecutionScope s;
  s.workspace_id = "ws";
  s.chat_id = "chat";
  return s;
}

// Real shells on real pseudo-terminals, through the service.
class RealTerminal : public ::testing::Test {
 protected:
  RealTerminal() {
    auto dir = platform::DefaultFileSystem().MkdirTemp("", "kelvara-pty-*");
    root_ = dir.value_or("");
    service_ = New({[](Settings& s) { s.shell = "/bin/sh"; }});
  }
  // The service goes first: its destructor kills the live terminals and waits for their tasks, so
  // no read loop still emits into a recorder when the directory is removed.
  ~RealTerminal() override {
    service_.reset();
    (void)platform::DefaultFileSystem().RemoveAll(root_);
  }
  void Open(Recorder& rec, std::string id = "t1") {
    runnerproto::TerminalOpenRequest req;
    req.scope = Scope();
    req.lease = runnerproto::CapabilityLease{};
    req.lease->lease_id = "l";
    req.lease->capabilities = std::vector<std::string>{"terminal.open"};
    req.lease->scope = Scope();
    req.lease->expires_at = base::Time::Now().Add(base::kHour);
    req.project.workdir_hint = root_;
    req.terminal_id = id;
    req.cols = 100;
    req.rows = 30;
    auto r = service_->Open(base::Context::Background(), req, rec.Emit());
    ASSERT_TRUE(r && r->result.ok) << (r ? r->result.error : r.error().Text());
    EXPECT_GT(r->pid, 0);
  }
  void Type(std::string_view text, std::string id = "t1") {
    runnerproto::TerminalInput in;
    in.scope = Scope();
    in.terminal_id = id;
    in.data = std::vector<std::uint8_t>(text.begin(), text.end());
    // Success means only that the text was queued; a separate task writes it to the terminal.
    ASSERT_TRUE(service_->Input(base::Context::Background(), in));
  }
  // Waits until the output holds `text`.
  bool Shows(Recorder& rec, std::string_view text) {
    for (std::size_t want = 1;; ++want) {
      if (!rec.AwaitOutput(want)) return false;
      if (rec.output().find(text) != std::string::npos) return true;
      // After a miss the loop's increment asks for one more than was searched: with 40 bytes seen,
      // the next round awaits 41. The whole output is searched again, so text split over two reads
      // is still found.
      want = rec.output().size();
    }
  }
  runnerproto::TerminalCloseResponse Close(bool kill) {
    runnerproto::TerminalCloseRequest req;
    req.scope = Scope();
    req.terminal_id = "t1";
    req.kill = kill;
    return service_->Close(base::Context::Background(), req).value();
  }

  // Each recorder has its own allocation, so a returned reference stays valid when the vector
  // grows.
  Recorder& Rec() { return *recorders_.emplace_back(std::make_unique<Recorder>()); }

  std::string root_;
  std::vector<std::unique_ptr<Recorder>> recorders_;  // outlive the service's emitters
  std::shared_ptr<Service> service_;
};

TEST_F(RealTerminal, EchoesAndResizes) {
  Recorder& rec = Rec();
  Open(rec);
  Type("echo \"$KELVARA_TERMINAL:$TERM\"; stty size\r");
  // The terminal also echoes the typed line, but with the variables unexpanded, so this text can
  // come only from the shell. The size reads rows first: 100 columns by 30 rows prints as "30
  // 100".
  EXPECT_TRUE(Shows(rec, "1:xterm-256color\r\n30 100\r\n")) << rec.output();
  runnerproto::TerminalResize size;
  size.scope = Scope();
  size.terminal_id = "t1";
  size.cols = 132;
  size.rows = 43;
  ASSERT_TRUE(service_->Resize(base::Context::Background(), size));
  Type("stty size\r");
  EXPECT_TRUE(Shows(rec, "43 132\r\n")) << rec.output();
}

TEST_F(RealTerminal, ReportsHowTheShellEnded) {
  {
    Recorder& rec = Rec();
    Open(rec);
    Type("exit 3\r");
    // The service forgets the id before it reports the exit, so the next Open of "t1" starts a new
    // shell instead of attaching to this one.
    ASSERT_TRUE(rec.AwaitExit());
    EXPECT_THAT(rec.exits(), ::testing::ElementsAre("exited 3"));
  }
  {
    Recorder& rec = Rec();
    Open(rec);
    EXPECT_TRUE(Close(true).closed);
    ASSERT_TRUE(rec.AwaitExit());
    EXPECT_THAT(rec.exits(), ::testing::ElementsAre("killed -1"));
  }
  {
    Recorder& rec = Rec();
    Open(rec);
    Type("echo ready\r");
    ASSERT_TRUE(Shows(rec, "ready\r\n"));
    EXPECT_TRUE(Close(false).closed);  // the hang-up ends the shell
    ASSERT_TRUE(rec.AwaitExit());
    ASSERT_EQ(rec.exits().size(), 1u);
    EXPECT_THAT(rec.exits()[0], HasSubstr("closed"));
  }
  ASSERT_TRUE(service_->Shutdown(base::Context::Background()));
}

TEST(ProductionPTYTest, StartFailsForAMissingProgram) {
  auto pty = NewProductionPTY();
  ASSERT_TRUE(pty);
  // The path has a slash, so no lookup takes place and the failure comes from the spawn itself.
  auto cmd = (*pty)->Command("/nonexistent/shell", {});
  base::Status st = cmd->Start();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("fork/exec /nonexistent/shell"));
  EXPECT_EQ(cmd->Pid(), 0);
  EXPECT_TRUE((*pty)->Close());
}

}  // namespace
}  // namespace kelvara::terminalops
