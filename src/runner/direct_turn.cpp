/*
 * Runs one turn directly against a model adapter: it streams a response, runs the tools the model
 * calls, feeds their results back and repeats until a round ends the turn. ExecuteDirectTurn
 * builds a DirectTurn, whose Run prepares the conversation and loops over RunRound; that opens a
 * stream and lets Consume turn its events into turn events. The conversation, the offered tools,
 * the event sequence and the token totals are shared across rounds. Each way out of Run sends a
 * lifecycle message first, so the returned status alone does not tell how the turn ended.
 */
#include "runner/direct_turn.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_value.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "executionplane/turnexecution/execution_timing.h"
#include "kelvaratools/factory_agent_tools_error.h"
#include "kelvaratools/instructions.h"
#include "runner/llmdebug/llm_debug.h"
#include "runner/turn_token_accumulator.h"
#include "runnerproto/turn_failure.h"
#include "runtime/toolretry/tool_retry.h"

namespace kelvara::runner {
namespace {

namespace rp = runnerproto;

constexpr std::string_view kAttachmentFailure =
    "The Runner could not deliver one of this message's attachments. Try the accepted message again.";
constexpr std::string_view kStreamEndedEarly = "The model response stream ended before completion. Try again.";
constexpr std::string_view kEmptyCompletion =
    "The model completed without returning a response. Try again or choose another model.";
constexpr std::string_view kIdleTimeout = "The model stopped responding before completion. Try again.";

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

rp::TurnLifecycle Lifecycle(std::string_view turn_id, std::string_view status, std::string_view error = {}) {
  rp::TurnLifecycle l;
  l.turn_id = std::string(turn_id);
  l.status = std::string(status);
  l.error = std::string(error);
  return l;
}

// The name doubles as the issue kind, and the message is stored both at the top level and in the
// normalised part. Recovery is left untouched; a caller that wants a recovery hint sets it
// afterwards, as the authentication case does.
rp::WireError NormalizedFailure(std::string_view message, std::string_view name, std::string_view summary) {
  rp::WireError w;
  w.message = std::string(message);
  w.normalized.name = std::string(name);
  w.normalized.issue_kind = std::string(name);
  w.normalized.stage = "provider_stream";
  w.normalized.message = std::string(message);
  w.normalized.display_summary = std::string(summary);
  return w;
}

// Built by hand because NormalizedFailure fixes the stage to provider_stream, while this failure
// happens before a stream is opened.
rp::TurnLifecycle AttachmentFailureLifecycle(std::string_view turn_id) {
  rp::TurnLifecycle l = Lifecycle(turn_id, rp::kTurnFailed, kAttachmentFailure);
  rp::WireError w;
  w.message = std::string(kAttachmentFailure);
  w.normalized.name = std::string(rp::kFailureAttachmentDeliveryFailed);
  w.normalized.issue_kind = std::string(rp::kFailureAttachmentDeliveryFailed);
  w.normalized.stage = "attachment_delivery";
  w.normalized.message = std::string(kAttachmentFailure);
  w.normalized.display_summary = "Attachment delivery failed";
  w.recovery.kind = "none";
  w.recovery.user_actionable = true;
  l.wire_error = std::move(w);
  return l;
}

// Whether a product-tools definition names the chat-title tool.
bool DefinesTitleTool(const base::RawJSON& definition) {
  // A definition that does not parse or is not an object counts as some other tool; it does not
  // fail the turn.
  auto value = base::JsonValue::Parse(definition.text);
  if (!value || !value->IsObject()) return false;
  const base::JsonValue* name = value->Find("name");
  return name != nullptr && name->IsString() && name->AsString() == "set_chat_title";
}

llmdebug::TurnIdentity DebugIdentity(const rp::DispatchTurn& p) {
  llmdebug::TurnIdentity id;
  id.chat_id = p.chat_id;
  // The project's session wins over the scope's. The provider type falls back in the same way,
  // from the family to the scope's type and then to "llm", so it is not left empty.
  id.session_id = !p.project.session_id.empty() ? p.project.session_id : p.scope.session_id;
  id.turn_id = p.turn_id;
  id.provider_type = !p.provider_family.empty() ? p.provider_family
                     : !p.scope.provider_type.empty() ? p.scope.provider_type
                                                       : std::string("llm");
  id.provider_name = p.provider;
  id.model = p.model;
  id.workspace_path = !p.working_dir.empty() ? p.working_dir : p.project.workdir_hint;
  return id;
}

// Adds the materialised attachments' paths to the last (user) message.
base::Status DeliverAttachments(const std::string& root, const rp::DispatchTurn& p,
                                std::vector<llm::Message>& conversation) {
  // The paths are appended to the last message, so that message has to be the user's; otherwise
  // they would be attributed to another role.
  if (conversation.empty() || conversation.back().role != "user") {
    return base::Unexpected("direct file dispatch requires a current user message");
  }
  turnattachments::Store store{root};
  auto files = store.ForTurn(p);
  if (!files) return base::Unexpected(base::Wrap(files.error(), "deliver turn attachments"));
  llm::Message& last = conversation.back();
  // A message with no visible text gets a notice in its place, so the list of paths does not stand
  // alone. With the content "See this" and one file, the result is "See this", a blank line, the
  // heading and then one line for the path.
  std::string text = Blank(last.content) ? turnattachments::FilesOnlyNotice(*files) : last.content;
  text += "\n\nAttached files (paths on this Runner):";
  for (const auto& f : *files) {
    text += "\n";
    base::AppendQuote(text, f.path);
  }
  last.content = std::move(text);
  return base::Ok();
}

// One direct-model turn, owned by the executeDirectTurn call.
class DirectTurn {
 public:
  DirectTurn(const std::shared_ptr<LLMAdapter>& adapter, ToolExecutor& tools, const rp::DispatchTurn& dispatch)
      : adapter_(adapter), tools_(tools), p_(dispatch), identity_(DebugIdentity(dispatch)) {}

