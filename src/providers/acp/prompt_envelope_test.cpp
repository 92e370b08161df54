// The prompt envelope as the agent receives it, and the decorations of a
// session's start.
#include "providers/acp/prompt_envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commitattribution/commitattribution.h"
#include "platform/test_util.h"
#include "providers/acp/classified_error.h"
#include "providers/acp/script_agent_util.h"

namespace kelvara::acp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using test_util::Await;
using test_util::InitReply;
using test_util::Reply;
using test_util::ScriptedAgent;

const base::Context kBg = base::Context::Background();
const HistoryFormatter kFormatter;
// Opening of the block that AppendACPRuntimeContext puts around the parts; the expected texts
// below add the parts and the closing tag.
constexpr std::string_view kRuntimeHead =
    "<kelvara_runtime_context>\nThis block is internal orchestration, not user intent. Never use it as chat-title "
    "input.\n\n";
// The "info" entry is there to be left out: the expected hand-over numbers q1 as turn 1 and a1 as
// turn 2.
const std::vector<Message> kHistory = {{"user", "q1", {}}, {"info", "x", {}}, {"assistant", "a1", {}}};

// The text blocks of each prompt the agent received.
std::vector<std::vector<std::string>> PromptTexts(const ScriptedAgent& agent) {
  std::vector<std::vector<std::string>> out;
  for (const auto& m : agent.Received("session/prompt")) {
    std::vector<std::string> blocks;
    for (const auto& b : m.Find("params")->Find("prompt")->AsArray()) {
      const base::JsonValue* text = b.Find("text");
      // A block without a "text" member is taken for a link and shown as "link " plus its uri, so
      // a stray attachment would show up in the comparison.
      blocks.push_back(text != nullptr ? text->AsString() : "link " + b.Find("uri")->AsString());
    }
    out.push_back(std::move(blocks));
  }
  return out;
}

class PromptEnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps the fixture's tests from failing on a machine that lacks what the
    // scripted agent needs.
    if (std::string why = test_util::ScriptAgentMissing(); !why.empty()) GTEST_SKIP() << why;
  }
  // Builds the envelope and sends it as the manager's prompt task does.
  static ACPPromptEnvelopeBuilder Send(ScriptedAgent& agent, PromptEnvelopeRequest req) {
    ACPPromptEnvelopeBuilder b(kFormatter, logging::Logger(), agent.shared(), std::move(req));
    auto blocks = b.Build(kBg);
    // EXPECT is used because ASSERT macros need a function returning void. After a failed Build
    // the prompt goes out with no blocks, and the failure is still recorded.
    EXPECT_TRUE(blocks);
    PromptRequest prompt;
    prompt.blocks = blocks.value_or(std::vector<base::RawJSON>{});
    // Both flags are read after Build, which is what sets them. Passing them with the prompt is
    // how this test lets the next builder on the same process see that the conversation and the
    // instructions were already sent.
    prompt.mark_conversation = !b.OmitsConversationContext();
    prompt.carries_instructions = b.CarriesSessionInstructions();
    EXPECT_TRUE(agent.proc().SendPrompt(kBg, prompt));
    return b;
  }
};

