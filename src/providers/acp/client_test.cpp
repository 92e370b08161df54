/*
 * Runs the Client against real pipes, with each test playing the agent by hand: it writes raw
 * lines to agent_out_, reads what the client sent through agent_lines_, and looks at queues,
 * counters and captured log records. Calls that block run in a TaskGroup while the test thread
 * supplies the answer, and their results are read only after Wait. Tests that check what the
 * reader did with its input first close the agent's end or take a later message, so that the read
 * task is known to have got that far. The last part checks message classification without a
 * client.
 */
#include "providers/acp/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/task.h"
#include "logging/capturing_handler_testing.h"
#include "platform/fd.h"
#include "platform/signals.h"
#include "providers/acp/line_reader.h"

namespace kelvara::acp {
namespace {

using ::testing::HasSubstr;

// A Client over two pipes; the test plays the agent on the other ends.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a pipe whose reader has gone raises SIGPIPE, which by default would end the whole
    // test process; ignored, it becomes an ordinary write error.
    platform::IgnoreSigpipe();
    Open(0);
  }

  // A capacity of 0 selects the client's default. Calling this again replaces the pipes and the
  // client, as the queue-of-one test does.
  void Open(int incoming_capacity) {
    auto to_agent = platform::MakePipe();
    auto from_agent = platform::MakePipe();
    ASSERT_TRUE(to_agent && from_agent);
    agent_in_ = std::make_unique<FdInputStream>(std::move(to_agent->read));
    agent_out_ = std::move(from_agent->write);
    agent_lines_ = std::make_unique<LineReader>(*agent_in_, logging::Logger());
    client_ = Client::NewClientWithConfig(std::make_unique<FdOutputStream>(std::move(to_agent->write)),
                                          std::make_unique<FdInputStream>(std::move(from_agent->read)),
                                          logging::Logger(logs_), incoming_capacity, 0);
    client_->Start();
  }

  // Writes raw bytes as the agent.
  void AgentWrite(std::string_view bytes) { ASSERT_TRUE(platform::WriteAll(agent_out_.Get(), bytes)); }
  // Closing the only write end gives the client its end of stream. Without this or a Stop the read
  // task keeps running and AwaitReadEnd would not return.
  void AgentEnd() { agent_out_.Reset(); }
  // The next line the client wrote.
  std::string ClientLine() {
    auto eof = agent_lines_->Next(base::Context::Background());
    EXPECT_TRUE(eof);
    return std::string(agent_lines_->Text());
  }
  // Blocks until a message arrives. If the queue closes instead, the expectation fails and an
  // empty Request lets the test run on to report more.
  Request NextIncoming() {
    auto msg = client_->Incoming().Take(base::Context::Background());
    EXPECT_TRUE(msg && *msg && (*msg)->request);
    return msg && *msg && (*msg)->request ? *(*msg)->request : Request{};
  }
  // Waits for the read task to end, so every line written has been read.
  void AwaitReadEnd() { client_->ReadDone().Wait(base::Context::Background()); }
  std::vector<std::string> Warnings() {
    std::vector<std::string> out;
    for (const auto& r : logs_->Records()) {
      if (r.level == logging::Level::kWarn) out.push_back(r.message);
    }
    return out;
  }
  std::optional<logging::Value> Attr(const logging::Record& r, std::string_view key) {
    for (const auto& a : r.attrs) {
      if (a.key == key) return a.value;
    }
    return std::nullopt;
  }

  std::shared_ptr<logging::logtest::CapturingHandler> logs_ =
      std::make_shared<logging::logtest::CapturingHandler>();
  std::unique_ptr<FdInputStream> agent_in_;
  platform::Fd agent_out_;
  std::unique_ptr<LineReader> agent_lines_;
  // Declared last and so destroyed first: the client stops its reader while the test's pipe ends
  // and the log handler still exist.
  std::unique_ptr<Client> client_;
};

