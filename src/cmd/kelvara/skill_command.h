// `kelvara skill`: prints the skills that ship inside the executable, and
// installs them into a project or the home folder where agent programs
// look for skills.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/kelvara/services.h"

namespace kelvara::cmd {

// A read-only file tree: paths below "skills/" ("skills/kelvara/SKILL.md")
// to their bytes; folders are implied by the paths.
using EmbeddedTree = std::map<std::string, std::string, std::less<>>;

// The skills compiled into this build; empty while none are embedded, so
// that each of them answers as missing.
const EmbeddedTree& BuiltinSkills();

inline constexpr std::string_view kSkillInstallMarker =
    "<!-- Installed by `kelvara skill install`. Run it again to update this skill. -->";

struct SkillDeps {
  const EmbeddedTree* tree = &BuiltinSkills();
  std::function<base::Result<std::string>()> home_dir;  // the user's home folder
};
SkillDeps DefaultSkillDeps();

// Status 0, or 2 with the error's text on standard error.
int SkillExit(const Words& words, const Stdio& stdio, const SkillDeps& deps);

}  // namespace kelvara::cmd
