/*
 * Turns the queued agent events of one turn into messages for the emit callback and closes the
 * turn with a lifecycle message. TranslateTurnWithState builds a Translator, whose Run loop waits
 * on the queue, the prompt's done signal and the context, and hands each event it takes to Handle.
 * Handle first updates the shared TranslateState (command output, structured tool results, visible
 * activity), then sends a turn event or ends the turn. At the end that state decides the outcome:
 * which usage is reported, and whether a completed prompt counts as a success, a failed compaction
 * or an empty response. The free functions below build the lifecycles, wire errors, locations and
 * texts the loop sends.
 */
#include "runnertool/acpexec/translate.h"

#include <utility>

#include "base/json.h"
#include "base/unicode.h"
#include "runnertool/acpexec/usage_conversion.h"

namespace kelvara::acpexec {

namespace {

using acp::ACPEvent;
using acp::ACPEventType;

constexpr std::string_view kEmptyResponse =
    "The agent completed without returning a response. Try again or choose another agent.";
constexpr std::string_view kStreamEnded = "The agent response stream ended before completion. Try again.";

bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Leaves the turn id and sequence number unset; Emit fills both in just before sending.
runnerproto::TurnEvent Typed(std::string_view type) {
  runnerproto::TurnEvent ev;
  ev.type = std::string(type);
  return ev;
}

// Any other status, the empty one included, means the tool is still running, so its retained
// output and results stay in the state.
bool EndsTool(std::string_view status) { return status == "completed" || status == "failed"; }

std::vector<runnerproto::ToolContentBlock> ContentBlocks(const std::vector<acp::ToolCallContent>& items,
                                                         bool skip_terminals = false) {
  std::vector<runnerproto::ToolContentBlock> out;
  out.reserve(items.size());
  for (const auto& c : items) {
    // CommandResult builds its own terminal block for a finished command, so the agent's terminal
    // entries would show the same command twice.
    if (skip_terminals && c.type == "terminal") continue;
    out.push_back({.type = c.type,
                   .content = c.content,
                   .path = c.path,
                   .old_text = c.old_text,
                   .new_text = c.new_text,
                   .terminal_id = c.terminal_id,
                   .exit_code = std::nullopt});
  }
  return out;
}

// The usage a turn ends with: the agent's last report, else one built from
// the running usage and marked as reported incomplete by the source.
std::optional<acp::TurnUsageEvent> EndUsage(const TranslateState& state) {
  // A full report wins outright; its numbers are not merged with the running usage.
  if (state.usage) return state.usage;
  if (!state.running) return std::nullopt;
  const runnerproto::RunningUsage& r = *state.running;
  // Takes the number out of the wire wrapper and keeps an absent count absent, so that unknown
  // does not turn into zero.
  auto plain = [](const std::optional<runnerproto::WireInt64>& v) -> std::optional<std::int64_t> {
    if (!v) return std::nullopt;
    return v->value;
  };
  acp::TurnUsageEvent u;
  u.input_tokens = plain(r.input_tokens);
  u.cache_read_tokens = plain(r.cache_read_tokens);
  u.cache_write_tokens = plain(r.cache_write_tokens);
  u.output_tokens = plain(r.output_tokens);
  u.incomplete_reasons = {std::string(runnerproto::kUsageSourceReportedIncomplete)};
  // Without a model name the totals are still reported, just with no per-model entry. With one,
  // the single entry repeats the totals, since the running usage names one model.
  if (!r.model.empty()) {
    acp::ModelUsage m;
    m.model = r.model.value;
    m.role = std::string(runnerproto::kModelUsageMain);
    m.input_tokens = u.input_tokens;
    m.cache_read_tokens = u.cache_read_tokens;
    m.cache_write_tokens = u.cache_write_tokens;
    m.output_tokens = u.output_tokens;
    u.by_model.push_back(std::move(m));
  }
  return u;
}

// One turn's read of its event queue.
class Translator {
 public:
  Translator(const base::Context& ctx, std::string_view turn_id, base::BoundedQueue<ACPEvent>& events,
             std::shared_ptr<TranslateState> state, const runner::EmitFunc& emit, const logging::Logger& logger)
      : ctx_(ctx), turn_id_(turn_id), events_(events), state_(std::move(state)), emit_(emit), logger_(logger) {}

