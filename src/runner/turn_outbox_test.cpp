/*
 * Tests the outbox without a transport: a collector stands in for the send function, and a
 * hand-moved clock makes the timing exact where a test checks it. Most cases record a few
 * messages, detach or attach, and compare the collector's log with the expected wire order. The
 * callback tests note the dispatched request in the same log as the sends, so one list shows the
 * replay, the boundary and the request in sequence. Failures are chosen by call number, which lets
 * a test break a live send, a replay or a boundary at an exact point.
 */
#include "runner/turn_outbox.h"

#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "runner/engine_link.h"

namespace kelvara::runner {
namespace {

using ::testing::ElementsAre;

// A clock the test moves by hand.
class ManualClock {
 public:
  base::Time Now() {
    base::MutexLock lock(mu_);
    return now_;
  }
  void Advance(base::Duration d) {
    base::MutexLock lock(mu_);
    now_ = now_.Add(d);
  }
  // The returned function holds a pointer to this clock, so the clock must be declared before the
  // outbox that uses it and so outlive it.
  WallClock AsClock() {
    return [this] { return Now(); };
  }

 private:
  base::Mutex mu_;
  base::Time now_ KV_GUARDED_BY(mu_) = base::Time::FromUnixMilli(1700000000000);
};

// Collects what the outbox sends; fails the sends listed in `fail_at`
// (1-based call numbers).
class Sends {
 public:
  explicit Sends(std::vector<int> fail_at = {}) : fail_at_(std::move(fail_at)) {}
  // Functions from repeated calls share one counter and one log, so fail_at counts calls over the
  // whole life of the collector. They hold a pointer to it and must not outlive it.
  TurnSendFunc Func() {
    return [this](const Message& m) -> base::Status {
      base::MutexLock lock(mu_);
      ++calls_;
      for (int n : fail_at_) {
        // A failing call uses up its number but leaves no trace in sent_ or log_, so the log shows
        // successful sends only.
        if (n == calls_) return base::Unexpected("send failed");
      }
      sent_.push_back(m);
      log_.push_back(Describe(m));
      return base::Ok();
    };
  }
  // "event:<seq>:<type>" or the message's type name, in send order.
  std::vector<std::string> Log() {
    base::MutexLock lock(mu_);
    return log_;
  }
  void Note(std::string what) {
    base::MutexLock lock(mu_);
    log_.push_back(std::move(what));
  }
  std::vector<Message> Sent() {
    base::MutexLock lock(mu_);
    return sent_;
  }
  static std::string Describe(const Message& m) {
    if (const auto* e = std::get_if<runnerproto::TurnEvent>(&m)) {
      return "event:" + std::to_string(e->seq.value) + ":" + e->type;
    }
    return MessageTypeName(m);
  }

