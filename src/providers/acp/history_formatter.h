// The two prompt texts of a user message: the message alone, and the
// chat's earlier conversation followed by the message, each with resource
// links for the attached files.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_raw.h"
#include "executionplane/turnattachments/store.h"

namespace kelvara::acp {

using File = turnattachments::File;

// One message of a chat's history.
struct Message {
  std::string role;  // "user", "assistant", "info" or another word
  std::string content;
  std::vector<File> attachments;
};

// Stateless; one instance is shared.
class HistoryFormatter {
 public:
  // A text block (the text, or the files-only notice when the text is blank
  // and files are linked) and one resource link per attached file with a
  // path. Fails with "marshal message content: %w" or "marshal attachment
  // resource link: %w".
  base::Result<std::vector<base::RawJSON>> FormatNewMessage(const std::string& text,
                                                            const std::vector<File>& attachments) const;
  // One text block holding <prior_context> and <current_request>, then the
  // links; with no history, FormatNewMessage. Fails with "marshal combined
  // content: %w" or the link error.
  base::Result<std::vector<base::RawJSON>> FormatHistoryWithNewMessage(
      const std::vector<Message>& history, const std::string& text, const std::vector<File>& attachments) const;
};

}  // namespace kelvara::acp
