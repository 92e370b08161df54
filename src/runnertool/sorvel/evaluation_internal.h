// The steps of an evaluation, shared by the package's files and its tests:
// the strict reader, the checks of the arguments and of the service's
// answer, the structured errors and the retry delay.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/json_value.h"
#include "runnertool/sorvel/evaluator.h"

namespace kelvara::sorvel {

// The stable codes of a failed evaluation.
inline constexpr std::string_view kCodeTimeout = "timeout";
inline constexpr std::string_view kCodeCancelled = "cancelled";
inline constexpr std::string_view kCodeRateLimited = "rate_limited";
inline constexpr std::string_view kCodeInvalidInput = "invalid_input";
inline constexpr std::string_view kCodeInputTooLarge = "input_too_large";
inline constexpr std::string_view kCodeInvalidResponse = "invalid_response";
inline constexpr std::string_view kCodeUpstreamRejected = "upstream_rejected";
inline constexpr std::string_view kCodeUpstreamUnavailable = "upstream_unavailable";
inline constexpr std::string_view kCodeAuthorizationRejected = "authorization_rejected";
inline constexpr std::string_view kCodeAuthorizationUnavailable = "authorization_unavailable";

// Limits of the arguments and of the answer.
inline constexpr std::size_t kMaxArgumentBytes = 262144;
inline constexpr std::size_t kMaxDepth = 32;
inline constexpr std::size_t kMaxQuestions = 128;
inline constexpr std::size_t kMaxNameRunes = 128;
inline constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;

// A structured failure, written as {"error": ToolError}.
struct ToolError {
  std::string code;
  std::string message;
  bool retryable = false;
  std::string path;  // a JSON Pointer into the arguments, for input errors

  bool operator==(const ToolError&) const = default;

  static constexpr auto JsonFields() {
    using T = ToolError;
    return base::JsonRecord("sorvel.toolError", base::JsonField("code", &T::code),
                            base::JsonField("message", &T::message),
                            base::JsonField("retryable", &T::retryable),
                            base::JsonField("path", &T::path, base::kOmitEmpty));
  }
};

template <typename T>
using Checked = std::expected<T, ToolError>;

// One parsed question: its type and its criteria (none for a "noul"
// question without them).
struct Question {
  std::string kind;
  std::optional<base::JsonValue> criteria;
};

// The parsed arguments: the object as it is sent, and the questions by name.
struct Request {
  base::JsonValue body;
  std::map<std::string, Question, std::less<>> questions;
};

// The failure built for `code`, with its fixed message and retry flag.
ToolError Failure(std::string_view code);
// An input error with its own message and a JSON Pointer made from
// `segments`; a segment that is too long, holds a control or format
// character, or would make the path too long ends the path before it.
ToolError InputError(std::string_view code, std::string message,
                     const std::vector<std::string_view>& segments);
// The error document of `error`, with the error flag set.
Result ResultOf(const ToolError& error);

// The strict reader: valid UTF-8, exactly one value, no repeated key, at
// most 32 levels of nesting (else input_too_large), numbers kept as text.
// Every other failure is invalid_input with its fixed message.
Checked<base::JsonValue> DecodeJSON(std::string_view bytes);

// The checks of the arguments, first failure first.
Checked<Request> ParseRequest(std::string_view arguments);
Checked<Question> ParseQuestion(std::string_view name, const base::JsonValue& value);
// Refuses an empty name or one of more than 128 code points; `what` is
// "question name" or "choice label".
std::optional<ToolError> ValidName(std::string_view name, std::string_view what,
                                   const std::vector<std::string_view>& path);
// Text that is empty or only white space of the evaluation's own list.
bool Blank(std::string_view text);

// The context's failure once it has ended: timeout after its deadline,
// cancelled otherwise.
std::optional<ToolError> ContextFailure(const base::Context& ctx);
// The failure of an HTTP status other than 200.
ToolError StatusFailure(int status);
// How long to wait before the second request, from a Retry-After value.
std::chrono::nanoseconds RetryDelay(std::optional<std::string_view> value,
                                    std::chrono::system_clock::time_point now);
// An HTTP date in any of its three forms, or nullopt.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

// The check of a 200 answer against the call's questions: the result
// document, or invalid_response.
Checked<std::string> ParseResponse(std::string_view body, const Request& request);
// Whether `score` fits a distribution inside the probabilities' rounding
// windows; `probabilities` holds L entries keyed "0" to "L-1".
bool ScoreConsistent(const base::JsonValue::Object& probabilities, std::size_t levels,
                     double score);
bool JsonEqual(const base::JsonValue& a, const base::JsonValue& b);
// The canonical form of a JSON number text: 1.50, 15e-1 and 0.150E1 all
// give "15e-1".
std::string NormalizedNumber(std::string_view text);
// The value of a JSON number that reads as a finite double.
std::optional<double> Number(const base::JsonValue& value);
bool NonnegativeInteger(const base::JsonValue& value);

}  // namespace kelvara::sorvel
