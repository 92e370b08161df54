/*
 * Checks the help text and the picking of rules on small commands built from JSON. Command decodes
 * a schema into the ChatCommand that Help takes; one test compares a whole text, and the others
 * look at single points such as depth, line budget, references and examples. A change of wording
 * or spacing in Help has to be made here too.
 */
#include "cmd/kelvara/command_help.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kelvara::cmd {
namespace {

// `extra` goes straight after the schema, so it has to be empty or start with a comma. The check
// is an EXPECT because a fatal ASSERT works only in functions that return void.
ChatCommand Command(std::string_view schema, std::string_view extra = "") {
  const std::string text = fmt::format(
      R"({{"path":["doc","edit"],"tool":"doc_edit","description":"Edit a document.","inputSchema":{}{}}})",
      schema, extra);
  auto c = base::Decode<ChatCommand>(text);
  EXPECT_TRUE(c.has_value()) << text;
  return c.value_or(ChatCommand{});
}

std::size_t Count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The fixed kind has no line of its own and also rules out the example with "other". The remaining
// properties come out sorted by name, body keeps its line beside the flag that leads into it, and
// the sentence about doc_edits is left out.
TEST(Help, WholeTextOfASmallCommand) {
  const ChatCommand c = Command(
      R"({"type":"object","required":["id","body"],"properties":{
         "id":{"type":"string","description":"  The document's\n id. "},
         "body":{"type":"object","required":["text"],"properties":{"text":{"type":"string","minLength":1}}},
         "mode":{"enum":["a","b"]},
         "tags":{"type":"array","minItems":1,"maxItems":3,"items":{"type":"object","properties":{"k":{}}}},
         "kind":{"const":"doc"},
         "maybe":{"anyOf":[{"type":"string"},{"type":"null"}]}},
       "examples":[{"id":"it's","kind":"doc"},{"id":"x","kind":"other"},{"id":"a\nb","kind":"doc"}]})",
      R"(,"positional":["id"],"flags":{"text":"body.text"},"fixed":{"kind":"doc"})");
  EXPECT_EQ(Help("Documents are shared. Use doc_edit with care. doc_edits is different.", c),
            "kelvara doc edit <id>\n"
            "\n"
            "Edit a document.\n"
            "\n"
            "Rules: Use doc_edit with care.\n"
            "\n"
            "Arguments (required applies inside the containing object):\n"
            "  <id>: string, required: The document's id.\n"
            "  --text (body.text): string, required, minLength=1\n"
            "  --body: object, as JSON, required\n"
            "    text: string, required, minLength=1\n"
            "  --maybe: string or null\n"
            "    anyOf 1: string\n"
            "    anyOf 2: null\n"
            "  --mode: \"a\" or \"b\"\n"
            "  --tags: array, as JSON, items 1..3, minItems=1, maxItems=3\n"
            "    []: object, as JSON\n"
            "      k: any JSON value\n"
            "\n"
            "Give all arguments as one JSON object: --json '<json>', or --json - from stdin.\n"
            "Full input/output schemas and all examples: kelvara doc edit --schema\n"
            "\n"
            "Examples:\n"
            "kelvara doc edit --json '{\"id\":\"it'\"'\"'s\",\"kind\":\"doc\"}'\n"
            "\n"
            "kelvara doc edit --json - <<'KELVARA_JSON'\n"
            "{\n"
            "  \"id\": \"a\\nb\",\n"
            "  \"kind\": \"doc\"\n"
            "}\n"
            "KELVARA_JSON\n");
}

