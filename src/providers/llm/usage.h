// Token accounting of one model answer.
#pragma once

#include <cstdint>
#include <optional>

#include "base/go_type_name.h"
#include "base/json.h"

namespace kelvara::llm {

// The counts one answer reported. An unset count was not reported, which
// is not the same as zero; unset counts are left out of the JSON.
struct Usage {
  bool cache_unreported = false;
  std::optional<std::int64_t> prompt_tokens;
  std::optional<std::int64_t> completion_tokens;
  std::optional<std::int64_t> total_tokens;
  std::optional<std::int64_t> reasoning_tokens;
  std::optional<std::int64_t> cache_read_tokens;
  std::optional<std::int64_t> cache_write_5m_tokens;
  std::optional<std::int64_t> cache_write_1h_tokens;
  std::optional<std::int64_t> cache_lifetime_seconds;

  bool operator==(const Usage&) const = default;

  static constexpr auto JsonFields() {
    using T = Usage;
    return base::JsonRecord(
        "llm.Usage",
        base::JsonField("cache_unreported", &T::cache_unreported, base::kOmitEmpty),
        base::JsonField("prompt_tokens", &T::prompt_tokens, base::kNullable),
        base::JsonField("completion_tokens", &T::completion_tokens, base::kNullable),
        base::JsonField("total_tokens", &T::total_tokens, base::kNullable),
        base::JsonField("reasoning_tokens", &T::reasoning_tokens, base::kNullable),
        base::JsonField("cache_read_tokens", &T::cache_read_tokens, base::kNullable),
        base::JsonField("cache_write_5m_tokens", &T::cache_write_5m_tokens,
                        base::kNullable),
        base::JsonField("cache_write_1h_tokens", &T::cache_write_1h_tokens,
                        base::kNullable),
        // The one camel-case key, as the engine reads it.
        base::JsonField("cacheLifetimeSeconds", &T::cache_lifetime_seconds,
                        base::kNullable));
  }
};
KV_JSON_DECLARE(Usage);

}  // namespace kelvara::llm
