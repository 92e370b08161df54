/*
 * Ranks project files against a typed query. The query is split into lower-cased terms, the tree
 * is walked once, and each file offered is scored term by term; a file stays only if all terms
 * match, and the best are returned in a fixed order. Terms with a slash are scored against the
 * path, others chiefly against the file name and then the folder names. Throughout the scorers
 * zero means no match, and large base values put the kind of match ahead of its quality. Only an
 * ended context turns the walk into an error.
 */
#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>

#include "base/filepath.h"
#include "base/unicode.h"
#include "base/unicode_case.h"
#include "resources/workspacenames/names.h"
#include "runnertool/fsops/internal.h"
#include "runnertool/fsops/service.h"

namespace kelvara::fsops {
namespace internal {
namespace {

using base::Unexpected;
namespace filepath = base::filepath;

// Lock and keep files no one jumps to.
constexpr std::array<std::string_view, 7> kNeverOffered = {
    ".gitkeep", "package-lock.json", "pnpm-lock.yaml", "yarn.lock", "Cargo.lock", "poetry.lock", "uv.lock",
};

// How often the walk looks at the request's context, in entries.
constexpr int kContextCheckEvery = 256;

int64_t Positive(int64_t v) { return std::max<int64_t>(0, v); }

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::u32string Runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    base::DecodedRune d = base::DecodeRune(s.substr(i));
    out.push_back(d.rune);
    i += d.width;
  }
  return out;
}

template <typename Char>
bool FuzzyBoundary(Char c) {
  return c == ' ' || c == '-' || c == '.' || c == '/' || c == ':' || c == '\\' || c == '_';
}

// Matches greedily: each pattern character takes its first occurrence after the previous one, so
// the score belongs to the leftmost alignment, not necessarily the best. A complete match is
// positive, since each character adds at least 10. For "ab" in "a_b": 20 for the start, 20 after
// the boundary, 5 for a distance of 2, and 21 for the short span, 66 in all.
template <typename Char>
int64_t Fuzzy(std::basic_string_view<Char> text, std::basic_string_view<Char> pattern) {
  if (text.empty() || pattern.empty() || pattern.size() > text.size()) return 0;
  int64_t score = 0;
  int64_t first = -1;
  int64_t previous = -1;
  std::size_t from = 0;
  for (Char c : pattern) {
    const std::size_t found = text.find(c, from);
    if (found == std::basic_string_view<Char>::npos) return 0;
    const auto k = static_cast<int64_t>(found);
    score += (k == 0 || FuzzyBoundary(text[found - 1])) ? 20 : 10;
    if (previous >= 0) score += k == previous + 1 ? 14 : std::max<int64_t>(1, 7 - (k - previous));
    if (first < 0) first = k;
    previous = k;
    from = found + 1;
  }
  return score + Positive(23 - (previous - first));
}

}  // namespace

std::string NormalizeSearchPath(std::string_view path) {
  std::string s(base::TrimSpace(path));
  std::replace(s.begin(), s.end(), '\\', '/');
  return base::ToLower(s);
}

