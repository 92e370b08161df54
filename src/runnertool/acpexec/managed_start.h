// Managed agent starts and chat homes: a managed agent with a placeholder
// sign-in starts inside the agent home of its chat and provider, into which
// the sign-in's files, settings and links are written first. The home is
// bound to the process that started, and released or retired when the
// start fails, the process stops or the runner shuts down.
//
// Lock order: the registry's mutex before the agent-home registry's (Take
// holds it across Hold); a home's own lock is taken only by the home's
// operations, never under the registry's mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agentprograms/login.h"
#include "base/error.h"
#include "base/sync.h"
#include "logging/logger.h"
#include "providers/credentialprojection/agent_homes.h"
#include "runnerproto/acp_provider_spec.h"
#include "runnertool/acpexec/provider_resolution.h"
#include "runnertool/acpexec/turn_hooks.h"

namespace kelvara::acpexec {

// How long a retiring home's writers are given.
inline constexpr std::chrono::seconds kHomeRetirementDeadline{15};

// The chat homes held by one turn runner, by chat and provider.
class AgentHomeRegistry {
 public:
  explicit AgentHomeRegistry(std::shared_ptr<credentialprojection::HomeHolder> homes);

  // The key text: chat id, a zero byte, provider id.
  static std::string Key(std::string_view chat_id, std::string_view provider_id);

  // The held home of the key, unbound from any earlier process, or a newly
  // held one. A Hold error is returned unchanged.
  base::Result<std::shared_ptr<credentialprojection::Home>> Take(std::string_view chat_id,
                                                                 std::string_view provider_id);
  void Bind(std::string_view chat_id, std::string_view provider_id, std::string_view process_id);
  // The keys of the chat bound to exactly `process_id`.
  std::vector<std::string> HeldBy(std::string_view chat_id, std::string_view process_id);
  // Retires and releases the home of `key` when it is bound to exactly
  // `process_id`; a home that fails goes back unbound.
  base::Status ReleaseKey(const std::string& key, std::string_view process_id);
  // Retires every held home; the failures joined.
  base::Status RetireAll();
  // Held homes that are unbound or whose chat is not in `chat_ids`.
  std::size_t Pending(const std::set<std::string>& chat_ids);

 private:
  struct Held {
    std::shared_ptr<credentialprojection::Home> home;
    std::string process_id;  // empty while unbound
  };

  const std::shared_ptr<credentialprojection::HomeHolder> homes_;
  base::Mutex mu_;
  std::map<std::string, Held> held_ KV_GUARDED_BY(mu_);
};

// Whether the provider record names a managed runtime whose program has a
// sign-in.
bool ProviderHasLogin(const std::optional<runnerproto::ACPProviderSpec>& spec);

// Merges top-level keys into the JSON settings file `file` of the home.
base::Status SetHomeSettings(credentialprojection::Home& home, std::string_view file,
                             const std::map<std::string, base::RawJSON>& values);

// One managed start; the agent environment of its start request.
class AgentStart final : public ManagedAgentStart {
 public:
  AgentStart(std::shared_ptr<AgentHomeRegistry> registry, logging::Logger logger, std::string chat_id,
             std::string provider, std::shared_ptr<const agentprograms::Login> login,
             agentprograms::Launch launch);

  // The caller sets the session instructions before the process starts.
  void SetLaunchInstructions(std::string instructions) override { launch_.instructions = std::move(instructions); }
  const agentprograms::Launch& Launch() const { return launch_; }
  const std::string& ChatID() const { return chat_id_; }
  const std::string& Provider() const { return provider_; }
  bool Spawned() const { return spawned_.load(); }

  base::Status WithAgentEnvironment(const std::vector<std::string>& env,
                                    const acp::AgentStartFunc& start) override;

  // Binds the home to a live process, or releases it after a failed start.
  void Settle(const std::shared_ptr<acp::Process>& process, const std::optional<base::Error>& start_error);

 private:
  const std::shared_ptr<AgentHomeRegistry> registry_;
  const logging::Logger logger_;
  const std::string chat_id_;
  const std::string provider_;
  const std::shared_ptr<const agentprograms::Login> login_;
  agentprograms::Launch launch_;
  std::atomic<bool> spawned_{false};
};

// What the agent starts of a turn runner are made of.
struct AgentStartsConfig {
  ProviderResolver resolver = {};                       // installer and device marker
  // Chat homes already open; otherwise OpenAgentHomes opens them.
  std::shared_ptr<AgentHomeRegistry> agent_homes = {};
  std::vector<std::string> sandbox_skills = {};
  logging::Logger logger = {};
};

// The agent starts of the turn runner: provider resolution, device agents,
// managed starts and chat homes.
class ProgramAgentStarts final : public AgentStarts {
 public:
  explicit ProgramAgentStarts(AgentStartsConfig config);

  // Opens the chat homes below the prepared private root.
  base::Status OpenAgentHomes(std::string_view root) override;

  base::Result<std::optional<acp::Provider>> ResolveProviderOverrideForStart(
      const base::Context& ctx, std::string_view provider_name,
      const std::optional<runnerproto::ACPProviderSpec>& spec) override;
  bool ProviderHasLogin(const std::optional<runnerproto::ACPProviderSpec>& spec) override;
  base::Result<std::shared_ptr<ManagedAgentStart>> StartManagedAgent(
      std::string_view chat_id, const std::optional<runnerproto::ACPProviderSpec>& spec,
      const std::optional<acp::Provider>& provider) override;
  void SettleAgentStart(const std::shared_ptr<ManagedAgentStart>& start,
                        const std::shared_ptr<acp::Process>& process,
                        const std::optional<base::Error>& start_error) override;
  void ReleaseAgentHomesForProcess(std::string_view chat_id, std::string_view process_id) override;
  base::Error LocalAgentFailure(std::string_view provider_name, base::Error err) override;
  runnerproto::TurnLifecycle ProviderStartFailedLifecycle(std::string_view turn_id,
                                                          const base::Error& err) override;
  bool WritesManagedLogins() override;
  bool KeepsSavedSessions() override;
  base::Status RetireAll() override;
  // Chat homes counted as uncertain work by the census: held homes that are
  // unbound or whose chat has no registered agent process.
  std::size_t PendingHomes(const std::set<std::string>& chat_ids) override;

 private:
  bool DeviceRunner() const { return config_.resolver.local_agents.has_value(); }
  std::shared_ptr<AgentHomeRegistry> Homes();

  const AgentStartsConfig config_;  // its agent_homes seeds agent_homes_
  base::Mutex mu_;
  std::shared_ptr<AgentHomeRegistry> agent_homes_ KV_GUARDED_BY(mu_);
};

}  // namespace kelvara::acpexec
