// The vendor rules of the usage accounting. Counts stay optional all the
// way through: an absent count is "not reported", never 0.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/unicode.h"
#include "providers/acp/usage.h"

#include "providers/acp/provider_launch.h"

namespace kelvara::acp {

namespace {

// Turns the token reports of several agent vendors into common usage records. For a finished turn,
// the prompt's usage goes through ReadPromptUsage, while metadata or call records become per-model
// rows; the vendor's function then reconciles the two into one TurnUsageEvent. Running figures are
// built separately, straight from the list of calls. Two kinds of addition run through the code:
// the plain one skips absent counts, the strict one lets a single absent count void the sum.
// Doubts about the figures are appended to the caller's issues list and do not stop the
// accounting.
constexpr std::string_view kAICredits = "AI Credits";
// Call costs are summed in nano units and divided by this once, at the end of CopilotRows;
// 1,500,000,000 becomes 1.5.
constexpr double kNanoPerUnit = 1'000'000'000.0;
constexpr double kUsdTicksPerDollar = 10'000'000'000.0;
constexpr std::int64_t kOneHourSeconds = 3600;

// An absent side adds nothing, so 5 and absent give 5; the result is absent only when both sides
// are.
NullableInt PlainAdd(NullableInt a, NullableInt b) {
  if (!a) return b;
  if (!b) return a;
  return *a + *b;
}

// Suits totals that are wrong unless every part is known: 5 and absent give absent, and so does a
// negative part. In a running sum an absent result persists, because each later addition sees it
// as an absent side.
NullableInt StrictAdd(NullableInt a, NullableInt b) {
  if (!a || !b || *a < 0 || *b < 0) return std::nullopt;
  // The test comes before the addition because signed overflow is undefined behaviour. Both sides
  // are known to be non-negative here, so the subtraction itself cannot overflow.
  if (*a > std::numeric_limits<std::int64_t>::max() - *b) return std::nullopt;
  return *a + *b;
}

// For a share that has the field, the call total must have the same value.
bool Matches(NullableInt share, NullableInt calls) { return !share || share == calls; }

void Add(UsageIssues& issues, std::string_view code, std::string_view reason) {
  issues.push_back(UsageIssue{std::string(code), std::string(reason)});
}

TurnUsageEvent RecordOf(const CopilotTotals& t) {
  TurnUsageEvent r;
  r.input_tokens = t.input;
  r.output_tokens = t.output;
  r.cache_read_tokens = t.cache_read;
  r.cache_write_tokens = t.cache_write;
  r.reasoning_tokens = t.reasoning;
  return r;
}

// Input including the cache reads and writes.
void FoldCacheIntoInput(TurnUsageEvent& r) {
  // Apply this once per record. The cache counts stay in their own fields, so a second call would
  // add them again. Input 10, cache read 200 and cache write 30 give input 240.
  r.input_tokens = PlainSum({r.input_tokens, r.cache_read_tokens, r.cache_write_tokens});
}

// Plain sums over the rows of input, cache read, cache write and output.
void TotalsFromRows(TurnUsageEvent& r) {
  // The totals are cleared first because the loop accumulates into them. A count that no row has
  // therefore ends up absent, not 0.
  r.input_tokens = r.output_tokens = r.cache_read_tokens = r.cache_write_tokens = std::nullopt;
  for (const ModelUsage& row : r.by_model) {
    r.input_tokens = PlainAdd(r.input_tokens, row.input_tokens);
    r.cache_read_tokens = PlainAdd(r.cache_read_tokens, row.cache_read_tokens);
    r.cache_write_tokens = PlainAdd(r.cache_write_tokens, row.cache_write_tokens);
    r.output_tokens = PlainAdd(r.output_tokens, row.output_tokens);
  }
  // The rows summed here come from ClaudeQuotaRow or are built from its figures, and they carry
  // neither of these counts, so no total can be given.
  r.reasoning_tokens = std::nullopt;
  r.cache_write_1h_tokens = std::nullopt;
}

// ---- Claude ----

ModelUsage ClaudeQuotaRow(const QuotaUsage& q) {
  ModelUsage row;
  row.model = q.model;
  // The entry may hold main-agent and other work together. ClaudeTurnUsage replaces this role once
  // it can split the entry, and leaves it when it cannot.
  row.role = "mixed";
  const QuotaTokenCount& c = q.token_count;
  // Row input includes the cache counts, as in a record after FoldCacheIntoInput. CoversRecord and
  // SubtractClaudeMain compare the two directly and depend on this.
  row.input_tokens = PlainSum({c.input_tokens, c.cached_input_tokens, c.cached_write_tokens});
  row.cache_read_tokens = c.cached_input_tokens;
  row.cache_write_tokens = c.cached_write_tokens;
  row.output_tokens = c.output_tokens;
  return row;
}

// The row has each figure the record has, and not less.
bool CoversRecord(const ModelUsage& row, const TurnUsageEvent& record) {
  const std::pair<NullableInt, NullableInt> pairs[] = {
      {record.input_tokens, row.input_tokens},
      {record.output_tokens, row.output_tokens},
      {record.cache_read_tokens, row.cache_read_tokens},
      {record.cache_write_tokens, row.cache_write_tokens},
  };
  for (const auto& [want, have] : pairs) {
    // A count the record lacks sets no condition. A record output of 50 fails against a row with
    // 40 and also against a row without an output count.
    if (want && (!have || *have < *want)) return false;
  }
  return true;
}

// ---- Copilot ----

ModelUsage CopilotRow(const CopilotCallRecord& c, std::string role) {
  ModelUsage row;
  row.model = c.call.model;
  row.role = std::move(role);
  row.input_tokens = c.call.input_tokens;
  row.output_tokens = c.call.output_tokens;
  row.cache_read_tokens = c.call.cache_read_tokens;
  row.cache_write_tokens = c.call.cache_write_tokens;
  row.reasoning_tokens = c.call.reasoning_tokens;
  row.cache_lifetime_seconds = c.call.cache_ttl_seconds;
  if (c.call.cache_write_tokens && c.call.cache_ttl_seconds) {
    // A known lifetime under an hour gives a definite 0, while an unknown lifetime leaves the
    // field absent. With 500 tokens written, a lifetime of 3600 gives 500 and one of 300 gives 0.
    row.cache_write_1h_tokens = *c.call.cache_ttl_seconds >= kOneHourSeconds ? *c.call.cache_write_tokens : 0;
  }
  if (c.nano_aiu) row.cost = SubagentCost{*c.nano_aiu, std::string(kAICredits)};
  return row;
}

// Merges a further call of the same model and role. The sums are strict, so one call without a
// count removes that count from the merged row.
void AddInto(ModelUsage& row, const ModelUsage& more) {
  row.input_tokens = StrictAdd(row.input_tokens, more.input_tokens);
  row.output_tokens = StrictAdd(row.output_tokens, more.output_tokens);
  row.cache_read_tokens = StrictAdd(row.cache_read_tokens, more.cache_read_tokens);
  row.cache_write_tokens = StrictAdd(row.cache_write_tokens, more.cache_write_tokens);
  row.reasoning_tokens = StrictAdd(row.reasoning_tokens, more.reasoning_tokens);
  row.cache_write_1h_tokens = StrictAdd(row.cache_write_1h_tokens, more.cache_write_1h_tokens);
  // The lifetime is not a sum: the row takes that of the latest merged call, even if absent.
  row.cache_lifetime_seconds = more.cache_lifetime_seconds;
  // The cost survives only while every merged call has one. After a reset, a later call with a
  // cost cannot bring it back, so a partial amount is never shown as the row's cost.
  if (row.cost && more.cost) {
    row.cost->amount += more.cost->amount;
  } else {
    row.cost.reset();
  }
}

// Groups the calls by model and role, in order of first appearance. Omitted and unnamed calls get
// no row, so the rows can cover less than the calls; CopilotTurnUsage tests for that separately.
std::vector<ModelUsage> CopilotRows(const std::vector<CopilotCallRecord>& calls) {
  std::vector<ModelUsage> rows;
  for (const CopilotCallRecord& c : calls) {
    if (c.omitted || c.call.model.empty()) continue;
    std::string role = c.agent_id.empty() ? "main" : "sub_agent";
    auto it = std::find_if(rows.begin(), rows.end(), [&](const ModelUsage& r) {
      return r.model == c.call.model && r.role == role;
    });
    if (it == rows.end()) {
      rows.push_back(CopilotRow(c, std::move(role)));
    } else {
      AddInto(*it, CopilotRow(c, role));
    }
  }
  for (ModelUsage& row : rows) {
    if (row.cost) row.cost->amount /= kNanoPerUnit;
  }
  return rows;
}

// With no rows the answer is absent, not 0. A single row whose one-hour share is unknown makes the
// whole sum absent.
NullableInt RowsOneHourWrites(const std::vector<ModelUsage>& rows) {
  if (rows.empty()) return std::nullopt;
  NullableInt sum = 0;
  for (const ModelUsage& row : rows) sum = StrictAdd(sum, row.cache_write_1h_tokens);
  return sum;
}

// ---- Grok ----

ModelUsage GrokRow(const std::string& model, const GrokModelUsage& u) {
  ModelUsage row;
  row.model = model;
  row.role = "mixed";
  row.input_tokens = u.input_tokens;
  row.output_tokens = u.output_tokens;
  row.cache_read_tokens = u.cached_read_tokens;
  row.cache_write_tokens = u.cache_creation_tokens;
  row.reasoning_tokens = u.reasoning_tokens;
  return row;
}

struct GrokContextMeta {
  NullableInt total_tokens;
  static constexpr auto JsonFields() {
    using T = GrokContextMeta;
    return base::JsonRecord("acp.grokContextMeta", base::JsonField("totalTokens", &T::total_tokens));
  }
};

}  // namespace

NullableInt PlainSum(std::initializer_list<NullableInt> parts) {
  NullableInt sum;
  for (NullableInt p : parts) sum = PlainAdd(sum, p);
  return sum;
}

NullableInt StrictSum(std::initializer_list<NullableInt> parts) {
  // The start must be 0, because an absent start would make every StrictAdd absent. An empty list
  // therefore gives 0, where PlainSum gives absent.
  NullableInt sum = 0;
  for (NullableInt p : parts) sum = StrictAdd(sum, p);
  return sum;
}

// Keeps one entry per id. A repeated id replaces the earlier report instead of adding to it, and
// the call keeps its place in the list, which ClaudeRunningUsage relies on when it picks the last
// named model.
void PromptUsageState::KeepClaudeCall(const std::string& id, ClaudeCall call) {
  // The size is taken before the push, so it equals the index the new call will get. The stored
  // indexes hold only while no entry is removed from or moved within claude_calls.
  auto [it, inserted] = claude_call_index.try_emplace(id, claude_calls.size());
  if (inserted) {
    claude_calls.push_back(std::move(call));
    return;
  }
  ClaudeCall& kept = claude_calls[it->second];
  // A later report without a model must not erase the name already known.
  if (call.model.empty()) call.model = kept.model;
  kept = std::move(call);
}

std::optional<TurnUsageEvent> ReadPromptUsage(const std::optional<PromptUsage>& usage) {
  if (!usage) return std::nullopt;
  TurnUsageEvent r;
  r.input_tokens = usage->input_tokens;
  r.output_tokens = usage->output_tokens;
  // The choice depends on presence, not value: a cache_read_tokens of 0 wins over a
  // cached_read_tokens of 80. The same holds for the next two fields.
  r.cache_read_tokens = usage->cache_read_tokens ? usage->cache_read_tokens : usage->cached_read_tokens;
  r.cache_write_tokens = usage->cache_write_tokens ? usage->cache_write_tokens : usage->cached_write_tokens;
  r.reasoning_tokens = usage->reasoning_tokens ? usage->reasoning_tokens : usage->thought_tokens;
  return r;
}

std::optional<TurnUsageEvent> GenericTurnUsage(const std::optional<PromptUsage>& usage) {
  return ReadPromptUsage(usage);
}

std::optional<TurnUsageEvent> AntigravityTurnUsage(const std::optional<PromptUsage>& usage) {
  std::optional<TurnUsageEvent> r = ReadPromptUsage(usage);
  // Without a reported input count, folding would present the cache counts alone as the input.
  if (r && r->input_tokens) FoldCacheIntoInput(*r);
  return r;
}

// Empty metadata and metadata without a quota both give an empty list; only a decoding failure
// gives an error. Callers rely on the difference to raise an issue for the failure alone.
base::Result<std::vector<QuotaUsage>> QuotaModelUsage(const base::RawJSON& meta) {
  if (meta.empty()) return std::vector<QuotaUsage>{};
  KV_ASSIGN_OR_RETURN(PromptResultMeta decoded, base::Decode<PromptResultMeta>(meta.text));
  if (!decoded.quota || !decoded.quota->model_usage) return std::vector<QuotaUsage>{};
  return *decoded.quota->model_usage;
}

std::optional<TurnUsageEvent> CodexTurnUsage(const std::optional<PromptUsage>& usage,
                                             const base::RawJSON& meta,
                                             std::int64_t native_subagents, UsageIssues& issues) {
  base::Result<std::vector<QuotaUsage>> quota = QuotaModelUsage(meta);
  if (!quota) Add(issues, "codex_model_usage_invalid", "model usage metadata cannot be decoded");
  std::optional<TurnUsageEvent> r = ReadPromptUsage(usage);
  if (!r) {
    // When native sub-agents ran, an empty record is still made, so that the incomplete reason set
    // below has something to travel on.
    if (native_subagents == 0) return std::nullopt;
    r.emplace();
  }
  FoldCacheIntoInput(*r);
  // Only the model name of the first quota entry is used; the row's figures are those of the whole
  // turn. They are copied after the fold, so the row's input equals the record's. Without a prompt
  // usage there is nothing to attribute and no row is added.
  if (quota && !quota->empty() && !quota->front().model.empty() && usage) {
    ModelUsage row;
    row.model = quota->front().model;
    row.role = "main";
    row.input_tokens = r->input_tokens;
    row.cache_read_tokens = r->cache_read_tokens;
    row.cache_write_tokens = r->cache_write_tokens;
    row.output_tokens = r->output_tokens;
    row.reasoning_tokens = r->reasoning_tokens;
    r->by_model.push_back(std::move(row));
  }
  if (native_subagents > 0) {
    r->incomplete_reasons = {"subagent_usage_unreported"};
    Add(issues, "codex_subagent_usage_unreported", "native sub-agent usage is not included");
  }
  return r;
}

// Finds the row that contains the main agent's work, or gives a code saying why none can be
// chosen. The record must already have its cache counts folded into input, since the rows do. A
// single known main model decides; with none known, a lone row is taken.
ClaudeMainSearch ClaudeMainEntry(const std::optional<TurnUsageEvent>& record,
                                 const std::vector<ModelUsage>& rows,
                                 const std::vector<std::string>& main_models) {
  if (!record) return {std::nullopt, "no_main_record"};
  std::string main;
  if (main_models.size() == 1) {
    main = main_models.front();
  } else if (main_models.size() > 1) {
    return {std::nullopt, "several_main_models"};
  } else if (rows.size() == 1) {
    main = rows.front().model;
  } else {
    return {std::nullopt, "no_main_model"};
  }
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < rows.size() && !found; ++i) {
    if (rows[i].model == main) found = i;
  }
  if (!found) {
    // With no exact match, a name followed by a bracketed suffix is accepted: main model "m"
    // matches "m[1]" but not "m-2[1]". Two such rows would be ambiguous, so exactly one match is
    // required.
    const std::string prefix = main + "[";
    int matches = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].model.starts_with(prefix)) {
        found = i;
        ++matches;
      }
    }
    if (matches != 1) return {std::nullopt, "no_entry_for_main_model"};
  }
  if (!CoversRecord(rows[*found], *record)) return {std::nullopt, "entry_below_main_record"};
  return {found, ""};
}

