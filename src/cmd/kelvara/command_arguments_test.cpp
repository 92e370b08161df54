/*
 * Checks the built arguments as exact JSON text and the refusals as exact messages, mostly from
 * tables of words run against one sample command. Command() decodes that sample, and
 * CommandArguments gets either no reader or a StringReader standing for stdin. The schema helpers
 * are also tested directly, since their answers decide how a flag's text is encoded.
 */
#include "cmd/kelvara/command_arguments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "cmd/kelvara/command_output.h"

namespace kelvara::cmd {
namespace {

// Each property serves a different path through the parser. "text" has no flag entry and is
// reached under its own name, "to" has a flag of another name, "loose" admits two types, "label"
// has an enum without a type, "meta" is filled through two dotted paths, and "kind" is fixed.
constexpr std::string_view kCommand = R"({
  "path": ["chat", "send"], "tool": "chat_send", "description": "Send a message.",
  "inputSchema": {"type": "object", "required": ["text"], "properties": {
    "text": {"type": "string"},
    "to": {"type": "string"},
    "count": {"type": "number"},
    "loose": {"type": ["number", "string"]},
    "urgent": {"type": "boolean"},
    "label": {"enum": ["a", "b"]},
    "meta": {"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "integer"}}},
    "kind": {"type": "string"}}},
  "positional": ["text", "to"],
  "flags": {"count": "count", "loose": "loose", "urgent": "urgent", "label": "label",
            "meta-a": "meta.a", "meta-b": "meta.b", "recipient": "to"},
  "fixed": {"kind": "note"}
})";

ChatCommand Command() {
  auto c = base::Decode<ChatCommand>(kCommand);
  // The message after << is evaluated only on failure, so error() is not called on a good result.
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return c.value_or(ChatCommand{});
}

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  // Hands out as much as fits and returns 0 once the data is used up, which the parser takes as
  // the end of input.
  base::Result<std::size_t> Read(std::span<char> buf) override {
    // at_ does not pass the end of the data, so the unsigned subtraction cannot wrap.
    const std::size_t n = std::min(buf.size(), data_.size() - at_);
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t at_ = 0;
};

// A row fills either result or refusal; an empty refusal means that the parse must succeed.
struct Case {
  std::vector<std::string> words;
  std::string result;   // the arguments, or
  std::string refusal;  // the refusal's text
};

TEST(CommandArguments, WordsBecomeTypedArguments) {
  // The usage text of the sample command, which several refusals quote.
  const std::string usage = "kelvara chat send <text> <to>";
  // Successful rows contain "kind":"note" although no flag sets it, because the fixed value is
  // added last, and their keys are in sorted order. Neighbouring rows differ in one point:
  // "--urgent yes" leaves yes as the text, while "--urgent false hi" uses false as the value. The
  // last row shows that "--" does not end the flags but is itself the first positional.
  const Case cases[] = {
      {{"hello"}, R"({"kind":"note","text":"hello"})", ""},
      {{"hello", "--count", "5"}, R"({"count":5,"kind":"note","text":"hello"})", ""},
      {{"--count", "abc"}, "", "--count takes a JSON value, for example --count '{\"key\":\"value\"}'."},
      {{"--loose", "abc"}, R"({"kind":"note","loose":"abc"})", ""},
      {{"--loose=[1, 2]"}, R"({"kind":"note","loose":[1,2]})", ""},
      {{"--text", "5"}, R"({"kind":"note","text":"5"})", ""},
      {{"--label", "5"}, R"({"kind":"note","label":"5"})", ""},
      {{"--urgent", "yes"}, R"({"kind":"note","text":"yes","urgent":true})", ""},
      {{"--urgent", "false", "hi"}, R"({"kind":"note","text":"hi","urgent":false})", ""},
      {{"--urgent=false"}, R"({"kind":"note","urgent":false})", ""},
      {{"--urgent"}, R"({"kind":"note","urgent":true})", ""},
      {{"--count", "-5"}, R"({"count":-5,"kind":"note"})", ""},
      {{"--count", "--urgent"}, "", "--count needs a value."},
      {{"--text="}, R"({"kind":"note","text":""})", ""},
      {{"--meta-a", "x", "--meta-b", "2"}, R"({"kind":"note","meta":{"a":"x","b":2}})", ""},
      {{"--meta-a", "x", "--json", R"({"meta":{}})"}, "", "The argument meta is given twice."},
      {{"--meta", "5", "--meta-a", "x"}, "", "The argument meta is not an object."},
      {{"--count", "1", "--count", "2"}, "", "The argument count is given twice."},
      {{"--json", R"({"text":"a"})", "-"}, "", "Give a command's arguments as one JSON object, once."},
      {{"--json={}", "--json", "{}"}, "", "Give a command's arguments as one JSON object, once."},
      {{"--json"}, "", "--json needs a JSON object, or - to read it from stdin."},
      {{"--json", "null"}, "",
       "A command's arguments are one JSON object, for example '{\"text\":\"Review the billing "
       "tables\"}'; these are not (it is null). Inside a JSON string a new line is written \\n."},
      {{"--json", R"({"kind":"note","text":"--help"})"}, R"({"kind":"note","text":"--help"})", ""},
      {{"hi", "--json", R"({"text":"x"})"}, "", "The argument text is given twice."},
      {{"--json", R"({"kind":"other"})"}, "", usage + " sets kind itself."},
      {{"--kind", "x"}, "", usage + " sets kind itself."},
      {{"a", "b", "c d"}, "",
       "Run it as " + usage + ": \"c d\" is one word too many. Quote a value that has spaces."},
      {{"--to", "x"}, "", usage + " takes to as --recipient."},
      {{"--recipient", "x"}, R"({"kind":"note","to":"x"})", ""},
      {{"--nope"}, "", usage + " has no argument nope. Run `" + usage + " --help` for its arguments."},
      {{"--", "-5"}, R"({"kind":"note","text":"--","to":"-5"})", ""},
  };
  const ChatCommand command = Command();
  for (const Case& c : cases) {
    // No row needs a reader: the one with "-" after a JSON object is refused before stdin would be
    // read.
    auto got = CommandArguments(c.words, nullptr, command);
    const std::string where = c.words.empty() ? "" : c.words.front();
    if (c.refusal.empty()) {
      // ASSERT leaves the whole test at the first wrong outcome, which keeps the next line from
      // dereferencing a failed result.
      ASSERT_TRUE(got.has_value()) << where << ": " << got.error().Text();
      EXPECT_EQ(*got, c.result) << where;
    } else {
      ASSERT_FALSE(got.has_value()) << where << ": " << *got;
      EXPECT_EQ(got.error().Text(), c.refusal) << where;
      // The error's type matters as well as its text: it must be a CommandRefusal.
      EXPECT_NE(base::As<CommandRefusal>(got.error()), nullptr);
    }
  }
}

TEST(CommandArguments, JSONThatIsNoObjectNamesTheDecoderError) {
  auto got = CommandArguments({"--json", "[1]"}, nullptr, Command());
  ASSERT_FALSE(got.has_value());
  // Only the start is compared, because the rest of the message is the decoder's own wording.
  EXPECT_TRUE(got.error().Text().starts_with(
      "A command's arguments are one JSON object, for example '{\"text\":\"Review the billing "
      "tables\"}'; these are not (json: cannot unmarshal array"))
      << got.error().Text();
}

TEST(CommandArguments, StdinIsReadUpToFourMebibytes) {
  const std::string head = R"({"text":")";
  // Fills the text so that the object is exactly at the limit: 4194304 bytes less 9 for the head
  // and 2 for the closing quote and brace leaves 4194293 x characters.
  std::string exact = head + std::string(kMaxStdinArguments - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kMaxStdinArguments);
  StringReader fits(exact);
  auto got = CommandArguments({"-"}, &fits, Command());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The output is longer than the input by the 14 characters of the fixed kind and its comma, so
  // nothing of the text was cut.
  EXPECT_EQ(got->size(), exact.size() + std::string(R"("kind":"note",)").size());

