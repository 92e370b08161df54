// The outcome embedded (flattened) in every workspace response.
#pragma once

#include <string>

#include "base/json.h"
#include "runnerproto/wire_numbers.h"

namespace kelvara::runnerproto {

// Whether a workspace operation succeeded, and if not, why (text and a
// stable snake_case code), whether it is unsupported here, how long it took
// and which audit event recorded it.
struct OperationResult {
  bool ok = false;
  std::string error;
  std::string error_code;
  bool unsupported = false;
  WireInt64 duration_ms;
  std::string audit_id;

  static constexpr auto JsonFields() {
    using T = OperationResult;
    return base::JsonRecord("runnerproto.OperationResult", base::JsonField("ok", &T::ok),
                            base::JsonField("error", &T::error, base::kOmitEmpty),
                            base::JsonField("error_code", &T::error_code, base::kOmitEmpty),
                            base::JsonField("unsupported", &T::unsupported, base::kOmitEmpty),
                            base::JsonField("duration_ms", &T::duration_ms, base::kOmitEmpty),
                            base::JsonField("audit_id", &T::audit_id, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(OperationResult);

}  // namespace kelvara::runnerproto
