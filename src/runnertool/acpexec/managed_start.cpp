/*
 * Starts managed agents inside a home held for their chat and provider, and gives that home back
 * when the agent is gone. StartManagedAgent only checks the request and builds an AgentStart; the
 * home is taken later, in WithAgentEnvironment, which fills it and then runs the start callback.
 * Settle must follow, to bind the home to the live process or release it. From then on the process
 * ID is the claim on the home: a release with another ID does nothing. The registry map is the
 * shared state, and waits for a home's writers happen outside its mutex.
 */
#include "runnertool/acpexec/managed_start.h"

#include <chrono>
#include <utility>

#include "agentprograms/installer.h"
#include "base/filepath.h"
#include "base/unicode.h"

namespace kelvara::acpexec {
namespace {

using credentialprojection::Home;

// Marks the home retiring, waits for its writers until `deadline`, then
// releases it; each step only after the one before succeeded.
base::Status Retire(Home& home, std::chrono::steady_clock::time_point deadline) {
  KV_RETURN_IF_ERROR(home.MarkRetiring());
  auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), deadline);
  base::Status waited = home.WaitForRetirement(ctx);
  // Cancelled before the result is checked, so the context is released on the failure path too.
  cancel();
  KV_RETURN_IF_ERROR(waited);
  return home.Release();
}

// Settle treats a process in one of these states like a failed start, since its home should not be
// bound to something that is already going away.
bool ProcessEnding(const acp::Process& process) {
  const std::string state = process.State();
  return state == "stopping" || state == "stopped" || state == "error";
}

}  // namespace

// ---- AgentHomeRegistry ----

AgentHomeRegistry::AgentHomeRegistry(std::shared_ptr<credentialprojection::HomeHolder> homes)
    : homes_(std::move(homes)) {}

// The zero byte keeps pairs apart that would otherwise join to the same text, such as "ab" with
// "c" and "a" with "bc". HeldBy and Pending also rely on it to find where the chat ID ends.
std::string AgentHomeRegistry::Key(std::string_view chat_id, std::string_view provider_id) {
  std::string key(chat_id);
  key.push_back('\0');
  key += provider_id;
  return key;
}

base::Result<std::shared_ptr<Home>> AgentHomeRegistry::Take(std::string_view chat_id,
                                                            std::string_view provider_id) {
  // Held across Hold, so two starts of one key are serialised and the
  // second finds the first's home.
  base::MutexLock lock(mu_);
  const std::string key = Key(chat_id, provider_id);
  if (auto it = held_.find(key); it != held_.end()) {
    // Unbinding takes the home away from the earlier process. If p1 stops after this point, HeldBy
    // for p1 no longer lists the key and ReleaseKey with p1 does nothing, so the new start keeps
    // its home.
    it->second.process_id.clear();
    return it->second.home;
  }
  KV_ASSIGN_OR_RETURN(std::shared_ptr<Home> home, homes_->Hold(chat_id, provider_id));
  held_[key] = Held{home, ""};
  return home;
}

void AgentHomeRegistry::Bind(std::string_view chat_id, std::string_view provider_id,
                             std::string_view process_id) {
  base::MutexLock lock(mu_);
  // A key that is no longer held, for example after RetireAll, is left alone; binding never
  // creates an entry.
  if (auto it = held_.find(Key(chat_id, provider_id)); it != held_.end()) {
    it->second.process_id = std::string(process_id);
  }
}

std::vector<std::string> AgentHomeRegistry::HeldBy(std::string_view chat_id, std::string_view process_id) {
  std::string prefix(chat_id);
  // With the zero byte in the prefix, chat "a" does not match the keys of chat "ab". An empty
  // `process_id` would match the chat's unbound homes.
  prefix.push_back('\0');
  base::MutexLock lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [key, held] : held_) {
    if (key.starts_with(prefix) && held.process_id == process_id) keys.push_back(key);
  }
  return keys;
}

