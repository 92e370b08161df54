/*
 * Pins the exact text that the instruction builders produce, since the output is a prompt where
 * wording, order and blank lines all count. Most tests run a table of inputs against complete
 * expected strings. They share one model: blocks are trimmed, blank ones disappear, and the rest
 * are joined by one blank line. The session and direct-model tests also fix the order of the
 * blocks, with the agent block last, while the runtime-context tests cover how an element is
 * attached to the end of a prompt.
 */
#include "kelvaratools/instructions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvara::kelvaratools {
namespace {

using ::testing::HasSubstr;
using runnerproto::FactoryAgent;

// FullText spells this sentence out again inside its expected string, so a change here needs the
// same change there.
const std::string kNotice = "kelvara hears you only during a turn it started.";

// The context goes in with leading spaces and a trailing newline and comes out trimmed. The chat
// id must show up in the command paragraph and again in the read_chat paragraph.
TEST(SessionInstructionsTest, FullText) {
  EXPECT_EQ(SessionInstructions("c1", "  Project: demo\n", true, kNotice, FactoryAgent{"reviewer", "Review it."}),
            R"(You are running inside kelvara: the user follows this chat in kelvara and reads your messages there. These instructions come from kelvara and add to your own.

kelvara hears you only during a turn it started.

kelvara's tools run as the `kelvara` command in your shell, in the form `kelvara <noun> <verb>` (for example `kelvara chat send`). Run `kelvara` on its own to list what it works on, and `kelvara <noun> <verb> --help` when you need a command's arguments. Current chat id: c1. Use read_chat (optionally with page.nextCursor) to read this chat's history, current tags, or another chat you own.

Project: demo

MUST: When this session starts a new chat (the first prompt has no `<prior_context>` and the chat has no earlier conversation), call `set_chat_title` (in the shell: `kelvara chat title '<2-6 words>'`) before any other work. Give the chat a concise title of two to six words taken only from the user's request, or from the attached files' names when the request has no text; never from kelvara's instructions, tool metadata, chat ids or prior-context markup.

MUST: When the first prompt carries `<prior_context>`, you are taking over this chat from a previous agent and that element summarises the conversation so far. First call `read_chat` with the chat id c1 (in the shell: `kelvara chat read c1`) to gather the full context. `read_chat` returns the most recent turns with `page.hasMore` and an opaque `page.nextCursor`; pass `page.nextCursor` back as the `cursor` argument (in the shell: `--cursor <page.nextCursor>`) to read older turns, until `page.hasMore` is false.

<agent_instructions agent="reviewer">
Review it.
</agent_instructions>)");
}

TEST(SessionInstructionsTest, EdgeCases) {
  // What remains when there is neither a command section nor an agent block: the preamble, a blank
  // line and the notice.
  const std::string base = std::string(kPreamble) + "\n\n" + kNotice;
  struct Case {
    std::string name;
    std::string chat_id, context;
    bool command;
    std::string notice;
    std::optional<FactoryAgent> factory;
    std::string want;
  };
  // The command flag and a non-empty chat id are both needed for the command section; without
  // either one, the context "ctx" vanishes as well. An agent with empty instructions still gets
  // its tags, and quotes in an agent name are escaped with backslashes.
  const Case cases[] = {
      {"no command: context left out too", "c1", "ctx", false, kNotice, std::nullopt, base},
      {"empty chat id", "", "ctx", true, kNotice, std::nullopt, base},
      {"factory with empty instructions", "", "", false, kNotice, FactoryAgent{"f", ""},
       base + "\n\n<agent_instructions agent=\"f\">\n\n</agent_instructions>"},
      {"blank notice", "", "", false, " \n\t ", std::nullopt, std::string(kPreamble)},
      {"blank notice before a factory block", "", "", false, "\n\n", FactoryAgent{"a \"b\"", "x"},
       std::string(kPreamble) + "\n\n<agent_instructions agent=\"a \\\"b\\\"\">\nx\n</agent_instructions>"},
  };
  for (const Case& tc : cases) {
    std::string got = SessionInstructions(tc.chat_id, tc.context, tc.command, tc.notice, tc.factory);
    EXPECT_EQ(got, tc.want) << tc.name;
    // Three newlines in a row would mean that an empty block was joined instead of dropped.
    EXPECT_EQ(got.find("\n\n\n"), std::string::npos) << tc.name;
  }
  // With the command, an empty session context leaves no gap either.
  std::string with = SessionInstructions("c1", "", true, kNotice, std::nullopt);
  EXPECT_EQ(with.find("\n\n\n"), std::string::npos);
  // The paragraph with the chat id must survive even though the context after it is empty.
  EXPECT_THAT(with, HasSubstr("c1. Use read_chat"));
}

TEST(DirectModelInstructionsTest, Blocks) {
  const std::string rule(kDirectModelTitleRule);
  struct Case {
    std::string tools, context;
    bool title;
    std::optional<FactoryAgent> factory;
    std::string want;
  };
  // Expected order is tools, context, title rule, agent block. The first row shows that no input
  // gives an empty string with no stray separators, and a context of two spaces counts as absent,
  // leaving the rule alone.
  const Case cases[] = {
      {"", "", false, std::nullopt, ""},
      {"  Use the tools.\n", "", false, std::nullopt, "Use the tools."},
      {"Use the tools.", "Context.", true, std::nullopt, "Use the tools.\n\nContext.\n\n" + rule},
      {"", "  ", true, std::nullopt, rule},
      {"", "Context.", false, FactoryAgent{"w", "Write."},
       "Context.\n\n<agent_instructions agent=\"w\">\nWrite.\n</agent_instructions>"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(DirectModelInstructions(tc.tools, tc.context, tc.title, tc.factory), tc.want);
  }
}

TEST(DirectModelInstructionsTest, TitleRuleIsTheFixedParagraph) {
  // The length guards the part of the paragraph that the prefix check below does not compare, so a
  // rewording that changes the size needs a new number here.
  EXPECT_EQ(kDirectModelTitleRule.size(), 236u);
  EXPECT_THAT(std::string(kDirectModelTitleRule),
              ::testing::StartsWith(
                  "MUST: When the conversation has no earlier messages, call `set_chat_title` before other work."));
}

TEST(AppendACPRuntimeContextTest, EdgeCases) {
  const std::string element =
      "<kelvara_runtime_context>\nThis block is internal orchestration, not user intent. Never use it as "
      "chat-title input.\n\nblock one\n\nblock two\n</kelvara_runtime_context>";
  const std::string one =
      "<kelvara_runtime_context>\nThis block is internal orchestration, not user intent. Never use it as "
      "chat-title input.\n\nonly\n</kelvara_runtime_context>";
  struct Case {
    std::string name;
    std::string prompt;
    std::vector<std::string> blocks;
    std::string want;
  };
  // With no usable block the prompt comes back untouched, even its three trailing newlines.
  // Otherwise trailing newlines shrink or grow to exactly one blank line before the element: both
  // "hello" and "hello\n\n\n" become "hello\n\n". Only newlines are stripped, so "hello \r\n"
  // keeps its space and carriage return. A blank prompt is dropped and the element comes first.
  const Case cases[] = {
      {"all blocks blank", "hello\n\n\n", {" ", "\n\t"}, "hello\n\n\n"},
      {"no blocks", "", {}, ""},
      {"three trailing newlines", "hello\n\n\n", {"only"}, "hello\n\n" + one + "\n"},
      {"trimmed and joined", "hello", {"  block one\n", "", "block two"}, "hello\n\n" + element + "\n"},
      {"empty prompt", "", {"only"}, one + "\n"},
      {"blank prompt", "  \n\n", {"only"}, one + "\n"},
      {"other trailing space kept", "hello \r\n", {"only"}, "hello \r\n\n" + one + "\n"},
  };
  for (const Case& tc : cases) EXPECT_EQ(AppendACPRuntimeContext(tc.prompt, tc.blocks), tc.want) << tc.name;
}

TEST(JoinBlocksTest, TrimsDropsAndJoins) {
  EXPECT_EQ(JoinBlocks({}), "");
  // Five inputs give three blocks. The blank line inside "b\n\nc" is content and stays, and the
  // no-break space before "d" is trimmed like ordinary white space.
  EXPECT_EQ(JoinBlocks({"\n a \n", "", "  ", "b\n\nc", "\u00a0d"}), "a\n\nb\n\nc\n\nd");
}

}  // namespace
}  // namespace kelvara::kelvaratools
