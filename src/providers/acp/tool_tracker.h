// What an agent process keeps about tool calls: the merged record of each
// call, the turn that first saw it, and the readers the session-update
// parser applies to every tool event.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "providers/acp/events.h"
#include "providers/acp/types.h"

namespace kelvara::acp {

// Everything the events of one tool call said, merged.
struct TrackedToolCall {
  std::string tool_call_id;
  std::string name;
  std::string title;
  std::string kind;
  std::string status;
  base::RawJSON raw_input;
  OptionalToolCallLocations location_state;
  MCPToolApproval mcp_approval;
  bool mcp_approval_set = false;
  std::vector<ToolCallContent> content;
};

// One per process; records live as long as it. Thread-safe.
class ToolCallTracker {
 public:
  // Merges a tool_call or tool_update event into its call's record; a
  // tool_call starts the record afresh.
  void Track(const ACPEvent& ev);
  std::optional<TrackedToolCall> Get(std::string_view tool_call_id) const;

 private:
  mutable base::SharedMutex mu_;
  std::map<std::string, TrackedToolCall, std::less<>> calls_ KV_GUARDED_BY(mu_);
};

// The turn that owns each tool call of each session, fixed at its first
// sight. Thread-safe.
class ToolOrigins {
 public:
  // Stamps a tool event with its call's owner, recording `turn_id` as the
  // owner of a new call when the event is a tool_call or `claim` is set,
  // and links its claimed parent when both belong to the same turn.
  void Observe(std::string_view session_id, ACPEvent& ev, std::string_view turn_id, bool claim);
  // True only for the first call of each: the once-per-process warnings.
  bool FirstMalformedParent() { return !malformed_parent_reported_.exchange(true); }
  bool FirstMalformedTerminal() { return !malformed_terminal_reported_.exchange(true); }

 private:
  using Identity = std::pair<std::string, std::string>;  // session id, call id
  base::Mutex mu_;
  std::map<Identity, ToolOrigin> owners_ KV_GUARDED_BY(mu_);
  std::atomic<bool> malformed_parent_reported_{false};
  std::atomic<bool> malformed_terminal_reported_{false};
};

// Terminal output and exit carried in a tool call's "_meta". An issue comes
// alone, without chunk or exit.
struct TerminalMeta {
  std::optional<TerminalOutputChunk> output;
  std::optional<TerminalExit> exit;
  std::optional<MetaIssue> issue;
};
TerminalMeta ReadTerminalMeta(const std::optional<ToolCallMeta>& meta);

// A member of "_meta" that must be an object when present (absent and null
// are not present).
struct MetaMember {
  std::optional<base::RawJSON> object;
  bool present = false;
  std::optional<MetaIssue> issue;
};
MetaMember MetaObject(const ToolCallMeta& meta, std::string_view name);
// Reads the string `key` of `object` into `dest`; missing or null is an
// issue only when `required`.
std::optional<MetaIssue> MetaString(const base::RawJSON& object, std::string_view parent,
                                    std::string_view key, std::string& dest, bool required);

// The structured result of a tool: the raw output's "structuredContent"
// object, else the object a Claude tool search answered.
std::optional<std::map<std::string, base::RawJSON>> StructuredToolResult(
    const base::RawJSON& raw_output, const std::optional<ToolCallMeta>& meta);

// Keeps a tool search's list of tool references visible as one text block
// holding the raw output's compact JSON text.
std::vector<ToolCallContent> RetainToolReferences(std::vector<ToolCallContent> content,
                                                  const base::RawJSON& raw_output);

// The three readers above as the parser's hooks.
const ToolEventHooks& ToolTrackingHooks();

// Fills what a permission request's tool call lacks from the tracked call,
// with copies.
void EnrichPermissionToolCall(ToolCallInfo& call, const TrackedToolCall& tracked);
bool ToolCallHasMCPApprovalIdentity(const ToolCallInfo& call);

}  // namespace kelvara::acp