 private:
  base::Mutex mu_;
  const std::vector<int> fail_at_;
  int calls_ KV_GUARDED_BY(mu_) = 0;
  std::vector<Message> sent_ KV_GUARDED_BY(mu_);
  std::vector<std::string> log_ KV_GUARDED_BY(mu_);
};

runnerproto::TurnEvent Event(std::string type, std::string token = "") {
  runnerproto::TurnEvent e;
  e.turn_id = "turn-1";
  e.type = std::move(type);
  e.token = std::move(token);
  e.seq = 99;  // whatever the producer put there is replaced
  return e;
}

runnerproto::TurnLifecycle Lifecycle() {
  runnerproto::TurnLifecycle l;
  l.turn_id = "turn-1";
  l.status = "completed";
  return l;
}

// Returns a reference into `m`, and std::get throws when it holds another kind. Callers that pass
// an element of the temporary from Sent() must copy the event before the statement ends.
const runnerproto::TurnEvent& AsEvent(const Message& m) {
  return std::get<runnerproto::TurnEvent>(m);
}

TEST(TurnOutboxTest, NumbersEventsOnlyAndReplaysEveryKindInOrder) {
  ManualClock clock;
  TurnOutbox outbox("turn-1", "d1", kDefaultTurnOutboxLimit, clock.AsClock());
  Sends live;
  EXPECT_TRUE(outbox.Record(Event("token", "a"), live.Func()));
  EXPECT_TRUE(outbox.Record(Event("token", "b"), live.Func()));
  EXPECT_TRUE(outbox.Record(Event("plan"), live.Func()));
  EXPECT_TRUE(outbox.Record(Lifecycle(), live.Func()));
  EXPECT_TRUE(outbox.Record(runnerproto::RunnerOperationalLog{}, live.Func()));
  EXPECT_TRUE(outbox.Record(Event("token", "c"), live.Func()));
  EXPECT_THAT(live.Log(), ElementsAre("event:1:token", "event:2:token", "event:3:plan",
                                      "runnerproto.TurnLifecycle",
                                      "runnerproto.RunnerOperationalLog", "event:4:token"));
  EXPECT_EQ(outbox.State().last_seq, 4);

  // Event 3 sits at index 2, so the replay starts at index 3. The two messages without a number
  // are sent because of their place in the queue, followed by event 4.
  Sends replay;
  TurnReplay r = outbox.Attach(3, replay.Func());
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.sent, 3);
  EXPECT_THAT(replay.Log(), ElementsAre("runnerproto.TurnLifecycle",
                                        "runnerproto.RunnerOperationalLog", "event:4:token"));
}

TEST(TurnOutboxTest, TimingOfEachAttempt) {
  ManualClock clock;
  TurnOutbox outbox("turn-1", "d1", kDefaultTurnOutboxLimit, clock.AsClock());
  Sends live;
  // The producer's timing must not survive recording: the old attempt number 7 becomes 1 and the
  // old sent time 5 becomes 0.
  runnerproto::TurnEvent stale = Event("plan");
  runnerproto::TurnTiming old;
  old.sent_at_unix_ms = 5;
  old.delivery_attempt = 7;
  stale.timing = old;
  outbox.Record(stale, live.Func());
  const runnerproto::TurnEvent first = AsEvent(live.Sent().at(0));
  ASSERT_TRUE(first.timing);
  EXPECT_EQ(first.timing->created_at_unix_ms.value, 1700000000000);
  EXPECT_EQ(first.timing->sent_at_unix_ms.value, 0);
  EXPECT_EQ(first.timing->delivery_attempt.value, 1);
  EXPECT_EQ(first.timing->queued_duration_ms, 0);

  clock.Advance(std::chrono::milliseconds(250));
  Sends again;
  // Attaching an outbox that is already attached replays as well, so the single event is sent
  // twice more and its attempts reach 2 and 3. Queued time still runs from creation, hence 250 ms.
  ASSERT_TRUE(outbox.Attach(0, again.Func()).status);
  ASSERT_TRUE(outbox.Attach(0, again.Func()).status);
  EXPECT_TRUE(outbox.State().attached);
  const runnerproto::TurnEvent second = AsEvent(again.Sent().at(0));
  const runnerproto::TurnEvent third = AsEvent(again.Sent().at(1));
  EXPECT_EQ(second.timing->delivery_attempt.value, 2);
  EXPECT_EQ(second.timing->queued_duration_ms, 250);
  EXPECT_EQ(third.timing->delivery_attempt.value, 3);
  EXPECT_EQ(third.timing->created_at_unix_ms.value, 1700000000000);
}

// The second output is created at 40 ms and the first settled at 10 ms, so the gap is 30 and
// leaves out the 10 ms spent writing. The tool call clears the settled time, so the token after it
// has no gap at all, like the first output of the turn.
TEST(TurnOutboxTest, ProviderGapRunsFromTheSettledOutput) {
  ManualClock clock;
  TurnOutbox outbox("turn-1", "d1", kDefaultTurnOutboxLimit, clock.AsClock());
  Sends sends;
  TurnSendFunc slow = [&](const Message& m) {
    clock.Advance(std::chrono::milliseconds(10));  // the write takes 10 ms
    return sends.Func()(m);
  };
  outbox.Record(Event("token", "a"), slow);  // created at 0, settled at 10
  clock.Advance(std::chrono::milliseconds(30));
  outbox.Record(Event("thinking", "b"), slow);  // created at 40
  outbox.Record(Event("tool_call"), slow);
  outbox.Record(Event("token", "c"), slow);
  const std::vector<Message> sent = sends.Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_FALSE(AsEvent(sent[0]).timing->provider_gap_ms.has_value());
  ASSERT_TRUE(AsEvent(sent[1]).timing->provider_gap_ms.has_value());
  EXPECT_EQ(*AsEvent(sent[1]).timing->provider_gap_ms, 30);
  EXPECT_FALSE(AsEvent(sent[2]).timing->provider_gap_ms.has_value());
  EXPECT_FALSE(AsEvent(sent[3]).timing->provider_gap_ms.has_value());
}

TEST(TurnOutboxTest, ProviderGapIsNeverNegative) {
  ManualClock clock;
  TurnOutbox outbox("turn-1", "d1", kDefaultTurnOutboxLimit, clock.AsClock());
  Sends sends;
  outbox.Record(Event("token", "a"), sends.Func());
  runnerproto::TurnEvent early = Event("token", "b");
  // A creation time that is already set is kept by Record. Here it lies 5 ms before the first
  // output settled, so the raw gap of -5 becomes 0.
  early.created_at = clock.Now().Add(std::chrono::milliseconds(-5));
  outbox.Record(early, sends.Func());
  EXPECT_EQ(*AsEvent(sends.Sent().at(1)).timing->provider_gap_ms, 0);
}

TEST(TurnOutboxTest, SixtyByteEntriesUnderAHundredByteBound) {
  // {"turn_id":"<46 x>"} is 60 bytes.
  runnerproto::CancelTurn sixty;
  // The JSON around the id takes 14 bytes, and 14 + 46 = 60.
  sixty.turn_id = std::string(46, 'x');
  ASSERT_EQ(EncodeMessage(sixty).value().size(), 60u);
  TurnOutbox outbox("turn-1", "d1", 100);
  Sends sends;
  outbox.Record(sixty, sends.Func());
  EXPECT_FALSE(outbox.State().evicted);
  // The total reaches 120, above 100, so the first entry is dropped and 60 bytes remain. Neither
  // message has a sequence number, so only the evicted flag can tell the later replay from 0 that
  // the start is lost.
  outbox.Record(sixty, sends.Func());
  const TurnOutboxState state = outbox.State();
  EXPECT_EQ(state.entries, 1u);
  EXPECT_EQ(state.bytes, 60);
  EXPECT_TRUE(state.evicted);
  TurnReplay r = outbox.Attach(0, sends.Func());
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(base::Is(r.status.error(), ErrTurnReplayUnavailable()));
  EXPECT_EQ(r.status.error().Text(),
            "turn replay unavailable: the first retained event is no longer the turn's first");
}

// Eviction needs more than one entry, so a lone message over the bound is neither dropped nor
// marked as evicted.
TEST(TurnOutboxTest, AnEntryLargerThanTheBoundIsKeptAndSent) {
  TurnOutbox outbox("turn-1", "d1", 10);
  Sends sends;
  EXPECT_TRUE(outbox.Record(Event("token", std::string(100, 'a')), sends.Func()));
  EXPECT_EQ(outbox.State().entries, 1u);
  EXPECT_FALSE(outbox.State().evicted);
  EXPECT_EQ(sends.Sent().size(), 1u);
}

// Measures one event with a probe outbox instead of fixing its length here, then sets the bound to
// exactly three of them. Of five events, the fourth pushes out event 1 and the fifth pushes out
// event 2, which leaves 3, 4 and 5.
TEST(TurnOutboxTest, ReplayEdgesAfterEviction) {
  ManualClock clock;  // a fixed clock keeps every event the same size
  Sends sizing;
  TurnOutbox probe("turn-1", "d1", kDefaultTurnOutboxLimit, clock.AsClock());
  probe.Record(Event("plan"), sizing.Func());
  const std::int64_t size = probe.State().bytes;

  auto filled = [&] {
    auto outbox = std::make_unique<TurnOutbox>("turn-1", "d1", 3 * size, clock.AsClock());
    Sends live;
    for (int i = 0; i < 5; ++i) outbox->Record(Event("plan"), live.Func());
    return outbox;
  };
  {
    auto outbox = filled();
    const TurnOutboxState state = outbox->State();
    EXPECT_EQ(state.entries, 3u);
    EXPECT_EQ(state.evicted_through_seq, 2);
    EXPECT_EQ(state.last_seq, 5);
  }
  struct Case {
    std::int64_t after_seq;
    std::string error;                // empty: replays
    std::vector<std::string> replayed;
  };
  // Number 2 equals the eviction mark, so everything retained follows it. Number 5 is the last
  // one, so the replay is empty but still attaches. Number 1 lies below the mark, 0 asks for the
  // lost start, and 6 is above the last number given out.
  const std::vector<Case> cases = {
      {2, "", {"event:3:plan", "event:4:plan", "event:5:plan"}},
      {3, "", {"event:4:plan", "event:5:plan"}},
      {5, "", {}},
      {1, "turn replay unavailable: sequence 1 was evicted", {}},
      {0, "turn replay unavailable: the first retained event is no longer the turn's first", {}},
      {6, "turn replay unavailable: sequence 6 was never produced", {}},
  };
  for (const Case& c : cases) {
    // Built afresh for each case, because an accepted replay changes the attached state and the
    // attempt counts.
    auto outbox = filled();
    // Starting detached makes the attached flag meaningful: it turns true after an accepted replay
    // and stays false after a refused one.
    outbox->Detach();
    Sends replay;
    TurnReplay r = outbox->Attach(c.after_seq, replay.Func());
    if (c.error.empty()) {
      ASSERT_TRUE(r.status) << c.after_seq;
      EXPECT_EQ(r.sent, static_cast<std::int64_t>(c.replayed.size()));
      EXPECT_EQ(replay.Log(), c.replayed) << c.after_seq;
      EXPECT_TRUE(outbox->State().attached);
    } else {
      ASSERT_FALSE(r.status) << c.after_seq;
      EXPECT_EQ(r.status.error().Text(), c.error);
      EXPECT_TRUE(base::Is(r.status.error(), ErrTurnReplayUnavailable()));
      EXPECT_FALSE(outbox->State().attached) << "a refused replay changes nothing";
    }
  }
}

TEST(TurnOutboxTest, AfterTheLastEventOnlyLaterMessagesReplay) {
  TurnOutbox outbox("turn-1", "d1", kDefaultTurnOutboxLimit);
  Sends live;
  outbox.Record(Event("token", "a"), live.Func());
  outbox.Record(Lifecycle(), live.Func());
  Sends replay;
  // The number equals last_seq, which is accepted since only greater ones are refused. The
  // lifecycle message has no number of its own, yet it is sent because it was queued after event
  // 1.
  TurnReplay r = outbox.Attach(1, replay.Func());
  ASSERT_TRUE(r.status);
  EXPECT_THAT(replay.Log(), ElementsAre("runnerproto.TurnLifecycle"));
}

TEST(TurnOutboxTest, FailedSendDetachesAndKeepsTheEntry) {
  TurnOutbox outbox("turn-1", "d1", kDefaultTurnOutboxLimit);
  Sends failing({1});
  EXPECT_FALSE(outbox.Record(Event("token", "a"), failing.Func()));
  EXPECT_FALSE(outbox.State().attached);
  // Detached: kept, not sent, connection-closed error.
  Sends live;
  // This collector would accept the send, so its empty log shows that a detached outbox does not
  // even try.
  EXPECT_FALSE(outbox.Record(Event("token", "b"), live.Func()));
  EXPECT_TRUE(live.Log().empty());
  EXPECT_EQ(outbox.State().entries, 2u);

  Sends replay;
  TurnReplay r = outbox.Attach(0, replay.Func());
  ASSERT_TRUE(r.status);
  EXPECT_THAT(replay.Log(), ElementsAre("event:1:token", "event:2:token"));
  // Event 1 was already handed to the failing send, so its replay is attempt 2. Event 2 was
  // recorded while detached, so its replay is its first attempt.
  EXPECT_EQ(AsEvent(replay.Sent()[0]).timing->delivery_attempt.value, 2);
  EXPECT_EQ(AsEvent(replay.Sent()[1]).timing->delivery_attempt.value, 1);
}

TEST(TurnOutboxTest, FailedSendInTheMiddleOfAReplay) {
  TurnOutbox outbox("turn-1", "d1", kDefaultTurnOutboxLimit);
  Sends live;
  for (int i = 0; i < 4; ++i) outbox.Record(Event("token", "a"), live.Func());
  // A separate collector, so its count starts with the replay: events 1 and 2 go out and the third
  // call fails, which gives a sent count of 2.
  Sends failing({3});
  TurnReplay r = outbox.Attach(0, failing.Func());
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Text(), "send failed");
  EXPECT_EQ(r.sent, 2);
  EXPECT_FALSE(outbox.State().attached);
}

