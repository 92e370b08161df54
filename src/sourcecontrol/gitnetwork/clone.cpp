/*
 * Clones a remote repository into a target folder, either blobless at a chosen ref or, for a
 * remote without refs, with HEAD on a branch that has no commit yet. Both paths check the URL
 * against the policy first and then open one Operation, through which their git commands run, so
 * the commands of a call share its temporary folder and limits. Clone alone retries, once, and it
 * examines the target before git runs, because that answer decides whether its cleanup may delete
 * the folder.
 */
#include <chrono>

#include "logging/logger.h"
#include "platform/file_system.h"
#include "sourcecontrol/gitnetwork/network.h"
#include "sourcecontrol/gitnetwork/operation.h"

namespace kelvara::gitnetwork {

using base::Status;
using base::Unexpected;

namespace {

// Only a target known to be absent may be removed after a failed clone: one
// that could not be examined may hold someone's files.
bool KnownAbsent(const std::string& target) {
  // Lstat does not follow links, so a dangling symlink counts as present and is kept.
  base::Result<platform::FileInfo> info = platform::DefaultFileSystem().Lstat(target);
  return !info && base::Is(info.error(), base::ErrNotExist());
}

void RemoveTarget(const std::string& target) { (void)platform::DefaultFileSystem().RemoveAll(target); }

// HEAD of the new clone names `branch`, unborn; the clone must have no ref.
Status StartUnbornBranch(const base::Context& ctx, const Operation& op, const std::string& target,
                         std::string_view branch) {
  // CloneEmpty has already seen a remote without refs, but one may be pushed before its clone
  // runs, so the clone itself is checked again.
  KV_ASSIGN_OR_RETURN(const std::string first,
                      op.Run(ctx, target, {"for-each-ref", "--count=1", "--format=%(refname)"}));
  if (!first.empty()) return Unexpected(RefNotFound());
  KV_RETURN_IF_ERROR(op.Run(ctx, target, {"symbolic-ref", "HEAD", "refs/heads/" + std::string(branch)}));
  return base::Ok();
}

}  // namespace

std::pair<CloneStats, Status> Network::Clone(const base::Context& ctx, std::string_view url,
                                             std::string_view ref, const std::string& target) const {
  if (Status valid = policy_.validate(url); !valid) return {CloneStats{}, valid};
  // A leading dash could be read as an option. The explicit length 3 keeps the NUL in the searched
  // set.
  if (!ref.empty() &&
      (ref.starts_with("-") || ref.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)) {
    return {CloneStats{},
            Unexpected(ErrorAccess::Make("invalid_source_ref", "The repository reference is invalid."))};
  }
  base::Result<Operation> op = NewOperation(limits_, policy_.protocol, {});
  if (!op) return {CloneStats{}, Unexpected(op.error())};
  std::vector<std::string> args = {"clone", "--progress", "--template=", "--no-recurse-submodules",
                                   "--filter=blob:none"};
  if (!ref.empty()) {
    args.push_back("--branch");
    args.emplace_back(ref);
  }
  args.insert(args.end(), {"--", std::string(url), target});

  // Must be taken before git runs, since git creates the folder itself.
  const bool absent_before = KnownAbsent(target);
  const auto started = std::chrono::steady_clock::now();
  base::Result<std::string> ran = op->RunIn(ctx, op->dir, target, false, {}, args);
  if (!ran && ErrorAccess::Transient(*base::As<Error>(ran.error())) && !ctx.Done()) {
    logging::Default().Warn("git clone retried after a transient failure",
                            {{"code", base::As<Error>(ran.error())->code}});
    // git refuses a non-empty folder, so leftovers must go before the second attempt.
    if (absent_before) RemoveTarget(target);
    ran = op->RunIn(ctx, op->dir, target, false, {}, args);
  }
  if (!ran && absent_before) RemoveTarget(target);
  CloneStats stats;
  stats.duration = base::Duration(std::chrono::steady_clock::now() - started);
  if (!ran) return {stats, Unexpected(ran.error())};
  stats.received_bytes = PackBytes(target);
  return {stats, base::Ok()};
}

Status Network::CloneEmpty(const base::Context& ctx, std::string_view url, std::string_view branch,
                           const std::string& target) const {
  KV_RETURN_IF_ERROR(policy_.validate(url));
  KV_RETURN_IF_ERROR(ValidateBranch(branch));
  KV_ASSIGN_OR_RETURN(const Operation op, NewOperation(limits_, policy_.protocol, {}));
  // Empty output means no refs; testing it before the clone leaves the target untouched on
  // refusal.
  KV_ASSIGN_OR_RETURN(const std::string refs, op.Run(ctx, op.dir, {"ls-remote", "--", std::string(url)}));
  if (!refs.empty()) return Unexpected(RefNotFound());
  KV_RETURN_IF_ERROR(op.Run(
      ctx, op.dir,
      {"clone", "--progress", "--template=", "--no-recurse-submodules", "--", std::string(url), target}));
  Status started = StartUnbornBranch(ctx, op, target, branch);
  if (!started) RemoveTarget(target);
  return started;
}

}  // namespace kelvara::gitnetwork