  base::Status Run() {
    // Is not fired by anything, so it fills the middle slot of the wait when the state has no
    // prompt signal. The slot numbers tested below then stay the same in both cases.
    base::DoneSignal never;
    const base::Context background;
    bool watch_cancel = true;
    while (true) {
      const base::Waitable& done = state_->prompt_done ? *state_->prompt_done : never;
      // The result is the index in this list: 0 for the queue, 1 for the prompt's end, 2 for
      // cancellation.
      const std::size_t which = base::WaitFirst({events_, done, watch_cancel ? ctx_ : background});
      if (which == 2) {
        if (!state_->prompt_done) return EndCancelled();
        // A cancelled context stays cancelled, so watching it further would wake the loop again
        // and again. The background context takes its slot, and the cancellation is read from
        // ctx_.Err() once the prompt is over.
        watch_cancel = false;  // a running prompt is always waited for
        continue;
      }
      if (which == 1) {
        // The prompt may finish while its last events are still queued. They are handled first,
        // because a completion or error among them must decide how the turn ends.
        if (events_.Size() > 0) continue;
        // The prompt is over and the queue is empty, yet no event ended the turn. That is a
        // cancellation if the context was cancelled, else a stream that stopped early.
        if (ctx_.Err()) return EndCancelled();
        EndStreamEnded();
        return base::Ok();
      }
      std::optional<ACPEvent> ev = events_.TryTake();
      if (!ev) {
        // Nothing to take from an open queue is not an end; go back to waiting.
        if (!events_.Closed()) continue;
        // A closed and drained queue brings no more events, but the prompt may still be running,
        // so the terminal message is held until it is done. The context is read after the wait so
        // that a cancellation during it counts.
        WaitPromptDone();
        if (ctx_.Err()) return EndCancelled();
        EndStreamEnded();
        return base::Ok();
      }
      if (Handle(*ev)) return base::Ok();
    }
  }

 private:
  void WaitPromptDone() {
    // Waits on a fresh context, not ctx_, because a cancelled turn must still wait for its prompt.
    // Returns at once when the state has no prompt signal.
    if (state_->prompt_done) state_->prompt_done->Wait(base::Context());
  }

  void Emit(runnerproto::TurnEvent ev) {
    ev.turn_id = std::string(turn_id_);
    // Incremented before use, so the first event of a fresh state is number 1. Lifecycles do not
    // pass through here and use up no number. The result of the callback is dropped, so a failed
    // send does not stop the translation.
    ev.seq = ++state_->seq;
    (void)emit_(std::move(ev));
  }

  base::Status EndCancelled() {
    EmitLifecycle(turn_id_, runnerproto::kTurnCancelled, "", EndUsage(*state_), emit_);
    // The lifecycle is sent first, then the context's own error is returned, with plain
    // cancellation as the fallback when it has none.
    return base::Unexpected(ctx_.Err().value_or(base::ErrContextCanceled()));
  }

  void EndStreamEnded() {
    EmitTerminalFailure(turn_id_, EndUsage(*state_), kStreamEnded, "provider_stream_ended",
                        "Agent response ended early", runnerproto::kStageProviderStream, emit_);
  }

  void EmitCompletion() {
    // Visible activity is tested first, so a failed compaction decides the turn only when nothing
    // else was shown. A turn that streamed text after the failure still completes.
    if (state_->had_visible_activity.load()) {
      EmitLifecycle(turn_id_, runnerproto::kTurnCompleted, "", EndUsage(*state_), emit_);
    } else if (state_->failed_compaction) {
      EmitTerminalFailure(turn_id_, EndUsage(*state_), CompactionFailureMessage(*state_->failed_compaction),
                          "compaction_failed", "Compaction failed", runnerproto::kStageSessionPrompt, emit_);
    } else {
      EmitTerminalFailure(turn_id_, EndUsage(*state_), kEmptyResponse, "provider_empty_response",
                          "Agent returned no response", runnerproto::kStageSessionPrompt, emit_);
    }
  }