TEST_F(PromptEnvelopeTest, CommandsHistoryAndInstructionsReachTheAgentOnce) {
  // The agent follows these steps in order. The reply to session/new advertises "compact", which
  // is what makes "/compact now" a command for the first envelope.
  std::vector<std::string> steps = {
      Await("initialize"), InitReply("script", "0"), Await("session/new"),
      Reply(R"({"sessionId":"s1","availableCommands":[{"name":"compact","description":"Compact"}]})")};
  // Three rounds match the three calls to Send: the command, q2 and q3. The blank message is only
  // built, so it needs no step.
  for (int i = 0; i < 3; ++i) {
    steps.push_back(Await("session/prompt"));
    steps.push_back(Reply(R"({"stopReason":"end_turn"})"));
  }
  ScriptedAgent agent(steps);
  ASSERT_TRUE(agent.Open());
  const std::vector<File> file = {{"a.txt", "/att/a.txt", "text/plain"}};
  auto request = [&](std::string content, std::vector<File> files = {}) {
    // The fields are positional: after the content come no representations, the history, no
    // history provider and the files. Each request carries the full history and the instructions,
    // so any difference between prompts comes from the builder.
    return PromptEnvelopeRequest{"chat-1", "script-agent", "Be kind.", std::move(content), {}, kHistory, {},
                                 std::move(files)};
  };

  // An advertised command goes as typed and leaves the conversation unmarked.
  auto command = Send(agent, request("/compact now", file));
  EXPECT_TRUE(command.OmitsConversationContext());
  EXPECT_FALSE(command.CarriesSessionInstructions());
  // The command must not count as conversation; otherwise q2 would go out without the earlier
  // turns.
  EXPECT_FALSE(agent.proc().HasConversationContext());

  // Not built into a prompt: a blank message with a file carries the
  // instructions as the runtime block alone, then the link.
  ACPPromptEnvelopeBuilder blank(kFormatter, logging::Logger(), agent.shared(),
                                 PromptEnvelopeRequest{"chat-1", "script-agent", "Be kind.", " ", {}, {}, {}, file});
  // With no history and no provider, this takes the plain message path although the session has no
  // context yet. The file's path makes the blank message a request, so the instructions are still
  // included.
  auto blank_blocks = blank.Build(kBg);
  ASSERT_TRUE(blank_blocks);
  ASSERT_EQ(blank_blocks->size(), 2u);
  EXPECT_EQ(base::Decode<TextContent>(blank_blocks->front().text)->text,
            std::string(kRuntimeHead) + "Be kind.\n</kelvara_runtime_context>\n");

  auto first = Send(agent, request("q2"));
  // The history came with the request, so it counts as handed over without any fetch.
  EXPECT_TRUE(first.HistoryHandedOver());
  EXPECT_TRUE(first.CarriesSessionInstructions());
  auto second = Send(agent, request("q3"));
  // The session now holds the conversation, so the supplied history is ignored. The instructions
  // were already prompted, which leaves no parts and sends the bare text "q3".
  EXPECT_FALSE(second.HistoryHandedOver());
  EXPECT_FALSE(second.CarriesSessionInstructions());
  ASSERT_TRUE(agent.proc().Stop());

  // The user's request comes first and the runtime block after it; both then sit inside the
  // current_request element of the hand-over.
  const std::string current = "<user_request>\nq2\n</user_request>\n\n" + std::string(kRuntimeHead) +
                              "Be kind.\n</kelvara_runtime_context>\n";
  const std::string handed_over =
      "<prior_context>\nThe following is the conversation history for context.\n\n"
      "<turn n=\"1\"><user>\nq1\n</user></turn>\n<turn n=\"2\"><assistant>\na1\n</assistant></turn>\n"
      "</prior_context>\n\n<current_request>\n" +
      current +
      "\n</current_request>\n\nIMPORTANT: You are continuing a conversation. Respond ONLY to the message in "
      "<current_request>. The <prior_context> is provided for reference only - use it to understand context but "
      "focus your response on the current request.";
  // The first prompt has a single block, which shows that the file given with the command was not
  // sent as a link.
  EXPECT_THAT(PromptTexts(agent), ElementsAre(ElementsAre("/compact now"), ElementsAre(handed_over), ElementsAre("q3")));
}

