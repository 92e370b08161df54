// The prompt envelope: what goes to the agent with one user message - the
// chat's earlier conversation when the agent's session does not hold it
// yet, the session instructions when they could not be given at session
// creation, the attachments as text and as links, and nothing at all for a
// slash command the agent advertises.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_raw.h"
#include "logging/logger.h"
#include "providers/acp/history_formatter.h"
#include "providers/acp/provider_launch.h"
#include "providers/acp/types.h"

namespace kelvara::acp {

class Process;

// Fetches a chat's history when the envelope needs it.
using HistoryProvider = std::function<base::Result<std::vector<Message>>(const base::Context&)>;

// The fields of a send request the envelope reads.
struct PromptEnvelopeRequest {
  std::string chat_id;
  std::string provider_name;
  std::string session_instructions;
  std::string content;
  std::vector<std::string> model_representations;
  std::vector<Message> history;
  HistoryProvider history_provider;  // may be empty
  std::vector<File> attachments;
};

// One message's envelope; build once.
class ACPPromptEnvelopeBuilder {
 public:
  // `proc` may be null.
  ACPPromptEnvelopeBuilder(const HistoryFormatter& formatter, logging::Logger logger,
                           std::shared_ptr<Process> proc, PromptEnvelopeRequest req);

  // The content blocks. A history provider's failure is the classified
  // "history_unavailable" error (or the context's error once it ended);
  // block encoding failures are "format history: %w" / "format message: %w".
  base::Result<std::vector<base::RawJSON>> Build(const base::Context& ctx);

  bool HistoryHandedOver() const { return history_handed_over_; }
  bool OmitsConversationContext() const { return omits_conversation_context_; }
  bool CarriesSessionInstructions() const { return carries_session_instructions_; }

 private:
  base::Status HandOverHistory(const base::Context& ctx);
  std::string CurrentUserPromptText();
  bool ShouldPromptSessionInstructions() const;

  const HistoryFormatter& formatter_;
  logging::Logger logger_;
  std::shared_ptr<Process> proc_;
  PromptEnvelopeRequest req_;
  std::vector<Message> handover_history_;
  bool agent_session_has_conversation_context_ = false;
  bool history_handed_over_ = false;
  bool omits_conversation_context_ = false;
  bool carries_session_instructions_ = false;
};

// Session instructions placed at session creation: Claude's systemPrompt
// append, or the rules of a managed Grok Build; other agents get the params
// unchanged.
SessionNewParams WithSessionInstructions(const SessionNewParams& params, const Provider* provider,
                                         std::string_view instructions);
// For "codex-acp" with instructions: CODEX_CONFIG's developer_instructions
// extended; otherwise the environment unchanged.
base::Result<std::vector<std::string>> WithCodexSessionInstructions(const std::vector<std::string>& env,
                                                                   const Provider* provider,
                                                                   std::string_view instructions);

// For "claude-acp": the Claude Code settings of the session meta gain the
// commit attribution (and idleCompaction false), other members kept; when
// the existing settings are not a JSON object they stay as they were.
SessionNewParams WithCommitAttribution(const SessionNewParams& params, const Provider* provider);
// Every agent: the commit-message hook in <user cache>/kelvara-runner/
// git-hooks registered through the environment; the environment unchanged
// when that fails (a debug record "commit attribution hook skipped" when a
// logger is given).
std::vector<std::string> WithCommitAttributionEnv(const std::vector<std::string>& env,
                                                  const logging::Logger* logger);

}  // namespace kelvara::acp
