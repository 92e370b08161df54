#include <string>
#include <vector>

#include "platform/environment.h"

extern char** environ;

namespace kelvara::platform {
namespace {

std::vector<std::string> SnapshotEnviron() {
  std::vector<std::string> entries;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) entries.emplace_back(*p);
  return entries;
}

// Takes the snapshot while the program starts, before any thread runs.
[[maybe_unused]] const Environment& kTakenAtStart = ProcessEnvironment();

}  // namespace

Environment& ProcessEnvironment() {
  static Environment* env = new Environment(SnapshotEnviron());
  return *env;
}

}  // namespace kelvara::platform
