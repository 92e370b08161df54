/*
 * Turns the parameters of one session notification into an ACPEvent. ParseSessionUpdate decodes
 * the envelope, reads the update's kind, and hands the raw update text to Dispatch, which decodes
 * it again as the type for that kind and fills the event in place. Both tool kinds go through
 * FillToolEvent, which falls back to content derived from the raw output by a recursive chain of
 * rules and then lets the optional hooks adjust the result. Metadata that does not have the
 * expected shape is recorded on the event instead of failing the parse. The remaining functions
 * build error events, normalise command lists and log usage gaps; nothing is remembered between
 * calls.
 */
#include "providers/acp/events.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"

namespace kelvara::acp {

namespace {

// Indexed by the numeric value of ACPEventType, so the order must match the enum: kToken is 0 and
// gives "token", kProcessState is 16 and gives "process_state". A new enumerator needs its text at
// the same position and a larger array size.
constexpr std::array<std::string_view, 17> kEventTypeTexts = {
    "token",        "thought",     "tool_call",        "tool_update",    "plan",
    "mode_change",  "commands_update", "config_option_update", "session_info", "usage_update",
    "compaction",   "subagent_spawned", "subagent_state", "turn_usage",   "complete",
    "error",        "process_state"};

// The text as a JSON string value.
base::RawJSON JSONString(std::string_view text) {
  std::string out;
  base::AppendJsonString(out, text);
  return base::RawJSON(std::move(out));
}

// The content must already be valid JSON, as JSONString or a node's Raw() gives it, because it is
// stored here without quoting or escaping.
ToolCallContent ContentItem(std::string_view type, base::RawJSON content) {
  ToolCallContent c;
  c.type = std::string(type);
  c.content = std::move(content);
  return c;
}

struct TypedText {
  std::string type;
  std::string text;
  static constexpr auto JsonFields() {
    using T = TypedText;
    return base::JsonRecord("acp.typedText", base::JsonField("type", &T::type),
                            base::JsonField("text", &T::text));
  }
};

// The value of `key` in a parsed object, if any (the last duplicate wins).
std::optional<base::JsonNodeRef> Member(base::JsonNodeRef obj, std::string_view key) {
  std::optional<base::JsonNodeRef> found;
  // A value that is not an object simply has no members, so callers such as ContentFromNode may
  // ask for a key before checking the kind.
  if (obj.Kind() != base::JsonKind::kObject) return found;
  for (const auto& m : obj.Members()) {
    if (m.key == key) found = m.value;
  }
  return found;
}

// Declared ahead because the recursion is mutual: FromResultOrError calls it for the nested value,
// and it calls FromResultOrError.
std::vector<ToolCallContent> ContentFromNode(base::JsonNodeRef v);

// Rule 1: a result and/or an error.
std::vector<ToolCallContent> FromResultOrError(base::JsonNodeRef v) {
  std::vector<ToolCallContent> out;
  // The fixed key order puts result items before error items, whatever their order in the JSON.
  // {"error":{"message":"late"},"result":"ok"} gives "ok", then "late".
  for (std::string_view key : {"result", "error"}) {
    if (auto m = Member(v, key)) {
      auto items = ContentFromNode(*m);
      out.insert(out.end(), items.begin(), items.end());
    }
  }
  return out;
}

// Rule 2: an MCP tool result's content blocks.
std::vector<ToolCallContent> FromMCPContent(base::JsonNodeRef list) {
  // The caller has checked that the list is an array. Each block stands alone: one that does not
  // decode is skipped and the others are still kept.
  std::vector<ToolCallContent> out;
  for (base::JsonNodeRef e : list.Elements()) {
    TypedText block;
    if (!base::DecodeNode(e, block)) continue;
    // A block of another type, such as an image, is passed on whole as raw JSON. A block with type
    // "text" or an empty type is reduced to its text, and dropped when that is empty.
    if (!block.type.empty() && block.type != "text") {
      out.push_back(ContentItem("content", base::RawJSON(std::string(e.Raw()))));
    } else if (!block.text.empty()) {
      out.push_back(ContentItem("content", JSONString(block.text)));
    }
  }
  return out;
}

// Rule 3: a list of text blocks, shown as terminal text.
std::vector<ToolCallContent> FromTextBlocks(base::JsonNodeRef list) {
  std::vector<TypedText> blocks;
  // Unlike rule 2, the list is decoded in one go, so a single element that does not decode rejects
  // the whole list and ContentFromNode moves on. The type of a block is not looked at here.
  if (!base::DecodeNode(list, blocks)) return {};
  std::vector<ToolCallContent> out;
  for (const TypedText& b : blocks) {
    if (!b.text.empty()) out.push_back(ContentItem("terminal", JSONString(b.text)));
  }
  return out;
}

// Rule 5: a command's output.
std::vector<ToolCallContent> FromCommandOutput(base::JsonNodeRef v) {
  struct CommandOutput {
    std::string output, stdout_text, stderr_text, formatted_output;
    static constexpr auto JsonFields() {
      using T = CommandOutput;
      return base::JsonRecord("acp.commandOutput", base::JsonField("output", &T::output),
                              base::JsonField("stdout", &T::stdout_text),
                              base::JsonField("stderr", &T::stderr_text),
                              base::JsonField("formatted_output", &T::formatted_output));
    }
  };
  CommandOutput o;
  if (!base::DecodeNode(v, o)) return {};
  std::string text;
  // The first non-empty source wins: output, then stdout and stderr together, then
  // formatted_output. The sources are never added to one another, so {"output":"a","stdout":"b"}
  // gives just "a".
  if (!o.output.empty()) {
    text = o.output;
  } else if (!o.stdout_text.empty() || !o.stderr_text.empty()) {
    if (o.stdout_text.empty()) {
      text = o.stderr_text;
    } else if (o.stderr_text.empty()) {
      // When both streams have text, a newline is inserted only if neither side supplies one at
      // the join: "a" and "b" become "a\nb", and "a\n" and "b" also become "a\nb". The emptiness
      // tests above must come first, since back() and front() need non-empty strings.
      text = o.stdout_text;
    } else if (o.stdout_text.back() == '\n' || o.stderr_text.front() == '\n') {
      text = o.stdout_text + o.stderr_text;
    } else {
      text = o.stdout_text + "\n" + o.stderr_text;
    }
  } else {
    text = o.formatted_output;
  }
  if (text.empty()) return {};
  return {ContentItem("content", JSONString(text))};
}

// Rule 6: a message.
std::vector<ToolCallContent> FromMessage(base::JsonNodeRef v) {
  auto m = Member(v, "message");
  if (!m || m->Kind() != base::JsonKind::kString) return {};
  const std::string_view msg = base::TrimSpace(m->String());
  if (msg.empty()) return {};
  return {ContentItem("content", JSONString(msg))};
}

// Tries the rules in order and returns the first non-empty result, so a rule that matches the
// shape but yields nothing falls through to the next. With {"result":null,"stdout":"hi"}, rule 1
// recurses into null and finds nothing, then rule 5 gives "hi". Moving a rule changes which field
// wins when an object has several. Numbers, booleans and null give an empty list.
std::vector<ToolCallContent> ContentFromNode(base::JsonNodeRef v) {
  const bool object = v.Kind() == base::JsonKind::kObject;
  if (object && (Member(v, "result") || Member(v, "error"))) {
    if (auto items = FromResultOrError(v); !items.empty()) return items;
  }
  if (auto c = Member(v, "content"); c && c->Kind() == base::JsonKind::kArray) {
    if (auto items = FromMCPContent(*c); !items.empty()) return items;
  }
  if (v.Kind() == base::JsonKind::kArray) {
    if (auto items = FromTextBlocks(v); !items.empty()) return items;
  }
  // Rule 4: a plain string becomes one item unless it is empty. It is not trimmed, unlike the
  // message in rule 6.
  if (v.Kind() == base::JsonKind::kString) {
    if (!v.String().empty()) return {ContentItem("content", JSONString(v.String()))};
  }
  if (object) {
    if (auto items = FromCommandOutput(v); !items.empty()) return items;
    if (auto items = FromMessage(v); !items.empty()) return items;
  }
  return {};
}

template <typename T>
base::Result<T> DecodeUpdate(std::string_view update) {
  return base::Decode<T>(update);
}

// Follows claudeCode, toolResponse, resolvedModel through the metadata. A missing or undecodable
// step gives "", so bad metadata here does not fail the event.
std::string ReadClaudeResolvedModel(const std::optional<ToolCallMeta>& meta) {
  struct ToolResponse {
    std::string resolved_model;
    static constexpr auto JsonFields() {
      using T = ToolResponse;
      return base::JsonRecord("acp.claudeToolResponse",
                              base::JsonField("resolvedModel", &T::resolved_model));
    }
  };
  struct ClaudeCode {
    ToolResponse tool_response;
    static constexpr auto JsonFields() {
      using T = ClaudeCode;
      return base::JsonRecord("acp.claudeCodeMeta",
                              base::JsonField("toolResponse", &T::tool_response));
    }
  };
  if (!meta) return "";
  auto it = meta->find("claudeCode");
  if (it == meta->end() || it->second.empty()) return "";
  auto cc = base::Decode<ClaudeCode>(it->second.text);
  return cc ? cc->tool_response.resolved_model : "";
}

// The steps shared by tool_call and tool_call_update.
template <typename U>
void FillToolEvent(U& u, std::string_view update_text, const ToolEventHooks* hooks, ACPEvent& ev) {
  std::vector<ToolCallContent> content = u.content.value_or(std::vector<ToolCallContent>{});
  // Taken before the fallback, so an empty list that was sent still sets the flag and differs from
  // no list at all. It is raised again below when derived or retained content is present.
  ev.tool_content_set = u.content.has_value();
  if (content.empty()) {
    // Reached for a missing list and for an empty one, so content the tool itself reported is
    // never replaced by derived content.
    if (auto derived = RawOutputToContent(u.raw_output); !derived.empty()) content = std::move(derived);
  }
  ev.tool_call_id = u.tool_call_id;
  ev.tool_parent = ReadClaudeToolParent(u.meta, u.tool_call_id);
  // The hook may write to the whole event, but the name, title, status and content are assigned
  // after it and overwrite anything it puts there.
  if (hooks && hooks->read_terminal_meta) hooks->read_terminal_meta(u.meta, ev);
  ev.tool_name = u.name;
  ev.tool_title = u.title;
  ev.tool_status = u.status;
  // Runs after the fallback, so the hook sees derived content too, and it is called even when the
  // list is empty. It takes over the list and its return value is what the event keeps.
  if (hooks && hooks->retain_content) content = hooks->retain_content(std::move(content), u.raw_output);
  ev.tool_content = std::move(content);
  if (!ev.tool_content.empty()) ev.tool_content_set = true;
  if (hooks && hooks->structured_content) {
    ev.tool_structured_content = hooks->structured_content(u.raw_output, u.meta);
  }
  // Asks the raw text whether the key is there, so "rawInput": null counts as set while a missing
  // key leaves tool_input_set false.
  if (HasJSONField(update_text, "rawInput")) {
    ev.tool_input = u.raw_input;
    ev.tool_input_set = true;
  }
  ev.tool_locations = u.locations.value;
  if (u.locations.set) ev.tool_location_state = u.locations;
}

base::Status ParseUsageUpdate(std::string_view update, ACPEvent& ev) {
  KV_ASSIGN_OR_RETURN(UsageUpdate u, DecodeUpdate<UsageUpdate>(update));
  UsageUpdateEvent out;
  // The context_* fields take precedence over used and size, each pair on its own, so an update
  // may supply one value from each naming.
  out.context_used = u.context_used ? u.context_used : u.used;
  out.context_size = u.context_size ? u.context_size : u.size;
  out.cost = u.cost;
  if (u.meta) {
    if (auto it = u.meta->find("_claude/model"); it != u.meta->end()) {
      // A model that is not a JSON string adds an issue code and leaves the model empty; the rest
      // of the usage update still goes through.
      auto doc = base::JsonDocument::Parse(it->second.text);
      if (doc && doc->Root().Kind() == base::JsonKind::kString) {
        out.model = std::string(doc->Root().String());
      } else {
        ev.usage_mapping_issues.push_back("claude_model_not_string");
      }
    }
    if (auto it = u.meta->find("_claude/rateLimit"); it != u.meta->end()) {
      // The kind is checked before decoding, so null or an array is refused without trying. An
      // object that does not decode ends with the same issue code.
      auto report = JSONValueKind(it->second.text) == "object"
                        ? base::Decode<RateLimitReport>(it->second.text)
                        : base::Result<RateLimitReport>(base::Unexpected("not an object"));
      if (report) {
        out.rate_limit = std::move(*report);
      } else {
        ev.usage_mapping_issues.push_back("claude_rate_limit_not_object");
      }
    }
  }
  ev.usage_update = std::move(out);
  return base::Ok();
}

void ParseCompaction(std::string_view update, ACPEvent& ev) {
  // The failure is swallowed here: Dispatch has already set the type, so the event goes out with
  // compaction unset, and consumers must check for that.
  auto u = DecodeUpdate<CompactionUpdate>(update);
  if (!u) return;
  CompactionEvent c;
  c.id = u->compaction_id;
  c.status = u->status;
  // The error text is kept only for status "failed" and only if it is a JSON string; otherwise
  // c.error stays empty.
  if (c.status == "failed" && !u->error.empty()) {
    auto doc = base::JsonDocument::Parse(u->error.text);
    if (doc && doc->Root().Kind() == base::JsonKind::kString) c.error = std::string(doc->Root().String());
  }
  ev.compaction = std::move(c);
}

base::Status Dispatch(std::string_view kind, std::string_view update, const ToolEventHooks* hooks,
                      ACPEvent& ev, bool& made) {
  // Assumed true and cleared only in the final branch. An early return on a decoding failure
  // leaves it true, so the caller has to check the status before this flag.
  made = true;
  // Both kinds carry the same payload and differ in the field that gets the text. A chunk without
  // a text block still makes an event, with empty text.
  if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    KV_ASSIGN_OR_RETURN(ContentChunk c, DecodeUpdate<ContentChunk>(update));
    const bool token = kind == "agent_message_chunk";
    ev.type = token ? ACPEventType::kToken : ACPEventType::kThought;
    (token ? ev.content : ev.thought) = ExtractText(c.content);
  } else if (kind == "tool_call") {
    KV_ASSIGN_OR_RETURN(ToolCall tc, DecodeUpdate<ToolCall>(update));
    ev.type = ACPEventType::kToolCall;
    FillToolEvent(tc, update, hooks, ev);
    ev.tool_kind = tc.kind;
  } else if (kind == "tool_call_update") {
    KV_ASSIGN_OR_RETURN(ToolCallUpdate tu, DecodeUpdate<ToolCallUpdate>(update));
    ev.type = ACPEventType::kToolUpdate;
    FillToolEvent(tu, update, hooks, ev);
    ev.claude_resolved_model = ReadClaudeResolvedModel(tu.meta);
  } else if (kind == "plan") {
    KV_ASSIGN_OR_RETURN(Plan p, DecodeUpdate<Plan>(update));
    ev.type = ACPEventType::kPlan;
    ev.plan = p.entries.value_or(std::vector<PlanEntry>{});
  } else if (kind == "current_mode_update") {
    KV_ASSIGN_OR_RETURN(CurrentModeUpdate m, DecodeUpdate<CurrentModeUpdate>(update));
    ev.type = ACPEventType::kModeChange;
    ev.mode_change = ModeChangeEvent{m.Mode(), "agent"};
  } else if (kind == "available_commands_update") {
    KV_ASSIGN_OR_RETURN(AvailableCommandsUpdate u, DecodeUpdate<AvailableCommandsUpdate>(update));
    ev.type = ACPEventType::kCommandsUpdate;
    // A non-empty commands list wins; if it is missing or empty, available_commands is used, and
    // if that is missing too the event carries an empty list.
    const auto& list = (u.commands && !u.commands->empty()) ? u.commands : u.available_commands;
    ev.commands_update =
        CommandsUpdateEvent{NormalizeAvailableCommands(list.value_or(std::vector<AvailableCommand>{}))};
  } else if (kind == "config_option_update") {
    KV_ASSIGN_OR_RETURN(ConfigOptionUpdate u, DecodeUpdate<ConfigOptionUpdate>(update));
    ev.type = ACPEventType::kConfigOptionUpdate;
    ev.config_option_update = ConfigOptionUpdateEvent{
        u.config_options ? u.config_options->items : std::vector<ConfigOption>{}, "agent"};
  } else if (kind == "session_info_update") {
    KV_ASSIGN_OR_RETURN(SessionInfoUpdate u, DecodeUpdate<SessionInfoUpdate>(update));
    ev.type = ACPEventType::kSessionInfo;
    ev.session_info = SessionInfoEvent{u.title};
  } else if (kind == "usage_update") {
    ev.type = ACPEventType::kUsageUpdate;
    KV_RETURN_IF_ERROR(ParseUsageUpdate(update, ev));
  } else if (kind == "compaction_update") {
    ev.type = ACPEventType::kCompaction;
    ParseCompaction(update, ev);
  } else if (kind == "subagent_spawned") {
    KV_ASSIGN_OR_RETURN(SubagentSpawnedUpdate u, DecodeUpdate<SubagentSpawnedUpdate>(update));
    ev.type = ACPEventType::kSubagentSpawned;
    ev.subagent_spawned = std::move(u);
  } else if (kind == "subagent_state_update") {
    KV_ASSIGN_OR_RETURN(SubagentStateUpdate u, DecodeUpdate<SubagentStateUpdate>(update));
    ev.type = ACPEventType::kSubagentState;
    ev.subagent_state = std::move(u);
  } else {
    made = false;
  }
  return base::Ok();
}

}  // namespace

