/*
 * Answers the in-chat command requests of one chat: a listing of its commands, or a run of one
 * tool whose result comes back as JSON. Serve picks the route and checks the HTTP method before
 * handing over to List or Run. Both look tools up by name in a map that DefinitionsOf builds from
 * the bundle. Run makes its checks in a fixed order, asks the turn's local runner first if there
 * is one, and goes to the engine callback only when that runner declines; either result passes
 * through Answer. No state is kept between requests, and a null bundle or turn has its own defined
 * answer.
 */
#include "runnertool/kelvaracommand/routes.h"

#include <map>
#include <utility>

#include "base/json_value.h"

namespace kelvara::kelvaracommand {

namespace {

// What one raw product-tool definition is read as.
struct Definition {
  std::string name;
  std::string description;
  base::RawJSON input_schema;
  base::RawJSON output_schema;
  static constexpr auto JsonFields() {
    using T = Definition;
    return base::JsonRecord("kelvaracommand.definition", base::JsonField("name", &T::name),
                            base::JsonField("description", &T::description),
                            base::JsonField("inputSchema", &T::input_schema),
                            base::JsonField("outputSchema", &T::output_schema));
  }
};

struct ListedCommand {
  // Optional so that a command whose path is null is listed with "path":null and not with an empty
  // list.
  std::optional<std::vector<std::string>> path;
  std::string tool;
  std::string description;
  base::RawJSON input_schema;
  base::RawJSON output_schema;
  std::vector<std::string> positional;
  // The ordered map writes flags sorted by key, whatever order the bundle had: z, a comes out as
  // a, z.
  std::map<std::string, std::string> flags;
  std::map<std::string, base::RawJSON> fixed;
  static constexpr auto JsonFields() {
    using T = ListedCommand;
    return base::JsonRecord("kelvaracommand.listedCommand", base::JsonField("path", &T::path),
                            base::JsonField("tool", &T::tool),
                            base::JsonField("description", &T::description),
                            base::JsonField("inputSchema", &T::input_schema),
                            base::JsonField("outputSchema", &T::output_schema, base::kOmitEmpty),
                            base::JsonField("positional", &T::positional, base::kOmitEmpty),
                            base::JsonField("flags", &T::flags, base::kOmitEmpty),
                            base::JsonField("fixed", &T::fixed, base::kOmitEmpty));
  }
};

struct CommandCatalogue {
  // Written as [] when there is none.
  std::optional<std::vector<ListedCommand>> commands = std::vector<ListedCommand>();
  // Has no kOmitEmpty, so a chat without tools still gets "instructions":"" in its listing.
  std::string instructions;
  static constexpr auto JsonFields() {
    using T = CommandCatalogue;
    return base::JsonRecord("kelvaracommand.catalogue", base::JsonField("commands", &T::commands),
                            base::JsonField("instructions", &T::instructions));
  }
};

struct OutputAnswer {
  base::RawJSON output;
  static constexpr auto JsonFields() {
    using T = OutputAnswer;
    return base::JsonRecord("kelvaracommand.outputAnswer", base::JsonField("output", &T::output));
  }
};
struct ErrorAnswer {
  std::string error;
  static constexpr auto JsonFields() {
    using T = ErrorAnswer;
    return base::JsonRecord("kelvaracommand.errorAnswer", base::JsonField("error", &T::error));
  }
};

constexpr std::string_view kNoTurn =
    "There is no turn running in this chat: the kelvara command works only while the agent is "
    "working.";
constexpr std::string_view kInvalidAnswer = "The answer to the command is invalid.";
constexpr std::string_view kCouldNotRun = "The command could not be run: ";

template <typename T>
Response Write(int status, const T& answer) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  auto body = base::Encode(answer);
  // An answer that does not encode (an engine output that is not JSON) is
  // sent as an empty body, the way a failed write would leave it.
  if (body) r.body = std::move(*body) + "\n";
  return r;
}

Response Error(int status, std::string text) { return Write(status, ErrorAnswer{std::move(text)}); }

// A 405 answer has to name the permitted method in its Allow header, which plain Error does not
// set.
Response Refuse(int status, std::string_view allow, std::string text) {
  Response r = Error(status, std::move(text));
  r.headers.emplace_back("Allow", std::string(allow));
  return r;
}

// Each listing and run reads the definitions afresh; a later one of the
// same name wins.
std::map<std::string, Definition> DefinitionsOf(const runnerproto::KelvaraTools& bundle) {
  std::map<std::string, Definition> out;
  // Without definitions the map is empty, so List shows no commands and Run answers 404 for each
  // tool name.
  if (!bundle.definitions.has_value()) return out;
  for (const auto& raw : *bundle.definitions) {
    auto def = base::Decode<Definition>(raw.text);
    // An entry that does not decode, such as [1], or that has no name is skipped alone; the rest
    // stay usable. This also means an empty tool name is never found.
    if (!def || def->name.empty()) continue;
    // The key is a separate copy because the Definition moved in beside it keeps its own name.
    std::string name = def->name;
    out.insert_or_assign(std::move(name), std::move(*def));
  }
  return out;
}

CommandCatalogue List(const runnerproto::KelvaraTools* bundle) {
  CommandCatalogue doc;
  if (bundle == nullptr) return doc;
  // Set before the commands check, so a bundle with no commands still passes on its instructions.
  doc.instructions = bundle->instructions;
  if (!bundle->commands.has_value()) return doc;
  const auto defs = DefinitionsOf(*bundle);
  // The listing keeps the bundle's command order, and two commands for the same tool give two
  // entries.
  for (const auto& command : *bundle->commands) {
    auto it = defs.find(command.tool);
    // A command naming a tool without a definition has no description or schema to show, so it is
    // left out.
    if (it == defs.end()) continue;
    ListedCommand listed;
    listed.path = command.path;
    listed.tool = command.tool;
    listed.description = it->second.description;
    listed.input_schema = it->second.input_schema;
    listed.output_schema = it->second.output_schema;
    listed.positional = command.positional;
    listed.flags = command.flags;
    listed.fixed = command.fixed;
    doc.commands->push_back(std::move(listed));
  }
  return doc;
}

// Exactly one of output and error must be set. With both, true == true gives 502; with neither,
// false == false does the same. An error alone is the tool's own refusal and stays 200.
Response Answer(const runnerproto::CommandResult& result) {
  const bool has_output = !result.output.empty();
  const bool has_error = !result.error.empty();
  if (has_output == has_error) return Error(502, std::string(kInvalidAnswer));
  if (has_error) return Error(200, result.error);
  return Write(200, OutputAnswer{result.output});
}

Response Run(const Request& request, const runnerproto::KelvaraTools* bundle, const Turn* turn,
             std::string_view tool) {
  // The checks run from turn to bundle to tool to body, and the first failure decides the status.
  // With no turn, an unknown tool and the body "[", the answer is 409, not 404 or 400.
  if (turn == nullptr || turn->context.Done()) return Error(409, std::string(kNoTurn));
  if (bundle == nullptr) return Error(404, "This chat has no kelvara tools.");
  // Looks in the definitions and not in the commands, so a tool that the listing does not show can
  // still be run.
  if (!DefinitionsOf(*bundle).contains(std::string(tool))) {
    return Error(404, "This chat has no kelvara tool named " + std::string(tool) +
                          ". Run `kelvara` to list its commands.");
  }
  // A body of exactly 4194304 bytes passes; one byte more is refused before parsing.
  if (!request.body.has_value() || request.body->size() > kMaxBodyBytes) {
    return Error(400, "A command's arguments are one JSON object.");
  }
  // Parsed only to check that it is one object; the original text is what gets forwarded.
  auto parsed = base::JsonValue::Parse(*request.body);
  if (!parsed || !parsed->IsObject()) return Error(400, "A command's arguments are one JSON object.");
  const std::string& input = *request.body;

  // The run ends with the turn, or when the client goes away.
  auto [ctx, cancel] = base::WithCancel(turn->context);
  // The callback holds its own copy of cancel, so it does not refer to this function's locals.
  auto stop_watch = base::AfterFunc(request.context, [cancel = cancel] { cancel(); });
  // Covers each return below: it first detaches the client watch, then ends the run's context.
  // Declared after the two objects it refers to, it is destroyed before them.
  struct Cleanup {
    std::function<bool()>& stop;
    base::CancelFunc& cancel;
    ~Cleanup() {
      stop();
      cancel();
    }
  } cleanup{stop_watch, cancel};

  if (turn->local) {
    auto local = turn->local(ctx, tool, input);
    // A local failure ends the run here; the engine is not tried as a fallback.
    if (!local) return Error(502, std::string(kCouldNotRun) + local.error().Text());
    if (local->has_value()) return Answer(**local);
  }
  // Checked only now, because a turn whose local runner answers needs no engine callback.
  if (turn->callback == nullptr) return Error(502, std::string(kCouldNotRun) + "no engine callback");

  runnerproto::ToolExecuteRequest call;
  // Asks for the command form of the result; an answer without command_result is refused below.
  call.result_format = std::string(runnerproto::kToolResultFormatCommand);
  call.catalogue_digest = bundle->catalogue_digest;
  call.scope = turn->scope;
  call.chat_id = turn->scope.chat_id;
  call.tool_name = std::string(tool);
  call.tool_input = base::RawJSON(input);
  runnerproto::ToolExecuteResult result;
  auto st = turn->callback->Call(ctx, runnerproto::kMethodToolExecute, call, &result);
  if (!st) {
    // The same error means different things: if the run's context has ended, through the turn or
    // the client, the answer is 409, otherwise the engine failed and it is 502.
    if (ctx.Done()) return Error(409, "The agent's turn has ended, so the command did not finish.");
    return Error(502, std::string(kCouldNotRun) + st.error().Text());
  }
  if (!result.command_result.has_value()) {
    return Error(502, "The Engine's answer to the command is invalid.");
  }
  return Answer(*result.command_result);
}

}  // namespace

Response Serve(const Request& request, const runnerproto::KelvaraTools* bundle, const Turn* turn,
               std::string_view route) {
  constexpr std::string_view kCommands = "commands";
  if (route == kCommands) {
    if (request.method != "GET") return Refuse(405, "GET", "List the commands with GET.");
    return Write(200, List(bundle));
  }
  if (route.starts_with("commands/")) {
    if (request.method != "POST") return Refuse(405, "POST", "Run a command with POST.");
    // Skips the 8 letters of "commands" and the slash, so "commands/post" gives "post" and
    // "commands/" gives an empty name, which Run answers with 404.
    return Run(request, bundle, turn, route.substr(kCommands.size() + 1));
  }
  return Error(404, "Unknown kelvara command route.");
}

}  // namespace kelvara::kelvaracommand
