// Shared by the usage and sub-agent process tests: a scripted agent that
// speaks the vendors' notifications, opened on session "s1" with turn "T"
// bound and one prompt sent.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/user_dirs.h"
#include "providers/acp/default_capability_handler.h"
#include "providers/acp/process.h"
#include "providers/acp/process_test_util.h"
#include "providers/acp/vendor_names.h"

namespace kelvara::acp::usage_test {

using test_util::AgentUnderTest;

// An unset variable gives an empty string instead of a relative path, which is the value SetUp
// tests for before it skips.
inline std::string PeersDir() {
  const char* src = std::getenv("KELVARA_SOURCE_DIR");
  return src == nullptr ? "" : std::string(src) + "/tests/peers";
}

// A script is a file with one JSON step per line. This pair waits for the client's initialize
// request and then answers it, so it has to come first.
inline constexpr std::string_view kInit =
    R"({"await":{"method":"initialize"}}
{"reply":{"result":{"protocolVersion":1,"agentInfo":{"name":"script","version":"0"}}}})";
// Answers session/new with the fixed ID "s1". TaskCall and CopilotEvent write the same ID into
// their messages, so a change here has to be made there too.
inline constexpr std::string_view kOpen = R"({"await":{"method":"session/new"}}
{"reply":{"result":{"sessionId":"s1"}}})";
// Prompted does not add this step or kEndTurn by itself. The `steps` of a test have to hold them
// where the prompt is to be awaited and answered.
inline constexpr std::string_view kAwaitPrompt = R"({"await":{"method":"session/prompt"}})";
inline constexpr std::string_view kEndTurn = R"({"reply":{"result":{"stopReason":"end_turn"}}})";

// A "write" step of one notification.
inline std::string Notify(std::string_view method, std::string_view params) {
  // The method is encoded as a JSON string, but `params` goes in as it is and must already be
  // valid JSON.
  const std::string line = R"({"jsonrpc":"2.0","method":)" + *base::Encode(std::string(method)) +
                           R"(,"params":)" + std::string(params) + "}\n";
  // The whole line is encoded a second time, as the string value of "write". That turns its
  // closing newline into an escape, so the step still takes up one line of the script, e.g.
  // {"write":"{...}\n"}.
  return R"({"write":)" + *base::Encode(line) + "}";
}

// `session` is pasted between quotes without escaping, and `update` must be a complete JSON
// object.
inline std::string Update(std::string_view session, std::string_view update) {
  return Notify("session/update",
                R"({"sessionId":")" + std::string(session) + R"(","update":)" + std::string(update) + "}");
}

// Gives only the update object, to be passed to Update. `text` is not escaped, so quotes,
// backslashes and newlines have to come in already escaped.
inline std::string Chunk(std::string_view text) {
  return R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" + std::string(text) +
         R"("}})";
}

// The text of a content block list's first block.
inline std::string FirstText(const ACPEvent& ev) {
  return ev.tool_content.empty() ? "" : ExtractText(ev.tool_content.front().content);
}

class UsageProcessTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so Prompted can dereference the look-up of
  // "node" without testing it again.
  void SetUp() override {
    if (PeersDir().empty()) GTEST_SKIP() << "KELVARA_SOURCE_DIR is not set";
    if (!platform::LookPath("node")) GTEST_SKIP() << "node is not installed";
  }
  void TearDown() override {
    // The agent goes first because its process was started with the script's path. The path is
    // empty when a test was skipped or never called Prompted.
    agent_.reset();
    if (!path_.empty()) std::filesystem::remove(path_);
  }

  // Runs `steps` after initialize and session/new, binds turn "T" (unless
  // told not to) and sends one prompt.
  AgentUnderTest& Prompted(std::string provider, const std::vector<std::string>& steps, bool bind = true) {
    // The process ID and the test name keep scripts of tests running side by side apart. A second
    // call within one test writes over the same file.
    path_ = std::filesystem::temp_directory_path() /
            ("acp_usage_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".jsonl");
    std::ofstream out(path_);
    out << kInit << "\n" << kOpen << "\n";
    for (const auto& s : steps) out << s << "\n";
    // Closing flushes the script to disk before the agent process is started to read it.
    out.close();
    ProcessConfig c;
    c.provider_name = std::move(provider);
    c.command = *platform::LookPath("node");
    c.args = {PeersDir() + "/acp_script_agent.mjs", path_.string()};
    c.work_dir = PeersDir();
    c.env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
    c.full_env = true;
    agent_ = std::make_unique<AgentUnderTest>(c);
    EXPECT_TRUE(agent_->Start());
    Process& p = agent_->proc();
    // Initialize and then the new session follow the order of kInit and kOpen in the script.
    EXPECT_TRUE(p.Initialize(base::Context::Background(), {"kelvara", "kelvara", "dev"}));
    EXPECT_TRUE(p.NewSessionWithParams(base::Context::Background(), "/tmp", {}, std::nullopt));
    TurnBinding binding;
    binding.scope.turn_id = "T";
    binding.scope.chat_id = "chat-1";
    binding.handler = handler_;
    // The turn is bound once the session is open and before the prompt goes out. With `bind` false
    // the prompt is sent with no binding made here.
    if (bind) p.BindTurnBinding(std::move(binding));
    PromptRequest prompt;
    prompt.blocks = {base::RawJSON(R"({"type":"text","text":"go"})")};
    auto st = p.SendPrompt(base::Context::Background(), prompt);
    // The checks are EXPECT and not ASSERT because a fatal assertion needs a function that returns
    // void, and this one returns the agent.
    EXPECT_TRUE(st) << st.error().Text();
    return *agent_;
  }

  std::filesystem::path path_;
  // Declared before agent_, so members are destroyed with the agent first and the handler after
  // it. The binding gets its own shared reference.
  std::shared_ptr<DefaultCapabilityHandler> handler_ =
      std::make_shared<DefaultCapabilityHandler>("/tmp", false, logging::Logger(), nullptr, 0, nullptr);
  std::unique_ptr<AgentUnderTest> agent_;
};

// `data` must be complete JSON. An empty `agent` still writes the key, as "agentId":"".
inline std::string CopilotEvent(std::string_view type, std::string_view agent, std::string_view data) {
  return Notify(kCopilotSessionEventMethod, R"({"sessionId":"s1","type":")" + std::string(type) +
                                                R"(","agentId":")" + std::string(agent) + R"(","data":)" +
                                                std::string(data) + "}");
}

// A pending tool call titled "task" on session "s1". `input` goes in unquoted as "rawInput", so it
// has to be JSON itself.
inline std::string TaskCall(std::string_view id, std::string_view input) {
  return Update("s1", R"({"sessionUpdate":"tool_call","toolCallId":")" + std::string(id) +
                          R"(","title":"task","kind":"other","status":"pending","rawInput":)" +
                          std::string(input) + "}");
}

}  // namespace kelvara::acp::usage_test
