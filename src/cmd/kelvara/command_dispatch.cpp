/*
 * Routes a command line by its first word: help and the version are answered here, a few machine
 * commands go to their own handlers, and everything else goes to the chat client. Only that last
 * route needs the tools address, so the others work outside a chat. The chat route ends with 0
 * when the command ran, 1 when it was refused and 2 when it could not run.
 */
#include "cmd/kelvara/command_dispatch.h"

#include <fmt/format.h>

#include "build_info.h"
#include "cmd/kelvara/runner_exit.h"

namespace kelvara::cmd {

const std::string_view kUsageText =
    "kelvara runs a chat's kelvara commands from the agent's shell, and connects this\n"
    "machine to kelvara.\n"
    "\n"
    "  kelvara                          List what the chat's commands work on\n"
    "  kelvara <noun>                   A noun's commands, such as kelvara chat\n"
    "  kelvara <noun> <verb> --help     A command's arguments and the rules that name it\n"
    "  kelvara <noun> <verb> --schema   Full input/output schemas and examples as JSON\n"
    "  kelvara help rules               How chats, messages and work orders work\n"
    "  kelvara <noun> <verb> <value>\u2026 --<flag> <value>  Run a command; --json '<json>', or\n"
    "                                   --json - from stdin, gives every argument as one JSON "
    "object\n"
    "\n"
    "  Example: kelvara chat send \"Check the parser\" --to chat_2\n"
    "  Exit status: 0 the command ran (its result on stdout), 1 its tool refused (the reason\n"
    "  on stderr), 2 it could not run, as outside a running turn.\n"
    "\n"
    "This machine: kelvara login, kelvara runner start, kelvara update, kelvara skill and\n"
    "kelvara --version; each takes --help.\n";

base::Result<std::string> CommandsAddress(const LookupEnv& lookup) {
  std::string address = EnvTrimmed(lookup, "KELVARA_TOOLS_URL");
  while (!address.empty() && address.back() == '/') address.pop_back();
  if (address.empty()) {
    return base::Unexpected(
        "The kelvara command works inside a kelvara chat: it reaches the chat's commands "
        "through KELVARA_TOOLS_URL, which this shell does not have.");
  }
  return address;
}

namespace {

int ChatClientExit(const Words& words, const Stdio& stdio, const LookupEnv& lookup,
                   const std::shared_ptr<platform::HTTPClient>& client,
                   const Services& services) {
  auto address = CommandsAddress(lookup);
  // With no words there is no command to report on, so the general help is shown in place of the
  // error. It goes to stderr with status 2, unlike a requested help.
  if (!address) {
    (void)WriteString(stdio.err,
                      words.empty() ? std::string(kUsageText) : address.error().Text() + "\n");
    return 2;
  }
  // The result has two layers: !refused means that the call failed, while the bool inside tells
  // whether the tool refused.
  auto refused = services.commands.chat(*address, client, words, stdio);
  if (!refused) {
    (void)WriteString(stdio.err, refused.error().Text() + "\n");
    return 2;
  }
  return *refused ? 1 : 0;
}

}  // namespace

int KelvaraCommandExit(const Words& words, const Stdio& stdio, const LookupEnv& lookup,
                       const std::shared_ptr<platform::HTTPClient>& client,
                       const Services& services) {
  // Guards front() and begin() + 1, which need at least one word.
  if (!words.empty()) {
    const std::string& first = words.front();
    const Words rest(words.begin() + 1, words.end());
    // "help" counts only when it stands alone, so "help rules" goes on to the chat client; --help
    // and -h ignore whatever follows them.
    if (first == "--help" || first == "-h" || (first == "help" && rest.empty())) {
      (void)WriteString(stdio.out, kUsageText);
      return 0;
    }
    if (first == "--version") {
      (void)WriteString(stdio.out, fmt::format("kelvara {}\n", buildinfo::kVersion));
      return 0;
    }
    if (first == "update") return services.commands.update(rest, stdio);
    if (first == "login") return services.commands.login(rest, stdio, lookup);
    if (first == "runner") return RunnerExit(rest, stdio, lookup, services);
    if (first == "skill") return services.commands.skill(rest, stdio);
  }
  // The words are passed on whole, first word included, and may be empty.
  return ChatClientExit(words, stdio, lookup, client, services);
}

}  // namespace kelvara::cmd
