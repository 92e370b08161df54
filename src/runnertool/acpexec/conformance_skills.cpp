/*
 * Starts four agent programs in turn and checks the skills each one reports against the sandbox's
 * own. SandboxSkillConformance gathers the nested skill names, has SandboxSkillListing run one
 * lister per row in a temporary folder, and hands the answer to CheckSkillListing. The Claude and
 * Codex listers read the program's output line by line through ConformanceReadUntil and stop at
 * the awaited message; the Copilot and Grok listers go through OutputSkills, which parses the
 * output of a finished run. The parsers know nothing of processes, so they can be tested on plain
 * text. The first failure ends the whole check.
 */
#include "runnertool/acpexec/conformance_skills.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "base/filepath.h"
#include "base/json_value.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "fmt/format.h"
#include "platform/fd.h"
#include "platform/file_system.h"
#include "processrun/command.h"
#include "processrun/managed_process.h"
#include "processrun/remove_after_descendants.h"
#include "runnertool/acpexec/conformance.h"
#include "runnertool/acpexec/conformance_internal.h"

namespace kelvara::acpexec {

using conformance_internal::Errorf;

namespace {

platform::FileSystem& FS() { return platform::DefaultFileSystem(); }

// Bounds the unfinished line held in memory. Complete lines are taken out before the size is
// checked, so long output made of short lines does not reach it.
constexpr std::size_t kMaxListingLine = 16 * 1024 * 1024;

// Keeps the listing's order and duplicates, and drops only the skills explicitly marked as not
// enabled.
std::vector<std::string> Counted(const std::vector<ListedSkill>& skills) {
  std::vector<std::string> names;
  for (const ListedSkill& s : skills) {
    if (s.enabled.value_or(true)) names.push_back(s.name);
  }
  return names;
}

// Walks depth first and appends to `names`, which may be partly filled when an error comes back.
// `root` must already be cleaned, because it is compared as text with the cleaned `dir`. With root
// "/s/kelvara", the file "/s/kelvara/SKILL.md" is passed over, while
// "/s/kelvara/templates/SKILL.md" adds "templates".
base::Status WalkNested(const std::string& root, const std::string& dir, std::vector<std::string>& names) {
  std::vector<platform::DirEntry> entries;
  KV_RETURN_IF_ERROR(FS().ReadDirInto(dir, entries));
  for (const platform::DirEntry& e : entries) {
    const std::string path = base::filepath::Join({dir, e.name});
    platform::FileType type = e.type;
    // Some file systems give no type with a directory entry, so it is looked up here. Lstat
    // describes a symbolic link itself and not its target, so a link to a folder is not entered.
    if (type == platform::FileType::kUnknown) {
      KV_ASSIGN_OR_RETURN(platform::FileInfo info, FS().Lstat(path));
      type = info.type;
    }
    // The folder test comes first, so a folder named "SKILL.folder" is walked and not taken for a
    // skill file. The prefix test below is case-sensitive, and a folder with two matching files is
    // added twice.
    if (type == platform::FileType::kDirectory) {
      KV_RETURN_IF_ERROR(WalkNested(root, path, names));
    } else if (e.name.starts_with("SKILL.") && base::filepath::Clean(dir) != root) {
      names.push_back(base::filepath::Base(dir));
    }
  }
  return base::Ok();
}

struct CodexSkillEntry {
  std::vector<ListedSkill> skills;
  static constexpr auto JsonFields() {
    using T = CodexSkillEntry;
    return base::JsonRecord("acpexec.CodexSkillEntry", base::JsonField("skills", &T::skills, base::kOmitEmpty));
  }
};
// Mirrors the `result` object of the skills/list answer: skills sit one level down, inside the
// entries of `data`.
struct CodexSkillsResult {
  std::vector<CodexSkillEntry> data;
  static constexpr auto JsonFields() {
    using T = CodexSkillsResult;
    return base::JsonRecord("acpexec.CodexSkillsResult", base::JsonField("data", &T::data, base::kOmitEmpty));
  }
};
struct GrokInspect {
  std::vector<ListedSkill> skills;
  static constexpr auto JsonFields() {
    using T = GrokInspect;
    return base::JsonRecord("acpexec.GrokInspect", base::JsonField("skills", &T::skills, base::kOmitEmpty));
  }
};

// `what` labels both failures and tells them apart: "run grok-build inspect: ..." means the
// command failed, "read grok-build inspect: ..." means its output could not be parsed. The parser
// is called only after a successful run.
base::Result<std::vector<std::string>> OutputSkills(
    const base::Context& ctx, const std::vector<std::string>& env, const std::string& work_dir,
    const agentprograms::Installation& installation, const std::vector<std::string>& args,
    std::string_view what, const std::function<base::Result<std::vector<std::string>>(std::string_view)>& parse) {
  // This runs the installed entry point itself, without asking the installer for a launch command
  // as the Claude and Codex listers do.
  ConformanceOutput run = ManagedConformanceOutput(ctx, installation.Entrypoint(), args, work_dir, env);
  if (!run.status) {
    return base::Unexpected(
        Errorf(fmt::format("run {}: {}", what, run.status.error().Text()), run.status.error()));
  }
  auto names = parse(run.output);
  if (!names) return base::Unexpected(Errorf(fmt::format("read {}: {}", what, names.error().Text()), names.error()));
  return names;
}

}  // namespace

// One unreadable folder fails the whole call, and the names found so far are dropped. An
// incomplete list would let a nested skill slip past CheckSkillListing.
base::Result<std::vector<std::string>> NestedSkillNames(const std::vector<std::string>& skill_dirs) {
  std::vector<std::string> names;
  for (const std::string& dir : skill_dirs) {
    // Only the root is cleaned here. WalkNested cleans the folder before comparing, so a path
    // given with a trailing slash still matches its root.
    if (auto walked = WalkNested(base::filepath::Clean(dir), dir, names); !walked) {
      return base::Unexpected(
          Errorf(fmt::format("read the sandbox skill {}: {}", dir, walked.error().Text()), walked.error()));
    }
  }
  return names;
}

// Names are compared exactly. Extra skills, such as the user's own, are accepted unless they share
// a name with a nested one. A listing with both faults reports the missing skill, because that
// loop runs first.
base::Status CheckSkillListing(std::string_view program, const std::vector<std::string>& listed,
                               const std::vector<std::string>& nested) {
  for (const std::string& skill : SandboxSkillNames()) {
    if (std::find(listed.begin(), listed.end(), skill) == listed.end()) {
      return base::Unexpected(fmt::format("{} does not read the sandbox's {} skill; it lists {}", program, skill,
                                          base::QuoteList(listed)));
    }
  }
  // Only names are compared, so a nested folder must not share its name with a sandbox skill: the
  // loop above would demand that name and this one would refuse it.
  for (const std::string& name : listed) {
    if (std::find(nested.begin(), nested.end(), name) != nested.end()) {
      return base::Unexpected(
          fmt::format("{} lists {}, a skill kept inside a sandbox skill's folder, as a skill of its own; it lists {}",
                      program, name, base::QuoteList(listed)));
    }
  }
  return base::Ok();
}

// Builds the environment for `listing_home`, then points the two home variables at `user_home`.
// The other entries stay as they were built for the listing home. Only entries already present are
// rewritten; a missing HOME is not added.
std::vector<std::string> SandboxSkillConformanceEnvironment(std::string_view user_home, std::string_view listing_home,
                                                            std::string_view node_dir, std::string_view registry_url,
                                                            std::string_view network_url) {
  std::vector<std::string> env =
      ManagedNativeConformanceEnvironment(listing_home, node_dir, registry_url, network_url, "", "");
  for (std::string& entry : env) {
    if (entry.starts_with("HOME=")) entry = "HOME=" + std::string(user_home);
    if (entry.starts_with("USERPROFILE=")) entry = "USERPROFILE=" + std::string(user_home);
  }
  // Claude Code takes the address of its API from this variable, so the prompt its lister sends
  // goes to `network_url`.
  env.push_back("ANTHROPIC_BASE_URL=" + std::string(network_url));
  return env;
}

// None means "keep reading" and is given for text that is not JSON as well as for other messages.
std::optional<std::vector<std::string>> ClaudeCodeInitSkills(std::string_view line) {
  auto v = base::JsonValue::Parse(line);
  if (!v || !v->IsObject()) return std::nullopt;
  const base::JsonValue* type = v->Find("type");
  const base::JsonValue* subtype = v->Find("subtype");
  if (type == nullptr || !type->IsString() || type->AsString() != "system" || subtype == nullptr ||
      !subtype->IsString() || subtype->AsString() != "init") {
    return std::nullopt;
  }
  std::vector<std::string> names;
  // An init message without a `skills` array gives an empty list and not none. Reading then stops,
  // and CheckSkillListing reports the missing skill instead of the lister reporting a missing
  // message.
  if (const base::JsonValue* skills = v->Find("skills"); skills != nullptr && skills->IsArray()) {
    for (const base::JsonValue& s : skills->AsArray()) {
      if (s.IsString()) names.push_back(s.AsString());
    }
  }
  return names;
}

// The outer optional says whether this line is the answer; the inner result says whether the
// answer is a list or a failure. Keeping them apart lets a refusal end the reading at once.
std::optional<base::Result<std::vector<std::string>>> CodexSkillsListNames(std::string_view line) {
  auto v = base::JsonValue::Parse(line);
  if (!v || !v->IsObject()) return std::nullopt;
  const base::JsonValue* id = v->Find("id");
  // CodexSkillsRequests sends skills/list with id 1 and initialize with id 0, so the two functions
  // must change together. Notifications carry no id and are passed over here.
  if (id == nullptr || !id->IsNumber() || id->AsDouble() != 1) return std::nullopt;
  // An `error` of null counts as no error. One without a text message still fails, with nothing
  // after "skills/list: ".
  if (const base::JsonValue* err = v->Find("error"); err != nullptr && !err->IsNull()) {
    std::string message;
    if (const base::JsonValue* m = err->IsObject() ? err->Find("message") : nullptr; m != nullptr && m->IsString()) {
      message = m->AsString();
    }
    return base::Result<std::vector<std::string>>(base::Unexpected("skills/list: " + message));
  }
  const base::JsonValue* result = v->Find("result");
  // Decode reads text, so the parsed value is encoded again first. A missing `result` is handed on
  // as JSON null.
  base::Result<std::string> raw = result == nullptr ? base::Result<std::string>("null") : result->Encode();
  auto decoded = raw ? base::Decode<CodexSkillsResult>(*raw) : base::Result<CodexSkillsResult>(base::Unexpected(raw.error()));
  if (!decoded) {
    return base::Result<std::vector<std::string>>(
        base::Unexpected(Errorf("read skills/list: " + decoded.error().Text(), decoded.error())));
  }
  // The entries are flattened in order, so a skill found under two of them is named twice.
  std::vector<std::string> names;
  for (const CodexSkillEntry& entry : decoded->data) {
    for (std::string& n : Counted(entry.skills)) names.push_back(std::move(n));
  }
  return base::Result<std::vector<std::string>>(std::move(names));
}

// Expects an object with a `skills` array, unlike the Copilot listing, which is a bare array.
base::Result<std::vector<std::string>> GrokInspectSkillNames(std::string_view output) {
  KV_ASSIGN_OR_RETURN(GrokInspect inspect, base::Decode<GrokInspect>(output));
  return Counted(inspect.skills);
}

base::Result<std::vector<std::string>> CopilotSkillListNames(std::string_view output) {
  KV_ASSIGN_OR_RETURN(std::vector<ListedSkill> skills, base::Decode<std::vector<ListedSkill>>(output));
  return Counted(skills);
}

// Both values are JSON-encoded because they are pasted into JSON text: a folder named /w "q"
// becomes "/w \"q\"", quotes included. The doubled braces are fmt's way of writing a single one.
std::string CodexSkillsRequests(const std::string& work_dir, const std::string& source_sha) {
  const std::string client =
      fmt::format(R"({{"name":"kelvara-runtime-conformance","title":"kelvara Runtime Conformance","version":{}}})",
                  *base::Encode(source_sha));
  // The order follows the protocol's handshake: initialize, then the initialized notice, then the
  // real request. Each message is one line, and the last newline is needed for a server that reads
  // by line to see the third.
  return fmt::format(R"({{"id":0,"method":"initialize","params":{{"clientInfo":{}}}}})"
                     "\n"
                     R"({{"method":"initialized"}})"
                     "\n"
                     R"({{"id":1,"method":"skills/list","params":{{"cwds":[{}]}}}})"
                     "\n",
                     client, *base::Encode(work_dir));
}

// True means a line was accepted, false that the output ended without one, and an error that time
// ran out or that starting, writing or reading failed. The program's exit status is not part of
// the answer.
base::Result<bool> ConformanceReadUntil(const base::Context& ctx, const std::string& program,
                                        const std::vector<std::string>& args, const std::string& work_dir,
                                        const std::vector<std::string>& env, const std::optional<std::string>& input,
                                        const std::function<bool(std::string_view)>& matcher) {
  // The limit is laid over the caller's context, so an earlier deadline of the caller still
  // applies.
  auto [read_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(45));
  // Declared before `End`, so it is destroyed after it: the context is cancelled once the process
  // has been closed and waited for.
  struct Cancel {
    base::CancelFunc fn;
    ~Cancel() { fn(); }
  } cancel_on_exit{cancel};
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto cmd = std::make_shared<processrun::Command>(processrun::Command::WithContext(read_ctx, program, args));
  cmd->dir = work_dir;
  cmd->env = env;
  // Error output is discarded, so it neither reaches the matcher nor fills a pipe that nobody
  // reads.
  cmd->stderr_stream = processrun::CommandStream::Null();
  if (input) cmd->stdin_stream = processrun::CommandStream::Pipe();
  cmd->stdout_stream = processrun::CommandStream::Pipe();
  KV_ASSIGN_OR_RETURN(std::unique_ptr<processrun::ManagedProcess> managed, processrun::PrepareManagedCommand(cmd));
  KV_RETURN_IF_ERROR(managed->Start());
  platform::Fd stdin_fd = input ? cmd->TakeStdinPipe() : platform::Fd();
  platform::Fd stdout_fd = cmd->TakeStdoutPipe();
  // Ends the child on each return path from here on. The process tree is closed before Wait, which
  // would otherwise last as long as a child that keeps running after its answer. The members refer
  // to locals declared above, which therefore outlive this object.
  struct End {
    processrun::ManagedProcess& managed;
    processrun::Command& cmd;
    platform::Fd& stdin_fd;
    platform::Fd& stdout_fd;
    ~End() {
      (void)managed.Close();
      stdout_fd.Reset();
      stdin_fd.Reset();
      (void)cmd.Wait();
    }
  } end{*managed, *cmd, stdin_fd, stdout_fd};
  // The input is written in full before the first read, which suits a few short requests. The pipe
  // then stays open until `End` runs, so a server that quits at the end of its input remains alive
  // to answer.
  if (input) KV_RETURN_IF_ERROR(platform::WriteAll(stdin_fd.Get(), *input));

  std::string pending;
  std::vector<char> buf(64 * 1024);
  std::optional<base::Error> read_err;
  for (;;) {
    // A read error is kept and not returned at once, because the deadline check after the loop
    // takes precedence over it.
    auto n = platform::ReadSome(stdout_fd.Get(), buf);
    if (!n) {
      read_err = n.error();
      break;
    }
    if (*n == 0) break;
    pending.append(buf.data(), *n);
    std::size_t start = 0;
    // A read may end in the middle of a line. From "a\r\nb" the matcher gets "a", `start` moves to
    // 3, and "b" waits for the next read. The view points into `pending`, so a matcher must copy
    // what it wants to keep.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (matcher(line)) return true;
    }
    pending.erase(0, start);
    if (pending.size() > kMaxListingLine) {
      read_err = base::Error("bufio.Scanner: token too long");
      break;
    }
  }
  // A last line without a newline still counts when the output ended normally. After an error the
  // rest may be a cut-off line, so it is not offered.
  if (!pending.empty() && !read_err) {
    std::string_view line(pending);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (matcher(line)) return true;
  }
  // Checked before the other outcomes, because a program stopped at the deadline can look like one
  // whose output simply ended.
  if (read_ctx.Done()) {
    const base::Error cause = read_ctx.Err().value_or(base::ErrContextDeadlineExceeded());
    return base::Unexpected(
        Errorf(fmt::format("no answer from {}: {}", base::filepath::Base(program), cause.Text()), cause));
  }
  if (read_err) return base::Unexpected(*read_err);
  return false;
}

