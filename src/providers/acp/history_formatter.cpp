/*
 * Turns a user message, its files and any earlier conversation into encoded content blocks, one
 * text block followed by the resource links. Both public methods build the links first, because
 * only then is it known whether a blank message has files to speak for it, and then pass text and
 * links to TextThenLinks. Files of the new message become links, while those of earlier messages
 * appear only as lines of text within the history. A failed encoding ends the call with a wrapped
 * error and no partial list.
 */
#include "providers/acp/history_formatter.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/unicode.h"
#include "providers/acp/types.h"

namespace kelvara::acp {

namespace {

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

base::Result<std::vector<base::RawJSON>> AttachmentLinks(const std::vector<File>& attachments) {
  std::vector<base::RawJSON> links;
  for (const File& f : attachments) {
    if (Blank(f.path)) continue;
    ResourceLinkContent link;
    link.uri = "file://" + f.path;
    link.name = f.name;
    link.mime_type = f.mime_type;
    auto encoded = base::Encode(link);
    if (!encoded) return base::Unexpected(base::Wrap(encoded.error(), "marshal attachment resource link"));
    links.emplace_back(std::move(*encoded));
  }
  return links;
}

// Text and links are taken by value so that they can be moved into the result. The failure text is
// what tells the two callers apart in an error.
base::Result<std::vector<base::RawJSON>> TextThenLinks(std::string text, std::vector<base::RawJSON> links,
                                                       std::string_view failure) {
  TextContent block;
  block.text = std::move(text);
  auto encoded = base::Encode(block);
  if (!encoded) return base::Unexpected(base::Wrap(encoded.error(), failure));
  std::vector<base::RawJSON> blocks;
  blocks.reserve(links.size() + 1);
  blocks.emplace_back(std::move(*encoded));
  for (base::RawJSON& l : links) blocks.push_back(std::move(l));
  return blocks;
}

// The message's text with one "[attached: path (name)]" line per file.
std::string FormatMessageText(const Message& m) {
  std::string lines;
  for (const File& f : m.attachments) {
    if (Blank(f.path)) continue;
    const std::string_view name = base::TrimSpace(f.name);
    if (!lines.empty()) lines += "\n";
    // A blank name is replaced by the path, so "/att/x" without a name reads "[attached: /att/x
    // (/att/x)]".
    lines += fmt::format("[attached: {} ({})]", f.path, name.empty() ? std::string_view(f.path) : name);
  }
  if (lines.empty()) return m.content;
  // Blank content is dropped altogether, so no empty line precedes the file lines.
  return Blank(m.content) ? lines : m.content + "\n" + lines;
}

}  // namespace

base::Result<std::vector<base::RawJSON>> HistoryFormatter::FormatNewMessage(
    const std::string& text, const std::vector<File>& attachments) const {
  KV_ASSIGN_OR_RETURN(std::vector<base::RawJSON> links, AttachmentLinks(attachments));
  // The test is on links and not on attachments: blank text whose files all lack a path gets no
  // notice and is sent as it came.
  std::string body = Blank(text) && !links.empty() ? turnattachments::FilesOnlyNotice(attachments) : text;
  return TextThenLinks(std::move(body), std::move(links), "marshal message content");
}

base::Result<std::vector<base::RawJSON>> HistoryFormatter::FormatHistoryWithNewMessage(
    const std::vector<Message>& history, const std::string& text, const std::vector<File>& attachments) const {
  if (history.empty()) return FormatNewMessage(text, attachments);
  KV_ASSIGN_OR_RETURN(std::vector<base::RawJSON> links, AttachmentLinks(attachments));
  const bool files_only = Blank(text) && !links.empty();
  std::string out = "<prior_context>\nThe following is the conversation history for context.\n\n";
  int turn = 0;
  for (const Message& m : history) {
    // Skipped before the counter moves, so the turn numbers have no gaps: user, info, assistant
    // become turns 1 and 2.
    if (m.role == "info") continue;
    // Every role but assistant is shown as user, including words such as "system".
    const std::string_view tag = m.role == "assistant" ? "assistant" : "user";
    out += fmt::format("<turn n=\"{}\"><{}>\n{}\n</{}></turn>\n", ++turn, tag, FormatMessageText(m), tag);
  }
  out += "</prior_context>\n\n<current_request>\n";
  out += files_only ? turnattachments::FilesOnlyNotice(attachments) : text;
  out += "\n</current_request>\n\n";
  out += files_only ? "IMPORTANT: You are continuing a conversation. Respond ONLY to the files attached to "
                      "<current_request>, which has no text. "
                    : "IMPORTANT: You are continuing a conversation. Respond ONLY to the message in "
                      "<current_request>. ";
  out += "The <prior_context> is provided for reference only - use it to understand context but focus your "
         "response on the current request.";
  return TextThenLinks(std::move(out), std::move(links), "marshal combined content");
}

}  // namespace kelvara::acp
