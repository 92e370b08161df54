/*
 * Runs one git command under its own deadline, collects what it prints, and builds the reduced
 * environment for commands that read or edit configuration. The caller chooses the environment, so
 * the same runner serves both those isolated commands and the final proof in the full one.
 */
#include <string>
#include <utility>
#include <vector>

#include "processrun/command.h"
#include "runnertool/gitidentity/internal.h"

namespace kelvara::gitidentity {

namespace {
constexpr std::string_view kNullDevice = "/dev/null";
constexpr base::Duration kOutputWait = base::kSecond;
}  // namespace

const base::Error& ErrGitTimeout() {
  static const base::Error* e = new base::Error("git did not answer in time");
  return *e;
}

std::vector<std::string> SetupEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size() + 3);
  for (const std::string& entry : env) {
    if (entry.starts_with("GIT_")) continue;
    if (entry == "LC_ALL" || entry.starts_with("LC_ALL=")) continue;
    out.push_back(entry);
  }
  out.push_back("GIT_CONFIG_SYSTEM=" + std::string(kNullDevice));
  out.push_back("GIT_CONFIG_GLOBAL=" + std::string(kNullDevice));
  // Untranslated messages matter: RepositoryConfig recognises a folder outside any repository by
  // git's English text.
  out.push_back("LC_ALL=C");
  return out;
}

GitRun RunGit(const base::Context& ctx, base::Duration deadline, const std::vector<std::string>& args,
              const std::vector<std::string>& env, const std::string& dir) {
  auto [run_ctx, cancel] = base::WithTimeout(ctx, deadline.ToChrono());
  GitRun run;
  processrun::Command cmd = processrun::Command::WithContext(run_ctx, "git", args);
  cmd.env = env;
  cmd.dir = dir;
  std::string* out = &run.output;  // appended by the copier, read after Wait()
  cmd.stdout_stream = processrun::CommandStream::Writer([out](std::string_view chunk) {
    out->append(chunk);
    return base::Ok();
  });
  // Error text goes into the same buffer, so callers find git's complaint in `output`.
  cmd.stderr_stream = processrun::CommandStream::Stdout();
  cmd.wait_delay = kOutputWait;
  run.status = cmd.Start();
  if (run.status) run.status = cmd.Wait();
  // Must be judged before cancel(), which ends run_ctx too and would make any failed run look like
  // a timeout.
  if (!run.status && !ctx.Done() && run_ctx.Done()) run.status = base::Unexpected(ErrGitTimeout());
  cancel();
  return run;
}

}  // namespace kelvara::gitidentity
