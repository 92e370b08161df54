// The JSON reader: one pass over the bytes with Go's encoding/json rules.
//
// Parsing builds a flat tape of nodes. Every node keeps its source span (so
// raw fields get the exact bytes) and numbers keep their literal text (the
// binder converts them and reports Go's range errors). Strings are decoded
// with each invalid UTF-8 byte and each unpaired surrogate escape replaced by
// U+FFFD; strings without escapes or invalid bytes are views into the
// source. Only space, tab, CR and LF are white space; a byte-order mark is
// refused; nesting deeper than 10000 is refused. Error texts are Go's
// (json.SyntaxError, "unexpected end of JSON input").
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelvara::base {

enum class JsonKind : std::uint8_t {
  kNull,
  kFalse,
  kTrue,
  kNumber,
  kString,
  kArray,
  kObject,
};

// Go's word for a JSON kind in type errors: "bool", "number", "string",
// "array", "object" ("null" for null).
std::string_view JsonKindWord(JsonKind kind);

// Detail of a syntax error (Go *json.SyntaxError): the byte offset after
// which the error was detected.
struct JsonSyntaxError {
  std::size_t offset;
};

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr std::size_t kJsonMaxDepth = 10000;

// One tape entry. Internal layout, exposed for JsonNodeRef's inline code.
struct JsonNode {
  JsonKind kind;
  bool str_in_arena;    // decoded string lives in the document's arena
  std::uint32_t begin;  // source span [begin, end)
  std::uint32_t end;
  // Containers: the index of the node after the subtree, and the number of
  // elements or members. Strings rewritten into the arena: offset and
  // length there (other strings are the span without its quotes).
  std::uint32_t a;
  std::uint32_t b;
};

class JsonDocument;

// A view of one value inside a JsonDocument. Cheap to copy; valid while the
// document lives and does not move, and while the source bytes live.
class JsonNodeRef {
 public:
  JsonNodeRef(const JsonDocument* doc, std::uint32_t index)
      : doc_(doc), index_(index) {}

  JsonKind Kind() const { return node().kind; }
  bool IsNull() const { return Kind() == JsonKind::kNull; }
  // The exact source bytes of the value.
  std::string_view Raw() const;
  // Byte offset of the value in the source.
  std::size_t Offset() const { return node().begin; }
  // Decoded text of a string value (empty for other kinds).
  std::string_view String() const;
  // Elements of an array or members of an object (0 for scalars).
  std::size_t Size() const {
    const JsonNode& n = node();
    return n.kind >= JsonKind::kArray ? n.b : 0;
  }

  class ElementIterator;
  class MemberIterator;
  struct Member;
  template <typename It>
  struct Range {
    It b, e;
    It begin() const { return b; }
    It end() const { return e; }
  };
  // The elements of an array (empty for other kinds).
  Range<ElementIterator> Elements() const;
  // The members of an object in source order, duplicates included.
  Range<MemberIterator> Members() const;

  const JsonDocument* Document() const { return doc_; }
  std::uint32_t Index() const { return index_; }

 private:
  const JsonNode& node() const;
  const JsonDocument* doc_;
  std::uint32_t index_;
};

struct JsonNodeRef::Member {
  std::string_view key;  // decoded
  JsonNodeRef value;
};

class JsonNodeRef::ElementIterator {
 public:
  using value_type = JsonNodeRef;
  using difference_type = std::ptrdiff_t;
  ElementIterator(const JsonDocument* doc, std::uint32_t i) : doc_(doc), i_(i) {}
  JsonNodeRef operator*() const { return JsonNodeRef(doc_, i_); }
  ElementIterator& operator++();
  bool operator==(const ElementIterator& o) const { return i_ == o.i_; }

 private:
  const JsonDocument* doc_;
  std::uint32_t i_;
};

class JsonNodeRef::MemberIterator {
 public:
  using value_type = Member;
  using difference_type = std::ptrdiff_t;
  MemberIterator(const JsonDocument* doc, std::uint32_t i) : doc_(doc), i_(i) {}
  Member operator*() const;
  MemberIterator& operator++();
  bool operator==(const MemberIterator& o) const { return i_ == o.i_; }

 private:
  const JsonDocument* doc_;
  std::uint32_t i_;  // index of the key node
};

// A parsed JSON text. It refers to the source bytes, which must outlive it.
// Not thread-safe for mutation; const use from many threads is fine.
class JsonDocument {
 public:
  JsonDocument() = default;
  JsonDocument(JsonDocument&&) = default;
  JsonDocument& operator=(JsonDocument&&) = default;

  // Parses `text` as one JSON value with optional white space around it
  // (json.Unmarshal rules): anything else after the value is the error
  // "invalid character 'x' after top-level value"; empty or cut-off input is
  // "unexpected end of JSON input".
  static Result<JsonDocument> Parse(std::string_view text);

  // Reads the first JSON value of `text` (json.Decoder rules) and stores the
  // offset just after it in *end. Cut-off input is ErrUnexpectedEOF() and
  // input holding only white space is ErrEOF(), as io.ErrUnexpectedEOF and
  // io.EOF from Go's decoder.
  static Result<JsonDocument> ParseFirst(std::string_view text,
                                         std::size_t* end);

  JsonNodeRef Root() const { return JsonNodeRef(this, 0); }
  std::string_view Source() const { return src_; }

 private:
  friend class JsonNodeRef;
  friend class JsonParser;
  // The index of the node after the subtree at i.
  std::uint32_t NextOf(std::uint32_t i) const {
    const JsonNode& n = nodes_[i];
    return n.kind >= JsonKind::kArray ? n.a : i + 1;
  }
  std::string_view src_;
  std::vector<JsonNode> nodes_;
  std::string arena_;
};

// Checks that `text` is exactly one JSON value (json.Valid with Go's error).
Status ValidateJSON(std::string_view text);

// Go's quoting of one byte in syntax errors ('x', '\'', '\x01', 'ÿ').
std::string JsonQuoteChar(unsigned char c);

// ---- inline parts ----

inline const JsonNode& JsonNodeRef::node() const { return doc_->nodes_[index_]; }

inline std::string_view JsonNodeRef::Raw() const {
  const JsonNode& n = node();
  return doc_->src_.substr(n.begin, n.end - n.begin);
}

inline std::string_view JsonNodeRef::String() const {
  const JsonNode& n = node();
  if (n.kind != JsonKind::kString) return {};
  if (n.str_in_arena) return std::string_view(doc_->arena_.data() + n.a, n.b);
  return std::string_view(doc_->src_.data() + n.begin + 1, n.end - n.begin - 2);
}

inline JsonNodeRef::ElementIterator& JsonNodeRef::ElementIterator::operator++() {
  i_ = doc_->NextOf(i_);
  return *this;
}

inline JsonNodeRef::Member JsonNodeRef::MemberIterator::operator*() const {
  JsonNodeRef key(doc_, i_);
  return Member{key.String(), JsonNodeRef(doc_, i_ + 1)};
}

inline JsonNodeRef::MemberIterator& JsonNodeRef::MemberIterator::operator++() {
  i_ = doc_->NextOf(i_ + 1);
  return *this;
}

inline JsonNodeRef::Range<JsonNodeRef::ElementIterator> JsonNodeRef::Elements()
    const {
  const JsonNode& n = node();
  if (n.kind != JsonKind::kArray) {
    return {ElementIterator(doc_, 0), ElementIterator(doc_, 0)};
  }
  return {ElementIterator(doc_, index_ + 1), ElementIterator(doc_, n.a)};
}

inline JsonNodeRef::Range<JsonNodeRef::MemberIterator> JsonNodeRef::Members()
    const {
  const JsonNode& n = node();
  if (n.kind != JsonKind::kObject) {
    return {MemberIterator(doc_, 0), MemberIterator(doc_, 0)};
  }
  return {MemberIterator(doc_, index_ + 1), MemberIterator(doc_, n.a)};
}

}  // namespace kelvara::base
