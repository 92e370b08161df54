// The runner's runtime configuration as the engine gives it.
#pragma once

#include "base/json.h"

namespace kelvara::runnerproto {

// The engine's runtime configuration for the runner, given in the hello
// answer.
struct RunnerRuntimeConfig {
  bool debug_enabled = false;

  static constexpr auto JsonFields() {
    using T = RunnerRuntimeConfig;
    return base::JsonRecord("runnerproto.RunnerRuntimeConfig",
                            base::JsonField("debug_enabled", &T::debug_enabled));
  }
};
KV_JSON_DECLARE(RunnerRuntimeConfig);

}  // namespace kelvara::runnerproto
