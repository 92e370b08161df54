// The `programs` tree compiled into the executable: one folder per pinned
// program holding its package.json and package-lock.json, or release.json.
#pragma once

#include <span>
#include <string_view>

namespace kelvara::agentprograms {

struct EmbeddedFile {
  std::string_view path;  // "<program>/<file>", slash-separated
  std::string_view data;
};

// Every embedded file, sorted by path.
std::span<const EmbeddedFile> EmbeddedProgramFiles();

}  // namespace kelvara::agentprograms
