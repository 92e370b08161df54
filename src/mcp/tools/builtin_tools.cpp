/*
 * Holds the names, kinds, descriptions and input schemas of the built-in tools and registers each
 * with its handler. The table and the handler array inside RegisterAllTools are parallel: entry i
 * of one belongs to entry i of the other, and the loop joins them into one registration. The
 * schemas are constant text, and nothing here checks a call against them, so the limits they state
 * have to agree with what the handlers do. The file tools share one path validator, and the two
 * tools that ask the user share one pending store and notifier.
 */
#include "mcp/tools/builtin_tools.h"

#include <string>
#include <utility>

#include "mcp/tools/handlers.h"
#include "mcp/tools/web_search.h"

namespace kelvara::tools {
namespace {

// The input schemas, as JSON text in the key order the model is shown.
constexpr std::string_view kReadFileSchema =
    R"j({"type":"object","properties":{)j"
    R"j("path":{"type":"string","description":"Workspace-relative path to an existing text file. An absolute path can name a workspace file or a file attached to this chat."},)j"
    R"j("start_line":{"type":"integer","description":"First line to read, using 1-indexed line numbers. Omit or use 0 to start at the beginning.","minimum":1},)j"
    R"j("end_line":{"type":"integer","description":"Last line to read, using 1-indexed line numbers. Use 0 or omit to read to the end of the file.","minimum":0})j"
    R"j(},"required":["path"],"additionalProperties":false})j";

// The pieces are joined at compile time with nothing between them, so each property but the last
// must bring its own trailing comma. A missing or extra one still compiles and just yields broken
// JSON.
constexpr std::string_view kWriteFileSchema =
    R"j({"type":"object","properties":{)j"
    R"j("path":{"type":"string","description":"Workspace-relative file path to create or fully replace. Absolute paths are accepted only when they remain inside the resolved workspace."},)j"
    R"j("content":{"type":"string","description":"Complete file content to write."},)j"
    R"j("create_directories":{"type":"boolean","description":"Create missing parent directories before writing. When false, writing fails if parent directories do not already exist.","default":false})j"
    R"j(},"required":["path","content"],"additionalProperties":false})j";

// The items object closes with its own required list before minItems, which belongs to the edits
// array. Keep that nesting when adding a field: one placed after the inner closing brace would
// describe the array, not a single edit.
constexpr std::string_view kEditFileSchema =
    R"j({"type":"object","properties":{)j"
    R"j("path":{"type":"string","description":"Workspace-relative path to an existing file. Absolute paths are accepted only when they remain inside the resolved workspace."},)j"
    R"j("edits":{"type":"array","description":"One or more exact replacements matched against the original file. Merge nearby changes into one edit.","items":{"type":"object","properties":{)j"
    R"j("old_text":{"type":"string","description":"Exact unique text from the original file. Must not be empty and must appear exactly once."},)j"
    R"j("new_text":{"type":"string","description":"Replacement text."})j"
    R"j(},"required":["old_text","new_text"],"additionalProperties":false},"minItems":1})j"
    R"j(},"required":["path","edits"],"additionalProperties":false})j";

// Has no required list, so an empty object is a complete call. That suits the registry, which
// hands blank or null arguments to a handler as "{}"; path then stands for the workspace root.
constexpr std::string_view kListFilesSchema =
    R"j({"type":"object","properties":{)j"
    R"j("path":{"type":"string","description":"Workspace-relative directory path to list. Defaults to the workspace root. Absolute paths are accepted only when they remain inside the resolved workspace.","default":"."},)j"
    R"j("pattern":{"type":"string","description":"Optional glob pattern matched against file or directory names, such as '*.go' or '*.md'."},)j"
    R"j("recursive":{"type":"boolean","description":"Whether to include files from subdirectories. Recursive output is capped by the tool's result limit.","default":false})j"
    R"j(},"additionalProperties":false})j";

// Just the pattern is required. The result limit is given both as a default of 100 and as a range
// of 1 to 1000, so a new limit means editing the numbers here as well as the handler.
constexpr std::string_view kSearchFilesSchema =
    R"j({"type":"object","properties":{)j"
    R"j("pattern":{"type":"string","description":"Regular expression pattern to search for in UTF-8 text files."},)j"
    R"j("path":{"type":"string","description":"Workspace-relative directory to search. Defaults to the workspace root. Absolute paths are accepted only when they remain inside the resolved workspace.","default":"."},)j"
    R"j("file_pattern":{"type":"string","description":"Optional glob pattern matched against file names, such as '*.go' or '*.tsx'."},)j"
    R"j("max_results":{"type":"integer","description":"Maximum number of matching lines to return. Results are truncated when this limit is reached.","default":100,"minimum":1,"maximum":1000})j"
    R"j(},"required":["pattern"],"additionalProperties":false})j";

// The default of 60 and the cap of 600 appear twice, once in the prose and once as schema keys.
// Change both together, or the model is told two different things.
constexpr std::string_view kExecuteCommandSchema =
    R"j({"type":"object","properties":{)j"
    R"j("command":{"type":"string","description":"Shell command to execute. Prefer project-local inspection, test, lint, or build commands."},)j"
    R"j("working_directory":{"type":"string","description":"Workspace-relative directory where the command should run. Defaults to the resolved workspace root. Absolute paths are accepted only when they remain inside the resolved workspace."},)j"
    R"j("timeout_seconds":{"type":"integer","description":"Command timeout in seconds. Defaults to 60 and is capped at 600.","default":60,"minimum":1,"maximum":600})j"
    R"j(},"required":["command"],"additionalProperties":false})j";

// Mirrors HumanApproval: action and reason are the fields it refuses to do without, and
// approve/deny is the pair it fills in when no options come. The default of 300 and minimum of 10
// match ApprovalTimeout, which turns 0 into 300 and 3 into 10. The j delimiter in the raw strings
// matters here, because the text after "approve/deny" contains a closing parenthesis followed by a
// quote, which would end a plain raw string early.
constexpr std::string_view kHumanApprovalSchema =
    R"j({"type":"object","properties":{)j"
    R"j("action":{"type":"string","description":"Description of the action requiring approval"},)j"
    R"j("reason":{"type":"string","description":"Why approval is needed"},)j"
    R"j("options":{"type":"array","description":"Available options (default: approve/deny)","items":{"type":"object","properties":{)j"
    R"j("id":{"type":"string"},"label":{"type":"string"},"description":{"type":"string"})j"
    R"j(},"required":["id","label"]}},)j"
    R"j("default_option":{"type":"string","description":"Option to use on timeout"},)j"
    R"j("timeout_seconds":{"type":"integer","description":"Timeout before default is applied","default":300,"minimum":10})j"
    R"j(},"required":["action","reason"]})j";

// The minItems of 1 matches OptionsSelector, which refuses a missing or empty list. With
// allow_multiple left at false, an answer with two ids is turned down there. Options may also
// carry pros and cons, which the approval schema does not have.
constexpr std::string_view kOptionsSelectorSchema =
    R"j({"type":"object","properties":{)j"
    R"j("title":{"type":"string","description":"Title of the selection"},)j"
    R"j("description":{"type":"string","description":"Description or context for the selection"},)j"
    R"j("options":{"type":"array","description":"Available options","items":{"type":"object","properties":{)j"
    R"j("id":{"type":"string"},"label":{"type":"string"},"description":{"type":"string"},)j"
    R"j("pros":{"type":"array","items":{"type":"string"}},"cons":{"type":"array","items":{"type":"string"}})j"
    R"j(},"required":["id","label"]},"minItems":1},)j"
    R"j("allow_multiple":{"type":"boolean","description":"Allow selecting multiple options","default":false},)j"
    R"j("recommendation":{"type":"string","description":"Recommended option ID"})j"
    R"j(},"required":["title","options"]})j";

// The ceiling of 120 seconds is given in the description alone, with no maximum key, so a value
// such as 500 still fits the schema. The default size of 102400 bytes is 100 times 1024.
constexpr std::string_view kFetchURLSchema =
    R"j({"type":"object","properties":{)j"
    R"j("url":{"type":"string","description":"URL to fetch (must be http:// or https://)"},)j"
    R"j("timeout_seconds":{"type":"integer","description":"Request timeout in seconds (default: 30, max: 120)","default":30},)j"
    R"j("max_size":{"type":"integer","description":"Maximum content size in bytes to return (default: 102400)","default":102400})j"
    R"j(},"required":["url"]})j";

// As with fetch_url, the upper limit is given in words: 20 is in the description, while the
// schema's own keys set just the type and the default of 8.
constexpr std::string_view kWebSearchSchema =
    R"j({"type":"object","properties":{)j"
    R"j("query":{"type":"string","description":"Search query"},)j"
    R"j("num_results":{"type":"integer","description":"Number of results to return (default: 8, max: 20)","default":8})j"
    R"j(},"required":["query"]})j";

// One row of the table below. The fields are views of string literals, which last for the whole
// program, so a row owns nothing and the table can be constexpr.
struct Definition {
  std::string_view name;
  // More than a label: the registry's front-end check looks at the kind as well as the name, and
  // human_approval registered as "read" does not pass it.
  std::string_view kind;
  std::string_view description;
  std::string_view schema;
};

// The order of the rows is part of the contract with the handler array in RegisterAllTools: row 0,
// read_file, goes with ReadFileHandler, and row 6, human_approval, with HumanApprovalHandler. Add,
// move or remove a row in both places at once. Names must be unique, because the registry refuses
// a second tool with the same name.
constexpr Definition kDefinitions[] = {
    {"read_file", mcp::kToolKindRead,
     "Read a UTF-8 text file from the workspace or an attached file path. Use start_line/end_line "
     "for large files. If output is partial, continue reading later ranges.",
     kReadFileSchema},
    {"write_file", mcp::kToolKindEdit,
     "Create a new file or intentionally replace an entire file inside the resolved workspace. Do "
     "not use for small edits to existing files once edit_file is available.",
     kWriteFileSchema},
    {"edit_file", mcp::kToolKindEdit,
     "Make one or more exact text replacements in an existing UTF-8 file inside the resolved "
     "workspace. Use this for focused code changes; each old_text must match exactly once.",
     kEditFileSchema},
    {"list_files", mcp::kToolKindRead,
     "List files and directories inside the resolved workspace. Use this before guessing paths; "
     "optionally filter by glob pattern or recurse.",
     kListFilesSchema},
    {"search_files", mcp::kToolKindSearch,
     "Search file contents inside the resolved workspace. Prefer this for code discovery; use "
     "literal patterns when regex is unnecessary.",
     kSearchFilesSchema},
    {"execute_command", mcp::kToolKindExecute,
     "Run a shell command inside the resolved workspace or a validated subdirectory. Use for "
     "inspection and verification; avoid destructive commands unless explicitly requested.",
     kExecuteCommandSchema},
    {"human_approval", mcp::kToolKindOther,
     "Request human approval for an action. Blocks until the user responds or timeout is reached.",
     kHumanApprovalSchema},
    {"options_selector", mcp::kToolKindOther,
     "Present options to the user and wait for their selection. Supports single or multiple "
     "selection.",
     kOptionsSelectorSchema},
    {"fetch_url", mcp::kToolKindFetch,
     "Fetch content from a URL and return as markdown/text. Supports HTML pages (converted to "
     "markdown), plain text, and markdown. Use this to read documentation, articles, or web pages.",
     kFetchURLSchema},
    {"web_search", mcp::kToolKindWebSearch,
     "Search the web for information. Returns titles, URLs, and snippets from search results. Use "
     "this when you need to find current information, documentation, or answers that may be "
     "beyond your training data.",
     kWebSearchSchema},
};

}  // namespace

// Builds the handlers, then registers them in table order and stops at the first refusal. Tools
// registered before that point stay in the registry, as nothing is rolled back. A second call on
// the same registry therefore fails at read_file, with "tool already registered". The notifier may
// be null, which the two tools that use it allow for. The pending store has to be the one through
// which answers are delivered, or a question would wait in vain.
base::Status RegisterAllTools(mcp::ToolRegistry& registry,
                              std::shared_ptr<const PathValidator> validator,
                              std::shared_ptr<PendingRequestStore> pending,
                              std::shared_ptr<FrontendNotifier> notifier) {
  // Chosen once per registration, not per search, so a later change in what this would pick does
  // not reach tools that are already registered.
  std::shared_ptr<const SearchProvider> provider = ResolveSearchProvider();
  // Same order as kDefinitions. A handler in the wrong place would still compile, since the
  // entries all have one type, and a tool would then run another tool's code.
  const mcp::ToolHandler handlers[] = {
      ReadFileHandler(validator),
      WriteFileHandler(validator),
      EditFileHandler(validator),
      ListFilesHandler(validator),
      SearchFilesHandler(validator),
      ExecuteCommandHandler(validator),
      HumanApprovalHandler(pending, notifier),
      OptionsSelectorHandler(pending, notifier),
      FetchURLHandler(),
      WebSearchHandler(provider),
  };
  // Catches a row added on one side alone, since both arrays must have ten entries now. It
  // compares the counts and cannot notice two entries that have been swapped.
  static_assert(sizeof(handlers) / sizeof(handlers[0]) == std::size(kDefinitions));
  for (std::size_t i = 0; i < std::size(kDefinitions); ++i) {
    const Definition& d = kDefinitions[i];
    llm::Tool tool;
    tool.name = std::string(d.name);
    tool.description = std::string(d.description);
    // Wrapped as raw JSON so that the schema stays the text written above, with its keys in the
    // order chosen there.
    tool.input_schema = base::RawJSON(std::string(d.schema));
    // The tool is moved because it is built afresh in each round, while the handler is copied out
    // of a const array. An error leaves the function here, so the remaining rows are not tried.
    KV_RETURN_IF_ERROR(registry.Register(std::move(tool), std::string(d.kind), handlers[i]));
  }
  return base::Ok();
}

}  // namespace kelvara::tools
