#include "base/expand.h"

#include <algorithm>

namespace kelvara::base {
namespace {

bool IsShellSpecialVar(char c) {
  switch (c) {
    case '*': case '#': case '$': case '@': case '!': case '?': case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return true;
    default:
      return false;
  }
}

bool IsAlphaNum(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

struct ShellName {
  std::string_view name;
  std::size_t width;  // bytes consumed after the "$"
};

// The name that begins `s` (not empty), as Go's getShellName finds it. An
// empty name with a non-zero width is bad syntax whose bytes are dropped.
ShellName GetShellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && IsShellSpecialVar(s[1]) && s[2] == '}') {
      return {s.substr(1, 1), 3};
    }
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}"
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};  // unclosed: drop "${"
  }
  if (IsShellSpecialVar(s[0])) return {s.substr(0, 1), 1};
  std::size_t i = 0;
  while (i < s.size() && IsAlphaNum(s[i])) ++i;
  return {s.substr(0, i), i};
}

}  // namespace

std::string Expand(std::string_view s,
                   const std::function<std::string(std::string_view)>& mapping) {
  std::string out;
  std::size_t i = 0;  // start of the text not yet copied
  for (std::size_t j = 0; j < s.size(); ++j) {
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(i, j - i));
    const ShellName n = GetShellName(s.substr(j + 1));
    if (n.name.empty() && n.width > 0) {
      // bad syntax: drop it
    } else if (n.name.empty()) {
      out.push_back('$');
    } else {
      out += mapping(n.name);
    }
    j += n.width;
    i = j + 1;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

}  // namespace kelvara::base
