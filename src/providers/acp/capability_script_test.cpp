// The agent's own requests and steering against the scripted agent, which
// sends requests at moments and in shapes no SDK agent produces. The
// script logs every line we write, so each test reads our answers there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json_value.h"
#include "platform/file_system.h"
#include "platform/test_util.h"
#include "platform/user_dirs.h"
#include "providers/acp/default_capability_handler.h"
#include "providers/acp/process.h"
#include "providers/acp/process_test_util.h"

namespace kelvara::acp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_util::AgentUnderTest;
using test_util::AttrText;

// An unset variable gives an empty string, which SetUp turns into a skip, so the tests do not fail
// on machines without the source tree.
std::string PeersDir() {
  const char* src = std::getenv("KELVARA_SOURCE_DIR");
  return src == nullptr ? "" : std::string(src) + "/tests/peers";
}

// Agent() writes these steps ahead of a test's own. They pair one to one with the Initialize and
// NewSessionWithParams calls there, in that order, and the "s1" they hand out is the session id
// that the scripted requests below must name.
constexpr std::string_view kOpen =
    R"({"await":{"method":"initialize"}}
{"reply":{"result":{"protocolVersion":1,"agentInfo":{"name":"script","version":"0"}}}}
{"await":{"method":"session/new"}}
{"reply":{"result":{"sessionId":"s1"}}})";
constexpr std::string_view kAwaitPrompt = R"({"await":{"method":"session/prompt"}})";
constexpr std::string_view kEndTurn = R"({"reply":{"result":{"stopReason":"end_turn"}}})";

// The protocol line, newline included, becomes a JSON string inside the step. The step therefore
// stays on one line of the script while the agent still writes a complete line to us.
std::string Write(const std::string& line) { return R"({"write":)" + *base::Encode(line + "\n") + "}"; }

// A request from the agent with a string id, then the wait for our answer.
std::string Ask(std::string_view id, std::string_view method, std::string_view params) {
  // The id, method and params are pasted in without escaping, so the id and method must need none
  // and the params must already be valid JSON. The quoted id matters because Answer() looks only
  // at string ids.
  std::string line = R"({"jsonrpc":"2.0","id":")" + std::string(id) + R"(","method":")" + std::string(method) + "\"";
  // Empty params leave the member out altogether, which is not the same request as one with "{}".
  // The "missing" case depends on this.
  if (!params.empty()) line += R"(,"params":)" + std::string(params);
  // One returned string holds two script lines. The agent goes no further until our answer has
  // come, so any step after an Ask also proves that the answer was written.
  return Write(line + "}") + "\n" + R"({"await":{"id":")" + std::string(id) + R"("}})";
}

// An unowned text chunk that tells the test the steps before it are done.
std::string Marker() {
  // The chunk surfaces as a kToken event. A test that waits for that event can then read the log
  // and find the answers to all the Asks placed before the marker.
  return Write(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":)"
               R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"mark"}}}})");
}

// The call is named by its id alone, with no title or kind, so whether the request is accepted
// depends on which turn owns that id. The single option "allow" is the one the test callbacks
// select.
std::string PermissionParams(std::string_view tool_call_id) {
  return R"({"sessionId":"s1","toolCall":{"toolCallId":")" + std::string(tool_call_id) +
         R"("},"options":[{"optionId":"allow","name":"Allow","kind":"allow_once"}]})";
}

PromptRequest Prompt() {
  PromptRequest p;
  p.blocks = {base::RawJSON(R"({"type":"text","text":"go"})")};
  return p;
}

// Only the turn id of the scope is filled in. That is the value the tests later find as the owner
// of a tool call and in the warning's turn attributes.
TurnBinding Binding(std::string turn, std::shared_ptr<CapabilityHandler> handler) {
  TurnBinding b;
  b.scope.turn_id = std::move(turn);
  b.handler = std::move(handler);
  return b;
}

