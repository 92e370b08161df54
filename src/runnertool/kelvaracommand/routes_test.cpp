/*
 * Checks the command routes through Serve alone, comparing status codes and exact body text.
 * Bundle supplies one shared set of definitions and commands with deliberate oddities, LiveTurn
 * supplies a running turn that a test can end, and ScriptedEngine stands in for the engine and
 * records what reaches it. The tests go from the listing and the method checks, through refusals
 * that must stop before the engine, to engine runs, cancellation and the local runner. Most are
 * tables of cases, so a new rule usually means one more row.
 */
#include "runnertool/kelvaracommand/routes.h"

#include <gtest/gtest.h>

#include <string>

#include "base/task.h"
#include "runnertool/kelvaracommand/callback_testing.h"

namespace kelvara::kelvaracommand {
namespace {

using testing::ScriptedEngine;

// Holds the cases the listing has to sort out: "post" defined twice, "hidden" without a command, a
// nameless entry, an entry that is no object, a command whose tool is undefined, and a null path.
// Several tests depend on these entries, so changing one can alter expected text elsewhere.
runnerproto::KelvaraTools Bundle() {
  return base::Decode<runnerproto::KelvaraTools>(R"({
    "instructions":"Use kelvara.","state":"available","catalogue_digest":"cat-d",
    "definitions":[
      {"name":"create_chat","description":"Makes a chat","inputSchema":{"type":"object"},
       "outputSchema":{"type":"object"},"extra":1},
      {"name":"post","inputSchema":{"type":"object"}},
      {"name":"hidden","description":"no command","inputSchema":{"type":"object"}},
      {"name":"post","description":"later wins","inputSchema":{"type":"string"}},
      {"name":""},
      [1]],
    "commands":[
      {"path":["chat","create"],"tool":"create_chat","positional":["title"],
       "flags":{"z":"zeta","a":"alpha"},"fixed":{"kind":"sub"}},
      {"path":["orphan"],"tool":"no_such_tool"},
      {"path":null,"tool":"post"}]})")
      .value();
}

// Gives the first value under an exactly matching name, or an empty string when the header is
// absent.
std::string Header(const Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

Request Get() { return Request{"GET", std::string(), base::Context::Background()}; }
// Passing nullopt stands for a body that the bridge could not read or that was too long.
Request Post(std::optional<std::string> body) {
  return Request{"POST", std::move(body), base::Context::Background()};
}

// Keeps the cancel function next to the turn so a test can end the turn itself. The port is only
// borrowed and has to outlive this object.
struct LiveTurn {
  explicit LiveTurn(runnerservices::CallbackPort* port) {
    auto [c, cancel_fn] = base::WithCancel(base::Context::Background());
    cancel = cancel_fn;
    turn.context = c;
    turn.scope.chat_id = "chat-1";
    turn.scope.turn_id = "turn-1";
    turn.callback = port;
  }
  Turn turn;
  base::CancelFunc cancel;
};

TEST(RoutesTest, ListingJoinsCommandsWithTheirDefinitions) {
  auto bundle = Bundle();
  // The turn is null on purpose: listing works while no turn is running.
  auto r = Serve(Get(), &bundle, nullptr, "commands");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Header(r, "Content-Type"), "application/json");
  EXPECT_EQ(Header(r, "Cache-Control"), "no-store");
  // The orphan command is gone, the later "post" definition supplies the description and schema,
  // and flags come out sorted. "post" has no output schema, positional, flags or fixed values, so
  // those keys are missing from its entry.
  EXPECT_EQ(r.body,
            R"({"commands":[{"path":["chat","create"],"tool":"create_chat","description":"Makes a chat",)"
            R"("inputSchema":{"type":"object"},"outputSchema":{"type":"object"},"positional":["title"],)"
            R"("flags":{"a":"alpha","z":"zeta"},"fixed":{"kind":"sub"}},)"
            R"({"path":null,"tool":"post","description":"later wins","inputSchema":{"type":"string"}}],)"
            R"("instructions":"Use kelvara."})"
            "\n");

  // A null bundle is an empty catalogue, not an error.
  auto empty = Serve(Get(), nullptr, nullptr, "commands");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"commands\":[],\"instructions\":\"\"}\n");
}

TEST(RoutesTest, RoutesAndMethods) {
  auto bundle = Bundle();
  struct Case {
    std::string method;
    std::string_view route;
    int status;
    std::string_view allow;
    std::string_view error;
  };
  // "commandsx" shows that the prefix match needs the slash. "commands/" does match it, so DELETE
  // there is a 405 and not a 404. An empty allow means that no Allow header is sent.
  const Case cases[] = {
      {"POST", "commands", 405, "GET", "List the commands with GET."},
      {"GET", "commands/post", 405, "POST", "Run a command with POST."},
      {"DELETE", "commands/", 405, "POST", "Run a command with POST."},
      {"GET", "commandsx", 404, "", "Unknown kelvara command route."},
      {"GET", "", 404, "", "Unknown kelvara command route."},
      {"GET", "other", 404, "", "Unknown kelvara command route."},
  };
  for (const auto& c : cases) {
    // With a null turn a POST run would give 409, so the 405 rows also show that the method is
    // checked first.
    auto r = Serve(Request{c.method, std::string(), base::Context::Background()}, &bundle, nullptr,
                   c.route);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.route;
    EXPECT_EQ(Header(r, "Allow"), c.allow) << c.method << " " << c.route;
    EXPECT_EQ(r.body, "{\"error\":\"" + std::string(c.error) + "\"}\n") << c.route;
  }
}

