/*
 * Keeps the measurement in the context behind a shared pointer, under a key private to this file,
 * so contexts derived from one another resolve to the same object. The free Handoff and Finish
 * look it up there and, when none is held, fall back to a liveness check or do nothing.
 */
#include "executionplane/turnexecution/execution_timing.h"

namespace kelvara::turnexecution {
namespace internal {
namespace {

const base::ContextKey<std::shared_ptr<Measurement>> kMeasurementKey;

Measurement* Find(const base::Context& ctx) {
  const std::shared_ptr<Measurement>* held = ctx.Value(kMeasurementKey);
  return held == nullptr ? nullptr : held->get();
}

}  // namespace

std::chrono::steady_clock::time_point Measurement::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool Measurement::Handoff(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  if (finished_ || ctx.Done()) return false;
  if (!started_) started_ = Now();
  // Asked again because ctx can end after the first check; the caller is then refused, though the
  // start instant stays.
  return !ctx.Done();
}

runnerproto::WireInt64 Measurement::Finish() {
  base::MutexLock lock(mu_);
  if (!finished_) {
    if (started_) {
      // The cast drops fractions, so 999 microseconds give 0.
      duration_ = std::chrono::duration_cast<std::chrono::milliseconds>(Now() - *started_).count();
    }
    finished_ = true;
  }
  return duration_;
}

std::pair<base::Context, std::shared_ptr<Measurement>> Install(const base::Context& ctx,
                                                               Clock clock) {
  if (Find(ctx) != nullptr) return {ctx, nullptr};
  auto measurement = std::make_shared<Measurement>(std::move(clock));
  return {base::WithValue(ctx, kMeasurementKey, measurement), measurement};
}

}  // namespace internal

bool Handoff(const base::Context& ctx) {
  if (internal::Measurement* m = internal::Find(ctx)) return m->Handoff(ctx);
  return !ctx.Done();
}

void Finish(const base::Context& ctx) {
  if (internal::Measurement* m = internal::Find(ctx)) m->Finish();
}

}  // namespace kelvara::turnexecution
