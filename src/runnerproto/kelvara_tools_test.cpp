/*
 * Pins down which tool bundles DigestKelvaraTools accepts and which text it hashes. Most cases
 * start as JSON, pass through Bundle into a KelvaraTools and go on to the digest call, which
 * either refuses the bundle with a fixed message or returns a SHA-256 in hex. One test fixes the
 * exact bytes and hash, a table covers the refusals, and the others compare digests of bundles
 * that differ in key order, list order or number spelling. The last test leaves the digest out and
 * checks only the JSON codec.
 */
#include "runnerproto/kelvara_tools.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_digest.h"
#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

// Decoding has to succeed even for bundles the digest will refuse, such as a definition that is
// null or a list, so that the refusal under test comes from DigestKelvaraTools and not from the
// decoder.
KelvaraTools Bundle(std::string_view json) {
  auto b = base::Decode<KelvaraTools>(json, base::DecodeMode::kStrict);
  EXPECT_TRUE(b.has_value()) << b.error().Text();
  // After a failed decode the test goes on with a default bundle instead of reading a value that
  // isn't there; the EXPECT above has already recorded the failure.
  return b.value_or(KelvaraTools{});
}

TEST(DigestKelvaraToolsTest, WorkedExample) {
  KelvaraTools b;
  b.state = "unavailable";
  b.reason = "abc";
  // Keys stand in sorted order without spaces. Unset definitions are still written as null, while
  // the unset commands, instructions and catalogue_digest leave no key at all.
  const std::string canonical = R"({"definitions":null,"reason":"abc","state":"unavailable"})";
  // The length guards the literal itself: a typing slip in it stops the test here rather than
  // showing up as a puzzling hash mismatch.
  ASSERT_EQ(canonical.size(), 57u);
  const std::string digest = "85a4e151b12e91574476492831df002fb9f90e08725bf9187a86b4295e25aeb0";
  // Hashing the literal first separates the two causes of failure: if this line passes and the
  // next fails, the canonical text has changed, not the hash function.
  EXPECT_EQ(base::Sha256Hex(canonical), digest);
  EXPECT_EQ(DigestKelvaraTools(b).value(), digest);
}

