/*
 * Answers the AgentPrograms interface from the agentprograms catalogue, with no means of
 * installing anything. One helper flattens catalogue entries into the command's own AgentProgram
 * records, and an environment is filtered by variable name against a fixed list and two prefixes.
 * A request for an installer, or for a registered native-state writer, comes back as one of two
 * shared error objects. A single object without state serves the whole process.
 */
#include "cmd/kelvara/agent_programs.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "agentprograms/program_catalog.h"
#include "agentprograms/signin_material.h"

namespace kelvara::cmd {
namespace {

// What an install may pass on to npm, Node.js and archive tools: the
// platform's basics, proxies and certificate settings, locale and npm
// configuration; never credentials.
constexpr std::array<std::string_view, 27> kInstallVariables = {
    "PATH",         "HOME",         "TMPDIR",
    "LANG",         "TMP",          "TEMP",
    "WINDIR",       "APPDATA",      "COMSPEC",
    "PATHEXT",      "HOMEPATH",     "HOMEDRIVE",
    "SYSTEMROOT",   "PROGRAMDATA",  "SYSTEMDRIVE",
    "USERPROFILE",  "LOCALAPPDATA", "PROGRAMFILES",
    "PROGRAMFILES(X86)", "PROCESSOR_ARCHITECTURE", "HTTP_PROXY",
    "HTTPS_PROXY",  "ALL_PROXY",    "NO_PROXY",
    "NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "SSL_CERT_DIR",
};
// Entries here and in the list above must be upper case: the name is upper-cased before it is
// compared, so a lower-case entry could not match.
constexpr std::array<std::string_view, 2> kInstallPrefixes = {"LC_", "NPM_CONFIG_"};

std::string Upper(std::string_view s) {
  std::string out(s);
  // std::toupper is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes; hence the cast.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Ignores case: npm_config_registry becomes NPM_CONFIG_REGISTRY and passes by its prefix, while
// OPENAI_API_KEY matches neither table.
bool InstallVariable(std::string_view name) {
  const std::string upper = Upper(name);
  auto same = [&](std::string_view v) { return upper == v; };
  if (std::ranges::any_of(kInstallVariables, same)) return true;
  return std::ranges::any_of(kInstallPrefixes,
                             [&](std::string_view p) { return upper.starts_with(p); });
}

AgentProgram Summary(const agentprograms::Program& p) {
  return AgentProgram{.name = p.name,
                      .kind = p.kind,
                      .version = p.version,
                      .lockfile_sha256 = p.lockfile_sha256,
                      .display_name = p.definition.display};
}

class BuiltinPrograms final : public AgentPrograms {
 public:
  std::vector<AgentProgram> Catalog() const override {
    std::vector<AgentProgram> out;
    for (const agentprograms::Program& p : agentprograms::Catalog()) out.push_back(Summary(p));
    return out;
  }

  std::optional<std::pair<AgentProgram, AgentProgram>> ProviderPrograms(
      std::string_view provider) const override {
    auto programs = agentprograms::ProviderPrograms(provider);
    if (!programs) return std::nullopt;
    // Callers rely on this order: the adapter first, the command-line program second.
    return std::pair{Summary(programs->adapter), Summary(programs->cli)};
  }

  std::vector<std::string> InstallEnvironment(
      const std::vector<std::string>& env) const override {
    std::vector<std::string> out;
    for (const std::string& entry : env) {
      // Only the first '=' ends the name, so a value may hold more of them. An entry without one
      // is dropped.
      const size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      // The entry is copied as it came, so spelling, order and duplicates survive the filter.
      if (InstallVariable(std::string_view(entry).substr(0, eq))) out.push_back(entry);
    }
    return out;
  }

  base::Result<std::unique_ptr<ProgramInstaller>> NewInstaller(
      std::string, std::vector<std::string>, logging::Logger) const override {
    return base::Unexpected(ErrAgentProgramsUnavailable());
  }

  base::Result<std::string> GrokAuthProviderOutput(const base::Time& now) const override {
    return agentprograms::GrokAuthProviderOutput(now);
  }

  base::Status WithNativeDescendantWriter(
      std::string_view dir, std::string_view token,
      const std::function<base::Status()>& fn) const override {
    // Without a writer registry a requested registration cannot be honoured;
    // running unregistered would let the descendant's state go unowned.
    if (!dir.empty() || !token.empty()) return base::Unexpected(ErrNativeStateUnavailable());
    return fn();
  }
};

}  // namespace

const base::Error& ErrAgentProgramsUnavailable() {
  // Built on the first call and kept, so the returned reference stays valid for later comparisons.
  static const base::Error err("the agent programs are not available in this build");
  return err;
}

const base::Error& ErrNativeStateUnavailable() {
  static const base::Error err("native_state_unavailable");
  return err;
}

std::shared_ptr<const AgentPrograms> BuiltinAgentPrograms() {
  static const auto programs = std::make_shared<const BuiltinPrograms>();
  return programs;
}

}  // namespace kelvara::cmd
