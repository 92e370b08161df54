/*
 * Turns the host platform into one key and decides whether a package's os, cpu and libc lists let
 * it install there, with Installs passing each list to Admits.
 */
#include "agentprograms/program_platform.h"

namespace kelvara::agentprograms {

std::string Platform::Key() const {
  std::string key = os + "-" + arch;
  if (musl) key += "-musl";
  return key;
}

bool Platform::Installs(const std::vector<std::string>& os_list,
                        const std::vector<std::string>& cpu_list,
                        const std::vector<std::string>& libc_list) const {
  if (!Admits(os_list, os) || !Admits(cpu_list, arch)) return false;
  if (os != "linux") return true;
  return Admits(libc_list, musl ? "musl" : "glibc");
}

bool Admits(const std::vector<std::string>& list, std::string_view value) {
  bool allow_list = false;
  bool allowed = false;
  for (const std::string& entry : list) {
    if (entry.starts_with('!')) {
      // Returning at once lets an exclusion win over a matching plain entry, whichever comes
      // first.
      if (std::string_view(entry).substr(1) == value) return false;
      continue;
    }
    allow_list = true;
    if (entry == value) allowed = true;
  }
  // A list of exclusions alone, such as {"!win32"}, admits every other value.
  return !allow_list || allowed;
}

}  // namespace kelvara::agentprograms
