// The strict reader, the structured errors and the checks of the
// evaluation's arguments.
#include <array>
#include <string>
#include <utility>

#include "base/json_reader.h"
#include "base/unicode.h"
#include "runnerproto/wire_text.h"
#include "runnertool/sorvel/evaluation_internal.h"

namespace kelvara::sorvel {
namespace {

using base::JsonValue;

// One row of the failure table. The code and message are views, so a row has to point at text with
// static lifetime; Failure copies both into the ToolError it returns.
struct FixedFailure {
  std::string_view code;
  bool retryable;
  std::string_view message;
};

// Failure searches these rows by code. The invalid_response row must stay, because Failure falls
// back to it for a code that has no row. The array size is written out, so a row removed without
// lowering it leaves an entry with an empty code.
constexpr std::array<FixedFailure, 10> kFailures = {{
    {kCodeTimeout, true,
     "Sorvel evaluation timed out; another call may incur additional usage."},
    {kCodeCancelled, false, "Sorvel evaluation was cancelled."},
    {kCodeRateLimited, true, "Brellmor rate limited this request; try again later."},
    {kCodeInvalidInput, false, "Supply valid state and typed questions matching the tool schema."},
    {kCodeInputTooLarge, false,
     "Reduce the request size, nesting, question count or name length."},
    {kCodeInvalidResponse, false,
     "Brellmor returned an invalid or incompatible evaluation response."},
    {kCodeUpstreamRejected, false,
     "Brellmor rejected the request; review the evidence and service limits."},
    {kCodeUpstreamUnavailable, true, "Brellmor is unavailable; try again later."},
    {kCodeAuthorizationRejected, false,
     "Brellmor rejected this connection; replace or reconnect its key."},
    {kCodeAuthorizationUnavailable, false,
     "Sorvel authority is unavailable for this turn; reprepare the connection."},
}};

// Measured after escaping, slashes included, so a "~" or "/" in a name uses two bytes of this
// budget.
constexpr std::size_t kMaxPathBytes = 1152;
// The messages below spell out 255, 2 and 10 as text, so changing one of these limits means
// changing its wording too.
constexpr std::size_t kMaxChoices = 255;
constexpr std::size_t kMinLevels = 2;
constexpr std::size_t kMaxLevels = 10;

// Sent by ParseRequest when a questions entry is not an object. The sample has to pass the checks
// in this file itself: its choice has criteria, and null is an accepted description of a choice.
constexpr std::string_view kQuestionExample =
    "Each questions entry must be an object with type and instructions inside it. Example: "
    "{\"state\":\"Observed evidence\",\"questions\":{\"decision\":{\"type\":\"choice\","
    "\"instructions\":\"Choose an action.\",\"criteria\":{\"inspect\":null,"
    "\"insufficient\":null}}}}.";

// Unicode category Cf (15.0.0, as Go's unicode.Cf).
struct RuneRange {
  char32_t lo, hi;
};
// The ranges must stay in ascending order without overlap, because HasFormatCharacter stops at the
// first range that begins above the character.
constexpr RuneRange kFormatRanges[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool HasFormatCharacter(std::string_view s) {
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    for (const RuneRange& range : kFormatRanges) {
      // Later ranges begin higher still, so none of them can hold this character. For "A" (0x41)
      // the first comparison with 0xAD already ends the search.
      if (d.rune < range.lo) break;
      if (d.rune <= range.hi) return true;
    }
    s.remove_prefix(d.width);
  }
  return false;
}

// Decides whether a name may appear in an error path. An empty name passes, which is how a path
// can end in a bare slash, as in "/questions/" for an empty question name.
bool UsableSegment(std::string_view s) {
  return runnerproto::CharacterCount(s) <= kMaxNameRunes && !runnerproto::HasControlCharacter(s) &&
         !HasFormatCharacter(s);
}

// The first offset at which arrays and objects nest deeper than allowed,
// in text that is a valid beginning of a JSON value.
std::optional<std::size_t> FirstTooDeep(std::string_view text) {
  // Counts the containers open at this point. With a limit of 32, a text of 33 opening brackets
  // returns offset 32, the position of the last one.
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // The character after a backslash is skipped whatever it is, so an escaped quote does not
      // end the string and a doubled backslash does not escape the quote after it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if (c == ']' || c == '}') {
      // The count is unsigned and would wrap on a closer without an opener. Callers therefore pass
      // just the part of the text that was read before a syntax fault.
      --depth;
    }
  }
  return std::nullopt;
}

