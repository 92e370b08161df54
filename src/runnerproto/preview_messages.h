// Preview ports: "preview/ports.list" and the runner's
// "preview/ports.changed" report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/go_type_name.h"
#include "base/json.h"

namespace kelvara::runnerproto {

inline constexpr std::string_view kMethodPreviewPortsList = "preview/ports.list";
inline constexpr std::string_view kMethodPreviewPortsChanged = "preview/ports.changed";

// The request has no keys.
struct PreviewPortsListRequest {
  static constexpr auto JsonFields() {
    return base::JsonRecord("runnerproto.PreviewPortsListRequest");
  }
};
KV_JSON_DECLARE(PreviewPortsListRequest);

// One listening port, with the process that listens when known.
struct PreviewListeningPort {
  std::int64_t port = 0;
  std::string process_name;
  std::string started_at;

  bool operator==(const PreviewListeningPort&) const = default;

  static constexpr auto JsonFields() {
    using T = PreviewListeningPort;
    return base::JsonRecord("runnerproto.PreviewListeningPort", base::JsonField("port", &T::port),
                            base::JsonField("process_name", &T::process_name, base::kOmitEmpty),
                            base::JsonField("started_at", &T::started_at, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(PreviewListeningPort);

// The listening ports the preview forwarder can reach, and its own port.
// `supported` is false where the platform cannot list listening ports.
// Also the params of "preview/ports.changed".
struct PreviewPortsListResponse {
  bool supported = false;
  std::int64_t forwarder_port = 0;
  std::optional<std::vector<PreviewListeningPort>> ports;

  static constexpr auto JsonFields() {
    using T = PreviewPortsListResponse;
    return base::JsonRecord(
        "runnerproto.PreviewPortsListResponse", base::JsonField("supported", &T::supported),
        base::JsonField("forwarder_port", &T::forwarder_port), base::JsonField("ports", &T::ports));
  }
};
KV_JSON_DECLARE(PreviewPortsListResponse);

}  // namespace kelvara::runnerproto