// Works in two phases: the entry is checked and removed under the mutex, then the home is retired
// without it, because the wait can last up to the 15-second deadline and would block every other
// start. An empty `process_id` addresses an unbound home.
base::Status AgentHomeRegistry::ReleaseKey(const std::string& key, std::string_view process_id) {
  std::shared_ptr<Home> home;
  {
    base::MutexLock lock(mu_);
    auto it = held_.find(key);
    // Not held, or bound to someone else, counts as success: there is nothing left for this caller
    // to release.
    if (it == held_.end() || it->second.process_id != process_id) return base::Ok();
    home = std::move(it->second.home);
    held_.erase(it);
  }
  base::Status retired = Retire(*home, std::chrono::steady_clock::now() + kHomeRetirementDeadline);
  if (!retired) {
    base::MutexLock lock(mu_);
    // A key taken over in the meantime belongs to the newer start.
    if (!held_.contains(key)) held_[key] = Held{std::move(home), ""};
  }
  return retired;
}

// The swap empties the registry in one step, so no other call can find these homes while they
// retire. They are handled one after another, each with a fresh deadline, so the waits for three
// stuck homes can add up to 45 seconds. A failure does not stop the rest, and failed homes are not
// put back.
base::Status AgentHomeRegistry::RetireAll() {
  std::map<std::string, Held> former;
  {
    base::MutexLock lock(mu_);
    former.swap(held_);
  }
  std::vector<base::Error> failures;
  for (auto& [key, held] : former) {
    base::Status retired = Retire(*held.home, std::chrono::steady_clock::now() + kHomeRetirementDeadline);
    if (!retired) failures.push_back(retired.error());
  }
  return base::JoinStatus(failures);
}

// For example, with chat a bound and listed, chat b unbound, and chat c bound but not in
// `chat_ids`, the result is 2.
std::size_t AgentHomeRegistry::Pending(const std::set<std::string>& chat_ids) {
  base::MutexLock lock(mu_);
  std::size_t count = 0;
  for (const auto& [key, held] : held_) {
    const std::string chat = key.substr(0, key.find('\0'));
    if (held.process_id.empty() || !chat_ids.contains(chat)) ++count;
  }
  return count;
}

bool ProviderHasLogin(const std::optional<runnerproto::ACPProviderSpec>& spec) {
  // The name is trimmed just as in StartManagedAgent, so both look up the same login.
  return spec && spec->managed_runtime && agentprograms::ProviderLogin(base::TrimSpace(spec->name)) != nullptr;
}

base::Status SetHomeSettings(Home& home, std::string_view file,
                             const std::map<std::string, base::RawJSON>& values) {
  std::optional<std::string> existing;
  auto read = home.ReadFile(file);
  if (read) {
    existing = std::move(*read);
  } else if (!base::Is(read.error(), base::ErrNotExist())) {
    return base::Unexpected(read.error());
  }
  KV_ASSIGN_OR_RETURN(std::string merged, agentprograms::SetSettings(existing, values));
  return home.WriteFile(file, merged);
}

// ---- AgentStart ----

AgentStart::AgentStart(std::shared_ptr<AgentHomeRegistry> registry, logging::Logger logger,
                       std::string chat_id, std::string provider,
                       std::shared_ptr<const agentprograms::Login> login, agentprograms::Launch launch)
    : registry_(std::move(registry)),
      logger_(std::move(logger)),
      chat_id_(std::move(chat_id)),
      provider_(std::move(provider)),
      login_(std::move(login)),
      launch_(std::move(launch)) {}