std::string_view ACPEventTypeText(ACPEventType t) {
  return kEventTypeTexts[static_cast<std::size_t>(t)];
}

base::Result<std::optional<ACPEvent>> ParseSessionUpdate(std::string_view params,
                                                         const ToolEventHooks* hooks) {
  KV_ASSIGN_OR_RETURN(SessionUpdate envelope, base::Decode<SessionUpdate>(params));
  // This first pass over the update reads just its kind; Dispatch then decodes the same text as
  // the full type.
  KV_ASSIGN_OR_RETURN(SessionUpdateBase kind, base::Decode<SessionUpdateBase>(envelope.update.text));
  ACPEvent ev;
  ev.timestamp = base::Time::Now();
  bool made = false;
  KV_RETURN_IF_ERROR(Dispatch(kind.session_update, envelope.update.text, hooks, ev, made));
  if (!made) return std::optional<ACPEvent>();
  return std::optional<ACPEvent>(std::move(ev));
}

ACPEvent NewStructuredErrorEvent(std::string_view provider_name, std::string_view message,
                                 const ClassifiedError* classified) {
  ACPEvent ev;
  ev.type = ACPEventType::kError;
  ev.timestamp = base::Time::Now();
  ev.error = std::string(message);
  ev.provider_name = std::string(provider_name);
  if (classified != nullptr) {
    ev.acp_error = classified->normalized;
    ev.recovery = classified->recovery;
    // An empty or missing list leaves the event's auth_methods empty, so readers need not tell the
    // two apart.
    if (classified->auth_methods && !classified->auth_methods->empty()) {
      ev.auth_methods = *classified->auth_methods;
    }
  }
  return ev;
}

