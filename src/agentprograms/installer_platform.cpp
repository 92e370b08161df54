#include "agentprograms/installer_platform.h"

#include <algorithm>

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

bool HasMuslLoader() {
  auto entries = platform::DefaultFileSystem().ReadDir("/lib");
  if (!entries) return false;
  return std::ranges::any_of(*entries, [](const platform::DirEntry& e) {
    return e.name.starts_with("ld-musl-") && e.name.ends_with(".so.1") &&
           e.name.size() > std::string_view("ld-musl-.so.1").size();
  });
}

}  // namespace

std::string Platform::Key() const {
  std::string key = os + "-" + arch;
  if (musl) key += "-musl";
  return key;
}

bool Admits(const std::vector<std::string>& list, std::string_view value) {
  bool has_inclusion = false;
  bool included = false;
  for (const std::string& entry : list) {
    if (entry.starts_with('!')) {
      if (std::string_view(entry).substr(1) == value) return false;
      continue;
    }
    has_inclusion = true;
    if (entry == value) included = true;
  }
  return !has_inclusion || included;
}

bool Platform::Installs(const std::vector<std::string>& os_list,
                        const std::vector<std::string>& cpu_list,
                        const std::vector<std::string>& libc_list) const {
  if (!Admits(os_list, os) || !Admits(cpu_list, arch)) return false;
  if (os != "linux") return true;
  return Admits(libc_list, musl ? "musl" : "glibc");
}

Platform HostPlatform() {
  Platform p{std::string(BuildOS()), std::string(BuildArch()), false};
  p.musl = p.os == "linux" && HasMuslLoader();
  return p;
}

}  // namespace kelvara::agentprograms