class CapabilityScriptTest : public ::testing::Test {
 protected:
  // A skip returns from here at once and the test body does not run, but TearDown still does. At
  // that point script_ and log_ are empty and agent_ is null.
  void SetUp() override {
    if (PeersDir().empty()) GTEST_SKIP() << "KELVARA_SOURCE_DIR is not set";
    if (!platform::LookPath("node")) GTEST_SKIP() << "node is not installed";
    // The temporary directory may be reached through a symlink. Resolving it first gives the
    // agent, the handler and the file checks the same real path, which matters where paths are
    // tested for leaving the work directory.
    work_ = *platform::DefaultFileSystem().EvalSymlinks(dir_.path());
    ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(work_ + "/a.txt", "alpha", 0644));
  }
  void TearDown() override {
    // The agent goes first because its process was started on the script and log that are deleted
    // next.
    agent_.reset();
    for (const auto& p : {script_, log_}) {
      if (!p.empty()) std::filesystem::remove(p);
    }
  }

  // Starts an agent on `steps` and opens session "s1".
  AgentUnderTest& Agent(const std::vector<std::string>& steps,
                        std::shared_ptr<CapabilityHandler> handler = nullptr,
                        std::optional<config::SystemConfig> sys = std::nullopt) {
    // The process id and test name keep test processes that run side by side apart. A second call
    // within one test gets the same paths again, so the earlier agent has to be dropped before it.
    const std::string base = std::filesystem::temp_directory_path() /
                             ("acp_cap_" + std::to_string(::getpid()) + "_" +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    script_ = base + ".jsonl";
    log_ = base + ".log";
    // Answer() returns the first match in the log, so lines left over from an earlier agent in the
    // same test could be mistaken for the new agent's.
    std::filesystem::remove(log_);
    std::ofstream out(script_);
    out << kOpen << "\n";
    for (const auto& s : steps) out << s << "\n";
    // Closing flushes the steps to disk before the agent process is started and opens the script.
    out.close();
    ProcessConfig c;
    c.provider_name = "script-agent";
    c.command = *platform::LookPath("node");
    c.args = {PeersDir() + "/acp_script_agent.mjs", script_.string(), "--log", log_.string()};
    c.work_dir = work_;
    c.env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
    c.full_env = true;
    c.handler = std::move(handler);
    c.system_config = std::move(sys);
    agent_ = std::make_unique<AgentUnderTest>(c);
    // These are EXPECT checks because the ASSERT macros return without a value and cannot be used
    // in a function that returns a reference. A failed start is recorded and the test carries on.
    EXPECT_TRUE(agent_->Start());
    EXPECT_TRUE(agent_->proc().Initialize(base::Context::Background(), {"kelvara", "kelvara", "dev"}));
    auto st = agent_->proc().NewSessionWithParams(base::Context::Background(), work_, {}, std::nullopt);
    EXPECT_TRUE(st) << st.error().Text();
    return *agent_;
  }

  // Each call builds a new handler rooted at work_, so it may only be called once SetUp has run.
  // The concrete type is returned so that a test can set the permission callback on it.
  std::shared_ptr<DefaultCapabilityHandler> Handler() {
    return std::make_shared<DefaultCapabilityHandler>(work_, false, logging::Logger(), nullptr, 0, nullptr);
  }
  // For agents that ask at once: the process starts bound to the turn.
  static std::shared_ptr<CapabilityRouter> Bound(std::shared_ptr<CapabilityHandler> handler) {
    auto router = std::make_shared<CapabilityRouter>();
    // Agent() returns only after the handshake, and a script that asks right after session/new may
    // have been served by then. Binding afterwards with BindTurnBinding could come too late.
    router->Bind(Binding("turn-a", std::move(handler)));
    return router;
  }

  // Our answer to the agent's request `id`: "result <json>" (keys sorted)
  // or "error <code> <message>".
  std::string Answer(std::string_view id) {
    // The log is read afresh from the start on each call, so the result reflects only what has
    // been logged by now. Call it after a marker or a finished prompt, which shows that the answer
    // has arrived.
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      auto v = base::JsonValue::Parse(line);
      if (!v || !v->IsObject()) continue;
      const base::JsonValue* got = v->Find("id");
      // Comparing string ids only keeps our own requests, which carry numeric ids, from being
      // taken for answers.
      if (got == nullptr || !got->IsString() || got->AsString() != id) continue;
      if (const base::JsonValue* err = v->Find("error")) {
        // For a call to foo/bar this gives "error -32601 method not found: foo/bar", with the code
        // in its JSON form.
        return "error " + *err->Find("code")->Encode() + " " + err->Find("message")->AsString();
      }
      return "result " + *v->Find("result")->Encode();
    }
    // No test expects this text, so a request that got no answer shows up as a readable mismatch.
    return "<no answer>";
  }

  // The lines we wrote with `method`.
  std::vector<base::JsonValue> Sent(std::string_view method) {
    // Matches are kept in the order they were logged, so index 0 is the first such call made.
    // Answers have no method member and drop out.
    std::ifstream in(log_);
    std::string line;
    std::vector<base::JsonValue> out;
    while (std::getline(in, line)) {
      auto v = base::JsonValue::Parse(line);
      if (!v || !v->IsObject()) continue;
      const base::JsonValue* m = v->Find("method");
      if (m != nullptr && m->IsString() && m->AsString() == method) out.push_back(*v);
    }
    return out;
  }

  platform::TempFolder dir_;
  std::string work_;
  std::filesystem::path script_, log_;
  std::unique_ptr<AgentUnderTest> agent_;
};