std::vector<ToolCallContent> RawOutputToContent(const base::RawJSON& raw_output) {
  if (raw_output.empty()) return {};
  auto doc = base::JsonDocument::Parse(raw_output.text);
  if (!doc) return {};
  return ContentFromNode(doc->Root());
}

std::string ExtractText(const base::RawJSON& content) {
  if (content.empty()) return "";
  auto block = base::Decode<TypedText>(content.text);
  // The type must be exactly "text". This is stricter than FromMCPContent, which also accepts text
  // with an empty type.
  if (!block || block->type != "text") return "";
  return block->text;
}

// Judges by the first character after trimming and does not validate the rest: "-5" gives
// "number", and so does any other text with an unlisted first character. Callers that need
// well-formed JSON must parse it as well.
std::string_view JSONValueKind(std::string_view raw) {
  raw = base::TrimSpace(raw);
  if (raw.empty()) return "empty";
  switch (raw.front()) {
    case '"': return "string";
    case '[': return "array";
    case 'f':
    case 't': return "boolean";
    case 'n': return "null";
    case '{': return "object";
    default: return "number";
  }
}

bool HasJSONField(std::string_view raw, std::string_view key) {
  auto doc = base::JsonDocument::Parse(raw);
  // A key whose value is null counts as present; text that does not parse, or is not an object,
  // gives false.
  return doc && Member(doc->Root(), key).has_value();
}

