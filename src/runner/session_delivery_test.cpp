#include "runner/session_delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "base/task.h"

namespace kelvara::runner {
namespace {

using Snapshot = runnerproto::ACPSessionStateSnapshot;

Message Snap(std::string chat, std::int64_t seq) {
  Snapshot s;
  s.chat_id = std::move(chat);
  s.seq = runnerproto::WireInt64(seq);
  return s;
}

Message Proc(std::string chat, std::string state) {
  runnerproto::ACPProcessState p;
  p.chat_id = std::move(chat);
  p.state = std::move(state);
  return p;
}

// "<chat>#<seq>" for a snapshot, "<chat>:<state>" for a process state.
std::string Label(const Message& m) {
  if (const auto* s = std::get_if<Snapshot>(&m)) return s->chat_id + "#" + std::to_string(s->seq.value);
  if (const auto* p = std::get_if<runnerproto::ACPProcessState>(&m)) return p->chat_id + ":" + p->state;
  return "other";
}

// The engine end of a SessionDelivery: records what the worker sends, can
// hold the worker inside a send, and counts connection closes.
class DeliveryFixture : public ::testing::Test {
 protected:
  void Send(const Message& m) {
    base::MutexLock lock(mu_);
    ++entered_;
    cv_.SignalAll();
    cv_.Wait(mu_, [&]() KV_REQUIRES(mu_) { return !hold_; });
    sent_.push_back(Label(m));
    sent_messages_.push_back(m);
    cv_.SignalAll();
  }
  // Holds the worker in the send of the next message, once it is there.
  void HoldWorker() {
    base::MutexLock lock(mu_);
    hold_ = true;
  }
  void AwaitWorkerHeld(int sends) {
    base::MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() KV_REQUIRES(mu_) { return entered_ >= sends; });
  }
  void ReleaseWorker() {
    base::MutexLock lock(mu_);
    hold_ = false;
    cv_.SignalAll();
  }
  std::vector<std::string> AwaitSent(std::size_t n) {
    base::MutexLock lock(mu_);
    cv_.WaitFor(mu_, std::chrono::seconds(30), [&]() KV_REQUIRES(mu_) { return sent_.size() >= n; });
    return sent_;
  }
  // What was sent once the delivery has stopped: nothing more can come.
  std::vector<std::string> SentAfterStop() {
    delivery_.Stop();
    base::MutexLock lock(mu_);
    return sent_;
  }
  // Flushes: a marker of a chat of its own goes last.
  std::vector<std::string> SentUpToMarker() {
    delivery_.Enqueue(Snap("zz-marker", 0), "");
    for (std::size_t n = 1;; ++n) {
      auto sent = AwaitSent(n);
      if (sent.size() < n) return sent;  // the safety limit ran out
      if (sent.back() == "zz-marker#0") {
        sent.pop_back();
        return sent;
      }
    }
  }
  bool AwaitCloses(int n) {
    base::MutexLock lock(mu_);
    return cv_.WaitFor(mu_, std::chrono::seconds(30), [&]() KV_REQUIRES(mu_) { return closes_ >= n; });
  }
  int Closes() {
    base::MutexLock lock(mu_);
    return closes_;
  }
  std::shared_ptr<ACPSessionEventCapture> Capture(std::string chat) { return delivery_.Capture(chat); }

  base::Mutex mu_;
  base::CondVar cv_;
  bool hold_ KV_GUARDED_BY(mu_) = false;
  int entered_ KV_GUARDED_BY(mu_) = 0;
  int closes_ KV_GUARDED_BY(mu_) = 0;
  std::vector<std::string> sent_ KV_GUARDED_BY(mu_);
  std::vector<Message> sent_messages_ KV_GUARDED_BY(mu_);

  SnapshotAuthorities authorities_{nullptr};
  SessionDelivery delivery_{authorities_, [this](const Message& m, std::string_view) { Send(m); },
                            [this]() -> base::Status {
                              base::MutexLock lock(mu_);
                              ++closes_;
                              cv_.SignalAll();
                              return base::Unexpected("already closed");
                            }};

