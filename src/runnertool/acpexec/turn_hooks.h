// The services of the agent-program and MCP-bridge layers that the ACP turn
// runner calls around a turn. Each is optional: while one is not installed,
// the runner answers the operations that need it with "not configured".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "providers/acp/command_environment.h"
#include "providers/acp/manager.h"
#include "providers/acp/mcp_mounts.h"
#include "providers/acp/process.h"
#include "providers/acp/types.h"
#include "runner/callback_port.h"
#include "runnerproto/acp_provider_spec.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/kelvara_tools.h"
#include "runnerproto/remote_mcp_bundle.h"
#include "runnerproto/turn_dispatch.h"
#include "runnerproto/turn_lifecycle.h"

namespace kelvara::acpexec {

// A managed agent's start in its chat home; it is the start request's
// agent environment and is settled once the start is over.
class ManagedAgentStart : public acp::AgentEnvironment {
 public:
  // The session instructions the agent program is launched with; set
  // before the process starts.
  virtual void SetLaunchInstructions(std::string instructions) = 0;
};

// Provider resolution, managed starts and chat homes of the agent programs.
class AgentStarts {
 public:
  virtual ~AgentStarts() = default;
  // Opens the chat homes of managed agents below the private state root (an
  // absolute, private, real folder). A failure leaves managed agents unable
  // to start.
  virtual base::Status OpenAgentHomes(std::string_view root) = 0;
  // The provider to launch for a turn, or none for the catalogue's own.
  virtual base::Result<std::optional<acp::Provider>> ResolveProviderOverrideForStart(
      const base::Context& ctx, std::string_view provider_name,
      const std::optional<runnerproto::ACPProviderSpec>& spec) = 0;
  // The provider record names a managed runtime whose program has a
  // placeholder sign-in.
  virtual bool ProviderHasLogin(const std::optional<runnerproto::ACPProviderSpec>& spec) = 0;
  // The chat-home start of a managed agent, or nullptr when none applies.
  virtual base::Result<std::shared_ptr<ManagedAgentStart>> StartManagedAgent(
      std::string_view chat_id, const std::optional<runnerproto::ACPProviderSpec>& spec,
      const std::optional<acp::Provider>& provider) = 0;
  // Binds the chat home to the live process, or releases it after a failed start.
  virtual void SettleAgentStart(const std::shared_ptr<ManagedAgentStart>& start,
                                const std::shared_ptr<acp::Process>& process,
                                const std::optional<base::Error>& start_error) = 0;
  virtual void ReleaseAgentHomesForProcess(std::string_view chat_id, std::string_view process_id) = 0;
  // A device runner's user-facing form of a start failure; others unchanged.
  virtual base::Error LocalAgentFailure(std::string_view provider_name, base::Error err) = 0;
  // The failed lifecycle of a turn whose provider could not be started.
  virtual runnerproto::TurnLifecycle ProviderStartFailedLifecycle(std::string_view turn_id,
                                                                  const base::Error& err) = 0;
  virtual bool WritesManagedLogins() = 0;
  virtual bool KeepsSavedSessions() = 0;
  // Retires every held chat home at shutdown; the joined errors.
  virtual base::Status RetireAll() = 0;
  // Chat homes still pending release, for the work census: held homes that
  // are unbound or whose chat is not among `chat_ids` (the chats with a
  // registered agent process).
  virtual std::size_t PendingHomes(const std::set<std::string>& chat_ids) = 0;
};

// One live turn bound to its chat's bridge; Unbind cancels the turn's calls
// and waits for them.
class BridgeBinding {
 public:
  virtual ~BridgeBinding() = default;
  virtual void Unbind() = 0;
};

// What a turn's bridge set-up gives back.
struct PreparedRemoteMCP {
  bool has_bridge = false;
  std::string resume_session_id;  // the session to resume, possibly replaced
};

// The per-chat loopback MCP bridges.
class ChatBridges {
 public:
  virtual ~ChatBridges() = default;
  virtual base::Result<PreparedRemoteMCP> PrepareRemoteMCP(
      std::string_view chat_id, std::string_view provider_name,
      const std::optional<runnerproto::RemoteMCPBundle>& bundle,
      const std::optional<runnerproto::KelvaraTools>& tools, std::string_view resume_session_id) = 0;
  virtual acp::CommandEnvironment ChatCommandEnvironment(std::string_view chat_id) = 0;
  // Binds the turn's catalogue to the chat's bridge for the turn's calls.
  virtual base::Result<std::unique_ptr<BridgeBinding>> BindTurn(
      const base::Context& ctx, std::string_view chat_id, const runnerproto::DispatchTurn& dispatch,
      runner::CallbackPort& callback, const runnerproto::ExecutionScope& scope) = 0;
  virtual void BindRemoteMCPProcess(std::string_view chat_id, const std::shared_ptr<acp::Process>& process) = 0;
  // Supplies the chat's bridge mounts to the agent manager.
  virtual std::shared_ptr<acp::MCPMountProvider> MountProvider() = 0;
  virtual bool NativeKelvaraToolsEnabled() = 0;
  virtual void CloseAll() = 0;
};

}  // namespace kelvara::acpexec
