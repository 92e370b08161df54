// The workspace handlers in memory: asking the engine for permission.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "runner/request_routing.h"
#include "runner/scope_testing.h"
#include "runner/workspace_handlers.h"
#include "runner/workspace_handlers_fixture_testing.h"
#include "runnerproto/audit_event.h"
#include "runnerproto/permission.h"

namespace kelvara::runner {
namespace {

using runnerproto::AuditEvent;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Takes FsWrite through the permission round trip in memory: the port stands for the engine, the
// fake file service shows whether and with which lease it was called, and the emitted audit event
// closes each write. The tests cover a grant, a rejection, the conditions under which a request
// asks at all, and a notification, which must not wait. Except in the grant test, the port's
// answer is set with Answer where one is needed.
TEST_F(WorkspaceHandlersTest, AskWithoutLeaseRaisesPermissionRequestAndUsesTheGrant) {
  files_->write_answer.file.result.ok = true;
  files_->write_answer.file.path = "src/a.txt";
  files_->write_answer.file.result.audit_id = "audit_from_service";
  bool service_untouched_when_asked = false;
  port_.answer = [&](const base::Context&) {
    // Has to be sampled while the question is open, since by the time FsWrite returns the service
    // has been called.
    service_untouched_when_asked = seen_.Calls().empty();
    return base::Result<std::string>(Grant(LeaseFor("fs.write", CompleteScope())));
  };
  auto resp = FsWrite(env_, base::Context::Background(), AskingWrite());
  ASSERT_TRUE(resp) << resp.error().Text();

  EXPECT_THAT(port_.Methods(), ElementsAre("permission/request"));
  EXPECT_TRUE(service_untouched_when_asked);
  auto payload = port_.LastPayload();
  EXPECT_EQ(payload.scope, CompleteScope());
  EXPECT_EQ(payload.chat_id, "chat");
  EXPECT_EQ(payload.tool_name, "fs.write");
  EXPECT_EQ(payload.tool_title, "Write file");
  EXPECT_EQ(payload.description, "src/a.txt");
  ASSERT_EQ(payload.options.size(), 2u);
  EXPECT_EQ(payload.options[0].id, "allow_once");
  EXPECT_EQ(payload.options[1].id, "reject_once");
  ASSERT_TRUE(payload.operation);
  EXPECT_EQ(payload.operation->capability, "fs.write");

  EXPECT_TRUE(resp->file.result.ok);
  EXPECT_THAT(seen_.Calls(), ElementsAre("fs.write src/a.txt"));
  ASSERT_TRUE(seen_.Lease());
  // The request carried no lease, so the one the service sees must be the lease from the engine's
  // grant.
  EXPECT_EQ(seen_.Lease()->lease_id, "lease-granted");

  AuditEvent event = Params<AuditEvent>(Expect("audit/event"));
  EXPECT_EQ(event.op, "file_write");
  EXPECT_EQ(event.status, "success");
  EXPECT_EQ(event.path, "src/a.txt");
  // When the service supplies an audit id, the event and the response both keep it.
  EXPECT_EQ(event.audit_id, "audit_from_service");
  EXPECT_EQ(resp->file.result.audit_id, "audit_from_service");
}

TEST_F(WorkspaceHandlersTest, RejectedAnswerIsAnOrdinaryDeniedResponse) {
  Answer(std::string(kReject));
  auto resp = FsWrite(env_, base::Context::Background(), AskingWrite());
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_FALSE(resp->file.result.ok);
  EXPECT_EQ(resp->file.result.error, "permission denied");
  EXPECT_EQ(resp->file.result.error_code, "capability_denied");
  // The service never answered, so the path is the one from the request.
  EXPECT_EQ(resp->file.path, "src/a.txt");
  EXPECT_TRUE(seen_.Calls().empty());

  AuditEvent event = Params<AuditEvent>(Expect("audit/event"));
  EXPECT_EQ(event.status, "denied");
  EXPECT_EQ(event.error_message, "permission denied");
  EXPECT_EQ(event.path, "src/a.txt");
  EXPECT_EQ(event.details, (std::map<std::string, std::string>{{"error_code", "capability_denied"}}));
  // With no service answer to take an id from, the handler supplies one, and the response and the
  // event must share it.
  EXPECT_EQ(resp->file.result.audit_id, event.audit_id);
  EXPECT_THAT(event.audit_id, StartsWith("audit_"));
}

TEST_F(WorkspaceHandlersTest, OnlyAnAskingRequestWithoutLeaseAsks) {
  struct Case {
    const char* mode;
    bool with_lease;
    bool asks;
  };
  // The mode is trimmed but matched by case: " ask " asks and "ASK" does not. A lease already on
  // the request stops the question even in "ask" mode.
  const Case cases[] = {
      {"ask", true, false}, {"ASK", false, false}, {"", false, false}, {" ask ", false, true}, {"ask", false, true},
  };
  files_->write_answer.file.result.ok = true;
  // With a standing rejection, a row that asks ends refused and a row that does not gets the
  // service's ok, so ok is the opposite of asks.
  Answer(std::string(kReject));
  for (const Case& c : cases) {
    // The port's list grows over the whole loop, so each row compares against its own starting
    // count.
    const size_t asked_before = port_.Methods().size();
    runnerproto::FSWriteRequest req = AskingWrite();
    req.permission_mode = c.mode;
    CapabilityLease carried;
    carried.lease_id = "lease-carried";  // checked by the service, not here
    if (c.with_lease) req.request.lease = carried;
    auto resp = FsWrite(env_, base::Context::Background(), req);
    ASSERT_TRUE(resp);
    EXPECT_EQ(port_.Methods().size(), asked_before + (c.asks ? 1 : 0)) << c.mode;
    // Refused and performed writes both audit; taking the event here keeps it out of the next row.
    Expect("audit/event");
    EXPECT_EQ(resp->file.result.ok, !c.asks) << c.mode;
    if (c.with_lease) {
      EXPECT_EQ(seen_.Lease()->lease_id, "lease-carried");
    }
  }
}

TEST_F(WorkspaceHandlersTest, NotificationNeverWaitsForAnAnswer) {
  auto resp = FsWrite(env_, WithNotificationContext(base::Context::Background()), AskingWrite());
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->file.result.error, "permission request failed");
  EXPECT_EQ(resp->file.result.error_code, "capability_denied");
  // No answer is prepared because the port must not be reached at all: the context's notification
  // mark decides before anything is sent.
  EXPECT_TRUE(port_.Methods().empty());
  EXPECT_EQ(Params<AuditEvent>(Expect("audit/event")).status, "denied");
}

}  // namespace
}  // namespace kelvara::runner