TEST(TurnOutboxTest, CallbackOfAnEndedCallerOnADetachedOutbox) {
  TurnOutbox outbox("turn-1", "d1", kDefaultTurnOutboxLimit);
  outbox.Detach();
  // The second call checks that detaching twice is harmless to the state.
  outbox.Detach();
  EXPECT_FALSE(outbox.State().attached);
  Sends live;
  base::Signal never;
  bool emitted = false;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so the wait ends at once with the caller's own error, and the
  // boundary flag stays false because nothing was recorded.
  cancel();
  base::Result<base::RPCCall> call = outbox.DispatchCallback(
      ctx, base::Context::Background(), never, emitted, live.Func(),
      [] { return base::Result<base::RPCCall>(base::Unexpected("unexpected dispatch")); });
  ASSERT_FALSE(call);
  EXPECT_TRUE(base::Is(call.error(), base::ErrContextCanceled()));
  EXPECT_FALSE(emitted);
}

TEST(TurnOutboxTest, UnencodableMessagesCountAsAKilobyte) {
  TurnOutbox outbox("turn-1", "d1", kDefaultTurnOutboxLimit);
  runnerproto::TurnEvent bad = Event("token", "a");
  bad.model = " padded model ";
  // Guards the premise of the test: if this event could be encoded, its real size would be counted
  // and the check below would mean nothing.
  ASSERT_FALSE(base::Encode(bad));
  Sends live;
  outbox.Record(bad, live.Func());
  EXPECT_EQ(outbox.State().bytes, kUnencodableMessageSize);
}