// Gives what the entry holds beyond the main record, or nothing when no count is left above zero.
// A row with input 300 and output 80, less a record with 240 and 80, leaves 60 and 0. CoversRecord
// must have passed first, so that no count taken exceeds the row's.
std::optional<ModelUsage> SubtractClaudeMain(const ModelUsage& row, const TurnUsageEvent& record) {
  ModelUsage rest = row;
  rest.role = "other";
  bool above = false;
  auto minus = [&above](NullableInt& field, NullableInt taken) {
    if (!field) return;
    *field -= taken.value_or(0);
    if (*field > 0) above = true;
  };
  minus(rest.input_tokens, record.input_tokens);
  minus(rest.cache_read_tokens, record.cache_read_tokens);
  minus(rest.cache_write_tokens, record.cache_write_tokens);
  minus(rest.output_tokens, record.output_tokens);
  if (!above) return std::nullopt;
  return rest;
}

std::optional<TurnUsageEvent> ClaudeTurnUsage(const std::optional<PromptUsage>& usage,
                                              const base::RawJSON& meta,
                                              const std::vector<std::string>& main_models,
                                              UsageIssues& issues) {
  base::Result<std::vector<QuotaUsage>> quota = QuotaModelUsage(meta);
  if (!quota) Add(issues, "claude_model_usage_invalid", "model usage metadata cannot be decoded");
  std::optional<TurnUsageEvent> record = ReadPromptUsage(usage);
  if (record) {
    FoldCacheIntoInput(*record);
    // TotalsFromRows clears reasoning as well, so the result has none whether or not rows are
    // available.
    record->reasoning_tokens = std::nullopt;
  }
  if (!quota || quota->empty()) return record;

  std::vector<ModelUsage> rows;
  for (const QuotaUsage& q : *quota) rows.push_back(ClaudeQuotaRow(q));
  TurnUsageEvent out;
  const ClaudeMainSearch main = ClaudeMainEntry(record, rows, main_models);
  // Without a split, the rows keep their "mixed" role and the turn's totals come from them, not
  // from the record.
  if (!main.index) {
    Add(issues, "acp_claude_usage_unsplit", main.code);
    out.by_model = std::move(rows);
  } else {
    // This refers into rows, so the loop below must skip this index when it moves the other rows
    // out.
    const ModelUsage& entry = rows[*main.index];
    ModelUsage head;
    head.model = entry.model;
    head.role = "main";
    head.input_tokens = record->input_tokens;
    head.cache_read_tokens = record->cache_read_tokens;
    head.cache_write_tokens = record->cache_write_tokens;
    head.output_tokens = record->output_tokens;
    out.by_model.push_back(std::move(head));
    if (std::optional<ModelUsage> rest = SubtractClaudeMain(entry, *record)) {
      out.by_model.push_back(std::move(*rest));
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i == *main.index) continue;
      rows[i].role = "other";
      out.by_model.push_back(std::move(rows[i]));
    }
  }
  // Summing the rows makes the turn include work outside the main record. A main share of 240 and
  // a rest of 60 restore the entry's 300, and the other models' rows are added to that.
  TotalsFromRows(out);
  return out;
}