// Claude Code names its skills in the init message of its JSON stream, so the prompt only serves
// to start a session. Reading stops at that message, without waiting for a reply to the prompt.
base::Result<std::vector<std::string>> ClaudeCodeSkills(const base::Context& ctx,
                                                        const agentprograms::Installer& installer,
                                                        const std::vector<std::string>& env,
                                                        const std::string& work_dir,
                                                        const agentprograms::Installation& installation,
                                                        const std::string&) {
  KV_ASSIGN_OR_RETURN(agentprograms::ProgramLaunch launch, installer.Launch(installation));
  // The launch arguments must come first, since they belong to the launch command; the program's
  // own options follow.
  std::vector<std::string> args = launch.args;
  args.insert(args.end(),
              {"-p", "List your skills.", "--output-format", "stream-json", "--verbose", "--max-turns", "1"});
  std::optional<std::vector<std::string>> names;
  // Each line overwrites `names`, which holds a value only after the accepted line. That is why it
  // may be dereferenced once `matched` is true.
  KV_ASSIGN_OR_RETURN(bool matched, ConformanceReadUntil(ctx, launch.command, args, work_dir, env, std::nullopt,
                                                         [&names](std::string_view line) {
                                                           names = ClaudeCodeInitSkills(line);
                                                           return names.has_value();
                                                         }));
  if (!matched) return base::Unexpected("claude-code-cli printed no init message");
  return *std::move(names);
}