TEST(DigestKelvaraToolsTest, ValidationTable) {
  constexpr std::string_view kOk = "";
  // Expected when an available bundle has its definitions missing or null, or carries a reason. An
  // empty list counts as complete.
  constexpr std::string_view kIncomplete = "kelvara tool catalogue is incomplete";
  // Each definition must be an object with a non-blank text name, unique in the list, and an
  // object as inputSchema.
  constexpr std::string_view kDefinition = "kelvara tool definition is invalid";
  // A command needs a non-empty path that no other command shares, and a tool that names one of
  // the definitions.
  constexpr std::string_view kCommand = "kelvara tool command is invalid";
  // Covers an unavailable bundle that has no reason or carries any catalogue field, where even an
  // empty list counts as carried, and also any state other than the two exact lower-case words.
  constexpr std::string_view kAvailability = "kelvara tool availability is invalid";
  struct Case {
    std::string bundle;
    std::string_view error;
  };
  // Keys are matched without regard to case, so "NAME" and "inputschema" pass, but values are not:
  // the state "Available" is refused. Rows with two faults, such as a definition without a schema
  // next to an empty path, fix which message wins.
  const Case cases[] = {
      {R"({"state":"available","definitions":[]})", kOk},
      {R"({"state":"available"})", kIncomplete},
      {R"({"state":"available","definitions":null})", kIncomplete},
      {R"({"state":"available","definitions":[],"reason":"r"})", kIncomplete},
      {R"({"state":"available","definitions":[{"name":"a","inputSchema":{}}]})", kOk},
      {R"({"state":"available","definitions":[{"NAME":"a","inputschema":{}}]})", kOk},
      {R"({"state":"available","definitions":[null]})", kDefinition},
      {R"({"state":"available","definitions":[[1]]})", kDefinition},
      {R"({"state":"available","definitions":[{"name":" ","inputSchema":{}}]})", kDefinition},
      {R"({"state":"available","definitions":[{"name":1,"inputSchema":{}}]})", kDefinition},
      {R"({"state":"available","definitions":[{"inputSchema":{}}]})", kDefinition},
      {R"({"state":"available","definitions":[{"name":"a"}]})", kDefinition},
      {R"({"state":"available","definitions":[{"name":"a","inputSchema":null}]})", kDefinition},
      {R"({"state":"available","definitions":[{"name":"a","inputSchema":[]}]})", kDefinition},
      {R"({"state":"available","definitions":[{"name":"a","inputSchema":{}},{"name":"a","inputSchema":{}}]})",
       kDefinition},
      // Names are compared exactly as written.
      {R"({"state":"available","definitions":[{"name":"a","inputSchema":{}},{"name":"a ","inputSchema":{}}]})",
       kOk},
      {R"({"state":"available","definitions":[{"name":"a","inputSchema":{}}],"commands":[{"path":["x"],"tool":"a"}]})",
       kOk},
      {R"({"state":"available","definitions":[{"name":"a","inputSchema":{}}],"commands":[{"path":[],"tool":"a"}]})",
       kCommand},
      {R"({"state":"available","definitions":[{"name":"a","inputSchema":{}}],"commands":[{"path":null,"tool":"a"}]})",
       kCommand},
      {R"({"state":"available","definitions":[{"name":"a","inputSchema":{}}],"commands":[{"path":["x"],"tool":"b"}]})",
       kCommand},
      {R"({"state":"available","definitions":[{"name":"a","inputSchema":{}},{"name":"b","inputSchema":{}}],)"
       R"("commands":[{"path":["x","y"],"tool":"a"},{"path":["x","y"],"tool":"b"}]})",
       kCommand},
      // The words are compared joined with single spaces.
      {R"({"state":"available","definitions":[{"name":"a","inputSchema":{}}],)"
       R"("commands":[{"path":["x y"],"tool":"a"},{"path":["x","y"],"tool":"a"}]})",
       kCommand},
      // Definitions are checked before commands.
      {R"({"state":"available","definitions":[{"name":"a"}],"commands":[{"path":[],"tool":"a"}]})",
       kDefinition},
      {R"({"state":"unavailable","reason":"r"})", kOk},
      {R"({"state":"unavailable","reason":"r","definitions":null,"commands":null})", kOk},
      {R"({"state":"unavailable","reason":"r","definitions":[]})", kAvailability},
      {R"({"state":"unavailable","reason":"r","commands":[]})", kAvailability},
      {R"({"state":"unavailable"})", kAvailability},
      {R"({"state":"unavailable","reason":"r","catalogue_digest":"x"})", kAvailability},
      {R"({"state":"unavailable","reason":"r","instructions":"x"})", kAvailability},
      {R"({"state":"","definitions":[]})", kAvailability},
      {R"({"state":"Available","definitions":[]})", kAvailability},
  };
  for (const Case& c : cases) {
    // Adds the bundle's JSON to any failure message, since all rows share the assertions below.
    SCOPED_TRACE(c.bundle);
    auto digest = DigestKelvaraTools(Bundle(c.bundle));
    if (c.error.empty()) {
      ASSERT_TRUE(digest.has_value()) << digest.error().Text();
      // A SHA-256 is 32 bytes, hence 64 hex digits; the table checks only the shape, as exact
      // digests are pinned in other tests.
      EXPECT_EQ(digest->size(), 64u);
    } else {
      // Must stop the test here, because the next line reads an error that exists only on refusal.
      ASSERT_FALSE(digest.has_value());
      EXPECT_EQ(digest.error().Text(), c.error);
    }
  }
}

