// The account's rate-limit state as the agent reported it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/go_type_name.h"
#include "base/json.h"
#include "base/time.h"

namespace kelvara::runnerproto {

// The window of a rate limit as the agent names it: plain text of at most
// 64 characters (checked by RateLimit::Validate, not when read).
struct RateLimitWindow {
  std::string value;

  RateLimitWindow() = default;
  RateLimitWindow(std::string v) : value(std::move(v)) {}
  RateLimitWindow(const char* v) : value(v) {}
  bool empty() const { return value.empty(); }
  bool operator==(const RateLimitWindow&) const = default;

  static constexpr std::size_t WireTextMaxLength() { return 64; }
};
KV_GO_TYPE_NAME(RateLimitWindow, "runnerproto.RateLimitWindow");

// The status of a limit or of overage use. Kept as text so that Validate
// can refuse an undeclared word.
using RateLimitStatus = std::string;
inline constexpr std::string_view kRateLimitAllowed = "allowed";
inline constexpr std::string_view kRateLimitAllowedWarning = "allowed_warning";
inline constexpr std::string_view kRateLimitRejected = "rejected";

// One rate-limit report: the window, its status and use, when it resets,
// and the same for overage use.
struct RateLimit {
  RateLimitWindow window;
  RateLimitStatus status;
  std::optional<double> used_percent;  // 0 to 100
  std::optional<base::Time> resets_at;
  RateLimitStatus overage_status;
  std::optional<base::Time> overage_resets_at;
  std::optional<bool> using_overage;

  bool operator==(const RateLimit&) const = default;

  // Nothing, or "invalid rate limit: status is not declared", "invalid rate
  // limit: overage status is not declared", "invalid rate limit: used
  // percent is not finite and from 0 to 100" or "invalid rate limit: window
  // is not constrained plain text", checked in that order. The reset times
  // and `using_overage` are not checked.
  base::Status Validate() const;

  // Each JSON key and a one-line meaning.
  static const std::map<std::string_view, std::string_view>& WireFieldMeanings();

  static constexpr auto JsonFields() {
    using T = RateLimit;
    return base::JsonRecord(
        "runnerproto.RateLimit", base::JsonField("window", &T::window, base::kOmitEmpty),
        base::JsonField("status", &T::status),
        base::JsonField("used_percent", &T::used_percent, base::kNullable),
        base::JsonField("resets_at", &T::resets_at, base::kNullable),
        base::JsonField("overage_status", &T::overage_status, base::kOmitEmpty),
        base::JsonField("overage_resets_at", &T::overage_resets_at, base::kNullable),
        base::JsonField("using_overage", &T::using_overage, base::kNullable));
  }
};
KV_JSON_DECLARE(RateLimit);

}  // namespace kelvara::runnerproto

namespace kelvara::base {

// A window travels as a plain JSON string.
template <>
struct JsonCodec<runnerproto::RateLimitWindow> {
  static constexpr std::string_view kGoName = "runnerproto.RateLimitWindow";
  static Status Write(JsonWriter& w, const runnerproto::RateLimitWindow& v) {
    w.String(v.value);
    return Ok();
  }
  static Status Read(JsonNodeRef v, runnerproto::RateLimitWindow& out);
  static bool IsEmpty(const runnerproto::RateLimitWindow& v) { return v.value.empty(); }
};

}  // namespace kelvara::base
