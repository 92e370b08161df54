// Resuming a chat's saved session through the manager against the fixture
// agent on the pinned ACP SDK: the replay, the fall-back to a new session,
// exact resume, the start-up idle watch and MCP mounts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_value.h"
#include "base/unicode.h"
#include "providers/acp/manager_test_util.h"
#include "secrets/redact.h"

namespace kelvara::acp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_util::AttrText;
using test_util::ManagerUnderTest;

// Starts chats that carry a saved session id and checks which way the manager takes: load the
// session, open a new one, or refuse. Flags passed to Request shape the agent's behaviour, and
// LoadDecision names the session to resume. Results are read from the returned process or error,
// from the recorded log lines and lifecycle events, and from the chat's runtime status.
// StaticMounts stands in as the MCP mount provider, returning fixed mounts or a fixed failure and
// noting what it was asked.
TEST(ManagerLoadTest, ReplayCountsVisibleMessagesAndEmitsNothing) {
  SKIP_WITHOUT_PEER();
  ManagerUnderTest t;
  StartProcessRequest r = ManagerUnderTest::Request("chat-a", {"--load"});
  r.resume_decision = ManagerUnderTest::LoadDecision("s-saved");
  auto got = t.m().StartProcess(base::Context::Background(), r);
  ASSERT_TRUE(got) << got.error().Text();
  Process& p = **got;
  EXPECT_EQ(p.SessionID(), "s-saved");
  EXPECT_EQ(p.State(), kStateReady);
  EXPECT_TRUE(p.HasConversationContext());
  EXPECT_EQ(p.GetStartupDecision().strategy, "load_session");
  EXPECT_EQ(p.GetStartupDecision().reason, "load_session_succeeded");
  EXPECT_TRUE(p.GetStartupDecision().load_attempted);
  // The queue is empty straight after the start, so the replayed messages were counted without
  // being passed on as events.
  EXPECT_EQ(p.Events().Size(), 0u);

  const auto success = t.logs().With("acp_resume_load_success");
  ASSERT_EQ(success.size(), 1u);
  EXPECT_EQ(AttrText(success[0], "loaded_session_id"), "s-saved");
  EXPECT_EQ(AttrText(success[0], "last_visible_role"), "user");
  // The count is an integer attribute, so it is looked up by key instead of through AttrText. A
  // missing attribute leaves this false and fails the test.
  bool count_three = false;
  for (const auto& a : success[0].attrs) {
    if (a.key == "loaded_visible_messages") count_three = a.value.int64_value() == 3;
  }
  EXPECT_TRUE(count_three);
  ASSERT_EQ(t.Lifecycle().size(), 1u);
  EXPECT_TRUE(t.Lifecycle()[0].resumed_saved_session);
}

