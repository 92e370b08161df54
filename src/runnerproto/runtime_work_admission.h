// "runtime/block_new_work" and "runtime/allow_new_work": the engine stops
// and resumes the admission of new work while it prepares the runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/go_type_name.h"
#include "base/json.h"
#include "runnerproto/runtime_work_scope.h"

namespace kelvara::runnerproto {

inline constexpr std::string_view kMethodRuntimeBlockNewWork = "runtime/block_new_work";
inline constexpr std::string_view kMethodRuntimeAllowNewWork = "runtime/allow_new_work";

// The only schema version of the admission request.
inline constexpr std::int64_t kRuntimeWorkAdmissionSchemaVersion = 1;

// The one error of every invalid admission request, whichever rule failed
// ("runtime_work_admission_request_invalid"). Compare with base::Is.
const base::Error& ErrRuntimeWorkAdmissionRequestInvalid();

// Block or allow new work in the addressed runner process, for the
// engine's preparation `preparation_id`.
struct RuntimeWorkAdmissionRequest {
  std::int64_t schema_version = 0;
  RuntimeWorkScope scope;
  std::string preparation_id;

  // Nothing when the schema version is 1, the preparation id is 1 to 128
  // letters, digits, "_" or "-" starting with a letter or digit, the
  // runner, admission and generation ids are non-empty and the instance id
  // passes IsRunnerProcessInstanceID; else
  // ErrRuntimeWorkAdmissionRequestInvalid.
  base::Status Validate() const;

  static constexpr auto JsonFields() {
    using T = RuntimeWorkAdmissionRequest;
    return base::JsonRecord("runnerproto.RuntimeWorkAdmissionRequest",
                            base::JsonField("schema_version", &T::schema_version),
                            base::JsonField("scope", &T::scope),
                            base::JsonField("preparation_id", &T::preparation_id));
  }
};
KV_JSON_DECLARE(RuntimeWorkAdmissionRequest);

// Work still running in the runner, by kind.
struct RuntimeWorkCensus {
  std::int64_t turns = 0;
  std::int64_t callbacks = 0;
  std::int64_t commands = 0;
  std::int64_t terminals = 0;
  std::int64_t other_operations = 0;
  std::int64_t uncertain_operations = 0;

  bool operator==(const RuntimeWorkCensus&) const = default;

  static constexpr auto JsonFields() {
    using T = RuntimeWorkCensus;
    return base::JsonRecord("runnerproto.RuntimeWorkCensus", base::JsonField("turns", &T::turns),
                            base::JsonField("callbacks", &T::callbacks),
                            base::JsonField("commands", &T::commands),
                            base::JsonField("terminals", &T::terminals),
                            base::JsonField("other_operations", &T::other_operations),
                            base::JsonField("uncertain_operations", &T::uncertain_operations));
  }
};
KV_JSON_DECLARE(RuntimeWorkCensus);

// The answer: whether new work is now blocked, and the work still running
// when it could be counted.
struct RuntimeWorkAdmissionResult {
  RuntimeWorkScope scope;
  std::string preparation_id;
  bool new_work_blocked = false;
  std::optional<RuntimeWorkCensus> work;

  static constexpr auto JsonFields() {
    using T = RuntimeWorkAdmissionResult;
    return base::JsonRecord("runnerproto.RuntimeWorkAdmissionResult",
                            base::JsonField("scope", &T::scope),
                            base::JsonField("preparation_id", &T::preparation_id),
                            base::JsonField("new_work_blocked", &T::new_work_blocked),
                            base::JsonField("work", &T::work, base::kNullable));
  }
};
KV_JSON_DECLARE(RuntimeWorkAdmissionResult);

}  // namespace kelvara::runnerproto