// The earliest repeated key and the earliest container nested too deep.
struct TreeFault {
  // Both are offsets into the same source text, so DecodeJSON can compare them to see which fault
  // comes first. A repeated key is placed at the value of its later occurrence.
  std::optional<std::size_t> repeated;
  std::optional<std::size_t> too_deep;
};

// Walks the tree depth first, with the root at depth 1. The walk goes on after a repeated key,
// since a container nested too deep may still be found and the caller needs both positions.
void FindFault(base::JsonNodeRef node, std::size_t depth, TreeFault& fault) {
  if (node.Kind() != base::JsonKind::kArray && node.Kind() != base::JsonKind::kObject) return;
  if (depth > kMaxDepth) {
    // Source order: every later container that is too deep starts after it.
    if (!fault.too_deep) fault.too_deep = node.Offset();
    // Not descending here also bounds the recursion to one level past the limit, however deep the
    // input is.
    return;
  }
  if (node.Kind() == base::JsonKind::kArray) {
    for (base::JsonNodeRef element : node.Elements()) FindFault(element, depth + 1, fault);
    return;
  }
  // A fresh set for this object alone: the same key in a parent, child or sibling object is no
  // repeat.
  std::map<std::string_view, bool, std::less<>> seen;
  for (const base::JsonNodeRef::Member& member : node.Members()) {
    if (!seen.emplace(member.key, true).second) {
      std::size_t at = member.value.Offset();
      if (!fault.repeated || at < *fault.repeated) fault.repeated = at;
    }
    FindFault(member.value, depth + 1, fault);
  }
}

// Null, numbers and booleans fail this test. Where null is allowed, as for a choice's description,
// the caller has to accept it separately.
bool TextObjectOrArray(const JsonValue& v) { return v.IsString() || v.IsObject() || v.IsArray(); }

std::unexpected<ToolError> Invalid(std::string message, std::vector<std::string_view> segments) {
  return std::unexpected(InputError(kCodeInvalidInput, std::move(message), segments));
}

// The first key of `object` that is not in `allowed`, in byte order.
std::optional<std::string_view> ExtraKey(const JsonValue::Object& object,
                                         std::initializer_list<std::string_view> allowed) {
  // The result is a view of a key owned by the object, so it must be used while the object lives.
  // Callers pass it to InputError, which copies it into the path.
  for (const auto& [key, value] : object) {
    bool known = false;
    for (std::string_view a : allowed) known = known || key == a;
    if (!known) return key;
  }
  return std::nullopt;
}

// A null pointer means the member is absent, while a JSON null is a present value of the wrong
// type. The two get different messages: one says to add criteria, the other to supply an object.
std::optional<ToolError> CheckChoiceCriteria(std::string_view name, const JsonValue* criteria) {
  if (criteria == nullptr) {
    return InputError(kCodeInvalidInput,
                      "Add criteria as an object mapping choice labels to descriptions or null.",
                      {"questions", name, "criteria"});
  }
  if (!criteria->IsObject()) {
    return InputError(kCodeInvalidInput,
                      "Supply choice criteria as an object, for example "
                      "{\"option_a\":\"Description\",\"insufficient\":null}.",
                      {"questions", name, "criteria"});
  }
  const JsonValue::Object& labels = criteria->AsObject();
  if (labels.empty() || labels.size() > kMaxChoices) {
    return InputError(kCodeInvalidInput, "Supply between 1 and 255 named choices.",
                      {"questions", name, "criteria"});
  }
  for (const auto& [label, description] : labels) {
    // The label is part of the path given here, but InputError drops it again when it is too long,
    // so that error points at criteria instead.
    if (auto bad = ValidName(label, "choice label", {"questions", name, "criteria", label})) {
      return bad;
    }
    if (!TextObjectOrArray(description) && !description.IsNull()) {
      return InputError(kCodeInvalidInput,
                        "Describe this choice with text, an object, an array, or null.",
                        {"questions", name, "criteria", label});
    }
  }
  return std::nullopt;
}

