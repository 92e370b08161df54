/*
 * Builds the table of real services that the program's commands run on. Most command entries are
 * small adapters that add the default dependencies to the caller's arguments, and they do so at
 * the time of the call, so building the table does not build those dependencies.
 */
#include "cmd/kelvara/services.h"

#include <fmt/format.h>

#include "cmd/kelvara/chat_client.h"
#include "cmd/kelvara/login.h"
#include "cmd/kelvara/runner_folders.h"
#include "cmd/kelvara/runner_serve.h"
#include "cmd/kelvara/runner_start.h"
#include "cmd/kelvara/skill_command.h"
#include "cmd/kelvara/update.h"
#include "runner/llmdebug/llm_debug.h"

namespace kelvara::cmd {

// The name is placed after the program's own: "chat" gives "kelvara chat is not available in this
// build yet".
base::Error CommandUnavailable(std::string_view name) {
  return base::Error(fmt::format("kelvara {} is not available in this build yet", name));
}

Services DefaultServices() {
  Services s;
  s.agent_programs = BuiltinAgentPrograms();
  s.native_runner = ProcessNativeRunner();
  s.debug_log.resolve_path = [](const LookupEnv& lookup) { return llmdebug::ResolveLogPath(lookup); };
  s.debug_log.configure = llmdebug::Configure;
  s.debug_log.close = llmdebug::Close;
  s.commands.update = [](const Words& words, const Stdio& stdio) {
    return KelvaraUpdateExit(words, stdio, DefaultUpdateConfig());
  };
  s.commands.login = [](const Words& words, const Stdio& stdio, const LookupEnv& lookup) {
    return KelvaraLoginExit(words, stdio, lookup, DefaultLoginDeps());
  };
  s.commands.skill = [](const Words& words, const Stdio& stdio) {
    return SkillExit(words, stdio, DefaultSkillDeps());
  };
  s.commands.chat = RunChatCommand;
  s.commands.runner_start = [](const base::Context& ctx, const Words& words, const Stdio& stdio) {
    return KelvaraRunnerStartExit(ctx, words, stdio, DefaultRunnerStartDeps());
  };
  s.commands.runner_folders = [](const base::Context& ctx, const Words& words, const Stdio& stdio) {
    return KelvaraRunnerFoldersExit(ctx, words, stdio, DefaultRunnerFoldersDeps());
  };
  // Captures its own copy of the agent programs, so they must be set before this point, and
  // replacing s.agent_programs afterwards does not change what serve uses. The logger is ignored.
  s.commands.serve = [programs = s.agent_programs](const logging::Logger&, const Words& words,
                                                   const Stdio& stdio, const LookupEnv& lookup) {
    return RunRunnerServe(words, stdio, lookup, ServeWiring{.agent_programs = programs});
  };
  return s;
}

}  // namespace kelvara::cmd
