/*
 * Runs the chat client against a local HTTP peer that plays the Runner, and checks what is
 * printed, how a run ends and which requests are sent. The fixture starts the peer and serves one
 * small catalogue under /t/cli; tests add the tool answers they need and call Run, which folds the
 * client's endings into a status number. The last two tests differ: one goes through the
 * dispatcher, the other calls Summary directly without a peer.
 */
#include "cmd/kelvara/chat_client.h"

#include <gtest/gtest.h>

#include "cmd/kelvara/cli_http_peer.h"
#include "cmd/kelvara/command_dispatch.h"
#include "cmd/kelvara/command_help.h"
#include "cmd/kelvara/command_output.h"
#include "cmd/kelvara/test_services.h"

namespace kelvara::cmd {
namespace {

// Shaped for the tests: the instructions have outer spaces to trim, chat occurs twice so that
// nouns must be merged, and the tool "chat/list" holds a slash that needs escaping. Only chat send
// takes arguments.
constexpr std::string_view kCatalogue = R"({
  "instructions": "  Chats hold messages. Use chat_send to write to another chat.  ",
  "commands": [
    {"path": ["chat", "send"], "tool": "chat_send",
     "description": "Send a message to a chat. It arrives at once.",
     "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}, "to": {"type": "string"}}},
     "positional": ["text"], "flags": {"to": "to"}},
    {"path": ["chat", "list"], "tool": "chat/list", "description": "List the chats.",
     "inputSchema": {"type": "object"}},
    {"path": ["work", "create"], "tool": "work_create", "description": "Create a work order.",
     "inputSchema": {"type": "object"}}
  ]})";

// The source of err depends on status: for 0 and 1 it is what was written to standard error, for 2
// the text of the returned error.
struct Outcome {
  int status;  // 0 ran, 1 refused by the tool, 2 could not run
  std::string out;
  std::string err;
};

class ChatClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so a machine that cannot host the
    // peer reports a skip, not a failure.
    if (const std::string why = cmdtest::HTTPPeer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    base_ = peer_.Start();
    ASSERT_FALSE(base_.empty());
    peer_.Route("GET", "/t/cli/commands", 200, std::string(kCatalogue));
  }

  Outcome Run(const Words& words, std::string address = "") {
    cmdtest::RecordedStdio io;
    // The null client makes the requests go through the platform's default HTTP client, so real
    // connections are tested.
    auto refused = ChatRunner(address.empty() ? base_ + "/t/cli" : address, nullptr)
                       .Run(words, io.stdio());
    if (!refused) return {2, io.out->Text(), refused.error().Text()};
    return {*refused ? 1 : 0, io.out->Text(), io.err->Text()};
  }

  cmdtest::HTTPPeer peer_;
  std::string base_;
};

TEST_F(ChatClientTest, ListsNounsAndCommands) {
  Outcome o = Run({});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "kelvara chat  send, list\n"
            "kelvara work  create\n"
            "\n"
            "Run `kelvara <noun>` for its commands, `kelvara <noun> <verb> --help` for one "
            "command's arguments, or `kelvara help rules` for how chats and work orders work.\n");
  o = Run({"chat"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "kelvara chat send <text>  Send a message to a chat.\n"
            "kelvara chat list         List the chats.\n"
            "\n"
            "Run `kelvara chat <verb> --help` for a command's arguments.\n");
  // A lone help word after a noun must give the same listing as the noun by itself.
  EXPECT_EQ(Run({"chat", "-h"}).out, o.out);
  EXPECT_EQ(Run({"help", "rules"}).out,
            "Chats hold messages. Use chat_send to write to another chat.\n");
}

