/*
 * Finds where a JSON object or array that opens at a given offset ends, without building any
 * values. Scan walks the text with a stack of its own instead of recursion, and stores in known_
 * the outcome of the objects and arrays it closes or gives up on. Later calls for an inner offset
 * are answered from there, and a scan that meets a known value jumps over it. The stored offsets
 * are valid for the one text held in text_.
 */
#include "secrets/json_span_finder.h"

#include <algorithm>
#include <vector>

#include "base/json_reader.h"

namespace kelvara::secrets {
namespace {

constexpr std::size_t kNone = JsonSpanFinder::kNone;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The end of the string whose opening quote is at `i`, or kNone. Bytes that
// are not valid UTF-8 are accepted (the reader replaces them); control
// characters and unknown escapes are not.
std::size_t ScanString(std::string_view s, std::size_t i) {
  ++i;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    // Compared as unsigned, because bytes of 0x80 and above would be negative in a signed char and
    // be taken for control characters.
    if (c < 0x20) return kNone;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (++i >= s.size()) return kNone;
    switch (s[i]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++i;
        break;
      case 'u':
        if (s.size() - i < 5) return kNone;
        for (std::size_t k = 1; k <= 4; ++k) {
          if (!IsHex(s[i + k])) return kNone;
        }
        i += 5;
        break;
      default:
        return kNone;
    }
  }
  return kNone;
}

std::size_t ScanDigits(std::string_view s, std::size_t i) {
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
std::size_t ScanNumber(std::string_view s, std::size_t i) {
  if (s[i] == '-') ++i;
  if (i >= s.size() || !IsDigit(s[i])) return kNone;
  // A leading zero ends the integer part. In "[012]" the number stops after the 0, and Scan then
  // fails on the 1, where it wants a comma or a close.
  i = s[i] == '0' ? i + 1 : ScanDigits(s, i);
  if (i < s.size() && s[i] == '.') {
    std::size_t end = ScanDigits(s, i + 1);
    // A point needs a digit after it, so "1." is refused; the exponent below has the same rule.
    if (end == i + 1) return kNone;
    i = end;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t end = ScanDigits(s, i);
    if (end == i) return kNone;
    i = end;
  }
  return i;
}

std::size_t ScanWord(std::string_view s, std::size_t i, std::string_view word) {
  // substr shortens at the end of the text, so a cut-off "tru" compares unequal. What follows the
  // word is left to Scan, which refuses "truex" at the x.
  return s.substr(i, word.size()) == word ? i + word.size() : kNone;
}

// A scalar value at `i`, or kNone.
std::size_t ScanScalar(std::string_view s, std::size_t i) {
  switch (s[i]) {
    case '"': return ScanString(s, i);
    case 't': return ScanWord(s, i, "true");
    case 'f': return ScanWord(s, i, "false");
    case 'n': return ScanWord(s, i, "null");
    default:
      if (s[i] == '-' || IsDigit(s[i])) return ScanNumber(s, i);
      return kNone;
  }
}

}  // namespace

// start must be the offset of a "{" or "[" within the text. Scan does not check this and treats
// any byte other than "{" as the start of an array.
std::size_t JsonSpanFinder::End(std::size_t start) {
  auto it = known_.find(start);
  Outcome outcome = it != known_.end() ? it->second : Scan(start);
  // Depth is checked here rather than while scanning, so that a scan that
  // went too deep still tells the truth about the values inside it.
  if (outcome.end == kNone || outcome.depth > base::kJsonMaxDepth) return kNone;
  return outcome.end;
}

JsonSpanFinder::Outcome JsonSpanFinder::Scan(std::size_t start) {
  // kFirst and kNext accept a closing bracket, kKey and kValue do not. That is how "[]" passes
  // while "[1,]" fails: after the comma a value is required.
  enum class Want { kFirst, kKey, kColon, kValue, kNext };
  struct Frame {
    std::size_t start;
    bool object;
    Want want;
    // The greatest depth among the children closed so far; 0 while there are none, so that "[]"
    // has depth 1.
    std::uint32_t child_depth;
  };
  const std::string_view s = text_;
  std::vector<Frame> stack;
  auto fail = [&]() {
    // Each open value would meet the same byte when read on its own.
    for (const Frame& f : stack) known_[f.start] = Outcome{kNone, 0};
    return Outcome{kNone, 0};
  };
  stack.push_back(Frame{start, s[start] == '{', Want::kFirst, 0});
  std::size_t i = start + 1;
  while (true) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    // The text ended with values still open, so none of them has an end.
    if (i >= s.size()) return fail();
    // Pushing or popping can invalidate this reference, so f must not be used after either; the
    // paths below copy what they need first or continue at once.
    Frame& f = stack.back();
    const char c = s[i];
    const char close = f.object ? '}' : ']';
    if ((f.want == Want::kFirst || f.want == Want::kNext) && c == close) {
      // In "[[1],{}]" the inner array gets end 4 and depth 1, the object end 7 and depth 1, and
      // the outer array end 8 and depth 2.
      const Outcome done{i + 1, f.child_depth + 1};
      known_[f.start] = done;
      stack.pop_back();
      if (stack.empty()) return done;
      stack.back().child_depth = std::max(stack.back().child_depth, done.depth);
      i = done.end;
      continue;
    }
    switch (f.want) {
      case Want::kNext:
        if (c != ',') return fail();
        ++i;
        f.want = f.object ? Want::kKey : Want::kValue;
        continue;
      case Want::kColon:
        if (c != ':') return fail();
        ++i;
        f.want = Want::kValue;
        continue;
      case Want::kFirst:
      case Want::kKey:
        // An object needs a key here. For an array, kFirst goes on to the value handling below.
        if (f.object) {
          if (c != '"') return fail();
          i = ScanString(s, i);
          if (i == kNone) return fail();
          f.want = Want::kColon;
          continue;
        }
        break;
      case Want::kValue:
        break;
    }
    // A value, in an array or after a key.
    f.want = Want::kNext;
    if (c == '{' || c == '[') {
      auto it = known_.find(i);
      if (it == known_.end()) {
        // The parent was set to kNext above, so once this child is popped it goes on with a comma
        // or its own close.
        stack.push_back(Frame{i, c == '{', Want::kFirst, 0});
        ++i;
        continue;
      }
      // A child already known to be broken breaks the values around it as well, so there is no
      // need to read it again.
      if (it->second.end == kNone) return fail();
      // The skipped child still counts towards the depth, just as if it had been scanned here.
      f.child_depth = std::max(f.child_depth, it->second.depth);
      i = it->second.end;
      continue;
    }
    i = ScanScalar(s, i);
    if (i == kNone) return fail();
  }
}

}  // namespace kelvara::secrets
