// The message shapes exchanged with an ACP agent (protocol version 1): the
// parameters and results of every request, notification and session update,
// with the few decoding and encoding rules that differ from plain JSON.
//
// Absent, null and a value are kept apart where later code needs it:
// std::optional for nullable numbers, OptionalToolCallLocations for
// "locations", raw members (RawJSON) as their exact text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace kelvara::acp {

// A default-constructed InitializeParams announces this number, so changing it changes what each
// such request offers. InitializeResult starts at 0 instead and does not use the constant.
inline constexpr std::int64_t kProtocolVersion = 1;

// An object with no members, sent as {} (e.g. "compaction", "subagents").
struct EmptyObject {
  // The record has a type name and no fields, so presence is the whole message. Holders wrap it in
  // std::optional: an engaged optional is the signal, and there is nothing inside to inspect.
  static constexpr auto JsonFields() { return base::JsonRecord("acp.EmptyObject"); }
};

// ---- initialisation ----

struct FSCapabilities {
  // Both flags start as false and carry kOmitEmpty, so a false flag is left out rather than
  // written. On the wire, "not supported" and "not mentioned" are therefore the same thing.
  bool read_text_file = false;
  bool write_text_file = false;
  // This table ties JSON keys to members through member pointers, and the other records follow the
  // same pattern. Renaming a C++ member leaves the protocol alone, while editing a key string
  // changes it. A member that is missing from the table is neither written nor read, which
  // ToolCallInfo relies on for its last members.
  static constexpr auto JsonFields() {
    using T = FSCapabilities;
    return base::JsonRecord("acp.FSCapabilities",
                            base::JsonField("readTextFile", &T::read_text_file, base::kOmitEmpty),
                            base::JsonField("writeTextFile", &T::write_text_file, base::kOmitEmpty));
  }
};

// Reached through ClientCapabilities::session, so announcing compaction takes two engaged
// optionals: the session object and the member in it. Setting up the outer one alone announces a
// session object without the capability.
struct ClientSessionCapabilities {
  std::optional<EmptyObject> compaction;
  static constexpr auto JsonFields() {
    using T = ClientSessionCapabilities;
    return base::JsonRecord("acp.ClientSessionCapabilities",
                            base::JsonField("compaction", &T::compaction, base::kNullable));
  }
};

// Support is expressed in two ways here: `terminal` is a plain flag, while `subagents` counts as
// supported by being there at all. Code that fills this in must engage the optional for the
// latter, since there is no boolean to set.
struct ClientCapabilities {
  std::optional<FSCapabilities> fs;
  bool terminal = false;
  std::optional<EmptyObject> subagents;
  std::optional<ClientSessionCapabilities> session;
  // Held as unparsed text, so extension data of any shape passes through without a type being
  // declared for it here.
  base::RawJSON meta;
  static constexpr auto JsonFields() {
    using T = ClientCapabilities;
    return base::JsonRecord("acp.ClientCapabilities",
                            base::JsonField("fs", &T::fs, base::kNullable),
                            base::JsonField("terminal", &T::terminal, base::kOmitEmpty),
                            base::JsonField("subagents", &T::subagents, base::kNullable),
                            base::JsonField("session", &T::session, base::kNullable),
                            base::JsonField("_meta", &T::meta, base::kOmitEmpty));
  }
};

// ClientInfo and AgentInfo.
struct Implementation {
  // Name and version have no omit flag and are written even when empty; a blank title is left out.
  // Because ClientInfo and AgentInfo are aliases of this one struct, a field added for one side
  // appears on the other as well.
  std::string name;
  std::string title;
  std::string version;
  static constexpr auto JsonFields() {
    using T = Implementation;
    return base::JsonRecord("acp.Implementation", base::JsonField("name", &T::name),
                            base::JsonField("title", &T::title, base::kOmitEmpty),
                            base::JsonField("version", &T::version));
  }
};
using ClientInfo = Implementation;
using AgentInfo = Implementation;

// A default-constructed value already carries the protocol version, so a caller has just the two
// optional parts to fill in.
struct InitializeParams {
  std::int64_t protocol_version = kProtocolVersion;
  std::optional<ClientCapabilities> client_capabilities;
  std::optional<ClientInfo> client_info;
  static constexpr auto JsonFields() {
    using T = InitializeParams;
    return base::JsonRecord(
        "acp.InitializeParams", base::JsonField("protocolVersion", &T::protocol_version),
        base::JsonField("clientCapabilities", &T::client_capabilities, base::kNullable),
        base::JsonField("clientInfo", &T::client_info, base::kNullable));
  }
};

// What a prompt may contain besides the basics. The flags start as false, so a capability counts
// as missing until the agent reports it.
struct PromptCapabilities {
  bool image = false;
  bool audio = false;
  bool embedded_context = false;
  static constexpr auto JsonFields() {
    using T = PromptCapabilities;
    return base::JsonRecord("acp.PromptCapabilities",
                            base::JsonField("image", &T::image, base::kOmitEmpty),
                            base::JsonField("audio", &T::audio, base::kOmitEmpty),
                            base::JsonField("embeddedContext", &T::embedded_context, base::kOmitEmpty));
  }
};

// The flags bear the same names as the two remote server types of MCPServerConfig, "http" and
// "sse". There is no flag for the stdio form, so its support cannot be read from here.
struct MCPCapabilities {
  bool http = false;
  bool sse = false;
  static constexpr auto JsonFields() {
    using T = MCPCapabilities;
    return base::JsonRecord("acp.MCPCapabilities",
                            base::JsonField("http", &T::http, base::kOmitEmpty),
                            base::JsonField("sse", &T::sse, base::kOmitEmpty));
  }
};

// A session operation the agent supports when present. "close" and
// "resume" accept an object (present) or null (absent); "list" also accepts
// true (present) and false (absent); anything else fails the decode.
struct SessionCapability {
  // Tells whether the operation is offered. An object's own members are not kept, so {} and an
  // object with details both end up as plain presence.
  bool present = false;
  // A setting of the field and not wire data: it belongs to the place where the capability is
  // declared, and the codec's IsEmpty takes no notice of it.
  bool accepts_bool = false;  // the tolerant "list" form
};
// Adds a constructor and no data of its own. That matters because the value is later copied into a
// plain SessionCapability, which keeps just the base part: accepts_bool = true survives and
// nothing is lost.
struct ListCapability : SessionCapability {
  ListCapability() { accepts_bool = true; }
};

struct SessionCapabilities {
  // Declared as the base type so that the JsonCodec specialisation for SessionCapability applies;
  // a specialisation does not match derived classes. The initialiser gives present = false and
  // accepts_bool = true. Assigning a fresh SessionCapability{} to this member would reset
  // accepts_bool to false and lose the tolerant form.
  SessionCapability list_ = ListCapability();
  SessionCapability close;
  SessionCapability resume;
  // Reports presence alone, whichever accepted form the agent used. The other two operations have
  // no such accessor, so callers read their `present` member directly.
  bool List() const { return list_.present; }
  static constexpr auto JsonFields() {
    using T = SessionCapabilities;
    // The omit flag works here through JsonCodec<SessionCapability>::IsEmpty, so an operation that
    // is not present leaves its key out altogether.
    return base::JsonRecord("acp.SessionCapabilities",
                            base::JsonField("list", &T::list_, base::kOmitEmpty),
                            base::JsonField("close", &T::close, base::kOmitEmpty),
                            base::JsonField("resume", &T::resume, base::kOmitEmpty));
  }
};