TEST_F(ChatClientTest, RefusesWordsThatNameNoCommand) {
  // Three ways to miss: an unknown word after a known noun, a flag before any noun, and a help
  // topic other than rules, which is refused before path matching.
  const Outcome cases[] = {
      Run({"chat", "nope"}),
      Run({"-x"}),
      Run({"help", "chat"}),
  };
  EXPECT_EQ(cases[0].err,
            "kelvara chat has no nope. Its commands: send, list. Run `kelvara chat` to list them.");
  EXPECT_EQ(cases[1].err, "kelvara has no -x. It works on: chat, work. Run `kelvara` to list them.");
  EXPECT_EQ(cases[2].err,
            "Run `kelvara <noun> <verb> --help` for a command's arguments, or `kelvara help rules` "
            "for the rules.");
  for (const Outcome& o : cases) EXPECT_EQ(o.status, 2);
}

TEST_F(ChatClientTest, RunsACommandAndPrintsItsAnswer) {
  struct RunCase {
    int status;
    std::string answer;
    Outcome want;
  };
  // Pairs an answer with the ending it must give. An output of "" ends normally and prints
  // nothing, while a missing output is status 2. The object keeps its odd spacing, {"id" : 1},
  // which shows that it is not encoded anew.
  const RunCase cases[] = {
      {200, R"({"output":"done\n\n"})", {0, "done\n", ""}},
      {200, R"({"output": {"id" : 1}})", {0, "{\"id\" : 1}\n", ""}},
      {200, R"({"output":""})", {0, "", ""}},
      {200, R"({"error":"The chat is archived."})", {1, "", "The chat is archived.\n"}},
      {200, R"({})", {2, "", "This chat's Runner returned no result for kelvara chat send <text>."}},
      {409,
       R"({"error":"There is no turn running in this chat: the kelvara command works only while the agent is working."})",
       {2, "",
        "There is no turn running in this chat: the kelvara command works only while the agent "
        "is working."}},
      {200, "not json", {2, "", "This chat's Runner answered with something other than JSON."}},
  };
  // The answers are all registered for the same path first; the loop below expects them one per
  // run, in this order.
  for (const RunCase& c : cases) {
    peer_.Route("POST", "/t/cli/commands/chat_send", c.status, c.answer);
  }
  for (const RunCase& c : cases) {
    const Outcome o = Run({"chat", "send", "hello", "--to", "chat_2"});
    EXPECT_EQ(o.status, c.want.status) << c.answer;
    EXPECT_EQ(o.out, c.want.out) << c.answer;
    EXPECT_EQ(o.err, c.want.err) << c.answer;
  }
  // A run sends two requests, the catalogue and then the tool call, so the first one is passed
  // over to reach the POST.
  peer_.NextRequest();  // the catalogue
  const base::JsonValue run = peer_.NextRequest();
  // The positional word is sent under the name text and the flag --to under to, as the catalogue
  // maps them.
  EXPECT_EQ(run.Find("body")->AsString(), R"({"text":"hello","to":"chat_2"})");
  EXPECT_EQ(run.Find("headers")->Find("content-type")->AsString(), "application/json");
}

TEST_F(ChatClientTest, EscapesTheToolNameAsOnePathSegment) {
  // Matches only if the slash stays encoded; sent as it is, it would split the tool name into two
  // segments and ask for another path.
  peer_.Route("POST", "/t/cli/commands/chat%2Flist", 200, R"({"output":"ok"})");
  EXPECT_EQ(Run({"chat", "list"}).out, "ok\n");
}

TEST_F(ChatClientTest, PlainErrorAnswersNameTheStatusLine) {
  // The body is plain text, so it does not decode as an error answer and the message falls back to
  // the status line.
  peer_.Route(cmdtest::PeerRoute{.method = "GET", .path = "/gone/commands", .status = 410,
                                 .body = "MCP bridge closed",
                                 .headers = std::map<std::string, std::string>{
                                     {"Content-Type", "text/plain"}}});
  EXPECT_EQ(Run({}, base_ + "/gone").err, "This chat's Runner answered 410 Gone.");
}