  void SetUp() override {
    authorities_.Replace({"auth-1", "runner", "c", "ws", "acct", "user", "turn/dispatch:t1"});
    authorities_.Replace({"auth-d", "runner", "d", "ws", "acct", "user", "session/state/get"});
  }
};

TEST_F(DeliveryFixture, ChatMessagesLeaveInReservationOrder) {
  auto a = Capture("c");
  auto b = Capture(" c ");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->Publish({Snap("c", 2), Proc("c", "running")}));
  // Another chat is not held back by c's open place.
  delivery_.Enqueue(Snap("d", 1), "turn-d");
  EXPECT_THAT(AwaitSent(1), ::testing::ElementsAre("d#1"));
  // Nor is c's enqueued message sent before the open place.
  delivery_.Enqueue(Snap("c", 3), "");
  ASSERT_TRUE(a->Publish({Snap("c", 1), runnerproto::ACPDebugEvent{}}));
  EXPECT_THAT(SentUpToMarker(), ::testing::ElementsAre("d#1", "c#1", "c#2", "c:running", "c#3"));
}

TEST_F(DeliveryFixture, OnlyTheFirstActOfACaptureCounts) {
  auto published = Capture("c");
  auto discarded = Capture("c");
  auto dropped = Capture("c");
  ASSERT_TRUE(published && discarded && dropped);
  ASSERT_TRUE(published->Publish({Snap("c", 1)}));
  ASSERT_TRUE(published->Publish({Snap("c", 9)}));
  discarded->Discard();
  ASSERT_TRUE(discarded->Publish({Snap("c", 9)}));
  // A capture given up on an error path frees its place.
  dropped.reset();
  delivery_.Enqueue(Snap("c", 2), "");
  EXPECT_THAT(SentUpToMarker(), ::testing::ElementsAre("c#1", "c#2"));
}

TEST_F(DeliveryFixture, PublicationKeepsTheAuthorityOfItsReservation) {
  auto capture = Capture("c");
  ASSERT_TRUE(capture);
  authorities_.Replace({"auth-2", "runner", "c", "ws-2", "acct", "user", "session/connect:claude"});
  ASSERT_TRUE(capture->Publish({Snap("c", 1)}));
  ASSERT_THAT(SentUpToMarker(), ::testing::ElementsAre("c#1"));
  base::MutexLock lock(mu_);
  const auto& s = std::get<Snapshot>(sent_messages_.front());
  EXPECT_EQ(s.snapshot_authority_id, "auth-1");
  EXPECT_EQ(s.snapshot_authority_operation, "turn/dispatch:t1");
  EXPECT_EQ(s.workspace_id, "ws");
}

TEST_F(DeliveryFixture, NoCaptureWithoutAuthorityOrOnceStopped) {
  EXPECT_EQ(Capture("unknown"), nullptr);
  auto open = Capture("c");
  ASSERT_TRUE(open);
  delivery_.Enqueue(Snap("d", 1), "");
  ASSERT_THAT(AwaitSent(1), ::testing::ElementsAre("d#1"));
  delivery_.Stop();
  EXPECT_EQ(Capture("c"), nullptr);
  delivery_.Enqueue(Snap("d", 2), "");
  ASSERT_TRUE(open->Publish({Snap("c", 1)}));
  EXPECT_THAT(SentAfterStop(), ::testing::ElementsAre("d#1"));
  // The next connection opens delivery again.
  delivery_.Reset();
  delivery_.Enqueue(Snap("d", 3), "");
  EXPECT_THAT(AwaitSent(2), ::testing::ElementsAre("d#1", "d#3"));
}

// Fills the queue behind a held worker: "w#0" is in the send, then 128
// queued messages, one snapshot and one process state of chat c among them.
class FullQueueTest : public DeliveryFixture {
 protected:
  void Fill() {
    HoldWorker();
    delivery_.Enqueue(Snap("w", 0), "");
    AwaitWorkerHeld(1);
    delivery_.Enqueue(Snap("c", 1), "");
    delivery_.Enqueue(Proc("c", "running"), "");
    for (int i = 0; i < 126; ++i) delivery_.Enqueue(Snap("x" + std::to_string(i), 1), "");
  }
};

TEST_F(FullQueueTest, NewerStateOfTheSameChatAndKindReplacesTheQueuedOne) {
  Fill();
  delivery_.Enqueue(Snap("c", 2), "");
  ReleaseWorker();
  auto sent = AwaitSent(129);
  ASSERT_EQ(sent.size(), 129u);
  EXPECT_EQ(sent[0], "w#0");
  EXPECT_EQ(sent[1], "c:running");  // the process state was not replaced
  EXPECT_EQ(sent.back(), "c#2");
  EXPECT_THAT(sent, ::testing::Not(::testing::Contains("c#1")));
  EXPECT_EQ(Closes(), 0);
}

