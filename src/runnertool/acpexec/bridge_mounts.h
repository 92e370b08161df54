// The per-chat loopback MCP bridges of the ACP turn runner: one bridge per
// chat, made for the chat's current catalogue and tied to the provider that
// runs the chat. A changed catalogue means a new bridge and a fresh start
// of the chat's agent, since an agent learns its MCP servers only when its
// session is created or loaded. Every session start mounts the chat's
// servers, on the bridge or through the sandbox gateway.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "logging/logger.h"
#include "providers/acp/manager.h"
#include "providers/acp/mcp_mounts.h"
#include "runnertool/acpexec/command_install.h"
#include "runnertool/acpexec/turn_hooks.h"
#include "runnertool/acpexec/turn_runner.h"
#include "runnertool/remotemcp/bridge.h"

namespace kelvara::acpexec {

// What the bridge table needs of the agent manager.
class ChatAgentControl {
 public:
  virtual ~ChatAgentControl() = default;
  struct LiveAgent {
    std::string process_id;
    std::optional<acp::AgentCapabilities> capabilities;
  };
  // The chat's registered agent when it is neither stopping, stopped nor
  // failed.
  virtual std::optional<LiveAgent> Live(std::string_view chat_id) = 0;
  // Under the chat's lifecycle lock, stops the agent when it is still the
  // chat's current one; false when another process had become current.
  virtual base::Result<bool> StopIfCurrent(std::string_view chat_id,
                                           std::string_view process_id) = 0;
};

// The agent manager in that role; answers as if no agent ran once the
// manager is gone.
std::shared_ptr<ChatAgentControl> ManagerAgentControl(std::weak_ptr<acp::Manager> manager);

// Where an agent reaches one remote server: through the gateway when its
// address, token and the server's definition id are all set, else on the
// bridge.
struct MCPTarget {
  std::string url;
  std::vector<acp::EnvVariable> headers;
};
MCPTarget GatewayMCPTarget(std::string_view gateway_url, std::string_view gateway_token,
                           std::string_view definition_id, std::string_view chat_id,
                           std::string_view bridge_url);

class ChatBridgeTable final : public ChatBridges,
                              public acp::MCPMountProvider,
                              public std::enable_shared_from_this<ChatBridgeTable> {
 public:
  static std::shared_ptr<ChatBridgeTable> New(logging::Logger logger,
                                              std::optional<SandboxGateway> gateway,
                                              CommandInstallSystem command_install = {});
  // The agent manager the table stops agents through. Until it is
  // attached, a catalogue change answers "acpexec: agent manager is not
  // attached".
  void AttachAgents(std::shared_ptr<ChatAgentControl> agents);

  // ChatBridges.
  base::Result<PreparedRemoteMCP> PrepareRemoteMCP(
      std::string_view chat_id, std::string_view provider_name,
      const std::optional<runnerproto::RemoteMCPBundle>& bundle,
      const std::optional<runnerproto::KelvaraTools>& tools,
      std::string_view resume_session_id) override;
  acp::CommandEnvironment ChatCommandEnvironment(std::string_view chat_id) override;
  base::Result<std::unique_ptr<BridgeBinding>> BindTurn(
      const base::Context& ctx, std::string_view chat_id, const runnerproto::DispatchTurn& dispatch,
      runner::CallbackPort& callback, const runnerproto::ExecutionScope& scope) override;
  void BindRemoteMCPProcess(std::string_view chat_id,
                            const std::shared_ptr<acp::Process>& process) override;
  std::shared_ptr<acp::MCPMountProvider> MountProvider() override;
  bool NativeKelvaraToolsEnabled() override { return true; }
  void CloseAll() override;

  // acp::MCPMountProvider.
  base::Result<std::vector<acp::MCPMount>> MountsForACPSession(
      const base::Context& ctx, const acp::MCPMountRequest& request) override;

  // The chat's bridge, or nullptr.
  std::shared_ptr<remotemcp::Bridge> BridgeFor(std::string_view chat_id) const;
  // The session the agent really has for a requested one.
  std::string SessionFor(std::string_view chat_id, std::string_view session_id) const;
  // What BindRemoteMCPProcess records of a process.
  void RecordProcess(std::string_view chat_id, std::string_view process_id,
                     std::string_view replaced_session_id, std::string_view current_session_id);
  // Drops the chat's entry and closes its bridge.
  void Revoke(std::string_view chat_id);

 private:
  ChatBridgeTable(logging::Logger logger, std::optional<SandboxGateway> gateway,
                  CommandInstallSystem command_install);

  struct Entry {
    std::shared_ptr<remotemcp::Bridge> bridge;
    std::string provider;
    std::map<std::string, std::string, std::less<>> replacements;
    std::string process_id;
  };
  static std::string SessionForLocked(const Entry* entry, std::string_view session_id);
  base::Status StopLiveAgent(std::string_view chat_id, const std::shared_ptr<Entry>& entry,
                             const std::string& session_id);
  void LogKelvaraTools(std::string_view chat_id, std::string_view state, std::string_view reason,
                       std::string_view turn_id) const;

  const logging::Logger logger_;
  const std::optional<SandboxGateway> gateway_;
  const CommandInstallSystem command_install_;

  mutable base::Mutex mu_;
  std::shared_ptr<ChatAgentControl> agents_ KV_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_ KV_GUARDED_BY(mu_);
};

}  // namespace kelvara::acpexec