// "mcpCapabilities" wins when present and not null; else the older "mcp".
struct AgentCapabilities {
  // Starts as false, so an agent that says nothing about loading sessions is taken as not offering
  // it.
  bool load_session = false;
  std::optional<PromptCapabilities> prompt_capabilities;
  std::optional<MCPCapabilities> mcp_capabilities;
  std::optional<SessionCapabilities> session_capabilities;
  // Kept apart from mcp_capabilities instead of being merged at decode time, so the choice between
  // the two keys is made in one place, MCP(). Code that reads either member directly skips that
  // choice.
  std::optional<MCPCapabilities> mcp_legacy;  // "mcp", read only
  // Presence decides, not content, and the two objects are never merged. With "mcpCapabilities":
  // {} and "mcp": {"http": true} the result has http = false, because the newer object is there.
  // With neither, both flags are false. The result is a copy, so it stays valid after this object
  // is gone.
  MCPCapabilities MCP() const {
    if (mcp_capabilities) return *mcp_capabilities;
    return mcp_legacy.value_or(MCPCapabilities{});
  }
  static constexpr auto JsonFields() {
    using T = AgentCapabilities;
    return base::JsonRecord(
        "acp.AgentCapabilities", base::JsonField("loadSession", &T::load_session, base::kOmitEmpty),
        base::JsonField("promptCapabilities", &T::prompt_capabilities, base::kNullable),
        base::JsonField("mcpCapabilities", &T::mcp_capabilities, base::kNullable),
        base::JsonField("sessionCapabilities", &T::session_capabilities, base::kNullable),
        base::JsonField("mcp", &T::mcp_legacy, base::kNullable));
  }
};

// One shape for different kinds of login, told apart by `type`. That key has no omit flag and is
// written even when blank, unlike the others. NormalizeAuthMethods turns a blank type into
// "agent", so code that switches on the type needs the normalised list.
struct AuthMethod {
  std::string id;
  std::string type;
  // An ordered list, in contrast to `env` below, where the map keeps one value per name and does
  // not remember the order in which names arrived.
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;
  std::string name;
  std::string url;
  std::string description;
  // Compares member by member, so absent and empty are different: args = nullopt is not equal to
  // an args holding an empty list. The order of args counts, while env is equal whenever it holds
  // the same names and values. A new member joins the comparison automatically.
  bool operator==(const AuthMethod&) const = default;
  static constexpr auto JsonFields() {
    using T = AuthMethod;
    return base::JsonRecord("acp.AuthMethod", base::JsonField("id", &T::id, base::kOmitEmpty),
                            base::JsonField("type", &T::type),
                            base::JsonField("args", &T::args, base::kOmitEmpty),
                            base::JsonField("env", &T::env, base::kOmitEmpty),
                            base::JsonField("name", &T::name, base::kOmitEmpty),
                            base::JsonField("url", &T::url, base::kOmitEmpty),
                            base::JsonField("description", &T::description, base::kOmitEmpty));
  }
};

struct InitializeResult {
  // Starts at 0 rather than kProtocolVersion, so a result in which the version was never filled in
  // does not pass for version 1.
  std::int64_t protocol_version = 0;
  std::optional<AgentCapabilities> agent_capabilities;
  std::optional<AgentInfo> agent_info;
  // As decoded, nullopt and an empty list are two states; NormalizeAuthMethods folds both into
  // nullopt. After it, an engaged optional holds at least one method.
  std::optional<std::vector<AuthMethod>> auth_methods;
  static constexpr auto JsonFields() {
    using T = InitializeResult;
    return base::JsonRecord(
        "acp.InitializeResult", base::JsonField("protocolVersion", &T::protocol_version),
        base::JsonField("agentCapabilities", &T::agent_capabilities, base::kNullable),
        base::JsonField("agentInfo", &T::agent_info, base::kNullable),
        base::JsonField("authMethods", &T::auth_methods, base::kOmitEmpty));
  }
};

// A copy with every blank (after trimming spaces) type made "agent";
// nullopt for an empty or absent list.
std::optional<std::vector<AuthMethod>> NormalizeAuthMethods(
    const std::optional<std::vector<AuthMethod>>& methods);

// ---- sessions ----

struct EnvVariable {
  // A plain name and value pair, used for process environments and also for the HTTP headers of a
  // remote server. Holders keep these in vectors, so order and repeated names are preserved, which
  // a map would not do.
  std::string name;
  std::string value;
  static constexpr auto JsonFields() {
    using T = EnvVariable;
    return base::JsonRecord("acp.EnvVariable", base::JsonField("name", &T::name),
                            base::JsonField("value", &T::value));
  }
};

// Written as the remote form ("type", "name", "url", "headers") when the
// type is exactly "http" or "sse", else as the stdio form ("name",
// "command", "args", "env"); lists are always written, [] when empty.
struct MCPServerConfig {
  // Has no JsonFields table, because the set of keys depends on `type`; its JsonCodec
  // specialisation does the work. Members of the form that was not chosen are not written: with
  // type "http" a filled `command` is dropped, and with an empty type a filled `url` is dropped.
  std::string name;
  // Matched exactly, including case: "sse" selects the remote form, but "SSE" or " sse" selects
  // the stdio form, which has no "url" or "headers" key. Normalise the text before storing it
  // here.
  std::string type;
  std::string command;
  std::vector<std::string> args;
  std::vector<EnvVariable> env;
  std::string url;
  std::vector<EnvVariable> headers;
};

// A server list that is never written as null.
struct MCPServers {
  // The struct exists to give the list a type of its own, to which a JsonCodec specialisation can
  // be attached. On the wire it is a bare array, with no "items" key.
  std::vector<MCPServerConfig> items;
};

struct SessionSystemPrompt {
  // Has no omit flag, so an engaged prompt with empty text still sends "append": "". To send
  // nothing, leave SessionMeta::system_prompt disengaged.
  std::string append;
  static constexpr auto JsonFields() {
    using T = SessionSystemPrompt;
    return base::JsonRecord("acp.SessionSystemPrompt", base::JsonField("append", &T::append));
  }
};

// One entry of "emitRawSDKMessages". The type is free text at this level; no list of accepted
// values is kept here.
struct ClaudeRawMessageFilter {
  std::string type;
  static constexpr auto JsonFields() {
    using T = ClaudeRawMessageFilter;
    return base::JsonRecord("acp.ClaudeRawMessageFilter", base::JsonField("type", &T::type));
  }
};

struct ClaudeCodeOptions {
  // Being a map, it holds one value for each name, so the same argument cannot be given twice with
  // different values.
  std::optional<std::map<std::string, std::string>> extra_args;
  // Unparsed text, so the settings can have any structure without this struct having to follow
  // changes in it.
  base::RawJSON settings;
  static constexpr auto JsonFields() {
    using T = ClaudeCodeOptions;
    return base::JsonRecord("acp.ClaudeCodeOptions",
                            base::JsonField("extraArgs", &T::extra_args, base::kOmitEmpty),
                            base::JsonField("settings", &T::settings, base::kOmitEmpty));
  }
};

// The middle layer of the metadata: SessionMeta holds it under "claudeCode", and it holds the
// options. To deliver a setting, each optional on that path has to be engaged.
struct ClaudeCodeMeta {
  std::optional<ClaudeCodeOptions> options;
  // The key keeps "SDK" in capitals, unlike the plain camel case of most keys here. The spelling
  // must match exactly, so do not derive it from the member name.
  std::optional<std::vector<ClaudeRawMessageFilter>> emit_raw_sdk_messages;
  static constexpr auto JsonFields() {
    using T = ClaudeCodeMeta;
    return base::JsonRecord(
        "acp.ClaudeCodeMeta", base::JsonField("options", &T::options, base::kNullable),
        base::JsonField("emitRawSDKMessages", &T::emit_raw_sdk_messages, base::kOmitEmpty));
  }
};

