/*
 * Installs the catalogue's programs one after another and reports progress and failures on the
 * error stream. ProgramsExit checks the subcommand and flags, makes an installer through
 * RunnerPrograms, applies --root and then calls Ensure for each program. RunnerPrograms roots the
 * installer below the user's home and gives it an install environment derived from the process's.
 */
#include "cmd/kelvara/programs_command.h"

#include <sstream>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/flag.h"
#include "logging/format_handler.h"
#include "platform/environment.h"
#include "platform/user_dirs.h"

namespace kelvara::cmd {

base::Result<std::string> RunnerProgramsRoot() {
  auto home = platform::UserHomeDir();
  if (!home) return base::Unexpected(base::Wrap(home.error(), "resolve the Runner home"));
  return base::filepath::Join({*home, ".local", "share", "kelvara", "programs"});
}

base::Result<std::unique_ptr<ProgramInstaller>> RunnerPrograms(const AgentPrograms& programs,
                                                               logging::Logger logger) {
  KV_ASSIGN_OR_RETURN(std::string root, RunnerProgramsRoot());
  // InstallEnvironment decides what the installer sees, so the process environment is not passed
  // on raw.
  return programs.NewInstaller(root, programs.InstallEnvironment(platform::ProcessEnvironment().List()),
                               std::move(logger));
}

int ProgramsExit(const Words& words, const Stdio& stdio, const AgentPrograms& programs) {
  // Log records share stdio.err with the messages below, from level info up.
  const logging::Logger logger(logging::NewTextHandler(stdio.err, {logging::Level::kInfo}));
  if (words.empty() || words.front() != "install") {
    (void)WriteString(stdio.err, "usage: kelvara runner programs install [--root <directory>]\n");
    return 2;
  }
  base::FlagSet flags("programs install");
  // Collects what the flag parser prints, so that it reaches the caller's stdio.err and not a
  // stream of the parser's choosing.
  std::ostringstream flag_output;
  flags.SetOutput(&flag_output);
  const std::string* root =
      flags.String("root", "", "program root (default: the Runner user's program folder)");
  // Parsing starts after "install". The collected text is written before the result is checked, so
  // a parse error is explained before status 2.
  const base::Status parsed = flags.Parse(Words(words.begin() + 1, words.end()));
  (void)WriteString(stdio.err, flag_output.str());
  if (!parsed) return 2;

  auto installer = RunnerPrograms(programs, logger);
  if (!installer) {
    (void)WriteString(stdio.err, installer.error().Text() + "\n");
    return 1;
  }
  // An empty --root counts as not given, and the default root stays.
  if (!root->empty()) {
    // A relative path is a usage error, so "programs" gives 2 and nothing is installed.
    if (!base::filepath::IsAbs(*root)) {
      (void)WriteString(stdio.err, "--root must be absolute\n");
      return 2;
    }
    (*installer)->SetRoot(*root);
  }
  // Catalogue order, stopping at the first failure: if the second of three fails, the first stays
  // installed and the third is not tried. An empty catalogue gives 0.
  for (const AgentProgram& program : programs.Catalog()) {
    auto installed = (*installer)->Ensure(base::Context::Background(), program.name);
    if (!installed) {
      const base::Error& err = installed.error();
      // An install failure also shows its code, as in "text (npm_install_failed)"; other errors
      // show their text alone.
      if (const InstallError* ie = base::As<InstallError>(err)) {
        (void)WriteString(stdio.err, fmt::format("{} ({})\n", err.Text(), ie->code));
      } else {
        (void)WriteString(stdio.err, err.Text() + "\n");
      }
      return 1;
    }
    (void)WriteString(stdio.err, fmt::format("installed {} {} in {}\n", program.name,
                                             program.version, installed->dir));
  }
  return 0;
}

}  // namespace kelvara::cmd
