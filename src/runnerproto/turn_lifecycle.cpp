/*
 * Supplies the text meanings of TurnLifecycle's JSON keys and the definitions behind its JSON
 * declaration.
 */
#include "runnerproto/turn_lifecycle.h"

namespace kelvara::runnerproto {

const std::map<std::string_view, std::string_view>& TurnLifecycle::WireFieldMeanings() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The keys must match those in JsonFields, so a new field needs an entry here as well.
  static const std::map<std::string_view, std::string_view> meanings = {
      {"execution_duration_ms", "how long the turn ran, milliseconds"},
      {"turn_id", "the turn"},
      {"status", "completed, failed or cancelled"},
      {"input_tokens", "input tokens of the turn"},
      {"output_tokens", "output tokens of the turn"},
      {"cache_read_tokens", "tokens read from the prompt cache"},
      {"cache_write_tokens", "tokens written to the prompt cache"},
      {"reasoning_tokens", "reasoning tokens"},
      {"cache_write_1h_tokens", "cache writes with a one-hour lifetime"},
      {"usage_by_model", "usage per model"},
      {"incomplete_reasons", "why the usage may be incomplete"},
      {"process_id", "the agent process that ran the turn"},
      {"error", "failure text"},
      {"wire_error", "the failure, classified"},
  };
  return meanings;
}

KV_JSON_DEFINE(TurnLifecycle);

}  // namespace kelvara::runnerproto
