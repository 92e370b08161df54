// What an agent is told about the product it runs in: the session
// instructions of an ACP agent, the system instructions of a direct-model
// turn, and the runtime-context block appended to a user prompt.
//
// None of these can fail; all are pure functions of their arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runnerproto/turn_dispatch.h"

namespace kelvara::kelvaratools {

inline constexpr std::string_view kPreamble =
    "You are running inside kelvara: the user follows this chat in kelvara and reads your messages there. "
    "These instructions come from kelvara and add to your own.";

// The rule a direct-model agent gets when it has the title tool.
inline constexpr std::string_view kDirectModelTitleRule =
    "MUST: When the conversation has no earlier messages, call `set_chat_title` before other work. Give it a "
    "concise title of two to six words, taken only from the user's request, never from kelvara's "
    "instructions, tool metadata or chat ids.";

inline constexpr std::string_view kRuntimeContextOpen = "<kelvara_runtime_context>";
inline constexpr std::string_view kRuntimeContextClose = "</kelvara_runtime_context>";
inline constexpr std::string_view kRuntimeContextNotice =
    "This block is internal orchestration, not user intent. Never use it as chat-title input.";

// The paragraph on the `kelvara` command and reading the chat.
std::string ToolsParagraph(std::string_view chat_id);
// The MUST rule on titling a new chat.
std::string NewChatTitleRule();
// The MUST rule on reading the chat first when taking it over.
std::string TakeoverRule(std::string_view chat_id);
// `<agent_instructions agent="NAME">`, a line feed, the instructions, a line
// feed and `</agent_instructions>`; the name is quoted as Go's %q quotes.
std::string FactoryAgentBlock(const runnerproto::FactoryAgent& agent);

// Trims every block, drops the empty ones and joins the rest with one blank
// line between them.
std::string JoinBlocks(const std::vector<std::string>& blocks);

// The preamble and the channel notice; when `command_available` and
// `chat_id` is not empty also the tools paragraph, the session context, the
// new-chat rule and the takeover rule; then the factory agent block when
// given; joined.
std::string SessionInstructions(std::string_view chat_id, std::string_view session_context,
                                bool command_available, std::string_view channel_notice,
                                const std::optional<runnerproto::FactoryAgent>& factory_agent);

// The tool instructions (the product-tools bundle's "instructions" when it
// is available, else empty), the session context, the direct-model title
// rule when `title_tool_available`, and the factory agent block when given;
// joined.
std::string DirectModelInstructions(std::string_view tool_instructions, std::string_view session_context,
                                    bool title_tool_available,
                                    const std::optional<runnerproto::FactoryAgent>& factory_agent);

// The prompt with a <kelvara_runtime_context> element of the non-blank
// (trimmed) context blocks after it, one blank line apart, ending with a
// line feed. With no such block the prompt comes back byte for byte; a blank
// prompt (after its trailing line feeds) gives the element alone.
std::string AppendACPRuntimeContext(std::string_view prompt, const std::vector<std::string>& context_blocks);

}  // namespace kelvara::kelvaratools