  // True when the event ended the turn.
  bool Handle(ACPEvent& ev) {
    // The tool belongs to another turn. The check comes before any change to the state, so the
    // event cannot add output, count as activity or take a sequence number here.
    if (ev.tool_origin && ev.tool_origin->turn_id != turn_id_) {
      logger_.Info("late ACP tool event retained outside successor turn",
                   {{"event", "acp_tool_event_outside_turn"},
                    {"turn_id", turn_id_},
                    {"owning_turn_id", ev.tool_origin->turn_id},
                    {"tool_call_id", ev.tool_call_id},
                    {"type", acp::ACPEventTypeText(ev.type)}});
      return false;
    }
    // The order of these three steps matters. Pure output chunks leave first, so they do not count
    // as visible activity. Results are retained before the switch, so the event built from a
    // finished tool already carries its structured content.
    if (FoldCommandOutput(ev)) return false;
    RecordRenderableResponse(ev);
    RetainToolResult(ev);
    switch (ev.type) {
      case ACPEventType::kToken:
        {
          auto out = Typed(runnerproto::kEventToken);
          // Blank tokens are sent too, since whitespace can be part of the text; they just do not
          // count as activity.
          out.token = ev.content;
          Emit(std::move(out));
        }
        return false;
      case ACPEventType::kThought:
        {
          auto out = Typed(runnerproto::kEventThinking);
          out.thinking = ev.thought;
          Emit(std::move(out));
        }
        return false;
      case ACPEventType::kPlan: {
        if (ev.plan.empty()) return false;
        auto out = Typed(runnerproto::kEventPlan);
        for (const auto& p : ev.plan) out.plan.push_back({p.content, p.priority, p.status});
        Emit(std::move(out));
        return false;
      }
      case ACPEventType::kToolCall:
        Emit(ToolCallEvent(ev));
        return false;
      case ACPEventType::kToolUpdate:
        Emit(ToolUpdateEvent(ev));
        return false;
      case ACPEventType::kModeChange:
        if (ev.mode_change) {
          auto out = Typed(runnerproto::kEventModeChange);
          out.mode_id = ev.mode_change->mode_id;
          Emit(std::move(out));
        }
        return false;
      case ACPEventType::kCompaction:
        HandleCompaction(ev);
        return false;
      case ACPEventType::kTurnUsage:
        // Held back for the terminal lifecycle rather than sent. A later report replaces an
        // earlier one, and an event without a payload leaves the earlier one in place.
        if (ev.turn_usage) state_->usage = ev.turn_usage;
        return false;
      case ACPEventType::kUsageUpdate:
        if (ev.usage_update) Emit(UsageUpdateEvent(*ev.usage_update));
        return false;
      case ACPEventType::kError:
        HandleError(ev);
        // Ends the loop, so events still queued behind the error are not read.
        return true;
      case ACPEventType::kComplete:
        // The wait comes before both checks: the context may be cancelled and the permission
        // callback may record activity while the prompt finishes.
        WaitPromptDone();
        // Either the agent's stop reason or the context makes the turn cancelled. Unlike
        // EndCancelled, this path lets Run return success, because the agent's completion did
        // arrive.
        if (ev.stop_reason == "cancelled" || ctx_.Err()) {
          EmitLifecycle(turn_id_, runnerproto::kTurnCancelled, "", EndUsage(*state_), emit_);
        } else {
          EmitCompletion();
        }
        return true;
      default:
        return false;
    }
  }

  void HandleError(const ACPEvent& ev) {
    WaitPromptDone();
    // Takes the first non-empty text of the event's own error, the normalized error's message and
    // a fixed sentence, so the turn does not fail with a blank reason.
    std::string message = ev.error;
    if (message.empty() && ev.acp_error) message = ev.acp_error->message;
    if (message.empty()) message = "ACP turn failed";
    runnerproto::WireError wire = WireErrorFromACP(ev, message);
    auto out = Typed(runnerproto::kEventError);
    out.error = message;
    // Copied here because the same wire error is moved into the failed lifecycle below. The error
    // event goes out first and the lifecycle last.
    out.wire_error = wire;
    Emit(std::move(out));
    EmitFailedLifecycle(turn_id_, message, std::move(wire), EndUsage(*state_), emit_);
  }

