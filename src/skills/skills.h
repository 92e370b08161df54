// Agent skills of a workspace: which are installed for which agents, where
// the one of a given name is, and installing one through the pinned
// "skills" installer run by npx.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "platform/http_client.h"

namespace kelvara::skills {

// What one program run printed, and how it ended.
struct RunOutput {
  std::string stdout_text;
  std::string stderr_text;
  base::Status status;
};

// Runs a program to completion in a folder, bound to ctx.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual RunOutput Run(const base::Context& ctx, const std::string& dir, const std::string& name,
                        const std::vector<std::string>& args) const = 0;
};

// The program found on PATH (absolute elements only), with the child
// environment, both streams held whole. Cancelling ctx ends the program's
// whole process tree: npx starts further node and git processes.
std::shared_ptr<Runner> NewExecRunner();

struct InstalledSkill {
  std::string name;
  std::string path;  // the skill's folder
  std::vector<std::string> agents;  // sorted
};

struct ListResult {
  std::vector<InstalledSkill> skills;
};

struct ResolvedSkill {
  std::string name;
  std::string path;  // its SKILL.md
  std::string content;
};

struct InstallResult {
  bool success = false;
  std::string install_ref;
  std::vector<std::string> agents;
  std::string stdout_text;
  std::string stderr_text;
  std::vector<std::string> warnings;  // never filled by this build
  std::vector<InstalledSkill> skills;
};

// What Install gives: the result when the installer was run (also when it
// failed, then with `error` set), and the error alone when nothing ran.
struct InstallOutcome {
  std::optional<InstallResult> result;
  std::optional<base::Error> error;
};

// Holds no mutable state: calls may run at once.
class Service {
 public:
  ListResult ListInstalled(const base::Context& ctx, std::string_view workspace) const;
  base::Result<ResolvedSkill> ResolveSkill(std::string_view workspace, std::string_view name) const;
  InstallOutcome Install(const base::Context& ctx, std::string_view workspace, std::string_view source,
                         std::string_view skill_id, std::string_view provider, bool global) const;

  const std::string& workspace_root() const { return workspace_root_; }
  const std::string& search_api_base() const { return search_api_base_; }
  const std::shared_ptr<platform::HTTPClient>& http_client() const { return http_client_; }

 private:
  friend Service NewService(std::string_view, std::string_view, std::optional<logging::Logger>,
                            std::shared_ptr<platform::HTTPClient>, std::shared_ptr<Runner>);
  Service() = default;

  std::string WorkspacePath(std::string_view workspace) const;

  std::string workspace_root_;
  // Configuration only: no operation of this build reads the catalogue.
  std::string search_api_base_;
  logging::Logger logger_;
  std::shared_ptr<platform::HTTPClient> http_client_;
  std::shared_ptr<Runner> runner_;
};

// Every argument may be empty: the default logger, a client with a 20 s
// time-out and the exec runner then stand in; root and base are trimmed,
// and the base loses a trailing "/".
Service NewService(std::string_view workspace_root = {}, std::string_view search_api_base = {},
                   std::optional<logging::Logger> logger = std::nullopt,
                   std::shared_ptr<platform::HTTPClient> http_client = nullptr,
                   std::shared_ptr<Runner> runner = nullptr);

// Exposed for tests.
namespace internal {
inline constexpr std::string_view kDefaultSearchAPIBase = "https://skills.sh/api";
inline constexpr std::string_view kInstallerPackage = "skills@1.4.1";
inline constexpr size_t kMaxResponseOutput = 12000;

std::string SkillNameFromContent(std::string_view content, std::string_view fallback);
std::string TrimForResponse(std::string_view text);
base::Result<std::string> BuildInstallRef(std::string_view source, std::string_view skill_id);
std::vector<std::string> ResolveInstallAgents(std::string_view provider);
std::vector<std::string> InstallArgs(const std::string& ref, const std::vector<std::string>& agents,
                                     bool global);
const std::vector<std::pair<std::string_view, std::string_view>>& ProviderSkillAgents();
const std::vector<std::pair<std::string_view, std::string_view>>& AgentSkillFolders();
const std::vector<std::string>& WorkspaceSkillDirectoryNames();
const std::vector<std::string>& HomeSkillDirectoryNames();
}  // namespace internal

}  // namespace kelvara::skills
