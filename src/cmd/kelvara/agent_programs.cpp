#include "cmd/kelvara/agent_programs.h"

#include "agentprograms/program_catalog.h"
#include "agentprograms/toolchain.h"
#include "agentprograms/signin_material.h"
#include "cmd/kelvara/program_installer.h"
#include "providers/credentialprojection/agent_homes.h"

namespace kelvara::cmd {
namespace {

class BuiltinPrograms final : public AgentPrograms {
 public:
  std::vector<AgentProgram> Catalog() const override {
    std::vector<AgentProgram> out;
    for (const agentprograms::Program& p : agentprograms::Catalog()) out.push_back(ProgramSummary(p));
    return out;
  }

  std::optional<std::pair<AgentProgram, AgentProgram>> ProviderPrograms(
      std::string_view provider) const override {
    auto programs = agentprograms::ProviderPrograms(provider);
    if (!programs) return std::nullopt;
    return std::pair{ProgramSummary(programs->adapter), ProgramSummary(programs->cli)};
  }

  std::vector<std::string> InstallEnvironment(
      const std::vector<std::string>& env) const override {
    return agentprograms::InstallEnvironment(env);
  }

  base::Result<std::unique_ptr<ProgramInstaller>> NewInstaller(
      std::string root, std::vector<std::string> env, logging::Logger logger) const override {
    return NewProgramInstaller(std::move(root), std::move(env), std::move(logger));
  }

  base::Result<std::string> GrokAuthProviderOutput(const base::Time& now) const override {
    return agentprograms::GrokAuthProviderOutput(now);
  }

  base::Status WithNativeDescendantWriter(
      std::string_view dir, std::string_view token,
      const std::function<base::Status()>& fn) const override {
    return credentialprojection::WithNativeDescendantWriter(
        dir, token, [&fn](const credentialprojection::ProcessRecorder*) { return fn(); });
  }
};

}  // namespace

const base::Error& ErrAgentProgramsUnavailable() {
  static const base::Error err("the agent programs are not available in this build");
  return err;
}

std::shared_ptr<const AgentPrograms> BuiltinAgentPrograms() {
  static const auto programs = std::make_shared<const BuiltinPrograms>();
  return programs;
}

}  // namespace kelvara::cmd
