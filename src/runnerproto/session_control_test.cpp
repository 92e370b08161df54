/*
 * Pins the JSON form of the session-control messages, so that a changed key, field order or
 * omission rule fails a test. Default-built structs are encoded to show which keys are written
 * even when unset, and fuller texts go through RoundTrips into a struct whose fields are then
 * checked. The debug flag, the process generation and the cancel id have their own cases because
 * their exact form carries meaning: absent against false, digit string against number, and id text
 * kept as sent.
 */
#include "runnerproto/session_control.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json.h"
#include "runnerproto/round_trip_testing.h"
#include "runnerproto/runner_runtime_config.h"

namespace kelvara::runnerproto {
namespace {

using testing::RoundTrips;

TEST(ConnectACPSessionRequestTest, MinimalAndFull) {
  // These four keys are written even when unset. The other members of the full text below are left
  // out of a default request.
  EXPECT_EQ(base::Encode(ConnectACPSessionRequest{}).value(),
            R"({"chat_id":"","workspace_id":"","scope":{},"provider":""})");

  // Two revisions with different wire types sit side by side: authorization_revision is a string
  // ("1"), selection_revision a plain number (2).
  const std::string text =
      R"({"chat_id":"c1","workspace_id":"w1","account_id":"a1","user_id":"u1",)"
      R"("execution":{"turn_id":"t1","dispatch_digest":"d1"},"snapshot_authority_id":"sa1",)"
      R"("scope":{"chat_id":"c1","turn_id":"t1"},"provider":"claude",)"
      R"("remote_mcp":{"bundle_digest":"b","catalogue_digest":"k","servers":[]},)"
      R"("kelvara_tools":{"state":"unavailable","definitions":null,"reason":"off"},)"
      R"("sorvel_evaluation":{"assistance":{"provider_connection_id":"pc","credential_id":"cr",)"
      R"("authorization_revision":"1","provider_ref":"pr","model_id":"m","selection_revision":2,)"
      R"("sandbox_generation_id":"g"},"placeholder":"{{eval}}"},)"
      R"("working_dir":"/work","use_runner_temporary_workdir":true,)"
      R"("resume_acp_session_id":"s0","config_cache_provenance":{"user_id":"u1"},)"
      R"("acp_provider":{"name":"claude","managed_runtime":{}},)"
      R"("factory_agent":{"name":"reviewer","instructions":"Review."},)"
      R"("session_context":"ctx"})";
  ConnectACPSessionRequest r;
  ASSERT_TRUE(RoundTrips(text, &r));
  // Stops the test before the dereference below could touch an empty optional.
  ASSERT_TRUE(r.execution.has_value());
  EXPECT_EQ(r.execution->dispatch_digest, "d1");
  EXPECT_EQ(r.sorvel_evaluation->assistance.selection_revision, 2);
  // An empty object still counts as present: "managed_runtime":{} decodes to a set optional, which
  // is not the same as a missing key.
  EXPECT_TRUE(r.acp_provider->managed_runtime.has_value());
}

TEST(SetACPRuntimeConfigRequestTest, AbsentDebugFlagLeavesCaptureAlone) {
  struct Case {
    const char* json;
    std::optional<bool> debug_enabled;
    const char* written;
  };
  // A missing key and null both decode to nullopt and are both written as no key. The null text
  // therefore does not come back as it went in, which is why each case holds its expected output
  // separately.
  const Case cases[] = {
      {R"({})", std::nullopt, R"({})"},
      {R"({"debug_enabled":null})", std::nullopt, R"({})"},
      {R"({"debug_enabled":false})", false, R"({"debug_enabled":false})"},
      {R"({"debug_enabled":true})", true, R"({"debug_enabled":true})"},
  };
  for (const Case& c : cases) {
    auto r = base::DecodeStrictParams<SetACPRuntimeConfigRequest>(c.json);
    ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error().Text();
    EXPECT_EQ(r->debug_enabled, c.debug_enabled) << c.json;
    EXPECT_EQ(base::Encode(*r).value(), c.written) << c.json;
  }
}

TEST(StopACPProcessRequestTest, ZeroGenerationDoesNotConstrain) {
  StopACPProcessRequest r;
  r.chat_id = "c";
  // The generation is zero here and its key is left out, as are the other unset fields.
  EXPECT_EQ(base::Encode(r).value(), R"({"chat_id":"c"})");

  const std::string text =
      R"({"chat_id":"c","reason":"user","expected_provider":"claude","requested_provider":"codex",)"
      R"("expected_process_generation":"3","expected_process_id":"p",)"
      R"("expected_acp_session_id":"s"})";
  StopACPProcessRequest back;
  ASSERT_TRUE(RoundTrips(text, &back));
  EXPECT_EQ(back.expected_process_generation.value, 3u);

  // The same generation as above without its quotes: 3 is refused with an error naming the wrapper
  // type, not converted.
  auto bare =
      base::Decode<StopACPProcessRequest>(R"({"chat_id":"c","expected_process_generation":3})");
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().Text(), "runnerproto.WireUint64: expected a JSON digit string, got 3");
}

TEST(StopACPProcessResponseTest, Bytes) {
  StopACPProcessResponse r;
  // The stopped key has no omission rule, so a refusal is spelled out as false.
  EXPECT_EQ(base::Encode(r).value(), R"({"stopped":false})");
  r.chat_id = "c";
  r.skipped_reason = kStopSkippedRuntimeFenceMismatch;
  EXPECT_EQ(base::Encode(r).value(),
            R"({"stopped":false,"chat_id":"c","skipped_reason":"runtime_fence_mismatch"})");
}

TEST(SessionControlRequestsTest, Bytes) {
  SetACPSessionConfigOptionRequest config;
  config.chat_id = "c";
  EXPECT_EQ(base::Encode(config).value(), R"({"chat_id":"c","config_id":"","value":""})");
  SetACPSessionModeRequest mode;
  mode.snapshot_authority_id = "sa";
  EXPECT_EQ(base::Encode(mode).value(),
            R"({"chat_id":"","mode_id":"","snapshot_authority_id":"sa"})");
  EXPECT_EQ(base::Encode(ACPSessionStateRequest{}).value(), R"({"chat_id":""})");
  EXPECT_EQ(base::Encode(SetACPDebugEnabledRequest{}).value(), R"({"enabled":false})");
  // The plain flag here is written as false by default, while the optional flag of
  // SetACPRuntimeConfigRequest disappears when unset.
  EXPECT_EQ(base::Encode(RunnerRuntimeConfig{}).value(), R"({"debug_enabled":false})");
}

TEST(CancelRequestTest, KeepsTheIdTextAsSent) {
  // Matching is the router's: a number id with a leading zero keeps it here
  // so that it can fail to match.
  CancelRequest r;
  ASSERT_TRUE(RoundTrips(R"({"request_id":{"kind":"number","value":"007"}})", &r));
  EXPECT_EQ(r.request_id.value, "007");
  EXPECT_TRUE(RoundTrips<CancelRequest>(
      R"({"request_id":{"kind":"string","value":"callback:01HZX3J8Q4V7N2K5M9P0R6S1T8"}})"));
  // Both keys of the id are written even when empty, so request_id keeps its shape.
  EXPECT_EQ(base::Encode(CancelRequest{}).value(), R"({"request_id":{"kind":"","value":""}})");
}

}  // namespace
}  // namespace kelvara::runnerproto