// Travels as "_meta" when a session is created or loaded, and when it is resumed through the
// embedded SessionNewParams. A field added here therefore reaches each of these requests.
struct SessionMeta {
  std::optional<SessionSystemPrompt> system_prompt;
  std::optional<ClaudeCodeMeta> claude_code;
  std::string rules;
  static constexpr auto JsonFields() {
    using T = SessionMeta;
    return base::JsonRecord("acp.SessionMeta",
                            base::JsonField("systemPrompt", &T::system_prompt, base::kNullable),
                            base::JsonField("claudeCode", &T::claude_code, base::kNullable),
                            base::JsonField("rules", &T::rules, base::kOmitEmpty));
  }
};

// The common core of starting a session, also embedded in ResumeSessionParams. "cwd" and
// "mcpServers" have no omit flag, so they are written even with an empty directory or no servers.
struct SessionNewParams {
  std::string cwd;
  MCPServers mcp_servers;
  std::optional<SessionMeta> meta;
  static constexpr auto JsonFields() {
    using T = SessionNewParams;
    return base::JsonRecord("acp.SessionNewParams", base::JsonField("cwd", &T::cwd),
                            base::JsonField("mcpServers", &T::mcp_servers),
                            base::JsonField("_meta", &T::meta, base::kNullable));
  }
};

// A deep copy that shares nothing mutable with `params`; with none, new
// parameters with an empty server list.
SessionNewParams CloneSessionNewParams(const SessionNewParams* params);

// The id is what SessionModes::current_mode_id and SetModeParams::mode_id refer to; name and
// description are for display. Compare modes by id.
struct SessionMode {
  std::string id;
  std::string name;
  std::string description;
  static constexpr auto JsonFields() {
    using T = SessionMode;
    return base::JsonRecord("acp.SessionMode", base::JsonField("id", &T::id),
                            base::JsonField("name", &T::name),
                            base::JsonField("description", &T::description, base::kOmitEmpty));
  }
};

struct SessionModes {
  // Nothing here checks that this id occurs in available_modes, so a lookup has to cope with
  // finding no match.
  std::string current_mode_id;
  // Without an omit or nullable flag, the key is written even when the optional is empty. A
  // disengaged list and an empty one are separate states in memory.
  std::optional<std::vector<SessionMode>> available_modes;
  static constexpr auto JsonFields() {
    using T = SessionModes;
    return base::JsonRecord("acp.SessionModes", base::JsonField("currentModeId", &T::current_mode_id),
                            base::JsonField("availableModes", &T::available_modes));
  }
};

// `value` is what is sent back when the option is set, and `name` is the label shown for it.
// Select by value, as nothing makes labels unique.
struct ConfigOptionValue {
  std::string value;
  std::string name;
  std::string description;
  static constexpr auto JsonFields() {
    using T = ConfigOptionValue;
    return base::JsonRecord("acp.ConfigOptionValue", base::JsonField("value", &T::value),
                            base::JsonField("name", &T::name),
                            base::JsonField("description", &T::description, base::kOmitEmpty));
  }
};

// An option's current value as text: a JSON string as it is, a boolean
// (type "boolean") as "true" or "false".
struct ConfigValueText {
  // The JSON kind is lost on the way in: the string "true" and the boolean true both become the
  // text true. ConfigOption::type has to be consulted to tell them apart, notably before a value
  // is sent back.
  std::string text;
};

// Select values, with public ACP's groups ({group, name, options}) flattened
// in order; an entry that does not decode is skipped with a warning.
struct ConfigOptionValues {
  // Two groups holding a, b and c, in that order, become the flat list a, b, c. The group names
  // are not kept, as ConfigOptionValue has no member for them.
  std::vector<ConfigOptionValue> items;
};

// One adjustable setting of a session. Decoding is uneven on purpose: bad entries of `options` are
// skipped one at a time, whereas id, name and type are ordinary strings.
struct ConfigOption {
  std::string id;
  std::string name;
  std::string description;
  std::string category;
  std::string type;
  // Text even for boolean options. To change such an option, turn the text back into a JSON
  // boolean, as SetConfigOptionParams explains.
  ConfigValueText current_value;
  ConfigOptionValues options;
  static constexpr auto JsonFields() {
    using T = ConfigOption;
    return base::JsonRecord("acp.ConfigOption", base::JsonField("id", &T::id),
                            base::JsonField("name", &T::name),
                            base::JsonField("description", &T::description, base::kOmitEmpty),
                            base::JsonField("category", &T::category, base::kOmitEmpty),
                            base::JsonField("type", &T::type),
                            base::JsonField("currentValue", &T::current_value),
                            base::JsonField("options", &T::options));
  }
};

// A list of options in which an entry that does not decode is skipped with
// a warning instead of failing the message that carries it.
struct ConfigOptions {
  // Holders wrap this in std::optional, which gives two levels: a disengaged optional means no
  // list was sent, an engaged one with no items means a list with nothing usable in it. Since bad
  // entries are skipped, a short list does not prove that the agent sent few options.
  std::vector<ConfigOption> items;
};

struct AvailableCommandInput {
  // Has no omit flag, so it is written whenever this object is. When it was decoded through
  // CommandInput the text is already trimmed and not blank.
  std::string hint;
  static constexpr auto JsonFields() {
    using T = AvailableCommandInput;
    return base::JsonRecord("acp.AvailableCommandInput", base::JsonField("hint", &T::hint));
  }
};

// A command's "input": kept only when it decodes as {"hint": text} with a
// hint that is not blank (stored trimmed); anything else is dropped without
// failing the command.
struct CommandInput {
  // {"hint": " file "} is stored as "file", while {"hint": " "}, a number or a list leaves this
  // disengaged. A missing value therefore means "no usable hint" and not necessarily that the
  // agent sent no input.
  std::optional<AvailableCommandInput> value;
};

// Name and description are written even when blank; "input" is left out when CommandInput holds no
// value, by way of that codec's IsEmpty.
struct AvailableCommand {
  std::string name;
  std::string description;
  CommandInput input;
  static constexpr auto JsonFields() {
    using T = AvailableCommand;
    return base::JsonRecord("acp.AvailableCommand", base::JsonField("name", &T::name),
                            base::JsonField("description", &T::description),
                            base::JsonField("input", &T::input, base::kOmitEmpty));
  }
};

// The session id returned here is what later requests for the session carry. Modes, options and
// commands are optional extras, so an agent that reports none of them still gives a usable result.
struct SessionNewResult {
  std::string session_id;
  std::optional<SessionModes> modes;
  std::optional<ConfigOptions> config_options;
  std::optional<std::vector<AvailableCommand>> available_commands;
  static constexpr auto JsonFields() {
    using T = SessionNewResult;
    return base::JsonRecord(
        "acp.SessionNewResult", base::JsonField("sessionId", &T::session_id),
        base::JsonField("modes", &T::modes, base::kNullable),
        base::JsonField("configOptions", &T::config_options, base::kNullable),
        base::JsonField("availableCommands", &T::available_commands, base::kOmitEmpty));
  }
};

// Lists the keys of SessionNewParams itself instead of embedding them as ResumeSessionParams does.
// A key added to SessionNewParams reaches resuming without further work, but has to be added here
// by hand if loading needs it too.
struct LoadSessionParams {
  std::string session_id;
  std::string cwd;
  MCPServers mcp_servers;
  std::optional<SessionMeta> meta;
  static constexpr auto JsonFields() {
    using T = LoadSessionParams;
    return base::JsonRecord("acp.LoadSessionParams", base::JsonField("sessionId", &T::session_id),
                            base::JsonField("cwd", &T::cwd),
                            base::JsonField("mcpServers", &T::mcp_servers),
                            base::JsonField("_meta", &T::meta, base::kNullable));
  }
};

