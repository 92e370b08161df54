/*
 * Keeps one MCP bridge per chat and turns the servers of its catalogue into HTTP mounts for the
 * coding agent. PrepareRemoteMCP comes first: it keeps the chat's bridge while the catalogue is
 * unchanged, and otherwise stops the live agent and puts a new bridge in place.
 * MountsForACPSession then gives the agent its addresses, BindRemoteMCPProcess notes the started
 * process and any session it replaced, and BindTurn ties one turn's catalogue and callback to the
 * bridge. The entries are shared under `mu_`, while stopping agents and closing bridges happen
 * outside that lock.
 */
#include "runnertool/acpexec/bridge_mounts.h"

#include <utility>

#include "base/unicode.h"
#include "providers/acp/process.h"
#include "providers/acp/registry.h"
#include "runnertool/remotemcp/catalogue.h"

namespace kelvara::acpexec {

namespace {

// Reaches the agents through a weak pointer, so it does not keep the manager alive. Once the
// manager is gone, a chat simply has no live agent and nothing is stopped.
class ManagerControl final : public ChatAgentControl {
 public:
  explicit ManagerControl(std::weak_ptr<acp::Manager> manager) : manager_(std::move(manager)) {}

  std::optional<LiveAgent> Live(std::string_view chat_id) override {
    auto manager = manager_.lock();
    if (manager == nullptr) return std::nullopt;
    auto process = manager->GetRegistry().Get(chat_id);
    if (process == nullptr) return std::nullopt;
    const std::string state = process->State();
    // A process that is ending or has failed counts as no agent, so a catalogue change does not
    // try to stop it.
    if (state == acp::kStateStopping || state == acp::kStateStopped || state == acp::kStateError) {
      return std::nullopt;
    }
    return LiveAgent{process->ID(), process->GetAgentCapabilities()};
  }

  // False means the manager is gone or the process was not found as the chat's current one; an
  // error means the stop itself failed. StopLiveAgent turns false into a reconnect error.
  base::Result<bool> StopIfCurrent(std::string_view chat_id, std::string_view process_id) override {
    auto manager = manager_.lock();
    if (manager == nullptr) return false;
    bool stopped = false;
    // The lambda writes to a local by reference, and that local is read as soon as this call
    // returns.
    KV_RETURN_IF_ERROR(manager->WithChatProcessLifecycle(
        chat_id, [&stopped, process_id](acp::ChatProcessLifecycle& lifecycle) -> base::Status {
          KV_ASSIGN_OR_RETURN(auto result, lifecycle.StopProcessIfCurrent(process_id));
          stopped = result.found;
          return base::Ok();
        }));
    return stopped;
  }

 private:
  std::weak_ptr<acp::Manager> manager_;
};

class Binding final : public BridgeBinding {
 public:
  explicit Binding(std::function<void()> unbind) : unbind_(std::move(unbind)) {}
  // After an explicit Unbind the destructor calls the function again, which relies on its body
  // running only once.
  ~Binding() override { Unbind(); }
  void Unbind() override { unbind_(); }

