// The session operations and the incoming loop against the scripted agent,
// which writes the faults, orderings and silences no SDK agent produces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/user_dirs.h"
#include "providers/acp/process.h"
#include "providers/acp/process_test_util.h"

namespace kelvara::acp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_util::AgentUnderTest;
using test_util::kSafety;

// Plays scripts of JSON steps through a Node agent and checks how Process copes with early
// updates, broken lines, crashes and silence. A test passes its steps to the fixture, which writes
// them to a temporary file and starts the agent on it. Most tests then call Open for initialize
// and session/new, act on the process and look at its events, logs, state and session id. Steps
// run in order, so each "await" has to match the next call the test causes. Without
// KELVARA_SOURCE_DIR the directory is empty and the fixture skips the tests.
std::string PeersDir() {
  const char* src = std::getenv("KELVARA_SOURCE_DIR");
  return src == nullptr ? "" : std::string(src) + "/tests/peers";
}

// Holds two steps with a real line break between them, so this one list element becomes two lines
// of the script.
constexpr std::string_view kInit =
    R"({"await":{"method":"initialize"}}
{"reply":{"result":{"protocolVersion":1,"agentInfo":{"name":"script","version":"0"}}}})";
constexpr std::string_view kAwaitNew = R"({"await":{"method":"session/new"}})";
// The id "s1" given here is the one that later update steps must carry to reach the open session.
constexpr std::string_view kReplyNew = R"({"reply":{"result":{"sessionId":"s1"}}})";
constexpr std::string_view kAwaitPrompt = R"({"await":{"method":"session/prompt"}})";
constexpr std::string_view kEndTurn = R"({"reply":{"result":{"stopReason":"end_turn"}}})";

// One "write" step with a session/update notification line.
std::string UpdateStep(std::string_view session, std::string_view update) {
  // The notification is built as JSON and then encoded again as the string of a "write" step. Its
  // closing line break is part of that string and ends the message. The update is inserted as it
  // is and must already be valid JSON.
  const std::string line = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")" +
                           std::string(session) + R"(","update":)" + std::string(update) + "}}\n";
  return R"({"write":)" + *base::Encode(line) + "}";
}

std::string Chunk(std::string_view text) {
  // The text is not escaped, so it must not contain quotes, backslashes or line breaks.
  return R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" +
         std::string(text) + R"("}})";
}

class ScriptSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine without the sources or without Node skips the tests instead of failing them.
    if (PeersDir().empty()) GTEST_SKIP() << "KELVARA_SOURCE_DIR is not set";
    if (!platform::LookPath("node")) GTEST_SKIP() << "node is not installed";
  }
  void TearDown() override {
    // The agent goes first, since it was started on the script file. The path is still empty if
    // the test was skipped before it made an agent.
    agent_.reset();
    if (!path_.empty()) std::filesystem::remove(path_);
  }

  // An agent that runs `steps`, one JSON step per line.
  AgentUnderTest& Agent(const std::vector<std::string>& steps,
                        std::optional<config::SystemConfig> sys = std::nullopt,
                        std::string provider = "script-agent") {
    // Process id and test name keep parallel runs apart. A second agent in the same test gets the
    // same path and overwrites the script, which is why tests with several agents reset the old
    // one before making the next.
    path_ = std::filesystem::temp_directory_path() /
            ("acp_session_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".jsonl");
    std::ofstream out(path_);
    for (const auto& s : steps) out << s << "\n";
    // Closing flushes the steps to disk before the agent is started and reads them.
    out.close();
    ProcessConfig c;
    c.provider_name = std::move(provider);
    c.command = *platform::LookPath("node");
    c.args = {PeersDir() + "/acp_script_agent.mjs", path_.string()};
    c.work_dir = PeersDir();
    c.env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
    c.full_env = true;
    c.system_config = std::move(sys);
    agent_ = std::make_unique<AgentUnderTest>(c);
    // ASSERT_TRUE needs a function that returns void, so a failed start is recorded with
    // EXPECT_TRUE here.
    EXPECT_TRUE(agent_->Start());
    return *agent_;
  }

  // Initialises and opens session "s1".
  static void Open(AgentUnderTest& a) {
    ASSERT_TRUE(a.proc().Initialize(base::Context::Background(), {"kelvara", "kelvara", "dev"}));
    auto st = a.proc().NewSessionWithParams(base::Context::Background(), "/tmp", {}, std::nullopt);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // An image block comes before the text, so code that looks for a command in the prompt has to
  // find the text block and cannot rely on the first one. The text is encoded and may hold any
  // characters.
  static PromptRequest Prompt(std::string text = "go") {
    PromptRequest p;
    p.blocks = {base::RawJSON(R"({"type":"image","data":"x","mimeType":"image/png"})"),
                base::RawJSON(R"({"type":"text","text":)" + *base::Encode(text) + "}")};
    return p;
  }

  std::filesystem::path path_;
  std::unique_ptr<AgentUnderTest> agent_;
};

// The four lines between the await and the reply arrive while the transition is open. At the
// commit "early" and the commands are replayed for "s1", "stale" is skipped because it names "s0",
// and the line with a number as its session id cannot be decoded. The reply itself lists no
// commands, so GetCommands can only show the held update.
TEST_F(ScriptSessionTest, UpdatesHeldDuringSessionNewAreReplayedForTheNewSessionOnly) {
  AgentUnderTest& a = Agent({
      std::string(kInit), std::string(kAwaitNew),
      UpdateStep("s1", R"({"sessionUpdate":"session_info_update","title":"early"})"),
      UpdateStep("s0", R"({"sessionUpdate":"session_info_update","title":"stale"})"),
      UpdateStep("s1", R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"compact","description":"d"}]})"),
      R"({"write":"{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"sessionId\":7}}\n"})",
      std::string(kReplyNew),
      UpdateStep("s9", R"({"sessionUpdate":"session_info_update","title":"other"})"),
      UpdateStep("s1", R"({"sessionUpdate":"session_info_update","title":"after"})"),
  });
  Open(a);
  // "after" is the last line: once it is processed, so is everything before.
  ASSERT_TRUE(a.WaitEvent(ACPEventType::kSessionInfo, 2));
  auto infos = [&] {
    std::vector<std::string> titles;
    for (const auto& ev : a.EventsOf({ACPEventType::kSessionInfo})) titles.push_back(ev.session_info->title);
    return titles;
  };
  EXPECT_THAT(infos(), ::testing::ElementsAre("early", "after"));
  ASSERT_TRUE(a.proc().GetCommands());
  // The agent sent "compact"; the leading slash is added when the commands are normalised.
  EXPECT_EQ((*a.proc().GetCommands())[0].name, "/compact");
  // The broken line may be refused on arrival or at the replay, and each place has its own
  // message. The sum has to be one wherever it was caught.
  EXPECT_EQ(a.logs().With("failed to parse session update envelope").size() +
                a.logs().With("failed to parse buffered session update").size(),
            1u);
  // "other" came after the answer: dropped at the commit or by the routing.
  EXPECT_EQ(a.proc().SessionID(), "s1");
}