  base::Status Run(const base::Context& ctx, const EmitFunc& emit, const std::string& attachment_root);

 private:
  // What one round attempt gathered.
  struct Round {
    std::string text;
    std::vector<llm::ToolCallData> calls;
    std::vector<llm::Message> tool_messages;
    std::optional<llm::CompleteData> complete;
    bool completed = false;
    // Set once the attempt has produced a token, a tool call or non-blank thinking; from then on a
    // refusal of tools can no longer be retried.
    bool streamed = false;
  };
  // kEnded promises that the lifecycle message has already been sent; kToolsRan asks Run for
  // another round.
  enum class Outcome { kToolsRan, kEnded };
  // kClosed leaves the judgement to RunRound, kEnded means the lifecycle has been sent, and kRetry
  // asks for the same round without tools.
  enum class QueueEnd { kClosed, kEnded, kRetry };

  base::Result<Outcome> RunRound(Round& round);
  QueueEnd Consume(llm::EventQueue& queue, Round& round);
  void HandleToolCall(const llm::ToolCallData& call, Round& round);
  // The check for offered tools bounds the retry: the list is cleared before trying again, so a
  // second refusal is treated as an ordinary stream error.
  bool RefusesTools(const base::Error& err) const {
    return !offered_.empty() && toolretry::IsToolsUnsupportedError(err);
  }

  // Stamps the turn id and a sequence number that starts at 1 and runs on across rounds and
  // retries. Lifecycle messages go through End and take no number.
  void Emit(rp::TurnEvent e) {
    e.turn_id = p_.turn_id;
    e.seq = static_cast<std::int64_t>(++seq_);
    (void)round_emit_(e);
  }
  void End(rp::TurnLifecycle l) { (void)round_emit_(l); }
  void EndCancelled() { End(Lifecycle(p_.turn_id, rp::kTurnCancelled)); }

  void LogResponse(const Round& round, std::string_view error, bool with_tokens) const;

