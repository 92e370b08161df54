/*
 * Turns HTML into filtered HTML or into Markdown. Both entry points first run a linear scan over
 * the tags to estimate what parsing would cost. A page over the budget is reduced to plain text
 * and escaped; otherwise gumbo builds a tree, which a recursive walk turns into the output string.
 * The two walks share TagName, the set of skipped elements and the depth limit, beyond which they
 * hand over to the non-recursive EachText. The sanitiser writes tags as it descends, while the
 * Markdown writer converts an element's children first, decorates the result, and leaves surplus
 * blank lines for Tidy to merge.
 */
#include "mcp/tools/html.h"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace kelvara::tools {
namespace {

// Frees the tree with the same options Parse used, because gumbo takes its allocator functions
// from them.
struct GumboDeleter {
  void operator()(GumboOutput* out) const { gumbo_destroy_output(&kGumboDefaultOptions, out); }
};
using Parsed = std::unique_ptr<GumboOutput, GumboDeleter>;

// Gumbo keeps pointers into the source text, and TagName reads through them, so the buffer behind
// `html` must outlive the returned tree.
Parsed Parse(std::string_view html) {
  return Parsed(gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
}

// Gumbo has no normalised name for a tag it does not know, so such a name is cut out of the source
// text and lower-cased: FooBar with attributes gives "foobar". The callers compare against
// lower-case literals and rely on this.
std::string TagName(const GumboElement& el) {
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data, piece.length);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

// Go's html.EscapeString.
void Escape(std::string& out, std::string_view text) {
  // Working character by character in a single pass keeps the ampersands this adds from being
  // escaped again. Both kinds of quote are covered, so the same function serves for text and for
  // the quoted attribute values in SanitizeElement.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

// Elements nested deeper than this lose their markup: their text is taken
// without recursion, so a hostile page cannot exhaust the stack.
constexpr int kMaxDepth = 256;

// The text below `node` in document order (a line break as "\n"),
// without recursion.
template <typename Sink>
void EachText(const GumboNode& node, Sink sink) {
  // Nodes still to be visited wait on the heap instead of the call stack, so depth costs only
  // memory.
  std::vector<const GumboNode*> stack{&node};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
        n->type == GUMBO_NODE_CDATA) {
      sink(std::string_view(n->v.text.text));
      continue;
    }
    // Comments end here, and so would a document node: start from an element or a text node.
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
    if (n->v.element.tag == GUMBO_TAG_BR) sink(std::string_view("\n"));
    const GumboVector& children = n->v.element.children;
    // Children are pushed last to first, so the first child is popped next and the text comes out
    // in document order.
    for (unsigned i = children.length; i > 0; --i) {
      stack.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
    }
  }
}

// The parser spends time in proportion to the depth of the open elements
// at each start tag, so a hostile page of a few megabytes of unclosed tags
// would keep it busy for hours. A linear scan adds those depths up first;
// beyond this budget (about a second of parsing) the page is taken as
// plain text instead.
constexpr uint64_t kParseBudget = 20'000'000;

// Covers tags whose end tag may be left out and tags that never have one. Counting their start
// tags would make a long run of unclosed li or br look ever deeper, so TooCostlyToParse leaves
// them out altogether.
bool EndIsOptional(std::string_view tag) {
  // Built once on first use and never destroyed, so it stays usable during program exit. The
  // transparent comparator lets a string_view be looked up without making a string; the two sets
  // further down work the same way.
  static const auto* set = new std::set<std::string, std::less<>>{
      "p", "li", "dt", "dd", "tr", "td", "th", "thead", "tbody", "tfoot", "option", "optgroup",
      "rb", "rt", "rtc", "rp", "colgroup", "caption", "html", "head", "body", "area", "base",
      "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"};
  return set->contains(tag);
}

// Calls `text` with the runs between tags, and `tag` with each tag's
// lower-case name, whether it closes, and whether it closes itself.
// Comments and the content of script and style are passed over.
template <typename TextSink, typename TagSink>
void ScanTags(std::string_view html, TextSink text, TagSink tag) {
  std::size_t i = 0;
  while (i < html.size()) {
    std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      text(html.substr(i));
      return;
    }
    text(html.substr(i, lt - i));
    if (html.substr(lt).starts_with("<!--")) {
      // The search starts behind the four opening characters, so their dashes cannot count as part
      // of the end mark. An unterminated comment takes the rest of the page with it.
      std::size_t end = html.find("-->", lt + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    std::size_t gt = html.find('>', lt);
    // Without a closing bracket there is no complete tag to report, so the scan ends, and the tail
    // from the open bracket on is not passed to `text`.
    if (gt == std::string_view::npos) return;
    std::string_view inner = html.substr(lt + 1, gt - lt - 1);
    i = gt + 1;
    bool closing = !inner.empty() && inner.front() == '/';
    if (closing) inner.remove_prefix(1);
    std::size_t name_end = inner.find_first_of(" \t\r\n/");
    std::string name(inner.substr(0, name_end));
    // A doctype or a processing instruction does not start with a letter, so it is passed over
    // without a call to `tag`; `i` already points behind it.
    if (name.empty() || !std::isalpha(static_cast<unsigned char>(name.front()))) continue;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    tag(name, closing, !inner.empty() && inner.back() == '/');
    if (!closing && (name == "script" || name == "style")) {
      std::size_t end = html.find("</" + name, i);
      i = end == std::string_view::npos ? html.size() : end;
    }
  }
}

// Adds up the nesting depth at each counted start tag. Unclosed tags cost 1 + 2 + 3 and so on:
// 6,324 nested divs come to 19,999,650 and are still parsed, one more gives 20,005,975 and is not.
// The same number of divs opened and closed side by side costs just one each.
bool TooCostlyToParse(std::string_view html) {
  uint64_t depth = 0, cost = 0;
  ScanTags(
      html, [](std::string_view) {},
      [&](const std::string& name, bool closing, bool self_closing) {
        if (EndIsOptional(name) || self_closing) return;
        if (closing) {
          // Stray end tags must not take the unsigned depth below zero, where it would wrap to a
          // huge value.
          if (depth > 0) --depth;
          return;
        }
        cost += ++depth;
      });
  return cost > kParseBudget;
}

// The text of a page without its markup, for pages not worth parsing.
std::string StrippedText(std::string_view html) {
  // Each tag leaves a space behind, so words separated only by markup do not run together: "a", a
  // br and "b" give "a b".
  std::string out;
  ScanTags(
      html, [&](std::string_view text) { out += text; },
      [&](const std::string&, bool, bool) { out += ' '; });
  return out;
}

// ---- sanitiser ----

const std::set<std::string, std::less<>>& AllowedElements() {
  // Consulted after SkippedElements, so a name entered in both sets would be dropped with its
  // content. A void element added here must be added to IsVoid too, or it will be written with an
  // end tag.
  static const auto* set = new std::set<std::string, std::less<>>{
      "a", "abbr", "acronym", "address", "article", "aside", "b", "bdi", "bdo", "blockquote",
      "br", "caption", "cite", "code", "col", "colgroup", "dd", "del", "details", "dfn", "div",
      "dl", "dt", "em", "figcaption", "figure", "footer", "h1", "h2", "h3", "h4", "h5", "h6",
      "header", "hgroup", "hr", "i", "img", "ins", "kbd", "li", "main", "mark", "nav", "ol", "p",
      "pre", "q", "rp", "rt", "ruby", "s", "samp", "section", "small", "span", "strike",
      "strong", "sub", "summary", "sup", "table", "tbody", "td", "tfoot", "th", "thead", "time",
      "tr", "tt", "u", "ul", "var", "wbr"};
  return *set;
}

// Elements dropped with everything inside them.
const std::set<std::string, std::less<>>& SkippedElements() {
  // Both walks consult this set, so a page given straight to HTMLToMarkdown, without sanitising
  // first, is filtered by it as well.
  static const auto* set = new std::set<std::string, std::less<>>{
      "script", "style", "title", "iframe", "frame", "frameset", "object", "embed", "applet",
      "noscript", "noembed", "noframes", "template", "svg", "math", "head", "textarea", "select",
      "button"};
  return *set;
}

// Lists just the void elements that AllowedElements lets through; the others never reach the point
// where this is asked.
bool IsVoid(std::string_view tag) {
  return tag == "br" || tag == "hr" || tag == "img" || tag == "wbr" || tag == "col";
}

// http, https, mailto, or a relative reference.
bool SafeURL(std::string_view url) {
  // A colon marks a scheme only if no slash, question mark or hash comes before it: "docs/a:b" is
  // relative, while "data:x" has the scheme "data" and is refused. The scheme has to match exactly
  // apart from case, so a leading blank also leads to refusal.
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  std::size_t stop = url.find_first_of("/?#");
  if (stop != std::string_view::npos && stop < colon) return true;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Three names are accepted on every tag and the rest only on the tag they belong to, so an href on
// a div is dropped. Whatever is not named here is refused, which is how event handlers and style
// go.
bool AllowedAttribute(std::string_view tag, std::string_view name) {
  if (name == "title" || name == "lang" || name == "dir") return true;
  if (tag == "a") return name == "href";
  if (tag == "img") return name == "src" || name == "alt" || name == "width" || name == "height";
  if (tag == "td" || tag == "th") return name == "colspan" || name == "rowspan";
  if (tag == "ol") return name == "start";
  if (tag == "blockquote" || tag == "q") return name == "cite";
  if (tag == "time") return name == "datetime";
  return false;
}

// Declared ahead because the three functions of the walk call each other in a circle.
void SanitizeNode(std::string& out, const GumboNode& node, int depth);

void SanitizeChildren(std::string& out, const GumboVector& children, int depth) {
  for (unsigned i = 0; i < children.length; ++i) {
    SanitizeNode(out, *static_cast<const GumboNode*>(children.data[i]), depth);
  }
}

void SanitizeElement(std::string& out, const GumboNode& node, int depth) {
  const GumboElement& el = node.v.element;
  const std::string tag = TagName(el);
  if (SkippedElements().contains(tag)) return;
  // The top element has depth 0 and each nested element adds one, including those whose tags are
  // dropped, since they use up stack too. Depths 0 to 256 are handled normally; an element at 257
  // is flattened to its escaped text.
  if (depth > kMaxDepth) {
    EachText(node, [&](std::string_view text) { Escape(out, text); });
    return;
  }
  // The html and body elements take this path, so the result is a fragment without them.
  if (!AllowedElements().contains(tag)) {
    SanitizeChildren(out, el.children, depth + 1);
    return;
  }
  out += '<';
  out += tag;
  bool link = false;
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    // Gumbo has already decoded character references in the value. SafeURL therefore tests the
    // real scheme, and the value has to be escaped again on output.
    std::string_view name = attr->name, value = attr->value;
    if (!AllowedAttribute(tag, name)) continue;
    // A refused URL costs only the attribute: the element and its text stay, and an a without its
    // href gets no rel either.
    if ((name == "href" || name == "src" || name == "cite") && !SafeURL(value)) continue;
    if (name == "href") link = true;
    out += ' ';
    out += name;
    out += "=\"";
    Escape(out, value);
    out += '"';
  }
  // AllowedAttribute never accepts rel, so this cannot duplicate one from the page.
  if (link) out += " rel=\"nofollow\"";
  out += '>';
  if (IsVoid(tag)) return;
  SanitizeChildren(out, el.children, depth + 1);
  out += "</" + tag + ">";
}

void SanitizeNode(std::string& out, const GumboNode& node, int depth) {
  switch (node.type) {
    case GUMBO_NODE_DOCUMENT:
      SanitizeChildren(out, node.v.document.children, depth);
      break;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      SanitizeElement(out, node, depth);
      break;
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      Escape(out, node.v.text.text);
      break;
    case GUMBO_NODE_COMMENT:
      break;
  }
}

// ---- Markdown ----

const GumboElement* AsElement(const GumboNode& node) {
  // Null for text, whitespace and comments, which lets callers pass over whatever stands between
  // the elements they look for. A template stores its data in the same union member as an element.
  if (node.type != GUMBO_NODE_ELEMENT && node.type != GUMBO_NODE_TEMPLATE) return nullptr;
  return &node.v.element;
}

// A missing attribute and an empty one look the same to the caller. The view points into the tree
// and is valid only as long as the tree is.
std::string_view Attribute(const GumboElement& el, const char* name) {
  const GumboAttribute* attr = gumbo_get_attribute(&el.attributes, name);
  return attr == nullptr ? std::string_view() : std::string_view(attr->value);
}

std::string Trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\n\r");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\n\r");
  return std::string(s.substr(b, e - b + 1));
}

