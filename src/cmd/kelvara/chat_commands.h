// The chat's command catalogue as the in-chat client reads it from the
// runner's "commands" route.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kelvara::cmd {

// One command: the words that name it and how its arguments are built.
struct ChatCommand {
  std::optional<std::vector<std::string>> path;
  std::string tool;
  std::string description;
  base::RawJSON input_schema;   // JSON Schema of the arguments object
  base::RawJSON output_schema;  // left out when empty
  std::optional<std::vector<std::string>> positional;  // properties positional words fill
  std::optional<std::map<std::string, std::string>> flags;     // flag name -> property path
  std::optional<std::map<std::string, base::RawJSON>> fixed;   // always sent

  static constexpr auto JsonFields() {
    using T = ChatCommand;
    return base::JsonRecord("main.chatCommand", base::JsonField("path", &T::path),
                            base::JsonField("tool", &T::tool),
                            base::JsonField("description", &T::description),
                            base::JsonField("inputSchema", &T::input_schema),
                            base::JsonField("outputSchema", &T::output_schema, base::kOmitEmpty),
                            base::JsonField("positional", &T::positional),
                            base::JsonField("flags", &T::flags),
                            base::JsonField("fixed", &T::fixed));
  }

  const std::vector<std::string>& Path() const;
  const std::vector<std::string>& Positional() const;

  // "kelvara <path words> <positional>...".
  std::string Usage() const;
};
KV_JSON_DECLARE(ChatCommand);

struct ChatCommands {
  std::string instructions;
  std::optional<std::vector<ChatCommand>> commands;

  static constexpr auto JsonFields() {
    using T = ChatCommands;
    return base::JsonRecord("main.chatCommands",
                            base::JsonField("instructions", &T::instructions),
                            base::JsonField("commands", &T::commands));
  }

  const std::vector<ChatCommand>& Commands() const;

  // The distinct words that follow `prefix` in the catalogue, where each
  // first occurs.
  std::vector<std::string> NextWords(const std::vector<std::string>& prefix) const;
};
KV_JSON_DECLARE(ChatCommands);

// Whether `path` begins with `prefix`.
bool HasPrefix(const std::vector<std::string>& path, const std::vector<std::string>& prefix);

// Texts measured in characters (Unicode code points; an invalid byte counts
// as one).
std::size_t RuneCount(std::string_view text);
// The first `n` characters of `text`.
std::string_view FirstRunes(std::string_view text, std::size_t n);
// `text`, or its first `n` characters and "\u2026" when it is longer.
std::string Clip(std::string_view text, std::size_t n);
// `text` followed by spaces up to `width` characters.
std::string PadRight(std::string_view text, std::size_t width);

// The words joined by one space.
std::string JoinWords(const std::vector<std::string>& words, std::string_view sep = " ");

}  // namespace kelvara::cmd
