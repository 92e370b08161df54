// Sandbox skill conformance: each skill-reading agent program, started with
// its placeholder sign-in in a private listing home, must list every
// sandbox skill and none of the skills kept inside a sandbox skill's folder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentprograms/installer.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kelvara::acpexec {

// One skill as an agent lists it; absent `enabled` counts as enabled.
struct ListedSkill {
  std::string name;
  std::optional<bool> enabled;

  static constexpr auto JsonFields() {
    using T = ListedSkill;
    return base::JsonRecord("acpexec.ListedSkill", base::JsonField("name", &T::name),
                            base::JsonField("enabled", &T::enabled, base::kOmitEmpty));
  }
};

using SkillLister = std::function<base::Result<std::vector<std::string>>(
    const base::Context& ctx, const agentprograms::Installer& installer, const std::vector<std::string>& env,
    const std::string& work_dir, const agentprograms::Installation& installation, const std::string& source_sha)>;

// The base names of the folders, below the skill folders' own top, that
// hold an entry named "SKILL.*"; duplicates kept.
base::Result<std::vector<std::string>> NestedSkillNames(const std::vector<std::string>& skill_dirs);
base::Status CheckSkillListing(std::string_view program, const std::vector<std::string>& listed,
                               const std::vector<std::string>& nested);
std::vector<std::string> SandboxSkillConformanceEnvironment(std::string_view user_home, std::string_view listing_home,
                                                            std::string_view node_dir, std::string_view registry_url,
                                                            std::string_view network_url);

// Parsers of the agents' listings. A line parser answers none for a line
// that is not the awaited one.
std::optional<std::vector<std::string>> ClaudeCodeInitSkills(std::string_view line);
// The awaited Codex answer (id 1): its names, or the failure it carries.
std::optional<base::Result<std::vector<std::string>>> CodexSkillsListNames(std::string_view line);
base::Result<std::vector<std::string>> GrokInspectSkillNames(std::string_view output);
base::Result<std::vector<std::string>> CopilotSkillListNames(std::string_view output);
// The three request lines Codex's app server is given.
std::string CodexSkillsRequests(const std::string& work_dir, const std::string& source_sha);

base::Result<std::vector<std::string>> ClaudeCodeSkills(const base::Context& ctx,
                                                        const agentprograms::Installer& installer,
                                                        const std::vector<std::string>& env,
                                                        const std::string& work_dir,
                                                        const agentprograms::Installation& installation,
                                                        const std::string& source_sha);
base::Result<std::vector<std::string>> CodexSkills(const base::Context& ctx,
                                                   const agentprograms::Installer& installer,
                                                   const std::vector<std::string>& env, const std::string& work_dir,
                                                   const agentprograms::Installation& installation,
                                                   const std::string& source_sha);
base::Result<std::vector<std::string>> CopilotCLISkills(const base::Context& ctx,
                                                        const agentprograms::Installer& installer,
                                                        const std::vector<std::string>& env,
                                                        const std::string& work_dir,
                                                        const agentprograms::Installation& installation,
                                                        const std::string& source_sha);
base::Result<std::vector<std::string>> GrokBuildSkills(const base::Context& ctx,
                                                       const agentprograms::Installer& installer,
                                                       const std::vector<std::string>& env,
                                                       const std::string& work_dir,
                                                       const agentprograms::Installation& installation,
                                                       const std::string& source_sha);

// Runs the program as a managed process tree for at most 45 s and hands
// each line of its standard output to `matcher` until it accepts one;
// `input`, when given, is written to its standard input once.
base::Result<bool> ConformanceReadUntil(const base::Context& ctx, const std::string& program,
                                        const std::vector<std::string>& args, const std::string& work_dir,
                                        const std::vector<std::string>& env, const std::optional<std::string>& input,
                                        const std::function<bool(std::string_view)>& matcher);

}  // namespace kelvara::acpexec
