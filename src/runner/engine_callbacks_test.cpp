/*
 * Runs engine callbacks over a fake link, with the test body playing the engine: it reads the
 * request from the wire, then answers, refuses, cancels or drops the link. A blocking Call sits on
 * the AsyncCall thread meanwhile, and Get joins that thread before the outcome is checked. The
 * fixture shares one link, outbox set, emitter and admission counter between the calls of a test.
 * The cases cover result decoding, error passing, withdrawal of abandoned requests, waiting for a
 * transport, and the ordering of some callbacks behind a turn's own messages.
 */
#include "runner/engine_callbacks.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/ulid.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "runner/link_testing.h"
#include "runnerproto/callbacks.h"
#include "runnerproto/permission.h"
#include "runnerproto/session_control.h"

namespace kelvara::runner {
namespace {

using ::testing::ElementsAre;

// A Call running on a task of its own.
class AsyncCall {
 public:
  AsyncCall(CallbackPort& port, base::Context ctx, std::string method, CallbackParams params,
            CallbackResult result = {}) {
    // The context, method, params and result handle are copied into the thread, while the port is
    // held by reference, so the port and the object that result points to must outlive the join.
    thread_ = std::thread([=, &port, this] { status_ = port.Call(ctx, method, params, result); });
  }
  // A failed ASSERT can leave a test before Get runs; destroying a std::thread that is still
  // joinable would terminate the whole test program.
  ~AsyncCall() {
    if (thread_.joinable()) thread_.join();
  }
  // To be called once, as a second join on the same thread throws. The join also orders the
  // thread's write of status_ before this read, so no lock is needed.
  base::Status Get() {
    thread_.join();
    return status_;
  }

 private:
  base::Status status_;
  std::thread thread_;
};

runnerproto::PermissionRequestPayload Permission(std::string turn_id) {
  runnerproto::PermissionRequestPayload p;
  p.scope.turn_id = std::move(turn_id);
  p.chat_id = "chat-1";
  p.tool_name = "edit";
  return p;
}

runnerproto::ToolExecuteRequest Tool(std::string tool, std::string turn_id) {
  runnerproto::ToolExecuteRequest r;
  r.scope.turn_id = std::move(turn_id);
  r.chat_id = "chat-1";
  r.tool_name = std::move(tool);
  return r;
}

class EngineCallbacksTest : public ::testing::Test {
 protected:
  // The count may only be read with the admission's own mutex held, since a Call on another thread
  // may be changing it.
  std::int64_t CallbacksInFlight() {
    base::MutexLock lock(admission_.Mu());
    return admission_.CallbacksLocked();
  }
  // Leaves seq unset: numbering happens on delivery, as the routing test shows when the event
  // after one token carries seq 2.
  void Token(std::string text) {
    runnerproto::TurnEvent e;
    e.turn_id = "turn-1";
    e.type = "token";
    e.token = std::move(text);
    outboxes_.Deliver(emitter_, "turn-1", e);
  }

