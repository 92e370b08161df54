// Decoding of one configuration file layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "config/system_config.h"

namespace kelvara::config {

// The keys whose explicit zero or false survives defaulting, as one layer
// wrote them (absent when the layer did not write the key, or wrote null).
struct ExplicitValues {
  std::optional<int64_t> acp_idle_timeout;
  std::optional<bool> latency_enabled;
  std::optional<double> latency_sentry_sample_rate;
};

// Decodes the YAML text of one layer into `config`: keys the layer does not
// name keep their values, unknown keys are ignored and null leaves a key as
// it was. Only true/false are booleans, and quoted numbers are strings.
// Returns the decoder's error ("yaml: line 3: ..." for a syntax error,
// "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `yes` into
// bool" for values of the wrong kind); `config` may then be partly written.
base::Status DecodeLayer(std::string_view text, SystemConfig& config,
                         ExplicitValues& written);

}  // namespace kelvara::config
