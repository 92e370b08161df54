/*
 * Adds up the token counts of a turn's completions and writes them into outgoing messages. Record
 * feeds the sums and, beside each optional count, a flag that some round reported it; Running and
 * ApplyTo read both to fill a progress figure or a lifecycle. KeepReportedRounds wraps a sink and
 * calls ApplyTo for a final lifecycle that arrives without figures, so Record must have run before
 * that message is emitted.
 */
#include "runner/turn_token_accumulator.h"

#include "logging/logger.h"

namespace kelvara::runner {
namespace {

// A reported zero is sent as 0, while a count that no round reported is left out.
std::optional<runnerproto::WireInt64> If(bool reported, std::int64_t sum) {
  if (!reported) return std::nullopt;
  return runnerproto::WireInt64(sum);
}

}  // namespace

void TurnTokenAccumulator::Record(const std::optional<llm::CompleteData>& completion) {
  if (!completion) return;
  ++calls_;
  input_tokens_ += completion->input_tokens;
  output_tokens_ += completion->output_tokens;
  // Cleared before the usage check, so the lifetime is that of the latest recorded round and is
  // not carried over from an earlier one.
  cache_lifetime_seconds_.reset();
  if (!completion->usage) return;
  const llm::Usage& u = *completion->usage;
  if (u.cache_lifetime_seconds) cache_lifetime_seconds_ = *u.cache_lifetime_seconds;
  if (u.cache_unreported) cache_unreported_ = true;
  if (u.cache_read_tokens) {
    cache_read_tokens_ += *u.cache_read_tokens;
    cache_read_reported_ = true;
  }
  if (u.cache_write_5m_tokens) {
    cache_write_tokens_ += *u.cache_write_5m_tokens;
    cache_write_reported_ = true;
  }
  // One-hour writes count twice on purpose, in the total and in their own sum: 10 five-minute and
  // 5 one-hour tokens give a total of 15 with 5 of them one-hour.
  if (u.cache_write_1h_tokens) {
    cache_write_tokens_ += *u.cache_write_1h_tokens;
    cache_write_reported_ = true;
    cache_write_1h_tokens_ += *u.cache_write_1h_tokens;
    cache_write_1h_reported_ = true;
  }
  if (u.reasoning_tokens) {
    reasoning_tokens_ += *u.reasoning_tokens;
    reasoning_reported_ = true;
  }
}

runnerproto::RunningUsage TurnTokenAccumulator::Running(std::string_view model) const {
  runnerproto::RunningUsage r;
  r.calls = calls_;
  r.input_tokens = input_tokens_;
  r.output_tokens = output_tokens_;
  // One round with unreported cache figures hides both sums here for the rest of the turn; ApplyTo
  // still sends them, with a reason attached.
  if (!cache_unreported_) {
    r.cache_read_tokens = If(cache_read_reported_, cache_read_tokens_);
    r.cache_write_tokens = If(cache_write_reported_, cache_write_tokens_);
  }
  runnerproto::NativeModelID id{std::string(model)};
  if (id.Validate()) r.model = id;
  return r;
}

void TurnTokenAccumulator::ApplyTo(runnerproto::TurnLifecycle& lc, const runnerproto::DispatchTurn& turn) const {
  lc.input_tokens = input_tokens_;
  lc.output_tokens = output_tokens_;
  lc.cache_read_tokens = If(cache_read_reported_, cache_read_tokens_);
  lc.cache_write_tokens = If(cache_write_reported_, cache_write_tokens_);
  lc.cache_write_1h_tokens = If(cache_write_1h_reported_, cache_write_1h_tokens_);
  lc.reasoning_tokens = If(reasoning_reported_, reasoning_tokens_);
  const logging::Logger log = logging::Default();
  if (cache_unreported_) {
    // This assignment replaces the reasons already in the lifecycle, so a caller with its own
    // reason has to add it afterwards.
    lc.incomplete_reasons = {"cache_unreported"};
    log.Info("turn usage has no complete cache split", {{"event", "runner_usage_unmapped"},
                                                        {"turn_id", turn.turn_id},
                                                        {"failure_code", "llm_usage_cache_unreported"},
                                                        {"reason", "a round reported no cache figures"}});
  }
  if (turn.model.empty()) return;
  runnerproto::ModelUsage row;
  row.model = runnerproto::NativeModelID{turn.model};
  row.role = std::string(runnerproto::kModelUsageMain);
  row.input_tokens = input_tokens_;
  row.output_tokens = output_tokens_;
  row.cache_read_tokens = lc.cache_read_tokens;
  row.cache_write_tokens = lc.cache_write_tokens;
  row.cache_write_1h_tokens = lc.cache_write_1h_tokens;
  row.reasoning_tokens = lc.reasoning_tokens;
  if (cache_lifetime_seconds_) row.cache_lifetime_seconds = *cache_lifetime_seconds_;
  // A refused row costs only the per-model breakdown; the totals written to the lifecycle above
  // stay.
  if (base::Status st = row.Validate(); !st) {
    lc.usage_by_model.clear();
    log.Warn("turn usage row cannot be mapped", {{"event", "runner_usage_unmapped"},
                                                 {"turn_id", turn.turn_id},
                                                 {"failure_code", "llm_usage_model_refused"},
                                                 {"reason", st.error().Text()}});
    return;
  }
  lc.usage_by_model = {std::move(row)};
}

runnerservices::EmitFunc TurnTokenAccumulator::KeepReportedRounds(runnerservices::EmitFunc sink,
                                                                  const runnerproto::DispatchTurn& turn) const {
  // The turn is copied into the sink, but the accumulator is held by plain pointer.
  return [this, sink = std::move(sink), turn](const runnerservices::Message& message) -> base::Status {
    const auto* lc = std::get_if<runnerproto::TurnLifecycle>(&message);
    // A lifecycle with input_tokens set, even to 0, counts as having figures and passes through.
    if (lc == nullptr || lc->status == "running" || lc->input_tokens || calls_ <= 0) return sink(message);
    runnerproto::TurnLifecycle filled = *lc;
    ApplyTo(filled, turn);
    // Inserted after ApplyTo, which may overwrite the list; the result can be
    // "source_reported_incomplete" followed by "cache_unreported".
    filled.incomplete_reasons.insert(filled.incomplete_reasons.begin(), "source_reported_incomplete");
    return sink(runnerservices::Message(std::move(filled)));
  };
}

}  // namespace kelvara::runner