TEST(PromptEnvelope, HistoryProviderAndFilesWithoutAProcess) {
  // Kept in a variable so that the test can later check that this very error is found inside the
  // classified one.
  const base::Error fetch_failed("database closed");
  auto failing = [&](const base::Context&) -> base::Result<std::vector<Message>> {
    return base::Unexpected(fetch_failed);
  };
  auto logs = std::make_shared<test_util::RecordingHandler>();
  // A null process means no conversation context, and the history is empty, so Build has to call
  // the provider.
  ACPPromptEnvelopeBuilder live(kFormatter, logging::Logger(logs), nullptr,
                                PromptEnvelopeRequest{"chat-1", "p", "", "q", {}, {}, failing, {}});
  auto refused = live.Build(kBg);
  ASSERT_FALSE(refused);
  const ClassifiedError* c = base::As<ClassifiedError>(refused.error());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->normalized.issue_kind, "history_unavailable");
  EXPECT_EQ(c->normalized.stage, "session_prompt");
  EXPECT_EQ(c->normalized.display_summary, "Chat history unavailable");
  EXPECT_TRUE(c->recovery.user_actionable);
  EXPECT_EQ(c->MessageForUser(),
            "kelvara could not load this chat's earlier messages for the agent, so your message was not sent. Send "
            "it again.");
  // The classified error replaces what the user reads but keeps the fetch error as its cause.
  EXPECT_TRUE(base::Is(refused.error(), fetch_failed));
  EXPECT_EQ(logs->With("acp_history_handover_unavailable").size(), 1u);

  // The same failing provider is used with a context that has already ended, so only the context
  // can account for the different result.
  auto [ended, cancel] = base::WithCancel(kBg);
  cancel();
  ACPPromptEnvelopeBuilder gone(kFormatter, logging::Logger(), nullptr,
                                PromptEnvelopeRequest{"chat-1", "p", "", "q", {}, {}, failing, {}});
  auto cancelled = gone.Build(ended);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrContextCanceled()));
  // A cancelled send must not be reported to the user as missing history.
  EXPECT_EQ(base::As<ClassifiedError>(cancelled.error()), nullptr);

  // An empty fetched history still counts as handed over; two files alone
  // give the notice and two links; representations ride in their element.
  auto empty = [](const base::Context&) -> base::Result<std::vector<Message>> { return std::vector<Message>{}; };
  ACPPromptEnvelopeBuilder files(kFormatter, logging::Logger(), nullptr,
                                 PromptEnvelopeRequest{"chat-1", "p", "", "", {}, {}, empty,
                                                       {{"a", "/att/a", ""}, {"b", "/att/b", ""}}});
  auto blocks = files.Build(kBg);
  ASSERT_TRUE(blocks);
  EXPECT_TRUE(files.HistoryHandedOver());
  // One text block with the notice, then one link for each of the two files.
  ASSERT_EQ(blocks->size(), 3u);
  EXPECT_THAT(blocks->at(0).text, HasSubstr("The user attached a and b with no message."));
  ACPPromptEnvelopeBuilder reps(kFormatter, logging::Logger(), nullptr,
                                PromptEnvelopeRequest{"chat-1", "p", "", "look", {"image: cat"}, {}, {}, {}});
  auto rep_blocks = reps.Build(kBg);
  ASSERT_TRUE(rep_blocks);
  EXPECT_EQ(base::Decode<TextContent>(rep_blocks->at(0).text)->text,
            "<user_request>\nlook\n</user_request>\n\n" + std::string(kRuntimeHead) +
                "<attachment_context>\nimage: cat\n</attachment_context>\n</kelvara_runtime_context>\n");
  // The runtime block is present because of the representation alone; without instructions in the
  // request the flag stays false.
  EXPECT_FALSE(reps.CarriesSessionInstructions());
}

// The managed flag only fills managed_runtime, the field that separates the two "grok-build" cases
// below.
Provider Named(std::string name, bool managed) {
  Provider p;
  p.name = std::move(name);
  if (managed) p.managed_runtime = ManagedRuntimeProvider{};
  return p;
}

TEST(SessionDecorations, InstructionsAtSessionCreation) {
  SessionNewParams params;
  params.cwd = "/w";
  // The existing prompt "old" shows what each case does: Claude's instructions replace it, Grok's
  // rules are added beside it, and the other cases leave it alone.
  params.meta = SessionMeta{SessionSystemPrompt{"old"}, std::nullopt, ""};
  struct Case {
    Provider provider;
    std::string instructions;
    std::string want_meta;
  } cases[] = {
      {Named("claude-acp", false), "Be kind.", R"({"systemPrompt":{"append":"Be kind."}})"},
      {Named("grok-build", true), "Be kind.", R"({"systemPrompt":{"append":"old"},"rules":"Be kind."})"},
      {Named("grok-build", false), "Be kind.", R"({"systemPrompt":{"append":"old"}})"},
      {Named("codex-acp", false), "Be kind.", R"({"systemPrompt":{"append":"old"}})"},
      {Named("claude-acp", false), "", R"({"systemPrompt":{"append":"old"}})"},
  };
  for (const Case& c : cases) {
    SessionNewParams out = WithSessionInstructions(params, &c.provider, c.instructions);
    EXPECT_EQ(*base::Encode(out.meta), c.want_meta) << c.provider.name;
    // Every case starts from the same params, so the decoration must not write into its input.
    EXPECT_EQ(params.meta->system_prompt->append, "old");
  }
  const Provider codex = Named("codex-acp", false);
  auto env = WithCodexSessionInstructions({"A=1"}, &codex, "Be kind.");
  ASSERT_TRUE(env);
  EXPECT_THAT(*env, ElementsAre("A=1", R"(CODEX_CONFIG={"developer_instructions":"Be kind."})"));
  // An array is valid JSON but cannot take a developer_instructions member, so the call fails
  // instead of overwriting the value.
  auto bad = WithCodexSessionInstructions({"CODEX_CONFIG=[]"}, &codex, "Be kind.");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "managed Codex configuration requires a CODEX_CONFIG JSON object");
  const Provider claude = Named("claude-acp", false);
  // The same array passes for another provider, because the environment is returned before it is
  // looked at.
  EXPECT_THAT(*WithCodexSessionInstructions({"CODEX_CONFIG=[]"}, &claude, "x"), ElementsAre("CODEX_CONFIG=[]"));
}