// The order matters: the home is taken, then login files, settings and links are put in place, and
// only then does the agent start, so it finds them from its first moment.
base::Status AgentStart::WithAgentEnvironment(const std::vector<std::string>& env,
                                              const acp::AgentStartFunc& start) {
  KV_ASSIGN_OR_RETURN(std::shared_ptr<Home> home, registry_->Take(chat_id_, provider_));
  // Set only once Take has succeeded, this tells Settle that there is a home to deal with. It does
  // not mean that a process is running.
  spawned_.store(true);

  auto laid_out = login_->Start(env, home->Path(), launch_);
  base::Status written = base::Ok();
  if (laid_out) {
    for (const agentprograms::LoginFile& f : laid_out->files) {
      written = home->WriteFile(f.name, f.data);
      // The first file that fails ends the loop; an agent is not started with part of its login.
      if (!written) break;
    }
  }
  if (!laid_out || !written) {
    base::Error failure = laid_out ? written.error() : laid_out.error();
    // Take left the home unbound, hence the empty process ID. A Settle call after this is
    // harmless: it finds no entry, or tries again if the failed release put the home back.
    base::Status released = registry_->ReleaseKey(AgentHomeRegistry::Key(chat_id_, provider_), "");
    if (!released) return base::Unexpected(base::Join({failure, released.error()}));
    return base::Unexpected(failure);
  }

  // Settings and links are optional, unlike the login files: a failure is logged and the start
  // goes on.
  for (const agentprograms::HomeSettings& s : laid_out->settings) {
    if (base::Status st = SetHomeSettings(*home, s.file, s.values); !st) {
      logger_.Warn("chat home settings not set; the agent starts without them",
                   {{"event", "chat_home_settings_failed"},
                    {"chat_id", chat_id_},
                    {"provider_id", provider_},
                    {"file", s.file},
                    {"error", st.error()}});
    }
  }
  for (const agentprograms::HomeLink& l : laid_out->links) {
    if (base::Status st = home->Link(l.folder, l.name, l.target); !st) {
      logger_.Warn("chat home link not made; the agent starts without it",
                   {{"event", "chat_home_link_failed"},
                    {"chat_id", chat_id_},
                    {"provider_id", provider_},
                    {"link", base::filepath::Clean(l.folder + "/" + l.name)},
                    {"target", l.target},
                    {"error", st.error()}});
    }
  }
  const std::vector<std::string> args = laid_out->args;
  return home->WithNativeProcessEnvironment(
      std::move(laid_out->environment),
      [&](std::vector<std::string> process_env, const credentialprojection::ProcessRecorder& record) {
        return start(std::move(process_env), args, record);
      });
}

void AgentStart::Settle(const std::shared_ptr<acp::Process>& process,
                        const std::optional<base::Error>& start_error) {
  // Without a taken home there is nothing to bind or release, as when Take failed or the
  // environment was never requested.
  if (!Spawned()) return;
  if (!start_error && process != nullptr && !ProcessEnding(*process)) {
    registry_->Bind(chat_id_, provider_, process->ID());
    return;
  }
  // Reached on a start error, a null process or one that is already ending. The home is still
  // unbound, so the empty ID matches it.
  base::Status released = registry_->ReleaseKey(AgentHomeRegistry::Key(chat_id_, provider_), "");
  if (!released) {
    logger_.Warn("chat home release deferred",
                 {{"chat_id", chat_id_}, {"provider_id", provider_}, {"error", released.error()}});
  }
}

// ---- ProgramAgentStarts ----

ProgramAgentStarts::ProgramAgentStarts(AgentStartsConfig config)
    : config_(std::move(config)), agent_homes_(config_.agent_homes) {}

base::Status ProgramAgentStarts::OpenAgentHomes(std::string_view root) {
  KV_ASSIGN_OR_RETURN(auto homes, credentialprojection::NewAgentHomes(root));
  // The homes are opened before the lock is taken, and on failure the earlier registry stays in
  // place.
  base::MutexLock lock(mu_);
  agent_homes_ = std::make_shared<AgentHomeRegistry>(std::move(homes));
  return base::Ok();
}

std::shared_ptr<AgentHomeRegistry> ProgramAgentStarts::Homes() {
  base::MutexLock lock(mu_);
  // Returns a shared pointer copy, so a caller can go on using its registry without the lock even
  // if OpenAgentHomes replaces it. Null means that no homes are open.
  return agent_homes_;
}

base::Result<std::optional<acp::Provider>> ProgramAgentStarts::ResolveProviderOverrideForStart(
    const base::Context& ctx, std::string_view provider_name,
    const std::optional<runnerproto::ACPProviderSpec>& spec) {
  return config_.resolver.ResolveProviderOverrideForStart(ctx, provider_name, spec);
}