// The request fails after an update for "s2" was held. The abort has to bring back "s0" and
// discard that update, so no session info event may appear.
TEST_F(ScriptSessionTest, FailedSessionNewRestoresThePreviousSession) {
  AgentUnderTest& a = Agent({
      std::string(kInit), std::string(kAwaitNew),
      UpdateStep("s2", R"({"sessionUpdate":"session_info_update","title":"held"})"),
      R"({"reply":{"error":{"code":-32603,"message":"no capacity"}}})",
  });
  ASSERT_TRUE(a.proc().Initialize(base::Context::Background(), {"kelvara", "kelvara", "dev"}));
  a.proc().SetSessionID("s0");
  auto st = a.proc().NewSessionWithParams(base::Context::Background(), "/tmp", {}, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("session/new call: "));
  EXPECT_THAT(st.error().Text(), HasSubstr("no capacity"));
  // The ClassifiedError is looked up through the "session/new call" prefix, so wrapping must keep
  // it reachable.
  const ClassifiedError* c = base::As<ClassifiedError>(st.error());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->normalized.stage, kStageSessionNew);
  EXPECT_EQ(a.proc().SessionID(), "s0");
  EXPECT_EQ(a.proc().State(), kStateError);
  // The begin raised the epoch once and the abort did not take it back.
  EXPECT_EQ(a.proc().SelectionSessionEpoch(), 1u);
  EXPECT_TRUE(a.EventsOf({ACPEventType::kSessionInfo}).empty());
  EXPECT_EQ(a.logs().With("ACP session/new failed").size(), 1u);
}

// The script ends after the await, so only the caller's 500 ms ends the call. An expired deadline
// is not a cancellation, and the failure is therefore classified, logged and stored as the process
// error.
TEST_F(ScriptSessionTest, InitializeThatNeverAnswersFailsClassifiedAtTheCallersDeadline) {
  AgentUnderTest& a = Agent({R"({"await":{"method":"initialize"}})"});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(500));
  auto st = a.proc().Initialize(ctx, {"kelvara", "kelvara", "dev"});
  cancel();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("initialize call: "));
  EXPECT_TRUE(base::Is(st.error(), base::ErrContextDeadlineExceeded()));
  const ClassifiedError* c = base::As<ClassifiedError>(st.error());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->normalized.stage, kStageInitialize);
  EXPECT_EQ(a.proc().State(), kStateError);
  EXPECT_EQ(a.logs().With("ACP initialize failed").size(), 1u);
}

// The context is cancelled before the call starts. SameAs accepts only the bare context error, so
// a prefix or a classification would fail the test. The state stays at initializing because this
// path sets no error.
TEST_F(ScriptSessionTest, CancelledInitializeReturnsTheCancellation) {
  AgentUnderTest& a = Agent({R"({"await":{"method":"initialize"}})"});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto st = a.proc().Initialize(ctx, {"kelvara", "kelvara", "dev"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(base::ErrContextCanceled())) << st.error().Text();
  EXPECT_EQ(a.proc().State(), kStateInitializing);
}

// Mixes broken, unknown and misdirected lines into a running prompt. None of them may end it: the
// turn has to finish with its one token and its completion.
TEST_F(ScriptSessionTest, BadLinesMidPromptAreLoggedAndThePromptCompletes) {
  AgentUnderTest& a = Agent({
      std::string(kInit), std::string(kAwaitNew), std::string(kReplyNew), std::string(kAwaitPrompt),
      R"({"write":"this is not json\n"})",
      UpdateStep("s1", R"({"sessionUpdate":"mystery_kind","x":1})"),
      UpdateStep("s1", R"({"sessionUpdate":"plan","entries":"none"})"),
      R"({"write":"{\"jsonrpc\":\"2.0\",\"method\":\"vendor/ping\",\"params\":{}}\n"})",
      UpdateStep("s9", Chunk("elsewhere")),
      R"({"write":"{\"jsonrpc\":\"2.0\",\"id\":99,\"method\":\"fs/read_text_file\",\"params\":{\"sessionId\":\"s1\",\"path\":\"/etc/hostname\"}}\n"})",
      UpdateStep("s1", Chunk("done")),
      R"({"reply":{"result":{"stopReason":"end_turn","usage":{"inputTokens":"many"}}}})",
  });
  Open(a);
  auto st = a.proc().SendPrompt(base::Context::Background(), Prompt());
  ASSERT_TRUE(st) << st.error().Text();
  const auto events = a.EventsOf({ACPEventType::kToken, ACPEventType::kComplete});
  // Two events also show that the chunk for "s9" never became a token.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].content, "done");
  EXPECT_EQ(events[1].stop_reason, "end_turn");
  EXPECT_EQ(a.logs().With("failed to parse session update").size(), 1u);
  EXPECT_EQ(a.logs().With("unknown notification").size(), 1u);
  EXPECT_EQ(a.logs().With("dropping session update for inactive ACP session").size(), 1u);
  // Comes from "many" in place of a token count. The unreadable usage is logged, and the answer
  // still counts as a completed turn.
  EXPECT_EQ(a.logs().With("usage could not be fully mapped").size(), 1u);
  EXPECT_EQ(a.proc().State(), kStateReady);
}

