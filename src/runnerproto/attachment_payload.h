// A file attached to a user message of a turn or of a steering message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/go_type_name.h"
#include "base/json.h"
#include "runnerproto/wire_numbers.h"

namespace kelvara::runnerproto {

// Kinds of attachment.
inline constexpr std::string_view kAttachmentKindContent = "content";  // bytes inline
inline constexpr std::string_view kAttachmentKindProjectFile = "projectFile";

// One attached file: either its bytes inline ("content") or a file of the
// dispatch's project ("projectFile"). The declared size and SHA-256 are
// checked when the attachment is materialised, not here.
struct AttachmentPayload {
  std::string kind;
  std::string resource_uri;
  std::string project_id;
  std::string path;
  std::string name;
  std::string mime_type;
  std::vector<std::uint8_t> data;
  WireInt64 size_bytes;
  std::string sha256;  // lowercase hex

  bool operator==(const AttachmentPayload&) const = default;

  static constexpr auto JsonFields() {
    using T = AttachmentPayload;
    return base::JsonRecord(
        "runnerproto.AttachmentPayload", base::JsonField("kind", &T::kind),
        base::JsonField("resource_uri", &T::resource_uri, base::kOmitEmpty),
        base::JsonField("project_id", &T::project_id, base::kOmitEmpty),
        base::JsonField("path", &T::path, base::kOmitEmpty),
        base::JsonField("name", &T::name, base::kOmitEmpty),
        base::JsonField("mime_type", &T::mime_type, base::kOmitEmpty),
        base::JsonField("data", &T::data, base::kOmitEmpty),
        base::JsonField("size_bytes", &T::size_bytes, base::kOmitEmpty),
        base::JsonField("sha256", &T::sha256, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(AttachmentPayload);

}  // namespace kelvara::runnerproto
