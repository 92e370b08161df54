// The Client against real agent programs run as children over stdio: the
// fixture agent on the pinned ACP SDK, which validates what we send, and the
// scripted agent, which writes raw lines the SDK would never produce.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/child_process.h"
#include "platform/signals.h"
#include "platform/user_dirs.h"
#include "providers/acp/client.h"
#include "providers/acp/types.h"

namespace kelvara::acp {
namespace {

using ::testing::HasSubstr;

// Empty when the variable is not set, which Unavailable() turns into a reason to skip. The folder
// is also the child's working directory, so the tests can name the agent scripts by file name
// alone.
std::string PeersDir() {
  const char* src = std::getenv("KELVARA_SOURCE_DIR");
  return src == nullptr ? "" : std::string(src) + "/tests/peers";
}

// One agent child with a Client on its standard streams.
class AgentPeer {
 public:
  // Empty when the peer cannot run here.
  static std::string Unavailable() {
    // The constructor takes node and the installed packages for granted, so a test has to ask here
    // first and skip with the text returned.
    if (PeersDir().empty()) return "KELVARA_SOURCE_DIR is not set";
    if (!std::filesystem::exists(PeersDir() + "/node_modules/@agentclientprotocol/sdk/package.json")) {
      return "peer packages missing: run npm ci in " + PeersDir();
    }
    if (!platform::LookPath("node")) return "node is not installed";
    return "";
  }

  explicit AgentPeer(const std::vector<std::string>& args) {
    platform::IgnoreSigpipe();  // an agent that exits must not end the test
    auto node = platform::LookPath("node");
    EXPECT_TRUE(node);
    platform::SpawnOptions opts;
    opts.path = *node;
    // The first argument is the program's own name by convention; the file that is run comes from
    // `opts.path`. The script and its options follow.
    opts.argv = {"node"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.dir = PeersDir();
    opts.in = platform::Stdio::Piped();
    opts.out = platform::Stdio::Piped();
    auto proc = platform::Process::Spawn(opts);
    EXPECT_TRUE(proc) << (proc ? "" : proc.error().Text());
    proc_ = std::move(*proc);
    // Both pipe ends are moved into the client, which from then on writes the agent's input and
    // reads its output. `proc_` is kept for waiting and killing.
    client_ = Client::NewClientWithConfig(std::make_unique<FdOutputStream>(std::move(proc_->Stdin())),
                                          std::make_unique<FdInputStream>(std::move(proc_->Stdout())),
                                          logging::Logger(), 0, 0);
    client_->Start();
  }
  ~AgentPeer() {
    client_->Stop();  // closes the agent's input, which ends it
    // The wait comes after Stop, since an agent still waiting for input would use up the whole 10
    // seconds. If this wait fails the child is killed, and the second wait, which has no limit,
    // collects it.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    if (!proc_->Wait(ctx)) {
      (void)proc_->Kill();
      (void)proc_->Wait(base::Context::Background());
    }
    cancel();
  }
  Client& client() { return *client_; }

 private:
  // Declared before `client_`, so it is destroyed after it.
  std::unique_ptr<platform::Process> proc_;
  std::unique_ptr<Client> client_;
};

TEST(SDKAgentTest, InitializeAndSessionNewPassTheSDKsValidation) {
  if (auto why = AgentPeer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  AgentPeer peer({"acp_agent.mjs"});
  InitializeParams init;
  // The optional capabilities and the client info are filled in so that their encoded form passes
  // through the SDK's checks too; the next test sends the defaults.
  init.client_capabilities = ClientCapabilities{};
  init.client_capabilities->fs = FSCapabilities{true, true};
  init.client_capabilities->terminal = true;
  init.client_capabilities->session = ClientSessionCapabilities{EmptyObject{}};
  init.client_info = ClientInfo{"kelvara", "kelvara", "dev"};
  auto raw = peer.client().Call(base::Context::Background(), "initialize", base::Encode(init));
  ASSERT_TRUE(raw) << raw.error().Text();
  auto result = base::Decode<InitializeResult>(raw->text);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->protocol_version, 1);
  EXPECT_TRUE(result->agent_capabilities->MCP().http);
  ASSERT_TRUE(result->agent_info);
  EXPECT_EQ(result->agent_info->name, "fixture");
  auto methods = NormalizeAuthMethods(result->auth_methods);
  ASSERT_TRUE(methods);
  EXPECT_EQ((*methods)[0].type, "agent");
  // The expected text carries the name sent in `client_info`, so losing that field on the way out
  // would show here.
  EXPECT_EQ((*methods)[0].description, "client kelvara");

  SessionNewParams params;
  // Only `cwd` is set. The SDK accepts this request but refuses the handwritten one below, so the
  // encoder has to write "mcpServers" even when the caller gives no servers.
  params.cwd = "/tmp";
  auto resp = peer.client().CallResponseWithIncomingBarrier(base::Context::Background(), "session/new",
                                                            base::Encode(params));
  ASSERT_TRUE(resp) << resp.error().Text();
  auto session = base::Decode<SessionNewResult>(resp->result.text);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->session_id, "sess-1");
  EXPECT_EQ(session->modes->current_mode_id, "ask");
  EXPECT_EQ(session->modes->available_modes->size(), 2u);

