/*
 * Turns JSON text into a flat tape of nodes in one forward pass, without recursion. Each parse
 * entry point sets up a parser over the text and a fresh document; the parser moves a cursor
 * through the bytes and appends nodes, plus the text of strings it must rewrite, straight into
 * that document. Open arrays and objects sit on an explicit stack, so nesting costs heap and not
 * call stack. A failing step stores its error and returns false up the chain, and the error may be
 * read only after that.
 */
#include "base/json_reader.h"
#include "base/unicode.h"

#include <cstring>
#include <limits>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvara::base {

namespace {

// Nodes hold source offsets and tape indexes in 32 bits. Each node starts at its own source byte,
// so a text within this limit overflows neither.
constexpr std::uint32_t kMaxSource = std::numeric_limits<std::uint32_t>::max() - 1;

inline bool IsJsonSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Returns -1 for a byte that is not a hex digit, so callers test the sign.
inline int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// UTF-8 form of U+FFFD; its three bytes are the length passed to the appends below.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Index of the first byte in [p, end) that is '"', '\\', below 0x20 or
// above 0x7F; end - p when there is none.
inline const unsigned char* ScanPlain(const unsigned char* p,
                                      const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1F);
  const __m128i zero = _mm_setzero_si128();
  // Only full 16-byte blocks are loaded, so no read passes end. The byte loop below takes the
  // rest, or the whole range without SSE2.
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, quote),
                             _mm_cmpeq_epi8(v, backslash));
    // Saturating subtraction leaves zero only for bytes up to 0x1F: 0x0A clamps to 0, while 0x20
    // leaves 1.
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_subs_epu8(v, ctl), zero));
    // movemask collects the top bit of each byte, so applied to v itself it marks bytes from 0x80
    // up without a compare. Bit i stands for p[i], so the lowest set bit is the first byte to stop
    // at.
    int mask = _mm_movemask_epi8(m) | _mm_movemask_epi8(v);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end) {
    unsigned char c = *p;
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
    ++p;
  }
  return p;
}

}  // namespace

std::string_view JsonKindWord(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull:
      return "null";
    case JsonKind::kFalse:
    case JsonKind::kTrue:
      return "bool";
    case JsonKind::kNumber:
      return "number";
    case JsonKind::kString:
      return "string";
    case JsonKind::kArray:
      return "array";
    case JsonKind::kObject:
      return "object";
  }
  // Reached only by a value outside the enum.
  return "value";
}

std::string JsonQuoteChar(unsigned char c) {
  // The two quote characters are settled first because their escaping is the reverse of a string
  // literal's: only the single quote takes a backslash.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string out = "'";
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    case '\\': out += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else if (c < 0xA1 || c == 0xAD) {
        // C1 controls, no-break space and soft hyphen are not printable.
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else {
        // The byte is taken as a code point, not as part of a UTF-8 sequence, so 0xE9 prints as é.
        AppendRune(out, c);
      }
  }
  out += "'";
  return out;
}

// The parser proper. One instance per parse.
class JsonParser {
 public:
  // Keeps pointers into src and a reference to doc, so both must outlive the parser.
  JsonParser(std::string_view src, JsonDocument& doc, bool decoder_mode)
      : base_(reinterpret_cast<const unsigned char*>(src.data())),
        p_(base_),
        end_(base_ + src.size()),
        doc_(doc),
        decoder_mode_(decoder_mode) {}

  // Parses one value starting at the current position. On success the
  // position is just after it.
  bool ParseValue();

  void SkipSpace() {
    while (p_ < end_ && IsJsonSpace(*p_)) ++p_;
  }
  std::size_t Pos() const { return static_cast<std::size_t>(p_ - base_); }
  bool AtEnd() const { return p_ >= end_; }
  // Valid only after a step has returned false; before that the optional is empty.
  const Error& error() const { return *err_; }

  // Error for a non-space byte after the top-level value.
  bool FailAfterTop() { return FailChar("after top-level value"); }

 private:
  // An open container. It refers to its node by index because the tape may reallocate while
  // children are added.
  struct Frame {
    std::uint32_t node;
    std::uint32_t count;
    bool object;
  };

