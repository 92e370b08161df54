/*
 * Builds a process environment by laying configured variables and search folders over an inherited
 * list of NAME=value strings. The configured entries are indexed first, so that the pass over the
 * inherited list can drop what they replace. The replacements are then appended, with the rebuilt
 * PATH last.
 */
#include "providers/acp/command_environment.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

namespace kelvara::acp {

namespace {

std::string_view NameOf(std::string_view entry) {
  std::size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace

std::vector<std::string> CommandEnvironment::Apply(const std::vector<std::string>& env) const {
  if (variables.empty() && path.empty()) return env;

  std::vector<std::string> order;
  std::map<std::string, std::string, std::less<>> values;
  for (const std::string& entry : variables) {
    std::size_t eq = entry.find('=');
    // An entry without '=' or with an empty name, such as "=x", is skipped.
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = entry.substr(0, eq);
    if (name == "PATH") continue;
    auto [it, added] = values.insert_or_assign(name, entry.substr(eq + 1));
    // Only a name's first appearance sets its position: A=1, B=2, A=3 gives A=3, then B=2.
    if (added) order.push_back(std::move(name));
  }

  std::vector<std::string> out;
  std::optional<std::string> previous_path;
  for (const std::string& entry : env) {
    std::string_view name = NameOf(entry);
    if (values.contains(name)) continue;
    if (!path.empty() && name == "PATH") {
      // The min keeps substr in range for a bare "PATH" entry, which yields an empty value. Of
      // several PATH entries, the last one counts.
      previous_path = entry.substr(std::min(entry.size(), name.size() + 1));
      continue;
    }
    out.push_back(entry);
  }
  for (const std::string& name : order) out.push_back(name + "=" + values.find(name)->second);

  if (!path.empty()) {
    std::string joined;
    auto add = [&joined](std::string_view element) {
      if (!joined.empty()) joined += ':';
      joined += element;
    };
    for (const std::string& folder : path) add(folder);
    // Go's filepath.SplitList: an empty PATH has no elements.
    if (previous_path && !previous_path->empty()) {
      std::string_view rest = *previous_path;
      for (;;) {
        std::size_t colon = rest.find(':');
        std::string_view element = rest.substr(0, colon);
        // With folder /k, a previous PATH of /usr/bin:/k:/bin becomes /k:/usr/bin:/bin.
        if (std::find(path.begin(), path.end(), element) == path.end()) add(element);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
    out.push_back("PATH=" + joined);
  }
  return out;
}

}  // namespace kelvara::acp
