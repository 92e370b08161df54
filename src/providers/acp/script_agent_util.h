// Shared by the turn tests: the scripted agent (tests/peers/
// acp_script_agent.mjs) with a log of every line it received, and the
// script steps those tests use.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json_value.h"
#include "platform/user_dirs.h"
#include "providers/acp/manager_test_util.h"
#include "providers/acp/process_test_util.h"
#include "providers/acp/turn_selection.h"

namespace kelvara::acp::test_util {

// Why the scripted agent cannot run here; empty when it can.
inline std::string ScriptAgentMissing() {
  if (PeersDir().empty()) return "KELVARA_SOURCE_DIR is not set";
  if (!platform::LookPath("node")) return "node is not installed";
  return "";
}

inline std::string Await(std::string_view method) {
  return R"({"await":{"method":")" + std::string(method) + R"("}})";
}
inline std::string Reply(std::string_view result) { return R"({"reply":{"result":)" + std::string(result) + "}}"; }
inline std::string InitReply(std::string_view name, std::string_view version, std::string_view caps = "{}") {
  return Reply(R"({"protocolVersion":1,"agentCapabilities":)" + std::string(caps) + R"(,"agentInfo":{"name":")" +
               std::string(name) + R"(","version":")" + std::string(version) + R"("}})");
}
// A "write" step with one session/update notification.
inline std::string UpdateStep(std::string_view session, std::string_view update) {
  const std::string line = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")" +
                           std::string(session) + R"(","update":)" + std::string(update) + "}}\n";
  return R"({"write":)" + *base::Encode(line) + "}";
}
// One select option's JSON.
inline std::string SelectOption(std::string_view id, std::string_view current,
                                const std::vector<std::string>& values) {
  std::string list;
  for (const auto& v : values) {
    if (!list.empty()) list += ",";
    list += R"({"value":")" + v + R"(","name":")" + v + R"("})";
  }
  return R"({"id":")" + std::string(id) + R"(","name":")" + std::string(id) + R"(","type":"select","currentValue":")" +
         std::string(current) + R"(","options":[)" + list + "]}";
}

// A scripted agent started, initialised and on its first session.
class ScriptedAgent {
 public:
  ScriptedAgent(const std::vector<std::string>& steps, std::string provider = "script-agent") {
    static int counter = 0;
    const std::string stem = "acp_turn_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    script_ = std::filesystem::temp_directory_path() / (stem + ".jsonl");
    log_ = std::filesystem::temp_directory_path() / (stem + ".log");
    std::ofstream out(script_);
    for (const auto& s : steps) out << s << "\n";
    out.close();
    ProcessConfig c;
    c.provider_name = std::move(provider);
    c.command = *platform::LookPath("node");
    c.args = {PeersDir() + "/acp_script_agent.mjs", script_.string(), "--log", log_.string()};
    c.work_dir = PeersDir();
    c.env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
    c.full_env = true;
    agent_ = std::make_unique<AgentUnderTest>(c);
  }
  ~ScriptedAgent() {
    agent_.reset();
    std::filesystem::remove(script_);
    std::filesystem::remove(log_);
  }

  // Start, initialize and session/new; false (with a test failure) on error.
  bool Open() {
    auto started = agent_->Start();
    EXPECT_TRUE(started) << (started ? "" : started.error().Text());
    if (!started) return false;
    auto init = proc().Initialize(base::Context::Background(), ClientInfo{"kelvara", "kelvara", "dev"});
    EXPECT_TRUE(init) << (init ? "" : init.error().Text());
    if (!init) return false;
    auto session = proc().NewSessionWithParams(base::Context::Background(), PeersDir(), {}, std::nullopt);
    EXPECT_TRUE(session) << (session ? "" : session.error().Text());
    return session.has_value();
  }

  AgentUnderTest& agent() { return *agent_; }
  Process& proc() { return agent_->proc(); }
  std::shared_ptr<Process> shared() { return agent_->shared(); }

  // The messages the agent received with `method`, in order (complete once
  // the agent answered a later request or the process was stopped).
  std::vector<base::JsonValue> Received(std::string_view method) const {
    std::vector<base::JsonValue> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      auto v = base::JsonValue::Parse(line);
      if (!v || !v->IsObject()) continue;
      const base::JsonValue* m = v->Find("method");
      if (m != nullptr && m->IsString() && m->AsString() == method) out.push_back(std::move(*v));
    }
    return out;
  }

 private:
  std::filesystem::path script_;
  std::filesystem::path log_;
  std::unique_ptr<AgentUnderTest> agent_;
};

// The runner's journal of one apply, in memory: every step below `next` is
// done; it records each Before and After.
class MemoryJournal final : public TurnSelectionApplyProgress {
 public:
  explicit MemoryJournal(int next = 0) : next_(next) {}
  base::Status After(int index) override {
    calls.push_back("after " + std::to_string(index));
    next_ = std::max(next_, index + 1);
    return base::Ok();
  }
  base::Status Before(int index) override {
    calls.push_back("before " + std::to_string(index));
    return base::Ok();
  }
  bool ShouldApply(int index) const override { return index >= next_; }
  std::vector<std::string> calls;

 private:
  int next_;
};

inline std::int64_t IntAttr(const logging::Record& r, std::string_view key) {
  for (const auto& a : r.attrs) {
    if (a.key == key && a.value.kind() == logging::Value::Kind::kInt64) return a.value.int64_value();
  }
  return -1;
}

// The "sessionId" of each message's params.
inline std::vector<std::string> SessionIDs(const std::vector<base::JsonValue>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    const base::JsonValue* params = m.Find("params");
    const base::JsonValue* id = params == nullptr ? nullptr : params->Find("sessionId");
    out.push_back(id != nullptr && id->IsString() ? id->AsString() : "");
  }
  return out;
}

}  // namespace kelvara::acp::test_util