// Markdown-significant characters of text are escaped.
void EscapeMarkdown(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\' || c == '*' || c == '_' || c == '`' || c == '[' || c == ']') out += '\\';
    out += c;
  }
}

// Text as it shows outside <pre>: white space runs as one space.
void CollapsedText(std::string& out, std::string_view text) {
  // A run at either end is kept as one space, because the neighbour may be an inline element: "one
  // " followed by a bold "two" must keep its gap. Line breaks turn into spaces as well, so page
  // text cannot start a new Markdown line.
  std::string collapsed;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      space = true;
      continue;
    }
    if (space) collapsed += ' ';
    space = false;
    collapsed += c;
  }
  if (space) collapsed += ' ';
  EscapeMarkdown(out, collapsed);
}

// Neither collapses nor escapes, since Markdown shows the contents of code literally.
void RawText(std::string& out, const GumboNode& node) {
  EachText(node, [&](std::string_view text) { out += text; });
}

// With "1. " as `first` and three spaces as `rest`, the lines "a" and "b" become "1. a" and "b"
// indented by three.
std::string Indent(std::string_view text, std::string_view first, std::string_view rest) {
  std::string out(first);
  for (char c : text) {
    out += c;
    if (c == '\n') out += rest;
  }
  return out;
}

// Builds the text from the inside out: an element's children are converted into a string of their
// own, which is then trimmed, wrapped or indented and appended to the parent's. Blocks put blank
// lines around themselves without looking at their neighbours, and the final Tidy merges the
// surplus.
class MarkdownWriter {
 public:
  std::string Convert(const GumboNode& root) {
    std::string out;
    Node(out, root);
    return Tidy(out);
  }

 private:
  // Tracks the nesting of the element being converted.
  struct Deeper {
    // Tied to a scope, so the count drops again however the conversion of the element ends.
    explicit Deeper(int& depth) : depth_(depth) { ++depth_; }
    ~Deeper() { --depth_; }
    int& depth_;
  };
  int depth_ = 0;

  void Children(std::string& out, const GumboElement& el) {
    for (unsigned i = 0; i < el.children.length; ++i) {
      Node(out, *static_cast<const GumboNode*>(el.children.data[i]));
    }
  }
  std::string ChildrenText(const GumboElement& el) {
    std::string s;
    Children(s, el);
    return s;
  }

  void Node(std::string& out, const GumboNode& node) {
    switch (node.type) {
      case GUMBO_NODE_DOCUMENT:
        for (unsigned i = 0; i < node.v.document.children.length; ++i) {
          Node(out, *static_cast<const GumboNode*>(node.v.document.children.data[i]));
        }
        return;
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        CollapsedText(out, node.v.text.text);
        return;
      case GUMBO_NODE_COMMENT:
        return;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        // Counts the elements already entered, so 256 nested ones are converted and the next is
        // flattened. Its text still passes through CollapsedText and is escaped, and a br inside
        // it becomes a space.
        if (depth_ >= kMaxDepth) {
          EachText(node, [&](std::string_view text) { CollapsedText(out, text); });
          return;
        }
        {
          Deeper deeper(depth_);
          Element(out, node.v.element);
        }
        return;
    }
  }

  // Empty content adds nothing, so an empty div leaves no gap. Trimming also removes a hard break
  // at the end of a paragraph, where it would have no line to separate.
  static void Block(std::string& out, std::string_view content) {
    std::string trimmed = Trim(content);
    if (trimmed.empty()) return;
    out += "\n\n" + trimmed + "\n\n";
  }

  // Markdown recognises emphasis only when the marks touch the text, hence the trimming. Blank
  // content gives nothing instead of a bare pair of marks.
  static std::string Wrapped(std::string_view mark, std::string_view content) {
    std::string trimmed = Trim(content);
    return trimmed.empty() ? std::string() : std::string(mark) + trimmed + std::string(mark);
  }

  void Element(std::string& out, const GumboElement& el) {
    const std::string tag = TagName(el);
    if (SkippedElements().contains(tag)) return;
    if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') {
      std::string text = Trim(ChildrenText(el));
      // An ATX heading ends with its line, so a br inside it must not leave a line break.
      std::replace(text.begin(), text.end(), '\n', ' ');
      if (!text.empty()) out += "\n\n" + std::string(tag[1] - '0', '#') + " " + text + "\n\n";
    } else if (tag == "br") {
      out += "  \n";
    } else if (tag == "hr") {
      out += "\n\n* * *\n\n";
    } else if (tag == "strong" || tag == "b") {
      out += Wrapped("**", ChildrenText(el));
    } else if (tag == "em" || tag == "i") {
      out += Wrapped("_", ChildrenText(el));
    } else if (tag == "del" || tag == "s" || tag == "strike") {
      out += Wrapped("~~", ChildrenText(el));
    } else if (tag == "code" || tag == "kbd" || tag == "samp" || tag == "tt") {
      std::string raw;
      for (unsigned i = 0; i < el.children.length; ++i) {
        RawText(raw, *static_cast<const GumboNode*>(el.children.data[i]));
      }
      std::replace(raw.begin(), raw.end(), '\n', ' ');
      if (!raw.empty()) {
        // A backtick in the code would close a single-backtick span early, so such code gets two
        // backticks and a space on either side.
        std::string fence = raw.find('`') == std::string::npos ? "`" : "`` ";
        std::string close = fence == "`" ? "`" : " ``";
        out += fence + raw + close;
      }
    } else if (tag == "pre") {
      // The text is copied as it stands, and trailing line breaks are removed because the closing
      // fence brings its own.
      std::string raw;
      for (unsigned i = 0; i < el.children.length; ++i) {
        RawText(raw, *static_cast<const GumboNode*>(el.children.data[i]));
      }
      while (!raw.empty() && raw.back() == '\n') raw.pop_back();
      out += "\n\n```\n" + raw + "\n```\n\n";
    } else if (tag == "a") {
      Link(out, el);
    } else if (tag == "img") {
      std::string_view src = Attribute(el, "src");
      if (src.empty()) return;
      out += "![" + std::string(Attribute(el, "alt")) + "](" + std::string(src);
      if (std::string_view title = Attribute(el, "title"); !title.empty()) {
        out += " \"" + std::string(title) + "\"";
      }
      out += ")";
    } else if (tag == "ul" || tag == "ol") {
      List(out, el, tag == "ol");
    } else if (tag == "blockquote") {
      // Tidied before it is indented, because afterwards a blank line carries the quote mark and
      // no longer counts as blank.
      std::string inner = Trim(Tidy(ChildrenText(el)));
      if (!inner.empty()) out += "\n\n" + Indent(inner, "> ", "> ") + "\n\n";
    } else if (tag == "table") {
      Table(out, el);
    } else if (tag == "p" || tag == "div" || tag == "section" || tag == "article" ||
               tag == "main" || tag == "header" || tag == "footer" || tag == "nav" ||
               tag == "aside" || tag == "figure" || tag == "figcaption" || tag == "address" ||
               tag == "details" || tag == "summary" || tag == "dl" || tag == "dt" || tag == "dd" ||
               tag == "li" || tag == "caption") {
      Block(out, ChildrenText(el));
    } else {
      Children(out, el);
    }
  }

  // The children are converted first, so an image inside a link ends up within the brackets.
  // Without an href only the text remains.
  void Link(std::string& out, const GumboElement& el) {
    std::string text = Trim(ChildrenText(el));
    std::string_view href = Attribute(el, "href");
    if (href.empty()) {
      out += text;
      return;
    }
    out += "[" + text + "](" + std::string(href);
    if (std::string_view title = Attribute(el, "title"); !title.empty()) {
      out += " \"" + std::string(title) + "\"";
    }
    out += ")";
  }

  void List(std::string& out, const GumboElement& el, bool ordered) {
    long number = 1;
    if (ordered) {
      std::string start(Attribute(el, "start"));
      // At most eight digits are accepted, which fits any long, so std::stol cannot throw. Any
      // other value, such as one with a sign, leaves the count at 1.
      if (!start.empty() && std::all_of(start.begin(), start.end(), ::isdigit) && start.size() < 9) {
        number = std::stol(start);
      }
    }
    std::string items;
    for (unsigned i = 0; i < el.children.length; ++i) {
      const auto& child = *static_cast<const GumboNode*>(el.children.data[i]);
      const GumboElement* item = AsElement(child);
      // Whatever is not an li is converted in place and takes no number.
      if (item == nullptr || item->tag != GUMBO_TAG_LI) {
        Node(items, child);
        continue;
      }
      // An item's own blocks stay together: no blank lines inside it.
      std::string content = Trim(Tidy(ChildrenText(*item)));
      for (std::size_t at; (at = content.find("\n\n")) != std::string::npos;) {
        content.erase(at, 1);
      }
      std::string marker = ordered ? std::to_string(number++) + ". " : "- ";
      // Continuation lines are indented by the width of the marker, four spaces under "10. ", so
      // that Markdown counts nested lists and later lines as part of the item.
      items += "\n" + Indent(content, marker, std::string(marker.size(), ' '));
    }
    Block(out, items);
  }

  // Pipe tables need a header row, so the first row becomes one whether or not its cells are th.
  // Shorter rows are filled with empty cells up to the widest.
  void Table(std::string& out, const GumboElement& table) {
    std::vector<std::vector<std::string>> rows;
    CollectRows(rows, table);
    if (rows.empty()) return;
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.size());
    if (width == 0) return;
    std::string text;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      text += "|";
      for (std::size_t c = 0; c < width; ++c) {
        text += " " + (c < rows[r].size() ? rows[r][c] : std::string()) + " |";
      }
      text += "\n";
      if (r == 0) {
        text += "|";
        for (std::size_t c = 0; c < width; ++c) text += " --- |";
        text += "\n";
      }
    }
    Block(out, text);
  }

  // Descends through thead, tbody and the like to reach the rows. It does not look for rows inside
  // a tr, so a table within a cell does not mix its rows into this one; it is converted as part of
  // that cell's text.
  void CollectRows(std::vector<std::vector<std::string>>& rows, const GumboElement& el) {
    for (unsigned i = 0; i < el.children.length; ++i) {
      const GumboElement* child = AsElement(*static_cast<const GumboNode*>(el.children.data[i]));
      if (child == nullptr) continue;
      if (child->tag != GUMBO_TAG_TR) {
        if (child->tag != GUMBO_TAG_TABLE) CollectRows(rows, *child);
        continue;
      }
      std::vector<std::string> cells;
      for (unsigned j = 0; j < child->children.length; ++j) {
        const GumboElement* cell =
            AsElement(*static_cast<const GumboNode*>(child->children.data[j]));
        if (cell == nullptr || (cell->tag != GUMBO_TAG_TD && cell->tag != GUMBO_TAG_TH)) continue;
        std::string text = Trim(Tidy(ChildrenText(*cell)));
        std::string escaped;
        // A line break would end the row and a bare pipe the cell, so the first becomes a space
        // and the second gets a backslash.
        for (char c : text) {
          if (c == '\n') {
            escaped += ' ';
          } else {
            if (c == '|') escaped += '\\';
            escaped += c;
          }
        }
        cells.push_back(std::move(escaped));
      }
      rows.push_back(std::move(cells));
    }
  }

  // At most one blank line in a row, no white space at the line ends but a
  // line break's two spaces, none at the start or end of the text.
  static std::string Tidy(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = text.find('\n', start);
      std::string line(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
      // Two trailing spaces count as a hard break only if another line follows. A line of nothing
      // but spaces ends up empty and is treated as blank.
      bool hard_break = line.size() >= 2 && line.ends_with("  ") && nl != std::string_view::npos;
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
      if (hard_break && !line.empty()) line += "  ";
      lines.push_back(std::move(line));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    std::string out;
    int blank = 0;
    for (const std::string& line : lines) {
      if (line.empty()) {
        ++blank;
        continue;
      }
      // Separators are written only ahead of a non-empty line, so leading and trailing blank lines
      // vanish, and three blank lines between "a" and "b" become one.
      if (!out.empty()) out += blank > 0 ? "\n\n" : "\n";
      blank = 0;
      out += line;
    }
    return out;
  }
};

}  // namespace

// The stripped text is escaped as well, so the caller gets HTML whichever way was taken.
std::string SanitizeHTML(std::string_view html) {
  if (TooCostlyToParse(html)) {
    std::string out;
    Escape(out, StrippedText(html));
    return out;
  }
  Parsed parsed = Parse(html);
  std::string out;
  SanitizeNode(out, *parsed->document, 0);
  return out;
}

// The over-budget path treats the whole page as one run of text: white space collapses across it
// and Markdown characters are escaped, but there are no headings, links or lists.
base::Result<std::string> HTMLToMarkdown(std::string_view html) {
  if (TooCostlyToParse(html)) {
    std::string out;
    CollapsedText(out, StrippedText(html));
    return Trim(out);
  }
  Parsed parsed = Parse(html);
  if (!parsed) return base::Unexpected("parse html");
  return MarkdownWriter().Convert(*parsed->document);
}

}  // namespace kelvara::tools