// The order of the levels carries meaning, so they are an array and a fault is located by its
// index from zero: for ["low", null] the path ends in "/criteria/1". Unlike a choice, a level may
// not be null.
std::optional<ToolError> CheckScoreCriteria(std::string_view name, const JsonValue* criteria) {
  if (criteria == nullptr) {
    return InputError(kCodeInvalidInput, "Add criteria as an array of 2 to 10 ordered rubric levels.",
                      {"questions", name, "criteria"});
  }
  if (!criteria->IsArray() || criteria->AsArray().size() < kMinLevels ||
      criteria->AsArray().size() > kMaxLevels) {
    return InputError(kCodeInvalidInput,
                      "Supply score criteria as an array of 2 to 10 ordered rubric levels.",
                      {"questions", name, "criteria"});
  }
  const JsonValue::Array& levels = criteria->AsArray();
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (!TextObjectOrArray(levels[i])) {
      // The path segments are views, so the digits need storage that lasts through the InputError
      // call.
      std::string index = std::to_string(i);
      return InputError(kCodeInvalidInput,
                        "Describe this rubric level with text, an object, or an array.",
                        {"questions", name, "criteria", index});
    }
  }
  return std::nullopt;
}

// Criteria are optional for this kind alone. An empty object passes as well, and so does one with
// just one of the two outcomes, but an explicit null is refused.
std::optional<ToolError> CheckNoulCriteria(std::string_view name, const JsonValue* criteria) {
  if (criteria == nullptr) return std::nullopt;
  if (!criteria->IsObject()) {
    return InputError(kCodeInvalidInput,
                      "Omit noul criteria or supply an object with optional true and false "
                      "descriptions.",
                      {"questions", name, "criteria"});
  }
  for (const auto& [key, outcome] : criteria->AsObject()) {
    if (key != "true" && key != "false") {
      return InputError(kCodeInvalidInput,
                        "Remove this field; noul criteria allow only true and false.",
                        {"questions", name, "criteria", key});
    }
    if (!TextObjectOrArray(outcome)) {
      return InputError(kCodeInvalidInput,
                        "Describe this outcome with text, an object, or an array.",
                        {"questions", name, "criteria", key});
    }
  }
  return std::nullopt;
}

// Checks 3 to 10 of the arguments: the top-level shape.
std::optional<ToolError> CheckTopLevel(const JsonValue& root) {
  // The order of these checks decides which message a caller with several mistakes gets. A missing
  // state is reported before anything about questions, and an unknown field comes last.
  if (!root.IsObject()) {
    return InputError(kCodeInvalidInput, "Supply one JSON object with state and questions.", {});
  }
  const JsonValue* state = root.Find("state");
  if (state == nullptr) {
    return InputError(kCodeInvalidInput,
                      "Add state with the evidence as text, an object, or an array.", {"state"});
  }
  if (!TextObjectOrArray(*state)) {
    return InputError(kCodeInvalidInput, "Supply state as text, an object, or an array.",
                      {"state"});
  }
  const JsonValue* questions = root.Find("questions");
  if (questions == nullptr) {
    return InputError(kCodeInvalidInput, "Add questions as an object of named question objects.",
                      {"questions"});
  }
  if (!questions->IsObject()) {
    return InputError(kCodeInvalidInput,
                      "Supply questions as an object of named question objects.", {"questions"});
  }
  if (questions->AsObject().empty()) {
    return InputError(kCodeInvalidInput, "Add at least one named question.", {"questions"});
  }
  // Too many questions counts as input_too_large, while none at all is invalid_input. The 128 in
  // the message has to follow the constant.
  if (questions->AsObject().size() > kMaxQuestions) {
    return InputError(kCodeInputTooLarge, "Use at most 128 named questions.", {"questions"});
  }
  if (auto key = ExtraKey(root.AsObject(), {"state", "questions"})) {
    return InputError(kCodeInvalidInput, "Remove this field; only state and questions are allowed.",
                      {*key});
  }
  return std::nullopt;
}

}  // namespace

// Builds an error without a path, for failures that cannot be tied to one argument. The texts are
// fixed, so nothing from the input or the upstream reply enters them.
ToolError Failure(std::string_view code) {
  for (const FixedFailure& f : kFailures) {
    if (f.code == code) return ToolError{std::string(f.code), std::string(f.message), f.retryable, ""};
  }
  // An unlisted code is reported as invalid_response. The recursion ends after one step because
  // that code has a row in the table.
  return Failure(kCodeInvalidResponse);
}

