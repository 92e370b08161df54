/*
 * Turns the words after `kelvara skill` into printed text or installed folders. SkillExit answers
 * help and turns any error into status 2; RunSkill chooses between printing and installing. An
 * install resolves its root folder, then checks each skill and both of its places before the first
 * write. Each skill is built in a temporary folder and renamed into .agents/skills, and
 * .claude/skills gets a link to it or a second copy. The marker line put into SKILL.md lets a
 * later run recognise a copy as its own.
 */
#include "cmd/kelvara/skill_command.h"

#include <fmt/format.h>

#include <array>

#include "base/filepath.h"
#include "cmd/kelvara/command_output.h"
#include "platform/file_system.h"
#include "platform/user_dirs.h"
#include "platform/working_dir.h"

namespace kelvara::cmd {

namespace {

// The first entry is printed when no name is given. A folder of the tree that is not listed here
// is neither printed nor installed. kSkillUsage spells the names out by hand, so a change here
// needs one there.
constexpr std::array<std::string_view, 3> kSkills = {"kelvara", "kelvara-automation", "kelvara-factory"};

constexpr std::string_view kSkillUsage =
    "kelvara skill [kelvara|kelvara-automation|kelvara-factory]\n"
    "                                 Print a skill: kelvara teaches an agent the kelvara tools, "
    "kelvara-automation automations,\n"
    "                                 kelvara-factory the factory format\n"
    "kelvara skill install [kelvara|kelvara-automation|kelvara-factory] --project [folder] | --user\n"
    "                                 Install it, or all of them, in .agents/skills, linked from "
    ".claude/skills\n";

base::Error Refusal(std::string message) { return MakeCommandRefusal(std::move(message)); }

platform::FileSystem& FS() { return platform::DefaultFileSystem(); }

// One embedded skill: its name and the prefix of its files in the tree.
struct SkillFolder {
  std::string name;
  std::string prefix;  // "skills/<name>/"
};

// The name is checked against kSkills before the tree, so an unlisted folder is refused even if
// the tree holds it. Success also promises that the skill's SKILL.md exists, which PrintSkill
// relies on when it uses find() unchecked.
base::Result<SkillFolder> FindSkill(const EmbeddedTree& tree, std::string_view name) {
  bool known = false;
  for (std::string_view s : kSkills) known = known || s == name;
  if (!known) {
    return base::Unexpected(Refusal(fmt::format("kelvara skill has no skill named {}; it prints and installs {}.",
                                                name, fmt::join(kSkills, ", "))));
  }
  // The closing slash keeps neighbours apart: "skills/kelvara" would also match
  // "skills/kelvara-automation/SKILL.md".
  SkillFolder folder{std::string(name), "skills/" + std::string(name) + "/"};
  if (!tree.contains(folder.prefix + "SKILL.md")) {
    const base::Error missing = base::MakePathError("open", folder.prefix + "SKILL.md", base::ErrNotExist());
    return base::Unexpected(base::Error::WithDetail(
        fmt::format("the {} skill is missing from this kelvara: {}", name, missing.Text()),
        CommandRefusal{fmt::format("the {} skill is missing from this kelvara: {}", name, missing.Text())},
        {missing}));
  }
  return folder;
}

// Reads the words left after `install` and the optional name. `--user` must stand alone;
// `--project` takes at most one folder and means the working directory without one. A second word
// that starts with a dash is refused and not taken for a folder.
base::Result<std::string> SkillRoot(const Words& words, const SkillDeps& deps) {
  if (words.size() == 1 && words[0] == "--user") {
    auto home = deps.home_dir();
    if (!home) {
      return base::Unexpected(
          Refusal(fmt::format("This machine names no home folder for the skill: {}", home.error().Text())));
    }
    return *home;
  }
  if (!words.empty() && words[0] == "--project" &&
      (words.size() == 1 || (words.size() == 2 && !words[1].starts_with("-")))) {
    const std::string word = words.size() == 2 ? words[1] : ".";
    std::string absolute = word;
    if (!base::filepath::IsAbs(word)) {
      auto wd = platform::Getwd();
      if (!wd) {
        return base::Unexpected(
            Refusal(fmt::format("The project folder {} cannot be resolved: {}", word, wd.error().Text())));
      }
      absolute = base::filepath::Join({*wd, word});
    } else {
      absolute = base::filepath::Clean(word);
    }
    auto info = FS().Stat(absolute);
    if (!info || !info->IsDir()) {
      return base::Unexpected(Refusal(fmt::format("The project folder {} does not exist.", absolute)));
    }
    return absolute;
  }
  return base::Unexpected(Refusal("kelvara skill install takes --project [folder] or --user."));
}

// Lets an install go on when target is absent or came from an earlier install. Lstat looks at the
// entry itself, so a link whose destination is gone still counts as present and is judged by its
// text.
base::Status RequireOursOrAbsent(const std::string& target, std::string_view name, std::string_view link) {
  auto info = FS().Lstat(target);
  if (!info) {
    if (base::Is(info.error(), base::ErrNotExist())) return base::Ok();
    return base::Unexpected(
        Refusal(fmt::format("The skill folder {} cannot be read: {}", target, info.error().Text())));
  }
  bool ours = false;
  if (info->type == platform::FileType::kSymlink) {
    auto points = FS().ReadLink(target);
    ours = points && *points == link;
  } else if (auto text = FS().ReadFile(base::filepath::Join({target, "SKILL.md"}))) {
    // The marker has to fill a whole line. A folder without a readable SKILL.md, or a plain file
    // in its place, leaves ours false and is refused.
    ours = text->find("\n" + std::string(kSkillInstallMarker) + "\n") != std::string::npos;
  }
  if (ours) return base::Ok();
  return base::Unexpected(Refusal(fmt::format(
      "{} holds a skill named {} that `kelvara skill install` did not write; it stays as it is, and nothing "
      "was installed.",
      target, name)));
}

// The top-level SKILL.md gets the marker after its front matter's closing
// line; one whose front matter never closes stays unmarked.
std::string Marked(std::string text) {
  // The newline before the dashes keeps the opening line from matching. In "---\nname:
  // f\n---\nfactories\n" the match is at 11 and the marker goes in at 16, right before factories.
  const std::size_t at = text.find("\n---\n");
  if (at != std::string::npos) text.insert(at + 5, std::string(kSkillInstallMarker) + "\n");
  return text;
}

base::Status CopySkill(const EmbeddedTree& tree, const SkillFolder& folder, const std::string& into) {
  // The map is sorted, so the files of one skill lie side by side, starting at the first key not
  // below the prefix.
  for (auto it = tree.lower_bound(folder.prefix); it != tree.end() && it->first.starts_with(folder.prefix); ++it) {
    const std::string rel = it->first.substr(folder.prefix.size());
    const std::string path = base::filepath::Join({into, rel});
    KV_RETURN_IF_ERROR(FS().MkdirAll(base::filepath::Dir(path), 0755));
    KV_RETURN_IF_ERROR(FS().WriteFile(path, rel == "SKILL.md" ? Marked(it->second) : it->second, 0644));
  }
  return base::Ok();
}

// Replaces target as a whole: the new copy is finished beside it, the old one is renamed aside,
// the new one is renamed into place and the old one is deleted. A failure before the renames
// leaves target untouched.
base::Status WriteSkill(const EmbeddedTree& tree, const std::string& target, const SkillFolder& folder) {
  const std::string parent = base::filepath::Dir(target);
  if (base::Status st = FS().MkdirAll(parent, 0755); !st) {
    return base::Unexpected(
        Refusal(fmt::format("The skill folder {} cannot be made: {}", parent, st.error().Text())));
  }
  const auto unwritable = [&](const base::Error& err) {
    return base::Unexpected(Refusal(fmt::format("The skill cannot be written in {}: {}", parent, err.Text())));
  };
  // Made in the same parent as target, so that the renames below stay within one folder and need
  // no copying.
  auto tmp = FS().MkdirTemp(parent, "." + base::filepath::Base(target) + ".*");
  if (!tmp) return unwritable(tmp.error());
  struct RemoveOnReturn {
    std::string path;
    ~RemoveOnReturn() { (void)FS().RemoveAll(path); }
  } remove_tmp{*tmp};
  if (base::Status st = CopySkill(tree, folder, *tmp); !st) return unwritable(st.error());
  // Temporary folders are usually private to their owner, and the mode travels with the rename, so
  // it is widened before the swap.
  if (base::Status st = FS().Chmod(*tmp, 0755); !st) return unwritable(st.error());

  const auto unreplaceable = [&](const base::Error& err) {
    return base::Unexpected(Refusal(fmt::format("The skill in {} cannot be replaced: {}", target, err.Text())));
  };
  // A sibling of the temporary folder and not a child, so that RemoveOnReturn does not delete the
  // old copy along with it.
  const std::string previous = *tmp + ".previous";
  // The old folder has to move away first, because a rename does not replace a folder that has
  // files in it. A missing target just means a first install.
  if (base::Status st = FS().Rename(target, previous); !st && !base::Is(st.error(), base::ErrNotExist())) {
    return unreplaceable(st.error());
  }
  // If the new copy cannot take its place, the old one is renamed back; the error reported is that
  // of the failed swap.
  if (base::Status st = FS().Rename(*tmp, target); !st) {
    (void)FS().Rename(previous, target);
    return unreplaceable(st.error());
  }
  return FS().RemoveAll(previous);
}

// Works in two passes. The first finds every skill and checks its two places without writing, so a
// foreign folder at the third name stops the install before the first is written. An error in the
// second pass leaves the skills already written in place.
base::Status InstallSkills(const EmbeddedTree& tree, const std::string& root, const std::vector<std::string>& names,
                           const Stdio& stdio) {
  struct Planned {
    SkillFolder folder;
    std::string main, entry, link;
  };
  std::vector<Planned> plan;
  for (const std::string& name : names) {
    KV_ASSIGN_OR_RETURN(SkillFolder folder, FindSkill(tree, name));
    // The link is relative to the folder it sits in: two steps up from .claude/skills is the root,
    // so it still resolves after the whole root is moved.
    Planned p{std::move(folder), base::filepath::Join({root, ".agents", "skills", name}),
              base::filepath::Join({root, ".claude", "skills", name}),
              base::filepath::Join({"..", "..", ".agents", "skills", name})};
    KV_RETURN_IF_ERROR(RequireOursOrAbsent(p.main, name, p.link));
    KV_RETURN_IF_ERROR(RequireOursOrAbsent(p.entry, name, p.link));
    plan.push_back(std::move(p));
  }
  for (const Planned& p : plan) {
    KV_RETURN_IF_ERROR(WriteSkill(tree, p.main, p.folder));
    std::string how = "copied it";
    auto info = FS().Lstat(p.entry);
    auto points = info && info->type == platform::FileType::kSymlink ? FS().ReadLink(p.entry)
                                                                      : base::Result<std::string>(std::string());
    if (points && info && info->type == platform::FileType::kSymlink && *points == p.link) {
      how = "linked it";
    } else {
      const std::string parent = base::filepath::Dir(p.entry);
      if (base::Status st = FS().MkdirAll(parent, 0755); !st) {
        return base::Unexpected(
            Refusal(fmt::format("The skill folder {} cannot be made: {}", parent, st.error().Text())));
      }
      // Only an absent entry is linked. If linking fails, or the entry is a copy from an earlier
      // run, a full copy is written and the message says copied.
      if (!info && base::Is(info.error(), base::ErrNotExist()) && FS().Symlink(p.link, p.entry)) {
        how = "linked it";
      } else {
        KV_RETURN_IF_ERROR(WriteSkill(tree, p.entry, p.folder));
      }
    }
    KV_RETURN_IF_ERROR(WriteString(
        stdio.out, fmt::format("Installed the {} skill in {}, where Codex, Copilot CLI and Grok Build read it, and "
                               "{} to {} for Claude Code.\n",
                               p.folder.name, p.main, how, p.entry)));
  }
  return base::Ok();
}

base::Status PrintSkill(const EmbeddedTree& tree, std::string_view name, const Stdio& stdio) {
  KV_ASSIGN_OR_RETURN(const SkillFolder folder, FindSkill(tree, name));
  return WriteString(stdio.out, tree.find(folder.prefix + "SKILL.md")->second);
}

// After `install`, a word without a leading dash is the skill's name: `install kelvara --user`
// leaves the root words {--user}, while `install --user` keeps all three names. The root is
// resolved before the name is looked up, so a bad folder is reported ahead of an unknown skill.
base::Status RunSkill(const Words& words, const Stdio& stdio, const SkillDeps& deps) {
  const EmbeddedTree& tree = *deps.tree;
  if (words.empty()) return PrintSkill(tree, kSkills[0], stdio);
  if (words[0] == "install") {
    std::vector<std::string> names(kSkills.begin(), kSkills.end());
    auto root_words = Words(words.begin() + 1, words.end());
    if (words.size() >= 2 && !words[1].starts_with("-")) {
      names = {words[1]};
      root_words = Words(words.begin() + 2, words.end());
    }
    KV_ASSIGN_OR_RETURN(const std::string root, SkillRoot(root_words, deps));
    return InstallSkills(tree, root, names, stdio);
  }
  if (words.size() == 1) return PrintSkill(tree, words[0], stdio);
  return base::Unexpected(Refusal(
      "kelvara skill [name] prints a skill; `kelvara skill install [name] --project [folder]` or `--user` "
      "installs it."));
}

}  // namespace

// Built on the first call and never freed, so the reference stays valid until the process ends,
// also for code that runs during exit.
const EmbeddedTree& BuiltinSkills() {
  static const EmbeddedTree* const tree = [] {
    auto* files = new EmbeddedTree();
    for (const EmbeddedFile& f : EmbeddedSkillFiles()) files->emplace("skills/" + std::string(f.path), f.data);
    return files;
  }();
  return *tree;
}

SkillDeps DefaultSkillDeps() {
  return SkillDeps{.tree = &BuiltinSkills(), .home_dir = [] { return platform::UserHomeDir(); }};
}

int SkillExit(const Words& words, const Stdio& stdio, const SkillDeps& deps) {
  if (words.size() == 1 && (words[0] == "--help" || words[0] == "-h")) {
    (void)WriteString(stdio.out, kSkillUsage);
    return 0;
  }
  if (base::Status st = RunSkill(words, stdio, deps); !st) {
    (void)WriteString(stdio.err, st.error().Text() + "\n");
    return 2;
  }
  return 0;
}

}  // namespace kelvara::cmd
