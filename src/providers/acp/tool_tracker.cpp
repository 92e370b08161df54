/*
 * Keeps what is known about tool calls between events and reads the extra data agents attach to
 * them. ToolCallTracker merges the events of a call into one record, which
 * EnrichPermissionToolCall later uses to fill gaps in a permission request; ToolOrigins remembers
 * which turn first owned a call. The two stores have separate locks and do not depend on each
 * other. The remaining functions keep no state: they read terminal metadata and tool results from
 * JSON, and ToolTrackingHooks bundles them for the event code.
 */
#include "providers/acp/tool_tracker.h"

#include "base/json_writer.h"
#include "base/unicode.h"

namespace kelvara::acp {

namespace {

bool IsToolEvent(const ACPEvent& ev) {
  return ev.type == ACPEventType::kToolCall || ev.type == ACPEventType::kToolUpdate;
}

// Missing or JSON null.
bool Absent(const base::RawJSON* v) { return v == nullptr || base::TrimSpace(v->text) == "null"; }

using JsonObject = std::map<std::string, base::RawJSON>;

// Empty both for another JSON kind and for an object that fails to decode, so callers treat the
// two alike.
std::optional<JsonObject> AsObject(std::string_view raw) {
  if (JSONValueKind(raw) != "object") return std::nullopt;
  auto decoded = base::Decode<JsonObject>(raw);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// The pointer refers into `obj` and is valid only while that map lives; null means the key is
// missing.
const base::RawJSON* Member(const JsonObject& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &it->second;
}

}  // namespace

// ---- tracker ----

void ToolCallTracker::Track(const ACPEvent& ev) {
  base::WriterLock lock(mu_);
  auto it = calls_.find(ev.tool_call_id);
  // A tool call event starts a fresh record even for a known id, so nothing from an earlier use of
  // the id remains. An update for an unknown id creates a record too.
  if (it == calls_.end() || ev.type == ACPEventType::kToolCall) {
    TrackedToolCall fresh;
    fresh.tool_call_id = ev.tool_call_id;
    it = calls_.insert_or_assign(ev.tool_call_id, std::move(fresh)).first;
  }
  TrackedToolCall& call = it->second;
  // An empty string means the event did not carry the field, so the earlier value stays. Input and
  // content have their own flags instead, which lets an event replace them with an empty value.
  if (!ev.tool_title.empty()) call.title = ev.tool_title;
  if (ev.tool_input_set) {
    if (std::optional<MCPToolApproval> mcp = ExtractMCPToolApprovalFromRawInput(ev.tool_input)) {
      call.mcp_approval = std::move(*mcp);
      call.mcp_approval_set = true;
    } else {
      // New input that names no MCP tool must clear the old approval, or the record would pair
      // this input with the identity of the previous one.
      call.mcp_approval = {};
      call.mcp_approval_set = false;
    }
    call.raw_input = ev.tool_input;
  }
  if (ev.tool_content_set) call.content = ev.tool_content;
  if (!ev.tool_name.empty()) call.name = ev.tool_name;
  if (!ev.tool_kind.empty()) call.kind = ev.tool_kind;
  if (!ev.tool_status.empty()) call.status = ev.tool_status;
  // An explicit location state wins; the plain list counts only when that is unset and the list is
  // not empty.
  if (ev.tool_location_state.set) {
    call.location_state = ev.tool_location_state;
  } else if (!ev.tool_locations.empty()) {
    call.location_state = OptionalToolCallLocations{true, false, ev.tool_locations};
  }
}

std::optional<TrackedToolCall> ToolCallTracker::Get(std::string_view tool_call_id) const {
  base::ReaderLock lock(mu_);
  auto it = calls_.find(tool_call_id);
  if (it == calls_.end()) return std::nullopt;
  // Returns a copy, so the caller can use it after the lock is released while Track changes the
  // record.
  return it->second;
}

// ---- origins ----

void ToolOrigins::Observe(std::string_view session_id, ACPEvent& ev, std::string_view turn_id,
                          bool claim) {
  if (ev.tool_call_id.empty() || !IsToolEvent(ev)) return;
  base::MutexLock lock(mu_);
  const Identity key{std::string(session_id), ev.tool_call_id};
  auto it = owners_.find(key);
  if (it == owners_.end()) {
    // An update for a call without an owner is left unmarked unless the caller claims it for this
    // turn.
    if (ev.type != ACPEventType::kToolCall && !claim) return;
    it = owners_.emplace(key, ToolOrigin{std::string(turn_id)}).first;
  }
  // The first owner stays: if turn t1 started the call, a later event seen during turn t2 is still
  // marked t1.
  const ToolOrigin owner = it->second;
  ev.tool_origin = owner;
  if (ev.tool_parent.id.empty() || owner.turn_id.empty()) return;
  auto parent = owners_.find(Identity{std::string(session_id), ev.tool_parent.id});
  // The parent is linked only when the same session knows it and the same turn owns it; a parent
  // owned by t1 is not linked to a call of t2.
  if (parent != owners_.end() && parent->second.turn_id == owner.turn_id) {
    ev.parent_tool_call_id = ev.tool_parent.id;
  }
}

// ---- terminal metadata ----

MetaMember MetaObject(const ToolCallMeta& meta, std::string_view name) {
  auto it = meta.find(std::string(name));
  // Three outcomes: missing or null gives an empty member, another kind gives an issue with the
  // name and the kind found, and an object is returned as present.
  if (it == meta.end() || Absent(&it->second)) return {};
  if (JSONValueKind(it->second.text) != "object") {
    return {std::nullopt, false, MetaIssue{std::string(name), std::string(JSONValueKind(it->second.text))}};
  }
  return {it->second, true, std::nullopt};
}

// Copies one string member into `dest` and returns an issue only on a problem. A null counts as
// missing, which is an issue only when `required`. In each case without a string, `dest` keeps its
// value, so an optional field retains its default.
std::optional<MetaIssue> MetaString(const base::RawJSON& object, std::string_view parent,
                                    std::string_view key, std::string& dest, bool required) {
  const std::string field = std::string(parent) + "." + std::string(key);
  std::optional<JsonObject> obj = AsObject(object.text);
  const base::RawJSON* v = obj ? Member(*obj, key) : nullptr;
  if (Absent(v)) {
    if (required) return MetaIssue{field, "absent"};
    return std::nullopt;
  }
  auto s = base::Decode<std::string>(v->text);
  if (JSONValueKind(v->text) != "string" || !s) return MetaIssue{field, std::string(JSONValueKind(v->text))};
  dest = std::move(*s);
  return std::nullopt;
}

// The first issue ends the reading and is returned alone: a bad terminal_exit also discards a
// terminal_output that was read correctly.
TerminalMeta ReadTerminalMeta(const std::optional<ToolCallMeta>& meta) {
  if (!meta) return {};
  const auto issue = [](MetaIssue i) { return TerminalMeta{std::nullopt, std::nullopt, std::move(i)}; };
  TerminalMeta out;
  MetaMember output = MetaObject(*meta, "terminal_output");
  if (output.issue) return issue(*output.issue);
  if (output.present) {
    TerminalOutputChunk chunk;
    // "data" is required, so an empty terminal_output object is an issue, whereas an empty
    // terminal_exit object is accepted.
    if (auto i = MetaString(*output.object, "terminal_output", "data", chunk.data, true)) return issue(*i);
    if (auto i = MetaString(*output.object, "terminal_output", "terminal_id", chunk.terminal_id, false)) {
      return issue(*i);
    }
    out.output = std::move(chunk);
  }
  MetaMember exit = MetaObject(*meta, "terminal_exit");
  if (exit.issue) return issue(*exit.issue);
  if (exit.present) {
    TerminalExit ended;
    std::optional<JsonObject> obj = AsObject(exit.object->text);
    const base::RawJSON* code = obj ? Member(*obj, "exit_code") : nullptr;
    // A missing or null code leaves the field at its default; a value that does not decode as a
    // 64-bit integer is an issue.
    if (!Absent(code)) {
      auto n = base::Decode<std::int64_t>(code->text);
      if (!n) return issue(MetaIssue{"terminal_exit.exit_code", std::string(JSONValueKind(code->text))});
      ended.exit_code = *n;
    }
    if (auto i = MetaString(*exit.object, "terminal_exit", "terminal_id", ended.terminal_id, false)) {
      return issue(*i);
    }
    out.exit = std::move(ended);
  }
  return out;
}

// ---- results ----

std::optional<std::map<std::string, base::RawJSON>> StructuredToolResult(
    const base::RawJSON& raw_output, const std::optional<ToolCallMeta>& meta) {
  // The output's own structuredContent comes first. When it is missing or not an object, the
  // metadata is tried next.
  if (std::optional<JsonObject> out = AsObject(raw_output.text)) {
    if (const base::RawJSON* sc = Member(*out, "structuredContent")) {
      if (std::optional<JsonObject> structured = AsObject(sc->text)) return structured;
    }
  }
  if (!meta) return std::nullopt;
  auto it = meta->find("claudeCode");
  if (it == meta->end()) return std::nullopt;
  struct ClaudeTool {
    std::string tool_name;
    base::RawJSON tool_response;
    static constexpr auto JsonFields() {
      using T = ClaudeTool;
      return base::JsonRecord("acp.claudeToolResult", base::JsonField("toolName", &T::tool_name),
                              base::JsonField("toolResponse", &T::tool_response));
    }
  };
  if (JSONValueKind(it->second.text) != "object") return std::nullopt;
  auto cc = base::Decode<ClaudeTool>(it->second.text);
  // Only these two tool names are accepted; the response of any other tool yields no result here.
  if (!cc || (cc->tool_name != "ToolSearch" && cc->tool_name != "tool_search")) return std::nullopt;
  return AsObject(cc->tool_response.text);
}

std::vector<ToolCallContent> RetainToolReferences(std::vector<ToolCallContent> content,
                                                  const base::RawJSON& raw_output) {
  struct Typed {
    std::string type;
    static constexpr auto JsonFields() {
      return base::JsonRecord("acp.toolReference", base::JsonField("type", &Typed::type));
    }
  };
  // Anything but an array with at least one tool_reference entry returns the content unchanged.
  if (JSONValueKind(raw_output.text) != "array") return content;
  auto refs = base::Decode<std::vector<Typed>>(raw_output.text);
  if (!refs) return content;
  bool referenced = false;
  for (const Typed& r : *refs) referenced = referenced || r.type == "tool_reference";
  if (!referenced) return content;
  std::string text;
  // One reference is enough to keep the whole array, other entries included. The compact form
  // drops spacing, so [ {"type": "tool_reference"} ] becomes [{"type":"tool_reference"}] and can
  // be compared as text below.
  if (!base::AppendCompactJSON(text, raw_output.text)) return content;
  for (const ToolCallContent& c : content) {
    // The same text is already there, so adding it would show the references twice.
    if (c.type == "content" && ExtractText(c.content) == text) return content;
  }
  struct TextBlock {
    std::string type;
    std::string text;
    static constexpr auto JsonFields() {
      return base::JsonRecord("acp.textBlock", base::JsonField("type", &TextBlock::type),
                              base::JsonField("text", &TextBlock::text));
    }
  };
  // The array goes in as a string inside the text block, with its quotes escaped, not as nested
  // JSON.
  auto block = base::Encode(TextBlock{"text", text});
  if (!block) return content;
  ToolCallContent added;
  added.type = "content";
  added.content = base::RawJSON(std::move(*block));
  content.push_back(std::move(added));
  return content;
}

const ToolEventHooks& ToolTrackingHooks() {
  // Built once on first use, so the returned reference stays valid between calls. The entries are
  // matched by position and must follow the order ToolEventHooks expects.
  static const ToolEventHooks hooks{
      [](const std::optional<ToolCallMeta>& meta, ACPEvent& ev) {
        // One read sets all three fields, so values already in the event are overwritten, with
        // empty ones when there is no metadata.
        TerminalMeta read = ReadTerminalMeta(meta);
        ev.terminal_output = std::move(read.output);
        ev.terminal_exit = std::move(read.exit);
        ev.terminal_meta_issue = std::move(read.issue);
      },
      RetainToolReferences,
      StructuredToolResult,
  };
  return hooks;
}

// ---- permission requests ----

void EnrichPermissionToolCall(ToolCallInfo& call, const TrackedToolCall& tracked) {
  // The request's own values win and the tracked ones only fill gaps. Content and locations test
  // whether they were set, so an empty list sent on purpose is kept.
  if (call.title.empty()) call.title = tracked.title;
  if (call.kind.empty()) call.kind = tracked.kind;
  if (call.name.empty()) call.name = tracked.name;
  if (call.raw_input.empty()) call.raw_input = tracked.raw_input;
  if (!call.content) call.content = tracked.content;
  if (!call.locations.set) call.locations = tracked.location_state;
  // Runs after raw_input is filled, because the check reads it: an input that names the MCP tool
  // itself counts as identity, and the two names are then not copied.
  if (tracked.mcp_approval_set && !ToolCallHasMCPApprovalIdentity(call)) {
    call.mcp_server_name = tracked.mcp_approval.server_name;
    call.mcp_tool_name = tracked.mcp_approval.tool_name;
  }
}

bool ToolCallHasMCPApprovalIdentity(const ToolCallInfo& call) {
  // One name alone, or a blank one, is not enough; the raw input then decides.
  if (!base::TrimSpace(call.mcp_server_name).empty() && !base::TrimSpace(call.mcp_tool_name).empty()) {
    return true;
  }
  return ExtractMCPToolApprovalFromRawInput(call.raw_input).has_value();
}

}  // namespace kelvara::acp
