/*
 * Assembles the content blocks for one user message, and puts session instructions into the
 * session parameters or the environment at creation. Build takes one of three paths: an advertised
 * command goes out alone, a session without conversation context gets the handed-over history
 * together with the text, and otherwise the text goes by itself. HandOverHistory must run before
 * that choice because it may fill handover_history_ from the provider. CurrentUserPromptText
 * decides whether the instructions ride along. The outcome is kept in flags that hold their final
 * values only after Build has run.
 */
#include "providers/acp/prompt_envelope.h"

#include "agentprograms/vendor_environment.h"
#include "base/unicode.h"
#include "kelvaratools/instructions.h"
#include "providers/acp/classified_error.h"
#include "providers/acp/process.h"

namespace kelvara::acp {

namespace {

constexpr std::string_view kHistoryUnavailableMessage =
    "kelvara could not load this chat's earlier messages for the agent, so your message was not sent. Send it "
    "again.";

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

base::Error HistoryUnavailable(const base::Error& cause) {
  ClassifiedError c;
  c.cause = cause;
  c.normalized.name = "other";
  c.normalized.code = 0;
  c.normalized.message = std::string(kHistoryUnavailableMessage);
  c.normalized.stage = std::string(kStageSessionPrompt);
  c.normalized.issue_kind = "history_unavailable";
  c.normalized.display_summary = "Chat history unavailable";
  c.recovery = RecoveryHint{std::string(kRecoveryNone), true};
  c.user_message = std::string(kHistoryUnavailableMessage);
  return c.ToError();
}

// A provider with the right name but no managed runtime does not match, so an unmanaged
// "grok-build" gets its session params back unchanged.
bool IsManagedProvider(const Provider* provider, std::string_view name) {
  return provider != nullptr && provider->name == name && provider->managed_runtime.has_value();
}

}  // namespace

// The initializers read req_ and proc_, not the parameters, which have been moved from by then.
// This relies on both members being declared before handover_history_ and the context flag. The
// flag is a snapshot, so HandOverHistory and Build agree on whether the session already holds the
// conversation.
ACPPromptEnvelopeBuilder::ACPPromptEnvelopeBuilder(const HistoryFormatter& formatter, logging::Logger logger,
                                                   std::shared_ptr<Process> proc, PromptEnvelopeRequest req)
    : formatter_(formatter),
      logger_(std::move(logger)),
      proc_(std::move(proc)),
      req_(std::move(req)),
      handover_history_(req_.history),
      agent_session_has_conversation_context_(proc_ != nullptr && proc_->HasConversationContext()) {}

base::Result<std::vector<base::RawJSON>> ACPPromptEnvelopeBuilder::Build(const base::Context& ctx) {
  if (proc_ != nullptr && proc_->IsAdvertisedCommand(req_.content)) {
    omits_conversation_context_ = true;
    // The attachments are left out as well, and the text gets no wrapping element, so the agent
    // sees the command exactly as typed.
    return formatter_.FormatNewMessage(req_.content, {});
  }
  KV_RETURN_IF_ERROR(HandOverHistory(ctx));
  const std::string text = CurrentUserPromptText();
  if (!agent_session_has_conversation_context_ && !handover_history_.empty()) {
    auto blocks = formatter_.FormatHistoryWithNewMessage(handover_history_, text, req_.attachments);
    if (!blocks) return base::Unexpected(base::Wrap(blocks.error(), "format history"));
    return blocks;
  }
  auto blocks = formatter_.FormatNewMessage(text, req_.attachments);
  if (!blocks) return base::Unexpected(base::Wrap(blocks.error(), "format message"));
  return blocks;
}

base::Status ACPPromptEnvelopeBuilder::HandOverHistory(const base::Context& ctx) {
  if (agent_session_has_conversation_context_) return base::Ok();
  if (handover_history_.empty()) {
    if (!req_.history_provider) return base::Ok();
    auto fetched = req_.history_provider(ctx);
    if (!fetched) {
      // An ended context wins over the fetch error: a cancelled send returns the context's own
      // error, with no log record and no "history unavailable" message for the user.
      if (std::optional<base::Error> done = ctx.Err()) return base::Unexpected(*done);
      logger_.Error("acp_history_handover_unavailable", {{"chat_id", req_.chat_id},
                                                         {"provider_name", req_.provider_name},
                                                         {"error", fetched.error()}});
      return base::Unexpected(HistoryUnavailable(fetched.error()));
    }
    handover_history_ = std::move(*fetched);
  }
  // Reached for an empty fetched history too, but not when there is neither history nor a provider
  // to ask.
  history_handed_over_ = true;
  return base::Ok();
}

bool ACPPromptEnvelopeBuilder::ShouldPromptSessionInstructions() const {
  bool has_request = !Blank(req_.content) || !req_.model_representations.empty();
  // One attachment with a non-blank path is enough to count as a request, even when the message
  // itself is blank.
  for (const File& f : req_.attachments) has_request = has_request || !Blank(f.path);
  return has_request && proc_ != nullptr && !req_.session_instructions.empty() &&
         !proc_->SessionInstructionsDelivered() && !proc_->SessionInstructionsPrompted();
}

std::string ACPPromptEnvelopeBuilder::CurrentUserPromptText() {
  carries_session_instructions_ = ShouldPromptSessionInstructions();
  std::vector<std::string> parts;
  if (carries_session_instructions_) parts.push_back(req_.session_instructions);
  if (!req_.model_representations.empty()) {
    std::string joined;
    for (const std::string& r : req_.model_representations) {
      if (!joined.empty()) joined += "\n\n";
      joined += r;
    }
    parts.push_back("<attachment_context>\n" + joined + "\n</attachment_context>");
  }
  if (parts.empty()) return req_.content;
  // Blank content gives an empty request, so only the context parts are passed on and no empty
  // user_request element appears.
  const std::string request = Blank(req_.content) ? std::string() : "<user_request>\n" + req_.content + "\n</user_request>";
  return kelvaratools::AppendACPRuntimeContext(request, parts);
}

// ---- decorations at session creation ----

SessionNewParams WithSessionInstructions(const SessionNewParams& params, const Provider* provider,
                                         std::string_view instructions) {
  const bool claude = provider != nullptr && provider->name == "claude-acp";
  const bool grok = IsManagedProvider(provider, "grok-build");
  if (instructions.empty() || (!claude && !grok)) return params;
  // The changes go into a clone, so the caller's params keep their own meta.
  SessionNewParams out = CloneSessionNewParams(&params);
  if (!out.meta) out.meta = SessionMeta{};
  if (grok) {
    out.meta->rules = std::string(instructions);
  } else {
    out.meta->system_prompt = SessionSystemPrompt{std::string(instructions)};
  }
  return out;
}

base::Result<std::vector<std::string>> WithCodexSessionInstructions(const std::vector<std::string>& env,
                                                                   const Provider* provider,
                                                                   std::string_view instructions) {
  if (instructions.empty() || provider == nullptr || provider->name != "codex-acp") return env;
  return agentprograms::WithCodexDeveloperInstructions(env, instructions);
}

}  // namespace kelvara::acp