  // Reads the byte at the cursor, so the caller must have ruled out end of input. The offset
  // counts that byte too: in "[1 x" the x is at position 3 and is reported as 4.
  bool FailChar(std::string_view context) {
    return FailCharAt(*p_, Pos() + 1, context);
  }
  bool FailCharAt(unsigned char c, std::size_t offset, std::string_view context) {
    std::string text = "invalid character ";
    text += JsonQuoteChar(c);
    text += ' ';
    text += context;
    err_ = Error::WithDetail(std::move(text), JsonSyntaxError{offset});
    return false;
  }
  // End of input inside a value. `space_context` is the error Go's scanner
  // gives when it steps a virtual space at the end (empty when a space would
  // be harmless there).
  bool FailEOF(std::string_view space_context = {}) {
    // Decoder mode reports any cut-off the same way and ignores the context.
    if (decoder_mode_) {
      err_ = ErrUnexpectedEOF();
      return false;
    }
    // No real byte was consumed here, so the offset is Pos() without the extra one. Input "tr"
    // gives "invalid character ' ' in literal true (expecting 'u')" at offset 2.
    if (!space_context.empty()) return FailCharAt(' ', Pos(), space_context);
    err_ = Error::WithDetail("unexpected end of JSON input",
                             JsonSyntaxError{Pos()});
    return false;
  }

  // Appends a node with an empty span; the caller sets the end once it knows it. An index is
  // returned because a reference would not survive the next push.
  std::uint32_t Push(JsonKind kind, const unsigned char* begin) {
    auto index = static_cast<std::uint32_t>(nodes().size());
    JsonNode n;
    n.kind = kind;
    n.str_in_arena = false;
    n.begin = static_cast<std::uint32_t>(begin - base_);
    n.end = n.begin;
    n.a = 0;
    n.b = 0;
    nodes().push_back(n);
    return index;
  }
  std::vector<JsonNode>& nodes() { return doc_.nodes_; }

  bool ParseString();
  bool ParseStringSlow(std::uint32_t index, const unsigned char* content,
                       const unsigned char* p);
  bool ParseNumber();
  bool ParseLiteral(std::string_view word, JsonKind kind);
  bool OpenContainer(bool object);
  void CloseContainer();

  const unsigned char* base_;
  const unsigned char* p_;
  const unsigned char* end_;
  JsonDocument& doc_;
  bool decoder_mode_;
  std::vector<Frame> stack_;
  std::optional<Error> err_;
};

bool JsonParser::OpenContainer(bool object) {
  // Tested before pushing, so exactly kJsonMaxDepth containers may be open and the next bracket is
  // the one the error names.
  if (stack_.size() >= kJsonMaxDepth) return FailChar("exceeded max depth");
  // The container's node goes in before its children, so a subtree is one contiguous run of the
  // tape and the first child is at index + 1.
  std::uint32_t index = Push(object ? JsonKind::kObject : JsonKind::kArray, p_);
  stack_.push_back(Frame{index, 0, object});
  ++p_;
  return true;
}

// Completes the innermost container; the cursor must be on its closing bracket.
void JsonParser::CloseContainer() {
  Frame f = stack_.back();
  stack_.pop_back();
  ++p_;
  JsonNode& n = nodes()[f.node];
  n.end = static_cast<std::uint32_t>(p_ - base_);
  // All descendants are on the tape by now, so its size is the index just past the subtree. For
  // "[1,2]" the array is node 0 and the numbers are 1 and 2, which gives a = 3, b = 2 and end = 5.
  n.a = static_cast<std::uint32_t>(nodes().size());
  n.b = f.count;
}