  // Members are built in this order and destroyed in reverse, so the link, outboxes, emitter and
  // admission exist before callbacks_ receives them and are still there when it is destroyed.
  linktest::FakeLink link_;
  TurnSendTiming timing_;
  MessageEmitter emitter_{link_, timing_};
  TurnOutboxes outboxes_;
  RuntimeWorkAdmission admission_;
  EngineCallbacks callbacks_{link_, outboxes_, emitter_,
                             [this] { return admission_.BeginRuntimeCallback(); }};
};

TEST_F(EngineCallbacksTest, AnsweredCallDecodesTheResult) {
  linktest::EngineConn engine;
  link_.Connect(engine.conn);
  runnerproto::AuthorizeEvaluationRequest req;
  req.tool_call_id = "call-1";
  runnerproto::AuthorizeEvaluationResult result;
  // result is declared before the call, so it is destroyed only after the AsyncCall destructor has
  // joined the thread that may write to it.
  AsyncCall call(callbacks_, base::Context::Background(), "tool/authorizeEvaluation", req,
                 &result);
  linktest::WireMessage sent = engine.wire->OutMessage(0);
  EXPECT_EQ(sent.method, "tool/authorizeEvaluation");
  EXPECT_EQ(sent.params.text, base::Encode(req).value());
  ASSERT_TRUE(sent.id && sent.id->IsString());
  const std::string& id = sent.id->Str();
  // The prefix "callback:" has 9 characters and a ULID has 26, which gives 35. Asserting the size
  // first keeps substr(9) within the string.
  ASSERT_EQ(id.size(), 35u);
  EXPECT_EQ(id.substr(0, 9), "callback:");
  EXPECT_TRUE(base::IsULID(id.substr(9)));
  // The engine has not answered yet, so the call still holds its admission; after Get the count
  // must be back at 0.
  EXPECT_EQ(CallbacksInFlight(), 1);

  engine.Answer(*sent.id, R"({"authorized":true,"reason":"ok"})");
  ASSERT_TRUE(call.Get());
  EXPECT_TRUE(result.authorized);
  EXPECT_EQ(result.reason, "ok");
  EXPECT_EQ(CallbacksInFlight(), 0);
}

TEST_F(EngineCallbacksTest, EngineErrorIsReturnedUnchanged) {
  linktest::EngineConn engine;
  link_.Connect(engine.conn);
  AsyncCall call(callbacks_, base::Context::Background(), "session/checkpoint",
                 runnerproto::SessionCheckpointPayload{});
  linktest::WireMessage sent = engine.wire->OutMessage(0);
  engine.Refuse(*sent.id, -32000, "checkpoint refused");
  base::Status st = call.Get();
  ASSERT_FALSE(st);
  // The typed error object has to be found in the returned status, so that callers can read code
  // and message instead of parsing text.
  const base::RPCErrorObject* obj = base::As<base::RPCErrorObject>(st.error());
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->code, -32000);
  EXPECT_EQ(obj->message, "checkpoint refused");
  EXPECT_EQ(engine.wire->OutCount(), 1u) << "an error answer is never retried";
}

TEST_F(EngineCallbacksTest, CallerThatGivesUpWithdrawsTheCallback) {
  linktest::EngineConn engine;
  link_.Connect(engine.conn);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  AsyncCall call(callbacks_, ctx, "session/history/get",
                 runnerproto::SessionHistoryRequestPayload{});
  linktest::WireMessage sent = engine.wire->OutMessage(0);
  // Cancelling only after the request is on the wire matters: a context that ends earlier sends
  // nothing, and there would be no request to withdraw.
  cancel();
  base::Status st = call.Get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrContextCanceled()));
  linktest::WireMessage withdrawal = engine.wire->OutMessage(1);
  EXPECT_EQ(withdrawal.method, "request/cancel");
  // Without an id the withdrawal is a JSON-RPC notification, so no answer to it is awaited. The
  // request it concerns is named in params, by the same id string that went out with message 0.
  EXPECT_FALSE(withdrawal.id.has_value());
  EXPECT_EQ(withdrawal.params.text,
            R"({"request_id":{"kind":"string","value":")" + sent.id->Str() + R"("}})");
  EXPECT_EQ(CallbacksInFlight(), 0);
}