// Takes the difference of two cumulative reports. A count missing on either side is absent in the
// share, but one that fell voids the whole share: input 900 against 600 gives 300, yet output 40
// against 50 discards that too.
std::optional<CopilotTotals> Since(const CopilotTotals& reported, const CopilotTotals& baseline) {
  CopilotTotals share;
  bool below = false;
  auto minus = [&below](NullableInt r, NullableInt b) -> NullableInt {
    if (!r || !b) return std::nullopt;
    if (*r < *b) below = true;
    return *r - *b;
  };
  share.input = minus(reported.input, baseline.input);
  share.output = minus(reported.output, baseline.output);
  share.cache_read = minus(reported.cache_read, baseline.cache_read);
  share.cache_write = minus(reported.cache_write, baseline.cache_write);
  share.reasoning = minus(reported.reasoning, baseline.reasoning);
  if (below) return std::nullopt;
  return share;
}

CopilotTotals Or(const CopilotTotals& a, const CopilotTotals& b) {
  return CopilotTotals{a.input ? a.input : b.input, a.output ? a.output : b.output,
                       a.cache_read ? a.cache_read : b.cache_read,
                       a.cache_write ? a.cache_write : b.cache_write,
                       a.reasoning ? a.reasoning : b.reasoning};
}

CopilotTotals TotalsOf(const TurnUsageEvent& r) {
  return CopilotTotals{r.input_tokens, r.output_tokens, r.cache_read_tokens, r.cache_write_tokens,
                       r.reasoning_tokens};
}