  void HandleCompaction(const ACPEvent& ev) {
    auto compaction = WireCompaction(turn_id_, ev.compaction);
    // Nothing to put on the wire means no message and no change to the outcome.
    if (!compaction) return;
    auto out = Typed(runnerproto::kEventCompaction);
    out.compaction = compaction;
    Emit(std::move(out));
    if (compaction->status == runnerproto::kCompactionFailed) {
      // Kept for EmitCompletion, possibly as an empty string: the optional being set marks the
      // failure, and the text only refines the message. A failure is not counted as activity,
      // while a completed compaction is enough to make a silent turn succeed.
      state_->failed_compaction = ev.compaction->error;
    } else if (compaction->status == runnerproto::kCompactionCompleted) {
      state_->had_visible_activity.store(true);
    }
  }

  // Sets the flag and does not clear it, so one renderable event is enough for the whole turn.
  // Plans, mode changes and usage do not count, which means a turn with only those ends as an
  // empty response.
  void RecordRenderableResponse(const ACPEvent& ev) {
    bool renderable = false;
    switch (ev.type) {
      case ACPEventType::kToken: renderable = !IsBlank(ev.content); break;
      case ACPEventType::kThought: renderable = !IsBlank(ev.thought); break;
      case ACPEventType::kToolCall:
      case ACPEventType::kToolUpdate: renderable = !IsBlank(ev.tool_call_id); break;
      default: break;
    }
    if (renderable) state_->had_visible_activity.store(true);
  }

  // Structured content may come with a progress event while the finishing event has none. The
  // latest content per tool call is kept, and the event with an ending status takes it over and
  // clears the entry.
  void RetainToolResult(ACPEvent& ev) {
    if (ev.type != ACPEventType::kToolCall && ev.type != ACPEventType::kToolUpdate) return;
    if (ev.tool_structured_content) state_->tool_results[ev.tool_call_id] = *ev.tool_structured_content;
    if (!EndsTool(ev.tool_status)) return;
    auto it = state_->tool_results.find(ev.tool_call_id);
    if (it == state_->tool_results.end()) {
      ev.tool_structured_content.reset();
      return;
    }
    ev.tool_structured_content = std::move(it->second);
    state_->tool_results.erase(it);
  }

  // True when the event was a pure output chunk, which is consumed.
  bool FoldCommandOutput(const ACPEvent& ev) {
    if (ev.type != ACPEventType::kToolCall && ev.type != ACPEventType::kToolUpdate) return false;
    if (!ev.terminal_output) return false;
    // Output that arrives after the command's result was sent is not stored. It would open a new
    // entry that no final update collects.
    if (!state_->ended.contains(ev.tool_call_id)) {
      auto [it, made] = state_->commands.try_emplace(ev.tool_call_id);
      // The first chunk names the terminal; later chunks only add data.
      if (made) it->second.terminal_id = ev.terminal_output->terminal_id;
      it->second.Append(ev.terminal_output->data);
    }
    // The event is swallowed only when it carries nothing but output. One that also has a status,
    // exit, title, input, location or content has had its output stored above and goes on to be
    // sent, so a final update can bring its own last chunk.
    return ev.type == ACPEventType::kToolUpdate && ev.tool_status.empty() && !ev.terminal_exit &&
           ev.tool_content.empty() && ev.tool_title.empty() && !ev.tool_input_set &&
           !ev.tool_location_state.set && !ev.tool_structured_content;
  }

