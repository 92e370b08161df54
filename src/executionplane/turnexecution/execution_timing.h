// How long a turn executed ("execution_duration_ms"): measured from the
// hand-off, the moment the executor is about to give the turn's work to the
// agent or the model, until the executor declares the execution finished or
// a terminal lifecycle passes the turn's message sink. The measurement
// travels in the turn's context, so every layer that runs the turn reaches
// the same one without passing it along.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/context.h"
#include "base/sync.h"
#include "runnerproto/turn_lifecycle.h"
#include "runnerproto/wire_numbers.h"

namespace kelvara::turnexecution {

// The measurement's clock; empty means std::chrono::steady_clock::now.
// Tests hand in their own so that durations need no sleeping.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Takes one runner message. `Message` is the runner's message variant (or
// a reference to it); it must be able to hold a runnerproto::TurnLifecycle.
template <typename Message>
using MessageSink = std::function<void(Message)>;

namespace internal {

// One turn's measurement. Safe for concurrent use: mu_ guards every field,
// and Handoff checks the context under it, so nothing starts once frozen.
class Measurement {
 public:
  explicit Measurement(Clock clock) : clock_(std::move(clock)) {}

  // False when frozen or when ctx has ended; otherwise keeps the first
  // hand-off instant and answers whether ctx is still live.
  bool Handoff(const base::Context& ctx);
  // Freezes the measurement on the first call; returns the frozen duration
  // in whole milliseconds (0 when frozen before any hand-off).
  runnerproto::WireInt64 Finish();

 private:
  std::chrono::steady_clock::time_point Now() const;

  const Clock clock_;
  base::Mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> started_ KV_GUARDED_BY(mu_);
  bool finished_ KV_GUARDED_BY(mu_) = false;
  runnerproto::WireInt64 duration_ KV_GUARDED_BY(mu_);
};

// A context derived from ctx holding a new measurement, with it; or ctx
// itself and nullptr when ctx already holds one.
std::pair<base::Context, std::shared_ptr<Measurement>> Install(const base::Context& ctx,
                                                               Clock clock);

}  // namespace internal

// Installs one measurement per context chain and wraps the sink so that
// every TurnLifecycle whose status is not exactly "running" is passed on as
// a copy carrying the frozen "execution_duration_ms" (replacing any value;
// the first such lifecycle freezes the measurement). When ctx already holds
// a measurement, ctx and sink come back unchanged.
template <typename Message>
std::pair<base::Context, MessageSink<Message>> Observe(const base::Context& ctx,
                                                       MessageSink<Message> sink,
                                                       Clock clock = nullptr) {
  auto [observed, measurement] = internal::Install(ctx, std::move(clock));
  if (measurement == nullptr) return {ctx, std::move(sink)};
  MessageSink<Message> wrapped = [measurement, sink = std::move(sink)](Message message) {
    using Held = std::remove_cvref_t<Message>;
    const auto* lifecycle = std::get_if<runnerproto::TurnLifecycle>(&message);
    if (lifecycle == nullptr || lifecycle->status == "running") {
      sink(std::forward<Message>(message));
      return;
    }
    Held stamped = message;
    std::get<runnerproto::TurnLifecycle>(stamped).execution_duration_ms = measurement->Finish();
    sink(std::move(stamped));
  };
  return {std::move(observed), std::move(wrapped)};
}

// The caller is about to hand the turn's work over: true when it may. With
// a measurement in ctx, false once the measurement is frozen or ctx has
// ended, and the first hand-off starts the clock; without one, whether ctx
// is still live.
bool Handoff(const base::Context& ctx);

// Freezes ctx's measurement, if it holds one.
void Finish(const base::Context& ctx);

}  // namespace kelvara::turnexecution