std::vector<std::string> SplitPathSegments(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<SearchTerm> ParseFileSearchQuery(std::string_view query) {
  const std::string normal = NormalizeSearchPath(query);
  std::vector<SearchTerm> terms;
  std::string_view rest = normal;
  auto push = [&](std::string_view piece) {
    if (piece.empty()) return;
    SearchTerm term;
    term.normalized = std::string(piece);
    term.segments = SplitPathSegments(piece);
    // Decides which scorer the term gets. A lone "/" has a separator but no segments, so it gets
    // nothing from ScoreOrderedPathSegments.
    term.has_path_separator = piece.find('/') != std::string_view::npos;
    terms.push_back(std::move(term));
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < rest.size();) {
    base::DecodedRune d = base::DecodeRune(rest.substr(i));
    if (base::IsSpace(d.rune)) {
      push(rest.substr(start, i - start));
      start = i + d.width;
    }
    i += d.width;
  }
  push(rest.substr(start));
  return terms;
}

SearchCandidate BuildFileSearchCandidate(std::string_view path) {
  SearchCandidate c;
  c.path = std::string(path);
  const std::size_t slash = path.rfind('/');
  c.name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  c.normalized = NormalizeSearchPath(path);
  c.lower_name = base::ToLower(c.name);
  c.segments = SplitPathSegments(c.normalized);
  if (!c.segments.empty()) c.folder_segments.assign(c.segments.begin(), c.segments.end() - 1);
  return c;
}

int64_t ScoreFuzzySubsequence(std::string_view text, std::string_view pattern) {
  // In plain ASCII a byte is a character and the copies can be skipped; otherwise both sides are
  // decoded, so that distances count characters and not bytes.
  if (IsAscii(text) && IsAscii(pattern)) return Fuzzy(text, pattern);
  const std::u32string t = Runes(text);
  const std::u32string p = Runes(pattern);
  return Fuzzy(std::u32string_view(t), std::u32string_view(p));
}

// Both arguments must already be lower-cased. Exact, prefix and contained matches are tried in
// that order, and the first that applies decides. The ranges can overlap: "main" scattered in
// "mxaxixn" gives 282, more than the 280 for "main" at position 9 of a segment.
int64_t ScoreSegmentMatch(std::string_view segment, std::string_view term) {
  if (segment.empty() || term.empty()) return 0;
  if (segment == term) return 400;
  if (segment.starts_with(term)) {
    return 340 + Positive(40 - static_cast<int64_t>(segment.size() - term.size()));
  }
  if (const std::size_t i = segment.find(term); i != std::string_view::npos) {
    return 280 + Positive(30 - 4 * static_cast<int64_t>(i));
  }
  if (const int64_t fuzzy = ScoreFuzzySubsequence(segment, term); fuzzy > 0) return fuzzy + 180;
  return 0;
}

// Scores the first occurrence only. For "src/app" in "src/app.ts": 240 for starting a segment,
// nothing for the end because a "." follows, 80 for position 0 and 57 for the 3 bytes left over,
// 377 in all.
int64_t ScorePathSubstring(std::string_view path, std::string_view term) {
  if (term.empty()) return 0;
  const std::size_t i = path.find(term);
  if (i == std::string_view::npos) return 0;
  const std::size_t end = i + term.size();
  int64_t score = (i == 0 || path[i - 1] == '/') ? 240 : 180;
  if (end == path.size() || path[end] == '/') score += 60;
  score += Positive(80 - 2 * static_cast<int64_t>(i));
  score += Positive(60 - static_cast<int64_t>(path.size() - end));
  return score;
}

// The best total over every assignment of the term's segments to strictly
// increasing candidate positions. Each addend depends only on a segment's
// position and the previous one's, so the best total ending with segment j
// at position a extends the best ending with segment j-1 at some p < a.
int64_t ScoreOrderedPathSegments(const std::vector<std::string>& candidate, const std::vector<std::string>& term) {
  const std::size_t n = candidate.size();
  const std::size_t m = term.size();
  if (n == 0 || m == 0 || m > n) return 0;
  // Marks a position no assignment can end at. Each use is tested first, so that the marker never
  // enters a sum and passes for a score.
  constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
  auto last_bonus = [&](std::size_t a) -> int64_t { return a == n - 1 ? 140 : 0; };
  auto step_bonus = [](std::size_t p, std::size_t a) -> int64_t {
    if (a == p + 1) return 180;
    return std::max<int64_t>(20, 145 - 25 * static_cast<int64_t>(a - p));
  };
  std::vector<int64_t> best(n, kNone);
  std::vector<int64_t> next(n, kNone);
  for (std::size_t a = 0; a < n; ++a) {
    if (const int64_t s = ScoreSegmentMatch(candidate[a], term[0]); s > 0) best[a] = s + last_bonus(a);
  }
  for (std::size_t j = 1; j < m; ++j) {
    std::fill(next.begin(), next.end(), kNone);
    for (std::size_t a = j; a < n; ++a) {
      const int64_t s = ScoreSegmentMatch(candidate[a], term[j]);
      if (s <= 0) continue;
      int64_t from = kNone;
      for (std::size_t p = j - 1; p < a; ++p) {
        if (best[p] != kNone) from = std::max(from, best[p] + step_bonus(p, a));
      }
      if (from != kNone) next[a] = from + s + last_bonus(a);
    }
    std::swap(best, next);
  }
  // Adds the bonus for ending near the file name. For {"src", "app"} on {"src", "app.ts"}: 400 for
  // "src", then 180 for the adjacent step, 377 for the prefix and 140 for the last position, then
  // 220 here, 1317 in all.
  int64_t total = 0;
  for (std::size_t p = 0; p < n; ++p) {
    if (best[p] == kNone) continue;
    const int64_t end = p == n - 1 ? 220 : std::max<int64_t>(40, 190 - 30 * static_cast<int64_t>(n - p));
    total = std::max(total, best[p] + end);
  }
  return total;
}

// The bases lie 100000 apart, far above what the inner scores reach on paths of ordinary length,
// so a substring beats matching segments and those beat a scattered match. The whole path typed
// out wins outright.
int64_t ScorePathSearchTerm(const SearchTerm& term, const SearchCandidate& c) {
  if (term.normalized == c.normalized) return 1000000;
  int64_t best = 0;
  if (const int64_t s = ScorePathSubstring(c.normalized, term.normalized); s > 0) best = std::max(best, s + 800000);
  if (const int64_t s = ScoreOrderedPathSegments(c.segments, term.segments); s > 0) best = std::max(best, s + 700000);
  if (const int64_t s = ScoreFuzzySubsequence(c.normalized, term.normalized); s > 0) best = std::max(best, s + 600000);
  return best;
}

int64_t ScorePlainSearchTerm(const SearchTerm& term, const SearchCandidate& c) {
  const std::string& t = term.normalized;
  int64_t best = 0;
  if (const int64_t s = ScoreSegmentMatch(c.lower_name, t); s > 0) {
    if (c.lower_name == t) {
      best = s + 500000;
    } else if (c.lower_name.starts_with(t)) {
      best = s + 450000;
    } else if (c.lower_name.find(t) != std::string::npos) {
      best = s + 400000;
    } else {
      best = s + 350000;
    }
  }
  // The constants again rank the kind of match, and 8 per level prefers the deeper of two equal
  // folders. For ordinary lengths the sums stay below the file name bases above.
  for (std::size_t k = 0; k < c.folder_segments.size(); ++k) {
    const std::string& segment = c.folder_segments[k];
    const int64_t e = ScoreSegmentMatch(segment, t);
    if (e <= 0) continue;
    int64_t kind = 160008;
    if (segment == t) {
      kind = 250008;
    } else if (segment.starts_with(t)) {
      kind = 220008;
    } else if (segment.find(t) != std::string::npos) {
      kind = 190008;
    }
    best = std::max(best, e + 8 * static_cast<int64_t>(k) + kind);
  }
  if (const int64_t s = ScorePathSubstring(c.normalized, t); s > 0) return std::max(best, s + 120000);
  // Catches letters spread over several segments: "sm" matches no single segment of "src/main.go",
  // but scores 20 for "s", 23 for "m" after the slash and 19 for the span, so 90062.
  if (const int64_t s = ScoreFuzzySubsequence(c.normalized, t); s > 0) return std::max(best, s + 90000);
  return best;
}

int64_t ScoreFileSearchCandidate(const std::vector<SearchTerm>& terms, const SearchCandidate& c) {
  if (terms.empty()) return 0;
  int64_t total = 0;
  for (const SearchTerm& term : terms) {
    const int64_t s = term.has_path_separator ? ScorePathSearchTerm(term, c) : ScorePlainSearchTerm(term, c);
    if (s <= 0) return 0;
    total += s;
  }
  return total + Positive(64 - static_cast<int64_t>(c.normalized.size()));
}

base::Result<std::vector<runnerproto::FileMatch>> SearchFiles(const base::Context& ctx, workspacefs::ScopedFS& view,
                                                              std::string_view query, int64_t limit) {
  const std::vector<SearchTerm> terms = ParseFileSearchQuery(query);
  std::vector<runnerproto::FileMatch> results;
  if (terms.empty()) return results;
  struct Scored {
    runnerproto::FileMatch match;
    int64_t score;
    std::string lower_path;
  };
  std::vector<Scored> scored;
  int visited = 0;
  std::optional<base::Error> ended;
  (void)view.WalkDir(".", [&](std::string_view path, const platform::DirEntry* entry,
                              const base::Error* err) -> base::Status {
    // Folders and failed entries count too, so a tree with fewer than 256 entries finishes without
    // looking at the context.
    if (++visited % kContextCheckEvery == 0) {
      if ((ended = ctx.Err())) return Unexpected(*ended);
    }
    if (err != nullptr || entry == nullptr || path == ".") return base::Ok();
    if (entry->type == platform::FileType::kDirectory) {
      if (workspacenames::HiddenDir(entry->name) || workspacenames::BuildOutputDir(entry->name)) {
        return Unexpected(workspacefs::ErrSkipDir());
      }
      return base::Ok();
    }
    // Tests the resolved kind, so a link to a file is offered, while a link to a folder or a pipe
    // is not.
    if (ExplorerEntryType(view, path, entry->type) != runnerproto::kFileEntryTypeFile) return base::Ok();
    if (workspacenames::HiddenFile(entry->name) ||
        std::find(kNeverOffered.begin(), kNeverOffered.end(), entry->name) != kNeverOffered.end()) {
      return base::Ok();
    }
    SearchCandidate candidate = BuildFileSearchCandidate(path);
    const int64_t score = ScoreFileSearchCandidate(terms, candidate);
    if (score <= 0) return base::Ok();
    scored.push_back({{std::move(candidate.name), std::move(candidate.path), std::string(runnerproto::kFileEntryTypeFile)},
                      score,
                      {}});
    return base::Ok();
  });
  // The walk's own status is discarded above, so this copy is how the context error reaches the
  // caller.
  if (ended) return Unexpected(*ended);
  for (Scored& s : scored) s.lower_path = base::ToLower(s.match.path);
  // Ties go to the lower-cased path, then to the shorter one; the sort must be stable so that
  // names differing only in case keep walk order.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.lower_path != b.lower_path) return a.lower_path < b.lower_path;
    return a.match.path.size() < b.match.path.size();
  });
  // A negative limit would turn into a huge count and keep everything, so the caller must not pass
  // one; Service::Search replaces it with the default.
  const std::size_t keep = std::min(scored.size(), static_cast<std::size_t>(limit));
  results.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) results.push_back(std::move(scored[i].match));
  return results;
}

}  // namespace internal

base::Result<runnerproto::FSSearchResponse> Service::Search(const base::Context& ctx,
                                                            const runnerproto::FSSearchRequest& req) {
  runnerproto::FSSearchResponse resp;
  const std::string_view query = base::TrimSpace(req.query);
  // A blank query succeeds with an empty list before the root is looked at, so even a missing
  // project gets this answer.
  if (query.empty()) {
    resp.result.ok = true;
    resp.results.emplace();
    return resp;
  }
  auto project = internal::ProjectFiles(req.request.project.workdir_hint, "");
  if (!project) {
    resp.result = internal::OperationFromPathError(project.error());
    return resp;
  }
  const int64_t limit = req.limit > 0 ? req.limit : internal::kDefaultSearchLimit;
  // Root problems travel inside the reply; an ended context leaves as an error of the call itself.
  KV_ASSIGN_OR_RETURN(std::vector<runnerproto::FileMatch> results,
                      internal::SearchFiles(ctx, *project->fs, query, limit));
  resp.result.ok = true;
  resp.results = std::move(results);
  return resp;
}

}  // namespace kelvara::fsops