// SessionNewResult without the id, which the caller already supplied in the request. Keep the
// other fields of the two structs in step.
struct LoadSessionResult {
  std::optional<SessionModes> modes;
  std::optional<ConfigOptions> config_options;
  std::optional<std::vector<AvailableCommand>> available_commands;
  static constexpr auto JsonFields() {
    using T = LoadSessionResult;
    return base::JsonRecord(
        "acp.LoadSessionResult", base::JsonField("modes", &T::modes, base::kNullable),
        base::JsonField("configOptions", &T::config_options, base::kNullable),
        base::JsonField("availableCommands", &T::available_commands, base::kOmitEmpty));
  }
};

// "session/resume": "sessionId" then the keys of SessionNewParams.
struct ResumeSessionParams {
  std::string session_id;
  // Embedded, so its keys sit beside "sessionId" and not under a "session" key: {"sessionId":
  // "s1", "cwd": "/w", "mcpServers": []}. For the same reason SessionNewParams must not gain a
  // "sessionId" key of its own, which would clash with the one above.
  SessionNewParams session;
  static constexpr auto JsonFields() {
    using T = ResumeSessionParams;
    return base::JsonRecord("acp.ResumeSessionParams",
                            base::JsonField("sessionId", &T::session_id),
                            base::JsonEmbedded(&T::session));
  }
};

// "session/close" and "session/cancel".
struct SessionIDParams {
  // The aliases below name this very type, so overloads cannot tell a close from a cancel; the
  // method name sent with it does that. If one request gains a field, it needs a struct of its
  // own.
  std::string session_id;
  static constexpr auto JsonFields() {
    using T = SessionIDParams;
    return base::JsonRecord("acp.SessionIDParams", base::JsonField("sessionId", &T::session_id));
  }
};
using CloseSessionParams = SessionIDParams;
using SessionCancelParams = SessionIDParams;

// The mode is sent under "modeId", although SessionModes reports the active one under
// "currentModeId". The two keys are not interchangeable.
struct SetModeParams {
  std::string session_id;
  std::string mode_id;
  static constexpr auto JsonFields() {
    using T = SetModeParams;
    return base::JsonRecord("acp.SetModeParams", base::JsonField("sessionId", &T::session_id),
                            base::JsonField("modeId", &T::mode_id));
  }
};

// A boolean option is sent with "type": "boolean" and a JSON boolean value,
// as public ACP requires; any other value as text without "type".
struct SetConfigOptionParams {
  std::string session_id;
  std::string config_id;
  // Must agree with `value`, which nothing here enforces. Leave it empty for text, so that the key
  // is omitted and {"value": "high"} is sent; set it to "boolean" together with a JSON boolean,
  // giving {"type": "boolean", "value": true}.
  std::string type;
  base::JsonValue value;
  static constexpr auto JsonFields() {
    using T = SetConfigOptionParams;
    return base::JsonRecord("acp.SetConfigOptionParams",
                            base::JsonField("sessionId", &T::session_id),
                            base::JsonField("configId", &T::config_id),
                            base::JsonField("type", &T::type, base::kOmitEmpty),
                            base::JsonField("value", &T::value));
  }
};

struct SetConfigOptionResult {
  // Code that applies the result has to test the optional before the list: without a list there is
  // nothing to take over, whereas an empty list is a real answer.
  std::optional<ConfigOptions> config_options;  // absent differs from []
  static constexpr auto JsonFields() {
    using T = SetConfigOptionResult;
    return base::JsonRecord("acp.SetConfigOptionResult",
                            base::JsonField("configOptions", &T::config_options, base::kNullable));
  }
};

struct SessionPromptParams {
  std::string session_id;
  // The blocks are kept as text because they differ in shape: each is encoded on its own, for
  // example from TextContent or ResourceLinkContent, and its text is stored here. A new kind of
  // block needs no change to this struct.
  std::optional<std::vector<base::RawJSON>> prompt;
  static constexpr auto JsonFields() {
    using T = SessionPromptParams;
    return base::JsonRecord("acp.SessionPromptParams", base::JsonField("sessionId", &T::session_id),
                            base::JsonField("prompt", &T::prompt));
  }
};

struct TextContent {
  // The default is the tag that tells the receiver which kind of block this is, so a sender fills
  // in the text and leaves this alone.
  std::string type = "text";
  std::string text;
  base::RawJSON annotations;
  static constexpr auto JsonFields() {
    using T = TextContent;
    return base::JsonRecord("acp.TextContent", base::JsonField("type", &T::type),
                            base::JsonField("text", &T::text),
                            base::JsonField("annotations", &T::annotations, base::kOmitEmpty));
  }
};

struct ResourceLinkContent {
  std::string type = "resource_link";
  std::string uri;
  std::string name;
  std::string mime_type;
  std::string title;
  std::string description;
  // 0 doubles as "not given" because of the omit flag: a resource of 0 bytes is sent without
  // "size", exactly like one whose size is unknown.
  std::int64_t size = 0;
  base::RawJSON annotations;
  static constexpr auto JsonFields() {
    using T = ResourceLinkContent;
    return base::JsonRecord("acp.ResourceLinkContent", base::JsonField("type", &T::type),
                            base::JsonField("uri", &T::uri), base::JsonField("name", &T::name),
                            base::JsonField("mimeType", &T::mime_type, base::kOmitEmpty),
                            base::JsonField("title", &T::title, base::kOmitEmpty),
                            base::JsonField("description", &T::description, base::kOmitEmpty),
                            base::JsonField("size", &T::size, base::kOmitEmpty),
                            base::JsonField("annotations", &T::annotations, base::kOmitEmpty));
  }
};

// Token counts of a prompt; every count is written, null when absent.
struct PromptUsage {
  // A count of 0 and a missing count are different: 0 was reported, nullopt was not. Cache reads
  // and writes each have two spellings, cache_ and cached_, stored separately and not merged here.
  // A consumer has to look at both, and must not add them up as if they were separate amounts.
  std::optional<std::int64_t> input_tokens, output_tokens, cache_read_tokens, cache_write_tokens,
      reasoning_tokens, total_tokens, cached_read_tokens, cached_write_tokens, thought_tokens;
  static constexpr auto JsonFields() {
    using T = PromptUsage;
    return base::JsonRecord("acp.PromptUsage", base::JsonField("inputTokens", &T::input_tokens),
                            base::JsonField("outputTokens", &T::output_tokens),
                            base::JsonField("cacheReadTokens", &T::cache_read_tokens),
                            base::JsonField("cacheWriteTokens", &T::cache_write_tokens),
                            base::JsonField("reasoningTokens", &T::reasoning_tokens),
                            base::JsonField("totalTokens", &T::total_tokens),
                            base::JsonField("cachedReadTokens", &T::cached_read_tokens),
                            base::JsonField("cachedWriteTokens", &T::cached_write_tokens),
                            base::JsonField("thoughtTokens", &T::thought_tokens));
  }
};

// "usage" is kept raw here and decoded on its own (DecodePromptUsage), so
// that a usage that does not decode does not spoil the result.
struct SessionPromptResult {
  std::string stop_reason;
  // Read this through DecodePromptUsage. Its nullopt covers both a missing usage and a broken one;
  // when the difference matters, for instance in a log message, look at this text. The stop reason
  // is available either way.
  base::RawJSON usage;
  base::RawJSON meta;
  static constexpr auto JsonFields() {
    using T = SessionPromptResult;
    return base::JsonRecord("acp.SessionPromptResult",
                            base::JsonField("stopReason", &T::stop_reason),
                            base::JsonField("usage", &T::usage, base::kOmitEmpty),
                            base::JsonField("_meta", &T::meta, base::kOmitEmpty));
  }
};
// The usage of a prompt result: nullopt when absent, null, or not decodable.
std::optional<PromptUsage> DecodePromptUsage(const SessionPromptResult& result);

