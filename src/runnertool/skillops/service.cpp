/*
 * Answers list, resolve and install requests by passing them to the skills service and turning its
 * outcome into wire responses. Each request first needs a project folder, and a failure travels in
 * the response's result, so the outer base::Result carries a value on every path here. Install
 * also asks the capability guard before it calls the skills service. Options run inside New,
 * before the service is handed out, and the three handlers assign none of its members.
 */
#include "runnertool/skillops/service.h"

#include <utility>

#include "base/unicode.h"

namespace kelvara::skillops {
namespace {

using runnerproto::OperationResult;

// The folder comes back trimmed, so a hint of " /work " yields "/work"; a hint of white space
// alone is refused like an empty one.
base::Result<std::string> ProjectWorkdir(const runnerproto::ProjectRef& project) {
  std::string dir(base::TrimSpace(project.workdir_hint));
  if (dir.empty()) return base::Unexpected("project workdir is required");
  return dir;
}

// Gives a failure a text in every case: an error whose text is blank becomes "skill operation
// failed", which Install relies on when it has neither a result nor an error.
OperationResult SkillFailure(const base::Error& err) {
  OperationResult r;
  r.error = err.Text();
  if (base::TrimSpace(r.error).empty()) r.error = "skill operation failed";
  r.error_code = "skill_operation_failed";
  return r;
}

OperationResult Succeeded() {
  OperationResult r;
  r.ok = true;
  return r;
}

// Null on the wire when there are none.
std::optional<std::vector<runnerproto::InstalledSkill>> WireSkills(const std::vector<skills::InstalledSkill>& in) {
  if (in.empty()) return std::nullopt;
  std::vector<runnerproto::InstalledSkill> out;
  out.reserve(in.size());
  for (const skills::InstalledSkill& s : in) out.push_back({s.name, s.path, s.agents});
  return out;
}

capabilityguard::Guard SkillGuard() {
  return capabilityguard::New({std::string(runnerproto::kCapabilitySkillWrite)});
}

}  // namespace

Service::Service() : skills_(skills::NewService()), guard_(SkillGuard()) {}

std::shared_ptr<Service> New(const std::vector<Option>& options) {
  std::shared_ptr<Service> service(new Service());
  for (const Option& option : options) option(*service);
  return service;
}

base::Result<runnerproto::SkillListResponse> Service::List(const base::Context& ctx,
                                                           const runnerproto::SkillListRequest& req) {
  runnerproto::SkillListResponse resp;
  auto dir = ProjectWorkdir(req.project);
  if (!dir) {
    resp.result = SkillFailure(dir.error());
    return resp;
  }
  resp.result = Succeeded();
  resp.skills = WireSkills(skills_.ListInstalled(ctx, *dir).skills);
  return resp;
}

base::Result<runnerproto::SkillResolveResponse> Service::Resolve(const base::Context&,
                                                                 const runnerproto::SkillResolveRequest& req) {
  runnerproto::SkillResolveResponse resp;
  auto dir = ProjectWorkdir(req.project);
  if (!dir) {
    resp.result = SkillFailure(dir.error());
    return resp;
  }
  auto skill = skills_.ResolveSkill(*dir, req.skill_name);
  if (!skill) {
    resp.result = SkillFailure(skill.error());
    return resp;
  }
  resp.result = Succeeded();
  resp.name = std::move(skill->name);
  resp.path = std::move(skill->path);
  resp.content = std::move(skill->content);
  return resp;
}

base::Result<runnerproto::SkillInstallResponse> Service::Install(const base::Context& ctx,
                                                                 const runnerproto::SkillInstallRequest& req) {
  runnerproto::SkillInstallResponse resp;
  auto dir = ProjectWorkdir(req.project);
  if (!dir) {
    resp.result = SkillFailure(dir.error());
    return resp;
  }
  const capabilityguard::Guard guard = guard_ ? *guard_ : SkillGuard();
  // Asked before the skills service is called. A refusal goes out as the guard wrote it, keeping
  // its own error code instead of skill_operation_failed. A request without a lease is passed as a
  // null pointer.
  OperationResult allowed = guard.Check(capabilityguard::CheckRequest{
      std::string(runnerproto::kCapabilitySkillWrite), req.scope, req.lease ? &*req.lease : nullptr, true});
  if (!allowed.ok) {
    resp.result = std::move(allowed);
    return resp;
  }
  skills::InstallOutcome outcome =
      skills_.Install(ctx, *dir, req.source, req.skill_id, req.chat_provider, req.global);
  if (!outcome.result) {
    resp.result = SkillFailure(outcome.error.value_or(base::Error("")));
    return resp;
  }
  skills::InstallResult& r = *outcome.result;
  // An outcome may hold a result and an error together, as when the installer ran but failed. The
  // response then has ok false and still carries the output, agents and warnings below.
  resp.result.ok = !outcome.error;
  if (outcome.error) {
    resp.result.error = outcome.error->Text();
    resp.result.error_code = "skill_install_failed";
  }
  resp.success = r.success;
  resp.install_ref = std::move(r.install_ref);
  resp.agents = std::move(r.agents);
  resp.stdout_text = std::move(r.stdout_text);
  resp.stderr_text = std::move(r.stderr_text);
  resp.warnings = std::move(r.warnings);
  resp.skills = WireSkills(r.skills);
  return resp;
}

}  // namespace kelvara::skillops
