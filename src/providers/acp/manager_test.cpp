// The manager's bookkeeping without an agent: the registry fence, the
// status table, MCP mount conversion, the readers of a load failure and the
// start-up watch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/acp/manager.h"
#include "providers/acp/default_capability_handler.h"
#include "providers/acp/message.h"

namespace kelvara::acp {
namespace {

using ::testing::ElementsAre;

// Builds a Process from a config alone; no test here starts it. Each call returns a new object
// even for a repeated id, which the fence test needs for its twin.
std::shared_ptr<Process> Unstarted(std::string id, std::string chat, std::string provider = "claude-acp") {
  ProcessConfig c;
  c.id = std::move(id);
  c.chat_id = std::move(chat);
  c.provider_name = std::move(provider);
  c.command = "/bin/true";
  return Process::NewProcess(c);
}

TEST(RegistryTest, OneProcessPerChatAndTheExactFence) {
  Registry reg{logging::Logger()};
  auto first = Unstarted("acp_1", "chat-a");
  auto second = Unstarted("acp_2", "chat-a");
  ASSERT_TRUE(reg.Register(first));
  // The registry holds one process per chat, so the second registration fails. The error names the
  // process already there, acp_1, not the refused acp_2.
  auto dup = reg.Register(second);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "process already exists for chat chat-a (process_id: acp_1)");
  // A refused registration must leave the first entry in place.
  EXPECT_EQ(reg.Get("chat-a"), first);