// A two-state loop: kValue expects a value at the cursor, kAfterValue expects a comma, a closing
// bracket or the end of the parse. Opening a non-empty container stays in kValue, and finishing a
// value or container leads to kAfterValue.
bool JsonParser::ParseValue() {
  enum class Next { kValue, kAfterValue };
  Next next = Next::kValue;
  for (;;) {
    if (next == Next::kValue) {
      SkipSpace();
      if (p_ >= end_) return FailEOF();
      switch (*p_) {
        case '{':
          if (!OpenContainer(true)) return false;
          SkipSpace();
          if (p_ >= end_) return FailEOF();
          // An empty object is closed here, the one place where a closing brace may stand instead
          // of a key.
          if (*p_ == '}') {
            CloseContainer();
            next = Next::kAfterValue;
            continue;
          }
          if (*p_ != '"') return FailChar("looking for beginning of object key string");
          if (!ParseString()) return false;
          SkipSpace();
          if (p_ >= end_) return FailEOF();
          if (*p_ != ':') return FailChar("after object key");
          ++p_;
          // Counted once key and colon are read; duplicate keys each count.
          stack_.back().count++;
          continue;  // the member's value
        case '[':
          if (!OpenContainer(false)) return false;
          SkipSpace();
          if (p_ >= end_) return FailEOF();
          if (*p_ == ']') {
            CloseContainer();
            next = Next::kAfterValue;
            continue;
          }
          // Something other than a closing bracket follows, so an element is due. For "[," the
          // value state then reports the comma.
          stack_.back().count++;
          continue;  // the first element
        case '"':
          if (!ParseString()) return false;
          break;
        case 't':
          if (!ParseLiteral("true", JsonKind::kTrue)) return false;
          break;
        case 'f':
          if (!ParseLiteral("false", JsonKind::kFalse)) return false;
          break;
        case 'n':
          if (!ParseLiteral("null", JsonKind::kNull)) return false;
          break;
        default:
          if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
            if (!ParseNumber()) return false;
            break;
          }
          return FailChar("looking for beginning of value");
      }
      next = Next::kAfterValue;
    }
    // After a complete value.
    if (stack_.empty()) return true;
    SkipSpace();
    if (p_ >= end_) return FailEOF();
    Frame& top = stack_.back();
    unsigned char c = *p_;
    if (top.object) {
      if (c == ',') {
        ++p_;
        SkipSpace();
        if (p_ >= end_) return FailEOF();
        // A key must follow the comma, so a trailing comma as in {"a":1,} is refused here.
        if (*p_ != '"') return FailChar("looking for beginning of object key string");
        if (!ParseString()) return false;
        SkipSpace();
        if (p_ >= end_) return FailEOF();
        if (*p_ != ':') return FailChar("after object key");
        ++p_;
        stack_.back().count++;
        next = Next::kValue;
      } else if (c == '}') {
        // The state stays kAfterValue, so the closed container now counts as a finished value of
        // its parent, or ends the parse if the stack is empty.
        CloseContainer();
      } else {
        return FailChar("after object key:value pair");
      }
    } else {
      if (c == ',') {
        ++p_;
        top.count++;
        // A value is now required, so "[1,]" fails at the bracket as a bad beginning of value.
        next = Next::kValue;
      } else if (c == ']') {
        CloseContainer();
      } else {
        return FailChar("after array element");
      }
    }
  }
}

// The caller has already matched the first letter. Nothing after the word is checked: in "truex"
// the x is left for whoever reads next.
bool JsonParser::ParseLiteral(std::string_view word, JsonKind kind) {
  const unsigned char* begin = p_;
  ++p_;
  for (std::size_t i = 1; i < word.size(); ++i, ++p_) {
    std::string context = "in literal ";
    if (p_ >= end_) {
      context += word;
      context += " (expecting '";
      context += word[i];
      context += "')";
      return FailEOF(context);
    }
    if (*p_ != static_cast<unsigned char>(word[i])) {
      context += word;
      context += " (expecting '";
      context += word[i];
      context += "')";
      return FailChar(context);
    }
  }
  std::uint32_t index = Push(kind, begin);
  nodes()[index].end = static_cast<std::uint32_t>(p_ - base_);
  return true;
}