base::Result<std::shared_ptr<ManagedAgentStart>> ProgramAgentStarts::StartManagedAgent(
    std::string_view chat_id, const std::optional<runnerproto::ACPProviderSpec>& spec,
    const std::optional<acp::Provider>& provider) {
  // A null start without an error means that this is not a managed start: no spec, no managed
  // runtime, or a device runner.
  if (!spec || !spec->managed_runtime || DeviceRunner()) return std::shared_ptr<ManagedAgentStart>();
  const std::string name(base::TrimSpace(spec->name));
  std::shared_ptr<const agentprograms::Login> login = agentprograms::ProviderLogin(name);
  if (login == nullptr) return base::Unexpected(ManagedRuntimeInvalid(name + " starts with no login"));
  std::shared_ptr<AgentHomeRegistry> homes = Homes();
  if (homes == nullptr) return base::Unexpected(ManagedRuntimeInvalid("chat homes are unavailable"));
  if (base::TrimSpace(chat_id).empty() || name.empty()) {
    return base::Unexpected(ManagedRuntimeInvalid("a managed agent needs its chat and provider"));
  }
  agentprograms::Launch launch;
  launch.sandbox_skills = config_.sandbox_skills;
  if (const auto& plan = spec->managed_runtime->claude_plan) {
    launch.plan = agentprograms::ClaudePlan{plan->scopes, plan->subscription_type, plan->rate_limit_tier};
  }
  if (provider) {
    launch.auth_provider_command = provider->managed_auth_provider_command;
    launch.package_cache = provider->managed_package_cache;
  }
  // Checked before any home is taken, so a refused launch leaves nothing to undo. The error wraps
  // both the general marker and the login's own error, so callers can match either.
  if (base::Status accepted = login->Accepts(launch); !accepted) {
    return base::Unexpected(base::Error::Wrapped(
        "managed_runtime_invalid: " + name + ": " + accepted.error().Text(),
        {ErrManagedRuntimeInvalid(), accepted.error()}));
  }
  return std::shared_ptr<ManagedAgentStart>(std::make_shared<AgentStart>(
      std::move(homes), config_.logger, std::string(chat_id), name, std::move(login), std::move(launch)));
}

void ProgramAgentStarts::SettleAgentStart(const std::shared_ptr<ManagedAgentStart>& start,
                                          const std::shared_ptr<acp::Process>& process,
                                          const std::optional<base::Error>& start_error) {
  // The cast yields null for a null start or another implementation, and then nothing is settled.
  if (auto* managed = dynamic_cast<AgentStart*>(start.get())) managed->Settle(process, start_error);
}

void ProgramAgentStarts::ReleaseAgentHomesForProcess(std::string_view chat_id, std::string_view process_id) {
  std::shared_ptr<AgentHomeRegistry> homes = Homes();
  // An empty ID must stop here, because HeldBy would match it with unbound homes, including one
  // that a start is just filling.
  if (homes == nullptr || base::TrimSpace(process_id).empty()) return;
  for (const std::string& key : homes->HeldBy(chat_id, process_id)) {
    // ReleaseKey checks the process ID again, so a key that a new start took after HeldBy returned
    // is left to that start.
    if (base::Status st = homes->ReleaseKey(key, process_id); !st) {
      config_.logger.Warn("chat home release deferred", {{"chat_id", chat_id}, {"error", st.error()}});
    }
  }
}

base::Error ProgramAgentStarts::LocalAgentFailure(std::string_view provider_name, base::Error err) {
  // The namespace qualifier is needed: inside the class the bare name would find this method
  // instead of the free function.
  return acpexec::LocalAgentFailure(DeviceRunner(), provider_name, std::move(err));
}

runnerproto::TurnLifecycle ProgramAgentStarts::ProviderStartFailedLifecycle(std::string_view turn_id,
                                                                            const base::Error& err) {
  return acpexec::ProviderStartFailedLifecycle(turn_id, err);
}

bool ProgramAgentStarts::WritesManagedLogins() { return Homes() != nullptr; }

// Either condition is enough: a device runner keeps sessions without chat homes, other runners
// only once homes are open.
bool ProgramAgentStarts::KeepsSavedSessions() { return DeviceRunner() || Homes() != nullptr; }

base::Status ProgramAgentStarts::RetireAll() {
  std::shared_ptr<AgentHomeRegistry> homes = Homes();
  // With no homes open, retiring succeeds at once, so shutdown needs no check of its own.
  if (homes == nullptr) return base::Ok();
  return homes->RetireAll();
}

std::size_t ProgramAgentStarts::PendingHomes(const std::set<std::string>& chat_ids) {
  std::shared_ptr<AgentHomeRegistry> homes = Homes();
  if (homes == nullptr) return 0;
  return homes->Pending(chat_ids);
}

}  // namespace kelvara::acpexec
