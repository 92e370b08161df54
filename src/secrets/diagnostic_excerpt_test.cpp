/*
 * Checks which words of a diagnostic line survive, which reason is given for what is missing, and
 * how long text is cut. A table covers single and mixed lines; separate tests cover blank input,
 * truncation by the caller, the byte limit and the JSON form.
 */
#include "secrets/diagnostic_excerpt.h"

#include <string>

#include <gtest/gtest.h>

namespace kelvara::secrets {
namespace {

constexpr std::string_view kWithheld = kAbsenceWithheldSensitive;

TEST(SafeDiagnosticExcerptTest, Lines) {
  // The reason is empty only where the kept text equals the trimmed input apart from skipped blank
  // lines. Joining with ": " also counts as a change: "HTTP 401 unauthorized" turns into "HTTP
  // 401: unauthorized" and is marked withheld although no word was lost.
  struct Case {
    const char* name;
    std::string in;
    std::string text;
    std::string_view reason;
  } cases[] = {
      {"keyword extracted from a longer line",
       "dial tcp 127.0.0.1:8080: connect: ECONNREFUSED", "ECONNREFUSED", kWithheld},
      {"keywords alone are kept as they are", "permission denied", "permission denied", ""},
      {"surrounding blanks do not count", "  permission denied\r", "permission denied", ""},
      {"jsonrpc anywhere drops the line", R"({"jsonrpc":"2.0"} ENOENT)", "", kWithheld},
      {"a prompt drops the line", "waiting for prompt: ETIMEDOUT", "", kWithheld},
      {"a quoted content key drops the line", R"(x "content" : ENOENT)", "", kWithheld},
      {"paste instructions drop the line", "Paste the code here: timed out", "", kWithheld},
      {"sign-in addresses drop the line",
       "open https://auth.example.com/oauth2/device?x=1 unauthorized", "", kWithheld},
      {"no keyword drops the line", "something else happened", "", kWithheld},
      {"status code 401", "status code: 401", "HTTP 401", kWithheld},
      {"statusCode in JSON-like text", R"(error statusCode": 401 x)", "HTTP 401", kWithheld},
      {"http version marker", "HTTP/1.1 401 Unauthorized", "HTTP 401: Unauthorized", kWithheld},
      {"keyword found already", "HTTP 401 unauthorized", "HTTP 401: unauthorized", kWithheld},
      {"keyword found in lower case gets both", "http 401", "HTTP 401: http 401", kWithheld},
      {"401 not a whole number", "status 4012 and status1401", "", kWithheld},
      {"several keywords in order", "fatal: ENOENT then SIGKILL (segmentation fault)",
       "ENOENT: SIGKILL: segmentation fault", kWithheld},
      {"keywords of the line after redaction",
       "Authorization: Bearer ECONNRESET", "", kWithheld},
      {"several lines, blank ones skipped", "ENOMEM\n\n  \nEPIPE", "ENOMEM\nEPIPE", ""},
      {"one kept and one withheld", "ENOMEM\nprompt", "ENOMEM", kWithheld},
      {"whole words only", "XENOENT ENOENTS", "", kWithheld},
  };
  for (const Case& c : cases) {
    DiagnosticExcerpt got = SafeDiagnosticExcerpt(c.in, false);
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.absence_reason, c.reason) << c.name;
    // Dropping or reducing lines does not set truncated; that flag is about length.
    EXPECT_FALSE(got.truncated) << c.name;
  }
}

TEST(SafeDiagnosticExcerptTest, BlankTextWasNotObserved) {
  // The last entry is a no-break space, which trimming removes like the ASCII blanks. The caller's
  // truncated flag must survive the early return for blank text.
  for (std::string_view blank : {"", "   ", "\n\t\r\n", "\u00a0"}) {
    EXPECT_EQ(SafeDiagnosticExcerpt(blank, true),
              (DiagnosticExcerpt{"", true, std::string(kAbsenceNotObserved)}));
  }
}

TEST(SafeDiagnosticExcerptTest, CallerTruncationIsCarried) {
  EXPECT_EQ(SafeDiagnosticExcerpt("EPIPE", true), (DiagnosticExcerpt{"EPIPE", true, ""}));
}

TEST(SafeDiagnosticExcerptTest, LongTextKeepsItsLast8192Bytes) {
  // "ENOSPC" and its line feed take 7 bytes, so the loop stops at 1429 lines, or 10003 bytes. The
  // final line feed is not part of the joined result, which leaves 10002 bytes and a cut of 1810;
  // that is 4 bytes into a word, so the excerpt starts with "PC".
  std::string text;
  while (text.size() < 10000) text += "ENOSPC\n";
  DiagnosticExcerpt got = SafeDiagnosticExcerpt(text, false);
  EXPECT_TRUE(got.truncated);
  // Every line was kept whole before the cut, so nothing counts as withheld.
  EXPECT_EQ(got.absence_reason, "");
  ASSERT_EQ(got.text.size(), kMaxDiagnosticExcerptBytes);
  std::string joined = text.substr(0, text.size() - 1);  // no final line feed
  EXPECT_EQ(got.text, joined.substr(joined.size() - kMaxDiagnosticExcerptBytes));
}

TEST(SafeDiagnosticExcerptTest, CutNeverSplitsACharacter) {
  // The Kelvin sign folds to "k", so SIG\u212aILL is a keyword written with a
  // three-byte character.
  const std::string word = "SIG\u212aILL";
  std::string text;
  while (text.size() < 10000) text += word + "\n";
  DiagnosticExcerpt got = SafeDiagnosticExcerpt(text, false);
  EXPECT_TRUE(got.truncated);
  ASSERT_LE(got.text.size(), kMaxDiagnosticExcerptBytes);
  ASSERT_FALSE(got.text.empty());
  // A byte of the form 10xxxxxx continues a character, so the excerpt must not begin with one.
  EXPECT_NE(static_cast<unsigned char>(got.text[0]) & 0xC0, 0x80);
  std::string joined = text.substr(0, text.size() - 1);
  EXPECT_TRUE(joined.ends_with(got.text));
  // Stepping past the rest of a three-byte character costs at most two bytes, so at least 8190
  // must remain.
  EXPECT_GT(got.text.size(), kMaxDiagnosticExcerptBytes - 3);
}

TEST(SafeDiagnosticExcerptTest, JSONForm) {
  // A failed encoding turns into "?" and shows up as a mismatch instead of a bad access.
  EXPECT_EQ(base::Encode(SafeDiagnosticExcerpt("", false)).value_or("?"),
            R"({"truncated":false,"absence_reason":"not_observed"})");
  EXPECT_EQ(base::Encode(SafeDiagnosticExcerpt("EPIPE", true)).value_or("?"),
            R"({"text":"EPIPE","truncated":true})");
}

}  // namespace
}  // namespace kelvara::secrets
