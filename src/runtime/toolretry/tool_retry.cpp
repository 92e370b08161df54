/*
 * Decides from an error's text alone whether a provider refused tool definitions. The text is
 * lower-cased and stripped of quotes, then searched for fixed phrases; when none occurs, a looser
 * test asks for two separate words in the same text.
 */
#include "runtime/toolretry/tool_retry.h"

#include <string>
#include <string_view>

namespace kelvara::toolretry {
namespace {

// Already lower-case and free of quotes; providers put 'tools', "tools" or
// `tools` where these have the bare word.
constexpr std::string_view kPhrases[] = {
    "unsupported parameter: tools",
    "unknown parameter: tools",
    "unrecognized parameter: tools",
    "unrecognized request argument supplied: tools",
    "unknown field: tools",
    "unrecognized field: tools",
    "tools is not supported",
    "tools are not supported",
    "tool use is not supported",
    "tool calling is not supported",
    "function calling is not supported",
    "invalid parameter: tools is not supported",
    "parameter: tools is not supported",
    "parameter tools is not supported",
    "does not support tools",
    "doesnt support tools",
    "does not support tool use",
    "doesnt support tool use",
    "does not support tool calling",
    "doesnt support tool calling",
    "does not support function calling",
    "doesnt support function calling",
    "not support tools",
    "not support tool use",
    "not support tool calling",
    "not support function calling",
    "unsupported parameter tools",
    "unknown parameter tools",
    "unrecognized parameter tools",
    "unknown field tools",
    "unrecognized field tools",
};

std::string Normalized(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Quotes are dropped, not replaced by a blank, so 'tools' becomes tools and DOESN'T becomes
    // doesnt, the spelling the phrases use.
    if (c == '\'' || c == '"' || c == '`') continue;
    // Folds ASCII letters alone, so the result does not depend on the locale and UTF-8 bytes pass
    // unchanged.
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

}  // namespace

bool IsToolsUnsupportedError(const base::Error& err) {
  std::string text = Normalized(err.Text());
  for (std::string_view phrase : kPhrases) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  // These messages name the field apart from the complaint, as in "body.tools: Extra inputs are
  // not permitted", so no fixed phrase fits. Requiring "tools" as well keeps "extra_forbidden:
  // temperature" out.
  return text.find("tools") != std::string::npos &&
         (text.find("extra_forbidden") != std::string::npos ||
          text.find("extra inputs are not permitted") != std::string::npos);
}

}  // namespace kelvara::toolretry
