/*
 * Works out the host's operating system, processor and C library: the first two are fixed at build
 * time, while musl is looked up in /lib on each call.
 */
#include "agentprograms/installer_platform.h"

#include <algorithm>
#include <string_view>

#include "platform/file_system.h"

namespace kelvara::agentprograms {
namespace {

constexpr std::string_view BuildOS() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

constexpr std::string_view BuildArch() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "x64";
#endif
}

// The size check wants at least one character between prefix and suffix, so "ld-musl-x86_64.so.1"
// matches and the 13-character "ld-musl-.so.1" does not. An unreadable /lib counts as no musl.
bool HasMuslLoader() {
  auto entries = platform::DefaultFileSystem().ReadDir("/lib");
  if (!entries) return false;
  return std::ranges::any_of(*entries, [](const platform::DirEntry& e) {
    return e.name.starts_with("ld-musl-") && e.name.ends_with(".so.1") &&
           e.name.size() > std::string_view("ld-musl-.so.1").size();
  });
}

}  // namespace

Platform HostPlatform() {
  Platform p{std::string(BuildOS()), std::string(BuildArch()), false};
  // The os test comes first, so /lib is read only on linux.
  p.musl = p.os == "linux" && HasMuslLoader();
  return p;
}

}  // namespace kelvara::agentprograms