TEST_F(ChatClientTest, CutAnswerAndUnreachableRunner) {
  // The body is incomplete JSON, yet the expected message speaks of an unfinished answer: the read
  // fails before any decoding.
  peer_.Route(cmdtest::PeerRoute{.method = "GET", .path = "/cut/commands", .body = "{\"commands\"",
                                 .cut = true});
  Outcome o = Run({}, base_ + "/cut");
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(o.err.starts_with("This chat's Runner did not finish its answer: ")) << o.err;

  // Nothing is expected to listen on port 1, so the connection itself fails.
  o = Run({}, "http://127.0.0.1:1/t");
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(o.err.starts_with("The kelvara command could not reach this chat's Runner: ")) << o.err;
  // The closing quote is part of the search, as a URL error would quote the address; the message
  // must carry the inner cause alone.
  EXPECT_EQ(o.err.find("127.0.0.1:1/t/commands\""), std::string::npos) << o.err;

  // The unclosed bracket fails in ParseURL, before a request is made.
  o = Run({}, "http://[::1");
  EXPECT_TRUE(o.err.starts_with("This chat's commands address is not valid: ")) << o.err;
}

TEST_F(ChatClientTest, SchemaWinsOverHelp) {
  Outcome o = Run({"chat", "send", "--help", "--schema"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.out.starts_with("{\n  \"path\": [\n    \"chat\",\n    \"send\"\n  ],\n  \"tool\": "
                                "\"chat_send\",\n"))
      << o.out;
  // The catalogue gives chat send no fixed value, yet the key is printed as null; outputSchema,
  // also absent there, must be left out altogether.
  EXPECT_NE(o.out.find("\"positional\": [\n    \"text\"\n  ],\n  \"flags\": {\n    \"to\": \"to\"\n  },\n  \"fixed\": null\n}\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("outputSchema"), std::string::npos);

  // Help is found after an ordinary argument too, and no tool answer is registered here because
  // none should be requested. The Rules line carries only the sentence that mentions chat_send,
  // not the one before it.
  o = Run({"chat", "send", "x", "--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.out.starts_with("kelvara chat send <text>\n\nSend a message to a chat. It arrives "
                                "at once.\n\nRules: Use chat_send to write to another chat.\n\n"))
      << o.out;
}

TEST_F(ChatClientTest, TheDispatcherRunsTheClientOfThisBuild) {
  peer_.Route("POST", "/t/cli/commands/work_create", 200, R"({"output":"created"})");
  cmdtest::RecordedStdio io;
  // The address ends in a slash here although ChatRunner wants none, so the dispatcher has to
  // remove it; otherwise the path would hold "//commands" and miss the route.
  const int status = KelvaraCommandExit(
      {"work", "create"}, io.stdio(), cmdtest::MapLookup({{"KELVARA_TOOLS_URL", base_ + "/t/cli/"}}),
      nullptr, DefaultServices());
  EXPECT_EQ(status, 0) << io.err->Text();
  EXPECT_EQ(io.out->Text(), "created\n");
}

TEST(Summary, FirstSentenceCutAtASpace) {
  struct Case {
    std::string description;
    std::string summary;
  };
  // 100 characters with spaces at 4, 25 and 96. The first 63 end inside the y's, so the cut goes
  // back to the space at 25 and leaves "word" and the x's.
  const std::string hundred = "word " + std::string(20, 'x') + " " + std::string(70, 'y') + " end";
  // The last case has 64 characters but 65 bytes, since the accented letter takes two in UTF-8; it
  // must stay whole, which fails if bytes are counted.
  const Case cases[] = {
      {"  Send it. Then more.\nSecond line", "Send it."},
      {"No period here", "No period here"},
      {"Version 1.5 is out", "Version 1.5 is out"},
      {hundred, "word " + std::string(20, 'x') + "\u2026"},
      {std::string(70, 'z'), std::string(63, 'z') + "\u2026"},
      {"\u00e9" + std::string(63, 'a'), "\u00e9" + std::string(63, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(Summary(c.description, 64), c.summary) << c.description;
}

}  // namespace
}  // namespace kelvara::cmd