TEST(ManagerLoadTest, UnknownSavedSessionRestartsWithANewSessionInAFreshProcess) {
  SKIP_WITHOUT_PEER();
  ManagerUnderTest t;
  // Set before the start because the test ends by counting the debug messages of both attempts.
  t.m().SetEnableDebug(true);
  StartProcessRequest r = ManagerUnderTest::Request("chat-a", {"--load"});
  // Exact resume does not block this route: an agent that answers that the session is unknown
  // still leads to a new session, unlike the failures in the next test.
  r.require_exact_resume = true;
  r.resume_decision = ManagerUnderTest::LoadDecision("s-old");
  auto got = t.m().StartProcess(base::Context::Background(), r);
  ASSERT_TRUE(got) << got.error().Text();
  Process& p = **got;
  // The failed load used up acp_1, so the new session lives in a second process.
  EXPECT_EQ(p.ID(), "acp_2");
  EXPECT_EQ(p.SessionID(), "sess-1");
  EXPECT_FALSE(p.HasConversationContext());
  const StartupDecision d = p.GetStartupDecision();
  EXPECT_EQ(d.strategy, "new_session_with_handover");
  EXPECT_TRUE(d.load_attempted);
  EXPECT_EQ(d.load_failure_reason, "load_session_not_found");
  EXPECT_EQ(d.replaced_session_id, "s-old");

  const auto failed = t.logs().With("acp_resume_load_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(AttrText(failed[0], "reason"), "load_session_not_found");
  EXPECT_EQ(AttrText(failed[0], "process_id"), "acp_1");
  // Other lifecycle events may be recorded too, so the loop looks for the one that stops acp_1
  // with the reason "replaced".
  bool first_replaced = false;
  for (const auto& ev : t.Lifecycle()) {
    first_replaced |= ev.kind == "stopped" && ev.handle == "acp_1" && ev.stop_reason == "replaced";
  }
  EXPECT_TRUE(first_replaced);
  // Both attempts' traffic reached the new process.
  int loads = 0, news = 0;
  // Each comparison adds 0 or 1. Since the load went to acp_1 and these messages are read from
  // acp_2, a count of one shows the history was carried over, and also that acp_2 did not try the
  // load again.
  for (const DebugMessage& m : p.GetDebugMessages()) {
    loads += m.direction == "stdin" && m.data.find("\"session/load\"") != std::string::npos;
    news += m.direction == "stdin" && m.data.find("\"session/new\"") != std::string::npos;
  }
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(news, 1);
}

// Exact resume refuses every way out but a load of the saved session.
TEST(ManagerLoadTest, ExactResumeFailuresAreClassifiedAndMatchReconnectRequired) {
  SKIP_WITHOUT_PEER();
  // Two cases have no usable target, where an id of two spaces counts the same as no decision at
  // all. The third has a target, but its agent is started without the load flag.
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::optional<ResumeDecisionContext> decision;
    std::string reason;
  } cases[] = {
      {"no decision", {"--load"}, std::nullopt, "resume_target_missing"},
      {"blank saved id", {"--load"}, ManagerUnderTest::LoadDecision("  "), "resume_target_missing"},
      {"agent without load", {}, ManagerUnderTest::LoadDecision("s-saved"), "load_session_unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A manager per case keeps the log counts at the end of the loop from adding up across cases.
    ManagerUnderTest t;
    StartProcessRequest r = ManagerUnderTest::Request("chat-a", c.flags);
    r.require_exact_resume = true;
    r.resume_decision = c.decision;
    auto got = t.m().StartProcess(base::Context::Background(), r);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), StartsWith("initialize session: "));
    // The error answers to both lookups: Is finds the general reconnect sentinel, and As reaches
    // the typed error with the reason and stage.
    EXPECT_TRUE(base::Is(got.error(), ErrMCPReconnectRequired()));
    const ExactResumeError* exact = base::As<ExactResumeError>(got.error());
    ASSERT_NE(exact, nullptr);
    EXPECT_EQ(exact->ResumeFailureDetails().reason, c.reason);
    EXPECT_EQ(exact->ResumeFailureDetails().stage, "session_load");
    // The reason is repeated as a small JSON object, for example
    // {"reason":"resume_target_missing"}.
    EXPECT_EQ(exact->normalized.data, R"({"reason":")" + c.reason + R"("})");
    const ChatRuntimeStatus st = t.m().GetChatRuntimeStatus("chat-a");
    // The failure outlives the failed start: the chat's status still reports it, with a message
    // meant for the user.
    EXPECT_EQ(st.phase, "failed");
    EXPECT_THAT(st.error, StartsWith("Could not resume this chat's existing agent session: "));
    ASSERT_TRUE(st.recovery);
    EXPECT_EQ(st.recovery->kind, "none");
    EXPECT_TRUE(st.recovery->user_actionable);
    // No session was asked for.
    EXPECT_EQ(t.logs().With("creating ACP session").size(), 0u);
    EXPECT_EQ(t.logs().With("acp_resume_exact_failed").size(), 1u);
  }
}

TEST(ManagerLoadTest, AgentWithoutLoadGetsANewSession) {
  SKIP_WITHOUT_PEER();
  ManagerUnderTest t;
  // Same agent and saved id as the last case above, but without require_exact_resume, so the
  // missing load support leads to a new session instead of an error.
  StartProcessRequest r = ManagerUnderTest::Request("chat-a");
  r.resume_decision = ManagerUnderTest::LoadDecision("s-saved");
  auto got = t.m().StartProcess(base::Context::Background(), r);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)->GetStartupDecision().reason, "agent_does_not_support_load_session");
  EXPECT_EQ((*got)->SessionID(), "sess-1");
}