// No session has been opened, so there is no active id to compare with and an update for any id
// gets through. No call follows that could mark the end of the script, so the test waits for the
// event itself.
TEST_F(ScriptSessionTest, WithoutAnySessionEveryUpdateIsRouted) {
  AgentUnderTest& a = Agent({
      std::string(kInit),
      UpdateStep("anything", R"({"sessionUpdate":"session_info_update","title":"t"})"),
  });
  ASSERT_TRUE(a.proc().Initialize(base::Context::Background(), {"kelvara", "kelvara", "dev"}));
  ASSERT_TRUE(a.WaitEvent(ACPEventType::kSessionInfo));
  EXPECT_EQ(a.EventsOf({ACPEventType::kSessionInfo})[0].session_info->title, "t");
}

// The agent exits with code 3 while its answer is outstanding. The waiting prompt has to return
// the error that the exit was classified with, hence the process I/O stage and not the prompt
// stage.
TEST_F(ScriptSessionTest, AgentCrashMidPromptEndsThePromptWithTheClassifiedExit) {
  AgentUnderTest& a = Agent({
      std::string(kInit), std::string(kAwaitNew), std::string(kReplyNew), std::string(kAwaitPrompt),
      UpdateStep("s1", Chunk("partial")), R"({"exit":3})",
  });
  Open(a);
  auto st = a.proc().SendPrompt(base::Context::Background(), Prompt());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("process stopped during prompt: "));
  const ClassifiedError* c = base::As<ClassifiedError>(st.error());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->normalized.stage, kStageProcessIO);
  EXPECT_EQ(a.proc().State(), kStateError);
  // One event in all: SendPrompt returns the error already held and does not announce it again.
  EXPECT_EQ(a.ErrorEvents(), 1);
}

// The exit settlement: an agent that answers and exits at once still has
// its last update and its answer handled before the end is classified.
TEST_F(ScriptSessionTest, AnswerThenExitIsSettledBeforeTheEndIsReported) {
  AgentUnderTest& a = Agent({
      std::string(kInit), std::string(kAwaitNew), std::string(kReplyNew), std::string(kAwaitPrompt),
      UpdateStep("s1", Chunk("last words")), std::string(kEndTurn), R"({"exit":0})",
  });
  Open(a);
  auto st = a.proc().SendPrompt(base::Context::Background(), Prompt());
  ASSERT_TRUE(st) << st.error().Text();
  // The prompt can return before the exit is noticed, so the error has to be awaited before the
  // events are compared.
  ASSERT_TRUE(a.WaitError());
  const auto events = a.EventsOf({ACPEventType::kToken, ACPEventType::kComplete, ACPEventType::kError});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].content, "last words");
  EXPECT_EQ(events[1].stop_reason, "end_turn");
  EXPECT_EQ(events[2].type, ACPEventType::kError);
  EXPECT_EQ(a.ErrorEvents(), 1);
  // The turn succeeded and the exit code was 0, yet an agent that ends without being told to still
  // leaves the process in the error state.
  EXPECT_EQ(a.proc().State(), kStateError);
  ASSERT_TRUE(a.logs().WaitFor("ACP process ended unexpectedly"));
  EXPECT_EQ(a.logs().With("ACP process ended unexpectedly").size(), 1u);
}

