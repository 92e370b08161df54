/*
 * Describes the agent programs a user may have installed on their own machine and words the errors
 * about them. A fixed table maps provider ids to display names, programs and arguments; the name
 * list and the sign-in error are built from it. A separate step looks through an npm command shim
 * for the real program behind it. Lookups answer with null or the unchanged input when nothing
 * fits, so callers can pass in ids, paths and errors that have no local agent.
 */
#include "runnertool/acpexec/device_agents.h"

#include <algorithm>
#include <map>

#include "base/filepath.h"
#include "platform/file_system.h"
#include "platform/user_dirs.h"
#include "providers/acp/classified_error.h"

namespace kelvara::acpexec {

KV_JSON_DEFINE(LocalAgentInfo);
KV_JSON_DEFINE(LocalAgentModel);
KV_JSON_DEFINE(LocalAgentCheck);

namespace {

// Allocated once and never freed, so the pointers FindLocalAgent hands out stay valid until the
// process ends.
const std::map<std::string, LocalAgent, std::less<>>& Table() {
  static const auto* table = new std::map<std::string, LocalAgent, std::less<>>{
      {"claude-acp", {"Claude Code", "claude", "claude-agent-acp", "CLAUDE_CODE_EXECUTABLE", {}}},
      {"codex-acp", {"Codex", "codex", "codex-acp", "CODEX_PATH", {}}},
      {"grok-build", {"Grok Build", "grok", "", "", {"agent", "--no-leader", "stdio"}}},
      {"github-copilot-cli", {"Copilot CLI", "copilot", "", "", {"--acp", "--stdio"}}},
      {"antigravity-cli", {"Google Antigravity", "agy", "", "", {"acp", "--process-per-session"}}},
  };
  return *table;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // Changes ASCII letters alone, independent of the locale; other bytes pass through untouched.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// The part of the last element from its last "." on, lower-cased.
std::string Extension(std::string_view path) {
  const std::string last = base::filepath::Base(path);
  const std::size_t dot = last.rfind('.');
  return dot == std::string::npos ? "" : Lower(std::string_view(last).substr(dot));
}

// The capture of the last `"%dp0%\<chars without " or %>"` in `text`.
std::optional<std::string> LastShimTarget(std::string_view text) {
  static constexpr std::string_view kLead = "\"%dp0%\\";
  std::optional<std::string> last;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find(kLead, from);
    if (at == std::string_view::npos) return last;
    std::size_t start = at + kLead.size();
    // Stops at a quote or a percent sign, whichever comes first. Only a closing quote after at
    // least one character makes a target; otherwise the search goes on one character further. With
    // "%dp0%\node.exe" followed by "%dp0%\bin\tool.exe" the result is bin\tool.exe.
    std::size_t end = text.find_first_of("\"%", start);
    if (end != std::string_view::npos && end > start && text[end] == '"') {
      last = std::string(text.substr(start, end - start));
      from = end + 1;
    } else {
      from = at + 1;
    }
  }
}

}  // namespace

base::Error MakeLocalAgentError(std::string message) {
  // Takes its copy of the text before the next statement moves the message away.
  auto detail = std::make_shared<const LocalAgentError>(message);
  return base::Error::WithDetail(
      std::move(message), std::shared_ptr<const runnerservices::DeviceAgentUnavailable>(detail));
}

const LocalAgentError* FindLocalAgentError(const base::Error& err) {
  // The detail is stored under its base type, so it is looked up that way and then cast back. The
  // result is null for an error without it or with another kind of detail.
  return dynamic_cast<const LocalAgentError*>(
      runnerservices::FindCapability<runnerservices::DeviceAgentUnavailable>(err));
}

const LocalAgent* FindLocalAgent(std::string_view provider_id) {
  auto it = Table().find(provider_id);
  return it == Table().end() ? nullptr : &it->second;
}

std::vector<std::string> LocalAgentProviderIDs() {
  std::vector<std::string> ids;
  for (const auto& [id, agent] : Table()) ids.push_back(id);
  return ids;  // the map keeps byte order
}

base::Result<std::string> LocalAgents::LookPath(std::string_view name) const {
  // A lookup function that is set replaces the platform's search entirely; its failure is returned
  // and not tried again.
  if (look_path) return look_path(name);
  return platform::LookPath(name);
}

std::string LocalAgentNames() {
  std::vector<std::string> names;
  // Spelled out because the table's byte order would put antigravity-cli first. The result reads
  // "Claude Code, Codex, Grok Build, Copilot CLI or Google Antigravity".
  for (std::string_view id : {"claude-acp", "codex-acp", "grok-build", "github-copilot-cli", "antigravity-cli"}) {
    if (const LocalAgent* agent = FindLocalAgent(id)) names.push_back(agent->display);
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

// Returns the given path whenever a step fails: another extension, an unreadable shim, no target
// in it, or a target that isn't an existing regular .exe file.
std::string NpmShimProgram(const std::string& path) {
  const std::string ext = Extension(path);
  if (ext != ".cmd" && ext != ".bat") return path;
  auto text = platform::DefaultFileSystem().ReadFile(path);
  if (!text) return path;
  std::optional<std::string> target = LastShimTarget(*text);
  if (!target) return path;
  // Shims write Windows separators; with slashes the target can be joined to the shim's folder as
  // a relative path.
  std::replace(target->begin(), target->end(), '\\', '/');
  const std::string program = base::filepath::Join({base::filepath::Dir(path), *target});
  // A shim that runs a script names node.exe, and starting that without the script would not start
  // the agent.
  if (Extension(program) != ".exe" || Lower(base::filepath::Base(program)) == "node.exe") return path;
  auto info = platform::DefaultFileSystem().Stat(program);
  if (!info || !info->IsRegular()) return path;
  return program;
}

// Rewrites just one case: on a device runner, a known agent whose error is classified as
// authentication_required. For grok-build the text begins "Grok Build is not signed in on this
// machine. Sign in with grok". Other errors come back as they were.
base::Error LocalAgentFailure(bool device_runner, std::string_view provider_id, base::Error err) {
  if (!device_runner) return err;
  const LocalAgent* agent = FindLocalAgent(provider_id);
  if (agent == nullptr) return err;
  const auto* classified = base::As<acp::ClassifiedError>(err);
  if (classified == nullptr || classified->normalized.name != "authentication_required") return err;
  return MakeLocalAgentError(agent->display + " is not signed in on this machine. Sign in with " +
                             agent->program + ", then send again.");
}

}  // namespace kelvara::acpexec
