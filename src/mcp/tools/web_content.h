// The text the web tools hand a model: fetched bodies made readable, cut to
// a limit, and wrapped in an envelope naming their source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvara::tools {

// Markdown and plain text (and JSON) unchanged; HTML, or an untyped body
// that looks like HTML, sanitised and converted to Markdown.
std::string ProcessContent(std::string_view body, std::string_view content_type);

// At most `limit` bytes (102400 for a limit below 1), cut at the last
// newline in the second half of them when there is one, followed by a note
// naming the limit in KB.
std::string TruncateContent(std::string_view text, int64_t limit);

// "<external-content source=%q type=%q>\n<content>\n</external-content>".
std::string WrapExternalContent(std::string_view content, std::string_view source,
                                std::string_view kind);

}  // namespace kelvara::tools
