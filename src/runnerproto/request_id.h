// The identity of one JSON-RPC request, as named in a cancellation.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace kelvara::runnerproto {

inline constexpr std::string_view kRequestIDKindNumber = "number";
inline constexpr std::string_view kRequestIDKindString = "string";

// "kind" is "number" (value: the id's canonical decimal digits, a
// non-negative 64-bit id) or "string" (value: the id text).
struct RequestID {
  std::string kind;
  std::string value;

  bool operator==(const RequestID&) const = default;

  static constexpr auto JsonFields() {
    using T = RequestID;
    return base::JsonRecord("runnerproto.RequestID", base::JsonField("kind", &T::kind),
                            base::JsonField("value", &T::value));
  }
};
KV_JSON_DECLARE(RequestID);

}  // namespace kelvara::runnerproto
