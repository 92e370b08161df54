// The snapshot authorities and the session delivery as the Client wires
// them to its connections, against the engine emulator.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runner/client.h"
#include "runner/runner_testing.h"

namespace kelvara::runner {
namespace {

using Engine = EngineEmulator;
using Snapshot = runnerproto::ACPSessionStateSnapshot;

// Runs a Client over successive connections to the emulator and checks which of its state belongs
// to one connection and which outlives it. A stored snapshot answer is still there after a
// reconnect but gone after Close, while session delivery ends with its connection and starts again
// on the next. The tests begin with Dial, and a connection counts as ready only when the emulator
// has reported its hello. What was sent is then read back from the emulator's reports, whose
// "conn" number tells the connections apart.
class SessionClientTest : public EngineEmulatorTest {
 protected:
  // A failed dial is recorded as a test failure and gives null, so a caller has to check the
  // pointer before using it.
  std::shared_ptr<Client> Dial(std::vector<DialOption> options = {}) {
    auto client = Client::Dial(base::Context::Background(), engine_.URL(), "runner-1", nullptr, std::move(options));
    EXPECT_TRUE(client) << client.error().Text();
    if (!client) return nullptr;
    EXPECT_TRUE(engine_.WaitFor("message", "runner/hello"));
    return *client;
  }
  // Drops the connection and dials the next one.
  void Reconnect(Client& client) {
    // Taken before the drop, so that the wait is for the end of this connection and Redial starts
    // only after it.
    auto done = client.Done();
    engine_.Cmd(R"({"cmd":"drop"})");
    done->Wait();
    ASSERT_TRUE(client.Redial(base::Context::Background()));
    // A failed assertion here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(engine_.WaitFor("message", "runner/hello"));
  }
};

// Gives equal requests on every call, so the replay calls below differ only in the method they
// name.
runnerproto::ACPSessionStateRequest StateRequest() {
  runnerproto::ACPSessionStateRequest r;
  r.chat_id = "c";
  r.snapshot_authority_id = "auth";
  return r;
}

TEST_F(SessionClientTest, ReplayOutlivesAConnectionAndMisuseClosesIt) {
  auto client = Dial();
  ASSERT_TRUE(client);
  int runs = 0;
  auto op = [&]() -> base::Result<Snapshot> {
    Snapshot s;
    // The seq is the number of the run that made the snapshot, so a repeated answer with seq 1
    // must be the stored one and not a second run.
    s.seq = runnerproto::WireInt64(++runs);
    return s;
  };
  ASSERT_TRUE(client->ReplaySnapshotResponse(base::Context::Background(), "session/state/get", "auth",
                                             StateRequest(), op));
  Reconnect(*client);
  auto repeat = client->ReplaySnapshotResponse(base::Context::Background(), "session/state/get", "auth",
                                               StateRequest(), op);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->seq.value, 1);

  // Same authority and same request under another method: the stored fingerprint no longer
  // matches, which is an error and also ends the connection.
  auto misuse = client->ReplaySnapshotResponse(base::Context::Background(), "session/mode/set", "auth",
                                               StateRequest(), op);
  ASSERT_FALSE(misuse);
  EXPECT_EQ(misuse.error().Text(), "runner client: snapshot authority operation fingerprint mismatch");
  for (;;) {  // the first connection's end may be reported late
    auto closed = engine_.WaitFor("closed");
    ASSERT_TRUE(closed);
    // Dial made connection 1 and Reconnect made connection 2, so only a report for 2 shows that
    // the misuse closed it.
    if (closed->Find("conn")->AsDouble() == 2) break;
  }
  client->Done()->Wait();
  // Neither the repeat nor the refused call ran the operation.
  EXPECT_EQ(runs, 1);

