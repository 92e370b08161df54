// Resource samples of the sandbox ("runner/resources") and the resource
// configuration the engine sets ("sandbox/resources/configure").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/go_type_name.h"
#include "base/json.h"
#include "base/time.h"
#include "runnerproto/runtime_work_scope.h"
#include "runnerproto/wire_numbers.h"

namespace kelvara::runnerproto {

inline constexpr std::string_view kMethodRunnerResources = "runner/resources";
inline constexpr std::string_view kMethodSandboxResourcesConfigure = "sandbox/resources/configure";

// One measured quantity: how much is used of how much, and where the
// figures came from.
struct ResourceValue {
  double used = 0;
  double total = 0;
  std::string source;

  bool operator==(const ResourceValue&) const = default;

  static constexpr auto JsonFields() {
    using T = ResourceValue;
    return base::JsonRecord("runnerproto.ResourceValue", base::JsonField("used", &T::used),
                            base::JsonField("total", &T::total),
                            base::JsonField("source", &T::source));
  }
};
KV_JSON_DECLARE(ResourceValue);

// A measurement or the reason there is none. "value" is always written,
// as null when absent.
struct ResourceEvidence {
  std::optional<ResourceValue> value;
  std::string unavailable;

  static constexpr auto JsonFields() {
    using T = ResourceEvidence;
    return base::JsonRecord("runnerproto.ResourceEvidence", base::JsonField("value", &T::value),
                            base::JsonField("unavailable", &T::unavailable, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ResourceEvidence);

// One resource sample: CPU, memory and disk, numbered and time-stamped.
struct SandboxResourcesResponse {
  WireInt64 sequence;
  base::Time measured_at;
  ResourceEvidence cpu;
  ResourceEvidence memory;
  ResourceEvidence disk;

  static constexpr auto JsonFields() {
    using T = SandboxResourcesResponse;
    return base::JsonRecord(
        "runnerproto.SandboxResourcesResponse", base::JsonField("sequence", &T::sequence),
        base::JsonField("measured_at", &T::measured_at), base::JsonField("cpu", &T::cpu),
        base::JsonField("memory", &T::memory), base::JsonField("disk", &T::disk));
  }
};
KV_JSON_DECLARE(SandboxResourcesResponse);

// "runner/resources": a sample, taken under the configuration
// `configuration_id`, `elapsed_ms` after that configuration was set.
struct RunnerResources {
  std::string configuration_id;
  WireInt64 elapsed_ms;
  SandboxResourcesResponse sample;

  static constexpr auto JsonFields() {
    using T = RunnerResources;
    return base::JsonRecord(
        "runnerproto.RunnerResources", base::JsonField("configuration_id", &T::configuration_id),
        base::JsonField("elapsed_ms", &T::elapsed_ms), base::JsonField("sample", &T::sample));
  }
};
KV_JSON_DECLARE(RunnerResources);

// "sandbox/resources/configure": the resource configuration (its id and
// revision) for the addressed runner process, and whether sampling is on.
struct SandboxResourcesConfigureRequest {
  RuntimeWorkScope scope;
  std::string configuration_id;
  std::uint32_t revision = 0;
  std::string workdir;
  bool enabled = false;

  static constexpr auto JsonFields() {
    using T = SandboxResourcesConfigureRequest;
    return base::JsonRecord(
        "runnerproto.SandboxResourcesConfigureRequest", base::JsonField("scope", &T::scope),
        base::JsonField("configuration_id", &T::configuration_id),
        base::JsonField("revision", &T::revision), base::JsonField("workdir", &T::workdir),
        base::JsonField("enabled", &T::enabled));
  }
};
KV_JSON_DECLARE(SandboxResourcesConfigureRequest);

}  // namespace kelvara::runnerproto