TEST_F(ClientTest, IdsStartAtOneAndAFailedEncodingUsesItsId) {
  auto first = client_->Send("a", std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 1);
  // The id is taken before the params are looked at, so this failure uses up 2 and the wire shows
  // 1 followed by 3.
  auto failed = client_->Send("b", base::Result<std::string>(base::Unexpected("bad value")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "marshal params: bad value");
  auto third = client_->Send("c", std::string(R"({"x":1})"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->id, 3);
  EXPECT_EQ(ClientLine(), R"({"jsonrpc":"2.0","id":1,"method":"a"})");
  EXPECT_EQ(ClientLine(), R"({"jsonrpc":"2.0","id":3,"method":"c","params":{"x":1}})");
}

TEST_F(ClientTest, FramingSkipsBlankAndGarbageLinesWithoutASequence) {
  AgentWrite("{\"jsonrpc\":\"2.0\",\"method\":\"one\"}\r\n");
  AgentWrite("\n\r\nnot json at all\n{\"id\":4}\n[1,2]\n");
  AgentWrite("{\"jsonrpc\":\"2.0\",\"method\":\"two\"}\n");
  // No newline here: the end of the stream completes the line, and it is still delivered as
  // message 3.
  AgentWrite("{\"jsonrpc\":\"2.0\",\"method\":\"partial\"}");
  AgentEnd();
  // Blank lines and the three unusable ones take no number, so the valid messages are numbered 1,
  // 2 and 3 without gaps.
  const std::vector<std::pair<std::string, std::int64_t>> want = {{"one", 1}, {"two", 2}, {"partial", 3}};
  for (const auto& [method, seq] : want) {
    Request r = NextIncoming();
    EXPECT_EQ(r.method, method);
    EXPECT_EQ(r.read_seq, seq);
    EXPECT_FALSE(r.id.has_value());
  }
  // The error queue is filled as the read task ends, so it is inspected only after this wait.
  AwaitReadEnd();
  auto err = client_->Errors().TryTake();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->SameAs(base::ErrEOF()));
  // A closed and drained queue gives a successful result holding no message, which is how a
  // consumer learns that the stream is over.
  EXPECT_EQ(client_->Incoming().Take(base::Context::Background()).value(), std::nullopt);

  std::vector<std::string> previews;
  for (const auto& r : logs_->Records()) {
    if (r.message == "failed to parse message") previews.push_back(Attr(r, "preview")->string_value());
  }
  // Blank lines are missing here because they are skipped before parsing and so leave no warning.
  EXPECT_THAT(previews, ::testing::ElementsAre("not json at all", "{\"id\":4}", "[1,2]"));
}

TEST_F(ClientTest, PreviewOfAnUnparsableLineIsCut) {
  // 600 bytes is more than the 512 kept for a preview, while line_bytes still reports the full
  // length.
  AgentWrite(std::string(600, 'x') + "\n");
  AgentEnd();
  AwaitReadEnd();
  const auto records = logs_->Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].message, "failed to parse message");
  EXPECT_EQ(Attr(records[0], "line_bytes")->int64_value(), 600);
  EXPECT_EQ(Attr(records[0], "preview")->string_value(), std::string(512, 'x'));
}

TEST_F(ClientTest, ResponseIdsMustBeNumbers) {
  auto sent = client_->Send("x", std::nullopt);
  ASSERT_TRUE(sent);
  // The text "1" is refused even though request 1 is pending, since only JSON numbers are matched.
  // The next line's 1.0 is a number and converts to 1.
  AgentWrite(R"({"jsonrpc":"2.0","id":"1","result":{"from":"string"}})" "\n");
  AgentWrite(R"({"jsonrpc":"2.0","id":1.0,"method":"ignored","result":{"from":"float"}})" "\n");
  auto resp = client_->WaitForCallResponse(base::Context::Background(), *sent->responses);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->result.text, R"({"from":"float"})");
  // The refused response was a well-formed message and took number 1, so this one is 2.
  EXPECT_EQ(resp->read_seq, 2);
  EXPECT_THAT(Warnings(), ::testing::ElementsAre("response with invalid id"));
  client_->RemovePending(sent->id);
}

