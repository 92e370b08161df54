// The environment every child of the runner gets.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::processrun {

// True for the runner's own variables that no child may see (names compare
// upper-cased).
bool IsPrivateRunnerVariable(std::string_view name);
// True for the native launcher's variables, which a child gets only when a
// caller adds them on purpose.
bool IsNativeLauncherVariable(std::string_view name);

// The runner's own environment (the platform's environment object).
std::vector<std::string> RunnerEnvironment();

// Builds a child's environment from a base list (normally the runner's own)
// and extra lists, walked in that order: entries without "=" or with an
// empty name pass unchanged; private runner variables are dropped from
// every list, native-launcher variables only from the base list (both
// recognised in any letter case); a name met again (compared exactly, as
// this platform does) keeps its first position and takes the later entry's
// text. Never fails; no shared state.
std::vector<std::string> ChildEnvironmentOf(
    const std::vector<std::string>& base,
    std::span<const std::vector<std::string>* const> extras);

template <typename... Extras>
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& base,
                                          const Extras&... extras) {
  const std::vector<std::string>* lists[] = {&extras..., nullptr};
  return ChildEnvironmentOf(base, std::span(lists, sizeof...(extras)));
}

}  // namespace kelvara::processrun