  // Without "mcpServers" the SDK refuses the parameters.
  auto refused = peer.client().Call(base::Context::Background(), "session/new",
                                    std::string(R"({"cwd":"/tmp"})"));
  ASSERT_FALSE(refused);
  const RPCError* rpc = base::As<RPCError>(refused.error());
  ASSERT_NE(rpc, nullptr);
  // JSON-RPC's code for invalid params, which has to reach the caller as an RPCError and not as
  // plain text.
  EXPECT_EQ(rpc->code, -32602);
}

TEST(SDKAgentTest, PromptUpdatesArriveBeforeTheResponseIsActedOn) {
  if (auto why = AgentPeer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  AgentPeer peer({"acp_agent.mjs", "--updates", "3"});
  Client& c = peer.client();
  ASSERT_TRUE(c.Call(base::Context::Background(), "initialize", base::Encode(InitializeParams{})));
  SessionNewParams params;
  params.cwd = "/";
  ASSERT_TRUE(c.Call(base::Context::Background(), "session/new", base::Encode(params)));
  SessionPromptParams prompt;
  prompt.session_id = "sess-1";
  prompt.prompt = std::vector<base::RawJSON>{base::RawJSON(R"({"type":"text","text":"hi"})")};
  // Send does not wait for the response as Call does. That leaves this thread free to take the
  // updates first and to collect the response from `sent->responses` afterwards.
  auto sent = c.Send("session/prompt", base::Encode(prompt));
  ASSERT_TRUE(sent);
  for (int i = 0; i < 3; ++i) {
    auto msg = c.Incoming().Take(base::Context::Background());
    ASSERT_TRUE(msg && *msg && (*msg)->request);
    EXPECT_EQ((*msg)->request->method, "session/update");
    EXPECT_TRUE((*msg)->request->prompt_owned);
    // WaitUntilIncomingHandled below runs on a context that does not end, so an update left
    // unmarked here would leave it waiting.
    c.MarkIncomingHandled((*msg)->request->read_seq);
  }
  auto resp = c.WaitForCallResponse(base::Context::Background(), *sent->responses);
  ASSERT_TRUE(resp);
  // The response carries the number of the last message read before it. Nothing follows the three
  // updates, so that is also the client's latest number.
  EXPECT_EQ(resp->prev_incoming_seq, c.LastIncomingSeq());
  // The target is the later of the number noted at sending and the one noted with the response.
  // Each update was marked in the loop, so it has already been reached.
  EXPECT_TRUE(c.WaitUntilIncomingHandled(base::Context::Background(),
                                         std::max(sent->send_seq, resp->prev_incoming_seq)));
  auto result = base::Decode<SessionPromptResult>(resp->result.text);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stop_reason, "end_turn");
  // A request made with Send stays registered until its caller removes it.
  c.RemovePending(sent->id);
}

class ScriptAgentTest : public ::testing::Test {
 protected:
  // Writes one step per line and returns the path for the agent's command line. The name joins the
  // random seed and the test's name, so tests of this fixture do not share a file. The stream
  // closes on return, which puts the steps on disk before the agent is started.
  std::string WriteScript(const std::vector<std::string>& steps) {
    path_ = std::filesystem::temp_directory_path() /
            ("acp_script_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".jsonl");
    std::ofstream out(path_);
    for (const auto& s : steps) out << s << "\n";
    return path_.string();
  }
  // Also runs after a skip, when `path_` is still empty; remove then finds nothing to delete.
  void TearDown() override { std::filesystem::remove(path_); }
  std::filesystem::path path_;
};

TEST_F(ScriptAgentTest, CRLFLinesIdZeroAndAFinalPartialLine) {
  if (auto why = AgentPeer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  // The agent waits for "initialize", writes a line that is not JSON, then sends a request of its
  // own with id 0 and holds back its reply to "initialize" until that is answered. The last
  // message has no newline before the exit, so the end of input alone has to complete it.
  const std::string script = WriteScript({
      R"({"await":{"method":"initialize"}})",
      R"({"write":"garbage\r\n"})",
      R"({"write":"{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"fs/read_text_file\",\"params\":{\"sessionId\":\"s\",\"path\":\"/a\"}}\r\n"})",
      R"({"await":{"id":0}})",
      R"({"reply":{"id":1,"result":{"protocolVersion":1}}})",
      R"({"write":"{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{}}"})",
      R"({"exit":0})",
  });
  AgentPeer peer({"acp_script_agent.mjs", script});
  Client& c = peer.client();
  base::TaskGroup tasks;
  base::Result<base::RawJSON> init = base::Unexpected("unset");
  // Needs a task of its own: the reply comes only after this thread has answered id 0, so calling
  // here directly would block for good.
  tasks.Go([&] { init = c.Call(base::Context::Background(), "initialize", std::nullopt); });
  auto msg = c.Incoming().Take(base::Context::Background());
  ASSERT_TRUE(msg && *msg && (*msg)->request);
  const Request& req = *(*msg)->request;
  EXPECT_EQ(req.method, "fs/read_text_file");
  EXPECT_EQ(req.read_seq, 1);  // the garbage line took no number
  ASSERT_TRUE(req.id);
  // Zero has to count as a real id. If it were taken for a missing one, no answer could be sent
  // and the agent would stay at its await.
  EXPECT_EQ(*req.id->Encode(), "0");
  ASSERT_TRUE(c.Respond(req.id, std::string(R"({"content":"x"})"), std::nullopt));
  tasks.Wait();
  ASSERT_TRUE(init) << init.error().Text();
  EXPECT_EQ(init->text, R"({"protocolVersion":1})");
  auto last = c.Incoming().Take(base::Context::Background());
  ASSERT_TRUE(last && *last && (*last)->request);
  EXPECT_EQ((*last)->request->method, "session/update");
  // TryTake does not wait, so the reader has to be done before the error is looked for.
  c.ReadDone().Wait(base::Context::Background());
  auto err = c.Errors().TryTake();
  ASSERT_TRUE(err);
  // The first error taken is the end of input, so neither the garbage line nor the unterminated
  // one put an error ahead of it.
  EXPECT_TRUE(err->SameAs(base::ErrEOF()));
}

}  // namespace
}  // namespace kelvara::acp
