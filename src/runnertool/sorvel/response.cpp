// The check of the evaluation service's answer: every question answered in
// the form its type demands, with consistent numbers, or nothing at all.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "base/float_format.h"
#include "base/strconv.h"
#include "base/unicode.h"
#include "runnertool/sorvel/evaluation_internal.h"

namespace kelvara::sorvel {
namespace {

using base::JsonValue;

// Each reported probability may be off by this much through rounding.
constexpr double kRounding = 0.005;
// Absorbs binary floating-point error in sums and comparisons, separately from kRounding, which
// covers the decimal rounding of the reported values.
constexpr double kSlack = 0.000000001;

// Prefers the literal as written, so digits compared later are not limited to what a double can
// hold.
std::string NumberText(const JsonValue& v) {
  if (const std::string* literal = v.NumberLiteral()) return *literal;
  return base::FormatFloatG(v.AsDouble());
}

// Accepts a null pointer so that the result of Find can be passed directly. After true, Number of
// the same value can be dereferenced without another check.
bool Probability(const JsonValue* v) {
  if (v == nullptr) return false;
  std::optional<double> x = Number(*v);
  return x && *x >= 0 && *x <= 1;
}

// Digits only, no sign, no leading zero unless the key is "0".
bool CanonicalIndex(std::string_view key) {
  // all_of is true for an empty range, so an empty key has to be refused here.
  if (key.empty() || (key.size() > 1 && key[0] == '0')) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The text of a JSON number in pieces: "-1.50E3" gives negative, integer "1", fraction "50" and
// exponent "3".
struct NumberParts {
  bool negative = false;
  std::string exponent;  // as written, without the "e"; empty when absent
  std::string integer;
  std::string fraction;
};

// Splits without validating, so the text must already be a well-formed number.
NumberParts SplitNumber(std::string_view text) {
  NumberParts parts;
  if (!text.empty() && text[0] == '-') {
    parts.negative = true;
    text.remove_prefix(1);
  }
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c == 'E' ? 'e' : c; });
  std::string_view rest = lower;
  // The exponent is cut off first, so the search for the point covers just the mantissa. rest is a
  // view into lower, which is why the parts are copied into strings.
  if (std::size_t e = rest.find('e'); e != std::string_view::npos) {
    parts.exponent = std::string(rest.substr(e + 1));
    rest = rest.substr(0, e);
  }
  std::size_t dot = rest.find('.');
  // Without a point, dot is npos and substr takes the whole mantissa as the integer part.
  parts.integer = std::string(rest.substr(0, dot));
  if (dot != std::string_view::npos) parts.fraction = std::string(rest.substr(dot + 1));
  return parts;
}

// Magnitudes as decimal digit strings without leading zeros ("" is zero).
std::string StripLeadingZeros(std::string s) {
  std::size_t i = s.find_first_not_of('0');
  return i == std::string::npos ? std::string() : s.substr(i);
}

// Needs both strings free of leading zeros: then the longer one is larger, and at equal length
// text order is numeric order.
int CompareMagnitudes(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::string AddMagnitudes(const std::string& a, const std::string& b) {
  std::string out;
  int carry = 0;
  // Digits are produced from the last one up, and a final carry adds one more round: "99" plus "1"
  // pushes 0, 0, 1, reversed to "100".
  for (std::size_t i = 0; i < std::max(a.size(), b.size()) || carry != 0; ++i) {
    int d = carry;
    if (i < a.size()) d += a[a.size() - 1 - i] - '0';
    if (i < b.size()) d += b[b.size() - 1 - i] - '0';
    out.push_back(static_cast<char>('0' + d % 10));
    carry = d / 10;
  }
  std::reverse(out.begin(), out.end());
  return StripLeadingZeros(std::move(out));
}

// a - b for a >= b.
std::string SubtractMagnitudes(const std::string& a, const std::string& b) {
  std::string out;
  int borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    int d = (a[a.size() - 1 - i] - '0') - borrow;
    if (i < b.size()) d -= b[b.size() - 1 - i] - '0';
    // d lies between -10 and 9, so adding 10 before the remainder yields a valid digit. For "100"
    // minus "1" the digits are 9, 9, 0, and the leading zero is stripped at the end.
    borrow = d < 0 ? 1 : 0;
    out.push_back(static_cast<char>('0' + (d + 10) % 10));
  }
  std::reverse(out.begin(), out.end());
  return StripLeadingZeros(std::move(out));
}

// The exponent text (of any size, with an optional sign) plus `delta`, in
// decimal.
std::string AddToExponent(std::string_view exponent, std::int64_t delta) {
  // The sum is done on text because an exponent may not fit in 64 bits: "-9223372036854775807"
  // plus -3 gives "-9223372036854775810".
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.remove_prefix(1);
  }
  std::string a = StripLeadingZeros(std::string(exponent));
  bool b_negative = delta < 0;
  // Negating after the cast to unsigned gives the right magnitude even for the lowest int64, which
  // has no positive counterpart. A delta of 0 becomes the empty string.
  std::string b = StripLeadingZeros(
      std::to_string(b_negative ? -static_cast<std::uint64_t>(delta) : static_cast<std::uint64_t>(delta)));
  std::string magnitude;
  bool result_negative;
  // Equal signs add. Otherwise the smaller magnitude is taken from the larger, as
  // SubtractMagnitudes requires, and the larger one gives the sign.
  if (negative == b_negative) {
    magnitude = AddMagnitudes(a, b);
    result_negative = negative;
  } else if (CompareMagnitudes(a, b) >= 0) {
    magnitude = SubtractMagnitudes(a, b);
    result_negative = negative;
  } else {
    magnitude = SubtractMagnitudes(b, a);
    result_negative = b_negative;
  }
  // Opposite amounts cancel to an empty magnitude. Returning here keeps one spelling of zero and
  // never yields "-0".
  if (magnitude.empty()) return "0";
  return (result_negative ? "-" : "") + magnitude;
}

