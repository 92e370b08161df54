#include "secrets/redact.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/json_reader.h"
#include "base/json_value.h"
#include "base/unicode.h"
#include "secrets/json_span_finder.h"
#include "secrets/patterns.h"

namespace kelvara::secrets {
namespace {

constexpr std::string_view kAuthorization = "authorization";

bool IsQuote(char c) { return c == '"' || c == '\''; }
bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool AuthorizationAt(std::string_view s, size_t i) {
  if (s.size() - i < kAuthorization.size()) return false;
  for (size_t k = 0; k < kAuthorization.size(); ++k) {
    if (LowerASCII(s[i + k]) != kAuthorization[k]) return false;
  }
  return true;
}

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// The end of an authorization value that starts at `i`: the end of the line,
// or with a quote state the next unescaped quote of that kind.
size_t AuthorizationValueEnd(std::string_view s, size_t i, char quote) {
  while (i < s.size()) {
    char c = s[i];
    if (IsLineBreak(c)) break;
    if (quote != 0) {
      if (c == '\\' && i + 1 < s.size() && !IsLineBreak(s[i + 1])) {
        i += 2;
        continue;
      }
      if (c == quote) break;
    }
    ++i;
  }
  return i;
}

// Applies the pattern replacements to a stretch that holds no authorization
// value and no embedded JSON.
std::string RedactStretch(std::string_view stretch) {
  std::string s(stretch);
  if (s.empty()) return s;
  const Patterns& p = GetPatterns();
  RE2::GlobalReplace(&s, p.query_param, R"(\1[REDACTED])");
  RE2::GlobalReplace(&s, p.env_assignment, R"(\1=[REDACTED])");
  RE2::GlobalReplace(&s, p.url_userinfo, R"(\1[REDACTED]@)");
  RE2::GlobalReplace(&s, p.bearer, "Bearer [REDACTED]");
  RE2::GlobalReplace(&s, p.vendor_tokens, "[REDACTED]");
  RE2::GlobalReplace(&s, p.access_token_word, "[REDACTED]");
  RE2::GlobalReplace(&s, p.gitlab_tokens, "[REDACTED]");
  return s;
}

std::string RedactPlain(std::string_view s);

bool IsAuthorizationKey(std::string_view key) {
  return base::EqualFold(key, "authorization") ||
         base::EqualFold(key, "proxy-authorization");
}

// A header or variable written as {"name": ..., "value": ...}: the value of
// one whose name names a secret is one, whatever the value looks like.
bool RedactNamedValue(base::JsonValue& object, const RE2& secret_key) {
  const base::JsonValue* name = object.Find("name");
  if (name == nullptr || !name->IsString()) return false;
  const std::string_view trimmed = base::TrimSpace(name->AsString());
  if (!IsAuthorizationKey(trimmed) &&
      !RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()), secret_key)) {
    return false;
  }
  for (auto& [key, member] : object.AsObject()) {
    if (key != "value" || !member.IsString() || member.AsString() == kRedacted) continue;
    member = base::JsonValue(kRedacted);
    return true;
  }
  return false;
}

// Replaces the secrets inside `root`; true when anything changed. Walks with
// its own stack: values may nest 10000 deep.
bool RedactJSON(base::JsonValue& root) {
  const RE2& secret_key = GetPatterns().secret_key;
  bool changed = false;
  std::vector<base::JsonValue*> pending = {&root};
  while (!pending.empty()) {
    base::JsonValue& value = *pending.back();
    pending.pop_back();
    if (value.IsObject()) {
      if (RedactNamedValue(value, secret_key)) changed = true;
      for (auto& [key, member] : value.AsObject()) {
        std::string_view trimmed = base::TrimSpace(key);
        const bool secret =
            IsAuthorizationKey(trimmed) ||
            (member.IsString() &&
             RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()), secret_key));
        if (!secret) {
          pending.push_back(&member);
        } else if (!member.IsString() || member.AsString() != kRedacted) {
          member = base::JsonValue(kRedacted);
          changed = true;
        }
      }
    } else if (value.IsArray()) {
      for (base::JsonValue& element : value.AsArray()) pending.push_back(&element);
    } else if (value.IsString()) {
      std::string redacted = RedactPlain(value.AsString());
      if (redacted != value.AsString()) {
        value = base::JsonValue(std::move(redacted));
        changed = true;
      }
    }
  }
  return changed;
}

