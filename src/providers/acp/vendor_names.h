// Vendor-defined names of the ACP extensions this client speaks: the
// notification methods of Grok Build and the GitHub Copilot CLI, Grok
// Build's session-usage request, and the
// Copilot CLI's key in "_meta" (the same key in the initialize
// capabilities and in the "_meta" of its tool-call updates).
#pragma once

#include <string_view>

namespace kelvara::acp {

inline constexpr std::string_view kClaudeSDKMessageMethod = "_claude/sdkMessage";
inline constexpr std::string_view kGrokSessionNotificationMethod = "_x.ai/session/update";
inline constexpr std::string_view kGrokSessionUsageMethod = "_x.ai/session/usage";
inline constexpr std::string_view kCopilotSessionEventMethod = "_github.com/copilot-cli/session_event";
inline constexpr std::string_view kCopilotMetaKey = "github.com/copilot-cli";

}  // namespace kelvara::acp