  // The terminal blocks of a finished command; none when it does not apply.
  std::optional<std::vector<runnerproto::ToolContentBlock>> CommandResult(const ACPEvent& ev) {
    if (!EndsTool(ev.tool_status)) return std::nullopt;
    auto it = state_->commands.find(ev.tool_call_id);
    const bool has_output = it != state_->commands.end();
    // A finished tool with neither collected output nor an exit is no command, and the update
    // keeps the content blocks it came with.
    if (!has_output && !ev.terminal_exit) return std::nullopt;
    std::optional<CommandOutput> output;
    if (has_output) {
      output = std::move(it->second);
      state_->commands.erase(it);
    }
    // From here on FoldCommandOutput refuses output for this call.
    state_->ended.insert(ev.tool_call_id);
    runnerproto::ToolContentBlock terminal;
    terminal.type = "terminal";
    // The id is settled from weakest to strongest source: the tool call id, then the id from the
    // output chunks, then the id in the exit. Empty ids do not override.
    terminal.terminal_id = ev.tool_call_id;
    if (output && !output->terminal_id.empty()) terminal.terminal_id = output->terminal_id;
    if (ev.terminal_exit) {
      if (!ev.terminal_exit->terminal_id.empty()) terminal.terminal_id = ev.terminal_exit->terminal_id;
      terminal.exit_code = ev.terminal_exit->exit_code;
    }
    std::vector<runnerproto::ToolContentBlock> blocks;
    if (output && !output->tail.empty()) {
      blocks.push_back(std::move(terminal));
      // Encoding yields a quoted and escaped JSON string, which is why it can be joined into the
      // object below as it is. If encoding fails, an empty JSON string takes its place and the
      // block stays valid JSON.
      auto text = base::Encode(output->Text());
      runnerproto::ToolContentBlock content;
      content.type = "content";
      content.content = base::RawJSON(R"({"type":"text","text":)" + text.value_or(R"("")") + "}");
      blocks.push_back(std::move(content));
    } else {
      // A command without output gets one terminal block whose content is the empty JSON string,
      // instead of a terminal block followed by a text block.
      terminal.content = base::RawJSON(R"("")");
      blocks.push_back(std::move(terminal));
    }
    for (auto& b : ContentBlocks(ev.tool_content, true)) blocks.push_back(std::move(b));
    return blocks;
  }

  void ToolCommon(const ACPEvent& ev, runnerproto::TurnEvent& out) {
    out.tool_call_id = ev.tool_call_id;
    out.tool_title = ev.tool_title;
    out.tool_status = ev.tool_status;
    out.tool_input = ev.tool_input;
    out.tool_input_set = ev.tool_input_set;
    out.tool_content = ContentBlocks(ev.tool_content);
    out.tool_structured_content = ev.tool_structured_content;
    out.tool_parent_call_id = ev.parent_tool_call_id;
    out.tool_subagent_model = WireModel(turn_id_, "acp_subagent_model_refused", ev.subagent_model);
    out.tool_subagent_usage = WireSubagentUsage(turn_id_, ev.subagent_usage);
  }

  runnerproto::TurnEvent ToolCallEvent(const ACPEvent& ev) {
    auto out = Typed(runnerproto::kEventToolCall);
    ToolCommon(ev, out);
    // The first non-empty one of name, title and kind. An agent that sends only the title "Read
    // file" gets that as the tool's name.
    out.tool_name = !ev.tool_name.empty() ? ev.tool_name : !ev.tool_title.empty() ? ev.tool_title : ev.tool_kind;
    out.tool_kind = ev.tool_kind;
    out.tool_started_at_ms = ev.timestamp.IsZero() ? 0 : ev.timestamp.UnixMilli();
    out.tool_locations = ToolLocationBlocks(ev.tool_locations);
    return out;
  }

  runnerproto::TurnEvent ToolUpdateEvent(const ACPEvent& ev) {
    auto out = Typed(runnerproto::kEventToolUpdate);
    ToolCommon(ev, out);
    // Replaces the content ToolCommon copied. CommandResult adds the agent's other blocks again
    // after its own, so nothing but their terminal entries is lost.
    if (auto blocks = CommandResult(ev)) out.tool_content = std::move(*blocks);
    // Three cases are kept apart: not set leaves the locations absent, null gives an empty list
    // with the null flag, and a value gives its blocks.
    if (ev.tool_location_state.set) {
      out.tool_locations = ev.tool_location_state.null ? std::vector<runnerproto::ToolLocationBlock>{}
                                                        : ToolLocationBlocks(ev.tool_location_state.value);
      out.tool_locations_null = ev.tool_location_state.null;
    }
    return out;
  }