CopilotCallTotalsResult CopilotCallTotals(const std::vector<CopilotCallRecord>& calls) {
  CopilotCallTotalsResult out;
  // The zeros are needed as a start for StrictAdd. With no calls at all they are also the result,
  // and all_named stays true.
  out.totals = CopilotTotals{0, 0, 0, 0, 0};
  out.all_named = true;
  for (const CopilotCallRecord& c : calls) {
    // One omitted call makes the totals unknowable, so the sums so far are dropped.
    if (c.omitted) return CopilotCallTotalsResult{};
    out.totals.input = StrictAdd(out.totals.input, c.call.input_tokens);
    out.totals.output = StrictAdd(out.totals.output, c.call.output_tokens);
    out.totals.cache_read = StrictAdd(out.totals.cache_read, c.call.cache_read_tokens);
    out.totals.cache_write = StrictAdd(out.totals.cache_write, c.call.cache_write_tokens);
    out.totals.reasoning = StrictAdd(out.totals.reasoning, c.call.reasoning_tokens);
    if (c.call.model.empty()) out.all_named = false;
  }
  return out;
}

CopilotTurnUsageResult CopilotTurnUsage(const std::optional<PromptUsage>& usage,
                                        const std::vector<CopilotCallRecord>& calls,
                                        const std::optional<CopilotTotals>& baseline,
                                        UsageIssues& issues) {
  CopilotTurnUsageResult result;
  if (std::optional<TurnUsageEvent> read = ReadPromptUsage(usage)) result.reported = TotalsOf(*read);
  if (!result.reported && calls.empty()) return result;

  std::vector<ModelUsage> rows = CopilotRows(calls);
  std::optional<CopilotTotals> share;
  // The reported usage is treated as cumulative, so this turn's share needs a baseline; without
  // one only the calls can supply figures.
  if (result.reported && baseline) share = Since(*result.reported, *baseline);
  const CopilotCallTotalsResult totals = CopilotCallTotals(calls);
  const bool none_omitted =
      std::none_of(calls.begin(), calls.end(), [](const CopilotCallRecord& c) { return c.omitted; });
  const bool named_calls = totals.all_named && none_omitted;
  // Each count in the share must equal the call total: a share output of 120 against 100 from the
  // calls fails, as does an unknown call total. Reasoning is not compared. With no calls the
  // totals are 0, so only a share without a non-zero compared count passes.
  const bool accounted = share && named_calls && Matches(share->input, totals.totals.input) &&
                         Matches(share->output, totals.totals.output) &&
                         Matches(share->cache_read, totals.totals.cache_read) &&
                         Matches(share->cache_write, totals.totals.cache_write);
  TurnUsageEvent r;
  if (accounted) {
    // The compared counts already agree wherever the share has them, so the share can only fill in
    // reasoning that the calls lack.
    r = RecordOf(Or(totals.totals, *share));
    r.cache_write_1h_tokens = RowsOneHourWrites(rows);
  } else if (share) {
    // The share outranks calls that do not match it, and the record is marked incomplete because
    // its rows do not explain the figure.
    r = RecordOf(*share);
    r.incomplete_reasons = {"calls_short_of_total"};
  } else if (!calls.empty() && named_calls) {
    r = RecordOf(totals.totals);
    r.cache_write_1h_tokens = RowsOneHourWrites(rows);
  } else {
    if (!calls.empty()) r = RecordOf(totals.totals);
    r.incomplete_reasons = {"calls_short_of_total"};
  }
  // The move must follow the RowsOneHourWrites calls above, which still read the rows.
  r.by_model = std::move(rows);
  if (!r.incomplete_reasons.empty()) {
    Add(issues, "copilot_calls_short_of_total", "received calls do not account for the turn's usage");
  }
  result.record = std::move(r);
  return result;
}