TEST_F(ClientTest, ReusedIdsAreDroppedOrEchoed) {
  auto sent = client_->Send("x", std::nullopt);
  ASSERT_TRUE(sent);
  EXPECT_THAT(ClientLine(), HasSubstr(R"("method":"x")"));
  AgentWrite(R"({"jsonrpc":"2.0","id":1,"result":1})" "\n");
  // The call's queue holds one response and nobody has taken the first yet, so this second one is
  // dropped with the "response channel full" warning.
  AgentWrite(R"({"jsonrpc":"2.0","id":1,"result":2})" "\n");
  // Two agent requests with one id, each answered with that id.
  AgentWrite(R"({"jsonrpc":"2.0","id":5,"method":"fs/read_text_file"})" "\n");
  // Request ids belong to whoever sends them, so the client does not compare the agent's ids with
  // each other or with its own.
  AgentWrite(R"({"jsonrpc":"2.0","id":5,"method":"fs/read_text_file"})" "\n");
  for (int i = 0; i < 2; ++i) {
    Request r = NextIncoming();
    ASSERT_TRUE(client_->Respond(r.id, std::nullopt, std::nullopt));
    EXPECT_EQ(ClientLine(), R"({"jsonrpc":"2.0","id":5,"result":{}})");
  }
  auto resp = client_->WaitForCallResponse(base::Context::Background(), *sent->responses);
  ASSERT_TRUE(resp);
  // The first response wins; the duplicate did not replace it.
  EXPECT_EQ(resp->result.text, "1");
  client_->RemovePending(sent->id);
  // A response for a call already answered and released.
  AgentWrite(R"({"jsonrpc":"2.0","id":1,"result":3})" "\n");
  // Ending the stream makes sure the late response has been read before the warnings are compared.
  AgentEnd();
  AwaitReadEnd();
  EXPECT_THAT(Warnings(),
              ::testing::ElementsAre("response channel full", "response for unknown request"));
}

TEST_F(ClientTest, AgentRequestIdZeroAndOtherIdsAreEchoedAsDecoded) {
  struct Case {
    std::string id;
    std::string echoed;
  };
  // An agent's id is returned as the same JSON value. 7.5 stays 7.5 here, whereas an id on a
  // response to us would be truncated to 7.
  for (const Case& c : {Case{"0", "0"}, Case{"\"abc\"", "\"abc\""}, Case{"7.5", "7.5"}}) {
    AgentWrite(R"({"jsonrpc":"2.0","id":)" + c.id + R"(,"method":"session/request_permission"})" "\n");
    Request r = NextIncoming();
    ASSERT_TRUE(r.id.has_value()) << c.id;
    ASSERT_TRUE(client_->Respond(r.id, std::string(R"({"outcome":{"outcome":"cancelled","optionId":""}})"),
                                 std::nullopt));
    EXPECT_EQ(ClientLine(), R"({"jsonrpc":"2.0","id":)" + c.echoed +
                                R"(,"result":{"outcome":{"outcome":"cancelled","optionId":""}}})");
  }
  AgentWrite(R"({"jsonrpc":"2.0","id":0,"method":"x"})" "\n");
  Request r = NextIncoming();
  ASSERT_TRUE(client_->Respond(r.id, std::nullopt, RPCError{-32601, "Method not found", {}}));
  // With an error the result member is left out, and so is data when none was given.
  EXPECT_EQ(ClientLine(), R"({"jsonrpc":"2.0","id":0,"error":{"code":-32601,"message":"Method not found"}})");
}

TEST(RPCErrorTest, TextShowsDataWhenPresentEvenNull) {
  EXPECT_EQ(MakeRPCError({-32602, "bad", {}}).Text(), "RPC error -32602: bad");
  // A JSON null counts as data that is present, unlike data that was left out.
  EXPECT_EQ(MakeRPCError({-32602, "bad", base::RawJSON("null")}).Text(),
            "RPC error -32602: bad (data: null)");
  EXPECT_EQ(MakeRPCError({1, "m", base::RawJSON(R"({"a":1})")}).Text(), R"(RPC error 1: m (data: {"a":1}))");
}

