/*
 * Tests request validation and the JSON form of the admission types. The validation table starts
 * each row from ValidRequest and applies one edit, so a failing row points at a single rule. The
 * JSON test passes full texts through RoundTrips, encodes a default result and checks that a
 * quoted schema version is refused.
 */
#include "runnerproto/runtime_work_admission.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

using testing::RoundTrips;

constexpr std::string_view kInstanceID = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// The values are matched by position. The scope's four members are all strings, so reordering them
// in RuntimeWorkScope would still compile and silently put these ids in the wrong fields.
RuntimeWorkAdmissionRequest ValidRequest() {
  return {1, {"runner-1", "adm-1", "gen-1", std::string(kInstanceID)}, "prep_1"};
}

TEST(RuntimeWorkAdmissionRequestTest, ValidateTable) {
  struct Case {
    std::string name;
    std::function<void(RuntimeWorkAdmissionRequest&)> change;
    bool valid;
  };
  // The length rows sit on both sides of the limit: "a" plus 127 dashes is 128 characters and
  // passes, 129 letters fail. The non-canonical instance id is 42 letters plus one, 43 characters
  // like kInstanceID, so its length is not what gets it refused.
  const Case cases[] = {
      {"valid", [](auto&) {}, true},
      {"schema version 2", [](auto& r) { r.schema_version = 2; }, false},
      {"schema version 0", [](auto& r) { r.schema_version = 0; }, false},
      {"preparation id of one digit", [](auto& r) { r.preparation_id = "7"; }, true},
      {"preparation id of 128", [](auto& r) { r.preparation_id = "a" + std::string(127, '-'); },
       true},
      {"preparation id of 129", [](auto& r) { r.preparation_id = std::string(129, 'a'); }, false},
      {"preparation id empty", [](auto& r) { r.preparation_id.clear(); }, false},
      {"preparation id starting with -", [](auto& r) { r.preparation_id = "-a"; }, false},
      {"preparation id starting with _", [](auto& r) { r.preparation_id = "_a"; }, false},
      {"preparation id with a dot", [](auto& r) { r.preparation_id = "a.b"; }, false},
      {"preparation id with a trailing newline", [](auto& r) { r.preparation_id = "ab\n"; }, false},
      {"preparation id with a non-ASCII letter", [](auto& r) { r.preparation_id = "a\u00e9"; },
       false},
      {"empty runner id", [](auto& r) { r.scope.runner_id.clear(); }, false},
      {"empty admission id", [](auto& r) { r.scope.admission_id.clear(); }, false},
      {"empty generation id", [](auto& r) { r.scope.generation_id.clear(); }, false},
      {"ids not trimmed", [](auto& r) { r.scope.runner_id = " "; }, true},
      {"instance id not canonical",
       [](auto& r) { r.scope.runner_process_instance_id = std::string(42, 'A') + "B"; }, false},
      {"instance id empty", [](auto& r) { r.scope.runner_process_instance_id.clear(); }, false},
  };
  for (const Case& c : cases) {
    // A fresh request per row keeps one edit from leaking into the next.
    RuntimeWorkAdmissionRequest r = ValidRequest();
    c.change(r);
    auto status = r.Validate();
    EXPECT_EQ(status.has_value(), c.valid) << c.name;
    // error() has a meaning only on a refused request, so accepted rows skip these two checks.
    if (!status.has_value()) {
      EXPECT_EQ(status.error().Text(), "runtime_work_admission_request_invalid") << c.name;
      EXPECT_TRUE(base::Is(status.error(), ErrRuntimeWorkAdmissionRequestInvalid())) << c.name;
    }
  }
}

TEST(RuntimeWorkAdmissionTest, RoundTrips) {
  RuntimeWorkAdmissionRequest request;
  ASSERT_TRUE(RoundTrips(
      R"({"schema_version":1,"scope":{"runner_id":"r","admission_id":"a","generation_id":"g",)"
      R"("runner_process_instance_id":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"},)"
      R"("preparation_id":"p1"})",
      &request));
  EXPECT_TRUE(request.Validate().has_value());

  // A default result holds no census, and kNullable then leaves the "work" key out instead of
  // writing null.
  EXPECT_EQ(base::Encode(RuntimeWorkAdmissionResult{}).value(),
            R"({"scope":{"runner_id":"","admission_id":"","generation_id":"",)"
            R"("runner_process_instance_id":""},"preparation_id":"","new_work_blocked":false})");
  RuntimeWorkAdmissionResult result;
  ASSERT_TRUE(RoundTrips(
      R"({"scope":{"runner_id":"r","admission_id":"a","generation_id":"g",)"
      R"("runner_process_instance_id":"i"},"preparation_id":"p1","new_work_blocked":true,)"
      R"("work":{"turns":1,"callbacks":2,"commands":3,"terminals":4,"other_operations":5,)"
      R"("uncertain_operations":0}})",
      &result));
  // Checked before the dereference below, which is undefined on an empty optional. The six counts
  // all differ, so two swapped fields would show up.
  ASSERT_TRUE(result.work.has_value());
  EXPECT_EQ(*result.work, (RuntimeWorkCensus{1, 2, 3, 4, 5, 0}));

  // The schema version is a bare number.
  EXPECT_FALSE(base::Decode<RuntimeWorkAdmissionRequest>(R"({"schema_version":"1"})",
                                                         base::DecodeMode::kLenient)
                   .has_value());
}

}  // namespace
}  // namespace kelvara::runnerproto
