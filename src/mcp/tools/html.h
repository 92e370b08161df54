// HTML for the fetch tool: a sanitiser that keeps ordinary markup and
// drops active content, and a converter from (sanitised) HTML to Markdown.
// Both parse with gumbo, which never fails on malformed input.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvara::tools {

// The user-content policy: formatting, structure, lists, tables, links
// (http, https, mailto and relative, marked rel="nofollow") and images
// kept; scripts, styles, frames, objects, forms, event handlers and other
// attributes removed. Elements outside the policy lose their tags but keep
// their text, except script, style, title, iframe, object, embed, noscript
// and the like, whose content goes too.
std::string SanitizeHTML(std::string_view html);

// Markdown of an HTML document: ATX headings, "-" bullets, "1." numbers,
// "**" strong, "_" emphasis, backtick code and fenced blocks, "> " quotes,
// "* * *" rules, inline links and images, pipe tables.
base::Result<std::string> HTMLToMarkdown(std::string_view html);

}  // namespace kelvara::tools
