/*
 * Drives the registry through a fake link and checks both the outbox state and the JSON that
 * reaches the engine. The helpers build requests and receipts for one fixed turn, "turn-1", so a
 * test varies just the digest, the position or the link. Sequence numbers seen on the wire are the
 * main evidence: they show which messages were sent live, which were held back and which were
 * replayed.
 */
#include "runner/turn_outboxes.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "runner/link_testing.h"
#include "runner/turn_dispatch_journal.h"

namespace kelvara::runner {
namespace {

using ::testing::ElementsAre;

runnerproto::TurnEvent Token(std::string text) {
  runnerproto::TurnEvent e;
  e.turn_id = "turn-1";
  e.type = "token";
  e.token = std::move(text);
  return e;
}

// A receipt for "turn-1" in state "running". The state and accepted_at reappear in the expected
// JSON of the attach tests, so changing them here breaks those strings.
runnerproto::TurnDispatchReceipt Receipt(std::string digest) {
  runnerproto::TurnDispatchReceipt r;
  r.turn_id = "turn-1";
  r.dispatch_digest = std::move(digest);
  r.state = "running";
  r.accepted_at = "2024-01-02T03:04:05Z";
  return r;
}

// A reader that knows one turn. AttachTurn must hand it the trimmed id: " turn-1 " passed on
// untrimmed would come back as an unknown turn.
TurnReceiptReader Reads(std::optional<runnerproto::TurnDispatchReceipt> receipt) {
  return [receipt](std::string_view turn_id)
             -> base::Result<std::optional<runnerproto::TurnDispatchReceipt>> {
    if (turn_id != "turn-1") return std::nullopt;
    return receipt;
  };
}

runnerproto::TurnAttachRequest Request(std::string turn_id, std::string digest,
                                       std::int64_t after) {
  runnerproto::TurnAttachRequest r;
  r.turn_id = std::move(turn_id);
  r.dispatch_digest = std::move(digest);
  r.after_seq = after;
  return r;
}

// The sequence numbers of the turn/update notifications written so far.
std::vector<std::int64_t> SentSeqs(linktest::Wire& wire) {
  std::vector<std::int64_t> seqs;
  for (const std::string& raw : wire.AllOut()) {
    auto msg = base::Decode<linktest::WireMessage>(raw).value();
    // Other methods may share the wire and have no sequence number to collect.
    if (msg.method != "turn/update") continue;
    seqs.push_back(base::Decode<runnerproto::TurnEvent>(msg.params.text).value().seq.value);
  }
  return seqs;
}

// emitter_ is built from link_ and timing_, so it has to be declared after both of them.
class TurnOutboxesTest : public ::testing::Test {
 protected:
  linktest::FakeLink link_;
  TurnSendTiming timing_;
  MessageEmitter emitter_{link_, timing_};
  TurnOutboxes outboxes_;
};

TEST_F(TurnOutboxesTest, Registry) {
  EXPECT_EQ(outboxes_.Find("turn-1"), nullptr);
  outboxes_.Open("turn-1", "d1");
  std::shared_ptr<TurnOutbox> first = outboxes_.Find("turn-1");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Digest(), "d1");
  EXPECT_EQ(first->State().limit, kDefaultTurnOutboxLimit);
  EXPECT_TRUE(first->State().attached);

  // Recording one message moves the first outbox past sequence 0, so the 0 expected after the
  // second Open proves that a new outbox took its place.
  first->Record(Token("a"), [](const Message&) { return base::Ok(); });
  outboxes_.Open("turn-1", "d2");  // replaces, numbering starts again
  std::shared_ptr<TurnOutbox> second = outboxes_.Find("turn-1");
  EXPECT_NE(second, first);
  EXPECT_EQ(second->State().last_seq, 0);

  outboxes_.Open("turn-2", "d3");
  outboxes_.DetachAll();
  EXPECT_FALSE(second->State().attached);
  EXPECT_FALSE(outboxes_.Find("turn-2")->State().attached);

