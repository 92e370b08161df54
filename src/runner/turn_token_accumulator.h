// The token figures of a direct-model turn, summed over its rounds: the
// running usage of "usage_update" events and the figures, incomplete
// reasons and per-model row of the terminal lifecycle.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "providers/llm/adapter.h"
#include "runnerproto/turn_dispatch.h"
#include "runnerproto/turn_lifecycle.h"
#include "runnerproto/usage.h"
#include "runnerservices/services.h"

namespace kelvara::runner {

// One per turn, used only by the turn's task. A count that was never
// reported stays absent on the wire: the reported flags, not zero values,
// decide what is sent.
class TurnTokenAccumulator {
 public:
  // Adds one round's completion; an absent one adds nothing.
  void Record(const std::optional<llm::CompleteData>& completion);
  // The figures so far; `model` only when it is a valid native model id.
  runnerproto::RunningUsage Running(std::string_view model) const;
  // Writes the figures into `lifecycle` and logs what cannot be mapped
  // (a round without cache figures, a model row that fails validation).
  void ApplyTo(runnerproto::TurnLifecycle& lifecycle, const runnerproto::DispatchTurn& turn) const;
  // A sink that fills terminal lifecycles carrying no figures once rounds
  // were recorded, marking them "source_reported_incomplete". It reads the
  // accumulator as it is then, which must outlive it.
  runnerservices::EmitFunc KeepReportedRounds(runnerservices::EmitFunc sink, const runnerproto::DispatchTurn& turn) const;

  std::int64_t calls() const { return calls_; }

 private:
  std::int64_t calls_ = 0;
  std::int64_t input_tokens_ = 0;
  std::int64_t output_tokens_ = 0;
  std::int64_t cache_read_tokens_ = 0;
  std::int64_t cache_write_tokens_ = 0;
  std::int64_t cache_write_1h_tokens_ = 0;
  std::int64_t reasoning_tokens_ = 0;
  bool cache_read_reported_ = false;
  bool cache_write_reported_ = false;
  bool cache_write_1h_reported_ = false;
  bool reasoning_reported_ = false;
  bool cache_unreported_ = false;
  std::optional<std::int64_t> cache_lifetime_seconds_;
};

}  // namespace kelvara::runner