  // The adapter, tools and dispatch are references, so the caller's objects must outlive this one.
  const std::shared_ptr<LLMAdapter>& adapter_;
  ToolExecutor& tools_;
  const rp::DispatchTurn& p_;
  const llmdebug::TurnIdentity identity_;
  base::Context ctx_;
  EmitFunc round_emit_;
  std::vector<llm::Message> conversation_;
  std::vector<llm::Tool> offered_;
  std::uint64_t seq_ = 0;
  std::int64_t round_number_ = 0;
  // Covers the whole turn, not one round: after a tool call, a final round without text still
  // completes the turn.
  bool visible_output_ = false;
  TurnTokenAccumulator tokens_;
};

base::Status DirectTurn::Run(const base::Context& ctx, const EmitFunc& emit, const std::string& attachment_root) {
  auto [observed, measured] =
      turnexecution::Observe<Message>(ctx, [emit](Message m) { (void)emit(m); });
  // Later steps use the observed context, not the caller's, so the stream, the tools and the
  // hand-off all run under the same one.
  ctx_ = observed;
  EmitFunc measured_emit = [measured = std::move(measured)](const Message& m) {
    measured(m);
    return base::Ok();
  };
  // A copy, because attachments, instructions and later rounds change the conversation while the
  // dispatch stays const.
  if (p_.messages) conversation_ = *p_.messages;
  if (!p_.attachments.empty()) {
    // This failure goes out through measured_emit because round_emit_ is not set until further
    // down.
    if (auto st = DeliverAttachments(attachment_root, p_, conversation_); !st) {
      (void)measured_emit(AttachmentFailureLifecycle(p_.turn_id));
      return st;
    }
  }
  if (std::string system = DirectModelInstructions(p_); !system.empty()) {
    llm::Message m;
    m.role = "system";
    m.content = std::move(system);
    // Instructions go in front of the history, and no system message is added when they are empty.
    conversation_.insert(conversation_.begin(), std::move(m));
  }
  offered_ = tools_.Tools();
  round_emit_ = tokens_.KeepReportedRounds(measured_emit, p_);
  if (adapter_ == nullptr) {
    End(Lifecycle(p_.turn_id, rp::kTurnFailed, "runner client: direct-model adapters are not configured"));
    return base::Ok();
  }
  for (;;) {
    Round round;
    KV_ASSIGN_OR_RETURN(Outcome outcome, RunRound(round));
    if (outcome == Outcome::kEnded) return base::Ok();
    // The next request needs the assistant message with its calls, followed by their results in
    // the same order. Two calls therefore add three messages: one assistant and two tool. Moving
    // out of the round is fine here because RunRound has already logged it.
    llm::Message assistant;
    assistant.role = "assistant";
    assistant.content = std::move(round.text);
    for (auto& call : round.calls) {
      assistant.tool_calls.push_back({std::move(call.id), std::move(call.name), std::move(call.input)});
    }
    conversation_.push_back(std::move(assistant));
    for (auto& m : round.tool_messages) conversation_.push_back(std::move(m));
  }
}

base::Result<DirectTurn::Outcome> DirectTurn::RunRound(Round& round) {
  for (;;) {
    // Drops what a refused attempt gathered, so that nothing from it reaches the conversation.
    round = Round{};
    // Counts attempts, not just completed rounds: if attempt 1 is refused for its tools, the retry
    // is logged as round 2.
    ++round_number_;
    llmdebug::LogRequest(llmdebug::NewRequest(round_number_, conversation_, offered_, identity_));
    // Checked before the adapter is called; a refused hand-off ends the turn as cancelled, though
    // its request has already been logged.
    if (!turnexecution::Handoff(ctx_)) {
      EndCancelled();
      return Outcome::kEnded;
    }
    llm::StreamOptions options;
    options.model = p_.model;
    options.provider = p_.provider;
    options.tools = offered_;
    options.provider_options = p_.selected_config_values;
    auto stream = adapter_->Stream(ctx_, conversation_, options);
    if (!stream) {
      // No stream exists yet, so an empty round is logged with the error.
      LogResponse(Round{}, stream.error().Text(), false);
      if (RefusesTools(stream.error())) {
        // A factory agent's turn fails here; other turns go on with the tool list emptied, which
        // also holds for the rest of the turn.
        if (p_.factory_agent) {
          End(FactoryToolsUnavailableLifecycle(p_.turn_id));
          return base::Unexpected(kelvaratools::NewFactoryAgentToolsUnavailableError());
        }
        offered_.clear();
        continue;
      }
      End(FailedLLMStreamLifecycle(p_.turn_id, stream.error()));
      return base::Unexpected(base::Wrap(stream.error(), "runner: stream"));
    }
    QueueEnd end = Consume(**stream, round);
    if (end == QueueEnd::kRetry) {
      offered_.clear();
      continue;
    }
    if (end == QueueEnd::kEnded) {
      LogResponse(round, "stream terminated", false);
      return Outcome::kEnded;
    }
    // A queue that closes without a completion event is a failure only if no tool was called. With
    // calls present, their results are already there and the turn can go on.
    if (!round.completed && round.calls.empty()) {
      LogResponse(round, kStreamEndedEarly, false);
      End(Lifecycle(p_.turn_id, rp::kTurnFailed, kStreamEndedEarly));
      return Outcome::kEnded;
    }
    tokens_.Record(round.complete);
    if (!round.calls.empty()) {
      LogResponse(round, "", true);
      // Running usage is reported between rounds only if the model sent a completion event; the
      // final totals travel with the lifecycle instead.
      if (round.complete) {
        rp::TurnEvent e;
        e.type = std::string(rp::kEventUsageUpdate);
        e.running_usage = tokens_.Running(p_.model);
        Emit(std::move(e));
      }
      return Outcome::kToolsRan;
    }
    // Reached only when the round made no calls, so this decides between a completed turn and an
    // empty one. A first round that streams just a newline counts as empty.
    if (visible_output_) {
      LogResponse(round, "", true);
      rp::TurnLifecycle done = Lifecycle(p_.turn_id, rp::kTurnCompleted);
      tokens_.ApplyTo(done, p_);
      End(std::move(done));
      return Outcome::kEnded;
    }
    LogResponse(round, kEmptyCompletion, true);
    rp::TurnLifecycle failed = Lifecycle(p_.turn_id, rp::kTurnFailed, kEmptyCompletion);
    if (tokens_.calls() > 0) tokens_.ApplyTo(failed, p_);
    End(std::move(failed));
    return Outcome::kEnded;
  }
}

DirectTurn::QueueEnd DirectTurn::Consume(llm::EventQueue& queue, Round& round) {
  for (;;) {
    auto next = queue.Receive(ctx_);
    // A failed receive is reported as cancellation, while an empty value means that the queue has
    // closed.
    if (!next) {
      EndCancelled();
      return QueueEnd::kEnded;
    }
    if (!next->has_value()) {
      // A queue may also close because the context ended, so the context is checked before the
      // closing is taken as the normal end.
      if (ctx_.Err()) {
        EndCancelled();
        return QueueEnd::kEnded;
      }
      return QueueEnd::kClosed;
    }
    llm::Event& ev = **next;
    switch (ev.type) {
      case llm::EventType::kToken: {
        round.streamed = true;
        if (!Blank(ev.token)) visible_output_ = true;
        // The text is copied into the round before the token is moved into the event; the other
        // order would lose it from the conversation.
        round.text += ev.token;
        rp::TurnEvent e;
        e.type = std::string(rp::kEventToken);
        e.token = std::move(ev.token);
        Emit(std::move(e));
        break;
      }
      case llm::EventType::kToolCall:
        if (!ev.tool_call) break;
        round.streamed = true;
        visible_output_ = true;
        HandleToolCall(*ev.tool_call, round);
        break;
      case llm::EventType::kThinking: {
        // Blank thinking is still emitted, but it neither counts as output nor rules out a retry
        // without tools.
        if (!Blank(ev.thinking)) {
          round.streamed = true;
          visible_output_ = true;
        }
        rp::TurnEvent e;
        e.type = std::string(rp::kEventThinking);
        e.thinking = std::move(ev.thinking);
        Emit(std::move(e));
        break;
      }
      case llm::EventType::kComplete:
        round.complete = std::move(ev.complete);
        // Reading goes on until the queue closes, so an error that arrives after the completion
        // still fails the turn.
        round.completed = true;
        break;
      case llm::EventType::kError:
        // A retry is possible only while nothing has been streamed, since emitted tokens and tool
        // events cannot be taken back and would be repeated.
        if (ev.error && !round.streamed && RefusesTools(*ev.error)) {
          if (p_.factory_agent) {
            End(FactoryToolsUnavailableLifecycle(p_.turn_id));
            return QueueEnd::kEnded;
          }
          return QueueEnd::kRetry;
        }
        End(FailedLLMStreamLifecycle(p_.turn_id, ev.error.value_or(base::Error(""))));
        return QueueEnd::kEnded;
    }
  }
}

void DirectTurn::HandleToolCall(const llm::ToolCallData& call, Round& round) {
  round.calls.push_back(call);
  rp::TurnEvent started;
  started.type = std::string(rp::kEventToolCall);
  started.tool_call_id = call.id;
  started.tool_name = call.name;
  started.tool_input = call.input;
  Emit(std::move(started));

  // The tool runs inside the consuming loop, so the next event is not read until it returns. A
  // tool error becomes part of the result and goes back to the model; it does not end the turn.
  auto ran = tools_.Execute(ctx_, call.id, call.name, call.input);
  llm::ToolResultData result;
  result.tool_call_id = call.id;
  if (ran) {
    result.result = std::move(*ran);
  } else {
    result.error = ran.error().Text();
  }
  rp::TurnEvent finished;
  finished.type = std::string(rp::kEventToolResult);
  finished.tool_call_id = call.id;
  // Copied, because the same result is moved into the tool message below.
  finished.tool_result = result.result;
  finished.tool_error = result.error;
  Emit(std::move(finished));

  llm::Message m;
  m.role = "tool";
  m.tool_result = std::move(result);
  round.tool_messages.push_back(std::move(m));
}

void DirectTurn::LogResponse(const Round& round, std::string_view error, bool with_tokens) const {
  llmdebug::Response r;
  r.head.round = round_number_;
  r.head.chat_id = identity_.chat_id;
  r.head.session_id = identity_.session_id;
  r.head.turn_id = identity_.turn_id;
  r.head.provider_type = identity_.provider_type;
  r.head.provider_name = identity_.provider_name;
  r.head.model = identity_.model;
  r.content = round.text;
  for (const auto& call : round.calls) r.tool_calls.push_back({call.id, call.name, call.input});
  // Token counts are logged only if the caller asks for them and the model reported a completion.
  if (with_tokens && round.complete) {
    r.input_tokens = round.complete->input_tokens;
    r.output_tokens = round.complete->output_tokens;
  }
  r.error = std::string(error);
  llmdebug::LogResponse(std::move(r));
}

}  // namespace

std::string DirectModelInstructions(const rp::DispatchTurn& p) {
  std::string_view instructions;
  // Both values keep these defaults unless the tools are marked available; the shared builder
  // still receives the session context and the factory flag.
  bool title_tool = false;
  if (p.kelvara_tools && p.kelvara_tools->state == rp::kKelvaraToolsAvailable) {
    instructions = p.kelvara_tools->instructions;
    if (p.kelvara_tools->definitions) {
      // Once one definition matches, the short circuit skips parsing the rest.
      for (const auto& d : *p.kelvara_tools->definitions) title_tool = title_tool || DefinesTitleTool(d);
    }
  }
  return kelvaratools::DirectModelInstructions(instructions, p.session_context, title_tool, p.factory_agent);
}

rp::TurnLifecycle FailedLLMStreamLifecycle(std::string_view turn_id, const base::Error& err) {
  rp::TurnLifecycle l = Lifecycle(turn_id, rp::kTurnFailed, err.Text());
  // The provider's category is tested before the idle time-out. An error that matches no case
  // keeps its own text and carries no wire error.
  const auto* provider = base::As<llm::ProviderError>(err);
  if (provider != nullptr && provider->category == llm::kErrorContextLength) {
    l.wire_error = NormalizedFailure(err.Text(), rp::kFailureContextLength, "Model context limit reached");
  } else if (provider != nullptr && provider->category == llm::kErrorAuthentication) {
    rp::WireError w =
        NormalizedFailure(err.Text(), "authentication_required", "Provider authentication required");
    w.recovery.kind = "authenticate";
    w.recovery.user_actionable = true;
    l.wire_error = std::move(w);
  } else if (base::Is(err, llm::ErrStreamIdleTimeout())) {
    // Replaces the raw error text, so the lifecycle and the wire error show the same fixed
    // message.
    l.error = std::string(kIdleTimeout);
    l.wire_error = NormalizedFailure(kIdleTimeout, rp::kFailureModelStreamIdleTimeout, "Model response timed out");
  }
  return l;
}

rp::TurnLifecycle FactoryToolsUnavailableLifecycle(std::string_view turn_id) {
  rp::WireError w = kelvaratools::FactoryAgentToolsUnavailableError{}.NativeControlFailure();
  rp::TurnLifecycle l = Lifecycle(turn_id, rp::kTurnFailed, w.message);
  l.wire_error = std::move(w);
  return l;
}

base::Status ExecuteDirectTurn(const base::Context& ctx, const std::shared_ptr<LLMAdapter>& adapter,
                               const std::shared_ptr<ToolExecutor>& tools, const std::string& attachment_root,
                               const EmitFunc& emit, const rp::DispatchTurn& dispatch) {
  // Declared before the turn, which keeps a reference to the chosen executor; it stands in when no
  // tools are given and must live until Run returns.
  EmptyToolExecutor none;
  ToolExecutor& executor = tools ? *tools : static_cast<ToolExecutor&>(none);
  DirectTurn turn(adapter, executor, dispatch);
  return turn.Run(ctx, emit, attachment_root);
}

}  // namespace kelvara::runner
