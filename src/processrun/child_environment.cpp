/*
 * Builds the list of entries for a child process by walking a base list and then the extra lists,
 * leaving out reserved names and merging repeated ones. Two constant tables hold the reserved
 * names, and both the predicates and the merge fold a name to upper case before searching them.
 * The merge works on local data alone, so its result depends only on its arguments.
 * RunnerEnvironment reads the process environment and is the usual source of the base list.
 */
#include "processrun/child_environment.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <unordered_map>

#include "platform/environment.h"

namespace kelvara::processrun {
namespace {

// Entries must be spelled in upper case, because the lookup compares them exactly with an
// upper-cased name. The array size has to follow the list: too small does not compile, and too
// large leaves empty names at the end.
constexpr std::array<std::string_view, 27> kPrivateRunnerVariables = {
    "KELVARA_ENV",
    "KELVARA_DATA_DIR",
    "KELVARA_RUNNER_ID",
    "KELVARA_RUNNER_TOKEN",
    "KELVARA_SECRETS_KEYS",
    "KELVARA_ENGINE_WS_URL",
    "KELVARA_GITHUB_APP_ID",
    "KELVARA_RUNNER_VERSION",
    "KELVARA_RUNNER_LOG_PATH",
    "KELVARA_GITHUB_CLIENT_ID",
    "KELVARA_ENGINE_PUBLIC_URL",
    "KELVARA_GITHUB_PRIVATE_KEY",
    "KELVARA_RUNNER_PROCESS_KEY",
    "KELVARA_GITHUB_CALLBACK_URL",
    "KELVARA_SOURCE_APP_BASE_URL",
    "KELVARA_SOURCE_STATE_SECRET",
    "KELVARA_GITHUB_CLIENT_SECRET",
    "KELVARA_RUNTIME_TEMPLATE_REF",
    "KELVARA_RUNNER_ARTIFACT_PATH",
    "KELVARA_RUNNER_STDOUT_ERRORS",
    "KELVARA_RUNTIME_BUNDLE_SHA256",
    "KELVARA_RUNNER_WORKSPACES_ROOT",
    "KELVARA_GITHUB_PRIVATE_KEY_PATH",
    "KELVARA_RUNTIME_STARTUP_CONTRACT",
    "KELVARA_RUNNER_PROCESS_INSTANCE_ID",
    "KELVARA_RUNTIME_PROJECTION_CONTRACT",
    "KELVARA_E2B_RUNTIME_ARTIFACT_DIRECTORY",
};

constexpr std::array<std::string_view, 6> kNativeLauncherVariables = {
    "KELVARA_NATIVE_PROVIDER",
    "KELVARA_NATIVE_RUNNER_PID",
    "KELVARA_NATIVE_WRITER_TOKEN",
    "KELVARA_NATIVE_PROGRAMS_ROOT",
    "KELVARA_NATIVE_WRITER_DIRECTORY",
    "KELVARA_NATIVE_OBSERVATION_DIRECTORY",
};

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Folds ASCII letters only, so the result does not depend on the locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& names, std::string_view upper) {
  return std::find(names.begin(), names.end(), upper) != names.end();
}

}  // namespace

bool IsPrivateRunnerVariable(std::string_view name) {
  return Contains(kPrivateRunnerVariables, Upper(name));
}

bool IsNativeLauncherVariable(std::string_view name) {
  return Contains(kNativeLauncherVariables, Upper(name));
}

std::vector<std::string> RunnerEnvironment() { return platform::ProcessEnvironment().List(); }

std::vector<std::string> ChildEnvironmentOf(
    const std::vector<std::string>& base,
    std::span<const std::vector<std::string>* const> extras) {
  std::vector<std::string> out;
  std::unordered_map<std::string, std::size_t> index;
  auto add = [&](const std::vector<std::string>& list, bool from_base) {
    for (const std::string& entry : list) {
      const std::size_t eq = entry.find('=');
      if (eq == std::string::npos || eq == 0) {
        out.push_back(entry);
        continue;
      }
      // Filtering ignores case; merging does not, since on this platform
      // http_proxy and HTTP_PROXY are two variables and tools read both.
      std::string name = entry.substr(0, eq);
      const std::string upper = Upper(name);
      if (Contains(kPrivateRunnerVariables, upper)) continue;
      if (from_base && Contains(kNativeLauncherVariables, upper)) continue;
      // The index maps a name to its slot in the output. With base PATH=A, HOME=/h the slots are 0
      // and 1, so a later PATH=B finds slot 0 and replaces the text there, giving PATH=B, HOME=/h.
      auto [it, fresh] = index.try_emplace(std::move(name), out.size());
      if (fresh) {
        out.push_back(entry);
      } else {
        out[it->second] = entry;
      }
    }
  };
  add(base, true);
  for (const std::vector<std::string>* extra : extras) {
    if (extra != nullptr) add(*extra, false);
  }
  return out;
}

}  // namespace kelvara::processrun