// What a callback's dispatch writes, noted in the same log as the sends.
std::function<base::Result<base::RPCCall>()> NoteDispatch(Sends& sends) {
  // The error text "dispatched" lets a test tell that the request was reached, since the outbox's
  // own failures carry other texts.
  return [&sends]() -> base::Result<base::RPCCall> {
    sends.Note("request");
    return base::Unexpected("dispatched");
  };
}

TEST(TurnOutboxTest, CallbackOnAnAttachedOutboxFollowsOneBoundary) {
  TurnOutbox outbox("turn-1", "d1", kDefaultTurnOutboxLimit);
  Sends sends;
  outbox.Record(Event("token", "a"), sends.Func());
  base::Signal never;
  // Shared by both rounds, so the first records the boundary as event 2 and the second goes
  // straight to its request.
  bool emitted = false;
  for (int i = 0; i < 2; ++i) {
    base::Result<base::RPCCall> call =
        outbox.DispatchCallback(base::Context::Background(), base::Context::Background(), never,
                                emitted, sends.Func(), NoteDispatch(sends));
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().Text(), "dispatched");
    EXPECT_TRUE(emitted);
  }
  EXPECT_THAT(sends.Log(), ElementsAre("event:1:token", "event:2:response_boundary", "request",
                                       "request"));
}

