/*
 * Runs each git step as one child process and turns the way it ended into output or a typed error.
 * The RunRead variants, Run and RunMutation each pack their arguments into a Step and hand it to
 * Execute, which builds the command line and environment, records the step, starts git, feeds its
 * input and waits. Read steps keep standard error apart for the failure text, while mutation steps
 * merge both streams into one output. The wrappers copy the command name before moving the
 * arguments away, because ReadFailure and GitFailure need it afterwards. The path and id checks
 * start no process.
 */
#include "resources/workspacegit/repository.h"

#include <algorithm>
#include <atomic>
#include <unordered_set>
#include <utility>

#include "base/filepath.h"
#include "base/unicode.h"
#include "platform/context_fd.h"
#include "platform/fd.h"
#include "platform/working_dir.h"
#include "processrun/child_environment.h"
#include "resources/workspacegit/git_program.h"
#include "secrets/redact.h"

namespace kelvara::workspacegit {

using base::Error;
using base::Result;
using base::Status;
using base::Unexpected;

namespace {

constexpr base::Duration kDefaultTimeout = 5 * base::kSecond;
constexpr base::Duration kDefaultWaitDelay = base::kSecond;
constexpr std::size_t kFailureMessageLimit = 1024;
// At most PIPE_BUF per write once the pipe is writable, so that no write
// blocks past the context.
constexpr std::size_t kInputChunk = 4096;

// The input written in chunks, each once the pipe can take it; gives up
// when ctx ends or git stops reading (its error shows in its exit).
void FeedInput(const base::Context& ctx, platform::Fd in, std::string_view data) {
  while (!data.empty()) {
    if (!platform::WaitFd(ctx, in.Get(), platform::kPollWritable)) return;
    // substr stops at the end of the data, so 10000 bytes go out as 4096, 4096 and 1808.
    const std::string_view chunk = data.substr(0, kInputChunk);
    if (!platform::WriteAll(in.Get(), chunk)) return;
    data.remove_prefix(chunk.size());
  }
}

// The detail carries the parts for code that inspects the error, and the causes let base::Is find
// ErrGitCommandStopped(). A time-out of "status" reads "git status did not finish within 5s".
Error StoppedError(std::string_view command, std::string reason, std::vector<Error> causes) {
  std::string text = "git " + std::string(command) + " " + reason;
  return Error::WithDetail(std::move(text), StoppedCommandError{std::string(command), std::move(reason)},
                           std::move(causes));
}

std::string CommandOf(const std::vector<std::string>& args) {
  return args.empty() ? std::string() : args.front();
}

bool HoldsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// One path of NormalizeMutationPaths, or nullopt when refused.
std::optional<std::string> NormalizeMutationPath(std::string_view path) {
  if (path.empty() || HoldsNul(path) || base::filepath::IsAbs(path)) return std::nullopt;
  std::string slashed(path);
  // Separators are unified before cleaning so that ".." parts written with backslashes are
  // resolved too: "a\..\..\b" becomes "../b" and is refused below.
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string clean = base::filepath::Clean(slashed);
  // A lone "\" has become "/" by now, is emptied here and then refused. The test below looks for
  // "../" and not just "..", so a file named "..cfg" passes.
  if (!clean.empty() && clean.back() == '/') clean.pop_back();
  // "\x" reads as "/x" here: absolute, not a path below the working folder.
  if (clean.empty() || clean == "." || clean == ".." || clean.starts_with("../") ||
      clean.front() == '/') {
    return std::nullopt;
  }
  return clean;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Allocated once and never freed, so the reference stays valid even while other static objects are
// destroyed at exit. The two errors below work the same way.
const Error& ErrGitCommandStopped() {
  static const Error* e = new Error("git command stopped before it answered");
  return *e;
}

const Error& ErrGitRepositoryRootRequired() {
  static const Error* e = new Error("git repository root is required");
  return *e;
}

const Error& ErrInvalidGitPath() {
  static const Error* e = new Error("invalid git path");
  return *e;
}

Result<Repository> NewRepository(std::string_view root, std::vector<RepositoryOption> options) {
  const std::string_view trimmed = base::TrimSpace(root);
  if (trimmed.empty()) return Unexpected(ErrGitRepositoryRootRequired());
  std::string absolute(trimmed);
  if (!base::filepath::IsAbs(absolute)) {
    KV_ASSIGN_OR_RETURN(std::string cwd, platform::Getwd());
    absolute = base::filepath::Join({cwd, absolute});
  }
  Repository repo;
  repo.root_ = base::filepath::Clean(absolute);
  repo.timeout_ = kDefaultTimeout;
  repo.wait_delay_ = kDefaultWaitDelay;
  // The options run after the defaults are set, so that they can replace them. Empty ones are
  // skipped, since calling an empty std::function throws.
  for (const RepositoryOption& option : options) {
    if (option) option(repo);
  }
  return repo;
}

RepositoryOption WithCommandTimeout(base::Duration timeout) {
  return [timeout](Repository& repo) {
    // Zero or a negative value leaves the time-out set before, which is the 5 s default unless an
    // earlier option changed it.
    if (timeout > base::Duration()) repo.timeout_ = timeout;
  };
}

RepositoryOption WithCommandRecorder(std::shared_ptr<CommandRecorder> recorder) {
  return [recorder = std::move(recorder)](Repository& repo) { repo.recorder_ = recorder; };
}

// core.fsmonitor names a program that status, diff, check-ignore and
// check-attr run; the repository's configuration is workspace content
// (the agent can write it), so it is switched off. It only makes git
// faster, so no answer changes. A "-c" reaches submodules' git too.
const std::vector<std::string>& Repository::LeadingArgs(Mode mode) {
  // These are options of git itself and must come before the subcommand. --literal-pathspecs makes
  // a file named "*.c" match only itself, and diff.autoRefreshIndex=false keeps a diff from
  // refreshing the index as a side effect. Steps in the other modes do not get literal paths from
  // here.
  static const std::vector<std::string>* read = new std::vector<std::string>{
      "-c", "core.fsmonitor=false", "--literal-pathspecs", "-c", "diff.autoRefreshIndex=false"};
  static const std::vector<std::string>* other =
      new std::vector<std::string>{"-c", "core.fsmonitor=false"};
  return mode == Mode::kRead ? *read : *other;
}

Repository::Outcome Repository::Execute(const base::Context& ctx, Step step) const {
  Outcome outcome;
  // A default-constructed Repository ends here, before anything is recorded or started.
  if (base::TrimSpace(root_).empty()) {
    outcome.failure = ErrGitRepositoryRootRequired();
    return outcome;
  }
  const base::Duration timeout = timeout_ > base::Duration() ? timeout_ : kDefaultTimeout;
  // The step's context ends at the caller's end or at the time-out, whichever comes first. The
  // guard below releases it on every return path.
  auto [step_ctx, release] = base::WithTimeout(ctx, timeout.ToChrono());
  struct Release {
    base::CancelFunc& fn;
    ~Release() { fn(); }
  } release_on_return{release};

  std::vector<std::string> argv = LeadingArgs(step.mode);
  argv.insert(argv.end(), step.args.begin(), step.args.end());
  Result<std::string> program = GitProgram();
  // A missing git fails the start below, after the step was recorded.
  processrun::Command cmd = processrun::Command::WithContext(
      step_ctx, program.value_or(std::string()), std::move(argv));
  cmd.dir = root_;
  std::vector<std::string> added = {"LC_ALL=C"};
  // Without optional locks, a query such as status does not write the index back and so does not
  // get in the way of a git command running beside it. Mutations keep git's normal locking.
  if (step.mode != Mode::kMutation) added.push_back("GIT_OPTIONAL_LOCKS=0");
  added.insert(added.end(), step.env.begin(), step.env.end());
  cmd.env = processrun::ChildEnvironment(processrun::RunnerEnvironment(), added);

  // Set when the cancel callback runs, and read after Wait() to tell a stopped command from one
  // that failed by itself. It is atomic because the callback may run on another thread.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  processrun::Command* self = &cmd;  // cmd stays in place until Wait() returns
  cmd.cancel = [stopped, self]() -> Status {
    stopped->store(true);
    if (self->Terminate()) return base::Ok();  // also when it had already ended
    return self->Kill();
  };
  cmd.wait_delay = wait_delay_ > base::Duration() ? wait_delay_ : kDefaultWaitDelay;

  // The copier threads append here; both are read after Wait().
  std::string* out = &outcome.out;
  std::string* err = &outcome.err;
  // With a sink, outcome.out stays empty and the caller collects the output itself, as
  // RunReadKeeping does.
  cmd.stdout_stream = processrun::CommandStream::Writer(
      step.out_sink ? step.out_sink : processrun::OutputWriter([out](std::string_view chunk) {
        out->append(chunk);
        return base::Ok();
      }));
  if (step.mode == Mode::kMutation) {
    // Both streams land in outcome.out and outcome.err stays empty, which is why Run builds its
    // failure message from out.
    cmd.stderr_stream = processrun::CommandStream::Stdout();
  } else {
    cmd.stderr_stream = processrun::CommandStream::Writer([err](std::string_view chunk) {
      err->append(chunk);
      return base::Ok();
    });
  }
  if (step.input) cmd.stdin_stream = processrun::CommandStream::Pipe();

  // Only the step's own arguments are recorded, without the leading options or the added
  // environment.
  if (recorder_) recorder_->Record(step.args);
  Status ended = program ? cmd.Start() : Status(Unexpected(program.error()));
  if (ended) {
    // Input is fed on this thread while the copier threads drain git's output, so a command that
    // answers while it still reads does not leave both sides waiting on full pipes.
    if (step.input) FeedInput(step_ctx, cmd.TakeStdinPipe(), *step.input);
    ended = cmd.Wait();
  }
  if (ended) return outcome;
  const std::optional<platform::ExitStatus> exit = cmd.ExitState();
  // A clean exit wins over a late stop or streams cut after the wait delay.
  if (exit && exit->Success()) return outcome;
  const std::string command = CommandOf(step.args);
  // This is git's own failure, or a failed start, and is passed on as it is. A command that never
  // started because the context had already ended counts as stopped instead, even though the
  // cancel callback did not run.
  if (!stopped->load() && (cmd.Started() || !step_ctx.Done())) {
    outcome.failure = ended.error();
    return outcome;
  }
  // The caller's context is asked, not step_ctx, which has ended in both cases. If ctx is still
  // live, the step's own time-out was the reason.
  if (ctx.Done()) {
    const Error cause = ctx.Cause().value_or(base::ErrContextCanceled());
    outcome.failure = StoppedError(command, "stopped: " + cause.Text(), {ErrGitCommandStopped(), cause});
  } else {
    outcome.failure = StoppedError(command, "did not finish within " + timeout.String(),
                                   {ErrGitCommandStopped()});
  }
  return outcome;
}

Error Repository::ReadFailure(std::string_view command, const Error& failure,
                              std::string_view stderr_text) {
  if (base::Is(failure, ErrGitCommandStopped())) return failure;
  if (base::As<processrun::ExitError>(failure) != nullptr) {
    return GitFailure(command, failure, stderr_text);
  }
  return GitFailure(command, failure, "");
}

Result<std::string> Repository::RunReadAllowExitCodes(const base::Context& ctx,
                                                      const std::vector<int>& tolerated,
                                                      std::vector<std::string> args) const {
  const std::string command = CommandOf(args);
  Outcome outcome = Execute(ctx, Step{std::move(args), Mode::kRead, std::nullopt, nullptr});
  if (!outcome.failure) return std::move(outcome.out);
  // Some commands answer through their exit status, as `git diff --no-index` does with 1 when the
  // files differ; for the listed statuses the output is the result. A time-out carries no
  // ExitError, so it is not tolerated whatever the list holds.
  if (base::As<processrun::ExitError>(*outcome.failure) != nullptr &&
      std::find(tolerated.begin(), tolerated.end(), ExitStatus(*outcome.failure)) != tolerated.end()) {
    return std::move(outcome.out);
  }
  return Unexpected(ReadFailure(command, *outcome.failure, outcome.err));
}

Result<std::string> Repository::RunRead(const base::Context& ctx, std::vector<std::string> args) const {
  return RunReadAllowExitCodes(ctx, {}, std::move(args));
}

Result<std::string> Repository::RunReadKeeping(const base::Context& ctx, std::vector<std::string> args,
                                               int64_t keep) const {
  // A negative limit must leave here, because the sink below converts it to an unsigned size.
  if (keep < 0) return RunRead(ctx, std::move(args));
  const std::string command = CommandOf(args);
  auto kept = std::make_shared<std::string>();
  // Reading on past the cut lets git finish instead of stopping on a full
  // pipe.
  processrun::OutputWriter sink = [kept, keep](std::string_view chunk) {
    // Room left under the limit: with keep 10 and 8 bytes held, a chunk of 5 adds 2 bytes and
    // drops 3. The min keeps the unsigned subtraction from wrapping. The cut may fall inside a
    // line or a character.
    const auto room = static_cast<std::size_t>(keep) - std::min(kept->size(), static_cast<std::size_t>(keep));
    kept->append(chunk.substr(0, std::min(room, chunk.size())));
    return base::Ok();
  };
  Outcome outcome = Execute(ctx, Step{std::move(args), Mode::kRead, std::nullopt, std::move(sink)});
  if (!outcome.failure) return std::move(*kept);
  return Unexpected(ReadFailure(command, *outcome.failure, outcome.err));
}

Result<std::string> Repository::RunReadInput(const base::Context& ctx, std::string input,
                                             std::vector<std::string> args) const {
  const std::string command = CommandOf(args);
  Outcome outcome = Execute(ctx, Step{std::move(args), Mode::kRead, std::move(input), nullptr});
  if (!outcome.failure) return std::move(outcome.out);
  return Unexpected(ReadFailure(command, *outcome.failure, outcome.err));
}

Result<std::string> Repository::Run(const base::Context& ctx, std::vector<std::string> args,
                                    std::vector<std::string> env) const {
  const std::string command = CommandOf(args);
  Outcome outcome = RunMutation(ctx, std::move(args), std::nullopt, std::move(env));
  if (!outcome.failure) return std::move(outcome.out);
  if (base::Is(*outcome.failure, ErrGitCommandStopped())) return Unexpected(*outcome.failure);
  return Unexpected(GitFailure(command, *outcome.failure, outcome.out));
}

Repository::Outcome Repository::RunMutation(const base::Context& ctx, std::vector<std::string> args,
                                            std::optional<std::string> input,
                                            std::vector<std::string> env) const {
  return Execute(ctx, Step{std::move(args), Mode::kMutation, std::move(input), nullptr, std::move(env)});
}

Repository Repository::RootedAt(std::string root) const {
  Repository copy = *this;
  // The folder is taken as given, without the trimming, cleaning and making absolute that
  // NewRepository does.
  copy.root_ = std::move(root);
  return copy;
}

Status ValidateEntryPath(std::string_view path) {
  // A leading "-" is refused because git could read the path as an option.
  if (path.empty() || HoldsNul(path) || path.front() == '-') return Unexpected(ErrInvalidGitPath());
  return base::Ok();
}

Result<std::vector<std::string>> NormalizeMutationPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& path : paths) {
    std::optional<std::string> clean = NormalizeMutationPath(path);
    // One bad path refuses the whole list, so a caller never acts on part of it.
    if (!clean) return Unexpected(ErrInvalidGitPath());
    // Duplicates are compared after cleaning, so "a//b" and "a/./b" give a single "a/b", at the
    // place of the first.
    if (seen.insert(*clean).second) out.push_back(std::move(*clean));
  }
  if (out.empty()) return Unexpected(ErrInvalidGitPath());
  return out;
}

Status ValidateGitObjectID(std::string_view id) {
  const std::string_view trimmed = base::TrimSpace(id);
  // Full SHA-1 or SHA-256 ids only; abbreviated ids and names such as "HEAD" are refused.
  if ((trimmed.size() != 40 && trimmed.size() != 64) ||
      !std::all_of(trimmed.begin(), trimmed.end(), IsHexDigit)) {
    return Unexpected(ErrInvalidGitPath());
  }
  return base::Ok();
}

int ExitStatus(const Error& err) {
  const processrun::ExitError* exit = base::As<processrun::ExitError>(err);
  return exit ? exit->state.code : -1;
}

std::string FailureMessage(std::string_view output) {
  // Redaction comes before the cut, so that a secret lying across the limit is still seen whole.
  // The view below points into this string, which must outlive it.
  const std::string redacted = secrets::RedactOperational(output);
  std::string_view message = base::TrimSpace(redacted);
  if (message.size() <= kFailureMessageLimit) return std::string(message);
  // The text is longer than the limit here, so message[1024] exists. If a three-byte character
  // fills bytes 1023 to 1025, the cut moves back to 1023 and drops it whole.
  std::size_t cut = kFailureMessageLimit;
  // Back to the start of the character that byte 1024 belongs to.
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  return std::string(base::TrimSpace(message.substr(0, cut))) + "\u2026";
}

Error GitFailure(std::string_view command, const Error& failure, std::string_view output) {
  // Without an exit status, git's output explains nothing, so the failure is only prefixed with
  // the command and stays in the chain.
  if (base::As<processrun::ExitError>(failure) == nullptr) {
    return base::Wrap(failure, "git " + std::string(command));
  }
  CommandError detail{std::string(command), ExitStatus(failure), FailureMessage(output)};
  // The text is built before detail is moved into the error. When git printed nothing, the
  // failure's own text stands in for the message.
  std::string text = "git " + detail.command + ": " +
                     (detail.message.empty() ? failure.Text() : detail.message);
  return Error::WithDetail(std::move(text), std::move(detail), {failure});
}

}  // namespace kelvara::workspacegit
