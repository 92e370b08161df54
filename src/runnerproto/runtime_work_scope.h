// The address of a runtime control request: which runner process, under
// which admission and sandbox generation.
#pragma once

#include <string>

#include "base/go_type_name.h"
#include "base/json.h"

namespace kelvara::runnerproto {

// Names the runner process a runtime request addresses (its runner id and
// process instance id) and the admission and sandbox generation it runs
// under. All four keys are always written.
struct RuntimeWorkScope {
  std::string runner_id;
  std::string admission_id;
  std::string generation_id;
  std::string runner_process_instance_id;

  bool operator==(const RuntimeWorkScope&) const = default;

  static constexpr auto JsonFields() {
    using T = RuntimeWorkScope;
    return base::JsonRecord(
        "runnerproto.RuntimeWorkScope", base::JsonField("runner_id", &T::runner_id),
        base::JsonField("admission_id", &T::admission_id),
        base::JsonField("generation_id", &T::generation_id),
        base::JsonField("runner_process_instance_id", &T::runner_process_instance_id));
  }
};
KV_JSON_DECLARE(RuntimeWorkScope);

}  // namespace kelvara::runnerproto