TEST_F(EngineCallbacksTest, EndedContextSendsNothing) {
  linktest::EngineConn engine;
  link_.Connect(engine.conn);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // Called directly on the test thread, because a Call with an ended context must return without
  // any answer from the engine.
  base::Status st = callbacks_.Call(ctx, "session/checkpoint",
                                    runnerproto::SessionCheckpointPayload{}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context canceled");
  EXPECT_EQ(engine.wire->OutCount(), 0u);
}

TEST_F(EngineCallbacksTest, WaitsForATransportThatArrivesLate) {
  runnerproto::ReportEvaluationFailureResult result;
  // Set to true beforehand so that a decoder which reset the target on null would be noticed.
  result.recorded = true;
  AsyncCall call(callbacks_, base::Context::Background(), "session/provider-event",
                 runnerproto::ProviderEventPayload{}, &result);
  linktest::EngineConn engine;
  // The call's thread may reach its wait before or after this connect; both orders must lead to
  // the same request being sent.
  link_.Connect(engine.conn);
  linktest::WireMessage sent = engine.wire->OutMessage(0);
  EXPECT_EQ(sent.method, "session/provider-event");
  engine.Answer(*sent.id, "null");
  EXPECT_TRUE(call.Get());
  EXPECT_TRUE(result.recorded) << "a null result leaves the target alone";
}

TEST_F(EngineCallbacksTest, NoTransportInTime) {
  // The short limit lets the wait run out within the test, giving the connection-lost error.
  link_.SetAwaitLimit(std::chrono::milliseconds(20));
  base::Status st = callbacks_.Call(base::Context::Background(), "session/checkpoint",
                                    runnerproto::SessionCheckpointPayload{}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrRunnerConnectionLost()));
  EXPECT_EQ(CallbacksInFlight(), 0);

  // With the long limit restored, the second failure can't come from a timeout. The caller's own
  // context is still alive, so the "context canceled" text must stem from the link's base context.
  link_.SetAwaitLimit(kTransportWaitLimit);
  link_.EndBase();  // the Client is closing
  st = callbacks_.Call(base::Context::Background(), "session/checkpoint",
                       runnerproto::SessionCheckpointPayload{}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context canceled");
}

TEST_F(EngineCallbacksTest, OnlyPermissionsAndCreateChatFollowTheTurnStream) {
  outboxes_.Open("turn-1", "d1");
  struct Case {
    std::string method;
    CallbackParams params;
    bool routed;
  };
  // Routing needs the right method, the matching payload type and the exact id of an open turn; a
  // tool call must also be create_chat. Only turn-1 is open, so "turn-2" finds no outbox, and "
  // turn-1" fails because ids are not trimmed.
  const std::vector<Case> cases = {
      {"permission/request", Permission("turn-1"), true},
      {"permission/request", Permission(" "), false},
      {"permission/request", Permission("turn-2"), false},
      {"permission/request", Permission(" turn-1"), false},
      {"permission/request", runnerproto::SessionCheckpointPayload{}, false},
      {"tool/execute", Tool("create_chat", "turn-1"), true},
      {"tool/execute", Tool("fs_read", "turn-1"), false},
      {"tool/execute", Permission("turn-1"), false},
      {"mcp/tool/call", Tool("create_chat", "turn-1"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(callbacks_.BoundaryOutbox(c.method, c.params) != nullptr, c.routed) << c.method;
  }
}

TEST_F(EngineCallbacksTest, RoutedCallbackFollowsTheTurnsMessagesAndOneBoundary) {
  linktest::EngineConn engine;
  link_.Connect(engine.conn);
  outboxes_.Open("turn-1", "d1");
  Token("a");
  AsyncCall call(callbacks_, base::Context::Background(), "tool/execute",
                 Tool("create_chat", "turn-1"));
  // Message 0 is the token with seq 1, message 1 the boundary with seq 2, and the request comes
  // third. Waiting for index 2 means that the two earlier ones can be read below.
  linktest::WireMessage request = engine.wire->OutMessage(2);
  engine.Answer(*request.id, R"({"ok":true})");
  ASSERT_TRUE(call.Get());
  std::vector<std::string> methods;
  for (std::size_t i = 0; i < 3; ++i) methods.push_back(engine.wire->OutMessage(i).method);
  EXPECT_THAT(methods, ElementsAre("turn/update", "turn/update", "tool/execute"));
  auto boundary =
      base::Decode<runnerproto::TurnEvent>(engine.wire->OutMessage(1).params.text).value();
  EXPECT_EQ(boundary.type, "response_boundary");
  EXPECT_EQ(boundary.seq.value, 2);
}

// The blocked Call must outlive its first connection and ask again on the next one, without adding
// another boundary to the turn.
TEST_F(EngineCallbacksTest, PermissionRequestSurvivesALostLink) {
  auto first = std::make_unique<linktest::EngineConn>();
  link_.Connect(first->conn);
  outboxes_.Open("turn-1", "d1");
  runnerproto::PermissionRequestResult result;
  AsyncCall call(callbacks_, base::Context::Background(), "permission/request",
                 Permission("turn-1"), &result);
  linktest::WireMessage boundary = first->wire->OutMessage(0);
  linktest::WireMessage lost = first->wire->OutMessage(1);
  EXPECT_EQ(boundary.method, "turn/update");
  EXPECT_EQ(lost.method, "permission/request");

  // The link drops; its clean-up detaches the outboxes; a new link comes
  // and the engine attaches the turn again.
  first->Drop();
  link_.Disconnect(first->conn);
  outboxes_.DetachAll();
  linktest::EngineConn second;
  link_.Connect(second.conn);
  runnerproto::TurnAttachRequest attach;
  attach.turn_id = "turn-1";
  attach.dispatch_digest = "d1";
  // The engine already holds the boundary, which was seq 1, so the attach has nothing to replay
  // and the first message on the new link is the repeated request.
  attach.after_seq = 1;
  runnerproto::TurnDispatchReceipt receipt;
  receipt.turn_id = "turn-1";
  receipt.dispatch_digest = "d1";
  receipt.state = "running";
  base::Result<runnerproto::TurnAttachResult> attached = outboxes_.AttachTurn(
      emitter_, attach,
      [&](std::string_view) -> base::Result<std::optional<runnerproto::TurnDispatchReceipt>> {
        return receipt;
      });
  ASSERT_TRUE(attached);
  EXPECT_TRUE(attached->attached);

  linktest::WireMessage again = second.wire->OutMessage(0);
  EXPECT_EQ(again.method, "permission/request");
  // The repeat is a new JSON-RPC request with its own id, while its params are the same bytes as
  // before.
  EXPECT_NE(again.id->Str(), lost.id->Str());
  EXPECT_EQ(again.params.text, lost.params.text);
  second.Answer(*again.id, R"({"outcome":"selected","option_id":"allow_once"})");
  ASSERT_TRUE(call.Get());
  EXPECT_EQ(second.wire->OutCount(), 1u) << "no second boundary";
  // A second boundary would have moved last_seq to 2.
  EXPECT_EQ(outboxes_.Find("turn-1")->State().last_seq, 1);
}

TEST_F(EngineCallbacksTest, OtherCallbacksFailWithTheLink) {
  linktest::EngineConn engine;
  link_.Connect(engine.conn);
  AsyncCall call(callbacks_, base::Context::Background(), "mcp/tool/call",
                 runnerproto::RemoteMCPToolCallRequest{});
  // Waiting for the request makes the drop hit a call that is already pending on this connection,
  // rather than one still looking for a transport.
  engine.wire->OutMessage(0);
  engine.Drop();
  base::Status st = call.Get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrRPCConnClosed()));
}

TEST_F(EngineCallbacksTest, WithdrawalsArePublishedOnceEach) {
  linktest::EngineConn engine;
  std::set<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    const std::string id = "callback:" + base::NewULID();
    ids.insert(id);
    // The connection is passed in directly and was not given to link_, so the withdrawal must go
    // to the connection that carried the request.
    callbacks_.WithdrawCallback(engine.conn, id);
  }
  std::set<std::string> published;
  for (std::size_t i = 0; i < 10; ++i) {
    auto cancel = base::Decode<runnerproto::CancelRequest>(engine.wire->OutMessage(i).params.text);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->request_id.kind, "string");
    published.insert(cancel->request_id.value);
  }
  // Ten messages were read and ten distinct ids went in, so a repeated id would leave the
  // published set one short. The order of publishing is left open.
  EXPECT_EQ(published, ids);
}

TEST_F(EngineCallbacksTest, APublisherEndsWithItsLink) {
  auto first = std::make_unique<linktest::EngineConn>();
  first->Drop();
  callbacks_.WithdrawCallback(first->conn, "callback:lost");
  // Lets the publisher of the dropped connection finish first, so the next withdrawal has to get
  // through after that one has ended.
  callbacks_.WaitForPublisher();
  linktest::EngineConn second;
  callbacks_.WithdrawCallback(second.conn, "callback:next");
  auto cancel = base::Decode<runnerproto::CancelRequest>(second.wire->OutMessage(0).params.text);
  ASSERT_TRUE(cancel);
  // The first message on the new connection is the new id; "callback:lost" is not carried over.
  EXPECT_EQ(cancel->request_id.value, "callback:next");
}

}  // namespace
}  // namespace kelvara::runner