// True when some object of the JSON text `source` names a key twice. Walks
// with its own stack, as RedactJSON does.
bool RepeatsAKey(std::string_view source) {
  base::Result<base::JsonDocument> doc = base::JsonDocument::Parse(source);
  if (!doc) return false;
  std::vector<base::JsonNodeRef> pending = {doc->Root()};
  std::vector<std::string_view> keys;
  while (!pending.empty()) {
    base::JsonNodeRef node = pending.back();
    pending.pop_back();
    if (node.Kind() == base::JsonKind::kArray) {
      for (base::JsonNodeRef element : node.Elements()) pending.push_back(element);
    } else if (node.Kind() == base::JsonKind::kObject) {
      keys.clear();
      for (const auto& member : node.Members()) {
        keys.push_back(member.key);
        pending.push_back(member.value);
      }
      std::sort(keys.begin(), keys.end());
      if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return true;
    }
  }
  return false;
}

// The redacted form of a parsed value: `source` itself when nothing in it is
// secret, else its compact encoding. The parsed value keeps only the last of
// a repeated key, so a source that repeats one is never passed on as it is:
// an earlier occurrence may hold the secret.
std::optional<std::string> RedactParsed(base::JsonValue value, std::string_view source) {
  if (!RedactJSON(value) && !RepeatsAKey(source)) return std::string(source);
  base::Result<std::string> encoded = value.Encode();
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

struct EmbeddedJSON {
  size_t end;
  std::string text;
};

// The JSON value that starts exactly at `i`, if one can be read there, with
// its redacted form.
std::optional<EmbeddedJSON> ReadEmbeddedJSON(JsonSpanFinder& finder, std::string_view s,
                                             size_t i) {
  const size_t end = finder.End(i);
  if (end == JsonSpanFinder::kNone) return std::nullopt;
  const std::string_view source = s.substr(i, end - i);
  base::Result<base::JsonValue> value =
      base::JsonValue::Parse(source, base::JsonNumberMode::kText);
  if (!value) return std::nullopt;
  std::optional<std::string> text = RedactParsed(std::move(*value), source);
  if (!text) return std::nullopt;
  return EmbeddedJSON{end, std::move(*text)};
}

std::string RedactPlain(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pending = 0;
  auto flush = [&](size_t upto) {
    out += RedactStretch(s.substr(pending, upto - pending));
  };
  std::optional<JsonSpanFinder> finder;
  char quote = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (AuthorizationAt(s, i)) {
      size_t j = SkipBlanks(s, i + kAuthorization.size());
      if (j < s.size() && IsQuote(s[j])) {
        j = SkipBlanks(s, j + 1);
        quote = 0;
      }
      if (j < s.size() && (s[j] == ':' || s[j] == '=')) {
        j = SkipBlanks(s, j + 1);
      }
      size_t start = j;
      if (quote == 0 && j < s.size() && IsQuote(s[j])) {
        quote = s[j];
        start = j + 1;
      }
      size_t end = AuthorizationValueEnd(s, start, quote);
      flush(start);
      out += kRedacted;
      pending = i = end;
      continue;
    }
    char c = s[i];
    if (c == '{' || c == '[') {
      if (!finder) finder.emplace(s);
      if (std::optional<EmbeddedJSON> json = ReadEmbeddedJSON(*finder, s, i)) {
        flush(i);
        out += json->text;
        pending = i = json->end;
        continue;
      }
    }
    if (IsLineBreak(c)) {
      quote = 0;
    } else if (IsQuote(c)) {
      if (quote == 0) {
        quote = c;
      } else if (quote == c) {
        quote = 0;
      }
    } else if (c == '\\' && quote != 0) {
      ++i;
    }
    ++i;
  }
  flush(s.size());
  return out;
}

}  // namespace

std::string RedactOperational(std::string_view text) {
  base::Result<base::JsonValue> value =
      base::JsonValue::Parse(text, base::JsonNumberMode::kText);
  if (value) {
    if (std::optional<std::string> redacted = RedactParsed(std::move(*value), text)) {
      return std::move(*redacted);
    }
  }
  return RedactPlain(text);
}

}  // namespace kelvara::secrets
