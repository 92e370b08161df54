/*
 * Reduces diagnostic text line by line to the keywords it recognises. A line that matches the
 * sensitive pattern is dropped whole; the others are redacted first and searched for keywords
 * second. Losses are gathered in one flag for the whole text, which becomes the absence reason,
 * while a cut to the byte limit is reported separately through truncated.
 */
#include "secrets/diagnostic_excerpt.h"

#include <vector>

#include "base/unicode.h"
#include "secrets/patterns.h"
#include "secrets/redact.h"

namespace kelvara::secrets {
namespace {

constexpr std::string_view kHTTP401 = "HTTP 401";

std::string JoinWords(const std::vector<std::string>& words,
                      std::string_view separator) {
  std::string joined;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += separator;
    joined += words[i];
  }
  return joined;
}

std::vector<std::string> Keywords(const std::string& line) {
  const Patterns& patterns = GetPatterns();
  std::vector<std::string> words;
  re2::StringPiece rest(line);
  re2::StringPiece word;
  // Each match moves rest past itself, so the words come out in text order.
  while (RE2::FindAndConsume(&rest, patterns.diagnostic_keyword, &word)) {
    words.emplace_back(word.data(), word.size());
  }
  // Covers forms of 401 that hold no keyword: "status code: 401" gives "HTTP 401". The search is
  // case-sensitive, so "http 401" gets the prefix too and becomes "HTTP 401: http 401".
  if (RE2::PartialMatch(line, patterns.http_401) &&
      JoinWords(words, " ").find(kHTTP401) == std::string::npos) {
    words.insert(words.begin(), std::string(kHTTP401));
  }
  return words;
}

bool IsContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

DiagnosticExcerpt SafeDiagnosticExcerpt(std::string_view text,
                                        bool truncated) {
  DiagnosticExcerpt excerpt;
  excerpt.truncated = truncated;
  if (base::TrimSpace(text).empty()) {
    excerpt.absence_reason = kAbsenceNotObserved;
    return excerpt;
  }
  const Patterns& patterns = GetPatterns();
  bool withheld = false;
  std::vector<std::string> kept;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty()) continue;
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()),
                          patterns.sensitive_line)) {
      withheld = true;
      continue;
    }
    // Redacting first keeps a keyword inside a credential from surviving: "Authorization: Bearer
    // ECONNRESET" yields no words.
    std::vector<std::string> words = Keywords(RedactOperational(line));
    if (words.empty()) {
      withheld = true;
      continue;
    }
    std::string reduced = JoinWords(words, ": ");
    // Compared with the trimmed line, so losing outer blanks does not count as withholding.
    if (reduced != trimmed) withheld = true;
    kept.push_back(std::move(reduced));
  }
  std::string joined = JoinWords(kept, "\n");
  if (joined.size() > kMaxDiagnosticExcerptBytes) {
    // The cut drops the front, and then moves forward past continuation bytes, so the result can
    // fall slightly below the limit but not above it.
    size_t cut = joined.size() - kMaxDiagnosticExcerptBytes;
    while (cut < joined.size() && IsContinuationByte(joined[cut])) ++cut;
    joined.erase(0, cut);
    excerpt.truncated = true;
  }
  excerpt.text = std::move(joined);
  if (withheld) excerpt.absence_reason = kAbsenceWithheldSensitive;
  return excerpt;
}

}  // namespace kelvara::secrets