  // A trailing space is harmless in JSON, so the refusal can come only from the extra byte. This
  // half also uses the "--json -" spelling in place of "-".
  StringReader too_long(exact + " ");
  got = CommandArguments({"--json", "-"}, &too_long, Command());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "The arguments on stdin could not be read.");
}

TEST(PropertySchema, TypeTests) {
  struct SchemaCase {
    std::string schema;
    bool accepts_string, accepts_boolean, only_booleans, only_strings;
  };
  // The enum rows are the least obvious: ["a","b"] accepts neither type name and yet counts as
  // only strings, and a single number in the list ends that. The anyOf beside "boolean" adds
  // string and so removes only_booleans.
  const SchemaCase cases[] = {
      {"{}", true, true, false, false},
      {R"({"type":"string"})", true, false, false, true},
      {R"({"type":["string","null"]})", true, false, false, false},
      {R"({"type":"boolean"})", false, true, true, false},
      {R"({"type":"boolean","anyOf":[{"type":"string"}]})", true, true, false, false},
      {R"({"enum":["a","b"]})", false, false, false, true},
      {R"({"enum":["a",1]})", false, false, false, false},
      {R"({"anyOf":[{"type":"string"},{"type":"null"}]})", true, false, false, false},
      {R"({"oneOf":[{"type":"integer"},{"type":"boolean"}]})", false, true, false, false},
  };
  for (const SchemaCase& c : cases) {
    auto s = base::Decode<PropertySchema>(c.schema);
    ASSERT_TRUE(s.has_value()) << c.schema;
    EXPECT_EQ(s->Accepts("string"), c.accepts_string) << c.schema;
    EXPECT_EQ(s->Accepts("boolean"), c.accepts_boolean) << c.schema;
    EXPECT_EQ(s->AcceptsOnlyBooleans(), c.only_booleans) << c.schema;
    EXPECT_EQ(s->AcceptsOnlyStrings(), c.only_strings) << c.schema;
  }
}

TEST(PropertyAt, OneLevelOfNesting) {
  // The nested key "b.c" contains a dot itself, and "d" is a number where a schema is expected.
  // The outer decode still succeeds because nested properties stay raw.
  const SchemaProperties props = TopProperties(base::RawJSON(
      R"({"properties":{"a":{"type":"object","properties":{"b.c":{"type":"integer"},"d":5}}}})"));
  EXPECT_EQ(PropertyAt(props, "a.b.c").Types(), std::vector<std::string>{"integer"});
  // Both a malformed nested schema and an unknown name come back as a schema without types.
  EXPECT_TRUE(PropertyAt(props, "a.d").Types().empty());
  EXPECT_TRUE(PropertyAt(props, "x").Types().empty());
  // At the top level a property that is not an object empties the whole map, unlike "d" above.
  EXPECT_TRUE(TopProperties(base::RawJSON(R"({"properties":{"a":true}})")).empty());
}

}  // namespace
}  // namespace kelvara::cmd
