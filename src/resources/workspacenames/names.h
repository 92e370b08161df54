// The entry names that listings, searches and the workspace watcher leave
// out. The sets are fixed for every workspace; each predicate takes one
// path element and matches it exactly (letter case counts, no patterns).
#pragma once

#include <string_view>

namespace kelvara::workspacenames {

// Version-control and tool folders (".git", "node_modules", ".venv", ...).
bool HiddenDir(std::string_view name);
// Build output folders ("dist", "build", "target", ...).
bool BuildOutputDir(std::string_view name);
// Desktop metadata files (".DS_Store", "Thumbs.db").
bool HiddenFile(std::string_view name);

}  // namespace kelvara::workspacenames