// Checks the grammar only and converts nothing, so a huge number passes. The cursor must be on a
// minus sign or a digit.
bool JsonParser::ParseNumber() {
  const unsigned char* begin = p_;
  if (*p_ == '-') {
    ++p_;
    if (p_ >= end_) return FailEOF("in numeric literal");
    if (*p_ < '0' || *p_ > '9') return FailChar("in numeric literal");
  }
  // A leading zero ends the integer part. In "01" the number is "0", and the 1 is then reported as
  // a stray byte after the value.
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ >= end_) return FailEOF("after decimal point in numeric literal");
    if (*p_ < '0' || *p_ > '9') {
      return FailChar("after decimal point in numeric literal");
    }
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    // The sign is optional but a digit is not, so the end test comes after it: "1e+" is cut-off
    // input.
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_) return FailEOF("in exponent of numeric literal");
    if (*p_ < '0' || *p_ > '9') return FailChar("in exponent of numeric literal");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  std::uint32_t index = Push(JsonKind::kNumber, begin);
  nodes()[index].end = static_cast<std::uint32_t>(p_ - base_);
  return true;
}

// Fast path: a string with no escapes and only valid UTF-8 is just scanned, and its node keeps the
// source span with no copy. The first byte that needs rewriting hands over to ParseStringSlow.
bool JsonParser::ParseString() {
  const unsigned char* begin = p_;
  const unsigned char* content = p_ + 1;
  const unsigned char* p = content;
  std::uint32_t index = Push(JsonKind::kString, begin);
  for (;;) {
    p = ScanPlain(p, end_);
    if (p >= end_) {
      p_ = p;
      return FailEOF();
    }
    unsigned char c = *p;
    if (c == '"') break;
    if (c >= 0x80) {
      // A run of multi-byte characters is validated without going back to
      // the vector scan after each one.
      do {
        int w = ValidUTF8Width(p, end_);
        // Everything before p is already checked, so the slow path can copy it unchanged.
        if (w == 0) return ParseStringSlow(index, content, p);
        p += w;
      } while (p < end_ && *p >= 0x80);
      continue;
    }
    if (c == '\\') return ParseStringSlow(index, content, p);
    p_ = p;
    // Quote, backslash and high bytes are handled above, so this is a raw control character.
    return FailChar("in string literal");
  }
  JsonNode& n = nodes()[index];
  p_ = p + 1;
  n.end = static_cast<std::uint32_t>(p_ - base_);
  return true;
}