// The thread may reach the outbox before, during or after the replay, and the log must be the same
// in all three cases. Attach holds the lock until both events are sent and marks the outbox
// attached only at the end, so the callback's boundary always becomes event 3.
TEST(TurnOutboxTest, WaitingCallbackIsReleasedByAttachAfterTheReplay) {
  TurnOutbox outbox("turn-1", "d1", kDefaultTurnOutboxLimit);
  Sends live;
  outbox.Record(Event("token", "a"), live.Func());
  outbox.Detach();
  outbox.Record(Event("token", "b"), live.Func());

  Sends wire;
  base::Signal never;
  base::Status outcome;
  std::thread caller([&] {
    bool emitted = false;
    base::Result<base::RPCCall> call =
        outbox.DispatchCallback(base::Context::Background(), base::Context::Background(), never,
                                emitted, wire.Func(), NoteDispatch(wire));
    outcome = call ? base::Ok() : base::Status(base::Unexpected(call.error()));
  });
  TurnReplay r = outbox.Attach(0, wire.Func());
  // Joined before any ASSERT, because an early return with a joinable thread would end the
  // process. The join also makes it sound to read `outcome`, which the thread writes.
  caller.join();
  ASSERT_TRUE(r.status);
  EXPECT_EQ(outcome.error().Text(), "dispatched");
  EXPECT_THAT(wire.Log(), ElementsAre("event:1:token", "event:2:token",
                                      "event:3:response_boundary", "request"));
}