// The load has no fixed deadline: only the agent's silence ends it.
TEST(ManagerLoadTest, StartupIdleWatchFollowsReplayProgress) {
  SKIP_WITHOUT_PEER();
  config::SystemConfig cfg = config::DefaultSystemConfig();
  cfg.acp.session_startup_idle_timeout = 1;
  // Both scripts have eight entries, seven of one sort and a closing user message, and are
  // replayed at the same pace under the same limit. The kind of the first seven is thus the one
  // difference between the two outcomes.
  const std::string thoughts = "thought:a,thought:b,thought:c,thought:d,thought:e,thought:f,thought:g,user:x";
  const std::string tools = "tool:Read,tool:Edit,tool:Grep,tool:Run,tool:Read,tool:Edit,tool:Grep,user:x";
  {
    // Thoughts do not count as loading progress, so the watch ends the start before the closing
    // user message can help.
    SCOPED_TRACE("thoughts only");
    ManagerUnderTest t(cfg);
    StartProcessRequest r =
        ManagerUnderTest::Request("chat-a", {"--load", "--replay", thoughts, "--replay-every", "300"});
    r.resume_decision = ManagerUnderTest::LoadDecision("s-saved");
    auto got = t.m().StartProcess(base::Context::Background(), r);
    ASSERT_FALSE(got);
    // Without exact resume the timeout comes back as a ClassifiedError, not an ExactResumeError.
    const ClassifiedError* c = base::As<ClassifiedError>(got.error());
    ASSERT_NE(c, nullptr);
    EXPECT_THAT(c->normalized.message, StartsWith("The agent did not report loading progress"));
    EXPECT_EQ(c->normalized.issue_kind, "agent_startup_timeout");
    const auto failed = t.logs().With("ACP session/load failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(AttrText(failed[0], "stage"), "session_load");
  }
  {
    // Tool calls with a title do count as progress, so the same pace now lets the load finish.
    SCOPED_TRACE("titled tool calls");
    ManagerUnderTest t(cfg);
    StartProcessRequest r =
        ManagerUnderTest::Request("chat-a", {"--load", "--replay", tools, "--replay-every", "300"});
    r.resume_decision = ManagerUnderTest::LoadDecision("s-saved");
    auto got = t.m().StartProcess(base::Context::Background(), r);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ((*got)->GetStartupDecision().strategy, "load_session");
  }
}

// A mount provider with a fixed answer that records what the manager passed in. The test keeps a
// shared pointer to it and reads the records after StartProcess has returned.
class StaticMounts final : public MCPMountProvider {
 public:
  // Taking a Result lets one class serve both tests: a list of mounts or an error converts to it.
  explicit StaticMounts(base::Result<std::vector<MCPMount>> mounts) : mounts_(std::move(mounts)) {}
  base::Result<std::vector<MCPMount>> MountsForACPSession(const base::Context& ctx,
                                                          const MCPMountRequest& request) override {
    // Notes whether the manager bounds the call with a deadline and whether the agent's
    // capabilities are already known when mounts are asked for.
    saw_deadline = ctx.Deadline().has_value();
    saw_chat = request.request.chat_id;
    saw_caps = request.agent_capabilities.has_value();
    return mounts_;
  }
  // These start as false or empty, so a provider that was not asked fails the checks as well.
  bool saw_deadline = false;
  bool saw_caps = false;
  std::string saw_chat;

 private:
  base::Result<std::vector<MCPMount>> mounts_;
};

TEST(ManagerLoadTest, HttpMountReachesTheAgent) {
  SKIP_WITHOUT_PEER();
  ManagerUnderTest t;
  MCPMount http;
  // The spaces around the name are deliberate: the agent and the status log must both see
  // "kelvara".
  http.name = " kelvara ";
  http.type = "http";
  http.url = "http://127.0.0.1:9/mcp";
  auto mounts = std::make_shared<StaticMounts>(std::vector<MCPMount>{http});
  // Registered before the start, since the mounts are collected while the session is being set up.
  t.m().RegisterMCPMountProvider(mounts);
  auto got = t.m().StartProcess(base::Context::Background(),
                                ManagerUnderTest::Request("chat-a", {"--echo-mcp"}));
  ASSERT_TRUE(got) << got.error().Text();
  // Standard error arrives on its own path and may lag behind StartProcess, so the test waits for
  // its log line before reading the tail.
  ASSERT_TRUE(t.logs().WaitFor("ACP process stderr"));
  EXPECT_TRUE(mounts->saw_deadline);
  EXPECT_TRUE(mounts->saw_caps);
  EXPECT_EQ(mounts->saw_chat, "chat-a");
  // The agent wrote what the SDK decoded (in its own key order) on its
  // standard error.
  const std::string tail = (*got)->StderrTailForTesting();
  // Parses the first line alone, as the agent may write more. Without a newline, find returns npos
  // and the whole tail is taken.
  auto servers = base::JsonValue::Parse(tail.substr(0, tail.find('\n')));
  ASSERT_TRUE(servers && servers->IsArray()) << tail;
  ASSERT_EQ(servers->AsArray().size(), 1u);
  const base::JsonValue& server = servers->AsArray()[0];
  // Collecting into a map makes the comparison independent of key order. Values stay JSON encoded,
  // so strings keep their quotes, and "<absent>" tells a missing headers key from an empty list.
  std::map<std::string, std::string> fields;
  for (const char* key : {"type", "name", "url", "headers"}) {
    const base::JsonValue* v = server.Find(key);
    fields[key] = v == nullptr ? "<absent>" : *v->Encode();
  }
  EXPECT_EQ(fields, (std::map<std::string, std::string>{{"type", R"("http")"},
                                                         {"name", R"("kelvara")"},
                                                         {"url", R"("http://127.0.0.1:9/mcp")"},
                                                         {"headers", "[]"}}));
  // Exactly the four keys compared above, so no extra field was sent along.
  EXPECT_EQ(server.AsObject().size(), 4u);
  const auto status = t.logs().With("ACP MCP mount status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(AttrText(status[0], "mcp_server_names"), "[kelvara]");
}

TEST(ManagerLoadTest, FailedMountUnderExactResumeIsCutAndRedacted) {
  SKIP_WITHOUT_PEER();
  ManagerUnderTest t;
  // A cause longer than the limit, with a secret and multibyte text at the cut.
  const std::string head = "mount failed api_key=sk-abcdefghijklmnopqrstuvwxyz123456 ";
  // The redacted length is measured, not written down, so the padding below still lands on the
  // limit if the redaction's replacement text changes.
  const std::size_t redacted_head = secrets::RedactOperational(head).size();
  // Guards the setup: if nothing had been redacted, the rest would prove little.
  ASSERT_LT(redacted_head, head.size());
  // After redaction the limit falls inside the first "é".
  const std::string text = head + std::string(kExactResumeMessageLimit - 1 - redacted_head, 'x') + "ééééé";
  t.m().RegisterMCPMountProvider(std::make_shared<StaticMounts>(base::Unexpected(base::Error(text))));
  StartProcessRequest r = ManagerUnderTest::Request("chat-a", {"--load"});
  r.require_exact_resume = true;
  r.resume_decision = ManagerUnderTest::LoadDecision("s-saved");
  auto got = t.m().StartProcess(base::Context::Background(), r);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrMCPReconnectRequired()));
  const ExactResumeError* exact = base::As<ExactResumeError>(got.error());
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(exact->reason, "mcp_mount_failed");
  EXPECT_EQ(exact->normalized.stage, "mcp_mount");
  // One byte short of the limit: the half character is dropped whole, which also shows that
  // redaction ran before the cut, since cutting first would give another length.
  EXPECT_EQ(exact->normalized.message.size(), kExactResumeMessageLimit - 1);
  EXPECT_TRUE(base::ValidUTF8(exact->normalized.message));
  EXPECT_THAT(exact->normalized.message, ::testing::Not(HasSubstr("sk-abcdefghij")));
  // No process stays behind for the chat, while its runtime status still tells of the failure.
  EXPECT_FALSE(t.m().GetSessionProcessStatus("chat-a"));
  EXPECT_EQ(t.m().GetChatRuntimeStatus("chat-a").phase, "failed");
}

}  // namespace
}  // namespace kelvara::acp
