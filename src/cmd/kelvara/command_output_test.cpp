/*
 * Checks what reaches each stream in both modes, then the codes that errors carry. RecordedStdio
 * collects the output where a single task writes. BytewiseWriter is used where several write at
 * once, since it lets the bytes of separate writes mix unless CommandOutput holds its own lock.
 */
#include "cmd/kelvara/command_output.h"

#include <gtest/gtest.h>

#include "base/task.h"
#include "cmd/kelvara/test_services.h"

namespace kelvara::cmd {
namespace {

TEST(CommandOutput, JSONModeWritesOneSortedLineOnStdoutForEveryEvent) {
  cmdtest::RecordedStdio io;
  CommandOutput out(io.out, io.err, true);
  out.Tell("code", {{"user_code", "AB-12"}, {"expires_in", 600}, {"url", "https://x/?a=<b>&c"}},
           "human text\n", false);
  out.Tell("warning", {{"message", "careful"}}, "careful\n", true);
  EXPECT_EQ(io.out->Text(),
            "{\"event\":\"code\",\"expires_in\":600,\"url\":\"https://x/?a=\\u003cb\\u003e\\u0026c\","
            "\"user_code\":\"AB-12\"}\n"
            "{\"event\":\"warning\",\"message\":\"careful\"}\n");
  EXPECT_EQ(io.err->Text(), "");
}

TEST(CommandOutput, HumanModeWritesOnlyTheTextOnTheStreamAsked) {
  cmdtest::RecordedStdio io;
  CommandOutput out(io.out, io.err, false);
  out.Tell("updated", {{"version", "26.12.1-abcdef0"}}, "Updated.\n", false);
  out.Tell("warning", {{"message", "w"}}, "w\n", true);
  EXPECT_EQ(io.out->Text(), "Updated.\n");
  EXPECT_EQ(io.err->Text(), "w\n");
}

TEST(CommandOutput, FailedReportsTheCodeOfTheFirstFailureInTheChain) {
  struct Case {
    base::Error err;
    std::string line;
  };
  // Wrap puts "login: " before the text and the code is still found. The other two errors carry no
  // CommandFailure, so their code is "failed".
  const Case cases[] = {
      {base::Wrap(MakeCommandFailure("expired_token", "The code expired."), "login"),
       R"({"code":"expired_token","event":"error","message":"login: The code expired."})"},
      {base::Error("disk full"), R"({"code":"failed","event":"error","message":"disk full"})"},
      {MakeCommandRefusal("no"), R"({"code":"failed","event":"error","message":"no"})"},
  };
  for (const Case& c : cases) {
    cmdtest::RecordedStdio io;
    EXPECT_EQ(CommandOutput(io.out, io.err, true).Failed(7, c.err), 7);
    EXPECT_EQ(io.out->Text(), c.line + "\n");
    EXPECT_EQ(io.err->Text(), "");

    cmdtest::RecordedStdio human;
    EXPECT_EQ(CommandOutput(human.out, human.err, false).Failed(1, c.err), 1);
    EXPECT_EQ(human.err->Text(), c.err.Text() + "\n");
    EXPECT_EQ(human.out->Text(), "");
  }
}

// Thread-safe per byte but not per write, so only the output's own lock
// keeps events whole.
class BytewiseWriter final : public logging::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    for (char c : data) {
      // Taken anew for each byte, so another write can get in between two bytes.
      base::MutexLock lock(mu_);
      text_.push_back(c);
    }
    return data.size();
  }
  std::string Text() {
    base::MutexLock lock(mu_);
    return text_;
  }

 private:
  base::Mutex mu_;
  std::string text_ KV_GUARDED_BY(mu_);
};

TEST(CommandOutput, ConcurrentEventsStayWholeLines) {
  auto out = std::make_shared<BytewiseWriter>();
  // The error stream can be null here because JSON mode does not write to it.
  const CommandOutput output(out, nullptr, true);
  constexpr int kTasks = 8;
  constexpr int kEvents = 50;
  base::TaskGroup group;
  for (int t = 0; t < kTasks; ++t) {
    group.Go([&output, t] {
      for (int i = 0; i < kEvents; ++i) {
        // The padding makes each line longer, which gives unlocked writes more chances to mix.
        output.Tell("runner_started", {{"task", t}, {"i", i}, {"pad", std::string(40, 'p')}}, "", false);
      }
    });
  }
  group.Wait();
  // `text` is only a view, so the copy has to stay alive in `all`.
  const std::string all = out->Text();
  std::string_view text = all;
  int lines = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // Has to stop the test: with npos, nl + 1 wraps to 0 and the loop would never shorten `text`.
    ASSERT_NE(nl, std::string_view::npos);
    auto event = base::JsonValue::Parse(text.substr(0, nl));
    ASSERT_TRUE(event.has_value()) << text.substr(0, nl);
    EXPECT_EQ(event->Find("event")->AsString(), "runner_started");
    text.remove_prefix(nl + 1);
    ++lines;
  }
  EXPECT_EQ(lines, kTasks * kEvents);
}

TEST(ServerFailure, CodeAndMessageOfTheAnswer) {
  struct Case {
    int status;
    std::string body;
    std::string code;
    std::string message;
  };
  // An empty word, a body that is not JSON and a number in place of the word all end as "failed".
  // The 401 passes over the word in its body but still shows the message.
  const Case cases[] = {
      {401, R"({"error":"device_revoked","message":"Log in again."})", "not_enrolled",
       "Log in again."},
      {403, R"({"error":"folder_taken","message":"Another machine serves it."})", "folder_taken",
       "Another machine serves it."},
      {409, R"({"error":"","message":""})", "failed", "kelvara refused the request (HTTP 409)."},
      {500, "<html>oops</html>", "failed", "kelvara refused the request (HTTP 500)."},
      {400, R"({"error":5})", "failed", "kelvara refused the request (HTTP 400)."},
  };
  for (const Case& c : cases) {
    const base::Error err = ServerFailure(c.status, c.body);
    const CommandFailure* f = base::As<CommandFailure>(err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->code, c.code) << c.body;
    EXPECT_EQ(err.Text(), c.message) << c.body;
  }
}

}  // namespace
}  // namespace kelvara::cmd
