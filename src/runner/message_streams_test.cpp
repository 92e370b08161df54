/*
 * Checks the two stream layers over scripted fakes first, then the full stack against a Node ws
 * process. The fakes keep their script and call log in a state struct owned by the test, because
 * the stream takes ownership of the fake itself; comparing that log proves the order of calls,
 * such as a deadline before its write. The peer tests steer the process with text commands, wait
 * for its output lines and then ask the observing stream how the transport ended. They are skipped
 * where the peer cannot run.
 */
#include "runner/message_streams.h"

#include <deque>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/jsonrpc.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/websocket_client.h"
#include "platform/websocket_client_test_peer.h"

namespace kelvara::runner {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A scripted connection: reads come from a list, writes are recorded with
// the compression switch that preceded them.
struct FakeConnState {
  std::vector<std::string> calls;
  std::deque<base::Result<std::string>> reads;
  std::optional<base::Error> write_error;
  int closes = 0;
};

class FakeConn : public MessageConn {
 public:
  // Keeps a raw pointer, so the state must outlive the stream; the tests ensure this by declaring
  // the state first.
  explicit FakeConn(FakeConnState* s) : s_(s) {}
  base::Status Close() override {
    ++s_->closes;
    return base::Ok();
  }
  void EnableWriteCompression(bool enable) override {
    s_->calls.push_back(enable ? "compress on" : "compress off");
  }
  base::Result<std::string> ReadJSON() override {
    // An exhausted script is an error instead of a wait, so one read too many shows at once.
    if (s_->reads.empty()) return base::Unexpected("no more reads");
    auto r = std::move(s_->reads.front());
    s_->reads.pop_front();
    return r;
  }
  base::Status WriteMessage(platform::WebSocketMessageType type, std::string_view data) override {
    // Kind and size are enough to tell a single text message from a split or binary one.
    s_->calls.push_back((type == platform::WebSocketMessageType::kText ? "text " : "binary ") +
                        std::to_string(data.size()));
    if (s_->write_error) return base::Unexpected(*s_->write_error);
    return base::Ok();
  }

 private:
  FakeConnState* s_;
};

TEST(SizedCompressionStreamTest, CompressesFrom1024BytesInOneTextMessage) {
  FakeConnState s;
  SizedCompressionStream stream(std::make_unique<FakeConn>(&s));
  // The first two sizes sit on either side of the threshold. The 10 after them shows that
  // compression is switched off again and does not stick after a large message.
  for (size_t n : {1023, 1024, 10}) ASSERT_TRUE(stream.WriteObject(std::string(n, 'x')));
  EXPECT_THAT(s.calls, ElementsAre("compress off", "text 1023", "compress on", "text 1024",
                                   "compress off", "text 10"));
}

TEST(SizedCompressionStreamTest, AnAbruptEndReadsAsUnexpectedEOF) {
  FakeConnState s;
  // Of these three failures only the first has both the code and the text that the conversion asks
  // for; the next two each miss one of them.
  s.reads.push_back(base::Unexpected(platform::MakeWebSocketCloseError(1006, "unexpected EOF")));
  s.reads.push_back(base::Unexpected(platform::MakeWebSocketCloseError(1006, "other")));
  s.reads.push_back(base::Unexpected(platform::MakeWebSocketCloseError(1008, "unexpected EOF")));
  s.reads.push_back(std::string(R"({"a":1})"));
  SizedCompressionStream stream(std::make_unique<FakeConn>(&s));
  auto eof = stream.ReadObject();
  ASSERT_FALSE(eof);
  // Text would be weak evidence, since the unconverted close error also contains "unexpected EOF";
  // SameAs compares with the sentinel itself.
  EXPECT_TRUE(eof.error().SameAs(base::ErrUnexpectedEOF()));
  EXPECT_EQ(stream.ReadObject().error().Text(), "websocket: close 1006 (abnormal closure): other");
  EXPECT_EQ(stream.ReadObject().error().Text(),
            "websocket: close 1008 (policy violation): unexpected EOF");
  EXPECT_EQ(*stream.ReadObject(), R"({"a":1})");
  ASSERT_TRUE(stream.Close());
  EXPECT_EQ(s.closes, 1);
}

// An inner stream whose writes and reads fail on cue.
struct InnerState {
  std::vector<std::string> calls;
  // Stays set once given, so every later write is still logged but fails with it.
  std::optional<base::Error> write_error;
  std::deque<base::Result<std::string>> reads;
};

class FakeInner : public base::ObjectStream {
 public:
  explicit FakeInner(InnerState* s) : s_(s) {}
  base::Status WriteObject(std::string_view json) override {
    s_->calls.push_back("write " + std::string(json));
    if (s_->write_error) return base::Unexpected(*s_->write_error);
    return base::Ok();
  }
  base::Result<std::string> ReadObject() override {
    // An empty script acts like a stream already closed; the runner-close case below relies on
    // this for its late read failure.
    if (s_->reads.empty()) return base::Unexpected("read after close");
    auto r = std::move(s_->reads.front());
    s_->reads.pop_front();
    return r;
  }
  base::Status Close() override {
    s_->calls.push_back("close");
    return base::Ok();
  }

