// A context compaction reported by the agent during a turn.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/go_type_name.h"
#include "base/json.h"
#include "runnerproto/wire_numbers.h"

namespace kelvara::runnerproto {

// The state of a compaction. Kept as text so that Validate can refuse an
// undeclared word.
using CompactionStatus = std::string;
inline constexpr std::string_view kCompactionInProgress = "in_progress";
inline constexpr std::string_view kCompactionCompleted = "completed";
inline constexpr std::string_view kCompactionFailed = "failed";
inline constexpr std::string_view kCompactionCancelled = "cancelled";

// One compaction of the agent's context window, with the token counts
// before and after where reported.
struct Compaction {
  std::string id;  // 1 to 128 characters
  CompactionStatus status;
  std::optional<WireInt64> tokens_before;
  std::optional<WireInt64> tokens_after;

  bool operator==(const Compaction&) const = default;

  // Nothing, or an InvalidCompactionError ("invalid compaction: id must
  // contain 1 to 128 characters", "... id contains a control character",
  // "... status is not declared", "... a token count is negative").
  base::Status Validate() const;

  // Each JSON key and a one-line meaning.
  static const std::map<std::string_view, std::string_view>& WireFieldMeanings();

  static constexpr auto JsonFields() {
    using T = Compaction;
    return base::JsonRecord(
        "runnerproto.Compaction", base::JsonField("id", &T::id),
        base::JsonField("status", &T::status),
        base::JsonField("tokens_before", &T::tokens_before, base::kNullable),
        base::JsonField("tokens_after", &T::tokens_after, base::kNullable));
  }
};
KV_JSON_DECLARE(Compaction);

}  // namespace kelvara::runnerproto
