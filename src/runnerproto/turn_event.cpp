/*
 * Holds the table that describes each JSON key of a turn event, and the JSON definitions for the
 * event and the records declared beside it. The table is plain data: encoding does not consult it
 * in this code, so it has to be kept in step with TurnEvent::JsonFields() by hand.
 */
#include "runnerproto/turn_event.h"

namespace kelvara::runnerproto {

const std::map<std::string_view, std::string_view>& TurnEvent::WireFieldMeanings() {
  // Built once, on the first call, and shared by later callers; initialising a local static is
  // thread-safe. Keys and texts are views of string literals, so they stay valid for the whole
  // run. The map sorts by key, so iteration starts at "compaction", not "timing". A key listed
  // twice would silently keep its first text. created_at has no entry because it is not sent.
  static const std::map<std::string_view, std::string_view> meanings = {
      {"timing", "delivery timing, filled when the event is sent"},
      {"turn_id", "the turn"},
      {"seq", "sequence number of the event within the turn, from 1"},
      {"type", "what happened"},
      {"token", "a fragment of the answer text"},
      {"thinking", "a fragment of reasoning text"},
      {"error", "failure text"},
      {"wire_error", "the failure, classified"},
      {"tool_call_id", "the tool call"},
      {"tool_name", "the tool"},
      {"tool_input", "the call's input"},
      {"tool_result", "the call's result"},
      {"tool_error", "the call's failure"},
      {"tool_title", "title the agent gave the call"},
      {"tool_kind", "kind of tool as the agent named it"},
      {"tool_status", "status of the call as the agent named it"},
      {"tool_input_set", "the agent sent an input, empty or not"},
      {"tool_started_at_ms", "start of the call, Unix milliseconds"},
      {"tool_content", "the call's content"},
      {"tool_structured_content", "the call's structured result"},
      {"tool_locations", "files the call touches"},
      {"tool_locations_null", "the agent sent the locations explicitly as null"},
      {"tool_parent_call_id", "the call that started this one"},
      {"tool_subagent_model", "model of the sub-agent that runs the call"},
      {"tool_subagent_usage", "the sub-agent's usage"},
      {"mode_id", "the session mode now in force"},
      {"title", "title text"},
      {"plan", "the agent's current plan"},
      {"context_used", "tokens of the context window in use"},
      {"context_size", "size of the context window in tokens"},
      {"total_cost", "cost so far"},
      {"has_total_cost", "total_cost is meaningful, even when zero"},
      {"cost_currency", "currency of the cost"},
      {"cost_partial", "the cost does not cover everything"},
      {"rate_limit", "the account's rate-limit state"},
      {"running_usage", "usage of the turn so far"},
      {"compaction", "a context compaction"},
      {"model", "model the usage refers to"},
  };
  return meanings;
}

// One line for each record declared with KV_JSON_DECLARE in the header; a record added there needs
// its line here.
KV_JSON_DEFINE(TurnTiming);
KV_JSON_DEFINE(ToolContentBlock);
KV_JSON_DEFINE(ToolTextPosition);
KV_JSON_DEFINE(ToolTextRange);
KV_JSON_DEFINE(ToolLocationBlock);
KV_JSON_DEFINE(PlanEntry);
KV_JSON_DEFINE(TurnEvent);

}  // namespace kelvara::runnerproto