// The outcome is written even when empty, and the reason only when there is one, so a reader must
// not depend on "reason".
struct SteeringResult {
  std::string outcome;
  std::string reason;
  static constexpr auto JsonFields() {
    using T = SteeringResult;
    return base::JsonRecord("acp.SteeringResult", base::JsonField("outcome", &T::outcome),
                            base::JsonField("reason", &T::reason, base::kOmitEmpty));
  }
};

// ---- session updates ----

struct SessionUpdate {
  std::string session_id;
  // Kept as text because its shape depends on a tag inside it. It can be decoded first as
  // SessionUpdateBase to learn the tag, then a second time as the matching struct. An update that
  // cannot be decoded therefore does not cost the session id.
  base::RawJSON update;
  static constexpr auto JsonFields() {
    using T = SessionUpdate;
    return base::JsonRecord("acp.SessionUpdate", base::JsonField("sessionId", &T::session_id),
                            base::JsonField("update", &T::update));
  }
};

// Reads just the tag and names none of the other keys. Apart from ContentChunk, the update structs
// below do not list "sessionUpdate" themselves, so encoding one of them alone gives an object
// without its tag.
struct SessionUpdateBase {
  std::string session_update;
  static constexpr auto JsonFields() {
    using T = SessionUpdateBase;
    return base::JsonRecord("acp.SessionUpdateBase",
                            base::JsonField("sessionUpdate", &T::session_update));
  }
};

// user_message_chunk, agent_message_chunk and agent_thought_chunk.
struct ContentChunk {
  // The tag is kept in this struct because several updates share the shape: the aliases below are
  // one type, and this string is what separates the user's text from the agent's answer or its
  // thoughts.
  std::string session_update;
  // One content block in its own text, to be decoded by its own "type"; TextContent is the shape
  // for plain text.
  base::RawJSON content;
  static constexpr auto JsonFields() {
    using T = ContentChunk;
    return base::JsonRecord("acp.ContentChunk", base::JsonField("sessionUpdate", &T::session_update),
                            base::JsonField("content", &T::content));
  }
};
using UserMessageChunk = ContentChunk;
using AgentMessageChunk = ContentChunk;
using AgentThoughtChunk = ContentChunk;

// Both numbers are written even when 0. Whether counting starts at 0 or 1 is not settled by this
// type, so do not mix it with other line numbers without checking.
struct Position {
  std::int64_t line = 0;
  std::int64_t character = 0;
  static constexpr auto JsonFields() {
    using T = Position;
    return base::JsonRecord("acp.Position", base::JsonField("line", &T::line),
                            base::JsonField("character", &T::character));
  }
};

// Two positions with no check of their order: code that computes a length from them has to handle
// an end that lies before the start.
struct Range {
  Position start;
  Position end;
  static constexpr auto JsonFields() {
    using T = Range;
    return base::JsonRecord("acp.Range", base::JsonField("start", &T::start),
                            base::JsonField("end", &T::end));
  }
};

struct ToolCallLocation {
  std::string path;
  std::optional<Range> range;
  std::optional<std::int64_t> line;
  static constexpr auto JsonFields() {
    using T = ToolCallLocation;
    return base::JsonRecord("acp.ToolCallLocation", base::JsonField("path", &T::path),
                            base::JsonField("range", &T::range, base::kNullable),
                            base::JsonField("line", &T::line, base::kNullable));
  }
};

// Whether "locations" was reported (set), reported as null (cleared), or as
// a list (value, possibly empty: replaced by none).
struct OptionalToolCallLocations {
  // Look at this first, since the other two members mean something only when it is true. For a
  // receiver, false means keep what is known. True with `null` means forget it, and true without
  // `null` means replace it with `value`, even if that is empty.
  bool set = false;
  bool null = false;
  std::vector<ToolCallLocation> value;
};

// One struct for several shapes, with `type` saying which members apply: a nested block uses
// `content`, a diff uses the path and the two texts, a terminal uses its id. Members of the other
// shapes stay empty, so check the type before using any of them.
struct ToolCallContent {
  std::string type;
  base::RawJSON content;
  std::string path;
  // In a diff, nullopt says that there was no earlier text, while "" says that there was one and
  // it was empty. Turning both into "" would make a new file look like an edit of an empty one.
  std::optional<std::string> old_text;  // absent or null differs from ""
  std::optional<std::string> new_text;
  std::string terminal_id;
  static constexpr auto JsonFields() {
    using T = ToolCallContent;
    return base::JsonRecord("acp.ToolCallContent", base::JsonField("type", &T::type),
                            base::JsonField("content", &T::content, base::kOmitEmpty),
                            base::JsonField("path", &T::path, base::kOmitEmpty),
                            base::JsonField("oldText", &T::old_text, base::kNullable),
                            base::JsonField("newText", &T::new_text, base::kNullable),
                            base::JsonField("terminalId", &T::terminal_id, base::kOmitEmpty));
  }
};

using ToolCallMeta = std::map<std::string, base::RawJSON>;

// The first report of a tool call; later ones arrive as ToolCallUpdate and are matched by the id.
// "title" is written here even when empty, whereas an update leaves an empty title out.
struct ToolCall {
  std::string tool_call_id;
  std::string name;
  std::string title;
  std::string kind;
  std::string status;
  // Optional so that "no content reported" can be told from an empty list, a difference that
  // counts when reports about the same call are combined.
  std::optional<std::vector<ToolCallContent>> content;
  // Output and input are kept as text, since their structure is up to the individual tool.
  base::RawJSON raw_output;
  base::RawJSON raw_input;
  OptionalToolCallLocations locations;
  std::optional<ToolCallMeta> meta;
  static constexpr auto JsonFields() {
    using T = ToolCall;
    return base::JsonRecord("acp.ToolCall", base::JsonField("toolCallId", &T::tool_call_id),
                            base::JsonField("name", &T::name, base::kOmitEmpty),
                            base::JsonField("title", &T::title),
                            base::JsonField("kind", &T::kind, base::kOmitEmpty),
                            base::JsonField("status", &T::status, base::kOmitEmpty),
                            base::JsonField("content", &T::content, base::kOmitEmpty),
                            base::JsonField("rawOutput", &T::raw_output, base::kOmitEmpty),
                            base::JsonField("rawInput", &T::raw_input, base::kOmitEmpty),
                            base::JsonField("locations", &T::locations, base::kOmitEmpty),
                            base::JsonField("_meta", &T::meta, base::kOmitEmpty));
  }
};

// A partial report, with no member for the kind, which therefore stays as ToolCall gave it. An
// empty name, title or status cannot be told from an absent one, so treat empty as "unchanged"
// when merging. `content` and `locations` have richer types, which do keep absent and empty apart.
struct ToolCallUpdate {
  std::string tool_call_id;
  std::string name;
  std::string title;
  std::string status;
  std::optional<std::vector<ToolCallContent>> content;
  base::RawJSON raw_output;
  base::RawJSON raw_input;
  OptionalToolCallLocations locations;
  std::optional<ToolCallMeta> meta;
  static constexpr auto JsonFields() {
    using T = ToolCallUpdate;
    return base::JsonRecord("acp.ToolCallUpdate", base::JsonField("toolCallId", &T::tool_call_id),
                            base::JsonField("name", &T::name, base::kOmitEmpty),
                            base::JsonField("title", &T::title, base::kOmitEmpty),
                            base::JsonField("status", &T::status, base::kOmitEmpty),
                            base::JsonField("content", &T::content, base::kOmitEmpty),
                            base::JsonField("rawOutput", &T::raw_output, base::kOmitEmpty),
                            base::JsonField("rawInput", &T::raw_input, base::kOmitEmpty),
                            base::JsonField("locations", &T::locations, base::kOmitEmpty),
                            base::JsonField("_meta", &T::meta, base::kOmitEmpty));
  }
};

