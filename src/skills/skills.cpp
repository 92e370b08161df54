/*
 * Lists the skills in a workspace's agent folders, finds one by name and installs one by running
 * npx. All three choose their folder through WorkspacePath, and both listing and lookup take names
 * from SkillNameFromContent. The table of agent folders drives the listing and also the second,
 * scanning pass of a lookup. An install builds and checks a reference, maps the provider to
 * agents, hands the arguments to the Runner and then lists the workspace again, so its result
 * shows what is on disk. A Service is set up once by NewService, and its operations are const.
 */
#include "skills/skills.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "base/filepath.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "platform/file_system.h"
#include "platform/user_dirs.h"
#include "platform/working_dir.h"
#include "processrun/run.h"

namespace kelvara::skills {
namespace {

namespace filepath = base::filepath;
using base::Unexpected;

// Has to match the spelling in both tables below: ResolveInstallAgents compares table entries with
// it to avoid naming this agent twice.
constexpr std::string_view kUniversalAgent = "universal";
// Compared with the folder column of AgentSkillFolders, so a change here without one there would
// end the preference for the shared copy in listings.
constexpr std::string_view kSharedSkillFolder = ".agents/skills";
constexpr std::string_view kSkillFile = "SKILL.md";

// Copies the trimmed view into a string of its own, so the result does not depend on the
// argument's storage.
std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

class ExecRunner final : public Runner {
 public:
  RunOutput Run(const base::Context& ctx, const std::string& dir, const std::string& name,
                const std::vector<std::string>& args) const override {
    RunOutput out;
    // Each callback appends to a string inside `out` by reference, so it may be used only while
    // this call is running. It accepts every chunk; the size is cut later, by TrimForResponse.
    auto collect = [](std::string& into) {
      return [&into](std::string_view chunk) {
        into.append(chunk);
        return base::Ok();
      };
    };
    // An empty environment list means the runner's own, filtered by
    // ChildEnvironment.
    out.status = processrun::Run(ctx, collect(out.stdout_text), collect(out.stderr_text), false, name,
                                 args, dir, {});
    return out;
  }
};

// A folder entry that is a folder, or a link to one: the installer links
// other agents' folders to the shared one.
bool IsSkillFolder(platform::FileSystem& fs, const std::string& parent, const platform::DirEntry& e) {
  if (e.type == platform::FileType::kDirectory) return true;
  if (e.type != platform::FileType::kSymlink) return false;
  // The entry describes the link itself, so its target has to be looked up. A link that leads
  // nowhere or to a plain file does not count.
  auto info = fs.Stat(filepath::Join({parent, e.name}));
  return info && info->IsDir();
}

// The SKILL.md of a skill folder, when it is there and not a folder.
std::optional<std::string> SkillFileOf(platform::FileSystem& fs, const std::string& folder) {
  std::string file = filepath::Join({folder, kSkillFile});
  auto info = fs.Stat(file);
  // A failed Stat counts as no skill, whatever the reason for it.
  if (!info || info->IsDir()) return std::nullopt;
  return file;
}

// An unreadable file still yields a name, the fallback, so the listing keeps the skill instead of
// dropping it.
std::string ReadSkillNameFromFile(platform::FileSystem& fs, const std::string& file,
                                  std::string_view fallback) {
  auto content = fs.ReadFile(file);
  if (!content) return std::string(fallback);
  return internal::SkillNameFromContent(*content, fallback);
}

// Unlike ReadSkillNameFromFile this passes the read error on, because ResolveSkill has to tell an
// absent file from one that could not be read.
base::Result<ResolvedSkill> LoadResolvedSkill(platform::FileSystem& fs, const std::string& file,
                                              std::string_view fallback) {
  auto content = fs.ReadFile(file);
  if (!content) return Unexpected(content.error());
  ResolvedSkill skill;
  skill.name = internal::SkillNameFromContent(*content, fallback);
  skill.path = file;
  // Moved last, since the name above is parsed from the same text.
  skill.content = std::move(*content);
  return skill;
}

// What the listing gathers under one skill name: the folder to report and the agents that see it.
// The set drops repeats and gives the sorted order that InstalledSkill promises.
struct Aggregate {
  std::string path;
  std::set<std::string> agents;
};

// Merges by skill name, not by folder. The shared folder is read once for each agent that uses it,
// nine times with the present table, and each pass adds its agent to the same entries. Two folders
// whose front matter gives the same name therefore become one skill with the agents of both.
std::vector<InstalledSkill> DiscoverInstalledSkills(const std::string& workspace) {
  platform::FileSystem& fs = platform::DefaultFileSystem();
  std::map<std::string, Aggregate> found;
  for (const auto& [agent, folder] : internal::AgentSkillFolders()) {
    std::string root = filepath::Join({workspace, folder});
    auto entries = fs.ReadDir(root);
    // A workspace need not have every agent's folder; one that cannot be read adds nothing and
    // does not fail the listing.
    if (!entries) continue;
    for (const platform::DirEntry& e : *entries) {
      if (!IsSkillFolder(fs, root, e)) continue;
      std::string dir = filepath::Join({root, e.name});
      auto file = SkillFileOf(fs, dir);
      if (!file) continue;
      std::string name = ReadSkillNameFromFile(fs, *file, e.name);
      auto [it, fresh] = found.try_emplace(name);
      // The first folder found gives the path, until a shared one turns up and takes over,
      // wherever its row stands in the table. With pdf in both .claude/skills and .agents/skills
      // the path is the one in .agents/skills.
      if (fresh || folder == kSharedSkillFolder) it->second.path = dir;
      it->second.agents.emplace(agent);
    }
  }
  std::vector<InstalledSkill> skills;
  skills.reserve(found.size());
  // The map runs in key order, so the list comes out sorted by name.
  for (auto& [name, agg] : found) {
    skills.push_back(InstalledSkill{name, agg.path, {agg.agents.begin(), agg.agents.end()}});
  }
  return skills;
}

// A skill by folder name or front-matter name in the given folders below
// `root`, in their order and each in name order.
std::optional<ResolvedSkill> ResolveSkillByMetadata(const std::string& root,
                                                    const std::vector<std::string>& folders,
                                                    const std::string& name) {
  platform::FileSystem& fs = platform::DefaultFileSystem();
  for (const std::string& folder : folders) {
    std::string parent = filepath::Join({root, folder});
    auto entries = fs.ReadDir(parent);
    if (!entries) continue;
    for (const platform::DirEntry& e : *entries) {
      if (!IsSkillFolder(fs, parent, e)) continue;
      auto file = SkillFileOf(fs, filepath::Join({parent, e.name}));
      if (!file) continue;
      auto content = fs.ReadFile(*file);
      if (!content) continue;
      // The empty fallback shows whether the file has a usable name at all; if not, the folder's
      // name stands in below.
      std::string meta = internal::SkillNameFromContent(*content, "");
      // Either name is enough, and the first match ends the search. A folder pdf-folder whose
      // front matter says pdf-tools is found by both names and is returned as pdf-tools.
      if (e.name != name && meta != name) continue;
      return ResolvedSkill{meta.empty() ? e.name : meta, *file, std::move(*content)};
    }
  }
  return std::nullopt;
}

bool HasControlCharacter(std::string_view s) {
  return std::ranges::any_of(s, [](char c) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
    // hence below 0x20, and a name with an accent would be refused.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// For the log fields only; the installer gets the agents as separate arguments.
std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

}  // namespace

std::shared_ptr<Runner> NewExecRunner() { return std::make_shared<ExecRunner>(); }

Service NewService(std::string_view workspace_root, std::string_view search_api_base,
                   std::optional<logging::Logger> logger, std::shared_ptr<platform::HTTPClient> http_client,
                   std::shared_ptr<Runner> runner) {
  Service s;
  s.workspace_root_ = Trimmed(workspace_root);
  s.search_api_base_ = Trimmed(search_api_base);
  // Comes after trimming, so a base of blanks gets the default too.
  if (s.search_api_base_.empty()) s.search_api_base_ = internal::kDefaultSearchAPIBase;
  // Takes off a single slash: "/api//" would keep one.
  if (s.search_api_base_.ends_with('/')) s.search_api_base_.pop_back();
  s.logger_ = logger ? *logger : logging::Default();
  // A client that is passed in keeps its own time-out; the 20 seconds apply only to one made here.
  if (http_client == nullptr) {
    platform::HTTPClientOptions options;
    options.timeout = std::chrono::seconds(20);
    http_client = std::make_shared<platform::HTTPClient>(options);
  }
  s.http_client_ = std::move(http_client);
  s.runner_ = runner != nullptr ? std::move(runner) : NewExecRunner();
  return s;
}

// Takes the first of these that is not empty: the trimmed argument, the service's root, the
// process's current folder. The last resort "." keeps the result from ever being empty, so the
// folders joined to it stay relative to somewhere and do not start at the file system's root.
std::string Service::WorkspacePath(std::string_view workspace) const {
  if (std::string trimmed = Trimmed(workspace); !trimmed.empty()) return trimmed;
  if (!workspace_root_.empty()) return workspace_root_;
  if (auto cwd = platform::Getwd(); cwd && !cwd->empty()) return *cwd;
  return ".";
}

// The context is not looked at, so the listing that Install makes after a cancelled run is still
// carried out.
ListResult Service::ListInstalled(const base::Context&, std::string_view workspace) const {
  return ListResult{DiscoverInstalledSkills(WorkspacePath(workspace))};
}

// Works in two passes. The first takes the name as a folder name and tries fixed paths, the
// workspace before home; the second scans folders and also matches front-matter names. A readable
// file in the first pass wins, even if another skill carries the name in its front matter.
base::Result<ResolvedSkill> Service::ResolveSkill(std::string_view workspace, std::string_view name) const {
  const std::string root = WorkspacePath(workspace);
  std::string_view raw = name;
  // One "$" goes, and before the trimming: "$ pdf-folder " becomes "pdf-folder", while "$$x" is
  // looked up as "$x".
  if (raw.starts_with('$')) raw.remove_prefix(1);
  const std::string n = Trimmed(raw);
  if (n.empty()) return Unexpected("skill name is required");
  // A leading "/" or a NUL would leave the skills folder once joined.
  if (n.find('\\') != std::string::npos || n.find("..") != std::string::npos || n.starts_with('/') ||
      n.find('\0') != std::string::npos) {
    // The test for ".." covers the whole text and not single path parts, so "a..b" is refused as
    // well.
    return Unexpected("invalid skill name " + base::Quote(n));
  }

  // The order is the priority: a folder x in both .codex/skills and .claude/skills resolves to the
  // one in .codex/skills.
  std::vector<std::string> candidates = {
      filepath::Join({root, ".agents/skills", n, kSkillFile}),
      filepath::Join({root, ".codex/skills", n, kSkillFile}),
      filepath::Join({root, ".claude/skills", n, kSkillFile}),
  };
  // Without a known home folder the lookup is limited to the workspace, in both passes.
  auto home = platform::UserHomeDir();
  if (home && !home->empty()) {
    candidates.push_back(filepath::Join({*home, ".codex/skills", n, kSkillFile}));
    candidates.push_back(filepath::Join({*home, ".claude/skills", n, kSkillFile}));
    candidates.push_back(filepath::Join({*home, ".config/agents/skills", n, kSkillFile}));
  }
  platform::FileSystem& fs = platform::DefaultFileSystem();
  for (const std::string& candidate : candidates) {
    // The requested name is only the fallback here; the skill returned bears its front-matter name
    // when it has one.
    auto skill = LoadResolvedSkill(fs, candidate, n);
    if (skill) return skill;
    // An absent file is the usual case and passes without a log entry. Other errors are logged,
    // and the search still goes on to the next candidate.
    if (!base::Is(skill.error(), base::ErrNotExist())) {
      logger_.Warn("failed reading skill candidate", {{"path", candidate}, {"error", skill.error()}});
    }
  }

  // Reached when no direct path could be read. This pass adds front-matter names and the folders
  // that the candidates leave out, such as .goose/skills.
  if (auto skill = ResolveSkillByMetadata(root, internal::WorkspaceSkillDirectoryNames(), n)) return *skill;
  if (home && !home->empty()) {
    if (auto skill = ResolveSkillByMetadata(*home, internal::HomeSkillDirectoryNames(), n)) return *skill;
  }
  return Unexpected("skill " + base::Quote(n) + " not found in workspace or user skill directories");
}

// The reference is checked before anything runs. After the run the output and the skill list are
// filled in first and the status is judged last, so a failed run reports both as well.
InstallOutcome Service::Install(const base::Context& ctx, std::string_view workspace_in, std::string_view source,
                                std::string_view skill_id, std::string_view provider, bool global) const {
  // Trims the source before the checks below, so " -x " is seen as "-x" and refused.
  auto ref = internal::BuildInstallRef(source, skill_id);
  if (!ref) return InstallOutcome{std::nullopt, ref.error()};
  // The reference goes to the installer as an argument: one that starts
  // with "-" would be read as its option.
  if (ref->starts_with('-') || HasControlCharacter(*ref)) {
    return InstallOutcome{std::nullopt, base::Error("invalid skill source " + base::Quote(*ref))};
  }
  const std::string workspace = WorkspacePath(workspace_in);
  std::vector<std::string> agents = internal::ResolveInstallAgents(provider);
  const std::string agent_list = JoinComma(agents);
  logger_.Info("installing skill", {{"install_ref", *ref}, {"agents", agent_list}, {"workspace", workspace}});

  // The steady clock does not follow changes of the system time, so the duration cannot turn
  // negative.
  const auto started = std::chrono::steady_clock::now();
  RunOutput run = runner_->Run(ctx, workspace, "npx", internal::InstallArgs(*ref, agents, global));
  const int64_t duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

  InstallResult result;
  result.success = run.status.has_value();
  result.install_ref = *ref;
  result.agents = agents;
  // The log entries below use these shortened texts too, which bounds their size.
  result.stdout_text = internal::TrimForResponse(run.stdout_text);
  result.stderr_text = internal::TrimForResponse(run.stderr_text);
  // Holds every skill found in the workspace after the run, also those that were there before it,
  // and not just the one asked for.
  result.skills = ListInstalled(ctx, workspace).skills;

  if (!run.status) {
    const base::Error& err = run.status.error();
    // Gives a caller who shows only stderr a reason: a silent program that ended with "exit status
    // 1" reports that text.
    if (result.stderr_text.empty()) result.stderr_text = err.Text();
    // Lets the log tell a run whose context had ended from one that failed by itself; it stays
    // empty while the context is live.
    std::string context_error;
    if (auto ctx_err = ctx.Err()) context_error = ctx_err->Text();
    logger_.Warn("skill install command failed",
                 {{"install_ref", *ref},
                  {"agents", agent_list},
                  {"workspace", workspace},
                  {"duration_ms", duration_ms},
                  {"context_error", context_error},
                  {"error", err},
                  {"stdout", result.stdout_text},
                  {"stderr", result.stderr_text}});
    // `err` refers into `run` and not into `result`, so moving the result leaves it valid.
    return InstallOutcome{std::move(result), base::Wrap(err, "skill install failed")};
  }
  logger_.Info("skill install command completed",
               {{"install_ref", *ref},
                {"agents", agent_list},
                {"workspace", workspace},
                {"duration_ms", duration_ms},
                {"stdout", result.stdout_text},
                {"stderr", result.stderr_text},
                {"installed_skill_count", static_cast<int64_t>(result.skills.size())}});
  return InstallOutcome{std::move(result), std::nullopt};
}

namespace internal {

// Turns a provider's name into the installer's name for its agent. A row that says "universal" has
// the same effect as no row, since ResolveInstallAgents puts that agent first in any case. The
// views point at literals and the table is built once, so callers may keep references to both.
const std::vector<std::pair<std::string_view, std::string_view>>& ProviderSkillAgents() {
  static const std::vector<std::pair<std::string_view, std::string_view>> rows = {
      {"amp-acp", "amp"},
      {"auggie", "augment"},
      {"autohand", "universal"},
      {"claude-acp", "claude-code"},
      {"cline", "cline"},
      {"codebuddy-code", "codebuddy"},
      {"codex-acp", "codex"},
      {"corust-agent", "universal"},
      {"crow-cli", "universal"},
      {"cursor", "cursor"},
      {"dimcode", "universal"},
      {"factory-droid", "droid"},
      {"gemini", "gemini-cli"},
      {"github-copilot-cli", "github-copilot"},
      {"goose", "goose"},
      {"junie", "junie"},
      {"kilo", "kilo"},
      {"kimi", "kimi-cli"},
      {"minion-code", "universal"},
      {"mistral-vibe", "mistral-vibe"},
      {"opencode", "opencode"},
      {"pi-acp", "pi"},
      {"qoder", "qoder"},
      {"qwen-code", "qwen-code"},
      {"stakpak", "universal"},
  };
  return rows;
}

// Says where below the workspace each agent's skills are. The listing reads just these folders, so
// a new agent needs a row here before its skills are shown with its name.
const std::vector<std::pair<std::string_view, std::string_view>>& AgentSkillFolders() {
  static const std::vector<std::pair<std::string_view, std::string_view>> rows = {
      {"universal", ".agents/skills"},   {"amp", ".agents/skills"},
      {"cline", ".agents/skills"},       {"codex", ".agents/skills"},
      {"cursor", ".agents/skills"},      {"gemini-cli", ".agents/skills"},
      {"github-copilot", ".agents/skills"}, {"kimi-cli", ".agents/skills"},
      {"opencode", ".agents/skills"},    {"claude-code", ".claude/skills"},
      {"augment", ".augment/skills"},    {"codebuddy", ".codebuddy/skills"},
      {"droid", ".factory/skills"},      {"goose", ".goose/skills"},
      {"junie", ".junie/skills"},        {"kilo", ".kilocode/skills"},
      {"mistral-vibe", ".vibe/skills"},  {"pi", ".pi/skills"},
      {"qoder", ".qoder/skills"},        {"qwen-code", ".qwen/skills"},
  };
  return rows;
}

// The set drops the repeated shared folder and sorts the rest: twenty rows give twelve folders,
// and .codex/skills, which no row names, makes thirteen. This is also the order of the scan in
// ResolveSkill.
const std::vector<std::string>& WorkspaceSkillDirectoryNames() {
  static const std::vector<std::string> names = [] {
    std::set<std::string> unique = {".codex/skills"};
    for (const auto& [agent, folder] : AgentSkillFolders()) unique.emplace(folder);
    return std::vector<std::string>(unique.begin(), unique.end());
  }();
  return names;
}

// The order decides between two matches in the scan below home. Here .claude/skills comes before
// .codex/skills, the reverse of the direct candidates.
const std::vector<std::string>& HomeSkillDirectoryNames() {
  static const std::vector<std::string> names = {".claude/skills", ".codex/skills", ".config/agents/skills"};
  return names;
}

// The limit is in bytes and applies after trimming. 12000 bytes pass unchanged; 12001 are cut to
// 12000 and the note is added, so a cut text is longer than the limit by the length of the note.
std::string TrimForResponse(std::string_view text) {
  std::string out = Trimmed(text);
  if (out.size() <= kMaxResponseOutput) return out;
  out.resize(kMaxResponseOutput);
  out += "\n... (truncated)";
  return out;
}

// An "@" already in the source wins: "owner/repo" with "pdf" gives "owner/repo@pdf", but
// "owner/repo@docx" with "pdf" stays as it is. A blank source fails even when there is an id.
base::Result<std::string> BuildInstallRef(std::string_view source, std::string_view skill_id) {
  std::string ref = Trimmed(source);
  if (ref.empty()) return Unexpected("source or skill_id is required");
  std::string id = Trimmed(skill_id);
  if (ref.find('@') == std::string::npos && !id.empty()) ref += "@" + id;
  return ref;
}

// An unknown or blank provider matches no row and leaves "universal" alone. The comparison with
// kUniversalAgent keeps a provider such as "autohand" from naming it twice.
std::vector<std::string> ResolveInstallAgents(std::string_view provider) {
  std::vector<std::string> agents = {std::string(kUniversalAgent)};
  const std::string key = Trimmed(provider);
  for (const auto& [name, agent] : ProviderSkillAgents()) {
    if (name == key && !agent.empty() && agent != kUniversalAgent) agents.emplace_back(agent);
  }
  return agents;
}

// The order carries meaning. What stands before the package name is for npx, so "--yes" keeps npx
// from asking before it fetches the package, while the later "-y" goes to the installer. The
// agents follow one "--agent" as separate arguments, and the next option ends their list.
std::vector<std::string> InstallArgs(const std::string& ref, const std::vector<std::string>& agents, bool global) {
  std::vector<std::string> args = {"--yes", std::string(kInstallerPackage), "add", ref, "--agent"};
  args.insert(args.end(), agents.begin(), agents.end());
  args.emplace_back("-y");
  if (global) args.emplace_back("--global");
  return args;
}

}  // namespace internal
}  // namespace kelvara::skills
