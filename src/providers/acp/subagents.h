// Sub-agents shown as one `Agent` tool call of the parent session: the
// record of a native sub-agent session, the stable ids of its call, its
// thread and its children, and the conversion of Grok Build's sub-agent
// notification into native updates.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "providers/acp/events.h"
#include "providers/acp/types.h"
#include "providers/acp/vendor_types.h"

namespace kelvara::acp {

inline constexpr std::string_view kSubagentCallPrefix = "acp-subagent";
inline constexpr std::string_view kSubagentThreadPrefix = "acp-subagent-thread";
inline constexpr std::string_view kChildCallPrefix = "acp-child-call";
inline constexpr std::string_view kSubagentToolName = "Agent";

// The prefix, "-" and the first 24 hex digits of SHA-256 over the prefix
// followed by a zero byte and each part. Any component that knows the
// inputs can recompute the id.
std::string ScopedNativeID(std::string_view prefix, std::initializer_list<std::string_view> parts);

// One native sub-agent, open from its accepted spawn until a terminal state
// report, then kept as finished so that its late updates are dropped.
struct NativeSubagentSession {
  std::string session_id;
  std::string parent_session_id;
  std::string launch_call_id;
  std::string name;
  std::string task;
  std::string turn_id;  // the owner turn
  std::string state;    // empty while running
  std::string output;
  bool terminal = false;
  std::string model;
  std::optional<SubagentUsage> usage;
};

// The raw input of the sub-agent call.
base::RawJSON NativeSubagentInput(const NativeSubagentSession& s);
// One text content block of the output; none for an empty output.
std::vector<ToolCallContent> NativeSubagentContent(std::string_view output);
// "completed" gives "completed"; "failed", "cancelled", "disconnected"
// give "failed"; any other state is not terminal (nullopt).
std::optional<std::string_view> NativeSubagentStatus(std::string_view state);

// The native "session/update" parameters for a Grok Build sub-agent
// notification; nullopt for an update kind that has no native form.
std::optional<std::string> GrokNativeSessionUpdate(const GrokSessionNotification& n);

}  // namespace kelvara::acp
