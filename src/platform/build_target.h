// The operating-system and architecture words of the platform this
// executable was built for, in the Go toolchain's spelling ("linux",
// "amd64", "arm64") that the runtime's target names and templates use.
#pragma once

#include <string_view>

namespace kelvara::platform {

#if defined(_WIN32)
inline constexpr std::string_view kBuildOS = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kBuildOS = "darwin";
#else
inline constexpr std::string_view kBuildOS = "linux";
#endif

#if defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kBuildArch = "arm64";
#else
inline constexpr std::string_view kBuildArch = "amd64";
#endif

}  // namespace kelvara::platform