base::Result<std::vector<std::string>> CodexSkills(const base::Context& ctx,
                                                   const agentprograms::Installer& installer,
                                                   const std::vector<std::string>& env, const std::string& work_dir,
                                                   const agentprograms::Installation& installation,
                                                   const std::string& source_sha) {
  KV_ASSIGN_OR_RETURN(agentprograms::ProgramLaunch launch, installer.Launch(installation));
  std::vector<std::string> args = launch.args;
  args.push_back("app-server");
  std::optional<base::Result<std::vector<std::string>>> answer;
  KV_ASSIGN_OR_RETURN(bool matched, ConformanceReadUntil(ctx, launch.command, args, work_dir, env,
                                                         CodexSkillsRequests(work_dir, source_sha),
                                                         [&answer](std::string_view line) {
                                                           answer = CodexSkillsListNames(line);
                                                           return answer.has_value();
                                                         }));
  // This covers only an app server that stayed silent. A refusal counts as matched and is returned
  // below with its own message.
  if (!matched) return base::Unexpected("codex app-server answered no skills/list");
  return *std::move(answer);
}

// The unnamed parameters are there to fit SkillLister; a single command prints the whole listing.
base::Result<std::vector<std::string>> CopilotCLISkills(const base::Context& ctx, const agentprograms::Installer&,
                                                        const std::vector<std::string>& env,
                                                        const std::string& work_dir,
                                                        const agentprograms::Installation& installation,
                                                        const std::string&) {
  return OutputSkills(ctx, env, work_dir, installation, {"skill", "list", "--json"}, "github-copilot-cli skill list",
                      CopilotSkillListNames);
}

