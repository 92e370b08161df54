/*
 * Checks path resolution, masking, request building and the lines finally written. The first three
 * tests call functions that need no open file. The last one opens a file in a temporary folder and
 * swaps the default logger for a capturing one; both are process-wide state, so it closes the file
 * and puts the logger back.
 */
#include "runner/llmdebug/llm_debug.h"

#include <gtest/gtest.h>

#include <map>

#include "base/json_value.h"
#include "logging/capturing_handler_testing.h"
#include "platform/file_system.h"
#include "platform/test_util.h"
#include "providers/llm/llm_testing.h"

namespace kelvara::llmdebug {
namespace {

using llm::testing::Msg;
using llm::testing::ToolNamed;

// The returned lookup owns its map, so it stays valid after the argument is gone.
platform::EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view key) -> std::optional<std::string> {
    auto it = vars.find(std::string(key));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(LLMDebugTest, ResolveLogPath) {
  EXPECT_EQ(ResolveLogPath(Env({{"KELVARA_RUNNER_LOG_PATH", " /var/log/k/runner.jsonl "},
                                {"KELVARA_ENV", "development"}})),
            "/var/log/k/kelvara-llm-debug.log.jsonl");
  EXPECT_EQ(ResolveLogPath(Env({})), "");
  // A blank log path counts as unset, and "staging" then yields no path.
  EXPECT_EQ(ResolveLogPath(Env({{"KELVARA_RUNNER_LOG_PATH", "  "}, {"KELVARA_ENV", "staging"}})), "");
  const std::string dev = ResolveLogPath(Env({{"KELVARA_ENV", "development"}}));
  EXPECT_TRUE(dev.ends_with("/.kelvara-dev/logs/kelvara-llm-debug.dev.log.jsonl")) << dev;
}

TEST(LLMDebugTest, Redaction) {
  // The tab case shows the gap after the scheme word rewritten as one space and the mask ending at
  // the semicolon. "Token" stays because parameter names match by case. "e2b_0123456789ab" has
  // exactly the 12 characters required, while "sk-short" has 5. In "task-" no word boundary
  // precedes "sk".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"use bearer abc.def-123, then", "use Bearer [redacted], then"},
      {"Authorization: BEARER\tx;y", "Authorization: Bearer [redacted];y"},
      {"https://h/p?user=a&password=hunter2&page=2#frag", "https://h/p?user=a&password=[redacted]&page=2#frag"},
      {"https://h/p?Token=abc", "https://h/p?Token=abc"},
      {"key sk-proj_abcdefghijkl and ghp_ABCDEFGHIJKLMNOP and e2b_0123456789ab",
       "key [redacted] and [redacted] and [redacted]"},
      {"sk-short", "sk-short"},
      {"task-abcdefghijklmnop", "task-abcdefghijklmnop"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactString(in), want) << in;
}

TEST(LLMDebugTest, NewRequestListsEachToolOnceAndTakesTheSystemPrompt) {
  const std::vector<llm::Message> convo = {
      Msg("system", "rules"),
      Msg("user", "hi", {{"a.png", "image/png", std::vector<std::uint8_t>{1, 2, 3}}}),
  };
  const std::vector<llm::Tool> tools = {ToolNamed("read"), ToolNamed(" read "), ToolNamed(""), ToolNamed("edit")};
  Request r = NewRequest(2, convo, tools, {.chat_id = "c", .turn_id = "t", .model = "m"});
  EXPECT_EQ(r.system_prompt, "rules");
  EXPECT_EQ(r.tools, (std::vector<std::string>{"edit", "read"}));
  ASSERT_EQ(r.messages->size(), 2u);
  EXPECT_EQ((*r.messages)[1].attachments.at(0).bytes, 3);
  auto json = base::Encode((*r.messages)[1]);
  ASSERT_TRUE(json);
  // The exact text also proves that empty optional fields, the missing tool result among them,
  // leave no key behind.
  EXPECT_EQ(*json, R"({"role":"user","content":"hi","attachments":[{"name":"a.png","mime_type":"image/png","bytes":3}]})");
  EXPECT_FALSE(NewRequest(1, {}, {}, {}).tools);
}

TEST(LLMDebugTest, WritesRedactedLinesToTheFileAndTheProcessLog) {
  platform::TempFolder dir;
  auto capture = std::make_shared<logging::logtest::CapturingHandler>();
  logging::Logger previous = logging::SetDefault(logging::Logger(capture));
  const std::string path = dir / "logs/kelvara-llm-debug.log.jsonl";
  // The added blanks check that Configure trims the path.
  ASSERT_TRUE(Configure(" " + path + " "));

  std::vector<llm::Message> convo = {Msg("user", "my key is bearer s3cret"),
                                     Msg("tool", "", {}, {}, llm::ToolResultData{"c1", "?secret=x", "Bearer y"})};
  Request req = NewRequest(1, convo, {}, {.chat_id = "c", .turn_id = "t"});
  LogRequest(req);
  Response resp;
  resp.head.round = 1;
  LogResponse(resp);
  Close();
  // Adds a third captured message but no third line in the file.
  LogResponse(resp);  // no file: the process log only
  // Restored ahead of the assertions below, because a failing ASSERT leaves the test at once.
  logging::SetDefault(previous);

  auto text = platform::DefaultFileSystem().ReadFile(path);
  ASSERT_TRUE(text) << text.error().Text();
  const std::size_t nl = text->find('\n');
  ASSERT_NE(nl, std::string::npos);
  auto request = base::JsonValue::Parse(text->substr(0, nl));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Find("type")->AsString(), "direct_llm_request");
  EXPECT_TRUE(request->Find("tools")->IsNull());
  const auto& msgs = request->Find("messages")->AsArray();
  EXPECT_EQ(msgs[0].Find("content")->AsString(), "my key is Bearer [redacted]");
  EXPECT_EQ(msgs[1].Find("tool_result")->Find("result")->AsString(), "?secret=[redacted]");
  EXPECT_EQ(msgs[1].Find("tool_result")->Find("error")->AsString(), "Bearer [redacted]");
  EXPECT_TRUE(request->Find("timestamp")->AsString().ends_with("Z"));

  // Skips the first newline and drops the last: of the size, nl + 1 characters lie before the
  // start and 1 after the end, hence size - nl - 2.
  auto response = base::JsonValue::Parse(text->substr(nl + 1, text->size() - nl - 2));
  ASSERT_TRUE(response) << text->substr(nl + 1);
  // These are the 11 fields of RecordHead; the response's own five are empty or zero here and are
  // omitted.
  EXPECT_EQ(response->AsObject().size(), 11u);  // only the keys always written
  // The second newline is the last character, so the file holds exactly two lines.
  EXPECT_EQ(text->find('\n', nl + 1), text->size() - 1);

  EXPECT_EQ(capture->Messages(), (std::vector<std::string>{"llm request", "llm response", "llm response"}));
}

}  // namespace
}  // namespace kelvara::llmdebug