  runnerproto::TurnEvent UsageUpdateEvent(const acp::UsageUpdateEvent& u) {
    auto out = Typed(runnerproto::kEventUsageUpdate);
    if (u.context_used) out.context_used = *u.context_used;
    if (u.context_size) out.context_size = *u.context_size;
    if (u.cost) {
      // The total is preferred when it is positive, else the amount is used. With a total of 0 and
      // an amount of 0.25 the event reports 0.25.
      out.total_cost = u.cost->total_cost > 0 ? u.cost->total_cost : u.cost->amount;
      out.has_total_cost = true;
      out.cost_currency = u.cost->currency;
      out.cost_partial = u.cost_partial;
    }
    out.rate_limit = WireRateLimit(turn_id_, u.rate_limit);
    out.running_usage = WireRunningUsage(turn_id_, u.running_usage);
    // Remembered for EndUsage. An update without running usage does not erase the last one known.
    if (out.running_usage) state_->running = out.running_usage;
    out.model = WireModel(turn_id_, "acp_usage_model_refused", u.model);
    return out;
  }

  // The context, queue, callback and logger are references and the turn id is a view, so the
  // caller's objects must outlive Run. Messages take their own copy of the id.
  const base::Context& ctx_;
  const std::string_view turn_id_;
  base::BoundedQueue<ACPEvent>& events_;
  const std::shared_ptr<TranslateState> state_;
  const runner::EmitFunc& emit_;
  const logging::Logger& logger_;
};

}  // namespace

void CommandOutput::Append(std::string_view data) {
  tail.append(data);
  if (tail.size() <= kCommandOutputTailBytes) return;
  // The cut first drops just enough to reach the limit, then moves past UTF-8 continuation bytes
  // (those of the form 10xxxxxx), so the tail does not begin inside a character. It may therefore
  // end up a few bytes under the limit.
  std::size_t cut = tail.size() - kCommandOutputTailBytes;
  while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
  tail.erase(0, cut);
  // Adds the bytes really removed, the skipped continuation bytes included, and sums them over all
  // calls.
  omitted += static_cast<std::int64_t>(cut);
}

std::string CommandOutput::Text() const {
  // The notice is added on reading and is not stored in the tail, so it does not count against the
  // limit and later appends do not cut it.
  if (omitted == 0) return tail;
  return "[" + std::to_string(omitted) + " bytes of earlier output omitted]\n" + tail;
}

base::Status TranslateTurnWithState(const base::Context& ctx, std::string_view turn_id,
                                    base::BoundedQueue<acp::ACPEvent>& events,
                                    std::shared_ptr<TranslateState> state, const runner::EmitFunc& emit,
                                    const logging::Logger& logger) {
  // A fresh state has no prompt signal, so with a null state cancellation ends the turn without
  // waiting for a prompt.
  if (state == nullptr) state = std::make_shared<TranslateState>();
  return Translator(ctx, turn_id, events, std::move(state), emit, logger).Run();
}

void EmitLifecycle(std::string_view turn_id, std::string_view status, std::string_view error,
                   const std::optional<acp::TurnUsageEvent>& usage, const runner::EmitFunc& emit) {
  runnerproto::TurnLifecycle lc;
  lc.turn_id = std::string(turn_id);
  lc.status = std::string(status);
  lc.error = std::string(error);
  ApplyTurnUsage(turn_id, lc, usage);
  (void)emit(std::move(lc));
}

void EmitFailedLifecycle(std::string_view turn_id, std::string_view error, runnerproto::WireError wire_error,
                         const std::optional<acp::TurnUsageEvent>& usage, const runner::EmitFunc& emit) {
  runnerproto::TurnLifecycle lc;
  lc.turn_id = std::string(turn_id);
  lc.status = std::string(runnerproto::kTurnFailed);
  lc.error = std::string(error);
  lc.wire_error = std::move(wire_error);
  ApplyTurnUsage(turn_id, lc, usage);
  (void)emit(std::move(lc));
}

void EmitTerminalFailure(std::string_view turn_id, const std::optional<acp::TurnUsageEvent>& usage,
                         std::string_view message, std::string_view issue_kind,
                         std::string_view display_summary, std::string_view stage,
                         const runner::EmitFunc& emit) {
  runnerproto::WireError wire;
  // The same message fills the wire error, its normalized part and, through EmitFailedLifecycle,
  // the lifecycle's error. The recovery hint is none and not actionable by the user.
  wire.message = std::string(message);
  wire.normalized.name = "other";
  wire.normalized.message = std::string(message);
  wire.normalized.stage = std::string(stage);
  wire.normalized.issue_kind = std::string(issue_kind);
  wire.normalized.display_summary = std::string(display_summary);
  wire.recovery = {std::string(acp::kRecoveryNone), false};
  EmitFailedLifecycle(turn_id, message, std::move(wire), usage, emit);
}

runnerproto::WireError WireErrorFromACP(const acp::ACPEvent& event, std::string_view message) {
  runnerproto::WireError wire;
  wire.message = std::string(message);
  wire.provider_name = event.provider_name;
  // Without a normalized error that part keeps its defaults, and only the message chosen by the
  // caller describes the failure. With one, its own message is kept beside the caller's, and the
  // two may differ.
  if (event.acp_error) {
    const acp::NormalizedError& n = *event.acp_error;
    wire.normalized.name = n.name;
    wire.normalized.code = n.code;
    wire.normalized.message = n.message;
    wire.normalized.data = n.data;
    wire.normalized.stage = n.stage;
    wire.normalized.issue_kind = n.issue_kind;
    wire.normalized.display_summary = n.display_summary;
    if (auto d = WireProcessDiagnostics(n.diagnostics)) wire.normalized.diagnostics = std::move(*d);
  }
  if (event.recovery) wire.recovery = {event.recovery->kind, event.recovery->user_actionable};
  for (const acp::AuthMethod& m : event.auth_methods) {
    // The method's id is left blank on the wire, and absent arguments or environment become empty
    // collections.
    wire.auth_methods.push_back({.id = "",
                                 .type = m.type,
                                 .args = m.args.value_or(std::vector<std::string>{}),
                                 .env = m.env.value_or(std::map<std::string, std::string>{}),
                                 .name = m.name,
                                 .url = m.url,
                                 .description = m.description});
  }
  return wire;
}

std::optional<runnerproto::WireProcessDiagnostics> WireProcessDiagnostics(
    const std::optional<acp::ProcessDiagnosticEvidence>& evidence) {
  // The evidence already has the wire's shape; a copy keeps it apart.
  return evidence;
}

std::vector<runnerproto::ToolLocationBlock> ToolLocationBlocks(
    const std::vector<acp::ToolCallLocation>& locations) {
  std::vector<runnerproto::ToolLocationBlock> out;
  out.reserve(locations.size());
  for (const auto& loc : locations) {
    runnerproto::ToolLocationBlock b;
    b.path = loc.path;
    // An explicit range wins over a line number.
    if (loc.range) {
      b.range = runnerproto::ToolTextRange{{loc.range->start.line, loc.range->start.character},
                                           {loc.range->end.line, loc.range->end.character}};
    } else if (loc.line && *loc.line > 0) {
      const runnerproto::ToolTextPosition at{*loc.line - 1, 0};
      b.range = runnerproto::ToolTextRange{at, at};
    }
    out.push_back(std::move(b));
  }
  return out;
}

std::string CompactionFailureMessage(std::string_view text) {
  std::string collapsed;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    // A run of whitespace is only noted, and one space is written when the next visible character
    // comes. Leading whitespace is dropped because nothing has been collected yet, trailing
    // whitespace because no character follows it.
    if (space && !collapsed.empty()) collapsed += ' ';
    space = false;
    collapsed += c;
  }
  if (collapsed.empty()) return "The agent could not compact this conversation. Try again, or start a new chat.";
  const char last = collapsed.back();
  // Ends the agent's reason as a sentence so that the advice can follow it. "too large" gains a
  // full stop, while "Too large!" stays as it is.
  if (last != '.' && last != '!' && last != '?') collapsed += '.';
  return "The agent could not compact this conversation: " + collapsed + " Try again, or start a new chat.";
}

}  // namespace kelvara::acpexec