  outboxes_.Retire("turn-1");
  // The second call finds no entry and returns, which shows that retiring an id twice does no
  // harm.
  outboxes_.Retire("turn-1");
  EXPECT_EQ(outboxes_.Find("turn-1"), nullptr);
  EXPECT_EQ(TurnOutboxes(100).Find("x"), nullptr);
  TurnOutboxes small(100);
  small.Open("t", "d");
  EXPECT_EQ(small.Find("t")->State().limit, 100);
}

// Follows six messages over two connections. "a" and "b" go out live as 1 and 2. "c" and "d"
// become 3 and 4 while the link is down, and "e" becomes 5 on a working link but is held because
// the outbox is detached. Attaching after 2 sends 3, 4 and 5, and "f" then goes out live as 6.
TEST_F(TurnOutboxesTest, DeliveryKeepsMessagesAcrossALostLink) {
  auto first = std::make_unique<linktest::EngineConn>();
  link_.Connect(first->conn);
  outboxes_.Open("turn-1", "d1");
  outboxes_.Deliver(emitter_, "turn-1", Token("a"));
  outboxes_.Deliver(emitter_, "turn-1", Token("b"));
  EXPECT_THAT(SentSeqs(*first->wire), ElementsAre(1, 2));

  first->Drop();
  outboxes_.Deliver(emitter_, "turn-1", Token("c"));  // fails and detaches
  outboxes_.Deliver(emitter_, "turn-1", Token("d"));  // recorded only

  linktest::EngineConn second;
  link_.Connect(second.conn);
  outboxes_.Deliver(emitter_, "turn-1", Token("e"));  // still detached
  // A new connection alone does not resume delivery; the engine has to attach first and say how
  // far it got.
  EXPECT_EQ(second.wire->OutCount(), 0u);

  base::Result<runnerproto::TurnAttachResult> r =
      outboxes_.AttachTurn(emitter_, Request(" turn-1 ", " d1 ", 2), Reads(Receipt("d1")));
  ASSERT_TRUE(r);
  EXPECT_EQ(base::Encode(*r).value(),
            R"({"turn_id":"turn-1","dispatch_digest":"d1","attached":true,"replayed":"3",)"
            R"("receipt":{"turn_id":"turn-1","dispatch_digest":"d1","state":"running",)"
            R"("accepted_at":"2024-01-02T03:04:05Z"}})");
  outboxes_.Deliver(emitter_, "turn-1", Token("f"));
  // The second connection sees no gap and no repeat: the three replayed messages come before the
  // one delivered after the attach.
  EXPECT_THAT(SentSeqs(*second.wire), ElementsAre(3, 4, 5, 6));
}

TEST_F(TurnOutboxesTest, MessagesOfTurnsWithoutAnOutboxAreEmitted) {
  linktest::EngineConn engine;
  link_.Connect(engine.conn);
  outboxes_.Deliver(emitter_, "turn-9", Token("a"));
  linktest::WireMessage msg = engine.wire->OutMessage(0);
  EXPECT_EQ(msg.method, "turn/update");
  // Numbering in an outbox starts at 1, so 0 shows that the message was emitted without passing
  // through one.
  EXPECT_EQ(base::Decode<runnerproto::TurnEvent>(msg.params.text).value().seq.value, 0);
}

TEST_F(TurnOutboxesTest, AttachAnswers) {
  // Fills an outbox until its first message is pushed out. The three large messages have ids of
  // 200 characters, 600 together, against the limit of 500 used by that case. Sequence 1 is then
  // gone, and a replay after 0, which would have to begin with it, cannot start.
  auto evicted = [](TurnOutboxes& o) {
    o.Open("turn-1", "d1");
    auto box = o.Find("turn-1");
    auto ok = [](const Message&) { return base::Ok(); };
    runnerproto::CancelTurn big;
    big.turn_id = std::string(200, 'x');
    box->Record(Token("a"), ok);
    for (int i = 0; i < 3; ++i) box->Record(big, ok);
  };
  struct Case {
    std::string name;
    runnerproto::TurnAttachRequest request;
    std::optional<runnerproto::TurnDispatchReceipt> receipt;
    // Read just when limit is 0; a case with a positive limit gets its outbox from the evicted
    // helper.
    bool open_outbox;
    bool connected;
    std::int64_t limit;
    std::string want;  // the result's JSON, or "error: <text>"
  };
  const std::vector<Case> cases = {
      {"blank id", Request(" ", "d1", 0), Receipt("d1"), true, true, 0,
       "error: turn attach requires turn_id and dispatch_digest"},
      {"negative", Request("turn-1", "d1", -1), Receipt("d1"), true, true, 0,
       "error: turn attach after_seq must not be negative"},
      {"unknown", Request("turn-1", "d1", 0), std::nullopt, true, true, 0,
       R"({"turn_id":"turn-1","dispatch_digest":"d1","attached":false,"reason":"turn_unknown",)"
       R"("replayed":"0","receipt":{"turn_id":"turn-1","dispatch_digest":"d1",)"
       R"("state":"not_found"}})"},
      {"conflict", Request("turn-1", "d2", 0), Receipt("d1"), true, true, 0,
       "error: runner turn dispatch digest conflict"},
      {"no outbox", Request("turn-1", "d1", 0), Receipt("d1"), false, true, 0,
       R"({"turn_id":"turn-1","dispatch_digest":"d1","attached":false,)"
       R"("reason":"replay_unavailable","replayed":"0","receipt":{"turn_id":"turn-1",)"
       R"("dispatch_digest":"d1","state":"running","accepted_at":"2024-01-02T03:04:05Z"}})"},
      {"no transport", Request("turn-1", "d1", 0), Receipt("d1"), true, false, 0,
       "error: jsonrpc2: connection is closed"},
      {"evicted", Request("turn-1", "d1", 0), Receipt("d1"), true, true, 500,
       R"({"turn_id":"turn-1","dispatch_digest":"d1","attached":false,)"
       R"("reason":"replay_unavailable","replayed":"0","receipt":{"turn_id":"turn-1",)"
       R"("dispatch_digest":"d1","state":"running","accepted_at":"2024-01-02T03:04:05Z"}})"},
  };
  // Each case gets its own link and registry, so no outbox or connection carries over from the one
  // before.
  for (const Case& c : cases) {
    linktest::FakeLink link;
    TurnSendTiming timing;
    MessageEmitter emitter(link, timing);
    TurnOutboxes outboxes(c.limit);
    linktest::EngineConn engine;
    if (c.connected) link.Connect(engine.conn);
    if (c.limit > 0) {
      evicted(outboxes);
    } else if (c.open_outbox) {
      outboxes.Open("turn-1", "d1");
    }
    base::Result<runnerproto::TurnAttachResult> r =
        outboxes.AttachTurn(emitter, c.request, Reads(c.receipt));
    const std::string got = r ? base::Encode(*r).value() : "error: " + r.error().Text();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(TurnOutboxesTest, ReaderAndSendErrorsAreReturned) {
  // Nothing is connected and no outbox is open here, so getting the reader's own error shows that
  // the receipt is read before either is looked at.
  base::Result<runnerproto::TurnAttachResult> r = outboxes_.AttachTurn(
      emitter_, Request("turn-1", "d1", 0),
      [](std::string_view) -> base::Result<std::optional<runnerproto::TurnDispatchReceipt>> {
        return base::Unexpected("journal unreadable");
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "journal unreadable");

  linktest::EngineConn engine;
  link_.Connect(engine.conn);
  outboxes_.Open("turn-1", "d1");
  outboxes_.Deliver(emitter_, "turn-1", Token("a"));
  engine.Drop();  // the transport stays current but is gone
  r = outboxes_.AttachTurn(emitter_, Request("turn-1", "d1", 0), Reads(Receipt("d1")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrRPCConnClosed()));
  // The failed replay must leave the outbox detached, so that later messages wait for another
  // attach.
  EXPECT_FALSE(outboxes_.Find("turn-1")->State().attached);
}

}  // namespace
}  // namespace kelvara::runner
