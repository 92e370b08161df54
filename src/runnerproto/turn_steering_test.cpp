/*
 * Fixes the exact JSON text behind a steering digest and the rules of the two steering validators.
 * The digest tests hash a hand-written canonical text and compare it with DigestSteeringContent,
 * so a change in key order, escaping or omitted fields shows up as a different hash. The validator
 * tests start from good requests and spoil them, expecting the shared conflict error, and the last
 * test covers the JSON form of the messages.
 */
#include "runnerproto/turn_steering.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_digest.h"
#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

// The shared attachment of the tests below. Its kind isn't "content", so its part has no
// size_bytes.
AttachmentPayload ProjectFile() {
  AttachmentPayload a;
  a.kind = "projectFile";
  a.project_id = "wp-1";
  a.path = "src/a.go";
  a.data = {'x'};  // never part of the digest
  return a;
}

// Ties three things together: the literal text, its SHA-256 as a constant, and the function's
// result. The constant keeps the test from passing merely because both sides changed alike. The
// size check of 30 characters catches a slip in the literal before any hash is compared.
TEST(DigestSteeringContentTest, WorkedExample) {
  const std::string canonical = R"([{"text":"abc","type":"text"}])";
  ASSERT_EQ(canonical.size(), 30u);
  const std::string digest = "ef23e256029b9469edf9848d1fe7989088d2d5c7469e07c12f44c4d3b60dbde2";
  EXPECT_EQ(base::Sha256Hex(canonical), digest);
  EXPECT_EQ(DigestSteeringContent("abc", {}).value(), digest);
}

