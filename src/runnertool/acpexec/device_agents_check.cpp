/*
 * Finds out for each device agent whether it can be used on this machine, and turns the answer
 * into a state with a sentence for the user. One task per provider id resolves the program, asks
 * for its version, then starts it over ACP in a temporary folder and opens a session. A failed
 * step ends that agent's check, except the version query, which only leaves the version empty. The
 * tasks share the finder, the installer and the logger, but write to separate results. The
 * resolve, version, initialise and session calls of one agent draw on a single time limit.
 */
#include "runnertool/acpexec/device_agents_check.h"

#include <chrono>

#include "base/task.h"
#include "base/unicode.h"
#include "platform/file_system.h"
#include "processrun/run.h"
#include "providers/acp/classified_error.h"
#include "providers/acp/process.h"

namespace kelvara::acpexec {
namespace {

// Shared by the steps of one agent, so a slow resolve leaves less time for the handshake and the
// session.
constexpr auto kCheckBound = std::chrono::seconds(120);
// A program that hangs on --version uses up 10 of the 120 seconds, which leaves about 110 for the
// ACP steps.
constexpr auto kVersionBound = std::chrono::seconds(10);

std::string CouldNotStart(const LocalAgent& agent, const base::Error& err) {
  return agent.display + " could not start on this machine: " + err.Text();
}

void Fail(LocalAgentCheck& check, std::string_view state, std::string message) {
  check.state = std::string(state);
  check.message = std::move(message);
}

// A failure to initialise or open a session: signed out when the agent
// asked for sign-in, else failed.
void SignedOutOr(LocalAgentCheck& check, const LocalAgent& agent, const base::Error& err) {
  // The stage is given as "initialize" for both callers, also when opening the session failed. An
  // error that gets no classification falls through to the failed state.
  auto classified = acp::ClassifyError(err, "initialize", std::nullopt, "");
  if (classified && classified->normalized.name == "authentication_required") {
    Fail(check, kLocalAgentSignedOut,
         agent.display + " is not signed in on this machine. Sign in with " + agent.program +
             ", then run kelvara runner start again.");
    return;
  }
  Fail(check, kLocalAgentFailed, CouldNotStart(agent, err));
}

// Expects check.provider to be set, since the process id is built from it. Each way out stops the
// process and sets a state, so the caller has nothing left to clean up but the folder.
void Probe(const base::Context& ctx, LocalAgentCheck& check, const LocalAgent& agent,
           const ResolvedLocalAgent& resolved, const logging::Logger& logger, const std::string& dir) {
  acp::ProcessConfig config;
  config.id = "agent-check-" + check.provider;
  config.provider_name = check.provider;
  config.logger = logger;
  config.command = resolved.provider.command;
  config.args = resolved.provider.args.value_or(std::vector<std::string>{});
  config.env = resolved.provider.env_vars.value_or(std::vector<std::string>{});
  config.work_dir = dir;
  config.suppress_operational_stderr = true;
  std::shared_ptr<acp::Process> process = acp::Process::NewProcess(config);
  // The result of Stop is dropped: trouble while stopping must not replace the state the probe has
  // found.
  auto stop = [&process] { (void)process->Stop(); };
  if (base::Status st = process->Start(config); !st) {
    stop();
    Fail(check, kLocalAgentFailed, CouldNotStart(agent, st.error()));
    return;
  }
  if (base::Status st = process->Initialize(ctx, acp::ClientInfo{"kelvara", "kelvara", "dev"}); !st) {
    stop();
    SignedOutOr(check, agent, st.error());
    return;
  }
  // Recorded only when name and version are both given, and before the session is opened, so an
  // agent that then proves signed out still carries it.
  if (auto info = process->AgentInfo(); info && !info->name.empty() && !info->version.empty()) {
    check.agent_info = LocalAgentInfo{info->name, info->version};
  }
  if (base::Status st = process->NewSessionWithParams(ctx, dir, {}, std::nullopt); !st) {
    stop();
    SignedOutOr(check, agent, st.error());
    return;
  }
  // Options of other categories are skipped. Should several have the category "model", their
  // values add up in one list and the last one's current value stands. No such option still means
  // ready, with an empty list.
  for (const acp::ConfigOption& option : process->GetConfigOptions().value_or(std::vector<acp::ConfigOption>{})) {
    if (option.category != "model") continue;
    check.current_model = option.current_value.text;
    for (const acp::ConfigOptionValue& v : option.options.items) check.models.push_back({v.value, v.name});
  }
  stop();
  check.state = std::string(kLocalAgentReady);
}

LocalAgentCheck CheckLocalAgent(const base::Context& parent, const LocalAgents& agents,
                                ProgramInstalls* programs, const logging::Logger& logger,
                                const std::string& provider_id) {
  // Dereferenced unchecked, so the id must be a key of the table; CheckLocalAgents passes only ids
  // taken from LocalAgentProviderIDs.
  const LocalAgent& agent = *FindLocalAgent(provider_id);
  LocalAgentCheck check;
  check.provider = provider_id;
  check.name = agent.display;
  auto [ctx, cancel] = base::WithTimeout(parent, kCheckBound);
  auto resolved = ResolveLocalAgent(ctx, agents, programs, provider_id);
  if (!resolved) {
    // Only a LocalAgentError in the chain counts as missing. Other resolve failures, such as an
    // adapter without an installer, are reported as failed with their own text.
    if (FindLocalAgentError(resolved.error()) != nullptr) {
      Fail(check, kLocalAgentMissing,
           agent.display + " is not installed on this machine. Install it, sign in with " + agent.program +
               ", then run kelvara runner start again.");
    } else {
      Fail(check, kLocalAgentFailed, CouldNotStart(agent, resolved.error()));
    }
    cancel();
    return check;
  }
  check.version = ProgramVersion(ctx, resolved->program_path);
  platform::FileSystem& fs = platform::DefaultFileSystem();
  // Serves both as the working directory of the process and as the folder of the session. It is
  // removed after Probe returns, by when the process has been told to stop.
  auto dir = fs.MkdirTemp("", "kelvara-agent-check-*");
  if (!dir) {
    Fail(check, kLocalAgentFailed, CouldNotStart(agent, dir.error()));
    cancel();
    return check;
  }
  Probe(ctx, check, agent, *resolved, logger, *dir);
  (void)fs.RemoveAll(*dir);
  cancel();
  return check;
}

}  // namespace

std::string ProgramVersion(const base::Context& parent, const std::string& path) {
  auto [ctx, cancel] = base::WithTimeout(parent, kVersionBound);
  std::string out;
  base::Status ran = processrun::Run(
      ctx,
      [&out](std::string_view chunk) {
        // Output comes in pieces that may split a line, so it is gathered whole before the newline
        // is sought.
        out += chunk;
        return base::Ok();
      },
      {}, false, path, {"--version"}, "", {});
  cancel();
  // Output printed before a failure is discarded, so "v9" followed by exit code 4 gives an empty
  // version.
  if (!ran) return "";
  // Trimming first keeps leading blank lines from counting as the first line; the second trim
  // removes what stood before the newline. "  v2.0 \n more\n" becomes "v2.0 \n more", then "v2.0
  // ", then "v2.0".
  std::string_view text = base::TrimSpace(out);
  if (std::size_t nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
  return std::string(base::TrimSpace(text));
}

std::vector<LocalAgentCheck> CheckLocalAgents(const base::Context& ctx, const LocalAgents& agents,
                                              std::shared_ptr<ProgramInstalls> programs,
                                              logging::Logger logger) {
  const std::vector<std::string> ids = LocalAgentProviderIDs();
  // Sized before the tasks start, so no slot moves while another task writes.
  std::vector<LocalAgentCheck> checks(ids.size());
  base::TaskGroup tasks;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Each task writes only its own slot.
    tasks.Go([&, i] { checks[i] = CheckLocalAgent(ctx, agents, programs.get(), logger, ids[i]); });
  }
  // The tasks hold references to locals and a raw pointer from `programs`, so they must end before
  // this function returns.
  tasks.Wait();
  return checks;
}

}  // namespace kelvara::acpexec
