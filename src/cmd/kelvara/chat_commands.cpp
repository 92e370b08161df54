/*
 * Gives the decoded command catalogue its accessors and holds the text helpers that listings and
 * messages are built from. Lists that may be missing from the JSON are read as empty ones. Widths
 * and cuts count decoded runes, not bytes.
 */
#include "cmd/kelvara/chat_commands.h"

#include <algorithm>

#include "base/unicode.h"

namespace kelvara::cmd {

KV_JSON_DEFINE(ChatCommand);
KV_JSON_DEFINE(ChatCommands);

namespace {

template <typename T>
const std::vector<T>& OrEmpty(const std::optional<std::vector<T>>& list) {
  // A static object, so that a reference can be returned for a missing list. For a present list
  // the reference points into the caller's optional and lives only as long as that does.
  static const std::vector<T> kEmpty;
  return list ? *list : kEmpty;
}

}  // namespace

const std::vector<std::string>& ChatCommand::Path() const { return OrEmpty(path); }
const std::vector<std::string>& ChatCommand::Positional() const { return OrEmpty(positional); }

std::string ChatCommand::Usage() const {
  std::string line = "kelvara " + JoinWords(Path());
  for (const std::string& name : Positional()) line += " <" + name + ">";
  return line;
}

const std::vector<ChatCommand>& ChatCommands::Commands() const { return OrEmpty(commands); }

// Keeps catalogue order and drops repeats. For the paths chat send, chat list and work create, an
// empty prefix gives chat, work and the prefix chat gives send, list. A path equal to the prefix
// has no next word.
std::vector<std::string> ChatCommands::NextWords(const std::vector<std::string>& prefix) const {
  std::vector<std::string> words;
  for (const ChatCommand& c : Commands()) {
    const auto& path = c.Path();
    if (path.size() <= prefix.size() || !HasPrefix(path, prefix)) continue;
    const std::string& next = path[prefix.size()];
    if (std::find(words.begin(), words.end(), next) == words.end()) words.push_back(next);
  }
  return words;
}

bool HasPrefix(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  // The size test must come first: std::equal here does not know where path ends.
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

std::size_t RuneCount(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    text.remove_prefix(base::DecodeRune(text).width);
    ++n;
  }
  return n;
}

std::string_view FirstRunes(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (; n > 0 && at < text.size(); --n) at += base::DecodeRune(text.substr(at)).width;
  return text.substr(0, at);
}

// The ellipsis comes on top of the n characters, so a cut text has n + 1; Summary instead counts
// it within its width.
std::string Clip(std::string_view text, std::size_t n) {
  if (RuneCount(text) <= n) return std::string(text);
  return std::string(FirstRunes(text, n)) + "\u2026";
}

std::string PadRight(std::string_view text, std::size_t width) {
  std::string out(text);
  for (std::size_t n = RuneCount(text); n < width; ++n) out.push_back(' ');
  return out;
}

std::string JoinWords(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

}  // namespace kelvara::cmd