// No prompt is ever sent here. The session is open and a handler was bound at the start, and that
// is enough for requests to be served.
TEST_F(CapabilityScriptTest, RequestsBeforeTheFirstPromptAreAnsweredByTheTable) {
  // Each want is a prefix. Absent or wrongly typed params give -32602, an unknown method gives
  // -32601, and a failure inside the handler, such as a path that leaves the work directory, gives
  // -32603.
  struct Case {
    std::string id, method, params, want;
  } cases[] = {
      {"read", "fs/read_text_file", R"({"sessionId":"s1","path":"a.txt"})", R"(result {"content":"alpha"})"},
      {"escape", "fs/read_text_file", R"({"sessionId":"s1","path":"../x"})",
       "error -32603 path escapes work directory: "},
      {"missing", "fs/read_text_file", "", "error -32602 "},
      {"shape", "fs/write_text_file", R"({"sessionId":"s1","path":3,"content":"x"})", "error -32602 json: "},
      {"vendor", "foo/bar", R"({})", "error -32601 method not found: foo/bar"},
      {"write", "fs/write_text_file", R"({"sessionId":"s1","path":"b.txt","content":"beta"})", "result {}"},
      {"output", "terminal/output", R"({"sessionId":"s1","terminalId":"nope"})", "error -32603 "},
  };
  std::vector<std::string> steps;
  for (const Case& c : cases) steps.push_back(Ask(c.id, c.method, c.params));
  steps.push_back(Marker());
  AgentUnderTest& a = Agent(steps, Bound(Handler()));
  ASSERT_TRUE(a.WaitEvent(ACPEventType::kToken));
  for (const Case& c : cases) EXPECT_THAT(Answer(c.id), StartsWith(c.want)) << c.id;
  // The answer "result {}" alone would not show that anything was stored. This also shows that the
  // relative path was resolved against the work directory.
  EXPECT_EQ(*platform::DefaultFileSystem().ReadFile(work_ + "/b.txt"), "beta");
}