// One step of a plan. Steps have no id, so entries of two plans can be compared only by content or
// by place in the list.
struct PlanEntry {
  std::string content;
  std::string priority;
  std::string status;
  static constexpr auto JsonFields() {
    using T = PlanEntry;
    return base::JsonRecord("acp.PlanEntry", base::JsonField("content", &T::content),
                            base::JsonField("priority", &T::priority, base::kOmitEmpty),
                            base::JsonField("status", &T::status, base::kOmitEmpty));
  }
};

struct Plan {
  // The key is written even when the optional is empty, as it has no omit flag. Test for a value
  // before iterating: a missing list and a plan without steps are separate states.
  std::optional<std::vector<PlanEntry>> entries;
  static constexpr auto JsonFields() {
    using T = Plan;
    return base::JsonRecord("acp.Plan", base::JsonField("entries", &T::entries));
  }
};

// Public ACP carries the mode in "currentModeId"; "modeId" is the older key.
struct CurrentModeUpdate {
  std::string current_mode_id;
  std::string mode_id;
  // With "currentModeId": "plan" and "modeId": "ask" the result is "plan"; if the first is absent
  // or empty it is "ask", and if both are empty it is an empty string. The result refers to a
  // member, so it must not outlive this object; calling it on a temporary and keeping the
  // reference would leave it dangling.
  const std::string& Mode() const { return current_mode_id.empty() ? mode_id : current_mode_id; }
  static constexpr auto JsonFields() {
    using T = CurrentModeUpdate;
    return base::JsonRecord("acp.CurrentModeUpdate",
                            base::JsonField("currentModeId", &T::current_mode_id, base::kOmitEmpty),
                            base::JsonField("modeId", &T::mode_id, base::kOmitEmpty));
  }
};

// The list can come under either key. Unlike CurrentModeUpdate there is no accessor that picks
// one, so the consumer decides which goes first. Both are optional, so test for presence and not
// for emptiness: an empty list can mean that no commands are left.
struct AvailableCommandsUpdate {
  std::optional<std::vector<AvailableCommand>> commands;
  std::optional<std::vector<AvailableCommand>> available_commands;
  static constexpr auto JsonFields() {
    using T = AvailableCommandsUpdate;
    return base::JsonRecord(
        "acp.AvailableCommandsUpdate", base::JsonField("commands", &T::commands, base::kOmitEmpty),
        base::JsonField("availableCommands", &T::available_commands, base::kOmitEmpty));
  }
};

struct ConfigOptionUpdate {
  // Disengaged means that the update brought no list; an engaged list without items is a list all
  // the same. Unlike the session results, this key is declared without kNullable.
  std::optional<ConfigOptions> config_options;
  static constexpr auto JsonFields() {
    using T = ConfigOptionUpdate;
    return base::JsonRecord("acp.ConfigOptionUpdate",
                            base::JsonField("configOptions", &T::config_options));
  }
};

// Empty text and an absent key look the same here, so an update cannot be read as a request to
// clear the title. The time is kept as the text received and is not parsed or checked.
struct SessionInfoUpdate {
  std::string title;
  std::string updated_at;
  static constexpr auto JsonFields() {
    using T = SessionInfoUpdate;
    return base::JsonRecord("acp.SessionInfoUpdate",
                            base::JsonField("title", &T::title, base::kOmitEmpty),
                            base::JsonField("updatedAt", &T::updated_at, base::kOmitEmpty));
  }
};

struct UsageCost {
  // Plain numbers, so an amount that was not reported reads as 0, the same as one that cost
  // nothing. The total is stored as given and not computed from the parts; `amount` is a separate
  // figure, and nothing here reconciles the two.
  double input_cost = 0, output_cost = 0, cache_read_cost = 0, cache_write_cost = 0,
         reasoning_cost = 0, total_cost = 0, amount = 0;
  std::string currency;
  static constexpr auto JsonFields() {
    using T = UsageCost;
    return base::JsonRecord("acp.UsageCost", base::JsonField("inputCost", &T::input_cost),
                            base::JsonField("outputCost", &T::output_cost),
                            base::JsonField("cacheReadCost", &T::cache_read_cost),
                            base::JsonField("cacheWriteCost", &T::cache_write_cost),
                            base::JsonField("reasoningCost", &T::reasoning_cost),
                            base::JsonField("totalCost", &T::total_cost),
                            base::JsonField("amount", &T::amount),
                            base::JsonField("currency", &T::currency));
  }
};

// The measurements are optional because their zero values mean something: a utilisation of 0 is a
// report, nullopt is none, and is_using_overage has three states. The keys carry no omit flag and
// so are always written.
struct RateLimitReport {
  std::string status;
  std::string rate_limit_type;
  std::optional<double> utilization;
  std::optional<double> resets_at;
  std::string overage_status;
  std::optional<double> overage_resets_at;
  std::optional<bool> is_using_overage;
  static constexpr auto JsonFields() {
    using T = RateLimitReport;
    return base::JsonRecord("acp.RateLimitReport", base::JsonField("status", &T::status),
                            base::JsonField("rateLimitType", &T::rate_limit_type),
                            base::JsonField("utilization", &T::utilization),
                            base::JsonField("resetsAt", &T::resets_at),
                            base::JsonField("overageStatus", &T::overage_status),
                            base::JsonField("overageResetsAt", &T::overage_resets_at),
                            base::JsonField("isUsingOverage", &T::is_using_overage));
  }
};

struct UsageUpdate {
  // Split by key but with the values left as text, so a consumer can pick the one entry it knows
  // and decode that alone, without being disturbed by the rest.
  std::optional<std::map<std::string, base::RawJSON>> meta;
  // Two pairs for the same kind of report, context_used with context_size and used with size, kept
  // apart and not merged here. Check the size for absence and for 0 before dividing by it to get a
  // share.
  std::optional<std::int64_t> context_used, context_size, used, size;
  // Optional as a whole because UsageCost itself cannot say "not reported": its numbers would read
  // as a cost of 0.
  std::optional<UsageCost> cost;
  static constexpr auto JsonFields() {
    using T = UsageUpdate;
    return base::JsonRecord("acp.UsageUpdate", base::JsonField("_meta", &T::meta, base::kOmitEmpty),
                            base::JsonField("contextUsed", &T::context_used),
                            base::JsonField("contextSize", &T::context_size),
                            base::JsonField("used", &T::used), base::JsonField("size", &T::size),
                            base::JsonField("cost", &T::cost, base::kNullable));
  }
};

struct CompactionUpdate {
  std::string compaction_id;
  std::string status;
  // Left as text and omitted when there is none, so that an error given as a string and one given
  // as an object are both accepted.
  base::RawJSON error;
  static constexpr auto JsonFields() {
    using T = CompactionUpdate;
    return base::JsonRecord("acp.CompactionUpdate",
                            base::JsonField("compactionId", &T::compaction_id),
                            base::JsonField("status", &T::status),
                            base::JsonField("error", &T::error, base::kOmitEmpty));
  }
};

// What can be done to a subagent's session. Both start as false, so neither operation is taken as
// offered until the agent says so.
struct NativeSubagentSessionCapabilities {
  bool cancel = false;
  bool close = false;
  static constexpr auto JsonFields() {
    using T = NativeSubagentSessionCapabilities;
    return base::JsonRecord("acp.NativeSubagentSessionCapabilities",
                            base::JsonField("cancel", &T::cancel, base::kOmitEmpty),
                            base::JsonField("close", &T::close, base::kOmitEmpty));
  }
};

