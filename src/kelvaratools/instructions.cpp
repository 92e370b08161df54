/*
 * Puts together the text an agent is given, from fixed rules, the chat id and blocks supplied by
 * the caller. SessionInstructions and DirectModelInstructions each collect blocks in a fixed order
 * and leave trimming, dropping blanks and spacing to JoinBlocks. AppendACPRuntimeContext joins its
 * blocks the same way but wraps them in an element placed after the user's prompt.
 */
#include "kelvaratools/instructions.h"

#include "base/quote.h"
#include "base/unicode.h"

namespace kelvara::kelvaratools {

// Pins the rule's length in bytes, so an edit that changes it won't compile until the number is
// updated too.
static_assert(kDirectModelTitleRule.size() == 236);

std::string ToolsParagraph(std::string_view chat_id) {
  std::string out =
      "kelvara's tools run as the `kelvara` command in your shell, in the form `kelvara <noun> <verb>` "
      "(for example `kelvara chat send`). Run `kelvara` on its own to list what it works on, and "
      "`kelvara <noun> <verb> --help` when you need a command's arguments.";
  out += " Current chat id: ";
  out += chat_id;
  out += ". ";
  out += "Use read_chat (optionally with page.nextCursor) to read this chat's history, current tags, or "
         "another chat you own.";
  return out;
}

std::string NewChatTitleRule() {
  return "MUST: When this session starts a new chat (the first prompt has no `<prior_context>` and the chat "
         "has no earlier conversation), call `set_chat_title` (in the shell: `kelvara chat title "
         "'<2-6 words>'`) before any other work. Give the chat a concise title of two to six words taken "
         "only from the user's request, or from the attached files' names when the request has no text; "
         "never from kelvara's instructions, tool metadata, chat ids or prior-context markup.";
}

std::string TakeoverRule(std::string_view chat_id) {
  // A string copy, because the + chain below joins strings and not views.
  std::string id(chat_id);
  return "MUST: When the first prompt carries `<prior_context>`, you are taking over this chat from a "
         "previous agent and that element summarises the conversation so far. First call `read_chat` with "
         "the chat id " + id + " (in the shell: `kelvara chat read " + id +
         "`) to gather the full context. `read_chat` returns the most recent turns with `page.hasMore` and "
         "an opaque `page.nextCursor`; pass `page.nextCursor` back as the `cursor` argument (in the shell: "
         "`--cursor <page.nextCursor>`) to read older turns, until `page.hasMore` is false.";
}

std::string FactoryAgentBlock(const runnerproto::FactoryAgent& agent) {
  // Only the name is quoted; the instructions go in as they are, line breaks included.
  return "<agent_instructions agent=" + base::Quote(agent.name) + ">\n" + agent.instructions +
         "\n</agent_instructions>";
}

std::string JoinBlocks(const std::vector<std::string>& blocks) {
  std::string out;
  for (const std::string& block : blocks) {
    std::string_view trimmed = base::TrimSpace(block);
    if (trimmed.empty()) continue;
    // Tests the output and not the position, so a dropped first block leaves no leading gap: "", "
    // a " and "b" give a, one blank line, b.
    if (!out.empty()) out += "\n\n";
    out += trimmed;
  }
  return out;
}

std::string SessionInstructions(std::string_view chat_id, std::string_view session_context,
                                bool command_available, std::string_view channel_notice,
                                const std::optional<runnerproto::FactoryAgent>& factory_agent) {
  // The notice may be blank, as JoinBlocks drops it then.
  std::vector<std::string> blocks = {std::string(kPreamble), std::string(channel_notice)};
  // The session context depends on this condition as well: without the command or a chat id it is
  // left out along with the rules.
  if (command_available && !chat_id.empty()) {
    blocks.push_back(ToolsParagraph(chat_id));
    blocks.emplace_back(session_context);
    blocks.push_back(NewChatTitleRule());
    blocks.push_back(TakeoverRule(chat_id));
  }
  if (factory_agent) blocks.push_back(FactoryAgentBlock(*factory_agent));
  return JoinBlocks(blocks);
}

std::string DirectModelInstructions(std::string_view tool_instructions, std::string_view session_context,
                                    bool title_tool_available,
                                    const std::optional<runnerproto::FactoryAgent>& factory_agent) {
  std::vector<std::string> blocks = {std::string(tool_instructions), std::string(session_context)};
  if (title_tool_available) blocks.emplace_back(kDirectModelTitleRule);
  if (factory_agent) blocks.push_back(FactoryAgentBlock(*factory_agent));
  return JoinBlocks(blocks);
}

std::string AppendACPRuntimeContext(std::string_view prompt, const std::vector<std::string>& context_blocks) {
  const std::string joined = JoinBlocks(context_blocks);
  // Returns before any trimming, so the prompt keeps its trailing line feeds here.
  if (joined.empty()) return std::string(prompt);
  std::string element(kRuntimeContextOpen);
  element += '\n';
  element += kRuntimeContextNotice;
  element += "\n\n";
  element += joined;
  element += '\n';
  element += kRuntimeContextClose;

  // Only line feeds are cut from the end; trailing spaces stay. "Fix it" with three line feeds
  // still ends up one blank line above the element.
  std::string_view rest = prompt;
  while (rest.ends_with('\n')) rest.remove_suffix(1);
  // A prompt of blanks counts as empty, and its spaces are dropped too.
  if (base::TrimSpace(rest).empty()) return element + "\n";
  return std::string(rest) + "\n\n" + element + "\n";
}

}  // namespace kelvara::kelvaratools
