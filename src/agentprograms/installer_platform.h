// The host platform in npm's words, whose key selects Node.js assets,
// release archives and platform binaries of the pinned programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvara::agentprograms {

// An operating system, processor and libc as npm names them.
struct Platform {
  std::string os;    // "win32", "linux", "darwin"
  std::string arch;  // "x64", "arm64"
  bool musl = false;

  // os + "-" + arch, with "-musl" when musl is set: "linux-x64",
  // "linux-arm64-musl".
  std::string Key() const;

  // Whether an npm package whose lockfile entry lists these "os", "cpu" and
  // "libc" values installs on this platform (libc counts only on linux).
  bool Installs(const std::vector<std::string>& os_list, const std::vector<std::string>& cpu_list,
                const std::vector<std::string>& libc_list) const;
};

// npm's test of one lockfile list: an empty list admits every value; an
// entry "!v" refuses v outright; otherwise, when the list has any entry
// without "!", the value must equal one of them.
bool Admits(const std::vector<std::string>& list, std::string_view value);

// The platform this build runs on; musl only on linux when a file matches
// /lib/ld-musl-*.so.1.
Platform HostPlatform();

}  // namespace kelvara::agentprograms