struct SubagentSpawnedUpdate {
  // Identifies the subagent's own session, not the one named in the surrounding SessionUpdate.
  // SubagentStateUpdate carries the same id, which is how a state is matched to the subagent it
  // concerns.
  std::string subagent_session_id;
  std::string name;
  std::string task;
  // Held directly and not in an optional, so there is always a value to read, and the key is
  // written even when both flags are false.
  NativeSubagentSessionCapabilities capabilities;
  std::string model;
  static constexpr auto JsonFields() {
    using T = SubagentSpawnedUpdate;
    return base::JsonRecord("acp.SubagentSpawnedUpdate",
                            base::JsonField("subagentSessionId", &T::subagent_session_id),
                            base::JsonField("name", &T::name), base::JsonField("task", &T::task),
                            base::JsonField("capabilities", &T::capabilities),
                            base::JsonField("model", &T::model, base::kOmitEmpty));
  }
};

// Refers to a subagent by id alone and repeats neither its name nor its task; whoever shows them
// has to remember them from SubagentSpawnedUpdate.
struct SubagentStateUpdate {
  std::string subagent_session_id;
  std::string state;
  std::string output;
  static constexpr auto JsonFields() {
    using T = SubagentStateUpdate;
    return base::JsonRecord("acp.SubagentStateUpdate",
                            base::JsonField("subagentSessionId", &T::subagent_session_id),
                            base::JsonField("state", &T::state),
                            base::JsonField("output", &T::output, base::kOmitEmpty));
  }
};

// ---- agent requests ----

struct ReadTextFileParams {
  std::string session_id;
  std::string path;
  // 0 stands for "not given", here and in `limit`, because of the omit flag. A handler must not
  // take a limit of 0 as a wish for no lines: an absent key looks just the same.
  std::int64_t line = 0;
  std::int64_t limit = 0;
  static constexpr auto JsonFields() {
    using T = ReadTextFileParams;
    return base::JsonRecord("acp.ReadTextFileParams", base::JsonField("sessionId", &T::session_id),
                            base::JsonField("path", &T::path),
                            base::JsonField("line", &T::line, base::kOmitEmpty),
                            base::JsonField("limit", &T::limit, base::kOmitEmpty));
  }
};

struct ReadTextFileResult {
  // Written even when empty, so reading an empty file yields {"content": ""} and not an object
  // without the key.
  std::string content;
  static constexpr auto JsonFields() {
    using T = ReadTextFileResult;
    return base::JsonRecord("acp.ReadTextFileResult", base::JsonField("content", &T::content));
  }
};

struct WriteTextFileParams {
  std::string session_id;
  std::string path;
  // Has no omit flag, so empty text still travels; it asks for an empty file and is not a missing
  // argument.
  std::string content;
  static constexpr auto JsonFields() {
    using T = WriteTextFileParams;
    return base::JsonRecord("acp.WriteTextFileParams", base::JsonField("sessionId", &T::session_id),
                            base::JsonField("path", &T::path), base::JsonField("content", &T::content));
  }
};

struct CreateTerminalParams {
  // Omitted when empty, unlike the session id of the other requests in this section, so a handler
  // has to be ready for a request that names no session.
  std::string session_id;
  std::string command;
  // Separate from `command`, one element for each argument, so an argument with spaces needs no
  // quoting to stay in one piece.
  std::optional<std::vector<std::string>> args;
  std::string cwd;
  std::optional<std::vector<EnvVariable>> env;
  // 0 and an absent key are the same here, so a handler has to read 0 as "no limit requested" and
  // not as "keep no output".
  std::int64_t output_byte_limit = 0;
  static constexpr auto JsonFields() {
    using T = CreateTerminalParams;
    return base::JsonRecord(
        "acp.CreateTerminalParams", base::JsonField("sessionId", &T::session_id, base::kOmitEmpty),
        base::JsonField("command", &T::command), base::JsonField("args", &T::args, base::kOmitEmpty),
        base::JsonField("cwd", &T::cwd, base::kOmitEmpty),
        base::JsonField("env", &T::env, base::kOmitEmpty),
        base::JsonField("outputByteLimit", &T::output_byte_limit, base::kOmitEmpty));
  }
};

struct CreateTerminalResult {
  // The handle for the terminal from here on: the requests that use TerminalParams send it back,
  // and ToolCallContent::terminal_id can point to it.
  std::string terminal_id;
  static constexpr auto JsonFields() {
    using T = CreateTerminalResult;
    return base::JsonRecord("acp.CreateTerminalResult",
                            base::JsonField("terminalId", &T::terminal_id));
  }
};

// terminal/output, terminal/wait_for_exit, terminal/kill, terminal/release.
struct TerminalParams {
  // Shared by four requests through the aliases below, which are one type; the method name alone
  // tells a kill from a release. A field added here appears in each of them.
  std::string session_id;
  std::string terminal_id;
  static constexpr auto JsonFields() {
    using T = TerminalParams;
    return base::JsonRecord("acp.TerminalParams", base::JsonField("sessionId", &T::session_id),
                            base::JsonField("terminalId", &T::terminal_id));
  }
};
using TerminalOutputParams = TerminalParams;
using TerminalWaitParams = TerminalParams;
using TerminalKillParams = TerminalParams;
using TerminalReleaseParams = TerminalParams;

struct ExitStatus {
  // 0 is also the starting value, so it does not prove success by itself. Look at `signal` first:
  // a process ended by a signal may have no exit code to report.
  std::int64_t exit_code = 0;
  std::string signal;
  static constexpr auto JsonFields() {
    using T = ExitStatus;
    return base::JsonRecord("acp.ExitStatus", base::JsonField("exitCode", &T::exit_code),
                            base::JsonField("signal", &T::signal, base::kOmitEmpty));
  }
};

struct TerminalOutputResult {
  std::string output;
  bool truncated = false;
  // Absent differs from an ExitStatus holding 0: without it no exit has been reported, with it the
  // command has ended. Do not replace a missing status with a default one.
  std::optional<ExitStatus> exit_status;
  static constexpr auto JsonFields() {
    using T = TerminalOutputResult;
    return base::JsonRecord("acp.TerminalOutputResult", base::JsonField("output", &T::output),
                            base::JsonField("truncated", &T::truncated),
                            base::JsonField("exitStatus", &T::exit_status, base::kNullable));
  }
};

// The same two keys as ExitStatus, but at the top level of the result and not under "exitStatus".
// The types are separate, so a change to one has to be repeated in the other.
struct TerminalWaitResult {
  std::int64_t exit_code = 0;
  std::string signal;
  static constexpr auto JsonFields() {
    using T = TerminalWaitResult;
    return base::JsonRecord("acp.TerminalWaitResult", base::JsonField("exitCode", &T::exit_code),
                            base::JsonField("signal", &T::signal, base::kOmitEmpty));
  }
};

struct PermissionOption {
  // The value that goes back in PermissionOutcome::option_id when this option is chosen; the name
  // is the label for the user.
  std::string option_id;
  std::string name;
  std::string kind;
  static constexpr auto JsonFields() {
    using T = PermissionOption;
    return base::JsonRecord("acp.PermissionOption", base::JsonField("optionId", &T::option_id),
                            base::JsonField("name", &T::name),
                            base::JsonField("kind", &T::kind, base::kOmitEmpty));
  }
};

struct PermissionOutcome {
  std::string outcome;
  std::string option_id;  // always written, empty for "cancelled"
  static constexpr auto JsonFields() {
    using T = PermissionOutcome;
    return base::JsonRecord("acp.PermissionOutcome", base::JsonField("outcome", &T::outcome),
                            base::JsonField("optionId", &T::option_id));
  }
};

// The wrapper makes the key appear twice, as the protocol expects: {"outcome": {"outcome":
// "selected", "optionId": "allow"}}. Removing the seemingly needless layer would change the
// message.
struct RequestPermissionResult {
  PermissionOutcome outcome;
  static constexpr auto JsonFields() {
    using T = RequestPermissionResult;
    return base::JsonRecord("acp.RequestPermissionResult", base::JsonField("outcome", &T::outcome));
  }
};