 private:
  InnerState* s_;
};

TEST(RunnerRPCObjectStreamTest, EachWriteGetsItsDeadlineSetAndCleared) {
  InnerState s;
  std::optional<base::Error> set_error;
  SetWriteDeadlineFunc deadline = [&](std::chrono::nanoseconds d) -> base::Status {
    // Logged in whole seconds: a limit of 5 s reads "deadline 5" and clearing it reads "deadline
    // 0". A limit under one second would also read 0.
    s.calls.push_back("deadline " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    if (set_error) return base::Unexpected(*set_error);
    return base::Ok();
  };
  RunnerRPCObjectStream stream(std::make_unique<FakeInner>(&s), deadline, std::chrono::seconds(5));
  ASSERT_TRUE(stream.WriteObject("{}"));
  EXPECT_THAT(s.calls, ElementsAre("deadline 5", "write {}", "deadline 0"));

  s.calls.clear();
  // The function captured this variable by reference, so setting it now makes the copy already
  // held by the stream fail.
  set_error = base::Error("set deadline failed");
  EXPECT_EQ(stream.WriteObject("{}").error().Text(), "set deadline failed");
  // There is no "deadline 0" either: when the limit cannot be set, the stream skips the clearing
  // along with the write.
  EXPECT_THAT(s.calls, ElementsAre("deadline 5")) << "nothing is written";

  // Without a time-out (or without a deadline function) writes go straight through.
  InnerState direct;
  RunnerRPCObjectStream plain(std::make_unique<FakeInner>(&direct), deadline, std::chrono::nanoseconds::zero());
  ASSERT_TRUE(plain.WriteObject("[]"));
  EXPECT_THAT(direct.calls, ElementsAre("write []"));
}

TEST(RunnerRPCObjectStreamTest, RemembersTheFirstFailureAndWhoClosed) {
  // Opening the streams 10 s in the past gives the ages a known lower bound without sleeping.
  auto opened = Clock::now() - std::chrono::seconds(10);
  {
    // A failed write is the cause; the runner's later close does not hide it.
    InnerState s;
    s.write_error = base::Error("write tcp a->b: i/o timeout");
    // A null deadline function switches the limit off despite the 5 s, so writes go straight to
    // the fake.
    RunnerRPCObjectStream stream(std::make_unique<FakeInner>(&s), nullptr, std::chrono::seconds(5), opened);
    EXPECT_FALSE(stream.WriteObject("{}"));
    // This second failure arrives when a cause is already recorded and must not replace it.
    s.reads.push_back(base::Unexpected(base::Error("read after the failure")));
    EXPECT_FALSE(stream.ReadObject());
    ASSERT_TRUE(stream.Close());
    TransportEnd end = stream.End(Clock::now());
    ASSERT_TRUE(end.cause);
    EXPECT_EQ(end.cause->Text(), "write tcp a->b: i/o timeout");
    EXPECT_FALSE(end.closed_by_runner);
    // The cause is a plain error without a close code, so the field keeps its default.
    EXPECT_EQ(end.close_code, 0);
    EXPECT_GE(end.last_write_age, std::chrono::seconds(10)) << "no write succeeded";
  }
  {
    // A runner close before any failure: later read errors are not causes.
    InnerState s;
    RunnerRPCObjectStream stream(std::make_unique<FakeInner>(&s), nullptr, std::chrono::seconds(5), opened);
    ASSERT_TRUE(stream.WriteObject("{}"));
    ASSERT_TRUE(stream.Close());
    // The script is empty, so this read fails, but only after Close has set its mark; the failure
    // therefore leaves the cause empty.
    EXPECT_FALSE(stream.ReadObject());
    TransportEnd end = stream.End(Clock::now());
    EXPECT_FALSE(end.cause);
    EXPECT_TRUE(end.closed_by_runner);
    EXPECT_GE(end.transport_age, std::chrono::seconds(10));
    // The successful write moved the last write time to the present, so this age is short although
    // the transport itself counts as 10 s old.
    EXPECT_LT(end.last_write_age, std::chrono::seconds(10));
  }
  {
    // A peer close carries its code.
    InnerState s;
    s.reads.push_back(std::string("{}"));
    s.reads.push_back(base::Unexpected(platform::MakeWebSocketCloseError(1008, "bye")));
    RunnerRPCObjectStream stream(std::make_unique<FakeInner>(&s), nullptr, std::chrono::seconds(5), opened);
    // A successful read records nothing, which leaves the close error that follows as the first
    // failure.
    EXPECT_TRUE(stream.ReadObject());
    EXPECT_FALSE(stream.ReadObject());
    TransportEnd end = stream.End(Clock::now());
    ASSERT_TRUE(end.cause);
    EXPECT_EQ(end.close_code, 1008);
    EXPECT_FALSE(end.closed_by_runner);
  }
}

// The whole engine-link stack against the Node ws peer: WebSocket client,
// sized and observing streams, JSON-RPC connection.
class EngineLinkPeerTest : public ::testing::Test {
 protected:
  // The layers of one open link. The stream is kept beside the JSON-RPC connection so that a test
  // can still ask it for its End after the connection has finished.
  struct Link {
    std::shared_ptr<platform::WebSocketConn> ws;
    std::shared_ptr<RunnerRPCObjectStream> stream;
    std::shared_ptr<base::RPCConn> rpc;
  };

  void SetUp() override {
    // An empty string means the peer can run; anything else is the reason, shown with the skip.
    // Skipping in SetUp keeps the test body from running.
    std::string why = platform::TestPeer::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }

  Link Open(std::vector<std::string> peer_args = {},
            std::chrono::nanoseconds write_timeout = std::chrono::seconds(5),
            base::RPCHandler handler = nullptr) {
    return OpenWith(peer_, std::move(peer_args), write_timeout, std::move(handler));
  }

  // Builds the layers from the socket upwards and starts the JSON-RPC connection last, on the
  // finished stream. If dialling fails the returned Link is empty, which is why the tests assert
  // `link.rpc` before using it.
  Link OpenWith(platform::TestPeer& peer, std::vector<std::string> peer_args = {},
                std::chrono::nanoseconds write_timeout = std::chrono::seconds(5),
                base::RPCHandler handler = nullptr) {
    Link link;
    int port = peer.StartListening("ws_peer.js", peer_args);
    EXPECT_NE(port, 0);
    auto ws = platform::DialWebSocket(base::Context::Background(),
                                      "ws://127.0.0.1:" + std::to_string(port) + "/", {});
    EXPECT_TRUE(ws) << ws.error().Text();
    // EXPECT_TRUE records a failure but does not stop, so this return keeps the code below from
    // using a connection that does not exist.
    if (!ws) return link;
    link.ws = std::move(*ws);
    auto sized = std::make_unique<SizedCompressionStream>(NewWebSocketMessageConn(link.ws));
    link.stream = std::make_shared<RunnerRPCObjectStream>(
        std::move(sized),
        [ws = link.ws](std::chrono::nanoseconds d) {
          ws->SetWriteTimeout(d);
          return base::Ok();
        },
        write_timeout);
    link.rpc = base::RPCConn::Start(base::Context::Background(), link.stream, std::move(handler));
    // Waits until the peer has seen the connection, so that a command sent next, such as "drop" or
    // "stall", has one to act on.
    EXPECT_TRUE(peer.WaitFor("CONNECTED"));
    return link;
  }

  platform::TestPeer peer_;
};

// A notification whose JSON has exactly `size` bytes.
base::Status NotifyOfSize(base::RPCConn& rpc, size_t size) {
  // The frame with an empty value takes 42 bytes, so a size of 1024 needs 982 letters. Sizes below
  // 42 would wrap the unsigned difference.
  const size_t envelope = std::string(R"({"jsonrpc":"2.0","method":"m","params":""})").size();
  return rpc.Notify("m", base::RawJSON("\"" + std::string(size - envelope, 'p') + "\""));
}

TEST_F(EngineLinkPeerTest, CompressesOnlyMessagesOf1024BytesOrMore) {
  Link link = Open();
  ASSERT_TRUE(link.rpc);
  // These are sizes of the whole JSON text, frame included, because that is what the stream
  // compares with its threshold.
  for (size_t size : {1023, 1024}) {
    ASSERT_TRUE(NotifyOfSize(*link.rpc, size));
    auto line = peer_.WaitFor("MESSAGE");
    ASSERT_TRUE(line);
    EXPECT_EQ(platform::TestPeer::Field(*line, "size"), std::to_string(size));
    EXPECT_EQ(platform::TestPeer::Field(*line, "compressed"), size >= 1024 ? "1" : "0");
  }
  (void)link.rpc->Close();
}

TEST_F(EngineLinkPeerTest, PeerEndsTheTransport) {
  // The "drop" case expects code 0 although the socket reports 1006: the sized stream has replaced
  // that error with the unexpected-EOF sentinel, which carries no code.
  struct Case {
    const char* command;
    int close_code;
    bool unexpected_eof;
  } cases[] = {{"close 1008 policy", 1008, false}, {"drop", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    platform::TestPeer peer;
    Link link = OpenWith(peer);
    ASSERT_TRUE(link.rpc);
    peer.Send(c.command);
    // Before the connection has noticed the end, the stream may not have a cause to report.
    link.rpc->DisconnectNotify().Wait();
    TransportEnd end = link.stream->End(Clock::now());
    ASSERT_TRUE(end.cause);
    EXPECT_FALSE(end.closed_by_runner);
    EXPECT_EQ(end.close_code, c.close_code);
    EXPECT_EQ(end.cause->SameAs(base::ErrUnexpectedEOF()), c.unexpected_eof) << end.cause->Text();
    EXPECT_TRUE(base::Is(link.rpc->Notify("m", base::RawJSON()).error(), base::ErrRPCConnClosed()));
  }
}

TEST_F(EngineLinkPeerTest, AWriteToAStalledPeerFailsAtItsDeadline) {
  Link link = Open({"--quiet"}, std::chrono::milliseconds(300));
  ASSERT_TRUE(link.rpc);
  peer_.Send("stall");
  // Writing starts only after the peer confirms the stall; otherwise it could still be draining
  // the first messages.
  ASSERT_TRUE(peer_.WaitFor("STALLED"));
  // Large compressible text shrinks on the wire; the random-looking
  // sequence below keeps each message near its full size.
  std::string big = "\"";
  uint32_t x = 12345;
  // 1 << 20 letters make each message about 1 MiB, so the 512 attempts below offer about 512 MiB,
  // far more than socket buffers normally hold.
  for (int i = 0; i < 1 << 20; ++i) {
    // The fixed seed gives the same text on every run, and unsigned overflow wraps by definition.
    // The letter is taken from the upper bits because the low bits of such a generator repeat
    // quickly.
    x = x * 1103515245u + 12345u;
    big.push_back(static_cast<char>('a' + (x >> 16) % 26));
  }
  big += "\"";
  base::Status st;
  auto start = Clock::now();
  // Early writes may succeed by filling buffers, so the loop runs until one fails. `start` is
  // reset each time and ends up holding the start of the failing write alone, which is the one
  // that must have lasted 300 ms.
  for (int i = 0; i < 512 && st; ++i) {
    start = Clock::now();
    st = link.rpc->Notify("turn/update", base::RawJSON(big));
  }
  ASSERT_FALSE(st) << "the peer never stalled";
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_THAT(st.error().Text(), HasSubstr("i/o timeout"));
  link.rpc->DisconnectNotify().Wait();
  TransportEnd end = link.stream->End(Clock::now());
  ASSERT_TRUE(end.cause);
  EXPECT_EQ(end.cause->Text(), st.error().Text()) << "the time-out is the transport's cause";
  EXPECT_FALSE(end.closed_by_runner);
  (void)link.rpc->Close();
}

TEST_F(EngineLinkPeerTest, CallsAnswersErrorsAndCancellation) {
  // Declared before the link because the handler refers to it, and so destroyed after the link.
  base::Signal noted;
  Link link = Open({"--rpc"}, std::chrono::seconds(5),
                   [&](const base::Context&, base::RPCConn&, const base::RPCRequest& req) {
                     if (req.method == "peer/note") noted.Fire();
                   });
  ASSERT_TRUE(link.rpc);
  // The call goes out under a string id, and the answer has to be matched back to it.
  auto echo = link.rpc->Call(base::Context::Background(), "echo", base::RawJSON(R"({"k":[1,2]})"),
                             base::RPCID::String("callback:1"));
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_EQ(echo->text, R"({"k":[1,2]})");

  auto fail = link.rpc->Call(base::Context::Background(), "fail", base::RawJSON());
  ASSERT_FALSE(fail);
  // The peer's error arrives as a structured object, with its code and data still readable and not
  // only as text.
  const auto* obj = base::As<base::RPCErrorObject>(fail.error());
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->code, -32000);
  EXPECT_EQ(obj->data.text, R"({"kind":"peer_refused"})");

  ASSERT_TRUE(link.rpc->Call(base::Context::Background(), "notify", base::RawJSON("1")));
  // The note may be handled before or after the call's answer, so the test waits for it instead of
  // assuming an order.
  noted.Wait();

  // The call to "hang" is expected to get no answer, so the 50 ms deadline is what ends it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto start = Clock::now();
  auto hang = link.rpc->Call(ctx, "hang", base::RawJSON());
  ASSERT_FALSE(hang);
  EXPECT_TRUE(base::Is(hang.error(), base::ErrContextDeadlineExceeded()));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));  // a safety net, not a timing test

  ASSERT_TRUE(link.rpc->Close());
  link.rpc->DisconnectNotify().Wait();
  // The call that timed out was no transport failure: no cause had been recorded before Close, so
  // the end still counts as the runner's own.
  EXPECT_TRUE(link.stream->End(Clock::now()).closed_by_runner);
}

}  // namespace
}  // namespace kelvara::runner
