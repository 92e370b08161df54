// The GitHub Copilot CLI's own session events and its "task" tool calls:
// each task becomes a native sub-agent, with its children, output, model
// and usage; the turn's model and the session's credits become usage
// updates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/acp/events.h"
#include "providers/acp/types.h"
#include "providers/acp/vendor_types.h"

namespace kelvara::acp {

inline constexpr std::string_view kCopilotTaskSessionPrefix = "copilot-task:";

// The summed usage of one task's sub-agent calls. Once `unreported` is set
// no cost is shown for the task.
struct CopilotUsageTotal {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  double nano_aiu = 0;
  bool unreported = false;
};

// One open task: a task tool call and the native sub-agent standing for it.
struct CopilotTask {
  std::string call_id;
  std::string session_id;  // of its native sub-agent
  std::string parent_session_id;
  std::string turn_id;
  std::string agent_id;  // empty until bound
  bool background = false;
  CopilotUsageTotal usage;
};

// The model of a turn, and whether the root agent's own usage named it
// (which wins over the Auto mode's choice).
struct CopilotTurnModel {
  std::string turn_id;
  std::string model;
  bool root_named = false;
};

// The task input of a `tool_call` whose raw input has a non-blank
// `agent_type` and `prompt`; nullopt for any other event.
std::optional<CopilotTaskInput> ParseCopilotTaskInput(const ACPEvent& ev);
// The trimmed `agentId` under the Copilot key of the update's "_meta";
// empty when absent or undecodable.
std::string CopilotUpdateAgentID(std::string_view params);
// The texts of the "content" blocks holding text, joined in order.
std::string CopilotTaskResult(const std::vector<ToolCallContent>& content);

}  // namespace kelvara::acp
