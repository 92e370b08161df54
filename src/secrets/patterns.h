// The regular expressions shared by redaction and diagnostic excerpts.
//
// Compiled once, on first use, and shared read-only by every thread. The
// redaction patterns run in Latin-1 mode so that a secret value holding bytes
// that are not valid UTF-8 is still matched to its end; the word patterns run
// in UTF-8 mode so that letter case folds as it does for whole characters.
#pragma once

#include <re2/re2.h>

namespace kelvara::secrets {

struct Patterns {
  // Replacements of plain-text redaction, applied in this order.
  RE2 query_param;
  RE2 env_assignment;
  RE2 url_userinfo;
  RE2 bearer;
  RE2 vendor_tokens;
  RE2 access_token_word;
  RE2 gitlab_tokens;

  // A JSON object key that marks its string value as a secret.
  RE2 secret_key;
  // A diagnostic line that may carry protocol payload, user content or a
  // sign-in prompt.
  RE2 sensitive_line;
  // An authentication failure by its status code.
  RE2 http_401;
  // The words a diagnostic excerpt may keep (one capture group).
  RE2 diagnostic_keyword;
};

// The compiled patterns; never fails (the patterns are fixed and tested).
const Patterns& GetPatterns();

}  // namespace kelvara::secrets
