// Resource samples of the runner's environment: CPU, memory and disk, each
// measured or with the reason it is not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "runnerproto/runner_resources.h"

namespace kelvara::health {

// Why a resource has no value on this build.
inline constexpr std::string_view kUnsupported = "unsupported";

// The previous CPU reading, against which the next CPU use is computed.
// Only ever cleared on this build.
struct CpuBaseline {
  double usage = 0;
  double capacity = 0;
  double vm_total = 0;
  double vm_idle = 0;
  std::string source;
  base::Time at;
};

// Numbers samples per configuration: the first sample after a new
// configuration id is 1. A default Sampler is ready. Read() never waits for
// another Read(): a concurrent one fails at once. mu_ guards all.
class Sampler {
 public:
  // One sample. Errors: ctx's error (with an empty sample) when ctx ended
  // before or during the sample (a sample taken during it keeps its
  // number used); "resource sampler is busy" while another Read() runs.
  // `workdir` is not used on this build.
  base::Result<runnerproto::SandboxResourcesResponse> Read(const base::Context& ctx,
                                                           std::string_view workdir,
                                                           std::string_view configuration_id);

 private:
  base::Result<runnerproto::SandboxResourcesResponse> ReadLocked(
      const base::Context& ctx, std::string_view configuration_id) KV_REQUIRES(mu_);

  base::Mutex mu_;
  CpuBaseline cpu_ KV_GUARDED_BY(mu_);
  std::int64_t sequence_ KV_GUARDED_BY(mu_) = 0;
  std::string epoch_ KV_GUARDED_BY(mu_);
};

}  // namespace kelvara::health