TEST_F(ClientTest, CallReturnsResultOrTheRPCError) {
  base::TaskGroup tasks;
  // Both start as errors, so a call that never stored its result would fail the checks.
  base::Result<base::RawJSON> ok = base::Unexpected("unset"), failed = base::Unexpected("unset");
  tasks.Go([&] { ok = client_->Call(base::Context::Background(), "a", std::nullopt); });
  // Reading the request first guarantees that id 1 is registered before the agent answers it.
  EXPECT_THAT(ClientLine(), HasSubstr(R"("id":1)"));
  AgentWrite(R"({"jsonrpc":"2.0","id":1,"result":null})" "\n");
  tasks.Wait();
  ASSERT_TRUE(ok);
  // A null result is a success and comes back as the text null.
  EXPECT_EQ(ok->text, "null");
  tasks.Go([&] { failed = client_->Call(base::Context::Background(), "b", std::nullopt); });
  EXPECT_THAT(ClientLine(), HasSubstr(R"("id":2)"));
  AgentWrite(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"auth","data":null}})" "\n");
  tasks.Wait();
  ASSERT_FALSE(failed);
  const RPCError* rpc = base::As<RPCError>(failed.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->code, -32000);
  EXPECT_EQ(failed.error().Text(), "RPC error -32000: auth (data: null)");
  // Each Call removed its pending entry on return, the failed one included.
  EXPECT_TRUE(client_->RoutedResponseOwners().empty());
}

TEST_F(ClientTest, BarrierWaitsForTheNotificationsAheadOfTheResponse) {
  base::TaskGroup tasks;
  base::Result<Response> resp = base::Unexpected("unset");
  std::int64_t handled_at_return = -1;
  tasks.Go([&] {
    resp = client_->CallResponseWithIncomingBarrier(base::Context::Background(),
                                                    "session/set_config_option", std::nullopt);
    // Recorded in the task right after the call returns, to show how far handling had come at that
    // moment.
    handled_at_return = client_->HandledIncomingSeq();
  });
  EXPECT_THAT(ClientLine(), HasSubstr("session/set_config_option"));
  AgentWrite(R"({"jsonrpc":"2.0","method":"session/update","params":{"n":1}})" "\n"
             R"({"jsonrpc":"2.0","method":"session/update","params":{"n":2}})" "\n"
             R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
  // The response is message 3 with prev_incoming_seq 2, so the call may return only once 2 has
  // been marked. Taking the messages from the queue is not enough.
  Request first = NextIncoming();
  Request second = NextIncoming();
  EXPECT_EQ(first.read_seq, 1);
  EXPECT_EQ(second.read_seq, 2);
  client_->MarkIncomingHandled(first.read_seq);
  client_->MarkIncomingHandled(0);  // ignored
  client_->MarkIncomingHandled(second.read_seq);
  tasks.Wait();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->prev_incoming_seq, 2);
  EXPECT_GE(handled_at_return, 2);
  // Lower than the 2 already reached, so the counter must not move back.
  client_->MarkIncomingHandled(1);  // lower: changes nothing
  EXPECT_EQ(client_->HandledIncomingSeq(), 2);
  // Message numbers start at 1, so a target of 0 asks for nothing and returns at once.
  EXPECT_TRUE(client_->WaitUntilIncomingHandled(base::Context::Background(), 0));
}

TEST_F(ClientTest, BarrierGivesTheCallersErrorWhenItsContextEndsFirst) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::TaskGroup tasks;
  base::Result<Response> resp = base::Unexpected("unset");
  // The context is copied into the lambda under a new name because ctx is a structured binding,
  // which not every language version lets a lambda capture directly.
  tasks.Go([&, c = ctx] {
    resp = client_->CallResponseWithIncomingBarrier(c, "session/set_mode", std::nullopt);
  });
  EXPECT_THAT(ClientLine(), HasSubstr("session/set_mode"));
  AgentWrite(R"({"jsonrpc":"2.0","method":"session/update"})" "\n"
             R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
  NextIncoming();  // taken, never marked handled
  // The notification stays unmarked, so the barrier cannot be met. Whether the task is still
  // waiting for the response or already at the barrier, only this cancel ends it.
  cancel();
  tasks.Wait();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::ErrContextCanceled()));
}

