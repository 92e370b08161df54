/*
 * Reduces a command line to at most three plain words. CommandSummary() takes the program's file
 * name and adds up to two arguments, sending path-like ones through ScriptName() first. The
 * helpers return views into the caller's strings; the two public functions return copies.
 */
#include "resources/processes/command_summary.h"

#include <algorithm>
#include <array>

namespace kelvara::processes {
namespace {

constexpr std::array<std::string_view, 6> kGenericScripts = {"index", "main", "cli",
                                                             "bin",   "entry", "run"};

bool IsAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// ^[A-Za-z0-9][A-Za-z0-9._:@+-]{0,39}$
bool IsCommandWord(std::string_view w) {
  // The first character must be a letter or digit, which is what turns away options such as
  // --inspect.
  if (w.empty() || w.size() > 40 || !IsAlnum(w[0])) return false;
  for (char c : w.substr(1)) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != ':' && c != '@' && c != '+' && c != '-') {
      return false;
    }
  }
  return true;
}

// The last element of a path written with either separator.
std::string_view FinalElement(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool LooksLikePath(std::string_view w) {
  return w.starts_with("/") || w.starts_with("./") || w.starts_with("../") || w.starts_with("~/");
}

}  // namespace

std::string ScriptName(std::string_view path) {
  const std::string_view element = FinalElement(path);
  const std::size_t dot = element.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? element : element.substr(0, dot);
  constexpr std::string_view kModules = "node_modules/";
  // The last node_modules/ counts, so a nested dependency is named by the innermost package.
  const std::size_t modules = path.rfind(kModules);
  if (modules != std::string_view::npos &&
      std::find(kGenericScripts.begin(), kGenericScripts.end(), stem) != kGenericScripts.end()) {
    std::string_view rest = path.substr(modules + kModules.size());
    const std::size_t end = rest.find('/');
    std::string_view package = rest.substr(0, end);
    // A scoped package has its name in the second element: @scope/pkg/bin/cli.js gives pkg.
    if (package.starts_with("@") && end != std::string_view::npos) {
      std::string_view after = rest.substr(end + 1);
      package = after.substr(0, after.find('/'));
    }
    return std::string(package);
  }
  return std::string(element);
}

std::string CommandSummary(const std::vector<std::string>& argv, std::string_view comm) {
  if (argv.empty() || argv[0].find_first_of(" \t\n") != std::string::npos) return std::string(comm);
  std::string_view program = FinalElement(argv[0]);
  if (program.ends_with(".exe")) program.remove_suffix(4);
  if (!IsCommandWord(program)) return std::string(comm);
  std::string out(program);
  int added = 0;
  for (std::size_t i = 1; i < argv.size() && added < 2; ++i) {
    // A relative path without a leading dot, such as src/a.js, is not shortened; its slash then
    // fails the word check.
    const std::string word = LooksLikePath(argv[i]) ? ScriptName(argv[i]) : argv[i];
    // Stopping here, rather than skipping the word, keeps out values that follow an option: git
    // commit -m "text" ends at -m.
    if (!IsCommandWord(word)) break;
    out += ' ';
    out += word;
    ++added;
  }
  return out;
}

}  // namespace kelvara::processes
