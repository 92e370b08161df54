// The front door of the executable: the choice between the native
// launcher, the runner subcommands that are always reachable, and the
// top-level dispatcher.
#pragma once

#include "cmd/kelvara/services.h"
#include "cmd/kelvara/stdio.h"

namespace kelvara::cmd {

// `args` is the process argument list, program name first. Returns the
// exit status; nothing below exits the process.
//  1. "runner retire-process ..." and "runner grok-auth-placeholder ..."
//     run as runner subcommands whatever the environment;
//  2. otherwise, when KELVARA_NATIVE_PROVIDER is set (even empty), the
//     native launcher runs;
//  3. otherwise the top-level dispatcher, with an HTTP client of its own
//     that reads no proxy from the environment and has no time-out.
int MainExit(const Words& args, const Stdio& stdio, const LookupEnv& lookup,
             const Services& services);

// MainExit with the process's streams, environment and DefaultServices().
int MainExit(const Words& args);

}  // namespace kelvara::cmd
