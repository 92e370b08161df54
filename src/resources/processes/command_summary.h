// A short, safe name for what a process runs ("node pkg", "git"), made
// from its command line without showing its arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvara::processes {

// The summary of a command line: the program's name and at most two more
// words that look like names (a script path counts by its script or package
// name); `comm` when the command line gives no usable name.
std::string CommandSummary(const std::vector<std::string>& argv, std::string_view comm);

// The name a script path is known by: its file name, or for a generic entry
// point inside node_modules ("index", "main", "cli", "bin", "entry", "run")
// the package's name.
std::string ScriptName(std::string_view path);

}  // namespace kelvara::processes
