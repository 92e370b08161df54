// The version of the engine link protocol.
#pragma once

#include <cstdint>

#include "base/json.h"

namespace kelvara::runnerproto {

// A major.minor protocol version; this system speaks 1.0 only.
struct ProtocolVersion {
  std::int64_t major = 0;
  std::int64_t minor = 0;

  // True exactly for 1.0.
  constexpr bool IsProtocolOne() const { return major == 1 && minor == 0; }

  static constexpr auto JsonFields() {
    using T = ProtocolVersion;
    return base::JsonRecord("runnerproto.ProtocolVersion", base::JsonField("major", &T::major),
                            base::JsonField("minor", &T::minor));
  }
};
KV_JSON_DECLARE(ProtocolVersion);

}  // namespace kelvara::runnerproto