TEST_F(ClientTest, PromptOwnershipCoversMessagesReadWhileAPromptIsOutstanding) {
  auto prompt = client_->Send("session/prompt", std::string(R"({"sessionId":"s"})"));
  ASSERT_TRUE(prompt);
  EXPECT_EQ(client_->ActivePromptID(), prompt->id);
  // The agent's request 0 is read while prompt 1 is outstanding, then the prompt is answered, then
  // a request reuses the number 1. That last line is a request, so it is queued and not matched to
  // the prompt.
  AgentWrite(R"({"jsonrpc":"2.0","id":0,"method":"fs/read_text_file"})" "\n"
             R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}})" "\n"
             R"({"jsonrpc":"2.0","id":1,"method":"fs/read_text_file"})" "\n");
  EXPECT_TRUE(NextIncoming().prompt_owned);
  EXPECT_FALSE(NextIncoming().prompt_owned);
  // The read task cleared the id when it read the response, although nobody has taken that
  // response yet.
  EXPECT_EQ(client_->ActivePromptID(), 0);
  client_->RemovePending(prompt->id);
}

TEST_F(ClientTest, LongLineWarnsAtEachDoublingThenCompletes) {
  // Slightly over 3 MiB, so the line passes the 1 MiB and 2 MiB thresholds but not 4 MiB.
  const std::string big = R"({"jsonrpc":"2.0","method":"session/update","params":{"text":")" +
                          std::string(3 << 20, 'a') + "\"}}";
  base::TaskGroup writer;
  // The line does not fit in a pipe, so writing it on the test thread would block before
  // NextIncoming could run.
  writer.Go([&] { AgentWrite(big + "\n"); });
  Request r = NextIncoming();
  writer.Wait();
  EXPECT_EQ(r.method, "session/update");
  std::vector<std::pair<std::string, std::int64_t>> seen;
  for (const auto& rec : logs_->Records()) {
    auto threshold = Attr(rec, "warn_threshold_bytes");
    // The completion record carries no threshold and shows up as 0 in the list below.
    seen.emplace_back(rec.message, threshold ? threshold->int64_value() : 0);
  }
  EXPECT_THAT(seen, ::testing::ElementsAre(
                        std::pair<std::string, std::int64_t>(
                            "large JSON-RPC stdout line still waiting for newline", 1 << 20),
                        std::pair<std::string, std::int64_t>(
                            "large JSON-RPC stdout line still waiting for newline", 2 << 20),
                        std::pair<std::string, std::int64_t>("large JSON-RPC stdout line completed", 0)));
  // The size counts the text of the line without its newline.
  EXPECT_EQ(Attr(logs_->Records().back(), "line_bytes")->int64_value(),
            static_cast<std::int64_t>(big.size()));
}

TEST_F(ClientTest, StopDuringABlockedReadWakesWaitersAndEndsTheReader) {
  auto sent = client_->Send("x", std::nullopt);
  ASSERT_TRUE(sent);
  base::TaskGroup tasks;
  base::Result<Response> waited = base::Unexpected("unset");
  base::Status barrier = base::Unexpected("unset");
  tasks.Go([&] { waited = client_->WaitForCallResponse(base::Context::Background(), *sent->responses); });
  // No message is ever sent, so a target of 5 cannot be reached and only the stop can end this
  // wait.
  tasks.Go([&] { barrier = client_->WaitUntilIncomingHandled(base::Context::Background(), 5); });
  // The tasks may or may not be waiting yet. Both orders give the same error, since a wait begun
  // after the stop finds the context already ended.
  client_->Stop();
  tasks.Wait();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().SameAs(ErrClientStopped()));
  ASSERT_FALSE(barrier);
  EXPECT_TRUE(barrier.error().SameAs(ErrClientStopped()));
  AwaitReadEnd();
  // The reader may have seen the stop before or during its read.
  if (auto err = client_->Errors().TryTake()) {
    EXPECT_THAT(err->Text(), HasSubstr("read error: "));
  }
  EXPECT_TRUE(client_->Errors().Closed());
  EXPECT_EQ(client_->Incoming().TryTake(), std::nullopt);
  EXPECT_TRUE(client_->Incoming().Closed());
  // The output is closed by now, so the request is registered, fails to write and is removed again
  // by Send itself.
  auto after = client_->Send("y", std::nullopt);
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error().Text(), HasSubstr("write request: "));
  client_->Stop();
  client_->RemovePending(sent->id);
}