// With an idle limit of 1 s, the first agent never answers and must run into it, while the second
// keeps reporting and must not.
TEST_F(ScriptSessionTest, PromptIdleTimeout) {
  config::SystemConfig sys;
  sys.acp.prompt_idle_timeout = 1;
  {
    SCOPED_TRACE("a silent agent");
    AgentUnderTest& a = Agent({std::string(kInit), std::string(kAwaitNew), std::string(kReplyNew),
                               std::string(kAwaitPrompt)},
                              sys);
    Open(a);
    a.proc().ResetPromptDone();
    auto st = a.proc().SendPrompt(base::Context::Background(), Prompt());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), HasSubstr("deadline exceeded"));
    // Ends the first agent before the next one writes its script to the same path.
    agent_.reset();
  }
  {
    SCOPED_TRACE("an agent that reports every 0.5 s");
    std::vector<std::string> steps = {std::string(kInit), std::string(kAwaitNew),
                                      std::string(kReplyNew), std::string(kAwaitPrompt)};
    // Six ticks with 0.5 s after each make about 3 s, three times the limit, with no gap near 1 s.
    // The prompt can only succeed if each update restarts the idle limit.
    for (int i = 0; i < 6; ++i) {
      steps.push_back(UpdateStep("s1", Chunk("tick")));
      steps.push_back(R"({"sleep":500})");
    }
    steps.push_back(std::string(kEndTurn));
    AgentUnderTest& a = Agent(steps, sys);
    Open(a);
    auto st = a.proc().SendPrompt(base::Context::Background(), Prompt());
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(a.EventsOf({ACPEventType::kToken}).size(), 6u);
  }
}

// The agent reads the prompt and then neither answers nor reacts to the cancel, so the process has
// to be stopped for it.
TEST_F(ScriptSessionTest, AgentThatIgnoresCancelIsRetiredWithinTheDeadline) {
  AgentUnderTest& a = Agent({std::string(kInit), std::string(kAwaitNew), std::string(kReplyNew),
                             std::string(kAwaitPrompt)});
  Open(a);
  a.proc().ResetPromptDone();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status result;
  std::thread prompt([&] { result = a.proc().SendPrompt(ctx, Prompt()); });
  {
    auto [wait, stop] = base::WithTimeout(base::Context::Background(), kSafety);
    // Waits until the prompt has been handed over, so that the cancel meets a prompt already
    // written and not one still on its way.
    ASSERT_TRUE(a.proc().CurrentPromptHandoff()->Settled().Wait(wait));
    stop();
  }
  // Taken before the cancel, so the measured time covers the whole wait and the stop.
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel();
  // The result is written on the other thread and may be read only after the join.
  prompt.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(a.WaitState(kStateStopping));
  EXPECT_TRUE(a.WaitState(kStateStopped));
  const auto took = std::chrono::steady_clock::now() - cancelled_at;
  // The accepted span runs from 4.9 s to 14 s. The lower end shows that the agent was given time
  // to react before it was stopped; the 100 ms and the 2 s are tolerance.
  EXPECT_GE(took, std::chrono::seconds(5) - std::chrono::milliseconds(100));
  EXPECT_LE(took, std::chrono::seconds(12) + std::chrono::seconds(2));
  EXPECT_EQ(a.proc().State(), kStateStopped);
}