  // Right id, other object; right object, other id: both leave the entry.
  auto twin = Unstarted("acp_1", "chat-a");
  EXPECT_EQ(reg.UnregisterIfCurrent("chat-a", "acp_1", twin), nullptr);
  EXPECT_EQ(reg.UnregisterIfCurrent("chat-a", "acp_2", first), nullptr);
  EXPECT_EQ(reg.List().size(), 1u);
  // With chat, id and object all matching, the entry goes and the removed process is returned. A
  // null result therefore tells the caller that nothing was removed.
  EXPECT_EQ(reg.UnregisterIfCurrent("chat-a", "acp_1", first), first);
  EXPECT_EQ(reg.Get("chat-a"), nullptr);
}

TEST(RuntimeStatusTest, StatusFollowsTheProcessState) {
  // Six states fold into three phases here. The flags say whether provider_name and started_at are
  // filled: a stopping or stopped process still names its provider but no longer reports a start
  // time.
  struct Case {
    std::string_view state;
    std::string phase;
    bool provider;
    bool started;
  } cases[] = {
      {kStateStarting, "starting", true, true},  {kStateInitializing, "starting", true, true},
      {kStateReady, "ready", true, true},        {kStatePrompting, "ready", true, true},
      {kStateStopping, "idle", true, false},     {kStateStopped, "idle", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    auto p = Unstarted("acp_1", "chat-a");
    p->SetStateForTesting(c.state);
    const ChatRuntimeStatus st = RuntimeStatusFromProcess(p.get());
    EXPECT_EQ(st.phase, c.phase);
    // Both sides are negated: provider_name must be empty exactly when the row says there is no
    // provider.
    EXPECT_EQ(st.provider_name.empty(), !c.provider);
    EXPECT_EQ(st.started_at.has_value(), c.started);
    EXPECT_TRUE(st.error.empty());
  }
  // A null process is valid input and reads as idle. Its JSON holds the phase alone, so unset
  // fields are left out instead of being written as empty values.
  EXPECT_EQ(RuntimeStatusFromProcess(nullptr).phase, "idle");
  EXPECT_EQ(*base::Encode(RuntimeStatusFromProcess(nullptr)), R"({"phase":"idle"})");

  // The error state has its own block because its status also carries the classified error. The
  // ClassifiedError goes in through ToError() and its parts must come out again on the other side.
  auto failed = Unstarted("acp_1", "chat-a");
  ClassifiedError c;
  c.normalized.message = "bad key";
  c.normalized.stage = "initialize";
  c.recovery = {"authenticate", true};
  AuthMethod login;
  login.id = "login";
  login.type = "agent";
  c.auth_methods = std::vector<AuthMethod>{login};
  c.user_message = "Sign in again";
  failed->SetErrorForTesting(c.ToError());
  failed->SetStateForTesting(kStateError);
  const ChatRuntimeStatus st = RuntimeStatusFromProcess(failed.get());
  EXPECT_EQ(st.phase, "failed");
  // The two texts stay apart: error is the user_message, while acp_error keeps the normalized
  // message "bad key".
  EXPECT_EQ(st.error, "Sign in again");
  ASSERT_TRUE(st.acp_error);
  EXPECT_EQ(st.acp_error->message, "bad key");
  EXPECT_EQ(st.recovery, (RecoveryHint{"authenticate", true}));
  ASSERT_EQ(st.auth_methods.size(), 1u);
  // A failed process keeps its start time, unlike a stopped one.
  EXPECT_TRUE(st.started_at);
}

// The url comes after the command, so rows for http and sse pass an empty command first.
MCPMount Mount(std::string name, std::string type, std::string command, std::string url = "",
               std::vector<std::string> args = {}) {
  MCPMount m;
  m.name = std::move(name);
  m.type = std::move(type);
  m.command = std::move(command);
  m.url = std::move(url);
  m.args = std::move(args);
  return m;
}

TEST(MCPMountTest, ConversionTable) {
  AgentCapabilities http_caps;
  // The first flag is http and the second sse. The two sets are opposites, so a row can show that
  // one transport is refused while the other is on.
  http_caps.mcp_capabilities = MCPCapabilities{true, false};
  AgentCapabilities no_http;
  no_http.mcp_capabilities = MCPCapabilities{false, true};
  // Rows 0 and 8 are read again by index after the loop. A row inserted before either of them
  // shifts the index and makes the later checks look at another mount.
  struct Case {
    std::string name;
    std::string provider;
    std::optional<AgentCapabilities> caps;
    MCPMount mount;
    std::string error;  // empty: converts
  } cases[] = {
      {"stdio by default", "claude-acp", std::nullopt, Mount(" docs ", "", " npx ", "", {"-y", "docs"}), ""},
      {"no stdio for copilot", " github-copilot-cli ", http_caps, Mount("docs", "", "npx"),
       R"(MCP mount "docs" requires unsupported transport "stdio")"},
      {"blank name", "claude-acp", std::nullopt, Mount("  ", "", "npx"), "MCP mount: name is required"},
      {"stdio without command", "claude-acp", std::nullopt, Mount("docs", "stdio", " "),
       R"(MCP mount "docs": command is required for stdio transport)"},
      {"words are exact", "claude-acp", http_caps, Mount("docs", "HTTP", "", "http://x"),
       R"(MCP mount "docs" requires unsupported transport "HTTP")"},
      {"http without capabilities", "claude-acp", std::nullopt, Mount("docs", "http", "", "http://x"),
       R"(MCP mount "docs" requires unsupported transport "http")"},
      {"http flag off", "claude-acp", no_http, Mount("docs", "http", "", "http://x"),
       R"(MCP mount "docs" requires unsupported transport "http")"},
      {"http blank url", "claude-acp", http_caps, Mount("docs", "http", "", " "),
       R"(MCP mount "docs": URL is required for http transport)"},
      {"sse", "claude-acp", no_http, Mount("docs", "sse", "", " http://x/sse "), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = MCPMountToServerConfig(c.provider, c.caps, c.mount);
    // A row with an error text must fail with exactly that text; the others must convert, and each
    // of them ends up with the name "docs", also when it was given as " docs ".
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->name, "docs");
  }
  // Row 0 has a blank type, which becomes stdio, and needs no capabilities. The command " npx " is
  // trimmed, while the arguments pass through unchanged.
  auto stdio = MCPMountToServerConfig("claude-acp", std::nullopt, cases[0].mount);
  EXPECT_EQ(stdio->type, "stdio");
  EXPECT_EQ(stdio->command, "npx");
  EXPECT_THAT(stdio->args, ElementsAre("-y", "docs"));
  auto sse = MCPMountToServerConfig("claude-acp", no_http, cases[8].mount);
  EXPECT_EQ(sse->type, "sse");
  EXPECT_EQ(sse->url, "http://x/sse");
  EXPECT_TRUE(sse->headers.empty());
}

TEST(MCPMountTest, StdioEnvironmentPassesTheChildFilter) {
  MCPMount m = Mount("docs", "stdio", "npx");
  // The list mixes a variable that the filter drops with a name given twice. Of A=1 and A=3 the
  // later one wins, so four entries shrink to two.
  m.env = {{"KELVARA_RUNNER_TOKEN", "secret"}, {"A", "1"}, {"B", "2"}, {"A", "3"}};
  auto got = MCPMountToServerConfig("claude-acp", std::nullopt, m);
  ASSERT_TRUE(got);
  std::vector<std::string> flat;
  for (const EnvVariable& v : got->env) flat.push_back(v.name + "=" + v.value);
  EXPECT_THAT(flat, ElementsAre("A=3", "B=2"));
}

TEST(MCPMountTest, UpsertReplacesInPlaceOrInsertsSorted) {
  // The url serves only as a marker. Names and urls are joined below, so "d2" proves that the new
  // entry took the place of the old "d".
  auto named = [](std::string n, std::string url = "") {
    MCPServerConfig s;
    s.name = std::move(n);
    s.url = std::move(url);
    return s;
  };
  auto names = [](const std::vector<MCPServerConfig>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.name + s.url);
    return out;
  };
  EXPECT_THAT(names(UpsertMCPServer({named("b"), named("d")}, named("c"))), ElementsAre("b", "c", "d"));
  // The starting list is deliberately unsorted. Replacing "d" keeps the order d, b; only an
  // insertion sorts, as in the case above.
  EXPECT_THAT(names(UpsertMCPServer({named("d"), named("b")}, named("d", "2"))), ElementsAre("d2", "b"));
}

TEST(LoadFailureTest, AgentReportedSessionMissingByAgent) {
  // The data argument is raw JSON text, and leaving it out stands for an agent that sent none.
  auto rpc = [](std::int64_t code, std::string message, std::string data = "") {
    return MakeRPCError(RPCError{code, std::move(message), base::RawJSON(std::move(data))});
  };
  const Implementation codex{"@agentclientprotocol/codex-acp", "", "1"};
  // Each provider has its own way to say that a session is gone, and near misses sit beside the
  // hits. Grok needs the code in the data, the codex text counts only with the agent's
  // Implementation present, and the last rows show that another session id, another RPC code or a
  // plain error with the right words is not enough.
  struct Case {
    std::string name;
    std::string provider;
    std::optional<Implementation> agent;
    base::Error err;
    bool missing;
  } cases[] = {
      {"grok path", "grok-build", std::nullopt, rpc(-32603, "Path not found.", R"({"code":"FS_NOT_FOUND"})"), true},
      {"grok without data", "grok-build", std::nullopt, rpc(-32603, "Path not found."), false},
      {"codex rollout", "codex-acp", codex,
       rpc(-32603, "Internal error", R"({"message":" no rollout found for thread id s-1 "})"), true},
      {"codex other agent", "codex-acp", std::nullopt,
       rpc(-32603, "Internal error", R"({"message":"no rollout found for thread id s-1"})"), false},
      {"copilot", "github-copilot-cli", std::nullopt, rpc(-32002, "Resource not found: Session s-1 not found"), true},
      {"message", "claude-acp", std::nullopt, rpc(-32002, "Resource not found: s-1"), true},
      {"sdk data", "claude-acp", std::nullopt, rpc(-32002, "Resource not found", R"({"sessionId":" s-1 "})"), true},
      {"other id", "claude-acp", std::nullopt, rpc(-32002, "Resource not found", R"({"sessionId":"s-2"})"), false},
      {"other code", "claude-acp", std::nullopt, rpc(-32000, "Resource not found: s-1"), false},
      {"no rpc error", "claude-acp", std::nullopt, base::Error("Resource not found: s-1"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The id has blanks around it and the error is wrapped once more, so the reader has to trim
    // the id and find the RPC error below the wrapping.
    EXPECT_EQ(AgentReportedSessionMissing(c.provider, c.agent, " s-1 ", base::Wrap(c.err, "call")), c.missing);
  }
  // A blank id must not match, even against a message whose own id part is empty; otherwise a
  // missing id would pass for a missing session.
  EXPECT_FALSE(AgentReportedSessionMissing("claude-acp", std::nullopt, " ", rpc(-32002, "Resource not found: ")));
  // Data that is not an object, or no data, yields an empty id instead of an error.
  EXPECT_EQ(NotFoundSessionID(base::RawJSON("[1]")), "");
  EXPECT_EQ(NotFoundSessionID(base::RawJSON("")), "");

  // Without a cause the text is the reason alone. With one it becomes "reason: cause", and the
  // cause can still be found with base::Is, so a cancellation stays recognisable.
  const base::Error bare = MakeLoadSessionRecoveryError("missing_session_id", std::nullopt);
  EXPECT_EQ(bare.Text(), "missing_session_id");
  const base::Error wrapped = MakeLoadSessionRecoveryError("load_session_rpc_failed", base::ErrContextCanceled());
  EXPECT_EQ(wrapped.Text(), "load_session_rpc_failed: context canceled");
  EXPECT_TRUE(base::Is(wrapped, base::ErrContextCanceled()));
}

TEST(ManagerRequestTest, TurnBindingAndFallbackDecision) {
  StartProcessRequest r;
  // The result has three outcomes: an error, success without a binding, and success with one. A
  // request with no turn data is the second, hence the two separate checks.
  auto none = TurnBindingFromStartRequest(r);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A turn id alone is enough to ask for a binding, and from then on a handler is required.
  r.turn_binding.scope.turn_id = "t-1";
  auto no_handler = TurnBindingFromStartRequest(r);
  ASSERT_FALSE(no_handler);
  EXPECT_EQ(no_handler.error().Text(), "acp manager: turn binding handler is required");

  // The scope is still incomplete, but that error appears only once a handler is set: the handler
  // is checked first.
  r.handler = std::make_shared<DefaultCapabilityHandler>("/tmp", false, logging::Logger(), nullptr, 0, nullptr);
  auto incomplete = TurnBindingFromStartRequest(r);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().Text(),
            "acp manager: invalid turn binding scope: runtime scope: incomplete execution scope");
  EXPECT_TRUE(base::Is(incomplete.error(), runtimescope::ErrIncompleteExecutionScope()));

  // The last scope field is left empty and the scope still counts as complete.
  r.turn_binding.scope = {"acc", "ws", "root", "chat", "t-1", "acp", "claude-acp", ""};
  auto bound = TurnBindingFromStartRequest(r);
  ASSERT_TRUE(bound);
  ASSERT_TRUE(*bound);
  EXPECT_EQ((*bound)->handler, r.handler);

  EXPECT_FALSE(FallbackResumeDecision(std::nullopt, "x"));
  ResumeDecisionContext d;
  d.initial_strategy = "load_session";
  // A blank reason is replaced by "load_session_failed" in both reason fields, and the strategy
  // changes from loading to a new session with handover.
  auto blank = FallbackResumeDecision(d, "  ");
  EXPECT_EQ(blank->initial_strategy, "new_session_with_handover");
  EXPECT_TRUE(blank->load_attempted);
  EXPECT_EQ(blank->initial_reason, "load_session_failed");
  EXPECT_EQ(blank->load_failure_reason, "load_session_failed");
  // Trimming only decides whether the reason is blank. A reason with content is kept as given,
  // leading space included.
  EXPECT_EQ(FallbackResumeDecision(d, " load_session_not_found")->load_failure_reason,
            " load_session_not_found");
}

TEST(SessionStartupWatchTest, ExpiresWithDeadlineOrClosesWithCancel) {
  // The short limit lets the test wait for a real expiry, which must show as a deadline and not as
  // a cancellation.
  auto expired = WatchSessionStartup(base::Context::Background(), base::Duration(1000));
  expired->Context().Wait();
  EXPECT_TRUE(expired->Context().Cause()->SameAs(base::ErrContextDeadlineExceeded()));
  expired->Progress();  // a closed watch no longer counts
  EXPECT_EQ(expired->Evidence().first, 0);

  // An hour is far beyond the test's run time, so only Close() can end this watch.
  auto closed = WatchSessionStartup(base::Context::Background(), 3600 * base::kSecond);
  closed->Progress();
  closed->Progress();
  EXPECT_EQ(closed->Evidence().first, 2);
  closed->Close();
  EXPECT_TRUE(closed->Context().Cause()->SameAs(base::ErrContextCanceled()));

  auto [parent, cancel] = base::WithCancel(base::Context::Background());
  // A watch also ends with its parent context, long before its own limit.
  auto child = WatchSessionStartup(parent, 3600 * base::kSecond);
  cancel();
  EXPECT_TRUE(child->Context().Err()->SameAs(base::ErrContextCanceled()));
}

}  // namespace
}  // namespace kelvara::acp
