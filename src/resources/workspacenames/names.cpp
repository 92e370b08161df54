/*
 * Answers whether a name belongs to one of three fixed sets by a linear search through a constant
 * array.
 */
#include "resources/workspacenames/names.h"

#include <algorithm>
#include <array>

namespace kelvara::workspacenames {
namespace {

// Keep the array size equal to the number of names: a spare slot would hold an empty view, and the
// empty name would then match.
constexpr std::array<std::string_view, 12> kHiddenDirs = {
    ".git",   ".hg",         ".svn",          "node_modules", ".venv",       "venv",
    "__pycache__", ".cache", ".pytest_cache", ".mypy_cache",  ".ruff_cache", ".turbo",
};

// Shares no name with kHiddenDirs, so skipping both groups takes both predicates.
constexpr std::array<std::string_view, 10> kBuildOutputDirs = {
    ".next", ".nuxt", "dist", "build", "coverage", ".coverage", "vendor", "target", ".vercel", ".output",
};

constexpr std::array<std::string_view, 2> kHiddenFiles = {".DS_Store", "Thumbs.db"};

template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

}  // namespace

bool HiddenDir(std::string_view name) { return Contains(kHiddenDirs, name); }
bool BuildOutputDir(std::string_view name) { return Contains(kBuildOutputDirs, name); }
bool HiddenFile(std::string_view name) { return Contains(kHiddenFiles, name); }

}  // namespace kelvara::workspacenames
