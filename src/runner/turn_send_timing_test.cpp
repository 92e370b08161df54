/*
 * Drives TurnSendTiming through an RPC connection whose on_send option is wired to BeforeSend, and
 * checks the messages that reach the wire together with the snapshot. The clock is a plain field
 * of the fixture that stands still, so stamped times and durations are exact. The last test needs
 * no connection and calls RecordWrite directly.
 */
#include "runner/turn_send_timing.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "runner/link_testing.h"

namespace kelvara::runner {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const base::Time kCreated = base::Time::FromUnixMilli(1700000000000);

runnerproto::TurnEvent TimedEvent() {
  runnerproto::TurnEvent e;
  e.turn_id = "turn-1";
  e.seq = 4;
  e.type = "token";
  e.token = "hi";
  e.created_at = kCreated;
  runnerproto::TurnTiming timing;
  timing.created_at_unix_ms = kCreated.UnixMilli();
  timing.delivery_attempt = 2;
  e.timing = timing;
  return e;
}

// Member order matters: timing reads now, and engine is built from Options(), whose hook uses
// timing, so engine comes last and is destroyed first.
struct Fixture {
  base::Time now = kCreated.Add(std::chrono::milliseconds(75));
  TurnSendTiming timing{[this] { return now; }};
  linktest::EngineConn engine{Options()};

  base::RPCConnOptions Options() {
    base::RPCConnOptions options;
    options.on_send = [this](base::RPCRequest* req, base::RPCResponse* resp) {
      timing.BeforeSend(req, resp);
    };
    return options;
  }
};

TEST(TurnSendTimingTest, StampsTheEventJustBeforeItIsWritten) {
  Fixture f;
  ASSERT_TRUE(f.timing.Notify(*f.engine.conn, TimedEvent()));
  linktest::WireMessage msg = f.engine.wire->OutMessage(0);
  EXPECT_EQ(msg.method, "turn/update");
  runnerproto::TurnEvent sent = base::Decode<runnerproto::TurnEvent>(msg.params.text).value();
  ASSERT_TRUE(sent.timing);
  // The clock stands 75 ms after kCreated: 1700000000000 + 75 is the send time, and the same 75 ms
  // is the queued duration.
  EXPECT_EQ(sent.timing->sent_at_unix_ms.value, 1700000000075);
  EXPECT_EQ(sent.timing->queued_duration_ms, 75);
  // Fields that the stamp does not touch must survive the re-encoding.
  EXPECT_EQ(sent.timing->delivery_attempt.value, 2);
  EXPECT_EQ(sent.seq.value, 4);

  TurnSendSnapshot snap = f.timing.Snapshot();
  // One sample, of zero length because the clock did not move between the stamp and the end of the
  // send.
  EXPECT_THAT(snap.samples_ms, ElementsAre(0.0));
  EXPECT_EQ(snap.dropped, 0);
  EXPECT_EQ(snap.failures, 0);
  TurnSendSnapshot again = f.timing.Snapshot();
  EXPECT_THAT(again.samples_ms, IsEmpty());
  EXPECT_EQ(again.dropped, 0);
  EXPECT_EQ(again.failures, 0);
}

TEST(TurnSendTimingTest, OtherMessagesPassUnchanged) {
  Fixture f;
  struct Case {
    std::string method;
    std::string params;
  };
  // No pending send for these turns, or params that do not decode.
  const std::vector<Case> cases = {
      {"turn/update", R"({"turn_id":"turn-1","seq":"1","type":"token"})"},
      {"turn/update", R"([1,2])"},
      {"turn/lifecycle", R"({"turn_id":"turn-1","status":"completed"})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Sent straight on the connection, bypassing TurnSendTiming::Notify, so pending_ is empty and
    // the hook has nothing to stamp with.
    ASSERT_TRUE(f.engine.conn->Notify(cases[i].method, base::RawJSON(cases[i].params)));
    EXPECT_EQ(f.engine.wire->OutMessage(i).params.text, cases[i].params);
  }
  EXPECT_THAT(f.timing.Snapshot().samples_ms, IsEmpty());
}

TEST(TurnSendTimingTest, AnEventWithoutTimingGoesOutUnstampedAndUnsampled) {
  Fixture f;
  runnerproto::TurnEvent plain = TimedEvent();
  plain.timing.reset();
  ASSERT_TRUE(f.timing.Notify(*f.engine.conn, plain));
  EXPECT_EQ(f.engine.wire->OutMessage(0).params.text, base::Encode(plain).value());
  EXPECT_THAT(f.timing.Snapshot().samples_ms, IsEmpty());
}

TEST(TurnSendTimingTest, FailedSendsAreCounted) {
  Fixture f;
  f.engine.Drop();
  base::Status st = f.timing.Notify(*f.engine.conn, TimedEvent());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrRPCConnClosed()));
  TurnSendSnapshot snap = f.timing.Snapshot();
  EXPECT_EQ(snap.failures, 1);
  // No sample means sent_at stayed zero: on a dropped connection the event was never stamped.
  EXPECT_THAT(snap.samples_ms, IsEmpty());
}

TEST(TurnSendTimingTest, KeepsAtMostTheSampleBound) {
  TurnSendTiming timing;
  for (std::size_t i = 0; i < TurnSendTiming::kMaxSamples + 3; ++i) {
    // 1500 microseconds are kept as 1.5 ms, so fractions survive. Of the 2051 calls the first 2048
    // are stored and the last 3 only raise the dropped count.
    timing.RecordWrite(std::chrono::microseconds(1500));
  }
  TurnSendSnapshot snap = timing.Snapshot();
  EXPECT_EQ(snap.samples_ms.size(), TurnSendTiming::kMaxSamples);
  EXPECT_EQ(snap.samples_ms.front(), 1.5);
  EXPECT_EQ(snap.dropped, 3);
}

}  // namespace
}  // namespace kelvara::runner