TEST(RoutesTest, RunRefusalsBeforeTheEngine) {
  auto bundle = Bundle();
  // Would give a 200 if asked, so a request that slipped past the checks would show up in the
  // status as well as in the recorded calls.
  ScriptedEngine engine(R"({"command_result":{"output":1}})");
  LiveTurn live(&engine);
  LiveTurn ended(&engine);
  // Ends this turn before the table runs, while the other one stays live for the later checks.
  ended.cancel();
  constexpr std::string_view kNoTurn =
      "There is no turn running in this chat: the kelvara command works only while the agent is "
      "working.";
  constexpr std::string_view kArgs = "A command's arguments are one JSON object.";
  struct Case {
    std::string_view name;
    const runnerproto::KelvaraTools* bundle;
    const Turn* turn;
    std::string_view route;
    std::optional<std::string> body;
    int status;
    std::string error;
  };
  // The first row is wrong in three ways and must report only the missing turn, which pins the
  // order of the checks. The later rows each break one rule. The "too long" body is valid JSON of
  // 6 + 4194304 + 2 bytes, 8 over the limit, so only the size check can refuse it.
  const Case cases[] = {
      {"no turn, unknown tool, bad body", &bundle, nullptr, "commands/nope", "[", 409,
       std::string(kNoTurn)},
      {"ended turn", &bundle, &ended.turn, "commands/post", "{}", 409, std::string(kNoTurn)},
      {"no bundle", nullptr, &live.turn, "commands/post", "{}", 404, "This chat has no kelvara tools."},
      {"unknown tool", &bundle, &live.turn, "commands/no_such_tool", "{}", 404,
       "This chat has no kelvara tool named no_such_tool. Run `kelvara` to list its commands."},
      {"empty name", &bundle, &live.turn, "commands/", "{}", 404,
       "This chat has no kelvara tool named . Run `kelvara` to list its commands."},
      {"null", &bundle, &live.turn, "commands/post", "null", 400, std::string(kArgs)},
      {"array", &bundle, &live.turn, "commands/post", "[]", 400, std::string(kArgs)},
      {"string", &bundle, &live.turn, "commands/post", "\"x\"", 400, std::string(kArgs)},
      {"trailing text", &bundle, &live.turn, "commands/post", "{} {}", 400, std::string(kArgs)},
      {"empty", &bundle, &live.turn, "commands/post", "", 400, std::string(kArgs)},
      {"unreadable", &bundle, &live.turn, "commands/post", std::nullopt, 400, std::string(kArgs)},
      {"too long", &bundle, &live.turn, "commands/post",
       "{\"a\":\"" + std::string(kMaxBodyBytes, 'x') + "\"}", 400, std::string(kArgs)},
  };
  for (const auto& c : cases) {
    auto r = Serve(Post(c.body), c.bundle, c.turn, c.route);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n") << c.name;
  }
  // Covers the whole table: none of these refusals may reach the engine.
  EXPECT_TRUE(engine.SentCalls().empty());
}

