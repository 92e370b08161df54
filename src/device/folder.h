// The device folder, where this machine keeps its installation key and its
// enrollment, and the private way files are written there.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/environment.h"
#include "platform/file_system.h"

namespace kelvara::device {

inline constexpr std::string_view kKeyFile = "device-key";
inline constexpr std::string_view kEnrollmentFile = "device.json";

// The per-user configuration folder joined with "kelvara". Fails with
// "this machine has no config folder for its kelvara installation key: %w".
base::Result<std::string> Folder(const platform::Environment& env = platform::ProcessEnvironment());

// Replaces folder/name whole with `data`, readable by the owner only: the
// folder is made (with parents) and set to mode 0700, the bytes go to a
// temporary ".<name>.<random>" file there with mode 0600, which is flushed
// and renamed over the target durably. The temporary file never outlives the
// call. The first failure is returned unchanged.
base::Status WritePrivate(std::string_view folder, std::string_view name, std::string_view data,
                          platform::FileSystem& fs = platform::DefaultFileSystem());

}  // namespace kelvara::device