// Checks what both kinds share, then the part of its own kind, copying accepted fields into kept,
// which arrives holding the type. The criteria must be an object of labels for a choice and an
// array of levels for a score.
std::optional<JsonValue> KeepChoiceOrScore(const JsonValue& answer, const Question& question,
                                           JsonValue::Object kept) {
  const JsonValue* confidence = answer.Find("confidence");
  const JsonValue* probabilities = answer.Find("probabilities");
  if (!Probability(confidence) || probabilities == nullptr || !probabilities->IsObject()) {
    return std::nullopt;
  }
  const bool score_question = question.kind == "score";
  const JsonValue::Object& entries = probabilities->AsObject();
  double sum = 0;
  double highest = 0;
  for (const auto& [key, p] : entries) {
    if (!Probability(&p)) return std::nullopt;
    if (score_question && !CanonicalIndex(key)) return std::nullopt;
    double x = *Number(p);
    sum += x;
    highest = std::max(highest, x);
  }
  // The tolerance grows with the number of entries. For three it is 0.015, so 0.3, 0.3 and 0.39
  // pass with a sum of 0.99, while 0.3, 0.3 and 0.38 are refused. An empty object is refused too,
  // since its sum is 0.
  if (std::fabs(sum - 1) > kSlack + kRounding * static_cast<double>(entries.size())) {
    return std::nullopt;
  }
  kept.insert_or_assign("confidence", *confidence);
  kept.insert_or_assign("probabilities", *probabilities);

  if (!score_question) {
    const JsonValue::Object& labels = question.criteria->AsObject();
    // Equal sizes plus every label found means the two key sets are the same, so no unknown label
    // can slip in.
    if (entries.size() != labels.size()) return std::nullopt;
    for (const auto& [label, description] : labels) {
      if (!entries.contains(label)) return std::nullopt;
    }
    const JsonValue* choice = answer.Find("choice");
    if (choice == nullptr || !choice->IsString()) return std::nullopt;
    auto chosen = entries.find(choice->AsString());
    // Exact comparison works because highest was taken from these same parsed values. On a tie,
    // either label passes.
    if (chosen == entries.end() || *Number(chosen->second) != highest) return std::nullopt;
    kept.insert_or_assign("choice", *choice);
    return JsonValue(std::move(kept));
  }

  const JsonValue::Array& levels = question.criteria->AsArray();
  const JsonValue* legend = answer.Find("legend");
  // With both sizes equal to the level count, finding each index below proves that no other key is
  // present.
  if (legend == nullptr || !legend->IsObject() || legend->AsObject().size() != levels.size() ||
      entries.size() != levels.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < levels.size(); ++i) {
    std::string index = std::to_string(i);
    const JsonValue* level = legend->Find(index);
    // Levels are compared by value, so a legend may write 1.0 where the question has 1.
    if (!entries.contains(index) || level == nullptr || !JsonEqual(*level, levels[i])) {
      return std::nullopt;
    }
  }
  const JsonValue* score = answer.Find("score");
  std::optional<double> value = score == nullptr ? std::nullopt : Number(*score);
  // levels.size() - 1 cannot wrap, as empty probabilities were refused above and the sizes match.
  // The range check is needed as well: with three levels, 2.001 could still pass the tolerance in
  // ScoreConsistent.
  if (!value || *value < 0 || *value > static_cast<double>(levels.size() - 1) ||
      !ScoreConsistent(entries, levels.size(), *value)) {
    return std::nullopt;
  }
  kept.insert_or_assign("score", *score);
  kept.insert_or_assign("legend", *legend);
  return JsonValue(std::move(kept));
}

