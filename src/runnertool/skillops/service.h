// The skill service: the engine's skill list, resolve and install requests
// on a project folder. Only installing needs a capability lease.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runnertool/capabilityguard/guard.h"
#include "runnerproto/skill_messages.h"
#include "runnerservices/services.h"
#include "skills/skills.h"

namespace kelvara::skillops {

class Service;
// Applied to a new service by New, in order, after the defaults.
using Option = std::function<void(Service&)>;

// A service over a skills service with every default, guarding
// "skill.write".
std::shared_ptr<Service> New(const std::vector<Option>& options = {});

// Stateless after New; called from many request tasks at once. Every
// failure is answered inside the response.
class Service final : public runnerservices::SkillService {
 public:
  base::Result<runnerproto::SkillInstallResponse> Install(const base::Context& ctx,
                                                          const runnerproto::SkillInstallRequest& req) override;
  base::Result<runnerproto::SkillListResponse> List(const base::Context& ctx,
                                                    const runnerproto::SkillListRequest& req) override;
  base::Result<runnerproto::SkillResolveResponse> Resolve(const base::Context& ctx,
                                                          const runnerproto::SkillResolveRequest& req) override;

  // For options: the skills service to answer with.
  void set_skills(skills::Service skills) { skills_ = std::move(skills); }

 private:
  friend std::shared_ptr<Service> New(const std::vector<Option>& options);
  Service();

  skills::Service skills_;
  std::optional<capabilityguard::Guard> guard_;
};

}  // namespace kelvara::skillops