std::vector<AvailableCommand> NormalizeAvailableCommands(const std::vector<AvailableCommand>& commands) {
  std::vector<AvailableCommand> out;
  for (const AvailableCommand& c : commands) {
    std::string name(base::TrimSpace(c.name));
    if (name.empty()) continue;
    // The slash is added only when missing: " review " becomes "/review" and "/plan" stays as it
    // is. Order and duplicates are kept.
    if (name.front() != '/') name.insert(0, "/");
    AvailableCommand n;
    n.name = std::move(name);
    n.description = std::string(base::TrimSpace(c.description));
    n.input = c.input;
    out.push_back(std::move(n));
  }
  return out;
}

// The claim has three outcomes: id set for a usable parent, bad_field and bad_kind set for
// malformed metadata, or all three empty when no parent is claimed. A null value counts as no
// claim, at both levels.
ToolParentClaim ReadClaudeToolParent(const std::optional<ToolCallMeta>& meta,
                                     std::string_view own_id) {
  ToolParentClaim claim;
  if (!meta) return claim;
  auto it = meta->find("claudeCode");
  if (it == meta->end() || JSONValueKind(it->second.text) == "null") return claim;
  auto doc = base::JsonDocument::Parse(it->second.text);
  if (!doc || doc->Root().Kind() != base::JsonKind::kObject) {
    claim.bad_field = "claudeCode";
    // The kind comes from the first character, so text that opens with a brace but does not parse
    // is reported as "object".
    claim.bad_kind = std::string(JSONValueKind(it->second.text));
    return claim;
  }
  auto parent = Member(doc->Root(), "parentToolUseId");
  if (!parent || parent->IsNull()) return claim;
  if (parent->Kind() != base::JsonKind::kString) {
    claim.bad_field = "claudeCode.parentToolUseId";
    claim.bad_kind = std::string(JSONValueKind(parent->Raw()));
    return claim;
  }
  if (parent->String().empty()) {
    claim.bad_field = "claudeCode.parentToolUseId";
    claim.bad_kind = "empty string";
    return claim;
  }
  // A call that names itself as its parent is treated as having none, which keeps a tool call from
  // being nested under itself.
  if (parent->String() != own_id) claim.id = std::string(parent->String());
  return claim;
}