  ASSERT_TRUE(client->Redial(base::Context::Background()));
  // Gives chat c an authority first, so that the lookup after Close has something to find if Close
  // fails to clear it.
  client->ReplaceSnapshotAuthority({"a1", "runner-1", "c", "ws", "acct", "user", "session/state/get"});
  EXPECT_TRUE(client->Close());
  EXPECT_FALSE(client->SnapshotPublicationAuthorityForChat("c"));
  // The call that was replayed across the reconnect now runs the operation again, since Close has
  // forgotten the stored answer. No connection is needed for it.
  ASSERT_TRUE(client->ReplaySnapshotResponse(base::Context::Background(), "session/state/get", "auth",
                                             StateRequest(), op));
  EXPECT_EQ(runs, 2);
}

Message Snap(std::string chat, std::int64_t seq) {
  Snapshot s;
  s.chat_id = std::move(chat);
  s.seq = runnerproto::WireInt64(seq);
  return s;
}

// The snapshot's seq as sent: a JSON string of digits.
std::string SeqOf(const base::JsonValue& report) {
  // The report must hold "msg" and "params"; only a missing or non-string seq is tolerated, and
  // gives an empty string that matches no expected number.
  const base::JsonValue* seq = report.Find("msg")->Find("params")->Find("seq");
  return seq != nullptr && seq->IsString() ? seq->AsString() : "";
}

TEST_F(SessionClientTest, EachConnectionHasItsOwnDelivery) {
  auto client = Dial();
  ASSERT_TRUE(client);
  client->EnqueueSessionMessage(Snap("c", 1), "");
  auto first = engine_.WaitFor("message", "session/state");
  ASSERT_TRUE(first);
  EXPECT_EQ(SeqOf(*first), "1");

  // Stopped by the clean-up of the lost connection, opened by the next.
  auto done = client->Done();
  engine_.Cmd(R"({"cmd":"drop"})");
  done->Wait();
  ASSERT_TRUE(client->Redial(base::Context::Background()));
  ASSERT_TRUE(engine_.WaitFor("message", "runner/hello"));
  client->EnqueueSessionMessage(Snap("c", 2), "");
  auto second = engine_.WaitFor("message", "session/state");
  ASSERT_TRUE(second);
  EXPECT_EQ(SeqOf(*second), "2");
  // The seq alone would not show which connection carried the message.
  EXPECT_EQ(second->Find("conn")->AsDouble(), 2);
  EXPECT_TRUE(client->Close());
}

// An agent turn runner that keeps the capture factory it is given.
class CapturingRunner final : public UnusedACPRunner, public ACPSessionEventCaptureConfigurer {
 public:
  void SetSessionEventCaptureFactory(ACPSessionEventCaptureFactory factory) override {
    factory_ = std::move(factory);
    // Counted so that the test can tell that dialling hands over the factory exactly once.
    ++calls_;
  }
  ACPSessionEventCaptureFactory factory_;
  int calls_ = 0;
};

TEST_F(SessionClientTest, TheTurnRunnerCapturesThroughTheClientAndOutlivesIt) {
  auto runner = std::make_shared<CapturingRunner>();
  auto client = Dial({WithACPTurnRunner(runner)});
  ASSERT_TRUE(client);
  EXPECT_EQ(runner->calls_, 1);
  ASSERT_TRUE(runner->factory_);
  EXPECT_EQ(runner->factory_("c"), nullptr);  // no authority yet
  // From here on the factory can capture for chat c; the id and operation given here are the ones
  // expected in the sent snapshot.
  client->ReplaceSnapshotAuthority({"a1", "runner-1", "c", "ws", "acct", "user", "turn/dispatch:t1"});
  auto capture = runner->factory_("c");
  ASSERT_TRUE(capture);
  ASSERT_TRUE(capture->Publish({Snap("c", 7)}));
  auto sent = engine_.WaitFor("message", "session/state");
  ASSERT_TRUE(sent);
  const base::JsonValue* params = sent->Find("msg")->Find("params");
  // Snap leaves the authority fields unset, so these values can only have been stamped on at
  // publication.
  EXPECT_EQ(Engine::Str(*params, "snapshot_authority_id"), "a1");
  EXPECT_EQ(Engine::Str(*params, "snapshot_authority_operation"), "turn/dispatch:t1");

  // This capture still holds its reserved place while the client closes.
  auto late = runner->factory_("c");
  ASSERT_TRUE(late);
  EXPECT_TRUE(client->Close());
  // The runner keeps its factory after the test gives up the client, so the calls below must cope
  // with a client that has gone.
  client.reset();
  // Nothing is left to deliver to; the runner's captures are inert.
  EXPECT_TRUE(late->Publish({Snap("c", 8)}));
  EXPECT_EQ(runner->factory_("c"), nullptr);
}

}  // namespace
}  // namespace kelvara::runner
