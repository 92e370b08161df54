// `kelvara runner ...`: the seven runner subcommands.
#pragma once

#include <string_view>

#include "cmd/kelvara/services.h"
#include "cmd/kelvara/stdio.h"

namespace kelvara::cmd {

// Written to stderr for no word, an unknown word, or "--version" with more.
extern const std::string_view kRunnerUsage;

// Chooses the subcommand by the first of `words` (the words after
// "runner") and returns its exit status; 2 with the usage text when none
// applies.
int RunnerExit(const Words& words, const Stdio& stdio, const LookupEnv& lookup,
               const Services& services);

}  // namespace kelvara::cmd
