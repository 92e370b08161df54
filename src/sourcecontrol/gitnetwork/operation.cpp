#include "sourcecontrol/gitnetwork/operation.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/unicode.h"
#include "logging/logger.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "processrun/run.h"
#include "resources/workspacegit/git_program.h"
#include "secrets/redact.h"

namespace kelvara::gitnetwork {

using base::Result;
using base::Unexpected;

namespace {

constexpr std::size_t kLoggedTailBytes = 1024;
constexpr char kUnavailableMessage[] = "The repository operation could not be completed.";
constexpr char kTimeoutCode[] = "source_clone_timeout";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [text](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

std::string_view LastBytes(std::string_view s, std::size_t n) {
  return s.size() <= n ? s : s.substr(s.size() - n);
}

// Sizes of the regular files directly in the pack folder; a link is not
// followed, an unreadable folder counts 0.
int64_t PackFolderBytes(const std::string& folder, bool packs_only) {
  platform::FileSystem& fs = platform::DefaultFileSystem();
  const std::string pack = folder + "/.git/objects/pack";
  std::vector<platform::DirEntry> entries;
  if (!fs.ReadDirInto(pack, entries)) return 0;
  int64_t total = 0;
  for (const platform::DirEntry& entry : entries) {
    if (packs_only && !entry.name.ends_with(".pack")) continue;
    Result<platform::FileInfo> info = fs.Lstat(pack + "/" + entry.name);
    if (info && info->IsRegular()) total += info->size;
  }
  return total;
}

}  // namespace

base::Error ErrorAccess::Make(std::string code, std::string message, bool transient) {
  Error detail;
  detail.code = std::move(code);
  detail.message = std::move(message);
  detail.transient_ = transient;
  std::string text = detail.message;
  return base::Error::WithDetail(std::move(text), std::move(detail));
}

base::Error RefNotFound() {
  return ErrorAccess::Make("source_ref_not_found", "The selected repository reference was not found.");
}

bool IsCommitID(std::string_view id) {
  if (id.size() != 40 && id.size() != 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void TailWriter::Write(std::string_view chunk) {
  base::MutexLock lock(mu_);
  if (chunk.size() >= limit_) {
    tail_.assign(chunk.substr(chunk.size() - limit_));
    return;
  }
  tail_.append(chunk);
  if (tail_.size() > limit_) tail_.erase(0, tail_.size() - limit_);
}

std::string TailWriter::String() const {
  base::MutexLock lock(mu_);
  return tail_;
}

OperationFolder::~OperationFolder() {
  if (!path.empty()) (void)platform::DefaultFileSystem().RemoveAll(path);
}

void Operation::Close() {
  if (folder && !folder->path.empty()) {
    (void)platform::DefaultFileSystem().RemoveAll(folder->path);
    folder->path.clear();
  }
}

Result<Operation> NewOperation(const Limits& limits, const std::string& protocol,
                               const std::vector<Option>& options) {
  Result<std::string> dir = platform::DefaultFileSystem().MkdirTemp("", "kelvara-git-operation-*");
  if (!dir) {
    return Unexpected(ErrorAccess::Make("source_unavailable", "Cannot prepare an isolated Git operation."));
  }
  Operation op;
  op.dir = *dir;
  op.folder = std::make_shared<OperationFolder>();
  op.folder->path = *dir;
  op.limits = limits;
  op.protocol = protocol;
  op.deadline = std::chrono::steady_clock::now() + limits.ceiling.ToChrono();
  for (const Option& option : options) {
    if (option) option(op);
  }
  const platform::Environment& runner = platform::ProcessEnvironment();
  for (const char* name : {"PATH", "SystemRoot", "WINDIR"}) {
    const std::string value = runner.Get(name);
    if (!value.empty()) op.env.push_back(std::string(name) + "=" + value);
  }
  const std::string null_device(kNullDevice);
  op.env.insert(op.env.end(), {
                                  "GIT_CONFIG_NOSYSTEM=1",
                                  "GIT_CONFIG_SYSTEM=" + null_device,
                                  "GIT_CONFIG_GLOBAL=" + null_device,
                                  "GIT_TERMINAL_PROMPT=0",
                                  "GIT_ASKPASS=" + null_device,
                                  "SSH_ASKPASS=" + null_device,
                                  "GIT_ALLOW_PROTOCOL=" + protocol,
                                  "GIT_PROTOCOL_FROM_USER=0",
                                  "GIT_LFS_SKIP_SMUDGE=1",
                                  "LC_ALL=C",
                                  "XDG_CONFIG_HOME=" + op.dir,
                                  "CURL_HOME=" + op.dir,
                                  "HOME=" + op.dir,
                              });
  return op;
}

std::vector<std::string> Operation::CommandLine(const std::vector<std::string>& args) const {
  const std::string null_device(kNullDevice);
  const std::array<std::string, 17> settings = {
      "credential.helper=",
      "credential.interactive=false",
      "http.extraHeader=",
      "http.followRedirects=false",
      "http.proxy=",
      "http.sslVerify=true",
      "core.hooksPath=" + null_device,
      "core.fsmonitor=false",
      "protocol.allow=never",
      "protocol." + protocol + ".allow=always",
      "submodule.recurse=false",
      "fetch.recurseSubmodules=false",
      "fetch.unpackLimit=1",
      "gc.auto=0",
      "maintenance.auto=false",
      "http.lowSpeedLimit=" + std::to_string(limits.low_speed_bytes),
      "http.lowSpeedTime=" +
          std::to_string(limits.low_speed_time.Nanoseconds() / base::kSecond.Nanoseconds()),
  };
  std::vector<std::string> line;
  line.reserve(2 * settings.size() + args.size());
  for (const std::string& setting : settings) {
    line.push_back("-c");
    line.push_back(setting);
  }
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

Result<std::string> Operation::RunIn(const base::Context& ctx, const std::string& workdir,
                                     const std::string& measured, bool outcome_unknown,
                                     const std::vector<std::string>& extra_env,
                                     const std::vector<std::string>& args) const {
  if (recorder) recorder->Record(args);
  auto [run_ctx, release] = base::WithDeadline(ctx, deadline);
  struct Release {
    base::CancelFunc& fn;
    ~Release() { fn(); }
  } release_on_return{release};

  std::vector<std::string> child_env = env;
  child_env.insert(child_env.end(), extra_env.begin(), extra_env.end());
  std::string out;
  TailWriter err(kStderrTailBytes);
  base::Status ran;
  Result<std::string> program = workspacegit::GitProgram();
  if (!program) {
    ran = Unexpected(program.error());
  } else {
    ran = processrun::Run(
        run_ctx,
        [&out](std::string_view chunk) {
          out.append(chunk);
          return base::Ok();
        },
        [&err](std::string_view chunk) {
          err.Write(chunk);
          return base::Ok();
        },
        true, *program, CommandLine(args), workdir, std::move(child_env));
  }
  if (ran) return std::string(base::TrimSpace(out));

  // The process's own error says nothing the user may see; its output
  // decides the classification.
  const std::string tail = err.String();
  const base::Error failure = Classify(ctx, run_ctx, outcome_unknown, out + "\n" + tail, limits);
  const Error* detail = base::As<Error>(failure);
  const std::string_view last = LastBytes(tail, kLoggedTailBytes);
  const std::string redacted = secrets::RedactOperational(tail);
  logging::Default().Warn("git network command failed",
                          {{"command", Subcommand(args)},
                           {"code", detail->code},
                           {"transient", ErrorAccess::Transient(*detail)},
                           {"phase", GitPhase(last)},
                           {"stderr_tail", LastBytes(redacted, kLoggedTailBytes)},
                           {"received_bytes", ObjectBytes(measured)}});
  return Unexpected(failure);
}

base::Error Classify(const base::Context& caller, const base::Context& derived, bool outcome_unknown,
                     std::string_view text, const Limits& limits) {
  const std::string lowered = Lower(text);
  if (ContainsAny(lowered, {"non-fast-forward", "fetch first"})) {
    return ErrorAccess::Make("source_remote_changed",
                             "The remote branch has commits your branch does not have. Fetch and "
                             "rebase before pushing.");
  }
  if (ContainsAny(lowered,
                  {"authentication failed", "could not read username", "repository not found", "error: 403",
                   "error: 401", "unable to get password", "could not read password"})) {
    return ErrorAccess::Make("source_repository_forbidden",
                             "Your Git host account cannot perform this repository operation.");
  }
  if (ContainsAny(lowered, {"remote branch"}) && ContainsAny(lowered, {"not found"})) {
    return RefNotFound();
  }
  if (outcome_unknown) {
    return ErrorAccess::Make("source_operation_outcome_unknown",
                             "The remote operation could not be confirmed. Check your Git host "
                             "before trying again.");
  }
  if (ContainsAny(lowered, {"no space left on device", "disk quota exceeded"})) {
    return ErrorAccess::Make("sandbox_storage_exhausted",
                             "The sandbox has insufficient storage for this repository operation.");
  }
  if (derived.Done() && !caller.Done()) {
    return ErrorAccess::Make(kTimeoutCode, "The repository operation did not finish within " +
                                               limits.ceiling.String() + " and was stopped.");
  }
  if (caller.Done()) {
    return ErrorAccess::Make(kTimeoutCode, "The repository operation was stopped before it finished.");
  }
  if (ContainsAny(lowered, {"operation too slow", "curl 28"})) {
    return ErrorAccess::Make(kTimeoutCode,
                             "The repository transfer stayed below " +
                                 std::to_string(limits.low_speed_bytes) + " bytes a second for " +
                                 limits.low_speed_time.String() + " and was stopped.",
                             true);
  }
  if (ContainsAny(lowered, {"could not resolve host", "failed to connect", "network is unreachable"})) {
    return ErrorAccess::Make("source_unreachable", "The source host could not be reached.", true);
  }
  return ErrorAccess::Make("source_unavailable", kUnavailableMessage, ServerOrConnectionFailure(lowered));
}

bool ServerOrConnectionFailure(std::string_view lowered) {
  return ContainsAny(
      lowered, {"connection reset", "recv failure", "early eof", "the remote end hung up unexpectedly",
                "returned error: 500", "returned error: 502", "returned error: 503", "returned error: 504",
                "http 500", "http 502", "http 503", "http 504", "unexpected disconnect",
                "transfer closed with outstanding read data"});
}

std::string Subcommand(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-c") {
      ++i;
      continue;
    }
    if (!args[i].starts_with("-")) return args[i];
  }
  return "";
}

std::string GitPhase(std::string_view stderr_text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= stderr_text.size(); ++i) {
    if (i == stderr_text.size() || stderr_text[i] == '\n' || stderr_text[i] == '\r') {
      if (i > start) lines.push_back(stderr_text.substr(start, i - start));
      start = i + 1;
    }
  }
  for (std::string_view line : lines) {
    if (line.find("from promisor remote") != std::string_view::npos) return "checkout_blob_fetch";
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = base::TrimSpace(*it);
    if (line.starts_with("Resolving deltas")) {
      return line.ends_with("done.") ? "checkout_blob_fetch" : "resolving_deltas";
    }
    if (line.starts_with("Receiving objects")) return "receiving_objects";
    if (line.starts_with("Updating files") || line.starts_with("Checking out files")) return "checkout";
    if (line.starts_with("remote:")) return "remote_preparing";
    if (line.starts_with("Cloning into")) return "connecting";
  }
  return "connecting";
}

int64_t ObjectBytes(const std::string& folder) { return PackFolderBytes(folder, false); }
int64_t PackBytes(const std::string& folder) { return PackFolderBytes(folder, true); }

Option WithCommandRecorder(std::shared_ptr<workspacegit::CommandRecorder> recorder) {
  return [recorder = std::move(recorder)](Operation& op) { op.recorder = recorder; };
}

}  // namespace kelvara::gitnetwork
