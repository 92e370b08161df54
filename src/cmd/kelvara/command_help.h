// "kelvara <noun> <verb> --help": one command's help, built from what the
// chat's catalogue says about it and kept short for an agent's context.
#pragma once

#include <string>
#include <string_view>

#include "cmd/kelvara/chat_commands.h"

namespace kelvara::cmd {

// The help text; every line ends with a line feed.
std::string Help(std::string_view instructions, const ChatCommand& command);

// The sentences of the instructions that name `tool` as a whole word,
// joined by one space.
std::string RulesNaming(std::string_view instructions, std::string_view tool);

}  // namespace kelvara::cmd