// The texts are plain strings and are written even when empty, so they cannot say that a side is
// missing. The two flags do that: an empty old_content with is_new_file set is a new file, without
// it an existing empty one.
struct DiffContext {
  std::string file_path;
  std::string old_content;
  std::string new_content;
  bool is_new_file = false;
  bool is_delete = false;
  static constexpr auto JsonFields() {
    using T = DiffContext;
    return base::JsonRecord("acp.DiffContext", base::JsonField("filePath", &T::file_path),
                            base::JsonField("oldContent", &T::old_content),
                            base::JsonField("newContent", &T::new_content),
                            base::JsonField("isNewFile", &T::is_new_file, base::kOmitEmpty),
                            base::JsonField("isDelete", &T::is_delete, base::kOmitEmpty));
  }
};

// The tool call of a permission request. The members after `locations`
// never travel.
struct ToolCallInfo {
  std::string tool_call_id;
  std::string name;
  std::string title;
  std::string kind;
  std::string status;
  std::optional<std::vector<ToolCallContent>> content;
  base::RawJSON raw_input;
  OptionalToolCallLocations locations;
  // This member and the two after it are missing from the table below, so decoding leaves them
  // empty and encoding drops them. They are for local code to fill in after decoding, and they are
  // lost if the struct is passed on as JSON.
  std::string parent_tool_call_id;
  std::string mcp_server_name;
  std::string mcp_tool_name;
  static constexpr auto JsonFields() {
    using T = ToolCallInfo;
    return base::JsonRecord("acp.ToolCallInfo", base::JsonField("toolCallId", &T::tool_call_id),
                            base::JsonField("name", &T::name, base::kOmitEmpty),
                            base::JsonField("title", &T::title),
                            base::JsonField("kind", &T::kind, base::kOmitEmpty),
                            base::JsonField("status", &T::status, base::kOmitEmpty),
                            base::JsonField("content", &T::content, base::kOmitEmpty),
                            base::JsonField("rawInput", &T::raw_input, base::kOmitEmpty),
                            base::JsonField("locations", &T::locations, base::kOmitEmpty));
  }
};

struct RequestPermissionParams {
  std::string session_id;
  // The choices offered to the user; the answer names one of them by its option_id. Test the
  // optional before iterating, as the list may be missing altogether.
  std::optional<std::vector<PermissionOption>> options;
  std::optional<ToolCallInfo> tool_call;
  std::optional<DiffContext> diff;
  static constexpr auto JsonFields() {
    using T = RequestPermissionParams;
    return base::JsonRecord("acp.RequestPermissionParams",
                            base::JsonField("sessionId", &T::session_id),
                            base::JsonField("options", &T::options),
                            base::JsonField("toolCall", &T::tool_call, base::kNullable),
                            base::JsonField("diff", &T::diff, base::kNullable));
  }
};

// The MCP server and tool named by a tool's raw input ("server_name" or
// "server", "tool_name" or "tool", trimmed); nullopt unless both are there.
struct MCPToolApproval {
  // {"server": " files ", "tool": "read"} gives "files" and "read", while {"server_name": "files"}
  // alone gives no result. A caller that has a value can therefore rely on both names.
  std::string server_name;
  std::string tool_name;
};
// Works on the raw text, as the input's shape belongs to the tool. nullopt is an ordinary answer
// for an input that does not name both parts, so callers need another way to describe the tool.
std::optional<MCPToolApproval> ExtractMCPToolApprovalFromRawInput(const base::RawJSON& raw_input);

}  // namespace kelvara::acp

// Codecs of the members with their own rules.
namespace kelvara::base {

// A specialisation has to be declared in a namespace that encloses the primary template, which is
// why acp is closed and base reopened. It must also be visible before the first use that would
// instantiate the codec, so these declarations belong in this header with the types; moving them
// to a source file would let other files pick up the general template.
template <>
struct JsonCodec<acp::SessionCapability> {
  static constexpr std::string_view kGoName = "acp.SessionCapability";
  static Status Write(JsonWriter& w, const acp::SessionCapability& v);
  static Status Read(JsonNodeRef v, acp::SessionCapability& out);
  // Decides whether a kOmitEmpty field of this type is left out. The specialisations that have
  // such a function are those whose types are used with that flag; the others do without it.
  static bool IsEmpty(const acp::SessionCapability& v) { return !v.present; }
};

// Needed because the keys to write depend on the server's type, which a fixed JsonFields table
// cannot express.
template <>
struct JsonCodec<acp::MCPServerConfig> {
  static constexpr std::string_view kGoName = "acp.MCPServerConfig";
  static Status Write(JsonWriter& w, const acp::MCPServerConfig& v);
  static Status Read(JsonNodeRef v, acp::MCPServerConfig& out);
};

// Handles the list as a whole, which is where an empty list becomes [] and not null; the entries
// have the codec above.
template <>
struct JsonCodec<acp::MCPServers> {
  static constexpr std::string_view kGoName = "acp.MCPServers";
  static Status Write(JsonWriter& w, const acp::MCPServers& v);
  static Status Read(JsonNodeRef v, acp::MCPServers& out);
};

// Reduces two JSON kinds to one text. Writing has just that text to go on, since the option's type
// is in the enclosing ConfigOption and is not passed in.
template <>
struct JsonCodec<acp::ConfigValueText> {
  static constexpr std::string_view kGoName = "acp.ConfigValueText";
  static Status Write(JsonWriter& w, const acp::ConfigValueText& v);
  static Status Read(JsonNodeRef v, acp::ConfigValueText& out);
};

// Flattening is one-way: groups are gone after Read, so Write has no group names from which to
// restore them.
template <>
struct JsonCodec<acp::ConfigOptionValues> {
  static constexpr std::string_view kGoName = "acp.ConfigOptionValues";
  static Status Write(JsonWriter& w, const acp::ConfigOptionValues& v);
  static Status Read(JsonNodeRef v, acp::ConfigOptionValues& out);
};

// The skipping of bad entries is tied to this type. A plain std::vector<ConfigOption> in a new
// message would not go through this codec and so would not get that tolerance.
template <>
struct JsonCodec<acp::ConfigOptions> {
  static constexpr std::string_view kGoName = "acp.ConfigOptions";
  static Status Write(JsonWriter& w, const acp::ConfigOptions& v);
  static Status Read(JsonNodeRef v, acp::ConfigOptions& out);
};

template <>
struct JsonCodec<acp::CommandInput> {
  static constexpr std::string_view kGoName = "acp.CommandInput";
  static Status Write(JsonWriter& w, const acp::CommandInput& v);
  static Status Read(JsonNodeRef v, acp::CommandInput& out);
  // An input that was dropped while decoding counts as empty, so writing the command again omits
  // "input" and does not repeat the text that was not understood.
  static bool IsEmpty(const acp::CommandInput& v) { return !v.value.has_value(); }
};

// A codec of its own is needed because a plain vector cannot keep "absent", null and [] apart.
template <>
struct JsonCodec<acp::OptionalToolCallLocations> {
  static constexpr std::string_view kGoName = "acp.OptionalToolCallLocations";
  static Status Write(JsonWriter& w, const acp::OptionalToolCallLocations& v);
  static Status Read(JsonNodeRef v, acp::OptionalToolCallLocations& out);
  // Not reported counts as empty, and so does a reported list without entries; a reported null
  // does not, so the clearing is still sent. For example, set = true with null = true gives false,
  // and set = true with no entries gives true. An empty list is thus left out on writing, although
  // it can be told from an absent one in memory.
  static bool IsEmpty(const acp::OptionalToolCallLocations& v) {
    return !v.set || (!v.null && v.value.empty());
  }
};

}  // namespace kelvara::base