TEST(RoutesTest, RunSendsToolExecuteAndReadsTheCommandResult) {
  auto bundle = Bundle();
  struct Case {
    std::string_view answer;
    int status;
    std::string body;
  };
  // The two 502 texts differ: a command_result with both or neither of output and error is an
  // invalid answer to the command, while a reply with no command_result at all is the Engine's
  // invalid answer.
  const Case cases[] = {
      {R"({"command_result":{"output":{"id":"c1"}}})", 200, R"({"output":{"id":"c1"}})"},
      {R"({"command_result":{"error":"not allowed"}})", 200, R"({"error":"not allowed"})"},
      {R"({"command_result":{"output":1,"error":"both"}})", 502,
       R"({"error":"The answer to the command is invalid."})"},
      {R"({"command_result":{}})", 502, R"({"error":"The answer to the command is invalid."})"},
      {R"({"error":"engine failed"})", 502,
       R"({"error":"The Engine's answer to the command is invalid."})"},
  };
  for (const auto& c : cases) {
    // A new engine per row keeps the recorded calls at exactly one.
    ScriptedEngine engine{std::string(c.answer)};
    LiveTurn live(&engine);
    auto r = Serve(Post(" {\"title\": \"x\"} "), &bundle, &live.turn, "commands/create_chat");
    EXPECT_EQ(r.status, c.status) << c.answer;
    EXPECT_EQ(r.body, c.body + "\n") << c.answer;
    auto sent = engine.SentCalls();
    // Stops the test here on a wrong count, since the next lines index the first call.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "tool/execute");
    // The body travels as it came, only compacted by the wire encoding.
    EXPECT_EQ(sent[0].params,
              R"({"result_format":"command","catalogue_digest":"cat-d","scope":{"chat_id":"chat-1",)"
              R"("turn_id":"turn-1"},"chat_id":"chat-1","tool_name":"create_chat","tool_input":{"title":"x"}})");
  }
  // A definition without a command runs too.
  ScriptedEngine engine(R"({"command_result":{"output":true}})");
  // "hidden" appears in no command, so it is missing from the listing but can still be run by
  // name.
  LiveTurn live(&engine);
  EXPECT_EQ(Serve(Post("{}"), &bundle, &live.turn, "commands/hidden").status, 200);
}

TEST(RoutesTest, EngineFailureIs502UnlessTheRunEnded) {
  auto bundle = Bundle();
  // The context is still live when this error comes back, so the run reports 502 with the engine's
  // text.
  ScriptedEngine failing([](const base::Context&, std::string_view, const std::string&)
                             -> base::Result<std::string> { return base::Unexpected("link down"); });
  LiveTurn live(&failing);
  auto r = Serve(Post("{}"), &bundle, &live.turn, "commands/post");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "{\"error\":\"The command could not be run: link down\"}\n");

  // The client goes away while the engine works: the callback sees its
  // context end and the run answers 409.
  base::Signal entered;
  // Signals that the call has arrived, then blocks until its context ends and returns the
  // context's error. It would hang if the client's end were not passed on to the run's context.
  ScriptedEngine waiting([&entered](const base::Context& ctx, std::string_view, const std::string&)
                             -> base::Result<std::string> {
    entered.Fire();
    ctx.Wait();
    return base::Unexpected(*ctx.Err());
  });
  LiveTurn turn(&waiting);
  // The client's context is separate from the turn's, which stays live throughout.
  auto [client, hang_up] = base::WithCancel(base::Context::Background());
  base::TaskGroup tasks;
  // Hangs up only after the engine has been entered, so the cancellation comes in the middle of
  // the call and not before it. It needs its own task because Serve blocks this one.
  tasks.Go([&entered, hang_up = hang_up] {
    entered.Wait();
    hang_up();
  });
  auto gone = Serve(Request{"POST", "{}", client}, &bundle, &turn.turn, "commands/post");
  tasks.Wait();
  // The run's context ends with either the turn or the client, so a client that leaves gets the
  // same 409 and text as an ended turn.
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(gone.body,
            "{\"error\":\"The agent's turn has ended, so the command did not finish.\"}\n");
}

TEST(RoutesTest, LocalRunnerIsAskedFirst) {
  auto bundle = Bundle();
  using Local = base::Result<std::optional<runnerproto::CommandResult>>;
  // The local field has three outcomes: an error, nullopt to decline, or a result. engine_calls
  // tells whether the engine was asked afterwards.
  struct Case {
    std::string_view name;
    Local local;
    int status;
    std::string body;
    std::size_t engine_calls;
  };
  runnerproto::CommandResult output;
  output.output = base::RawJSON(R"({"score":2})");
  runnerproto::CommandResult refusal;
  refusal.error = "bad rubric";
  // Only "declines" reaches the engine. "answers nothing" is an empty result and not a nullopt, so
  // it counts as an answer and fails with 502 instead of falling through.
  const Case cases[] = {
      {"declines", Local(std::nullopt), 200, R"({"output":"engine"})", 1},
      {"fails", base::Unexpected(base::Error("no authority")), 502,
       R"({"error":"The command could not be run: no authority"})", 0},
      {"answers nothing", Local(runnerproto::CommandResult{}), 502,
       R"({"error":"The answer to the command is invalid."})", 0},
      {"refuses", Local(refusal), 200, R"({"error":"bad rubric"})", 0},
      {"answers", Local(output), 200, R"({"output":{"score":2}})", 0},
  };
  for (const auto& c : cases) {
    ScriptedEngine engine(R"({"command_result":{"output":"engine"}})");
    LiveTurn live(&engine);
    std::string seen_tool, seen_input;
    // Captures by reference, which holds because Serve calls it before returning, within the same
    // loop pass.
    live.turn.local = [&](const base::Context&, std::string_view tool, std::string_view input) {
      seen_tool = tool;
      seen_input = input;
      return c.local;
    };
    auto r = Serve(Post("{ }"), &bundle, &live.turn, "commands/post");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body + "\n") << c.name;
    EXPECT_EQ(seen_tool, "post") << c.name;
    // The local runner gets the body text unchanged, with the space inside the braces.
    EXPECT_EQ(seen_input, "{ }") << c.name;
    EXPECT_EQ(engine.SentCalls().size(), c.engine_calls) << c.name;
  }
}

}  // namespace
}  // namespace kelvara::kelvaracommand