TEST_F(FullQueueTest, NoMatchClosesTheConnectionAndSendsNothingQueued) {
  Fill();
  delivery_.Enqueue(Proc("y", "running"), "");  // no queued process state of y
  // Once saturated, the delivery refuses everything.
  delivery_.Enqueue(Snap("c", 3), "");
  EXPECT_EQ(Capture("c"), nullptr);
  ReleaseWorker();
  // The fail-closed task has run once the owner's tasks are done.
  EXPECT_THAT(SentAfterStop(), ::testing::ElementsAre("w#0"));
  EXPECT_TRUE(AwaitCloses(1));
}

TEST_F(DeliveryFixture, PastTheOrdinaryPlacesOnlyTheNewestOverflowClaimIsDelivered) {
  std::vector<std::shared_ptr<ACPSessionEventCapture>> held;
  for (int i = 0; i < 128; ++i) held.push_back(Capture("c"));
  auto x = Capture("c");
  auto y = Capture("c");
  ASSERT_TRUE(x && y);
  ASSERT_TRUE(y->Publish({Snap("c", 2)}));
  auto z = Capture("c");  // removes what y published there
  ASSERT_TRUE(z);
  ASSERT_TRUE(x->Publish({Snap("c", 1)}));  // superseded: dropped
  // A freed ordinary place does not end the shared slot: w claims it.
  held.front()->Discard();
  auto w = Capture("c");
  ASSERT_TRUE(z->Publish({Snap("c", 3)}));  // superseded by w
  w.reset();
  auto v = Capture("c");
  ASSERT_TRUE(v->Publish({Snap("c", 4)}));
  for (auto& h : held) h->Discard();
  EXPECT_THAT(SentUpToMarker(), ::testing::ElementsAre("c#4"));
}

// Many producers of several chats against one worker (run under
// ThreadSanitizer too): each chat's messages leave in the order of their
// reservations, although producers publish out of order.
TEST(SessionDeliveryConcurrencyTest, ManyProducersKeepEachChatsReservationOrder) {
  constexpr int kChats = 8;
  constexpr int kProducersPerChat = 2;
  constexpr int kPerProducer = 8;  // 128 messages a round: the queue never overflows
  constexpr int kRounds = 25;
  base::Mutex mu;
  base::CondVar cv;
  std::map<std::string, std::vector<std::int64_t>> sent;
  int total = 0;
  base::TaskGroup tasks;
  SessionDeliveryHooks hooks;
  hooks.send = [&](const Message& m, std::string_view) {
    const auto& s = std::get<Snapshot>(m);
    base::MutexLock lock(mu);
    sent[s.chat_id].push_back(s.seq.value);
    ++total;
    cv.SignalAll();
  };
  hooks.tasks = &tasks;
  auto delivery = RunnerSessionMessageDelivery::Start(hooks);
  // Reservations of a chat are numbered by the test as they are made (a
  // lane's own numbers start again whenever it falls idle).
  base::Mutex order_mu[kChats];
  std::int64_t next[kChats] = {};
  for (int round = 0; round < kRounds; ++round) {
    base::TaskGroup producers;
    for (int p = 0; p < kChats * kProducersPerChat; ++p) {
      producers.Go([&, p] {
        const int c = p % kChats;
        std::string chat = "chat-" + std::to_string(c);
        for (int i = 0; i < kPerProducer; i += 2) {
          std::optional<RunnerSessionEventReservation> first, second;
          std::int64_t n = 0;
          {
            base::MutexLock lock(order_mu[c]);
            first = delivery->Reserve(chat);
            second = delivery->Reserve(chat);
            n = next[c];
            next[c] += 2;
          }
          ASSERT_TRUE(first && second);
          ASSERT_FALSE(first->overflow || second->overflow);
          delivery->Publish(*second, {{Snap(chat, n + 1), "", ""}});
          delivery->Publish(*first, {{Snap(chat, n), "", ""}});
        }
      });
    }
    producers.Wait();
    base::MutexLock lock(mu);
    ASSERT_TRUE(cv.WaitFor(mu, std::chrono::seconds(60), [&]() KV_REQUIRES(mu) {
      return total == (round + 1) * kChats * kProducersPerChat * kPerProducer;
    }));
  }
  delivery->StopAndWait();
  tasks.Wait();
  std::vector<std::int64_t> expected;
  for (int i = 0; i < kRounds * kProducersPerChat * kPerProducer; ++i) expected.push_back(i);
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kChats));
  for (const auto& [chat, seqs] : sent) EXPECT_EQ(seqs, expected) << chat;
}

}  // namespace
}  // namespace kelvara::runner