// Sets an option against three kinds of answer: null with no report, null with a report sent
// during the call, and answers that carry a list.
TEST_F(ScriptSessionTest, ConfigOptionAnsweredWithoutOptions) {
  const std::string options =
      R"([{"id":"model","name":"Model","type":"select","currentValue":"a","options":[{"value":"a","name":"A"},{"value":"b","name":"B"}]}])";
  const std::string with_options = R"({"reply":{"result":{"sessionId":"s1","configOptions":)" + options + "}}}";
  {
    SCOPED_TRACE("no agent report during the call");
    AgentUnderTest& a = Agent({std::string(kInit), std::string(kAwaitNew), with_options,
                               R"({"await":{"method":"session/set_config_option"}})",
                               R"({"reply":{"result":null}})"});
    Open(a);
    ASSERT_TRUE(a.proc().SupportsConfigOptions());
    auto st = a.proc().SetConfigOption(base::Context::Background(), "model", "b");
    ASSERT_FALSE(st);
    // With neither a list nor a report nothing confirms the change, so the call fails and the
    // value remains "a".
    EXPECT_EQ(st.error().Text(), "session/set_config_option did not report config options for model");
    EXPECT_EQ((*a.proc().GetConfigOptions())[0].current_value.text, "a");
    agent_.reset();
  }
  {
    SCOPED_TRACE("an agent report during the call");
    const std::string update =
        R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"model","name":"Model","type":"select","currentValue":"b","options":[]}]})";
    // The agent's own update comes before its null answer. It already names "b", so the call
    // succeeds with the reported value and logs that it gave way.
    AgentUnderTest& a = Agent({std::string(kInit), std::string(kAwaitNew), with_options,
                               R"({"await":{"method":"session/set_config_option"}})",
                               UpdateStep("s1", update), R"({"reply":{"result":null}})"});
    Open(a);
    auto st = a.proc().SetConfigOption(base::Context::Background(), "model", "b");
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ((*a.proc().GetConfigOptions())[0].current_value.text, "b");
    EXPECT_EQ(a.logs().With("config option set yielded to agent canonical update").size(), 1u);
    agent_.reset();
  }
  {
    SCOPED_TRACE("options in the answer, and then an empty list");
    AgentUnderTest& a = Agent({std::string(kInit), std::string(kAwaitNew), with_options,
                               R"({"await":{"method":"session/set_config_option"}})",
                               R"({"reply":{"result":{"configOptions":)" + options + "}}}",
                               R"({"await":{"method":"session/set_config_option"}})",
                               R"({"reply":{"result":{"configOptions":[]}}})"});
    Open(a);
    ASSERT_TRUE(a.proc().SetConfigOption(base::Context::Background(), "model", "b"));
    const auto updates = a.EventsOf({ACPEventType::kConfigOptionUpdate});
    ASSERT_EQ(updates.size(), 1u);
    // The source tells a change made through our call from one the agent reported.
    EXPECT_EQ(updates[0].config_option_update->source, "client");
    ASSERT_TRUE(a.proc().SetConfigOption(base::Context::Background(), "model", "a"));
    // An empty list is a real answer, unlike null: it succeeds and removes the options, so the
    // process no longer supports them.
    EXPECT_FALSE(a.proc().SupportsConfigOptions());
  }
}

// The text alone has 3,145,728 characters on one line. A single token of that size shows that the
// line was neither cut off nor split.
TEST_F(ScriptSessionTest, AThreeMebibyteUpdateIsProcessed) {
  const std::string big(3 << 20, 'x');
  AgentUnderTest& a = Agent({std::string(kInit), std::string(kAwaitNew), std::string(kReplyNew),
                             std::string(kAwaitPrompt), UpdateStep("s1", Chunk(big)),
                             std::string(kEndTurn)});
  Open(a);
  auto st = a.proc().SendPrompt(base::Context::Background(), Prompt());
  ASSERT_TRUE(st) << st.error().Text();
  const auto tokens = a.EventsOf({ACPEventType::kToken});
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].content.size(), big.size());
}