// What counts is whether a prompt was outstanding when the request was read, not whether a window
// is open when it is handled. The same read succeeds before the first prompt in the test above.
TEST_F(CapabilityScriptTest, ARequestReadOutsideAPromptIsRefusedEvenInANewWindow) {
  AgentUnderTest& a = Agent({
      std::string(kAwaitPrompt), std::string(kEndTurn), R"({"await":{"method":"x/next"}})",
      Ask("late", "fs/read_text_file", R"({"sessionId":"s1","path":"a.txt"})"), Marker(),
  });
  a.proc().BindTurnBinding(Binding("turn-a", Handler()));
  a.proc().ResetPromptDone();
  ASSERT_TRUE(a.proc().SendPrompt(base::Context::Background(), Prompt()));
  a.proc().SignalPromptDone();
  // The next prompt's window is open when the late request is handled.
  a.proc().OpenPromptCapabilities();
  // This notification releases the script to send the late read. It has to follow
  // OpenPromptCapabilities, or the request could be handled while the window was still closed and
  // the refusal would prove less.
  ASSERT_TRUE(a.proc().client()->Notify("x/next", std::nullopt));
  ASSERT_TRUE(a.WaitEvent(ACPEventType::kToken));
  EXPECT_EQ(Answer("late"), "error -32600 The owning prompt no longer authorizes capability requests");
}

// An unbound router and a null handler share the code -32603 but differ in their message.
// Permission requests get the same error as file requests rather than a cancelled outcome.
TEST_F(CapabilityScriptTest, WithoutABoundHandlerEveryRequestFails) {
  struct Case {
    std::string name;
    std::shared_ptr<CapabilityHandler> handler;
    std::string want;
  } cases[] = {
      {"router", std::make_shared<CapabilityRouter>(), "error -32603 acp capability router: no active turn binding"},
      {"none", nullptr, "error -32603 capability handler unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentUnderTest& a = Agent({Ask("r", "fs/read_text_file", R"({"sessionId":"s1","path":"a.txt"})"),
                               Ask("p", "session/request_permission", PermissionParams("t1")), Marker()},
                              c.handler);
    ASSERT_TRUE(a.WaitEvent(ACPEventType::kToken));
    EXPECT_EQ(Answer("r"), c.want);
    EXPECT_EQ(Answer("p"), c.want);
    // The next round reuses the script and log paths, so this agent must be gone before Agent()
    // rewrites them.
    agent_.reset();
  }
}

// The first prompt announces t1, which makes turn-a its owner. During turn-b a permission request
// for t1 is refused, while one for t2, which no turn has announced, goes through to the handler.
TEST_F(CapabilityScriptTest, APermissionForAnEarlierTurnsToolCallIsRefused) {
  const std::string tool_call =
      Write(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":)"
            R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Edit","kind":"edit"}}})");
  // The last reply names id 4 because the messages awaited just before it are our answers, not the
  // prompt. Counting our requests from 1, initialize is 1, session/new 2, and the two prompts 3
  // and 4.
  AgentUnderTest& a = Agent({
      std::string(kAwaitPrompt), tool_call, std::string(kEndTurn),
      std::string(kAwaitPrompt), Ask("p-old", "session/request_permission", PermissionParams("t1")),
      Ask("p-new", "session/request_permission", PermissionParams("t2")),
      R"({"reply":{"id":4,"result":{"stopReason":"end_turn"}}})",
  });
  auto handler = Handler();
  // The callback allows whatever reaches it, so the refusal of t1 must have been decided before
  // the handler was asked.
  handler->SetPermissionCallback([](const base::Context&, const RequestPermissionParams&) {
    return base::Result<PermissionOutcome>(PermissionOutcome{"selected", "allow"});
  });
  a.proc().BindTurnBinding(Binding("turn-a", handler));
  a.proc().ResetPromptDone();
  ASSERT_TRUE(a.proc().SendPrompt(base::Context::Background(), Prompt()));
  a.proc().SignalPromptDone();
  // The same handler serves both turns. Only the turn id changes, so the different answers can
  // come from nothing but ownership.
  a.proc().BindTurnBinding(Binding("turn-b", handler));
  a.proc().ResetPromptDone();
  ASSERT_TRUE(a.proc().SendPrompt(base::Context::Background(), Prompt()));
  // No marker is needed, since the script ends the second prompt only after it has received both
  // answers.
  EXPECT_EQ(Answer("p-old"), "error -32600 The owning prompt no longer authorizes capability requests");
  EXPECT_EQ(Answer("p-new"), R"(result {"outcome":{"optionId":"allow","outcome":"selected"}})");
  auto warned = a.logs().With("refusing a permission request outside its tool call's turn");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(AttrText(warned[0], "event"), "acp_permission_outside_turn");
  EXPECT_EQ(AttrText(warned[0], "tool_call_id"), "t1");
  EXPECT_EQ(AttrText(warned[0], "owning_turn_id"), "turn-a");
  EXPECT_EQ(AttrText(warned[0], "turn_id"), "turn-b");
}

