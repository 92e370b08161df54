/*
 * Answers with a numbered, time-stamped sample in which CPU, memory and disk are all marked
 * unsupported. Read() checks the context and tries the lock, then ReadLocked() works on the shared
 * counter and configuration id.
 */
#include "resources/health/sampler.h"

namespace kelvara::health {
namespace {

runnerproto::ResourceEvidence Unsupported() {
  runnerproto::ResourceEvidence e;
  e.unavailable = std::string(kUnsupported);
  return e;
}

}  // namespace

base::Result<runnerproto::SandboxResourcesResponse> Sampler::Read(
    const base::Context& ctx, std::string_view /*workdir*/, std::string_view configuration_id) {
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  if (!mu_.TryLock()) return base::Unexpected("resource sampler is busy");
  auto sample = ReadLocked(ctx, configuration_id);
  mu_.Unlock();
  return sample;
}

base::Result<runnerproto::SandboxResourcesResponse> Sampler::ReadLocked(
    const base::Context& ctx, std::string_view configuration_id) {
  // Only the latest id is remembered, so returning to an earlier one starts over too: A, A, B, A
  // gives 1, 2, 1, 1.
  if (configuration_id != epoch_) {
    cpu_ = CpuBaseline{};
    sequence_ = 0;
    epoch_ = std::string(configuration_id);
  }
  ++sequence_;
  runnerproto::SandboxResourcesResponse sample;
  sample.sequence = sequence_;
  sample.measured_at = base::Time::Now().UTC();
  sample.cpu = Unsupported();
  sample.memory = Unsupported();
  sample.disk = Unsupported();
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  return sample;
}

}  // namespace kelvara::health
