/*
 * Checks rate limit reports, describes their wire fields and reads the window text from JSON.
 * Validate stops at the first rule broken, so its error names one problem even when there are
 * several.
 */
#include "runnerproto/rate_limit.h"

#include <cmath>

#include "base/unicode.h"
#include "runnerproto/wire_text.h"

namespace kelvara::runnerproto {

namespace {

bool DeclaredStatus(std::string_view s) {
  return s == kRateLimitAllowed || s == kRateLimitAllowedWarning || s == kRateLimitRejected;
}

}  // namespace

base::Status RateLimit::Validate() const {
  if (!DeclaredStatus(status)) {
    return base::Unexpected("invalid rate limit: status is not declared");
  }
  // An empty overage status passes as not given; the main status has no such exemption.
  if (!overage_status.empty() && !DeclaredStatus(overage_status)) {
    return base::Unexpected("invalid rate limit: overage status is not declared");
  }
  // Both ends are allowed, so 0 and 100 pass while 100.5, NaN and infinity fail. An absent value
  // is not checked.
  if (used_percent.has_value() &&
      !(std::isfinite(*used_percent) && *used_percent >= 0 && *used_percent <= 100)) {
    return base::Unexpected("invalid rate limit: used percent is not finite and from 0 to 100");
  }
  const std::string& w = window.value;
  // An empty window passes. The UTF-8 check comes first, so the trimming, control character and
  // length checks run only on well-formed text.
  if (!w.empty() && (!base::ValidUTF8(w) || base::TrimSpace(w) != w || HasControlCharacter(w) ||
                     CharacterCount(w) > RateLimitWindow::WireTextMaxLength())) {
    return base::Unexpected("invalid rate limit: window is not constrained plain text");
  }
  return base::Ok();
}

const std::map<std::string_view, std::string_view>& RateLimit::WireFieldMeanings() {
  // Built once on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::map<std::string_view, std::string_view> meanings = {
      {"window", "the limit's window as the agent names it"},
      {"status", "allowed, allowed_warning or rejected"},
      {"used_percent", "share of the limit used, 0 to 100"},
      {"resets_at", "when the window resets"},
      {"overage_status", "status of overage use: allowed, allowed_warning or rejected"},
      {"overage_resets_at", "when overage resets"},
      {"using_overage", "whether the account is using overage"},
  };
  return meanings;
}

}  // namespace kelvara::runnerproto

namespace kelvara::base {

Status JsonCodec<runnerproto::RateLimitWindow>::Read(JsonNodeRef v,
                                                     runnerproto::RateLimitWindow& out) {
  return runnerproto::ReadWireText(v, out.value, kGoName);
}

}  // namespace kelvara::base

namespace kelvara::runnerproto {

KV_JSON_DEFINE(RateLimit);

}  // namespace kelvara::runnerproto