// A request naming another session is refused, while an empty session id and " s1 " with spaces
// around it are both accepted.
TEST_F(CapabilityScriptTest, PermissionScreeningOfSessionsAndDiffs) {
  // Records what the handler is asked.
  std::vector<RequestPermissionParams> asked;
  auto handler = Handler();
  handler->SetPermissionCallback([&asked](const base::Context&, const RequestPermissionParams& p) {
    asked.push_back(p);
    return base::Result<PermissionOutcome>(PermissionOutcome{"selected", "allow"});
  });
  const std::string options = R"("options":[{"optionId":"allow","name":"Allow","kind":"allow_once"}])";
  AgentUnderTest& a = Agent({
      // Once the session is ours: before, every session id is accepted.
      R"({"await":{"method":"x/next"}})",
      Ask("other", "session/request_permission", R"({"sessionId":"s9",)" + options + "}"),
      Ask("empty", "session/request_permission",
          R"({"sessionId":"",)" + options +
              R"(,"toolCall":{"toolCallId":"d1","content":[{"type":"diff","path":"n.txt","newText":"N"}]}})"),
      Ask("bare", "session/request_permission", R"({"sessionId":" s1 ",)" + options + "}"),
      Marker(),
  }, Bound(handler));
  ASSERT_TRUE(a.proc().client()->Notify("x/next", std::nullopt));
  ASSERT_TRUE(a.WaitEvent(ACPEventType::kToken));
  // The agent sees the same error text as for a call from an earlier turn. Only the warning tells
  // the two reasons apart.
  EXPECT_EQ(Answer("other"), "error -32600 The owning prompt no longer authorizes capability requests");
  auto warned = a.logs().With("refusing a permission request from an inactive ACP session");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(AttrText(warned[0], "session_id"), "s9");
  EXPECT_EQ(AttrText(warned[0], "event"), "acp_permission_inactive_session");
  // Two of the three requests reach the callback, in script order: asked[0] is "empty" and
  // asked[1] is "bare". The request for s9 is stopped earlier.
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_TRUE(asked[0].diff);
  EXPECT_EQ(asked[0].diff->file_path, "n.txt");
  EXPECT_EQ(asked[0].diff->new_content, "N");
  // The diff content carried newText but no oldText, and it is taken as a new file.
  EXPECT_TRUE(asked[0].diff->is_new_file);
  EXPECT_FALSE(asked[0].diff->is_delete);
  EXPECT_FALSE(asked[1].diff);
  EXPECT_EQ(a.logs().With("extracted diff from permission request content").size(), 1u);
}