base::Result<std::vector<std::string>> GrokBuildSkills(const base::Context& ctx, const agentprograms::Installer&,
                                                       const std::vector<std::string>& env,
                                                       const std::string& work_dir,
                                                       const agentprograms::Installation& installation,
                                                       const std::string&) {
  return OutputSkills(ctx, env, work_dir, installation, {"inspect", "--json"}, "grok-build inspect",
                      GrokInspectSkillNames);
}

namespace {

// `provider` selects the sign-in and `program` the installation and the name used in messages.
// They can differ, as "claude-acp" and "claude-code-cli" do.
struct ListingRow {
  std::string_view provider;
  std::string_view program;
  SkillLister lister;
};

}  // namespace

base::Result<std::vector<std::string>> ConformanceRunner::SandboxSkillConformance(const base::Context& ctx,
                                                                                  const std::string& user_home,
                                                                                  const Traps& traps) const {
  // Read before any agent starts, so an unreadable skill folder fails early.
  KV_ASSIGN_OR_RETURN(std::vector<std::string> nested, NestedSkillNames(sandbox_skills_));
  const ListingRow rows[] = {
      {"claude-acp", "claude-code-cli", ClaudeCodeSkills},
      {"codex-acp", "codex-cli", CodexSkills},
      {"github-copilot-cli", "github-copilot-cli", CopilotCLISkills},
      {"grok-build", "grok-build", GrokBuildSkills},
  };
  std::vector<std::string> passed;
  for (const ListingRow& row : rows) {
    auto listed = SandboxSkillListing(ctx, row.provider, row.program, row.lister, user_home, traps);
    if (!listed) {
      return base::Unexpected(
          Errorf(fmt::format("list {}'s skills: {}", row.program, listed.error().Text()), listed.error()));
    }
    KV_RETURN_IF_ERROR(CheckSkillListing(row.program, *listed, nested));
    passed.emplace_back(row.program);
  }
  // Makes the answer's order independent of the order of the rows.
  std::sort(passed.begin(), passed.end());
  return passed;
}