TEST_F(ClientTest, AQueuedResponseIsStillDeliveredAfterStop) {
  auto sent = client_->Send("x", std::nullopt);
  ASSERT_TRUE(sent);
  AgentWrite(R"({"jsonrpc":"2.0","id":1,"result":"late"})" "\n"
             R"({"jsonrpc":"2.0","method":"after"})" "\n");
  NextIncoming();  // the response, read before it, is routed
  // The response has been handed over but the call has not released its entry, so its owner signal
  // is listed.
  EXPECT_EQ(client_->RoutedResponseOwners().size(), 1u);
  client_->Stop();
  // The queue is looked at before the stopped context, so the response that arrived in time is
  // returned instead of the stop error.
  auto resp = client_->WaitForCallResponse(base::Context::Background(), *sent->responses);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->result.text, "\"late\"");
  client_->RemovePending(sent->id);
  EXPECT_TRUE(client_->RoutedResponseOwners().empty());
}

TEST_F(ClientTest, AFullIncomingQueuePushesBackOnTheAgent) {
  // SetUp opened a client with the default capacity; it is stopped here and replaced by one whose
  // queue holds a single message.
  client_->Stop();
  Open(1);
  AgentWrite(R"({"jsonrpc":"2.0","method":"a"})" "\n" R"({"jsonrpc":"2.0","method":"b"})" "\n"
             R"({"jsonrpc":"2.0","method":"c"})" "\n");
  // Each message waits for room, so all arrive in order through a queue of one.
  EXPECT_EQ(NextIncoming().method, "a");
  EXPECT_EQ(NextIncoming().method, "b");
  EXPECT_EQ(NextIncoming().method, "c");
  AgentEnd();
  AwaitReadEnd();
  // The counter is stored after each message has been queued, so it is read only once the read
  // task has ended.
  EXPECT_EQ(client_->LastIncomingSeq(), 3);
}

TEST_F(ClientTest, DebugObserverSeesBothDirectionsRedacted) {
  std::vector<std::string> seen;
  // The observer runs on this thread for outgoing lines and on the read task for incoming ones, so
  // the vector needs a lock.
  base::Mutex mu;
  client_->SetDebugCallback([&](DebugDirection d, std::string_view text) {
    base::MutexLock lock(mu);
    seen.push_back(std::string(DebugDirectionText(d)) + " " + std::string(text));
  });
  ASSERT_TRUE(client_->Notify("session/cancel", std::string(R"({"sessionId":"s"})")));
  AgentWrite(R"({"jsonrpc":"2.0","method":"m","params":{"api_key":"sk-secret-value"}})" "\n");
  // The read task calls the observer before it queues the message, so once this returns the second
  // entry is in place.
  NextIncoming();
  base::MutexLock lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], R"(stdin {"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
  EXPECT_THAT(seen[1], HasSubstr("stdout "));
  // Only the absence of the key's value is checked, which leaves the form of the redaction open.
  EXPECT_THAT(seen[1], ::testing::Not(HasSubstr("sk-secret-value")));
}

TEST(ParseMessageTest, ClassifiesByKeys) {
  struct Case {
    std::string line;
    bool ok;
    bool response;
  };
  // A result or error makes a line a response even when a method is present too. An id alone, a
  // method that is not a string, a value that is not an object, and text after the object are
  // refused.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"m","result":{}})", true, true},
      {R"({"id":1,"error":{"code":1,"message":"x"}})", true, true},
      {R"({"method":"m"})", true, false},
      {R"({"id":1})", false, false},
      {R"({"method":5})", false, false},
      {R"("text")", false, false},
      {R"({"id":1,"result":1} trailing)", false, false},
  };
  for (const Case& c : cases) {
    auto msg = ParseMessage(c.line);
    EXPECT_EQ(msg.has_value(), c.ok) << c.line;
    if (msg) {
      EXPECT_EQ(msg->response.has_value(), c.response) << c.line;
    }
  }
}

}  // namespace
}  // namespace kelvara::acp
