// Shared by the manager tests: a manager over the fixture agent on the
// pinned ACP SDK, with its records kept.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/system_config.h"
#include "platform/test_util.h"
#include "platform/user_dirs.h"
#include "providers/acp/manager.h"
#include "providers/acp/process_test_util.h"

namespace kelvara::acp::test_util {

inline std::string PeersDir() {
  const char* src = std::getenv("KELVARA_SOURCE_DIR");
  return src == nullptr ? "" : std::string(src) + "/tests/peers";
}

inline std::string SDKPeerUnavailable() {
  if (PeersDir().empty()) return "KELVARA_SOURCE_DIR is not set";
  if (!std::filesystem::exists(PeersDir() + "/node_modules/@agentclientprotocol/sdk/package.json")) {
    return "peer packages missing: run npm ci in " + PeersDir();
  }
  if (!platform::LookPath("node")) return "node is not installed";
  return "";
}

// Skips the test when the fixture agent cannot run here.
#define SKIP_WITHOUT_PEER()                                                     \
  do {                                                                          \
    std::string why = ::kelvara::acp::test_util::SDKPeerUnavailable();          \
    if (!why.empty()) GTEST_SKIP() << why;                                      \
  } while (0)

// The fixture agent as a custom provider with the given flags.
inline Provider SDKProvider(std::string name, std::vector<std::string> flags = {}) {
  Provider p;
  p.name = std::move(name);
  p.command = platform::LookPath("node").value_or("node");
  std::vector<std::string> args = {PeersDir() + "/acp_agent.mjs"};
  args.insert(args.end(), flags.begin(), flags.end());
  p.args = std::move(args);
  p.channel = std::string(kChannelBinary);
  p.is_custom = true;
  return p;
}

class ManagerUnderTest {
 public:
  explicit ManagerUnderTest(config::SystemConfig cfg = config::DefaultSystemConfig()) {
    platform::IgnoreSigpipe();
    cfg.acp.idle_timeout = 0;
    manager_ = Manager::NewManager(logging::Logger(logs_), cfg);
    manager_->SetOnAgentLifecycle([this](const AgentLifecycleEvent& ev) {
      base::MutexLock lock(mu_);
      lifecycle_.push_back(ev);
    });
  }
  Manager& m() { return *manager_; }
  RecordingHandler& logs() { return *logs_; }
  std::vector<AgentLifecycleEvent> Lifecycle() {
    base::MutexLock lock(mu_);
    return lifecycle_;
  }

  // A start request for the fixture agent in the peers folder.
  static StartProcessRequest Request(std::string chat, std::vector<std::string> flags = {},
                                     std::string provider = "claude-acp") {
    StartProcessRequest r;
    r.chat_id = std::move(chat);
    r.workspace_id = "ws-1";
    r.provider_name = provider;
    r.provider_override = SDKProvider(std::move(provider), std::move(flags));
    r.work_dir = PeersDir();
    return r;
  }

  // A resume decision that asks to load `session`.
  static ResumeDecisionContext LoadDecision(std::string session) {
    ResumeDecisionContext d;
    d.initial_strategy = std::string(kResumeLoadSession);
    d.initial_reason = "last_completed_session";
    d.last_completed_acp_session_id = std::move(session);
    return d;
  }

 private:
  // Every start registers the commit hook below the user's cache folder.
  platform::TempFolder cache_;
  platform::ScopedVariable xdg_cache_{"XDG_CACHE_HOME", cache_.path()};
  std::shared_ptr<RecordingHandler> logs_ = std::make_shared<RecordingHandler>();
  std::shared_ptr<Manager> manager_;
  base::Mutex mu_;
  std::vector<AgentLifecycleEvent> lifecycle_ KV_GUARDED_BY(mu_);
};

inline bool HasAttr(const logging::Record& r, std::string_view key, std::string_view value) {
  return AttrText(r, key) == value;
}

}  // namespace kelvara::acp::test_util
