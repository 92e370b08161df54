/*
 * Builds the git service, answers its status request and supplies the outcomes, error codes and
 * patterns shared with the other git operations. Status takes a snapshot through
 * GitStatusWithRevisions, adds the committer identity when asked, and passes a failure of either
 * through GitFailure. GitFailure uses GitErrorCode to turn the error into an outcome, unless the
 * context has ended. The shared errors and patterns are made at first use and never freed, so
 * references to them stay valid until the process exits.
 */
#include "runnertool/gitops/service.h"

#include <string>
#include <utility>

#include "runnertool/gitops/internal.h"
#include "secrets/redact.h"

namespace kelvara::gitops {

using base::Error;
using base::Result;
using base::Unexpected;
using runnerproto::OperationResult;

namespace {

// The caller has to keep the reference in a function static, as the patterns below do, because
// each call allocates a new RE2. Logging is off, so a malformed pattern prints nothing and just
// fails to match.
const RE2& Compile(const char* pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  return *new RE2(pattern, options);
}

capabilityguard::Guard WriteGuard() { return capabilityguard::New({std::string(runnerproto::kCapabilityGitWrite)}); }

}  // namespace

const Error& ErrCannotBeRead() {
  static const Error* e = new Error("cannot be read");
  return *e;
}

const Error& ErrUnresolvedMerge() {
  static const Error* e = new Error("has an unresolved merge conflict and no staged copy to show");
  return *e;
}

const RE2& ShortstatPattern() {
  static const RE2& re =
      Compile(R"((\d+) files? changed(?:, (\d+) insertions?\(\+\))?(?:, (\d+) deletions?\(-\))?)");
  return re;
}

const RE2& HunkHeaderPattern() {
  static const RE2& re = Compile(R"(^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@.*$)");
  return re;
}

const RE2& NoncePattern() {
  static const RE2& re = Compile("^[A-Za-z0-9_-]{16,128}$");
  return re;
}

const RE2& RepositoryIDPattern() {
  static const RE2& re = Compile("^[1-9][0-9]{0,19}$");
  return re;
}

OperationResult Refused(std::string message, std::string_view code) {
  OperationResult result;
  result.error = std::move(message);
  result.error_code = std::string(code);
  return result;
}

// The context is checked first because a cancelled git command also fails, and that must reach the
// caller as an error, not as a git outcome. The text is redacted before it leaves, so
// "password=hunter2" becomes "password=[REDACTED]".
Result<OperationResult> GitFailure(const base::Context& ctx, const Error& err) {
  if (std::optional<Error> ended = ctx.Err()) return Unexpected(*ended);
  OperationResult result;
  result.ok = false;
  result.error = secrets::RedactOperational(err.Text());
  result.error_code = GitErrorCode(err);
  return result;
}

// The refusal is looked for first because it carries its own code and may wrap one of the errors
// tested below it.
std::string GitErrorCode(const Error& err) {
  if (const auto* refusal = base::As<workspacegit::Refusal>(err)) return refusal->code;
  if (base::Is(err, ErrCannotBeRead())) return "read_failed";
  if (base::Is(err, ErrUnresolvedMerge())) return "unmerged_path";
  if (base::Is(err, workspacegit::ErrInvalidGitPath())) return "invalid_path";
  if (base::Is(err, workspacegit::ErrGitRepositoryRootRequired())) return "path_required";
  return "git_failed";
}

std::shared_ptr<Service> New(std::vector<Option> options) {
  std::shared_ptr<Service> service(new Service());
  service->guard_ = WriteGuard();
  service->network_ = gitnetwork::Default();
  service->now_ = base::Time::Now;
  // Options run after the defaults are set, so they can replace them. An empty option is skipped,
  // since calling an empty std::function throws.
  for (const Option& option : options) {
    if (option) option(*service);
  }
  return service;
}

OperationResult Service::AuthorizeWrite(const runnerproto::CapabilityLease* lease,
                                        const runnerproto::ExecutionScope& scope) const {
  const capabilityguard::CheckRequest req{std::string(runnerproto::kCapabilityGitWrite), scope, lease, true};
  // Without a stored guard an equal one is built for this call, so the check is made either way.
  if (guard_) return guard_->Check(req);
  return WriteGuard().Check(req);
}

Result<runnerproto::GitStatusResponse> Service::Status(const base::Context& ctx,
                                                       const runnerproto::GitStatusRequest& req) {
  const std::string& workdir = req.project.workdir_hint;
  Result<runnerproto::GitStatusResponse> snapshot =
      GitStatusWithRevisions(ctx, workdir, req.include_content_revision, {});
  if (snapshot && req.include_identity) {
    // Null is set before the lookup so that a requested identity is encoded as null outside a
    // repository, while one not requested is left out.
    snapshot->identity = runnerproto::Tristate<runnerproto::GitCommitIdentity>::Null();
    if (snapshot->is_repo) {
      Result<workspacegit::Repository> repo = workspacegit::NewRepository(workdir);
      Result<std::optional<runnerproto::GitCommitIdentity>> identity =
          repo ? repo->CommitterIdentity(ctx) : Unexpected(repo.error());
      if (!identity) {
        // A failed identity lookup discards the whole snapshot, and the request ends in the
        // failure answer below.
        snapshot = Unexpected(identity.error());
      } else if (*identity) {
        snapshot->identity = std::move(**identity);
      }
    }
  }
  if (snapshot) return snapshot;
  // A fresh response leaves the three lists unset, so a failure encodes them as null and not as
  // empty lists.
  runnerproto::GitStatusResponse failed;
  KV_ASSIGN_OR_RETURN(failed.result, GitFailure(ctx, snapshot.error()));
  return failed;
}

}  // namespace kelvara::gitops