TEST_F(CapabilityScriptTest, APermissionRequestAfterTheCancelIsRefusedAndThePromptSettles) {
  // The cancel is a notification and takes no id, so the prompt is still request 3. The script
  // withholds its reply until the permission request has been answered, which would leave the
  // prompt hanging if that answer never came.
  AgentUnderTest& a = Agent({
      std::string(kAwaitPrompt), R"({"await":{"method":"session/cancel"}})",
      Ask("p", "session/request_permission", PermissionParams("t1")),
      R"({"reply":{"id":3,"result":{"stopReason":"cancelled"}}})",
  });
  a.proc().BindTurnBinding(Binding("turn-a", Handler()));
  a.proc().ResetPromptDone();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status result;
  std::thread prompt([&] { result = a.proc().SendPrompt(ctx, Prompt()); });
  {
    // The script awaits session/prompt before session/cancel, so the cancel is held back until the
    // prompt handoff has settled. The time limit bounds this wait.
    auto [wait, stop] = base::WithTimeout(base::Context::Background(), test_util::kSafety);
    ASSERT_TRUE(a.proc().CurrentPromptHandoff()->Settled().Wait(wait));
    stop();
  }
  cancel();
  prompt.join();
  ASSERT_FALSE(result);
  // The caller gets its own context's error even though the agent replied with a normal result
  // whose stop reason is "cancelled".
  EXPECT_TRUE(result.error().SameAs(base::ErrContextCanceled())) << result.error().Text();
  EXPECT_EQ(Answer("p"), "error -32600 The owning prompt no longer authorizes capability requests");
  EXPECT_EQ(a.proc().State(), kStateReady);
}

TEST_F(CapabilityScriptTest, ToolCallsAreOwnedByTheTurnThatFirstSawThem) {
  auto update = [](std::string_view body) {
    return Write(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":)" +
                 std::string(body) + "}}");
  };
  AgentUnderTest& a = Agent({
      update(R"({"sessionUpdate":"tool_call","toolCallId":"t5","title":"Unowned"})"),
      std::string(kAwaitPrompt),
      update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t5","status":"in_progress",)"
             R"("_meta":{"terminal_output":{"data":null}}})"),
      update(R"({"sessionUpdate":"tool_call","toolCallId":"t6","title":"Run",)"
             R"("_meta":{"terminal_exit":{"exit_code":"3"}}})"),
      std::string(kEndTurn),
  });
  // Read while no prompt was outstanding: published only.
  ASSERT_TRUE(a.WaitEvent(ACPEventType::kToolCall));
  // The event above shows that t5 was already handled, so binding the turn only now guarantees
  // that t5 was first seen without one.
  a.proc().BindTurnBinding(Binding("turn-a", Handler()));
  a.proc().ResetPromptDone();
  ASSERT_TRUE(a.proc().SendPrompt(base::Context::Background(), Prompt()));
  const auto tools = a.EventsOf({ACPEventType::kToolCall, ACPEventType::kToolUpdate});
  ASSERT_EQ(tools.size(), 3u);
  for (const auto& ev : tools) ASSERT_TRUE(ev.tool_origin) << ev.tool_call_id;
  EXPECT_EQ(tools[0].tool_origin->turn_id, "");
  EXPECT_EQ(tools[1].tool_origin->turn_id, "");  // the first owner stays
  EXPECT_EQ(tools[2].tool_origin->turn_id, "turn-a");
  // Malformed terminal metadata is dropped on its own. The update that carried it is still
  // published and its status still applied.
  EXPECT_FALSE(tools[1].terminal_output);
  // Only what was routed reached the tracker.
  auto t5 = a.proc().ToolCalls().Get("t5");
  ASSERT_TRUE(t5);
  // The title "Unowned" came in the announcement before the prompt, which never reached the
  // tracker. The entry was made by the later update, which carried a status but no title.
  EXPECT_EQ(t5->title, "");
  EXPECT_EQ(t5->status, "in_progress");
  // Two malformed terminal metadata, one warning.
  auto warned = a.logs().With("ignoring malformed terminal metadata");
  // The null data on t5 is reported first, as "absent". The exit code on t6, a string where a
  // number belongs, then adds no second warning.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(AttrText(warned[0], "event"), "acp_terminal_meta_malformed");
  EXPECT_EQ(AttrText(warned[0], "field"), "terminal_output.data");
  EXPECT_EQ(AttrText(warned[0], "value_kind"), "absent");
  EXPECT_EQ(AttrText(warned[0], "tool_call_id"), "t5");
}

