// The host platform in npm's words, as the program catalogue and the
// installer select packages, binaries and archives by it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvara::agentprograms {

// An operating system and processor in npm's names ("linux", "x64"), and
// whether the C library is musl.
struct Platform {
  std::string os = {};
  std::string arch = {};
  bool musl = false;

  // "linux-x64", "linux-arm64-musl", "win32-x64".
  std::string Key() const;
  // Whether a package whose lockfile entry lists these "os", "cpu" and
  // "libc" values installs here; the libc list matters only on Linux.
  bool Installs(const std::vector<std::string>& os_list, const std::vector<std::string>& cpu_list,
                const std::vector<std::string>& libc_list) const;
};

// npm's reading of an os/cpu/libc list: empty admits everything, "!x"
// excludes x, and any plain entry makes the list an allow-list.
bool Admits(const std::vector<std::string>& list, std::string_view value);

}  // namespace kelvara::agentprograms
