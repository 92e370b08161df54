/*
 * Installs a commit identity as git defaults and then asks git whether it really uses them.
 * Configure validates the request, takes the mutex and hands over to ConfigureLocked, which
 * locates the repository's configuration, edits the global file, edits the project's file if there
 * is one, and finally compares git's own author and committer lines with the wanted ones. The
 * edits run in a stripped environment, the proof in the full one, so that overriding variables
 * show up there. The first failing step ends the call with a refusal, and files already written
 * stay as they are. New must run first, because it points the process at the global file the
 * service edits.
 */
#include "runnertool/gitidentity/service.h"

#include <re2/re2.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/unicode.h"
#include "logging/logger.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/user_dirs.h"
#include "runnertool/gitidentity/internal.h"

namespace kelvara::gitidentity {

using base::Result;
using base::Status;
using base::Unexpected;
using runnerproto::OperationResult;

namespace {

constexpr base::Duration kGitDeadline = 20 * base::kSecond;
constexpr std::size_t kMaxNameRunes = 256;
constexpr std::size_t kMaxEmailBytes = 254;
constexpr std::size_t kMaxGitOutput = 200;

constexpr std::string_view kInvalidCode = "git_identity_invalid";
constexpr std::string_view kInvalidMessage =
    "Choose a valid Git commit name and email, and an absolute project directory.";
constexpr std::string_view kUnavailableCode = "git_identity_unavailable";
constexpr std::string_view kUnavailableMessage =
    "Git did not report the commit identity in time. Retry sandbox preparation.";
constexpr std::string_view kConflictCode = "git_identity_conflict";
constexpr std::string_view kConflictMessage =
    "Git resolves a conflicting author or committer. Remove conflicting Git identity environment variables "
    "or author/committer configuration, then retry.";
constexpr std::string_view kFailedCode = "git_identity_configuration_failed";
constexpr std::string_view kStorageCode = "sandbox_storage_exhausted";
constexpr std::string_view kStorageMessage =
    "The sandbox's disk is full, so Git defaults could not be written. Free space in the sandbox, then retry.";
constexpr std::string_view kRefusedRecord = "git identity preparation refused";

OperationResult Refusal(std::string_view code, std::string_view message) {
  OperationResult result;
  result.error_code = std::string(code);
  result.error = std::string(message);
  return result;
}

// Compiled once on first use and never freed, so the reference stays valid for the life of the
// process. The domain needs at least one dot, and each of its labels starts and ends with a letter
// or digit: "ex-ample.com" passes, "example-.com" and "localhost" do not.
const RE2& EmailPattern() {
  static const RE2* re = [] {
    RE2::Options options;
    options.set_log_errors(false);
    return new RE2(
        R"(^[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*)"
        R"(@[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)+$)",
        options);
  }();
  return *re;
}

// Covers the C0 range, DEL and the C1 range, so U+0085 is refused although it takes two bytes in
// UTF-8.
bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Length is counted in code points, not bytes: 256 times "é" is 512 bytes and still passes. Angle
// brackets are refused because git prints an identity as "name <email>", the form ConfigureLocked
// compares against.
bool ValidName(std::string_view name) {
  if (name.empty() || !base::ValidUTF8(name) || base::TrimSpace(name) != name) return false;
  std::size_t runes = 0;
  for (std::string_view rest = name; !rest.empty(); ++runes) {
    const base::DecodedRune r = base::DecodeRune(rest);
    if (IsControl(r.rune) || r.rune == '<' || r.rune == '>') return false;
    rest.remove_prefix(r.width);
  }
  return runes <= kMaxNameRunes;
}

bool ValidEmail(std::string_view email) {
  if (email.empty() || email.size() > kMaxEmailBytes) return false;
  for (unsigned char c : email) {
    if (c >= 0x80 || c <= 0x20 || c == 0x7F || c == '<' || c == '>') return false;
  }
  // The size and byte checks have already run, so the pattern sees at most 254 bytes of printable
  // ASCII.
  return RE2::FullMatch(email, EmailPattern());
}

// Looks for the errno inside wrapped errors too, so a full disk is recognised however many steps
// added their context.
bool IsFullDisk(const base::Error& err) {
  const base::Errno* e = base::As<base::Errno>(err);
  return e != nullptr && (e->code == ENOSPC || e->code == EDQUOT);
}

// A timed-out git or an ended request; the rest are the step's failure.
bool Unavailable(const base::Context& ctx, const base::Error& err) {
  // The context is asked first because RunGit keeps the original error when the request itself
  // ended, and only its own deadline becomes ErrGitTimeout.
  return ctx.Done() || base::Is(err, ErrGitTimeout());
}

// The repository configuration of `workdir`: its absolute path, or nullopt
// outside any repository.
Result<std::optional<std::string>> RepositoryConfig(const base::Context& ctx, base::Duration deadline,
                                                    const std::string& workdir,
                                                    const std::vector<std::string>& git_env) {
  // Checked before git runs, so that a missing folder or a plain file is an error and is not
  // mistaken for a folder without a repository.
  KV_ASSIGN_OR_RETURN(platform::FileInfo info, platform::DefaultFileSystem().Stat(workdir));
  if (!info.IsDir()) return Unexpected("workdir is not a directory");
  // Git is asked for the path because the file is not at "<workdir>/.git/config" in a subfolder or
  // a linked worktree.
  GitRun run = RunGit(ctx, deadline, {"rev-parse", "--path-format=absolute", "--git-path", "config"},
                      git_env, workdir);
  const std::string_view output = base::TrimSpace(run.output);
  if (!run.status) {
    // Being outside a repository is a successful answer. The match relies on LC_ALL=C in git_env
    // and on RunGit merging the error stream into the output.
    if (run.output.starts_with("fatal: not a git repository")) return std::nullopt;
    if (base::Is(run.status.error(), ErrGitTimeout())) return Unexpected(run.status.error());
    // Only the first line, cut to 200 bytes, goes into the error; without a newline, find gives
    // npos and the whole output is taken before the cut.
    const std::string_view first = output.substr(0, output.find('\n')).substr(0, kMaxGitOutput);
    return Unexpected(base::Error::Wrapped("git rev-parse: " + run.status.error().Text() + ": " + std::string(first),
                                           {run.status.error()}));
  }
  // An empty answer ends here as well, since it is not an absolute path.
  if (!base::filepath::IsAbs(output)) return Unexpected("git returned a non-absolute config path");
  return std::string(output);
}

}  // namespace

OperationResult ConfigurationFailure(std::string_view step, const base::Error& err, std::string_view message) {
  // A full disk overrides both the code and the step's message, because retrying helps only after
  // space is freed.
  const bool full = IsFullDisk(err);
  const std::string_view code = full ? kStorageCode : kFailedCode;
  logging::Default().Warn(kRefusedRecord, {{"step", step}, {"error_code", code}, {"error", err}});
  return Refusal(code, full ? kStorageMessage : message);
}

bool ValidIdentity(const runnerproto::GitIdentity& identity) {
  return ValidName(identity.name) && ValidEmail(identity.email);
}

Option WithLockClock(std::function<base::Time()> now) {
  return [now = std::move(now)](Service& s) { s.now_ = now; };
}

Option WithGitDeadline(base::Duration deadline) {
  return [deadline](Service& s) { s.deadline_ = deadline; };
}

Result<std::shared_ptr<Service>> New(std::vector<Option> options) {
  Result<std::string> home = platform::UserHomeDir();
  if (!home) return Unexpected(base::Wrap(home.error(), "resolve managed Git configuration home"));
  if (!base::filepath::IsAbs(*home)) {
    return Unexpected("managed Git configuration requires an absolute runtime home");
  }
  const std::string global = base::filepath::Join({*home, ".gitconfig"});
  // Changes the environment of the whole process. The proof in ConfigureLocked depends on it: its
  // git runs inherit this variable and so read the file that was just edited.
  if (Status set = platform::ProcessEnvironment().Set("GIT_CONFIG_GLOBAL", global); !set) {
    return Unexpected(base::Wrap(set.error(), "select managed Git configuration"));
  }
  std::shared_ptr<Service> service(new Service());
  service->global_path_ = global;
  // Read anew on each Configure, so variables set after New still reach the proof.
  service->environ_ = [] { return platform::ProcessEnvironment().List(); };
  service->deadline_ = kGitDeadline;
  service->now_ = base::Time::Now;
  // Options run after the defaults so that they can replace them; an empty function is skipped,
  // since calling it would throw.
  for (const Option& option : options) {
    if (option) option(*service);
  }
  return service;
}

Result<OperationResult> Service::Configure(const base::Context& ctx,
                                           const runnerproto::RuntimeGitIdentityConfigureRequest& req) {
  const std::string& workdir = req.workdir;
  // Refused before the lock is taken, so a bad request neither waits for a running one nor touches
  // a file. A path with blanks at either end is refused rather than trimmed.
  if (!ValidIdentity(req.identity) || !base::filepath::IsAbs(workdir) || base::TrimSpace(workdir) != workdir) {
    return Refusal(kInvalidCode, kInvalidMessage);
  }
  // Held through all git runs and file edits, so a second request waits until the first has been
  // proved or refused.
  base::MutexLock lock(mu_);
  return ConfigureLocked(ctx, req);
}

OperationResult Service::ConfigureLocked(const base::Context& ctx,
                                         const runnerproto::RuntimeGitIdentityConfigureRequest& req) {
  const std::vector<std::string> env = environ_();
  const std::vector<std::string> git_env = SetupEnvironment(env);
  const std::string& workdir = req.workdir;
  const runnerproto::GitIdentity& id = req.identity;

  // Comes before the first write, so a folder that cannot be inspected leaves the global file
  // untouched.
  Result<std::optional<std::string>> repo_config = RepositoryConfig(ctx, deadline_, workdir, git_env);
  if (!repo_config) {
    if (Unavailable(ctx, repo_config.error())) return Refusal(kUnavailableCode, kUnavailableMessage);
    return ConfigurationFailure("inspect project", repo_config.error(),
                                "The project's Git configuration could not be inspected.");
  }

  // user.useConfigOnly stops git from guessing an identity from the login and host name when none
  // is configured.
  const std::vector<ConfigEntry> entries = {
      {"user.name", id.name}, {"user.email", id.email}, {"user.useConfigOnly", "true"}};
  const ConfigureContext c{ctx, deadline_, git_env, now_};
  if (Status global = ConfigureFile(c, global_path_, entries); !global) {
    if (Unavailable(ctx, global.error())) return Refusal(kUnavailableCode, kUnavailableMessage);
    return ConfigurationFailure("sandbox defaults", global.error(),
                                "The sandbox Git defaults could not be installed. Retry sandbox preparation.");
  }
  if (*repo_config) {
    if (Status project = ConfigureFile(c, **repo_config, entries); !project) {
      if (Unavailable(ctx, project.error())) return Refusal(kUnavailableCode, kUnavailableMessage);
      return ConfigurationFailure("project defaults", project.error(),
                                  "The project Git defaults could not be installed. Retry sandbox preparation.");
    }
  }

  // Stands for a folder outside any repository, where only the global file can supply the
  // identity. It must outlive the loop below.
  Result<ScratchDir> outside = ScratchDir::Make("kelvara-git-identity-*");
  if (!outside) return ConfigurationFailure("verify defaults", outside.error(), "Git defaults could not be verified.");

  const std::string want = id.name + " <" + id.email + "> ";
  for (const std::string& dir : {workdir, outside->path()}) {
    for (const char* variable : {"GIT_AUTHOR_IDENT", "GIT_COMMITTER_IDENT"}) {
      // Uses env and not git_env: variables such as GIT_AUTHOR_NAME override the configuration,
      // and the stripped environment would hide them.
      GitRun run = RunGit(ctx, deadline_, {"var", variable}, env, dir);
      if (!run.status && Unavailable(ctx, run.status.error())) {
        return Refusal(kUnavailableCode, kUnavailableMessage);
      }
      // A run that failed for a reason other than time also counts as a conflict, for instance
      // when git rejects the configured identity.
      if (!run.status || !run.output.starts_with(want)) {
        logging::Default().Warn(kRefusedRecord,
                                {{"step", std::string("verify ") + variable}, {"error_code", kConflictCode}});
        return Refusal(kConflictCode, kConflictMessage);
      }
    }
  }
  OperationResult ok;
  ok.ok = true;
  return ok;
}

}  // namespace kelvara::gitidentity