TEST_F(CapabilityScriptTest, SteeringChecksTheAgentsAnswer) {
  const std::string await = R"({"await":{"method":"_session/steering"}})";
  // The outcome promptRequired is accepted only with the reason noRunningTurn, so "idle" falls
  // under the unknown results. A reply that is not an object is reported as malformed instead.
  struct Case {
    std::string reply;
    std::string want;  // "outcome/reason" or the error text
  } cases[] = {
      {R"({"outcome":"injected"})", "injected/"},
      {R"({"outcome":"startedNewTurn","reason":"r"})", "startedNewTurn/r"},
      {R"({"outcome":"failed","reason":"busy"})", "failed/busy"},
      {R"({"outcome":"promptRequired","reason":"noRunningTurn"})", "promptRequired/noRunningTurn"},
      {R"({"outcome":"promptRequired","reason":"idle"})", "unknown ACP steering result; consumption is uncertain"},
      {R"({"outcome":"queued"})", "unknown ACP steering result; consumption is uncertain"},
      {R"("injected")", "malformed ACP steering result; consumption is uncertain"},
  };
  std::vector<std::string> steps;
  for (const Case& c : cases) {
    steps.push_back(await);
    steps.push_back(R"({"reply":{"result":)" + c.reply + "}}");
  }
  steps.push_back(await);
  steps.push_back(R"({"reply":{"error":{"code":-32601,"message":"Method not found"}}})");
  AgentUnderTest& a = Agent(steps);
  // The extra member x shows that unknown fields of a block are passed on to the agent.
  const std::vector<base::RawJSON> blocks = {base::RawJSON(R"({"type":"text","text":"also this","x":[1, 2]})")};
  // Refused without a write.
  struct Bad {
    // One bad block rejects the whole call, even after a valid one. The script has no steps for
    // these calls, so a stray write would use up a reply meant for a case below.
    std::vector<base::RawJSON> blocks;
    std::string want;
  } bad[] = {
      {{}, "ACP steering requires nonempty content"},
      {{base::RawJSON(R"("text")")}, "ACP steering requires valid content blocks"},
      {{blocks[0], base::RawJSON(R"({"type":""})")}, "ACP steering requires valid content blocks"},
      {{base::RawJSON(R"({"text":"x"})")}, "ACP steering requires valid content blocks"},
  };
  for (const Bad& b : bad) EXPECT_EQ(a.proc().SendSteering(base::Context::Background(), b.blocks).error().Text(), b.want);
  for (const Case& c : cases) {
    auto got = a.proc().SendSteering(base::Context::Background(), blocks);
    // An answer without a reason leaves it empty, so a plain "injected" reads as "injected/".
    EXPECT_EQ(got ? got->outcome + "/" + got->reason : got.error().Text(), c.want) << c.reply;
  }
  auto rpc = a.proc().SendSteering(base::Context::Background(), blocks);
  ASSERT_FALSE(rpc);
  const RPCError* err = base::As<RPCError>(rpc.error());
  ASSERT_NE(err, nullptr) << rpc.error().Text();
  EXPECT_EQ(err->code, -32601);

  const auto sent = Sent("_session/steering");
  // Seven cases and the final error call make eight writes. The four refused calls must not appear
  // among them.
  ASSERT_EQ(sent.size(), std::size(cases) + 1);
  EXPECT_EQ(*sent[0].Find("params")->Encode(),  // keys sorted by the re-encoding
            R"({"_meta":{"steering":{"idleBehavior":"promptRequired"}},)"
            R"("prompt":[{"text":"also this","type":"text","x":[1,2]}],"sessionId":"s1"})");
}

}  // namespace
}  // namespace kelvara::acp