// There are two levels of result: an error means the text could not be decoded, while success with
// an empty optional means the reply held no usage.
base::Result<std::optional<GrokPromptUsage>> DecodeGrokUsage(std::string_view raw) {
  KV_ASSIGN_OR_RETURN(GrokSessionUsageResult decoded, base::Decode<GrokSessionUsageResult>(raw));
  return std::move(decoded.usage);
}

std::optional<TurnUsageEvent> GrokTurnUsage(const base::RawJSON& meta, UsageIssues& issues) {
  if (meta.empty()) return std::nullopt;
  base::Result<std::optional<GrokPromptUsage>> decoded = DecodeGrokUsage(meta.text);
  if (!decoded) {
    Add(issues, "grok_turn_usage_invalid", "turn usage cannot be decoded");
    return std::nullopt;
  }
  if (!*decoded) return std::nullopt;
  const GrokPromptUsage& u = **decoded;
  TurnUsageEvent r;
  r.input_tokens = u.input_tokens;
  r.output_tokens = u.output_tokens;
  r.cache_read_tokens = u.cached_read_tokens;
  r.cache_write_tokens = u.cache_creation_tokens;
  r.reasoning_tokens = u.reasoning_tokens;
  if (u.model_usage) {
    // std::map keeps the model names in ascending byte order.
    for (const auto& [model, entry] : *u.model_usage) r.by_model.push_back(GrokRow(model, entry));
    // A lone row whose input and output both equal the turn's, such as 1000 and 50 in each, stands
    // for the whole turn, so the turn's cache and reasoning counts are its own.
    if (r.by_model.size() == 1) {
      ModelUsage& only = r.by_model.front();
      if (only.input_tokens && only.input_tokens == r.input_tokens && only.output_tokens &&
          only.output_tokens == r.output_tokens) {
        only.cache_read_tokens = r.cache_read_tokens;
        only.cache_write_tokens = r.cache_write_tokens;
        only.reasoning_tokens = r.reasoning_tokens;
      }
    }
  }
  if (u.usage_is_incomplete) {
    r.incomplete_reasons = {"source_reported_incomplete"};
    Add(issues, "grok_usage_incomplete", "source reported incomplete usage");
  }
  // This must run after the lone row has been completed, or that row would be reported as unsplit.
  // A turn without rows raises no issue here.
  const bool unsplit = std::any_of(r.by_model.begin(), r.by_model.end(), [&r](const ModelUsage& row) {
    return (!row.cache_read_tokens && r.cache_read_tokens) ||
           (!row.cache_write_tokens && r.cache_write_tokens) ||
           (!row.reasoning_tokens && r.reasoning_tokens);
  });
  if (unsplit) {
    Add(issues, "grok_model_parts_unreported",
        "model rows cannot split all reported cache or reasoning counts");
  }
  return r;
}