// Decodes a string that needs rewriting into the arena, from p on (the bytes
// in [content, p) are plain).
bool JsonParser::ParseStringSlow(std::uint32_t index,
                                 const unsigned char* content,
                                 const unsigned char* p) {
  std::string& out = doc_.arena_;
  // The arena is shared by all rewritten strings of the document, so this one begins at its
  // current size.
  std::size_t start = out.size();
  out.append(reinterpret_cast<const char*>(content),
             static_cast<std::size_t>(p - content));
  // On failure it moves the cursor to the offending digit, so the error offset points there and
  // not at the backslash.
  auto read_u4 = [&](const unsigned char* q, char32_t* r) -> bool {
    // q points at "\u"; validates and reads four hex digits.
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char* h = q + 2 + i;
      if (h >= end_) {
        p_ = h;
        return FailEOF("in \\u hexadecimal character escape");
      }
      int d = HexValue(*h);
      if (d < 0) {
        p_ = h;
        return FailChar("in \\u hexadecimal character escape");
      }
      v = v * 16 + d;
    }
    *r = static_cast<char32_t>(v);
    return true;
  };
  for (;;) {
    const unsigned char* run = p;
    p = ScanPlain(p, end_);
    // Copies the plain run in one append; it is empty when two special bytes are adjacent.
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p >= end_) {
      p_ = p;
      return FailEOF();
    }
    unsigned char c = *p;
    if (c == '"') break;
    if (c >= 0x80) {
      int w = ValidUTF8Width(p, end_);
      if (w == 0) {
        // Only one byte is skipped, so two bad bytes in a row give two replacement characters.
        out.append(kReplacement, 3);
        ++p;
      } else {
        out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(w));
        p += w;
      }
      continue;
    }
    if (c < 0x20) {
      p_ = p;
      return FailChar("in string literal");
    }
    // Backslash.
    if (p + 1 >= end_) {
      p_ = p + 1;
      return FailEOF("in string escape code");
    }
    unsigned char e = p[1];
    switch (e) {
      case '"': out.push_back('"'); p += 2; continue;
      case '\\': out.push_back('\\'); p += 2; continue;
      case '/': out.push_back('/'); p += 2; continue;
      case 'b': out.push_back('\b'); p += 2; continue;
      case 'f': out.push_back('\f'); p += 2; continue;
      case 'n': out.push_back('\n'); p += 2; continue;
      case 'r': out.push_back('\r'); p += 2; continue;
      case 't': out.push_back('\t'); p += 2; continue;
      case 'u': break;
      default:
        // Points the error at the character after the backslash.
        p_ = p + 1;
        return FailChar("in string escape code");
    }
    char32_t r = 0;
    if (!read_u4(p, &r)) return false;
    // Steps over the whole escape first, so the surrogate test below looks at what follows it.
    p += 6;
    if (r >= 0xD800 && r < 0xE000) {
      // A pair only when a low surrogate escape follows at once; otherwise
      // this one becomes U+FFFD and the next escape is read on its own.
      char32_t r2 = 0;
      if (r < 0xDC00 && end_ - p >= 6 && p[0] == '\\' && p[1] == 'u') {
        bool hex_ok = true;
        // Bad digits are not reported here. The pair is dropped, and the next turn of the loop
        // reads that escape again and raises the error.
        for (int i = 2; i < 6; ++i) hex_ok = hex_ok && HexValue(p[i]) >= 0;
        if (hex_ok) {
          // Cannot fail, as the length and all four digits were just checked.
          read_u4(p, &r2);
          if (r2 >= 0xDC00 && r2 < 0xE000) {
            AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
            p += 6;
            continue;
          }
        }
      }
      out.append(kReplacement, 3);
      continue;
    }
    AppendRune(out, r);
  }
  JsonNode& n = nodes()[index];
  n.str_in_arena = true;
  // An offset and not a pointer, because later strings may make the arena reallocate.
  n.a = static_cast<std::uint32_t>(start);
  n.b = static_cast<std::uint32_t>(out.size() - start);
  p_ = p + 1;
  n.end = static_cast<std::uint32_t>(p_ - base_);
  return true;
}

Result<JsonDocument> JsonDocument::Parse(std::string_view text) {
  JsonDocument doc;
  if (text.size() > kMaxSource) {
    return Unexpected("json: input too large");
  }
  doc.src_ = text;
  // A starting guess of one node per five bytes; dense text such as "[1,2,3,...]" has more, and
  // the vector then grows.
  doc.nodes_.reserve(text.size() / 5 + 4);
  JsonParser parser(text, doc, /*decoder_mode=*/false);
  if (!parser.ParseValue()) return Unexpected(parser.error());
  // ParseValue stops right after the value, so trailing space must be skipped before testing for
  // the end.
  parser.SkipSpace();
  if (!parser.AtEnd()) {
    parser.FailAfterTop();
    return Unexpected(parser.error());
  }
  // Nodes refer to the tape and arena by number, so moving the document into the result keeps them
  // valid.
  return doc;
}

// Bytes after the first value are not looked at, and *end is written only on success. A caller can
// go on from that offset to read the next value.
Result<JsonDocument> JsonDocument::ParseFirst(std::string_view text,
                                              std::size_t* end) {
  JsonDocument doc;
  if (text.size() > kMaxSource) {
    return Unexpected("json: input too large");
  }
  doc.src_ = text;
  doc.nodes_.reserve(text.size() / 5 + 4);
  JsonParser parser(text, doc, /*decoder_mode=*/true);
  // Done before parsing to tell input with no value at all, which is ErrEOF(), from a value that
  // is cut off.
  parser.SkipSpace();
  if (parser.AtEnd()) return Unexpected(ErrEOF());
  if (!parser.ParseValue()) return Unexpected(parser.error());
  *end = parser.Pos();
  return doc;
}

// Builds the full tape and discards it, so it costs as much as a parse.
Status ValidateJSON(std::string_view text) {
  auto doc = JsonDocument::Parse(text);
  if (!doc) return Unexpected(doc.error());
  return Ok();
}

}  // namespace kelvara::base
