/*
 * Fixes the exact JSON of the capability report, the hello, its answer and the heartbeat. Encoding
 * default records shows which keys are written even when empty. The round trips read a text
 * strictly, write it again and compare bytes, so key order and number form count too. Separate
 * decodes cover what a round trip cannot show, such as input that must be refused.
 */
#include "runnerproto/runner_hello.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/time.h"
#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

using testing::RoundTrips;

TEST(RunnerCapabilityReportTest, GroupsInRecordOrderEmptyOnesLeftOut) {
  EXPECT_EQ(base::Encode(RunnerCapabilityReport{}).value(), "{}");

  // Filled in the order a report is built, written in the record's order.
  RunnerCapabilityReport report;
  report.agent = {"llm", "acp"};
  report.usage = {"fields.v1", "running.v1"};
  report.mcp = {"kelvara_tools.v2", "evaluate.v1"};
  report.turn = {"dispatch_receipt.v1"};
  report.fs = {"stat", "watch"};
  report.diagnostics = {"sandbox_resources.v1"};
  report.preview = {"forwarder.v1"};
  const std::string text =
      R"({"mcp":["kelvara_tools.v2","evaluate.v1"],"fs":["stat","watch"],"agent":["llm","acp"],)"
      R"("diagnostics":["sandbox_resources.v1"],"turn":["dispatch_receipt.v1"],)"
      R"("preview":["forwarder.v1"],"usage":["fields.v1","running.v1"]})";
  EXPECT_EQ(base::Encode(report).value(), text);

  RunnerCapabilityReport all;
  // Gives each of the 13 groups its own letter, a to m, in record order, so moving a group in
  // JsonFields changes the bytes and fails here.
  ASSERT_TRUE(RoundTrips(
      R"({"mcp":["a"],"project":["b"],"fs":["c"],"git":["d"],"terminal":["e"],"command":["f"],)"
      R"("skill":["g"],"agent":["h"],"diagnostics":["i"],"provider":["j"],"turn":["k"],)"
      R"("preview":["l"],"usage":["m"]})",
      &all));
  // Reading and writing use the same field table, so two keys with swapped members would still
  // round-trip. Looking at the member itself shows that "provider" really lands in `provider`.
  EXPECT_EQ(all.provider, (std::vector<std::string>{"j"}));
}

TEST(RunnerHelloRequestTest, RoundTrips) {
  EXPECT_EQ(base::Encode(RunnerHelloRequest{}).value(),
            R"({"runner_id":"","protocol_version":{"major":0,"minor":0},"capabilities":{}})");

  // 64 characters, the length of a SHA-256 in hex; used for the bundle in the hello, the bundle in
  // the inventory and the one component.
  const std::string sha(64, 'a');
  // The JSON quotes around each `sha` belong to the neighbouring literals: the one before ends
  // with the opening quote, the one after begins with the closing quote.
  const std::string text =
      R"({"runner_id":"runner-1","protocol_version":{"major":1,"minor":0},)"
      R"("runner_version":"1.4.2","runner_process_instance_id":)"
      R"("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8","runner_host_process_id":"4242",)"
      R"("activation_generation":"7","runtime_template_ref":"tmpl/v3",)"
      R"("runtime_bundle_sha256":")" +
      sha + R"(","runtime_source_sha":"abc123","runtime_component_inventory":)" +
      R"({"schema_version":"runtime-component-inventory/v1","target":"t","os":"linux",)"
      R"("arch":"amd64","runtime_source_sha":"abc123","runtime_bundle_sha256":")" +
      sha +
      R"(","components":[{"kind":"cli","name":"kelvara","version":"1","reported_version":"1",)"
      R"("sha256":")" +
      sha +
      R"("}]},"runtime_component_inventory_digest":"d1","environment_id":"env-1",)"
      R"("sandbox_id":"sb-1","capabilities":{"agent":["llm","acp"]}})";
  RunnerHelloRequest hello;
  ASSERT_TRUE(RoundTrips(text, &hello));
  EXPECT_TRUE(hello.protocol_version.IsProtocolOne());
  EXPECT_EQ(hello.activation_generation, 7);
  // Has to be an ASSERT, because the next line dereferences the optional, which is undefined when
  // it is empty.
  ASSERT_TRUE(hello.runtime_component_inventory.has_value());
  EXPECT_EQ(hello.runtime_component_inventory->components->size(), 1u);

  // The generation travels as a digit string only.
  EXPECT_FALSE(
      base::Decode<RunnerHelloRequest>(R"({"activation_generation":7})", base::DecodeMode::kLenient)
          .has_value());
}

TEST(RunnerHelloResponseTest, RoundTrips) {
  // The zero interval, the missing configuration and the empty capability list all vanish; the
  // unset protocol is still written, as 0.0.
  EXPECT_EQ(base::Encode(RunnerHelloResponse{}).value(), R"({"protocol":{"major":0,"minor":0}})");
  RunnerHelloResponse r;
  ASSERT_TRUE(
      RoundTrips(R"({"protocol":{"major":1,"minor":0},"heartbeat_interval_seconds":15,)"
                 R"("runtime_config":{"debug_enabled":true},"accepted_capabilities":["fs.stat"]})",
                 &r));
  EXPECT_EQ(r.heartbeat_interval_seconds, 15);
  ASSERT_TRUE(r.runtime_config.has_value());
  EXPECT_TRUE(r.runtime_config->debug_enabled);

  // A null configuration reads as none.
  auto null_config = base::Decode<RunnerHelloResponse>(
      R"({"protocol":{"major":1,"minor":0},"runtime_config":null})", base::DecodeMode::kStrict);
  // Uses Decode and not RoundTrips: a configuration of none is left out when written, so the null
  // would not come back and the bytes would differ.
  ASSERT_TRUE(null_config.has_value());
  EXPECT_FALSE(null_config->runtime_config.has_value());
}

TEST(RunnerHeartbeatTest, RoundTrips) {
  RunnerHeartbeat beat;
  beat.runner_id = "runner-1";
  beat.protocol = {1, 0};
  // The last argument is in nanoseconds: 500000000 is half a second, written as ".5" without
  // trailing zeros.
  beat.sent_at = base::Time::FromDate(2024, 5, 6, 7, 8, 9, 500000000);
  beat.health = std::string(kRunnerHealthOK);
  const std::string text =
      R"({"runner_id":"runner-1","protocol":{"major":1,"minor":0},"sequence":"0",)"
      R"("sent_at":"2024-05-06T07:08:09.5Z","health":"ok"})";
  // `sequence` was not set and still appears as "0", while the empty `environment_id` and
  // `capability_checksum` are left out.
  EXPECT_EQ(base::Encode(beat).value(), text);
  EXPECT_TRUE(RoundTrips<RunnerHeartbeat>(text));
  // Covers the reverse case: both of those keys present, `health` absent, and the earliest time
  // kept as it is.
  EXPECT_TRUE(RoundTrips<RunnerHeartbeat>(
      R"({"runner_id":"r","environment_id":"e","protocol":{"major":1,"minor":0},)"
      R"("sequence":"12","sent_at":"0001-01-01T00:00:00Z","capability_checksum":"c"})"));
}

}  // namespace
}  // namespace kelvara::runnerproto