// Context size and cost come from separate sources, so a failure to decode the first does not hold
// back the second.
UsageUpdateEvent GrokTurnEndUsage(const base::RawJSON& meta,
                                  const std::optional<GrokPromptUsage>& session_usage,
                                  UsageIssues& issues) {
  UsageUpdateEvent out;
  if (!meta.empty()) {
    auto context = base::Decode<GrokContextMeta>(meta.text);
    if (context) {
      out.context_used = context->total_tokens;
    } else {
      Add(issues, "grok_context_invalid", "context usage cannot be decoded");
    }
  }
  // Absent or negative ticks give no cost, while 0 gives a real cost of zero. 25,000,000,000 ticks
  // become 2.5 dollars.
  if (session_usage && session_usage->cost_usd_ticks && *session_usage->cost_usd_ticks >= 0) {
    UsageCost cost;
    cost.total_cost = static_cast<double>(*session_usage->cost_usd_ticks) / kUsdTicksPerDollar;
    cost.currency = "USD";
    out.cost = cost;
    out.cost_partial = session_usage->cost_is_partial || session_usage->usage_is_incomplete;
  }
  return out;
}

// Every call is counted, even one without token figures, because the sums are plain. Input
// includes both cache counts, and the model is that of the last call that names one.
RunningUsage ClaudeRunningUsage(const std::vector<ClaudeCall>& calls) {
  RunningUsage r;
  r.calls = static_cast<std::int64_t>(calls.size());
  for (const ClaudeCall& c : calls) {
    const ClaudeCallUsage& u = c.usage;
    r.input_tokens = PlainAdd(
        r.input_tokens, PlainSum({u.input_tokens, u.cache_read_input_tokens, u.cache_creation_input_tokens}));
    r.cache_read_tokens = PlainAdd(r.cache_read_tokens, u.cache_read_input_tokens);
    r.cache_write_tokens = PlainAdd(r.cache_write_tokens, u.cache_creation_input_tokens);
    r.output_tokens = PlainAdd(r.output_tokens, u.output_tokens);
    if (!c.model.empty()) r.model = c.model;
  }
  return r;
}