TEST(DigestKelvaraToolsTest, DigestIgnoresKeyOrderAndItsOwnDigestButNotListOrder) {
  // The reference bundle carries the digest "old", which an available bundle may do. The next
  // bundle has none and must still match, so a stored digest can be checked by computing it again.
  const std::string base_digest =
      DigestKelvaraTools(
          Bundle(R"({"state":"available","catalogue_digest":"old","definitions":[)"
                 R"({"name":"a","inputSchema":{"type":"object","properties":{}}},)"
                 R"({"name":"b","inputSchema":{}}],"commands":[{"path":["x"],"tool":"a"},)"
                 R"({"path":["y"],"tool":"b"}]})"))
          .value();
  // Swaps name with inputSchema and, one level deeper, type with properties, so keys must be
  // sorted inside the schema too.
  EXPECT_EQ(DigestKelvaraTools(
                Bundle(R"({"state":"available","definitions":[)"
                       R"({"inputSchema":{"properties":{},"type":"object"},"name":"a"},)"
                       R"({"inputSchema":{},"name":"b"}],"commands":[{"path":["x"],"tool":"a"},)"
                       R"({"path":["y"],"tool":"b"}]})"))
                .value(),
            base_digest);
  // Only the two definitions trade places here; the commands stay as they were.
  EXPECT_NE(DigestKelvaraTools(
                Bundle(R"({"state":"available","definitions":[)"
                       R"({"name":"b","inputSchema":{}},)"
                       R"({"name":"a","inputSchema":{"type":"object","properties":{}}}],)"
                       R"("commands":[{"path":["x"],"tool":"a"},{"path":["y"],"tool":"b"}]})"))
                .value(),
            base_digest);
  // Only the commands trade places, which shows that their order counts separately from that of
  // the definitions.
  EXPECT_NE(DigestKelvaraTools(
                Bundle(R"({"state":"available","definitions":[)"
                       R"({"name":"a","inputSchema":{"type":"object","properties":{}}},)"
                       R"({"name":"b","inputSchema":{}}],"commands":[{"path":["y"],"tool":"b"},)"
                       R"({"path":["x"],"tool":"a"}]})"))
                .value(),
            base_digest);
}

TEST(DigestKelvaraToolsTest, CanonicalTextSortsEveryDepth) {
  // An available bundle with one definition: the digest is that of the
  // whole bundle re-encoded with sorted keys and shortest numbers.
  KelvaraTools b = Bundle(
      R"({"instructions":"i","state":"available","definitions":[{"name":"a","inputSchema":{"z":1.50,"a":[]}}]})");
  // The schema's "z" and "a" change places and 1.50 becomes 1.5. Commands were never given, so no
  // key for them appears.
  const std::string canonical =
      R"({"definitions":[{"inputSchema":{"a":[],"z":1.5},"name":"a"}],"instructions":"i","state":"available"})";
  EXPECT_EQ(DigestKelvaraTools(b).value(), base::Sha256Hex(canonical));
}

TEST(KelvaraToolsTest, RoundTrips) {
  // Null definitions here and the empty list below must stay distinct, because the digest accepts
  // an available bundle with [] and refuses one with null.
  EXPECT_TRUE(testing::RoundTrips<KelvaraTools>(R"({"state":"unavailable","definitions":null,"reason":"r"})"));
  // Digesting this bundle would fail, as it has a null path and a tool without a definition. The
  // codec must carry such content anyway, since those rules belong to the digest.
  EXPECT_TRUE(testing::RoundTrips<KelvaraTools>(
      R"({"instructions":"i","state":"available","catalogue_digest":"c","definitions":[],)"
      R"("commands":[{"path":null,"tool":"t"},{"path":["a"],"tool":"t","positional":["p"],)"
      R"("flags":{"f":"g"},"fixed":{"k":[1,{"x":true}]}}]})"));
}

}  // namespace
}  // namespace kelvara::runnerproto