// Builds the path as a JSON Pointer: a slash before each segment, "~" written as "~0" and "/" as
// "~1", so "a/b~c" becomes "/a~1b~0c". The error is marked not retryable, as the same arguments
// would fail again.
ToolError InputError(std::string_view code, std::string message,
                     const std::vector<std::string_view>& segments) {
  std::string path;
  for (std::string_view segment : segments) {
    // Stops instead of skipping the segment. What remains is a leading part of the real path and
    // still names an enclosing value; leaving out a middle segment would name a different place.
    if (!UsableSegment(segment)) break;
    std::string escaped = "/";
    for (char c : segment) {
      if (c == '~') {
        escaped += "~0";
      } else if (c == '/') {
        escaped += "~1";
      } else {
        escaped += c;
      }
    }
    // A segment goes in whole or not at all, so the limit never cuts an escape or a multibyte
    // character in two.
    if (path.size() + escaped.size() > kMaxPathBytes) break;
    path += escaped;
  }
  return ToolError{std::string(code), std::move(message), false, std::move(path)};
}

namespace {
// Puts the error under a single "error" member, the outer shape of the document that ResultOf
// writes.
struct ErrorDocument {
  ToolError error;
  static constexpr auto JsonFields() {
    return base::JsonRecord("sorvel.errorDocument", base::JsonField("error", &ErrorDocument::error));
  }
};
}  // namespace

Result ResultOf(const ToolError& error) {
  auto document = base::Encode(ErrorDocument{error});
  if (!document) {
    // Written by hand because the encoder has just failed and cannot be used to report that. The
    // result is still flagged as an error.
    return Result{
        "{\"error\":{\"code\":\"invalid_response\",\"message\":\"Cannot encode evaluation "
        "result.\",\"retryable\":false}}",
        true};
  }
  return Result{std::move(*document), true};
}

// Reports the fault that comes first in reading order: input_too_large for nesting past the limit,
// invalid_input for bad syntax or a repeated key. Malformed UTF-8 is the exception, refused up
// front wherever it stands.
Checked<JsonValue> DecodeJSON(std::string_view bytes) {
  auto too_large = [] { return std::unexpected(Failure(kCodeInputTooLarge)); };
  auto invalid = [] { return std::unexpected(Failure(kCodeInvalidInput)); };
  if (!base::ValidUTF8(bytes)) return invalid();
  auto doc = base::JsonDocument::Parse(bytes);
  if (!doc) {
    // What was read before the fault decides whether the nesting limit
    // came first; an invalid character ends the offset and is not read.
    std::size_t end = bytes.size();
    if (const auto* syntax = base::As<base::JsonSyntaxError>(doc.error())) {
      end = std::min(end, syntax->offset);
      // For an invalid character the offset lies just past it, so stepping back leaves it out. In
      // 32 opening brackets followed by "1 [", the last bracket may not stand there; counting it
      // would give 33 levels and the wrong error.
      if (end > 0 && doc.error().Text().starts_with("invalid character")) --end;
    }
    if (FirstTooDeep(bytes.substr(0, end))) return too_large();
    return invalid();
  }
  TreeFault fault;
  FindFault(doc->Root(), 1, fault);
  // With equal offsets, where the repeated key's own value is the container that is too deep, the
  // nesting error is the one returned.
  if (fault.repeated && (!fault.too_deep || *fault.repeated < *fault.too_deep)) return invalid();
  if (fault.too_deep) return too_large();
  // Text mode keeps a number as it was written, so 1.50 is not turned into 1.5 in the body that is
  // sent on.
  auto value = JsonValue::FromNode(doc->Root(), base::JsonNumberMode::kText);
  if (!value) return invalid();
  return std::move(*value);
}

