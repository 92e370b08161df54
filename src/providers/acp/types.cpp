/*
 * Normalises ACP values and converts them to and from JSON. Plain functions that fill in, copy or
 * extract a value come first; the JsonCodec specialisations follow and do their nested work
 * through DecodeNode and WriteJson. The option list readers skip an entry that does not decode and
 * log it, so one odd entry does not cost the rest. Several readers build a local value and assign
 * it last, which leaves the target untouched on an error.
 */
#include "providers/acp/types.h"

#include "base/unicode.h"
#include "logging/logger.h"

namespace kelvara::acp {

namespace {

// Strips the space character alone; a tab or newline stays.
std::string TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::optional<std::vector<AuthMethod>> NormalizeAuthMethods(
    const std::optional<std::vector<AuthMethod>>& methods) {
  if (!methods || methods->empty()) return std::nullopt;
  std::vector<AuthMethod> out = *methods;
  for (AuthMethod& m : out) {
    // Trimming only decides whether the type is blank: "  " becomes "agent", while " x " keeps its
    // spaces.
    if (TrimSpaces(m.type).empty()) m.type = "agent";
  }
  return out;
}

SessionNewParams CloneSessionNewParams(const SessionNewParams* params) {
  // Every member is a value type, so a copy shares nothing with its source.
  if (params == nullptr) return SessionNewParams{};
  return *params;
}

std::optional<PromptUsage> DecodePromptUsage(const SessionPromptResult& result) {
  // Missing, null and undecodable usage all come back as nullopt, so the caller cannot tell them
  // apart.
  if (result.usage.empty() || result.usage.text == "null") return std::nullopt;
  auto usage = base::Decode<PromptUsage>(result.usage.text);
  if (!usage) return std::nullopt;
  return *usage;
}

std::optional<MCPToolApproval> ExtractMCPToolApprovalFromRawInput(const base::RawJSON& raw_input) {
  struct Input {
    std::string server_name, server, tool_name, tool;
    static constexpr auto JsonFields() {
      using T = Input;
      return base::JsonRecord("acp.mcpToolInput", base::JsonField("server_name", &T::server_name),
                              base::JsonField("server", &T::server),
                              base::JsonField("tool_name", &T::tool_name),
                              base::JsonField("tool", &T::tool));
    }
  };
  if (raw_input.empty()) return std::nullopt;
  auto in = base::Decode<Input>(raw_input.text);
  if (!in) return std::nullopt;
  MCPToolApproval out;
  out.server_name = std::string(base::TrimSpace(in->server_name));
  // The longer key wins unless it is blank after trimming: server_name " " with server "s" gives
  // s. The tool is chosen the same way, and if either name ends up blank there is no approval.
  if (out.server_name.empty()) out.server_name = std::string(base::TrimSpace(in->server));
  out.tool_name = std::string(base::TrimSpace(in->tool_name));
  if (out.tool_name.empty()) out.tool_name = std::string(base::TrimSpace(in->tool));
  if (out.server_name.empty() || out.tool_name.empty()) return std::nullopt;
  return out;
}

}  // namespace kelvara::acp

namespace kelvara::base {

namespace {

Error CannotUnmarshal(JsonNodeRef v, std::string_view type) {
  return Error("json: cannot unmarshal " + std::string(JsonKindWord(v.Kind())) +
               " into Go value of type " + std::string(type));
}


// An empty list is written as [], not null. When an item fails, the array is left open, so what
// the writer holds by then is not complete JSON.
template <typename T>
Status WriteList(JsonWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const T& item : list) KV_RETURN_IF_ERROR(WriteJson(w, item));
  w.EndArray();
  return Ok();
}

}  // namespace

Status JsonCodec<acp::SessionCapability>::Write(JsonWriter& w, const acp::SessionCapability& v) {
  // Only presence survives a round trip: an object with members is read as present and written as
  // {}.
  if (v.present) {
    w.BeginObject();
    w.EndObject();
  } else {
    w.Null();
  }
  return Ok();
}

Status JsonCodec<acp::SessionCapability>::Read(JsonNodeRef v, acp::SessionCapability& out) {
  if (v.IsNull()) {
    out.present = false;
    return Ok();
  }
  // accepts_bool is taken from out, so it must be set before decoding. With it, true means present
  // and false absent; without it, a boolean falls through to the error.
  if (out.accepts_bool && (v.Kind() == JsonKind::kTrue || v.Kind() == JsonKind::kFalse)) {
    out.present = v.Kind() == JsonKind::kTrue;
    return Ok();
  }
  if (v.Kind() != JsonKind::kObject) return Unexpected(CannotUnmarshal(v, "acp.SessionCapability"));
  out.present = true;
  return Ok();
}

Status JsonCodec<acp::MCPServerConfig>::Write(JsonWriter& w, const acp::MCPServerConfig& v) {
  w.BeginObject();
  // Any type other than http and sse takes the command form, which writes no type, so that type is
  // lost when the server is read back.
  if (v.type == "http" || v.type == "sse") {
    w.Key("type");
    w.String(v.type);
    w.Key("name");
    w.String(v.name);
    w.Key("url");
    w.String(v.url);
    w.Key("headers");
    KV_RETURN_IF_ERROR(WriteList(w, v.headers));
  } else {
    w.Key("name");
    w.String(v.name);
    w.Key("command");
    w.String(v.command);
    w.Key("args");
    KV_RETURN_IF_ERROR(WriteList(w, v.args));
    w.Key("env");
    KV_RETURN_IF_ERROR(WriteList(w, v.env));
  }
  w.EndObject();
  return Ok();
}

namespace {

// Both forms' keys, for reading a server back.
struct MCPServerWire {
  std::string type, name, command, url;
  std::optional<std::vector<std::string>> args;
  std::optional<std::vector<acp::EnvVariable>> env, headers;
  static constexpr auto JsonFields() {
    using T = MCPServerWire;
    return JsonRecord("acp.MCPServerConfig", JsonField("type", &T::type), JsonField("name", &T::name),
                      JsonField("command", &T::command), JsonField("url", &T::url),
                      JsonField("args", &T::args), JsonField("env", &T::env),
                      JsonField("headers", &T::headers));
  }
};

}  // namespace

Status JsonCodec<acp::MCPServerConfig>::Read(JsonNodeRef v, acp::MCPServerConfig& out) {
  MCPServerWire w;
  KV_RETURN_IF_ERROR(DecodeNode(v, w));
  // The order is positional: name comes before type, and both are strings, so a swap would compile
  // unnoticed. Absent lists become empty. Nothing here checks that the fields fit one of the two
  // forms.
  out = acp::MCPServerConfig{w.name, w.type, w.command, w.args.value_or(std::vector<std::string>{}),
                             w.env.value_or(std::vector<acp::EnvVariable>{}), w.url,
                             w.headers.value_or(std::vector<acp::EnvVariable>{})};
  return Ok();
}

Status JsonCodec<acp::MCPServers>::Read(JsonNodeRef v, acp::MCPServers& out) {
  std::optional<std::vector<acp::MCPServerConfig>> items;
  KV_RETURN_IF_ERROR(DecodeNode(v, items));
  out.items = items.value_or(std::vector<acp::MCPServerConfig>{});
  return Ok();
}

Status JsonCodec<acp::MCPServers>::Write(JsonWriter& w, const acp::MCPServers& v) {
  return WriteList(w, v.items);
}

Status JsonCodec<acp::ConfigValueText>::Write(JsonWriter& w, const acp::ConfigValueText& v) {
  // Written as a string whatever it was read from: a boolean true goes out again as "true" in
  // quotes.
  w.String(v.text);
  return Ok();
}

Status JsonCodec<acp::ConfigValueText>::Read(JsonNodeRef v, acp::ConfigValueText& out) {
  switch (v.Kind()) {
    case JsonKind::kNull:
      // Null changes nothing: text keeps what it held before the read.
      return Ok();
    case JsonKind::kString:
      out.text = std::string(v.String());
      return Ok();
    case JsonKind::kTrue:
    case JsonKind::kFalse:
      out.text = v.Kind() == JsonKind::kTrue ? "true" : "false";
      return Ok();
    default:
      return Unexpected(CannotUnmarshal(v, "string"));
  }
}

namespace {

void WarnSkipped(std::string_view what, const Error& err) {
  logging::Default().Warn("skipped ACP config option entry that does not decode",
                          {{"entry", what}, {"error", err}});
}

bool IsGroup(JsonNodeRef v) {
  if (v.Kind() != JsonKind::kObject) return false;
  for (const auto& m : v.Members()) {
    // An object whose "options" is not an array is no group and is decoded as a plain value.
    if (m.key == "options" && m.value.Kind() == JsonKind::kArray) return true;
  }
  return false;
}

}  // namespace

Status JsonCodec<acp::ConfigOptionValues>::Write(JsonWriter& w, const acp::ConfigOptionValues& v) {
  // Written flat, so groups that were read do not come back.
  return WriteList(w, v.items);
}

Status JsonCodec<acp::ConfigOptionValues>::Read(JsonNodeRef v, acp::ConfigOptionValues& out) {
  if (v.IsNull()) {
    out.items.clear();
    return Ok();
  }
  if (v.Kind() != JsonKind::kArray) return Unexpected(CannotUnmarshal(v, "[]acp.ConfigOptionValue"));
  std::vector<acp::ConfigOptionValue> items;
  auto add = [&items](JsonNodeRef e) {
    acp::ConfigOptionValue value;
    if (auto st = DecodeNode(e, value); !st) {
      WarnSkipped("select value", st.error());
      return;
    }
    items.push_back(std::move(value));
  };
  for (JsonNodeRef e : v.Elements()) {
    if (!IsGroup(e)) {
      add(e);
      continue;
    }
    for (const auto& m : e.Members()) {
      if (m.key != "options") continue;
      // Groups are flattened in place: [a, {options: [b, c]}] gives a, b, c, and the group's other
      // members are dropped. This goes one level deep, as an inner entry reaches add without a
      // group test.
      for (JsonNodeRef inner : m.value.Elements()) add(inner);
    }
  }
  out.items = std::move(items);
  return Ok();
}

Status JsonCodec<acp::ConfigOptions>::Write(JsonWriter& w, const acp::ConfigOptions& v) {
  return WriteList(w, v.items);
}

Status JsonCodec<acp::ConfigOptions>::Read(JsonNodeRef v, acp::ConfigOptions& out) {
  // Null is an error here, whereas ConfigOptionValues reads it as an empty list.
  if (v.Kind() != JsonKind::kArray) return Unexpected(CannotUnmarshal(v, "[]acp.ConfigOption"));
  std::vector<acp::ConfigOption> items;
  for (JsonNodeRef e : v.Elements()) {
    acp::ConfigOption option;
    if (auto st = DecodeNode(e, option); !st) {
      WarnSkipped("config option", st.error());
      continue;
    }
    items.push_back(std::move(option));
  }
  out.items = std::move(items);
  return Ok();
}

Status JsonCodec<acp::CommandInput>::Write(JsonWriter& w, const acp::CommandInput& v) {
  if (!v.value) {
    w.Null();
    return Ok();
  }
  return WriteJson(w, *v.value);
}

Status JsonCodec<acp::CommandInput>::Read(JsonNodeRef v, acp::CommandInput& out) {
  // Cleared first, because the returns below report success without setting value; a hint from an
  // earlier read would otherwise stay.
  out.value.reset();
  if (v.IsNull()) return Ok();
  acp::AvailableCommandInput input;
  if (!DecodeNode(v, input)) return Ok();  // a malformed input is ignored
  // "  file " becomes "file", and a hint of nothing but spaces leaves value empty, as if no input
  // were given.
  input.hint = std::string(TrimSpace(input.hint));
  if (!input.hint.empty()) out.value = std::move(input);
  return Ok();
}

Status JsonCodec<acp::OptionalToolCallLocations>::Write(JsonWriter& w,
                                                        const acp::OptionalToolCallLocations& v) {
  // The set flag is not consulted: a value that was never set is written as its list, [] when that
  // is empty.
  if (v.null) {
    w.Null();
    return Ok();
  }
  return WriteList(w, v.value);
}

Status JsonCodec<acp::OptionalToolCallLocations>::Read(JsonNodeRef v,
                                                       acp::OptionalToolCallLocations& out) {
  acp::OptionalToolCallLocations state;
  // Marks that a value was read, even for null. The null flag then tells an explicit null from a
  // list, so null and [] stay distinct.
  state.set = true;
  if (v.IsNull()) {
    state.null = true;
  } else {
    std::optional<std::vector<acp::ToolCallLocation>> list;
    KV_RETURN_IF_ERROR(DecodeNode(v, list));
    if (list) state.value = std::move(*list);
  }
  out = std::move(state);
  return Ok();
}

}  // namespace kelvara::base
