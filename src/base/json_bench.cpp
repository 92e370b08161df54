// Decode-and-bind and encode of a ~1 MiB batch of turn-event records, beside
// simdjson's DOM parse of the same bytes.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace kelvara::base {
namespace {

// Nested in BenchEvent. The member initialisers keep it an aggregate, which MakeBatch relies on
// when it fills it by position.
struct BenchTiming {
  double queued_duration_ms = 0;
  std::optional<double> provider_gap_ms;
  static constexpr auto JsonFields() {
    using T = BenchTiming;
    return JsonRecord("bench.Timing", JsonField("queued_duration_ms", &T::queued_duration_ms),
                      JsonField("provider_gap_ms", &T::provider_gap_ms, kNullable));
  }
};

struct BenchUsage {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::string cache_read_tokens;  // a digit string on the wire
  std::string model;
  static constexpr auto JsonFields() {
    using T = BenchUsage;
    return JsonRecord("bench.Usage", JsonField("input_tokens", &T::input_tokens, kNullable),
                      JsonField("output_tokens", &T::output_tokens, kNullable),
                      JsonField("cache_read_tokens", &T::cache_read_tokens, kOmitEmpty),
                      JsonField("model", &T::model, kOmitEmpty));
  }
};

struct BenchScope {
  std::string workspace_id;
  std::string chat_id;
  std::string turn_id;
  std::string provider_name;
  static constexpr auto JsonFields() {
    using T = BenchScope;
    return JsonRecord("bench.Scope", JsonField("workspace_id", &T::workspace_id, kOmitEmpty),
                      JsonField("chat_id", &T::chat_id, kOmitEmpty),
                      JsonField("turn_id", &T::turn_id, kOmitEmpty),
                      JsonField("provider_name", &T::provider_name, kOmitEmpty));
  }
};

struct BenchEvent {
  std::string type;
  std::string turn_id;
  std::string chat_id;
  // Holds the decimal text of the 1-based event index, so it is a quoted string on the wire and
  // not a number.
  std::string seq;
  BenchScope scope;
  std::string content;
  std::string tool_call_id;
  std::string tool_name;
  RawJSON tool_input;
  std::vector<std::string> tool_paths;
  std::optional<BenchTiming> timing;
  std::optional<BenchUsage> usage;
  double total_cost = 0;
  bool done = false;
  static constexpr auto JsonFields() {
    using T = BenchEvent;
    return JsonRecord(
        "bench.Event", JsonField("type", &T::type), JsonField("turn_id", &T::turn_id),
        JsonField("chat_id", &T::chat_id), JsonField("seq", &T::seq),
        JsonField("scope", &T::scope), JsonField("content", &T::content, kOmitEmpty),
        JsonField("tool_call_id", &T::tool_call_id, kOmitEmpty),
        JsonField("tool_name", &T::tool_name, kOmitEmpty),
        JsonField("tool_input", &T::tool_input, kOmitEmpty),
        JsonField("tool_paths", &T::tool_paths, kOmitEmpty),
        JsonField("timing", &T::timing, kNullable), JsonField("usage", &T::usage, kNullable),
        JsonField("total_cost", &T::total_cost, kOmitEmpty),
        JsonField("done", &T::done, kOmitEmpty));
  }
};

struct BenchBatch {
  std::vector<BenchEvent> events;
  static constexpr auto JsonFields() {
    using T = BenchBatch;
    return JsonRecord("bench.Batch", JsonField("events", &T::events, kOmitEmpty));
  }
};

// The mix drives the string paths of the codec: quotes, backslashes, newlines and a tab that need
// escaping, multi-byte UTF-8, and one text with nothing to escape.
const std::string kTexts[] = {
    "Let me look at the \"config\" file first.\nIt has <tabs>\tand & signs.",
    "Die Änderung ist fertig — prüfe bitte die Tests. 日本語のテキストも含まれています。",
    "```cpp\nint main() { return 0; }\n```\nDone ✅",
    "Reading src/main.cpp (42 lines) \\ path C:\\Users\\dev",
    "plain ascii text of a moderate length that goes on for a while without escapes",
};

// Builds the input from the loop index alone, with no randomness, so separate runs measure the
// same records.
BenchBatch MakeBatch() {
  BenchBatch b;
  std::size_t size = 0;
  // Stops after the first event that brings the running size to 1048576 or more, so the batch
  // overshoots by less than one event.
  for (int i = 0; size < (1u << 20); ++i) {
    BenchEvent e;
    e.type = i % 3 == 0 ? "tool_call" : "token";
    e.turn_id = "turn_01HZX3J5Q8W2E4R6T8Y0U2I4O6";
    e.chat_id = "chat_01HZX3J5Q8W2E4R6T8Y0U2I4O7";
    e.seq = std::to_string(i + 1);
    // Filled by position in the order workspace_id, chat_id, turn_id, provider_name. All four are
    // strings, so reordering the members would still compile and silently swap values. The two ids
    // must already be set on e.
    e.scope = {"ws_123", e.chat_id, e.turn_id, "claude"};
    // The modulus must equal the number of entries in kTexts. Since 5 and 3 share no factor, each
    // text occurs with both event types.
    e.content = kTexts[i % 5];
    if (i % 3 == 0) {
      e.tool_call_id = "toolu_" + std::to_string(1000 + i);
      e.tool_name = "Read";
      e.tool_input = RawJSON(R"({"file_path":"/workspace/src/main.cpp","limit":200,"offset":0})");
      e.tool_paths = {"/workspace/src/main.cpp"};
    }
    // The gap is present only for odd i. For example, i = 9 gives a duration of 0.25 * 2 = 0.5 and
    // a gap of 12.5, while i = 8 gives 0.25 and no gap.
    e.timing = BenchTiming{0.25 * (i % 7), i % 2 ? std::optional<double>(12.5) : std::nullopt};
    // Every tenth event has usage; i = 20 gives 1220 input tokens, 80 output tokens and the string
    // "5020".
    if (i % 10 == 0) e.usage = BenchUsage{1200 + i, 80, std::to_string(5000 + i), "claude-sonnet-4"};
    // Event 0 has usage but still a zero cost, while i = 20 costs 0.25.
    e.total_cost = i % 10 == 0 ? 0.0125 * i : 0;
    // Measures the event before the move below empties it. The extra byte stands for the comma
    // between array elements; the enclosing object is not counted.
    size += Encode(e)->size() + 1;
    b.events.push_back(std::move(e));
  }
  return b;
}

// The static is built once, on the first call, and then shared, so the benchmarks work from
// identical bytes. Callers fetch it ahead of their timed loop to keep generation out of the
// measurement.
const std::string& BatchText() {
  static const std::string text = *Encode(MakeBatch());
  return text;
}

void BM_DecodeAndBind(benchmark::State& state) {
  const std::string& text = BatchText();
  for (auto _ : state) {
    auto b = Decode<BenchBatch>(text);
    if (!b) state.SkipWithError(b.error().Text().c_str());
    benchmark::DoNotOptimize(b);
  }
  // Total bytes are passes times input length, which makes the reported throughput comparable
  // across the benchmarks here.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeAndBind);

// Parses into a JsonDocument without filling any records, the counterpart to the simdjson run
// below.
void BM_ReadOnly(benchmark::State& state) {
  const std::string& text = BatchText();
  for (auto _ : state) {
    auto d = JsonDocument::Parse(text);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadOnly);

void BM_Encode(benchmark::State& state) {
  const std::string& text = BatchText();
  // Decoded once, outside the loop, so only encoding is timed.
  BenchBatch b = *Decode<BenchBatch>(text);
  for (auto _ : state) {
    auto out = Encode(b);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Encode);

// Binding alone, from an already parsed document.
void BM_BindOnly(benchmark::State& state) {
  const std::string& text = BatchText();
  JsonDocument doc = *JsonDocument::Parse(text);
  for (auto _ : state) {
    // A fresh batch each pass keeps earlier events and their capacity from carrying over; its
    // destruction is timed too.
    BenchBatch b;
    auto st = DecodeNode(doc.Root(), b);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BindOnly);

// The floor of any decoder into these records: building (by copy) and
// freeing the same strings and lists.
void BM_CopyBatch(benchmark::State& state) {
  const std::string& text = BatchText();
  BenchBatch b = *Decode<BenchBatch>(text);
  for (auto _ : state) {
    BenchBatch copy = b;
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CopyBatch);

void BM_SimdjsonDom(benchmark::State& state) {
  const std::string& text = BatchText();
  // simdjson may read past the end of its input, so it needs padding there. This copy supplies it
  // once, untimed.
  simdjson::padded_string padded(text);
  // Reused across passes, so its internal buffers are kept instead of being allocated for each
  // parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    if (doc.error()) state.SkipWithError("simdjson failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonDom);

}  // namespace
}  // namespace kelvara::base