TEST(Help, NoArguments) {
  const std::string text = Help("", Command("{}"));
  EXPECT_NE(text.find("Arguments (required applies inside the containing object):\n  It takes no "
                      "arguments.\n\nGive all"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.starts_with("kelvara doc edit\n\nEdit a document.\n\nArguments")) << text;
}

TEST(Help, DepthAndLineBudgetAreCutShort) {
  // Eight objects end up inside each other, with `deep` at depth 0. The n at depth 6 is the last
  // one printed, after 2 * 7 = 14 spaces; one at depth 7 would have 16.
  std::string nested = R"({"type":"string"})";
  for (int i = 0; i < 8; ++i) nested = R"({"type":"object","properties":{"n":)" + nested + "}}";
  std::string text = Help("", Command(R"({"properties":{"deep":)" + nested + "}}"));
  EXPECT_NE(text.find("\n" + std::string(14, ' ') + "n: object"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n" + std::string(16, ' ') + "n:"), std::string::npos) << text;
  EXPECT_EQ(Count(text, "  \u2026 More detail is available with --schema.\n"), 1u);

  std::string many = R"({"properties":{)";
  // The leading zeros make the sorted order of the names the order of the numbers, so the 140
  // lines end at p139.
  for (int i = 0; i < 150; ++i) many += fmt::format(R"({}"p{:03}":{{"type":"integer"}})", i ? "," : "", i);
  text = Help("", Command(many + "}}"));
  EXPECT_EQ(Count(text, ": integer\n"), 140u);
  EXPECT_NE(text.find("  --p139: integer\n  \u2026 More detail"), std::string::npos);
}

// owner takes its type from the definition but keeps its own description, and a reference to
// another document is not followed. self points at the root and so contains itself; depths 0 to 6
// add three lines each, so the depth limit ends it and not the line budget.
TEST(Help, ReferencesAndLabels) {
  const std::string text = Help("", Command(
      R"({"$defs":{"who":{"type":"string","description":"A person."}},"properties":{
          "owner":{"$ref":"#/$defs/who","description":"The owner."},
          "other":{"$ref":"other.json#/x"},
          "self":{"$ref":"#","description":"Again."}}})"));
  EXPECT_NE(text.find("  --owner: string: The owner.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  --other: any JSON value\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  --self: any JSON value: Again.\n    other: any JSON value\n"),
            std::string::npos)
      << text;
}

TEST(Help, ExamplesAreLimited) {
  std::string examples;
  // These are nine, so the one with 8 is past the limit of eight. The string at the end of the
  // list is no object and is ignored.
  for (int i = 0; i < 9; ++i) examples += fmt::format(R"({{"n":{}}},)", i);
  examples += R"({"big":")" + std::string(9000, 'b') + R"("},{"n":"late"},"skip")";
  std::string text = Help("", Command(R"({"examples":[)" + examples + "]}"));
  EXPECT_EQ(Count(text, "kelvara doc edit --json '"), 8u);
  EXPECT_EQ(text.find("{\"n\":8}"), std::string::npos);

  // The first example is over 8000 bytes and is passed over, the second fits, and the one with 300
  // letters is above 240 bytes, so it takes the block form without holding a line feed.
  examples = R"({"big":")" + std::string(9000, 'b') + R"("},{"n":"late"},{"long":")" +
             std::string(300, 'l') + R"("})";
  text = Help("", Command(R"({"examples":[)" + examples + "]}"));
  EXPECT_NE(text.find("--json '{\"n\":\"late\"}'\n\nkelvara doc edit --json - <<'KELVARA_JSON'\n"),
            std::string::npos)
      << text;
}

TEST(RulesNaming, WholeWordsOnly) {
  EXPECT_EQ(RulesNaming("Use chat_send to reply. Use chat_sendall for everyone.", "chat_send"),
            "Use chat_send to reply.");
  // The bracket and the full stop are word boundaries, so both pieces match. The "!" does not end
  // a piece, which is why the last words stay.
  EXPECT_EQ(RulesNaming("Call (chat_send). Then x.chat_send! Not mychat_send", "chat_send"),
            "Call (chat_send). Then x.chat_send! Not mychat_send");
  EXPECT_EQ(RulesNaming("Nothing here.", "chat_send"), "");
}

}  // namespace
}  // namespace kelvara::cmd