TEST(TurnOutboxTest, WaitingCallbackEnds) {
  base::Signal fired;
  fired.Fire();
  base::Signal never;
  auto [live, keep] = base::WithCancel(base::Context::Background());
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The deadline is the current time, so it has passed by the time the outbox looks. Its error
  // text differs from that of a cancelled context, which shows whether the caller or the base
  // context was reported.
  auto [expired, keep2] =
      base::WithDeadline(base::Context::Background(), std::chrono::steady_clock::now());
  struct Case {
    std::string name;
    base::Context caller;
    base::Context base_ctx;
    const base::Signal* disconnect;
    std::chrono::nanoseconds limit;
    std::string error;
  };
  // One source of ending per case, with the others left live. Only the last case waits in earnest,
  // for 20 ms; the first three have the full default limit, so they depend on their own source to
  // end the wait.
  const std::vector<Case> cases = {
      {"caller", expired, live, &never, kOutboxAttachWaitLimit, "context deadline exceeded"},
      {"base", live, cancelled, &never, kOutboxAttachWaitLimit, "context canceled"},
      {"disconnect", live, live, &fired, kOutboxAttachWaitLimit,
       "jsonrpc2: connection is closed"},
      {"limit", live, live, &never, std::chrono::milliseconds(20), "runner_connection_lost"},
  };
  for (const Case& c : cases) {
    TurnOutbox outbox("turn-1", "d1", kDefaultTurnOutboxLimit);
    // Without this the callback would find the outbox attached and dispatch at once, never looking
    // at the contexts or the signal.
    outbox.Detach();
    Sends sends;
    bool emitted = false;
    base::Result<base::RPCCall> call = outbox.DispatchCallback(
        c.caller, c.base_ctx, *c.disconnect, emitted, sends.Func(), NoteDispatch(sends), c.limit);
    ASSERT_FALSE(call) << c.name;
    EXPECT_EQ(call.error().Text(), c.error) << c.name;
    EXPECT_TRUE(sends.Log().empty()) << c.name;
    EXPECT_FALSE(emitted);
  }
  // Called only after the loop, since cancelling `live` earlier would end the cases that need it
  // running.
  keep();
  keep2();
}

TEST(TurnOutboxTest, FailedBoundaryKeepsTheRequestBack) {
  TurnOutbox outbox("turn-1", "d1", kDefaultTurnOutboxLimit);
  // The first send on this outbox is the boundary itself, so that is the one that fails.
  Sends failing({1});
  base::Signal never;
  bool emitted = false;
  base::Result<base::RPCCall> call =
      outbox.DispatchCallback(base::Context::Background(), base::Context::Background(), never,
                              emitted, failing.Func(), NoteDispatch(failing));
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().Text(), "send failed");
  EXPECT_TRUE(emitted) << "a retry records no second boundary";
  EXPECT_TRUE(failing.Log().empty());
  EXPECT_FALSE(outbox.State().attached);
  // The one entry is the unsent boundary, kept for the next replay. This is why the flag above is
  // already true.
  EXPECT_EQ(outbox.State().entries, 1u);
}

}  // namespace
}  // namespace kelvara::runner