std::optional<RunningUsage> CopilotRunningUsage(const std::vector<CopilotCallRecord>& calls) {
  std::optional<RunningUsage> r;
  for (const CopilotCallRecord& c : calls) {
    // Only the main agent's calls count, so the result stays absent when sub-agents alone have
    // made calls.
    if (!c.agent_id.empty()) continue;
    if (!r) {
      r.emplace();
      r->input_tokens = r->cache_read_tokens = r->cache_write_tokens = r->output_tokens = 0;
    }
    ++r->calls;
    const CopilotCall none;
    // An omitted call still raises the call count, but an empty CopilotCall is added in its place,
    // so none of its own figures or its model is used.
    const CopilotCall& u = c.omitted ? none : c.call;
    r->input_tokens = StrictAdd(r->input_tokens, u.input_tokens);
    r->cache_read_tokens = StrictAdd(r->cache_read_tokens, u.cache_read_tokens);
    r->cache_write_tokens = StrictAdd(r->cache_write_tokens, u.cache_write_tokens);
    r->output_tokens = StrictAdd(r->output_tokens, u.output_tokens);
    if (!c.omitted && !c.call.model.empty()) r->model = c.call.model;
  }
  return r;
}

bool SameRunningUsage(const std::optional<RunningUsage>& a, const std::optional<RunningUsage>& b) {
  // Two absent values are the same; an absent and a present one differ, even if the present one
  // holds only zeros.
  if (!a || !b) return !a && !b;
  return a->calls == b->calls && a->model == b->model && a->input_tokens == b->input_tokens &&
         a->cache_read_tokens == b->cache_read_tokens &&
         a->cache_write_tokens == b->cache_write_tokens && a->output_tokens == b->output_tokens;
}

// Applies only to the managed runtime of the provider named "claude-acp"; others get their
// parameters back unchanged.
SessionNewParams WithClaudeRunningUsage(const SessionNewParams& params, const Provider& provider) {
  if (base::TrimSpace(provider.name) != "claude-acp" || !provider.managed_runtime) return params;
  SessionNewParams out = CloneSessionNewParams(&params);
  // Missing levels are created and existing ones kept, so other settings in them survive. Only the
  // raw message filter is replaced, whatever it held before.
  if (!out.meta) out.meta.emplace();
  if (!out.meta->claude_code) out.meta->claude_code.emplace();
  out.meta->claude_code->emit_raw_sdk_messages = std::vector<ClaudeRawMessageFilter>{{"assistant"}};
  return out;
}

}  // namespace kelvara::acp