 private:
  std::function<void()> unbind_;  // runs its body once
};

// Puts the reason before the reconnect error's own text and also wraps that error, so callers can
// recognize it as well as read it.
base::Error Reconnect(std::string_view text) {
  return base::Error::Wrapped(std::string(text) + ": " + acp::ErrMCPReconnectRequired().Text(),
                              {acp::ErrMCPReconnectRequired()});
}

}  // namespace

std::shared_ptr<ChatAgentControl> ManagerAgentControl(std::weak_ptr<acp::Manager> manager) {
  return std::make_shared<ManagerControl>(std::move(manager));
}

// Chooses between the gateway and the chat's own bridge. The gateway is used only when URL, token
// and definition are all non-blank; otherwise the result is `bridge_url` without headers. With
// definition "d1" the path becomes "/mcp/d1", and a gateway URL ending in "//" loses both slashes
// first, so the path has no doubled one.
MCPTarget GatewayMCPTarget(std::string_view gateway_url, std::string_view gateway_token,
                           std::string_view definition_id, std::string_view chat_id,
                           std::string_view bridge_url) {
  std::string_view base = base::TrimSpace(gateway_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string_view token = base::TrimSpace(gateway_token);
  const std::string_view definition = base::TrimSpace(definition_id);
  if (base.empty() || token.empty() || definition.empty()) return MCPTarget{std::string(bridge_url), {}};
  MCPTarget target;
  target.url = std::string(base) + "/mcp/" + std::string(definition);
  target.headers.push_back(acp::EnvVariable{"Authorization", "Bearer " + std::string(token)});
  const std::string_view chat = base::TrimSpace(chat_id);
  if (!chat.empty()) target.headers.push_back(acp::EnvVariable{"kelvara-chat-id", std::string(chat)});
  return target;
}

// The table has to be owned by a shared_ptr, because MountProvider calls shared_from_this.
std::shared_ptr<ChatBridgeTable> ChatBridgeTable::New(logging::Logger logger,
                                                      std::optional<SandboxGateway> gateway,
                                                      CommandInstallSystem command_install) {
  return std::shared_ptr<ChatBridgeTable>(
      new ChatBridgeTable(std::move(logger), std::move(gateway), std::move(command_install)));
}

ChatBridgeTable::ChatBridgeTable(logging::Logger logger, std::optional<SandboxGateway> gateway,
                                 CommandInstallSystem command_install)
    : logger_(std::move(logger)),
      gateway_(std::move(gateway)),
      command_install_(std::move(command_install)) {}

void ChatBridgeTable::AttachAgents(std::shared_ptr<ChatAgentControl> agents) {
  base::MutexLock lock(mu_);
  agents_ = std::move(agents);
}

// The caller must hold `mu_`. Follows recorded replacements to the newest session: with s1 to s2
// and s2 to s3, s1 yields s3. Without an entry the trimmed id comes back unchanged. A cycle of a
// to b and b to a stops after three steps.
std::string ChatBridgeTable::SessionForLocked(const Entry* entry, std::string_view session_id) {
  std::string current(base::TrimSpace(session_id));
  if (entry == nullptr || current.empty()) return current;
  // One step more than there are replacements, so a cycle cannot hold us.
  for (std::size_t steps = 0; steps <= entry->replacements.size(); ++steps) {
    auto it = entry->replacements.find(current);
    if (it == entry->replacements.end()) break;
    current = it->second;
  }
  return current;
}

std::string ChatBridgeTable::SessionFor(std::string_view chat_id, std::string_view session_id) const {
  base::MutexLock lock(mu_);
  auto it = entries_.find(chat_id);
  return SessionForLocked(it == entries_.end() ? nullptr : it->second.get(), session_id);
}

// The shared pointer keeps the bridge object alive after the lock is gone, but a later Revoke can
// still close it.
std::shared_ptr<remotemcp::Bridge> ChatBridgeTable::BridgeFor(std::string_view chat_id) const {
  base::MutexLock lock(mu_);
  auto it = entries_.find(chat_id);
  return it == entries_.end() ? nullptr : it->second->bridge;
}

void ChatBridgeTable::Revoke(std::string_view chat_id) {
  std::shared_ptr<Entry> entry;
  {
    base::MutexLock lock(mu_);
    auto it = entries_.find(chat_id);
    if (it == entries_.end()) return;
    // The entry is taken out before the erase destroys its slot, and is closed after the lock is
    // released, so other chats need not wait for the close.
    entry = std::move(it->second);
    entries_.erase(it);
  }
  entry->bridge->Close();
}

void ChatBridgeTable::CloseAll() {
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> old;
  {
    base::MutexLock lock(mu_);
    // The swap empties the table in one step; later lookups find nothing while the old bridges are
    // still being closed.
    old.swap(entries_);
  }
  for (auto& [chat, entry] : old) entry->bridge->Close();
}

// Makes sure no agent keeps running on the old catalogue; having no live agent is a success. The
// refusals come before the stop, so a refused change leaves the agent running.
base::Status ChatBridgeTable::StopLiveAgent(std::string_view chat_id,
                                            const std::shared_ptr<Entry>& entry,
                                            const std::string& session_id) {
  std::shared_ptr<ChatAgentControl> agents;
  {
    base::MutexLock lock(mu_);
    agents = agents_;
  }
  if (agents == nullptr) return base::Unexpected("acpexec: agent manager is not attached");
  auto live = agents->Live(chat_id);
  if (!live) return base::Ok();
  // A stopped agent can continue its session only by loading it again. With no session to resume
  // there is nothing to lose, so the capability is not asked for.
  if (!session_id.empty() && !(live->capabilities && live->capabilities->load_session)) {
    return base::Unexpected(acp::ErrMCPReconnectRequired());
  }
  if (entry != nullptr && !entry->bridge->Idle()) {
    return base::Unexpected("MCP catalogue cannot change during an active turn");
  }
  // The process may have been replaced since Live was read. Passing its id keeps a newer process
  // from being stopped by mistake.
  KV_ASSIGN_OR_RETURN(bool stopped, agents->StopIfCurrent(chat_id, live->process_id));
  if (!stopped) return base::Unexpected(acp::ErrMCPReconnectRequired());
  return base::Ok();
}

// Returns a default result when the chat needs no bridge, otherwise true with the session to
// resume. That session is the newest replacement of `resume_session_id`, not necessarily the id
// passed in.
base::Result<PreparedRemoteMCP> ChatBridgeTable::PrepareRemoteMCP(
    std::string_view chat_id, std::string_view provider_name,
    const std::optional<runnerproto::RemoteMCPBundle>& bundle,
    const std::optional<runnerproto::KelvaraTools>& tools, std::string_view resume_session_id) {
  KV_ASSIGN_OR_RETURN(remotemcp::CataloguePtr catalogue, remotemcp::NewNativeCatalogue(bundle, tools));
  std::shared_ptr<Entry> entry;
  {
    base::MutexLock lock(mu_);
    if (auto it = entries_.find(chat_id); it != entries_.end()) entry = it->second;
  }
  if (entry != nullptr && entry->provider != provider_name) {
    if (!entry->bridge->Idle()) return base::Unexpected(Reconnect("MCP provider cannot change during an active turn"));
    // Drops the old entry with its session replacements, so ids from the former provider are not
    // translated for the new one.
    Revoke(chat_id);
    entry = nullptr;
  }
  if (catalogue == nullptr) {
    // A chat that already has a bridge for this provider cannot go back to having no catalogue.
    if (entry != nullptr) return base::Unexpected("accepted MCP catalogue is required");
    return PreparedRemoteMCP{};
  }
  std::string session_id;
  {
    base::MutexLock lock(mu_);
    session_id = SessionForLocked(entry.get(), resume_session_id);
  }
  // The catalogue is built anew on each call, so digests are compared rather than pointers. Equal
  // digests leave both the bridge and the running agent untouched.
  if (entry != nullptr && entry->bridge->RuntimeDigest() == catalogue->RuntimeDigest()) {
    return PreparedRemoteMCP{true, session_id};
  }

  // Comes before the close: if the agent cannot be stopped, the old bridge stays open and in the
  // table for it.
  KV_RETURN_IF_ERROR(StopLiveAgent(chat_id, entry, session_id));
  if (entry != nullptr) entry->bridge->Close();
  auto bridge = remotemcp::Bridge::New(catalogue);
  if (!bridge) {
    // The old bridge is closed already; the next preparation starts afresh.
    base::MutexLock lock(mu_);
    // Erases only the entry this call started from, since another one may have been stored
    // meanwhile. If there was none, nothing is erased.
    if (auto it = entries_.find(chat_id); it != entries_.end() && it->second == entry) entries_.erase(it);
    return base::Unexpected(bridge.error());
  }
  if (tools.has_value()) {
    if (tools->state == runnerproto::kKelvaraToolsAvailable) {
      LogKelvaraTools(chat_id, "configured", "", "");
    } else {
      LogKelvaraTools(chat_id, "unavailable", tools->reason, "");
    }
  }
  auto fresh = std::make_shared<Entry>();
  fresh->bridge = *bridge;
  fresh->provider = std::string(provider_name);
  {
    base::MutexLock lock(mu_);
    // Carries the replacements over to the new entry, so a caller that still holds an older
    // session id is led to the current one. Empty ids and ids mapped to themselves are dropped.
    if (entry != nullptr) {
      for (const auto& [from, to] : entry->replacements) {
        if (!from.empty() && !to.empty() && from != to) fresh->replacements.emplace(from, to);
      }
    }
    entries_.insert_or_assign(std::string(chat_id), fresh);
  }
  return PreparedRemoteMCP{true, session_id};
}

// Does nothing for a chat without an entry. A repeated replacement overwrites the earlier one: s1
// to s2 followed by s1 to s3 leaves s1 to s3.
void ChatBridgeTable::RecordProcess(std::string_view chat_id, std::string_view process_id,
                                    std::string_view replaced_session_id,
                                    std::string_view current_session_id) {
  base::MutexLock lock(mu_);
  auto it = entries_.find(chat_id);
  if (it == entries_.end()) return;
  it->second->process_id = std::string(process_id);
  if (!replaced_session_id.empty() && !current_session_id.empty() &&
      replaced_session_id != current_session_id) {
    it->second->replacements.insert_or_assign(std::string(replaced_session_id),
                                              std::string(current_session_id));
  }
}

void ChatBridgeTable::BindRemoteMCPProcess(std::string_view chat_id,
                                           const std::shared_ptr<acp::Process>& process) {
  if (process == nullptr) return;
  RecordProcess(chat_id, process->ID(), process->GetStartupDecision().replaced_session_id,
                process->SessionID());
}

std::shared_ptr<acp::MCPMountProvider> ChatBridgeTable::MountProvider() { return shared_from_this(); }

acp::CommandEnvironment ChatBridgeTable::ChatCommandEnvironment(std::string_view chat_id) {
  auto bridge = BridgeFor(chat_id);
  // The local shared pointer keeps the bridge alive during this call; a chat without a bridge
  // passes null.
  return acpexec::ChatCommandEnvironment(logger_, chat_id, bridge.get(), command_install_);
}

// Needs a bridge from an earlier PrepareRemoteMCP and fails without one. `callback` is handed over
// by address and stays owned by the caller.
base::Result<std::unique_ptr<BridgeBinding>> ChatBridgeTable::BindTurn(
    const base::Context& ctx, std::string_view chat_id, const runnerproto::DispatchTurn& dispatch,
    runner::CallbackPort& callback, const runnerproto::ExecutionScope& scope) {
  auto bridge = BridgeFor(chat_id);
  if (bridge == nullptr) return base::Unexpected("acpexec: chat has no MCP bridge");
  KV_ASSIGN_OR_RETURN(remotemcp::CataloguePtr catalogue,
                      remotemcp::NewNativeCatalogue(dispatch.remote_mcp, dispatch.kelvara_tools));
  // The evaluation settings travel with the turn's catalogue; while no
  // evaluator is built in, "evaluate" answers that it is unavailable.
  if (catalogue != nullptr && dispatch.sorvel_evaluation.has_value()) {
    catalogue = catalogue->WithEvaluationRunner(*dispatch.sorvel_evaluation, nullptr);
  }
  KV_ASSIGN_OR_RETURN(auto unbind, bridge->Bind(ctx, catalogue, &callback, scope));
  // The caller must keep the returned object for as long as the turn needs the bridge, since
  // destroying it unbinds.
  return std::unique_ptr<BridgeBinding>(new Binding(std::move(unbind)));
}

// No entry and no servers both give an empty list, not an error.
base::Result<std::vector<acp::MCPMount>> ChatBridgeTable::MountsForACPSession(
    const base::Context&, const acp::MCPMountRequest& request) {
  const std::string& chat_id = request.request.chat_id;
  std::shared_ptr<Entry> entry;
  std::string provider;
  {
    base::MutexLock lock(mu_);
    auto it = entries_.find(chat_id);
    if (it == entries_.end()) return std::vector<acp::MCPMount>();
    entry = it->second;
    provider = entry->provider;
  }
  if (provider != request.request.provider_name) {
    return base::Unexpected(Reconnect("MCP bridge belongs to another provider"));
  }
  auto servers = entry->bridge->Catalogue()->Servers();
  if (servers.empty()) return std::vector<acp::MCPMount>();
  // Capabilities are checked only once there is something to mount, so an agent without HTTP
  // support still works with an empty catalogue.
  if (!request.agent_capabilities.has_value()) return base::Unexpected(acp::ErrMCPReconnectRequired());
  const acp::AgentCapabilities& caps = *request.agent_capabilities;
  if (!caps.MCP().http) return base::Unexpected(Reconnect("MCP 2026-07-28 requires HTTP support from the coding agent"));
  std::vector<acp::MCPMount> mounts;
  for (const auto& server : servers) {
    // The choice is made for each server: one with a blank definition id uses the local bridge
    // even when a gateway is configured.
    auto target = GatewayMCPTarget(gateway_ ? gateway_->url : "", gateway_ ? gateway_->mcp_token : "",
                                   server.definition_id, chat_id, entry->bridge->URL(server.name));
    acp::MCPMount mount;
    mount.name = server.name;
    mount.type = "http";
    mount.url = std::move(target.url);
    mount.headers = std::move(target.headers);
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

// Blank reasons and turn ids are logged as empty strings, so each record has the same fields.
void ChatBridgeTable::LogKelvaraTools(std::string_view chat_id, std::string_view state,
                                      std::string_view reason, std::string_view turn_id) const {
  logger_.Info("native_mcp_observation", {{"chat_id", std::string(chat_id)},
                                          {"turn_id", std::string(turn_id)},
                                          {"mcp_server", std::string(remotemcp::kKelvaraToolsServer)},
                                          {"mcp_state", std::string(state)},
                                          {"mcp_reason", std::string(reason)}});
}

}  // namespace kelvara::acpexec