// True for empty text too. The set includes the no-break space and U+FEFF but not U+0085, so it
// differs from Unicode's White_Space property.
bool Blank(std::string_view text) {
  while (!text.empty()) {
    base::DecodedRune d = base::DecodeRune(text);
    char32_t r = d.rune;
    bool space = (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0xA0 || r == 0x1680 ||
                 (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
                 r == 0x205F || r == 0x3000 || r == 0xFEFF;
    // The width test guarantees progress: without it, a decode that consumed nothing would loop
    // forever.
    if (!space || d.width == 0) return false;
    text.remove_prefix(d.width);
  }
  return true;
}

// Shared by question names and choice labels, with the noun for the message in `what`. Length is
// counted in code points, not bytes, so 128 three-byte characters pass. Control and format
// characters are accepted here; they just shorten error paths.
std::optional<ToolError> ValidName(std::string_view name, std::string_view what,
                                   const std::vector<std::string_view>& path) {
  if (name.empty()) {
    return InputError(kCodeInvalidInput, "Use a nonempty " + std::string(what) + ".", path);
  }
  if (runnerproto::CharacterCount(name) > kMaxNameRunes) {
    return InputError(kCodeInputTooLarge,
                      "Limit each " + std::string(what) + " to 128 Unicode code points.", path);
  }
  return std::nullopt;
}

// The value must already be known to be an object, which ParseRequest checks for the entries
// before calling this. Type and instructions are checked before unknown fields, and criteria last,
// since their rules depend on the type.
Checked<Question> ParseQuestion(std::string_view name, const JsonValue& value) {
  const JsonValue* type = value.Find("type");
  if (type == nullptr) {
    return Invalid("Add type: \"choice\", \"score\", or \"noul\" to this question.",
                   {"questions", name, "type"});
  }
  if (!type->IsString() || (type->AsString() != "choice" && type->AsString() != "score" &&
                            type->AsString() != "noul")) {
    return Invalid("Set type to \"choice\", \"score\", or \"noul\".", {"questions", name, "type"});
  }
  const JsonValue* instructions = value.Find("instructions");
  if (instructions == nullptr) {
    return Invalid(
        "Add instructions containing the full question as text, an object, or an array.",
        {"questions", name, "instructions"});
  }
  // Blankness applies to text alone; an empty object or array is accepted as instructions.
  if (!instructions->IsObject() && !instructions->IsArray() &&
      !(instructions->IsString() && !Blank(instructions->AsString()))) {
    return Invalid("Supply instructions as nonblank text, an object, or an array.",
                   {"questions", name, "instructions"});
  }
  if (auto key = ExtraKey(value.AsObject(), {"type", "instructions", "criteria"})) {
    return Invalid("Remove this field; a question allows only type, instructions, and criteria.",
                   {"questions", name, *key});
  }
  Question question{type->AsString(), std::nullopt};
  const JsonValue* criteria = value.Find("criteria");
  std::optional<ToolError> bad;
  if (question.kind == "choice") {
    bad = CheckChoiceCriteria(name, criteria);
  } else if (question.kind == "score") {
    bad = CheckScoreCriteria(name, criteria);
  } else {
    // The type check above leaves noul as the one remaining kind. A kind added there needs its own
    // branch here, or it would be held to the noul rules.
    bad = CheckNoulCriteria(name, criteria);
  }
  if (bad) return std::unexpected(std::move(*bad));
  // Left unset when the member is absent, which among valid questions happens for noul only.
  if (criteria != nullptr) question.criteria = *criteria;
  return question;
}

Checked<Request> ParseRequest(std::string_view arguments) {
  // Checked before parsing, so oversized input costs no parse. The limit covers the raw bytes,
  // including whitespace between tokens.
  if (arguments.size() > kMaxArgumentBytes) {
    return std::unexpected(InputError(
        kCodeInputTooLarge, "Reduce the complete arguments to at most 262144 UTF-8 bytes.", {}));
  }
  Checked<JsonValue> root = DecodeJSON(arguments);
  if (!root) return std::unexpected(std::move(root.error()));
  if (auto bad = CheckTopLevel(*root)) return std::unexpected(std::move(*bad));
  const JsonValue::Object& questions = root->Find("questions")->AsObject();
  // A separate pass over the names and entry shapes, finished before any question is parsed. If
  // "a" has an unknown type and "b" is a string, the error is about "b".
  for (const auto& [name, entry] : questions) {
    if (auto bad = ValidName(name, "question name", {"questions", name})) {
      return std::unexpected(std::move(*bad));
    }
    if (!entry.IsObject()) return Invalid(std::string(kQuestionExample), {"questions", name});
  }
  Request request;
  for (const auto& [name, entry] : questions) {
    Checked<Question> question = ParseQuestion(name, entry);
    if (!question) return std::unexpected(std::move(question.error()));
    request.questions.emplace(name, std::move(*question));
  }
  // Moved last, because `questions` and the names used in the loops refer into root.
  request.body = std::move(*root);
  return request;
}

}  // namespace kelvara::sorvel