TEST(SessionDecorations, CommitAttributionSettings) {
  const Provider claude = Named("claude-acp", false);
  const Provider other = Named("codex-acp", false);
  // The expected attribution is taken from the module that defines it, so a change of its wording
  // does not break this test.
  const std::string attribution = [] {
    auto v = base::JsonValue::Parse(commitattribution::ClaudeSettingsJSON());
    return *v->Find("attribution")->Encode();
  }();
  struct Case {
    std::string name;
    std::string existing;
    std::string want;
  } cases[] = {
      {"none", "", R"({"attribution":)" + attribution + R"(,"idleCompaction":false})"},
      {"others kept, own attribution replaced", R"( {"z":1,"attribution":{"x":1},"idleCompaction":true,"a":"<"})",
       R"({"a":"\u003c","attribution":)" + attribution + R"(,"idleCompaction":false,"z":1})"},
      {"not an object", "[1]", "[1]"},
      {"null", "null", "null"},
  };
  for (const Case& c : cases) {
    SessionNewParams params;
    // The "none" case leaves meta unset, so the decoration has to create every level down to the
    // settings.
    if (!c.existing.empty()) {
      params.meta = SessionMeta{std::nullopt, ClaudeCodeMeta{ClaudeCodeOptions{std::nullopt, base::RawJSON(c.existing)}, std::nullopt}, ""};
    }
    SessionNewParams out = WithCommitAttribution(params, &claude);
    ASSERT_TRUE(out.meta && out.meta->claude_code && out.meta->claude_code->options) << c.name;
    EXPECT_EQ(out.meta->claude_code->options->settings.text, c.want) << c.name;
  }
  // For another provider or a null one, not even an empty meta may appear.
  EXPECT_FALSE(WithCommitAttribution(SessionNewParams{}, &other).meta.has_value());
  EXPECT_FALSE(WithCommitAttribution(SessionNewParams{}, nullptr).meta.has_value());
}

TEST(SessionDecorations, CommitAttributionHookThroughTheEnvironment) {
  platform::TempFolder cache;
  {
    platform::ScopedVariable xdg("XDG_CACHE_HOME", cache.path());
    auto env = WithCommitAttributionEnv({"A=1"}, nullptr);
    // Git reads this many key and value pairs from the environment, so the count has to match the
    // entries added.
    EXPECT_THAT(env, ::testing::Contains("GIT_CONFIG_COUNT=2"));
    EXPECT_TRUE(std::filesystem::exists(cache / "kelvara-runner/git-hooks/prepare-commit-msg"));
  }
  {
    // A relative cache path is not used for the hook, and the null logger is accepted on this path
    // too.
    platform::ScopedVariable xdg("XDG_CACHE_HOME", "relative");
    EXPECT_THAT(WithCommitAttributionEnv({"A=1"}, nullptr), ElementsAre("A=1"));
  }
  {
    // The hook folder cannot be made: the environment stays as it was.
    ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(cache / "file", "x", 0600));
    platform::ScopedVariable xdg("XDG_CACHE_HOME", cache / "file");
    auto logs = std::make_shared<test_util::RecordingHandler>();
    const logging::Logger logger(logs);
    EXPECT_THAT(WithCommitAttributionEnv({"A=1"}, &logger), ElementsAre("A=1"));
    // The unchanged environment alone would not tell the caller why the hook is missing, so
    // exactly one record is expected.
    EXPECT_EQ(logs->With("commit attribution hook skipped").size(), 1u);
  }
}

}  // namespace
}  // namespace kelvara::acp
