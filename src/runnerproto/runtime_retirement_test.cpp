/*
 * Covers the JSON form of the retirement messages, the words their enums accept and the outcome of
 * Validate. Decoding and validation are tested apart, because a message can decode and still be
 * refused: a retired answer without evidence is readable, yet Validate rejects it. The validation
 * table compares exact error texts, which also fixes the order in which the rules apply.
 */
#include "runnerproto/runtime_retirement.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json.h"
#include "runnerproto/round_trip_testing.h"
#include "runnerproto/wire_description.h"

namespace kelvara::runnerproto {
namespace {

using testing::RoundTrips;

// 43 characters with no padding; the last validation case below relies on this length.
constexpr std::string_view kInstanceID = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

TEST(RuntimeRetirementTest, RoundTrips) {
  EXPECT_EQ(base::Encode(RuntimeRetirementStatusRequest{}).value(),
            R"({"runner_process_instance_id":""})");
  EXPECT_TRUE(RoundTrips<RuntimeRetirementStatusRequest>(
      R"({"runner_process_instance_id":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"})"));

  RuntimeRetirementStatusResponse r;
  // Later checks read r, so the test stops here if it was not filled.
  ASSERT_TRUE(
      RoundTrips(R"({"runner_process_instance_id":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",)"
                 R"("state":"retired","evidence":{"basis":"cold_boot","predecessor_boot_id":"b1",)"
                 R"("observer_boot_id":"b2"}})",
                 &r));
  EXPECT_EQ(r.state, RuntimeRetirementState::kRetired);
  ASSERT_TRUE(r.evidence.has_value());
  EXPECT_EQ(r.evidence->basis, RuntimeRetirementBasis::kColdBoot);
  // The basis is a cold boot, which passes because "b1" and "b2" differ.
  EXPECT_TRUE(r.Validate().has_value());

  // Validate is not called here, so the id "x" need not be canonical.
  EXPECT_TRUE(RoundTrips<RuntimeRetirementStatusResponse>(
      R"({"runner_process_instance_id":"x","state":"unconfirmed"})"));
}

TEST(RuntimeRetirementTest, EnumsReadOnlyTheirWords) {
  // kUnset has the empty word in the codec's table and is not listed among the wire values.
  EXPECT_EQ(WireEnumValues<RuntimeRetirementState>(),
            (std::vector<std::string_view>{"retired", "unconfirmed"}));
  EXPECT_EQ(WireEnumValues<RuntimeRetirementBasis>(),
            (std::vector<std::string_view>{"graceful_shutdown", "cold_boot"}));

  struct Case {
    std::string text;
    bool ok;
  };
  // Words must match exactly, so "Retired" fails. The empty string fails as well, although it is
  // the word of kUnset, so a sender cannot state "unset" explicitly. Leaving things out is another
  // matter: the first case lacks evidence and the graceful one lacks boot ids, and both decode,
  // because judging that is left to Validate.
  const Case cases[] = {
      {R"({"runner_process_instance_id":"x","state":"retired"})", true},
      {R"({"runner_process_instance_id":"x","state":"Retired"})", false},
      {R"({"runner_process_instance_id":"x","state":"gone"})", false},
      {R"({"runner_process_instance_id":"x","state":""})", false},
      {R"({"runner_process_instance_id":"x","state":null})", false},
      {R"({"runner_process_instance_id":"x","state":1})", false},
      {R"({"runner_process_instance_id":"x","state":"retired","evidence":{"basis":"graceful_shutdown"}})",
       true},
      {R"({"runner_process_instance_id":"x","state":"retired","evidence":{"basis":"reboot"}})",
       false},
      {R"({"runner_process_instance_id":"x","state":"retired","evidence":{"basis":null}})", false},
  };
  for (const Case& c : cases) {
    auto r = base::Decode<RuntimeRetirementStatusResponse>(c.text, base::DecodeMode::kStrict);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // A case that decodes against expectation is already reported above; it has no error to read
    // here.
    if (!c.ok && !r.has_value()) {
      EXPECT_EQ(r.error().Text(), "invalid runtime retirement enum value") << c.text;
    }
  }
}

TEST(RuntimeRetirementStatusResponseTest, ValidateTable) {
  using State = RuntimeRetirementState;
  using Basis = RuntimeRetirementBasis;
  const std::string id(kInstanceID);
  // The boot ids go in as predecessor, then observer, matching the field order of the struct.
  const auto evidence = [](Basis basis, std::string predecessor, std::string observer) {
    return std::optional<RuntimeRetirementEvidence>(
        RuntimeRetirementEvidence{basis, std::move(predecessor), std::move(observer)});
  };
  const std::string kIdentity = "runtime retirement requires a canonical runner process identity";
  const std::string kBoots = "runtime retirement requires canonical boot identities";
  const std::string kProof = "runtime retirement evidence does not prove release";
  const std::string kDisagree = "runtime retirement state and evidence disagree";

  struct Case {
    std::string name;
    RuntimeRetirementStatusResponse response;
    std::string want;  // empty: valid
  };
  // Some cases break two rules at once to show which is tested first. A cold boot with " b1" twice
  // has both padded and unchanged boot ids, and must give the boot id error. "not-an-id" without
  // evidence must give the identity error, not the disagreement. The last case replaces the final
  // character of the id with "=", so its length is still 43 and only the padding sign is wrong.
  const Case cases[] = {
      {"unconfirmed without evidence", {id, State::kUnconfirmed, std::nullopt}, ""},
      {"graceful shutdown",
       {id, State::kRetired, evidence(Basis::kGracefulShutdown, "b1", "b2")},
       ""},
      {"graceful shutdown, same boot",
       {id, State::kRetired, evidence(Basis::kGracefulShutdown, "b1", "b1")},
       ""},
      {"cold boot, new boot", {id, State::kRetired, evidence(Basis::kColdBoot, "b1", "b2")}, ""},
      {"cold boot, same boot",
       {id, State::kRetired, evidence(Basis::kColdBoot, "b1", "b1")},
       kProof},
      {"retired, unset basis", {id, State::kRetired, evidence(Basis::kUnset, "b1", "b2")}, kProof},
      {"empty predecessor boot",
       {id, State::kRetired, evidence(Basis::kGracefulShutdown, "", "b2")},
       kBoots},
      {"observer boot with a space",
       {id, State::kRetired, evidence(Basis::kColdBoot, "b1", "b2 ")},
       kBoots},
      {"boot ids checked before the basis",
       {id, State::kRetired, evidence(Basis::kColdBoot, " b1", " b1")},
       kBoots},
      {"retired without evidence", {id, State::kRetired, std::nullopt}, kDisagree},
      {"unconfirmed with evidence",
       {id, State::kUnconfirmed, evidence(Basis::kGracefulShutdown, "b1", "b2")},
       kDisagree},
      {"unset state", {id, State::kUnset, std::nullopt}, kDisagree},
      {"instance id checked first", {"not-an-id", State::kRetired, std::nullopt}, kIdentity},
      {"instance id with padding",
       {id.substr(0, 42) + "=", State::kUnconfirmed, std::nullopt},
       kIdentity},
  };
  for (const Case& c : cases) {
    auto status = c.response.Validate();
    if (c.want.empty()) {
      // The text after << is evaluated only when the expectation fails, so error() is not called
      // on a valid status.
      EXPECT_TRUE(status.has_value()) << c.name << ": " << status.error().Text();
    } else {
      // Ends the whole test if a bad response passes, because the next line needs an error to
      // read.
      ASSERT_FALSE(status.has_value()) << c.name;
      EXPECT_EQ(status.error().Text(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelvara::runnerproto