// The kept answer of one question, or nullopt when it is refused.
std::optional<JsonValue> ValidateAnswer(const JsonValue& answer, const Question& question) {
  // Starts from an empty object, so fields that are not copied explicitly are dropped from the
  // result.
  JsonValue::Object kept;
  kept.insert_or_assign("type", JsonValue(question.kind));
  if (question.kind == "noul") {
    const JsonValue* noul = answer.Find("noul");
    if (!Probability(noul)) return std::nullopt;
    kept.insert_or_assign("noul", *noul);
    return JsonValue(std::move(kept));
  }
  return KeepChoiceOrScore(answer, question, std::move(kept));
}

}  // namespace

// The finite value of a number, or nullopt for any other type, a literal that does not parse, or a
// result that is not finite.
std::optional<double> Number(const JsonValue& value) {
  if (!value.IsNumber()) return std::nullopt;
  double x = 0;
  if (const std::string* literal = value.NumberLiteral()) {
    if (!base::ParseJsonFloat64(*literal, x)) return std::nullopt;
  } else {
    x = value.AsDouble();
  }
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

// Decides on the decimal text, since a double could round a fraction away. Number comes first to
// refuse other types, negative values and values too large for a double.
bool NonnegativeInteger(const JsonValue& value) {
  std::optional<double> x = Number(value);
  if (!x || *x < 0) return false;
  NumberParts parts = SplitNumber(NumberText(value));
  std::int64_t exponent = 0;
  if (!parts.exponent.empty()) {
    auto e = base::ParseInt(parts.exponent, 10, 64);
    if (!e) return false;
    exponent = *e;
  }
  std::string digits = parts.integer + parts.fraction;
  // Zero is an integer whatever its exponent, and "-0" gets here because -0.0 is not below 0.
  if (digits.find_first_not_of('0') == std::string::npos) return true;
  std::size_t end = digits.find_last_not_of('0');
  auto d = static_cast<std::int64_t>(end + 1);
  auto k = static_cast<std::int64_t>(parts.integer.size());
  // d is the position of the last nonzero digit and k the number of digits before the point, so
  // the exponent must move the point at least d - k places. "1.2e1" has d 2 and k 1, and 1 is
  // enough; "12.5" has d 3 and k 2, and 0 is not.
  return exponent >= d - k;
}

// Gives equal numbers the same text without going through a double: the significant digits, then a
// power of ten. "1.50" has digits "150", one trailing zero and two fraction digits, so it becomes
// "15e-1".
std::string NormalizedNumber(std::string_view text) {
  NumberParts parts = SplitNumber(text);
  std::string digits = StripLeadingZeros(parts.integer + parts.fraction);
  // Zero loses its sign and exponent, so "-0.000e5" and "0" compare equal.
  if (digits.empty()) return "0";
  std::size_t end = digits.find_last_not_of('0');
  auto trailing = static_cast<std::int64_t>(digits.size() - end - 1);
  digits.resize(end + 1);
  std::string exponent =
      AddToExponent(parts.exponent, trailing - static_cast<std::int64_t>(parts.fraction.size()));
  return (parts.negative ? "-" : "") + digits + "e" + exponent;
}

bool JsonEqual(const JsonValue& a, const JsonValue& b) {
  if (a.GetType() != b.GetType()) return false;
  switch (a.GetType()) {
    case JsonValue::Type::kObject: {
      const JsonValue::Object& ao = a.AsObject();
      const JsonValue::Object& bo = b.AsObject();
      // Comparing sizes first lets a one-way lookup suffice: a key present just in b makes the
      // sizes differ or leaves a key of a unmatched.
      if (ao.size() != bo.size()) return false;
      for (const auto& [key, value] : ao) {
        auto it = bo.find(key);
        if (it == bo.end() || !JsonEqual(value, it->second)) return false;
      }
      return true;
    }
    case JsonValue::Type::kArray: {
      const JsonValue::Array& aa = a.AsArray();
      const JsonValue::Array& ba = b.AsArray();
      if (aa.size() != ba.size()) return false;
      for (std::size_t i = 0; i < aa.size(); ++i) {
        if (!JsonEqual(aa[i], ba[i])) return false;
      }
      return true;
    }
    case JsonValue::Type::kNumber: {
      std::string at = NumberText(a);
      std::string bt = NumberText(b);
      // Identical text settles it without normalizing. Otherwise "1" and "1.0" both become "1e0".
      return at == bt || NormalizedNumber(at) == NormalizedNumber(bt);
    }
    default:
      return a == b;
  }
}

// Tells whether some distribution that rounds to the reported probabilities has a mean matching
// the score. Each level starts at its lowest possible share, and the rest of the total is handed
// out twice, for the lowest and the highest mean.
bool ScoreConsistent(const JsonValue::Object& probabilities, std::size_t levels, double score) {
  std::vector<double> lo(levels);
  std::vector<double> hi(levels);
  double base = 0;
  double base_mean = 0;
  for (std::size_t i = 0; i < levels; ++i) {
    auto it = probabilities.find(std::to_string(i));
    if (it == probabilities.end() || !Probability(&it->second)) return false;
    double p = *Number(it->second);
    lo[i] = std::max(0.0, p - kRounding);
    hi[i] = std::min(1.0, p + kRounding);
    base += lo[i];
    base_mean += static_cast<double>(i) * lo[i];
  }
  // Even the lowest shares already exceed a total of one.
  if (base > 1 + kSlack) return false;
  const double mass = 1 - base;

  // Filling low indexes first gives the smallest mean. For 0, 0.5 and 0.5 the base mean is 1.485
  // and the mass 0.01; levels 0 and 1 take 0.005 each, giving 1.49.
  double rest_low = mass;
  double low = base_mean;
  for (std::size_t i = 0; i < levels; ++i) {
    double give = std::min(rest_low, hi[i] - lo[i]);
    low += static_cast<double>(i) * give;
    rest_low -= give;
  }
  double rest_high = mass;
  double high = base_mean;
  // Filling from the top gives the largest mean: in the same example level 2 takes all 0.01,
  // giving 1.505. The decrement in the condition lets the unsigned index reach 0 and stop.
  for (std::size_t i = levels; i-- > 0;) {
    double give = std::min(rest_high, hi[i] - lo[i]);
    high += static_cast<double>(i) * give;
    rest_high -= give;
  }
  // Mass left over means that even the highest shares stay below one. The score is rounded too, so
  // it gets its own kRounding on both sides.
  return rest_low <= kSlack && rest_high <= kSlack && low <= score + kRounding + kSlack &&
         high >= score - kRounding - kSlack;
}

Checked<std::string> ParseResponse(std::string_view body, const Request& request) {
  auto refuse = [] { return std::unexpected(Failure(kCodeInvalidResponse)); };
  // The size is checked before decoding, so an oversized body is never parsed.
  if (body.size() > kMaxAnswerBytes) return refuse();
  Checked<JsonValue> root = DecodeJSON(body);
  if (!root || !root->IsObject()) return refuse();

  const JsonValue* model = root->Find("model");
  // Trimming serves just this test; the model is kept below with its spaces.
  if (model == nullptr || !model->IsString() || base::TrimSpace(model->AsString()).empty()) {
    return refuse();
  }
  const JsonValue* usage = root->Find("usage");
  if (usage == nullptr || !usage->IsObject()) return refuse();
  const JsonValue* input_tokens = usage->Find("input_tokens");
  const JsonValue* output_tokens = usage->Find("output_tokens");
  if (input_tokens == nullptr || output_tokens == nullptr || !NonnegativeInteger(*input_tokens) ||
      !NonnegativeInteger(*output_tokens)) {
    return refuse();
  }
  const JsonValue* answers = root->Find("answers");
  // Equal counts, together with the lookup of every asked name below, rule out unasked answers.
  if (answers == nullptr || !answers->IsObject() ||
      answers->AsObject().size() != request.questions.size()) {
    return refuse();
  }

  JsonValue::Object kept;
  for (const auto& [name, question] : request.questions) {
    const JsonValue* answer = answers->Find(name);
    if (answer == nullptr || !answer->IsObject()) return refuse();
    const JsonValue* type = answer->Find("type");
    if (type == nullptr || !type->IsString() || type->AsString() != question.kind) return refuse();
    std::optional<JsonValue> checked = ValidateAnswer(*answer, question);
    // One refused answer refuses the whole response; no partial result is returned.
    if (!checked) return refuse();
    kept.insert_or_assign(name, std::move(*checked));
  }

  JsonValue::Object document;
  document.insert_or_assign("answers", JsonValue(std::move(kept)));
  document.insert_or_assign("model", *model);
  // usage is rebuilt from the two checked counts, so other fields the service put there are left
  // out.
  document.insert_or_assign(
      "usage", JsonValue(JsonValue::Object{{"input_tokens", *input_tokens},
                                           {"output_tokens", *output_tokens}}));
  auto encoded = JsonValue(std::move(document)).Encode();
  if (!encoded) return refuse();
  return std::move(*encoded);
}

}  // namespace kelvara::sorvel
