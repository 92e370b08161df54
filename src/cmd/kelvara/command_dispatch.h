// The top-level dispatcher: help, the version line, the machine commands
// and, for every other form, the in-chat command client.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/kelvara/services.h"
#include "cmd/kelvara/stdio.h"
#include "platform/http_client.h"

namespace kelvara::cmd {

// The general help, ending with a line feed.
extern const std::string_view kUsageText;

// KELVARA_TOOLS_URL trimmed and without trailing "/". Fails, when that is
// empty, with the refusal "The kelvara command works inside a kelvara chat:
// it reaches the chat's commands through KELVARA_TOOLS_URL, which this
// shell does not have."
base::Result<std::string> CommandsAddress(const LookupEnv& lookup);

// Dispatches `words` (the arguments after the program name) on the first
// word and returns the exit status. `client` serves the in-chat client.
int KelvaraCommandExit(const Words& words, const Stdio& stdio, const LookupEnv& lookup,
                       const std::shared_ptr<platform::HTTPClient>& client,
                       const Services& services);

}  // namespace kelvara::cmd