base::Result<std::vector<std::string>> ConformanceRunner::SandboxSkillListing(
    const base::Context& ctx, std::string_view provider_id, std::string_view program, const SkillLister& lister,
    const std::string& user_home, const Traps& traps) const {
  // The provider and the installation are looked up before the temporary folder is made, so a
  // failure here leaves nothing to remove.
  KV_ASSIGN_OR_RETURN(acp::Provider provider, ResolveManaged(ctx, provider_id));
  KV_ASSIGN_OR_RETURN(agentprograms::Installation installation, installer_->Installed(program));
  KV_ASSIGN_OR_RETURN(std::string dir, FS().MkdirTemp("", "kelvara-runtime-skill-"));
  // Called on the spot. The macros inside return from the lambda and not from the method, so the
  // folder is removed after a failure too.
  auto listed = [&]() -> base::Result<std::vector<std::string>> {
    const std::string home = base::filepath::Join({dir, "home"});
    const std::string work = base::filepath::Join({dir, "work"});
    KV_RETURN_IF_ERROR(FS().Mkdir(work, 0700));
    const std::vector<std::string> env = SandboxSkillConformanceEnvironment(
        user_home, home, traps.node_dir, traps.registry_url, traps.network_url);
    KV_ASSIGN_OR_RETURN(LoginEnvironment login, ConformanceLoginEnvironment(provider_id, env, home, &provider));
    // The lister gets the environment returned by the sign-in step, not the one built above.
    return lister(ctx, *installer_, login.env, work, installation, traps.source_sha);
  }();
  // Agents may leave child processes behind that still use the folder, hence a removal that takes
  // descendants into account. If it fails, even a good listing becomes an error; if both fail, the
  // two errors are joined.
  const base::Status removed = processrun::RemoveAfterDescendants(
      dir, 10, 200 * base::kMillisecond, [](std::string_view p) { return FS().RemoveAll(p); });
  if (!removed) {
    if (!listed) return base::Unexpected(base::Join({listed.error(), removed.error()}));
    return base::Unexpected(removed.error());
  }
  return listed;
}

}  // namespace kelvara::acpexec
