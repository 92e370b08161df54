// The enrollment: what the service answered when this machine was logged
// in, kept as "device.json" in the device folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "platform/file_system.h"

namespace kelvara::device {

struct Enrollment {
  std::string server;  // base address of the service
  std::string device_id;
  std::string device_name;
  std::string account_name;

  bool operator==(const Enrollment&) const = default;

  static constexpr auto JsonFields() {
    using T = Enrollment;
    return base::JsonRecord("device.Enrollment", base::JsonField("server", &T::server),
                            base::JsonField("device_id", &T::device_id),
                            base::JsonField("device_name", &T::device_name),
                            base::JsonField("account_name", &T::account_name));
  }
};

// The enrollment in `folder`, or nullopt (no error) when the machine never
// enrolled. Errors: "read this machine's enrollment: %w", and "<path> is not
// an enrollment; run kelvara login again" when the file is not JSON of the
// record or lacks "server" or "device_id".
base::Result<std::optional<Enrollment>> LoadEnrollment(
    std::string_view folder, platform::FileSystem& fs = platform::DefaultFileSystem());

// Writes the enrollment as indented JSON (two blanks a level) and a line
// feed, with WritePrivate. Fails with "save this machine's enrollment: %w".
base::Status SaveEnrollment(std::string_view folder, const Enrollment& enrollment,
                            platform::FileSystem& fs = platform::DefaultFileSystem());

// Go's json.Indent(dst, src, "", indent) of compact JSON text.
std::string IndentJSON(std::string_view compact, std::string_view indent);

}  // namespace kelvara::device
