// Safe excerpts of process diagnostics shown to users.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kelvara::secrets {

// Why an excerpt holds less than the diagnostic text it was made from.
inline constexpr std::string_view kAbsenceNotObserved = "not_observed";
inline constexpr std::string_view kAbsenceWithheldSensitive =
    "withheld_sensitive";

// Longest excerpt kept, in bytes; a longer one keeps its end.
inline constexpr std::size_t kMaxDiagnosticExcerptBytes = 8192;

// What may be shown of a process's diagnostics: only the recognised
// diagnostic keywords of each line, at most the last 8192 bytes, and why
// anything is missing. Its JSON form is the wire diagnostic excerpt's:
// "text" (omitted when empty), "truncated" (always), "absence_reason"
// (omitted when empty).
struct DiagnosticExcerpt {
  std::string text;
  bool truncated = false;
  std::string absence_reason;

  bool operator==(const DiagnosticExcerpt&) const = default;

  static constexpr auto JsonFields() {
    using T = DiagnosticExcerpt;
    return base::JsonRecord("secrets.DiagnosticExcerpt",
                            base::JsonField("text", &T::text, base::kOmitEmpty),
                            base::JsonField("truncated", &T::truncated),
                            base::JsonField("absence_reason", &T::absence_reason,
                                            base::kOmitEmpty));
  }
};

// Builds the excerpt of `text`. `truncated` says that the caller already cut
// the text (a standard-error tail that lost its beginning) and is carried
// into the result. Lines that may carry protocol payload, user content or a
// sign-in prompt are dropped; every other line is redacted and reduced to its
// diagnostic keywords. Never fails; thread-safe.
DiagnosticExcerpt SafeDiagnosticExcerpt(std::string_view text, bool truncated);

}  // namespace kelvara::secrets
