/*
 * Adapts the agentprograms installer to the entry's ProgramInstaller interface. Calls pass
 * straight to the wrapped installer; results are reduced to the entry's own structs and install
 * errors get the entry's InstallError detail. Callers such as ProgramsExit can then read the
 * failure code without knowing the installer's types.
 */
#include "cmd/kelvara/program_installer.h"

#include "agentprograms/installer.h"
#include "base/quote.h"

namespace kelvara::cmd {
namespace {

// The entry's view of an install failure: the same text and cause, with
// the entry's detail beside the installer's.
base::Error ForEntry(const base::Error& err) {
  const agentprograms::InstallError* ie = base::As<agentprograms::InstallError>(err);
  // An error that is not an install failure, such as a plain I/O error, goes through unchanged.
  if (ie == nullptr) return err;
  // The original error stays as the cause, so its own detail is kept along with the new one.
  return base::Error::WithDetail(err.Text(), InstallError{ie->code, ie->program}, {err});
}

class Installer final : public ProgramInstaller {
 public:
  explicit Installer(std::unique_ptr<agentprograms::Installer> in) : in_(std::move(in)) {}

  const std::string& Root() const override { return in_->root; }
  // Writes the wrapped installer's root in place, so calls made afterwards work from the new one.
  void SetRoot(std::string root) override { in_->root = std::move(root); }

  base::Result<ProgramInstallation> Installed(std::string_view name) override {
    return Entry(in_->Installed(name));
  }

  base::Result<ProgramLaunch> Launch(const ProgramInstallation& installation) override {
    // The entry's summary lacks the full pinned definition, so the program is looked up again by
    // name. A name outside the catalogue fails here, before the installer is asked.
    std::optional<agentprograms::Program> program = agentprograms::Find(installation.program.name);
    if (!program) {
      return base::Unexpected(
          base::Error("agent program " + base::Quote(installation.program.name) + " is not pinned"));
    }
    // Only the name and dir of the caller's installation are used; its version and entry point
    // have no effect on the launch.
    auto launch = in_->Launch(agentprograms::Installation{std::move(*program), installation.dir});
    if (!launch) return base::Unexpected(ForEntry(launch.error()));
    return ProgramLaunch{launch->command, launch->args};
  }

  base::Result<ProgramInstallation> Ensure(const base::Context& ctx, std::string_view name) override {
    return Entry(in_->Ensure(ctx, name));
  }

 private:
  // Shared by Installed and Ensure, so both convert success and failure alike.
  static base::Result<ProgramInstallation> Entry(base::Result<agentprograms::Installation> in) {
    if (!in) return base::Unexpected(ForEntry(in.error()));
    // The entry point is worked out now and stored, as the entry's struct does not keep the full
    // program it comes from.
    return ProgramInstallation{ProgramSummary(in->program), in->dir, in->Entrypoint()};
  }

  std::unique_ptr<agentprograms::Installer> in_;
};

}  // namespace

AgentProgram ProgramSummary(const agentprograms::Program& p) {
  // Copies the fields, so the summary does not depend on the lifetime of p.
  return AgentProgram{.name = p.name,
                      .kind = p.kind,
                      .version = p.version,
                      .lockfile_sha256 = p.lockfile_sha256,
                      .display_name = p.definition.display};
}

std::unique_ptr<ProgramInstaller> NewProgramInstaller(std::string root, std::vector<std::string> env,
                                                      logging::Logger logger) {
  // The arguments were taken by value, so moving them leaves the caller's own copies alone.
  return std::make_unique<Installer>(agentprograms::NewInstaller(std::move(root), std::move(env), std::move(logger)));
}

}  // namespace kelvara::cmd