// The canonical column shows the rules at work: keys are in alphabetical order whatever order the
// code adds them in, empty fields are absent, and the text part comes ahead of the attachments,
// which keep their given order.
TEST(DigestSteeringContentTest, CanonicalTextTable) {
  // Differs from the project file in kind alone, which shows that kind decides whether size_bytes
  // appears; the unset size is written as "0".
  AttachmentPayload content = ProjectFile();
  content.kind = "content";
  AttachmentPayload full;
  full.kind = "content";
  full.resource_uri = "r<1>";
  full.project_id = "p";
  full.path = "a";
  full.name = "n";
  full.mime_type = "text/plain";
  full.sha256 = "ab";
  full.size_bytes = 12;
  // With kind left unset, the part still has "kind":"", while the other empty fields are dropped.
  AttachmentPayload no_kind;
  no_kind.name = "x";
  struct Case {
    std::string name;
    std::string content;
    std::vector<AttachmentPayload> attachments;
    std::string canonical;
  };
  const Case cases[] = {
      {"project file alone", "", {ProjectFile()},
       R"([{"kind":"projectFile","path":"src/a.go","project_id":"wp-1","type":"attachment"}])"},
      {"content kind adds a zero size", "", {content},
       R"([{"kind":"content","path":"src/a.go","project_id":"wp-1","size_bytes":"0","type":"attachment"}])"},
      {"every key", "hi", {full},
       R"([{"text":"hi","type":"text"},{"kind":"content","mime_type":"text/plain","name":"n",)"
       R"("path":"a","project_id":"p","resource_uri":"r\u003c1\u003e","sha256":"ab",)"
       R"("size_bytes":"12","type":"attachment"}])"},
      {"empty kind is kept", "", {no_kind}, R"([{"kind":"","name":"x","type":"attachment"}])"},
      {"attachments in order", "", {no_kind, ProjectFile()},
       R"([{"kind":"","name":"x","type":"attachment"},)"
       R"({"kind":"projectFile","path":"src/a.go","project_id":"wp-1","type":"attachment"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto digest = DigestSteeringContent(c.content, c.attachments);
    ASSERT_TRUE(digest.has_value()) << digest.error().Text();
    // A mismatch prints two hashes and not the differing texts, so the traced row name is the
    // guide to what went wrong.
    EXPECT_EQ(*digest, base::Sha256Hex(c.canonical));
  }
}

// An empty list gets no digest of its own. base::Is checks the identity of the error, and the text
// check fixes its wording.
TEST(DigestSteeringContentTest, NothingToDigestIsAConflict) {
  auto digest = DigestSteeringContent("", {});
  ASSERT_FALSE(digest.has_value());
  EXPECT_TRUE(base::Is(digest.error(), ErrSteeringIdentityConflict()));
  EXPECT_EQ(digest.error().Text(), "steering_identity_conflict");
}

// "digest of other content" has well-formed ids and fails only because "abd" doesn't hash to the
// digest of "abc". The upper-case row holds the digest from WorkedExample, so letter case is its
// sole fault. In "nothing to steer" the ids pass as well, and the failure comes from
// DigestSteeringContent having no parts.
TEST(TurnSteerRequestTest, ValidateTable) {
  const std::string abc = DigestSteeringContent("abc", {}).value();
  const std::string file = DigestSteeringContent("", {ProjectFile()}).value();
  struct Case {
    std::string name;
    TurnSteerRequest request;
    bool ok;
  };
  const Case cases[] = {
      {"valid", {"a1", "t", "d", abc, "abc", {}}, true},
      {"attachment only", {"a1", "t", "d", file, "", {ProjectFile()}}, true},
      {"attempt id ends with a newline", {"a1\n", "t", "d", abc, "abc", {}}, false},
      {"padded turn id", {"a1", " t", "d", abc, "abc", {}}, false},
      {"empty digest id", {"a1", "t", "", abc, "abc", {}}, false},
      {"empty content digest", {"a1", "t", "d", "", "abc", {}}, false},
      {"digest of other content", {"a1", "t", "d", abc, "abd", {}}, false},
      {"upper-case digest",
       {"a1", "t", "d", "EF23E256029B9469EDF9848D1FE7989088D2D5C7469E07C12F44C4D3B60DBDE2", "abc",
        {}},
       false},
      {"nothing to steer", {"a1", "t", "d", abc, "", {}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.request.Validate();
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st.has_value()) {
      EXPECT_TRUE(base::Is(st.error(), ErrSteeringIdentityConflict()));
    }
  }
}

// Each row names one field by member pointer and gives it a bad value in a fresh copy of the valid
// request, so a field missing from Validate would make its own row fail.
TEST(TurnSteerStatusRequestTest, ValidateTable) {
  // "any-form" shows that the process instance id needs no special format, just non-empty text
  // without padding.
  const TurnSteerStatusRequest valid{"a", "t", "d", "c", "any-form", "s"};
  struct Case {
    std::string name;
    std::string TurnSteerStatusRequest::*field;
    std::string value;
  };
  const Case cases[] = {
      {"attempt", &TurnSteerStatusRequest::attempt_id, ""},
      {"turn", &TurnSteerStatusRequest::turn_id, " t"},
      {"dispatch digest", &TurnSteerStatusRequest::dispatch_digest, "d "},
      {"content digest", &TurnSteerStatusRequest::content_digest, "\t"},
      {"process instance", &TurnSteerStatusRequest::runner_process_instance_id, ""},
      {"provider session", &TurnSteerStatusRequest::provider_session_id, "s\n"},
  };
  // The base request has to pass, or the failures below could come from something other than the
  // changed field.
  EXPECT_TRUE(valid.Validate().has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnSteerStatusRequest r = valid;
    // Member access binds tighter than .*, so this reads as r.*(c.field).
    r.*c.field = c.value;
    auto st = r.Validate();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "steering_identity_conflict");
  }
}

// Only coding is tested here: "c" isn't the digest of the content, so these steer requests would
// fail Validate. An empty content is still written, while empty attachments and an empty reason
// are left out. In a status response the six request keys lie flat beside state, and a receipt
// that isn't set is absent from the text.
TEST(TurnSteeringTest, RoundTrips) {
  EXPECT_TRUE(testing::RoundTrips<TurnSteerRequest>(
      R"({"attempt_id":"a","turn_id":"t","dispatch_digest":"d","content_digest":"c","content":""})"));
  EXPECT_TRUE(testing::RoundTrips<TurnSteerRequest>(
      R"({"attempt_id":"a","turn_id":"t","dispatch_digest":"d","content_digest":"c","content":"hi",)"
      R"("attachments":[{"kind":"content","name":"n","data":"eA==","size_bytes":"1"}]})"));
  EXPECT_TRUE(testing::RoundTrips<TurnSteerReceipt>(
      R"({"attempt_id":"a","turn_id":"t","dispatch_digest":"d","content_digest":"c","outcome":"not_consumed",)"
      R"("reason":"local_refusal"})"));
  EXPECT_TRUE(testing::RoundTrips<TurnSteerStatusRequest>(
      R"({"attempt_id":"a","turn_id":"t","dispatch_digest":"d","content_digest":"c",)"
      R"("runner_process_instance_id":"p","provider_session_id":"s"})"));
  EXPECT_TRUE(testing::RoundTrips<TurnSteerStatusResponse>(
      R"({"attempt_id":"a","turn_id":"t","dispatch_digest":"d","content_digest":"c",)"
      R"("runner_process_instance_id":"p","provider_session_id":"s","state":"in_flight"})"));
  EXPECT_TRUE(testing::RoundTrips<TurnSteerStatusResponse>(
      R"({"attempt_id":"a","turn_id":"t","dispatch_digest":"d","content_digest":"c",)"
      R"("runner_process_instance_id":"p","provider_session_id":"s","state":"settled",)"
      R"("receipt":{"outcome":"injected"}})"));
}

}  // namespace
}  // namespace kelvara::runnerproto