// The message is in mixed case on purpose, so recognising it must not depend on capitals. One
// error event goes out, yet the process stays ready for another prompt.
TEST_F(ScriptSessionTest, UnsupportedModelLeavesTheProcessReady) {
  AgentUnderTest& a = Agent({
      std::string(kInit), std::string(kAwaitNew), std::string(kReplyNew), std::string(kAwaitPrompt),
      R"({"reply":{"error":{"code":-32603,"message":"The Requested Model Is Not Supported"}}})",
  });
  Open(a);
  auto st = a.proc().SendPrompt(base::Context::Background(), Prompt());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "session/prompt call: unsupported model");
  EXPECT_EQ(a.proc().State(), kStateReady);
  EXPECT_EQ(a.ErrorEvents(), 1);
  EXPECT_EQ(a.logs().With("ACP prompt failed: unsupported model").size(), 1u);
}

TEST_F(ScriptSessionTest, AntigravityCompactMakesItsOwnCompactionRecord) {
  // The rows without a record each break one condition: "/compacting" only begins like the
  // command, one turn was cancelled, one agent did not advertise the command and one is another
  // provider.
  struct Case {
    std::string provider, prompt, stop_reason;
    bool advertised;
    std::optional<std::int64_t> before, after;  // no record when both are absent
  } cases[] = {
      {"antigravity-cli", "/compact keep the plan", "end_turn", true, 100, 40},
      {"antigravity-cli", "/compact", "end_turn", true, 100, std::nullopt},
      {"antigravity-cli", "/compacting", "end_turn", true, std::nullopt, std::nullopt},
      {"antigravity-cli", "/compact now", "cancelled", true, std::nullopt, std::nullopt},
      {"antigravity-cli", "/compact now", "end_turn", false, std::nullopt, std::nullopt},
      {"claude-acp", "/compact now", "end_turn", true, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same checks.
    SCOPED_TRACE(c.provider + " " + c.prompt + " " + c.stop_reason);
    const std::string commands = c.advertised ? R"([{"name":"compact","description":"Compact"}])" : "[]";
    AgentUnderTest& a = Agent(
        {std::string(kInit), std::string(kAwaitNew),
         R"({"reply":{"result":{"sessionId":"s1","availableCommands":)" + commands + "}}}",
         std::string(kAwaitPrompt),
         UpdateStep("s1", R"({"sessionUpdate":"usage_update","used":0,"size":1000})"),
         UpdateStep("s1", R"({"sessionUpdate":"usage_update","used":100,"size":1000})"),
         UpdateStep("s1", R"({"sessionUpdate":"usage_update","used":40,"size":1000})"),
         R"({"reply":{"result":{"stopReason":")" + c.stop_reason + R"("}}})"},
        std::nullopt, c.provider);
    Open(a);
    // Taken before the prompt as the lower bound for the time inside the record's id.
    const base::Time before_prompt = base::Time::Now();
    ASSERT_TRUE(a.proc().SendPrompt(base::Context::Background(), Prompt(c.prompt)));
    const auto events = a.EventsOf({ACPEventType::kCompaction, ACPEventType::kComplete});
    ASSERT_FALSE(events.empty());
    // Completion has to come last, so a compaction record must have been sent before it.
    EXPECT_EQ(events.back().type, ACPEventType::kComplete);
    if (!c.before && !c.after) {
      EXPECT_EQ(events.size(), 1u);
    } else {
      ASSERT_EQ(events.size(), 2u);
      const CompactionEvent& got = *events[0].compaction;
      EXPECT_EQ(got.status, "completed");
      EXPECT_EQ(got.tokens_before, c.before);
      EXPECT_EQ(got.tokens_after, c.after);
      ASSERT_THAT(got.id, StartsWith("antigravity-compact-"));
      // The prefix "antigravity-compact-" is 20 characters long, and the rest is read as a time in
      // nanoseconds. The assertion above makes sure the prefix is there before it is cut off.
      EXPECT_GE(std::stoll(got.id.substr(20)), before_prompt.UnixNano());
    }
    // The next row writes its script to the same path, so this agent has to be gone first.
    agent_.reset();
  }
}

}  // namespace
}  // namespace kelvara::acp
