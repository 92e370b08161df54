// Extra environment given to an agent process and to the terminals it
// opens, so that the in-chat command and the tools address work there.
#pragma once

#include <string>
#include <vector>

namespace kelvara::acp {

struct CommandEnvironment {
  std::vector<std::string> variables;  // NAME=value
  std::vector<std::string> path;       // folders put first on the search path
  bool kelvara_tools = false;          // carried along, not read by Apply

  // `env` with the variables set (each name once, at the end, with its last
  // value; "PATH" among them is ignored) and, when `path` is not empty, one
  // PATH entry at the end: the folders, then the previous PATH's elements
  // that are not among them. Names compare exactly.
  std::vector<std::string> Apply(const std::vector<std::string>& env) const;
};

}  // namespace kelvara::acp
