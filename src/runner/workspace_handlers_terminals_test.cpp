// The workspace handlers in memory: terminals and watches, whose services
// send messages of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runner/scope_testing.h"
#include "runner/workspace_handlers.h"
#include "runner/workspace_handlers_fixture_testing.h"
#include "runnerproto/audit_event.h"
#include "runnerproto/permission.h"

namespace kelvara::runner {
namespace {

using runnerproto::AuditEvent;
using ::testing::ElementsAre;

// Terminal input is a row only: its half of this case is in the link tests.
TEST_F(WorkspaceHandlersTest, TerminalsAndWatchesSendTheirMessages) {
  runnerproto::TerminalOpenRequest open;
  open.scope = CompleteScope();
  open.terminal_id = "t1";
  open.cwd = "sub";
  auto opened = TerminalOpen(env_, base::Context::Background(), open);
  ASSERT_TRUE(opened) << opened.error().Text();
  // The fake emits its output inside Open, before it returns, and the handler audits the result
  // afterwards, so the output has to come first.
  EXPECT_EQ(Params<runnerproto::TerminalOutput>(Expect("terminal/output")).terminal_id, "t1");
  AuditEvent event = Params<AuditEvent>(Expect("audit/event"));
  EXPECT_EQ(event.op, "terminal_open");
  // The path is the directory the service answered with, not the requested "sub": the fake puts
  // "/work/" in front of it.
  EXPECT_EQ(event.path, "/work/sub");
  // Details are text, so the fake's pid 4242 is compared as "4242".
  EXPECT_EQ(event.details, (std::map<std::string, std::string>{{"buffer_replay", "false"},
                                                               {"cwd", "/work/sub"},
                                                               {"pid", "4242"},
                                                               {"terminal_id", "t1"}}));

  runnerproto::TerminalCloseRequest close;
  close.scope = CompleteScope();
  close.terminal_id = "t1";
  close.kill = true;
  ASSERT_TRUE(TerminalClose(env_, base::Context::Background(), close));
  event = Params<AuditEvent>(Expect("audit/event"));
  EXPECT_EQ(event.op, "terminal_close");
  // "kill" repeats the request, while "closed" comes from the service's answer.
  EXPECT_EQ(event.details,
            (std::map<std::string, std::string>{{"closed", "true"}, {"kill", "true"}, {"terminal_id", "t1"}}));
  // FakeTerminals::Close records nothing, so the open stands alone although both calls reached the
  // service.
  EXPECT_THAT(seen_.Calls(), ElementsAre("terminal.open"));

  runnerproto::WatchStartRequest watch;
  watch.watch_id = "w1";
  auto started = WatchStart(env_, base::Context::Background(), watch);
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->started);
  // The fake emits this change inside Start, so it has been sent by the time WatchStart returns.
  EXPECT_EQ(Params<runnerproto::WorkspaceChanged>(Expect("workspace/changed")).watch_id, "w1");
}

}  // namespace
}  // namespace kelvara::runner