logging::Level UsageUnmappedLevel(std::string_view failure_code) {
  // Codes are matched whole, not by prefix, so a further expected gap needs its full code here and
  // a larger array size. A code that is not listed is logged as a warning.
  static constexpr std::array<std::string_view, 10> kInfoCodes = {
      "codex_subagent_usage_unreported", "copilot_call_model_unreported",
      "copilot_call_fields_unreported",  "copilot_call_amount_unreported",
      "copilot_calls_short_of_total",    "grok_session_usage_unavailable",
      "grok_cost_unreported",            "grok_cost_partial",
      "grok_usage_incomplete",           "grok_model_parts_unreported"};
  const bool info = std::find(kInfoCodes.begin(), kInfoCodes.end(), failure_code) != kInfoCodes.end();
  return info ? logging::Level::kInfo : logging::Level::kWarn;
}

void LogUsageUnmapped(const logging::Logger& logger, std::string_view turn_id,
                      std::string_view failure_code, std::string_view reason) {
  logger.Log(UsageUnmappedLevel(failure_code), "usage could not be fully mapped",
             {{"event", "runner_usage_unmapped"},
              {"turn_id", turn_id},
              {"failure_code", failure_code},
              {"reason", reason}});
}

// One definition for each type marked KV_JSON_DECLARE in the header; a newly declared type needs
// its own line here.
KV_JSON_DEFINE(SubagentCost);
KV_JSON_DEFINE(ModelUsage);
KV_JSON_DEFINE(TurnUsageEvent);
KV_JSON_DEFINE(RunningUsage);
KV_JSON_DEFINE(UsageUpdateEvent);

}  // namespace kelvara::acp
