/*
 * Exercises DebugBuffer on its own and then through the debug methods of Process. The buffer tests
 * add messages and check the count, the byte total and the ids that come back. The process tests
 * cover messages handed in with SetStartupDebugCarryover, and then a real shell child whose one
 * request and its answer must both be recorded, in that order.
 */
#include "providers/acp/debug_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/acp/process.h"

namespace kelvara::acp {
namespace {

using ::testing::EndsWith;
using ::testing::MatchesRegex;

TEST(DebugBufferTest, LimitsTable) {
  struct Case {
    const char* name;
    std::int64_t max_size, max_bytes;
    std::vector<std::size_t> adds;  // data lengths
    std::int64_t want_len, want_bytes;
    std::string want_last_id_end;
  };
  // In the second case each add after the first brings the total to 120, above 100, so the oldest
  // 60 bytes go and one message is left. In the last case a size of 0 acts as 1: the 1-byte
  // message is dropped and the 2-byte one stays.
  const Case cases[] = {
      {"the count limit drops the oldest", 1000, 0, std::vector<std::size_t>(1001, 1), 1000, 1000, "-1001"},
      {"the byte limit keeps the newest", 1000, 100, {60, 60, 60}, 1, 60, "-3"},
      {"one message above the byte limit stays", 1000, 100, {500}, 1, 500, "-1"},
      {"a size below one keeps one", 0, 0, {1, 2}, 1, 2, "-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buf = std::make_shared<DebugBuffer>(c.max_size, c.max_bytes);
    DebugMessage last;
    for (std::size_t n : c.adds) last = buf->Add("stdin", "acp_1", std::string(n, 'x'));
    EXPECT_EQ(buf->Len(), c.want_len);
    EXPECT_EQ(buf->TotalBytes(), c.want_bytes);
    EXPECT_THAT(last.id, EndsWith(c.want_last_id_end));
    EXPECT_EQ(buf->GetAll().back().id, last.id);
  }
}

TEST(DebugBufferTest, ClearKeepsTheSequenceAndSubscribers) {
  auto buf = std::make_shared<DebugBuffer>(10, 0);
  std::vector<std::string> seen;
  auto unsubscribe = buf->Subscribe([&](const DebugMessage& m) { seen.push_back(m.data); });
  // Even a null callback yields a function that can be called, so callers need no check before
  // unsubscribing.
  auto none = buf->Subscribe(nullptr);
  none();
  const DebugMessage first = buf->Add("stdout", "acp_1", "a");
  EXPECT_THAT(first.id, MatchesRegex("dbg-[0-9]{6}-1"));
  EXPECT_EQ(first.direction, "stdout");
  buf->Clear();
  EXPECT_EQ(buf->Len(), 0);
  EXPECT_THAT(buf->Add("stdin", "acp_1", "b").id, EndsWith("-2"));
  EXPECT_EQ(buf->Len(), 1);
  // The second call must change nothing. The add of "c" below then shows that the subscriber is
  // gone, since seen ends with "b".
  unsubscribe();
  unsubscribe();
  buf->Add("stdin", "acp_1", "c");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

DebugMessage Msg(std::string data) { return DebugMessage{"dbg-000000-1", {}, "stdin", "old", std::move(data)}; }

TEST(ProcessDebugTest, CarryOverComesFirstAndStopClearsButKeepsCapture) {
  ProcessConfig cfg;
  cfg.id = "acp_1";
  auto proc = Process::NewProcess(cfg);
  bool late_called = false;
  // Subscribed before the carry-over is set, so a delivery would raise the flag. It must stay
  // false: carried messages are stored without being announced.
  auto off_sub = proc->SubscribeDebugMessages([&](const DebugMessage&) { late_called = true; });
  proc->SetStartupDebugCarryover({Msg("aa"), Msg("bbb"), Msg("c")});
  EXPECT_EQ(proc->DebugMessageCount(), 3);
  // The total counts the data alone, not ids or other fields: 2 + 3 + 1 = 6.
  EXPECT_EQ(proc->DebugBufferBytes(), 6);
  // An empty list replaces the three messages set before; nothing is appended.
  proc->SetStartupDebugCarryover({});
  EXPECT_EQ(proc->DebugMessageCount(), 0);
  proc->SetStartupDebugCarryover({Msg("aa"), Msg("bbb")});
  proc->SetDebugEnabled(true, std::nullopt);
  EXPECT_TRUE(proc->DebugEnabled());
  EXPECT_FALSE(late_called);
  EXPECT_EQ(proc->GetDebugMessages().size(), 2u);

  proc->SetDebugEnabled(false, std::nullopt);
  EXPECT_EQ(proc->DebugMessageCount(), 0);  // switching off drops the carry-over too
  proc->SetDebugEnabled(true, std::nullopt);
  proc->SetStartupDebugCarryover({Msg("x")});
  ASSERT_TRUE(proc->Stop());
  EXPECT_TRUE(proc->DebugEnabled());
  EXPECT_EQ(proc->DebugMessageCount(), 0);
  EXPECT_EQ(proc->DebugBufferBytes(), 0);
}

TEST(ProcessDebugTest, TheTapRecordsBothDirectionsOfARealChild) {
  ProcessConfig cfg;
  cfg.id = "acp_7";
  cfg.command = "/bin/sh";
  // Sends one request, then waits for its answer before ending.
  cfg.args = {"-c", R"(echo '{"jsonrpc":"2.0","id":1,"method":"x/unknown"}'; read line; echo "$line" >&2; exec sleep 30)"};
  cfg.full_env = true;
  cfg.enable_debug = true;
  auto proc = Process::NewProcess(cfg);
  // A buffer made before the connection: the start installs its tap.
  proc->SetDebugEnabled(true, std::nullopt);
  base::Signal answered;
  std::vector<DebugMessage> seen;
  // The subscriber runs on the task that adds the message, so seen needs a lock of its own.
  base::Mutex mu;
  auto sub = proc->SubscribeDebugMessages([&](const DebugMessage& m) {
    base::MutexLock lock(mu);
    seen.push_back(m);
    if (m.direction == "stdin") answered.Fire();
  });
  ASSERT_TRUE(proc->Start(cfg));
  // A message is kept before subscribers hear of it, so the snapshot taken after this signal
  // already holds the answer.
  const bool got = answered.WaitFor(std::chrono::seconds(30));
  const auto all = proc->GetDebugMessages();
  ASSERT_TRUE(got);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].direction, "stdout");
  EXPECT_EQ(all[1].direction, "stdin");
  EXPECT_EQ(all[1].process_id, "acp_7");
  EXPECT_THAT(all[1].data, ::testing::HasSubstr("method not found: x/unknown"));
  EXPECT_THAT(all[1].data, ::testing::HasSubstr("-32601"));
  ASSERT_TRUE(proc->Stop());
}

}  // namespace
}  // namespace kelvara::acp
