/*
 * Pins the digest of materialisation requests and the JSON of the project messages. The digest
 * tests start from one example request, change a field and compare the result with a known hash,
 * which shows both which fields count and that the encoding stays byte for byte the same. The
 * message tests encode default records to show which keys are written when empty, then round trip
 * filled ones and look at selected fields.
 */
#include "runnerproto/project_messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json.h"
#include "base/time.h"
#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

using testing::RoundTrips;

// The request of the worked examples, with every key that takes no part
// in the identity set too.
ProjectMaterializeRequest ExampleRequest() {
  ProjectMaterializeRequest r;
  r.scope.workspace_id = "ws1";
  r.scope.chat_id = "c1";
  // The optional must hold a lease before the next line can reach into it.
  r.lease = CapabilityLease{};
  r.lease->lease_id = "l1";
  r.operation_id = "op1";
  // Any text will do, because the digest does not cover the field that carries it.
  r.request_digest = "whatever";
  r.source_fingerprint = "fp1";
  r.setup_policy_version = "v2";
  r.source = {std::string(kProjectSourceGitClone), "https://example.com/r.git", "release&v1", ""};
  // With reuse false, the target's JSON holds only workdir.
  r.target = {"/workspace/r", false};
  r.permission_mode = "ask";
  return r;
}

// Identity text:
// {"scope":{"workspace_id":"ws1","chat_id":"c1"},"source":{"kind":"git_clone",
//  "repo_url":"https://example.com/r.git","ref":"release\u0026v1"},
//  "target":{"workdir":"/workspace/r"},"source_fingerprint":"fp1","setup_policy_version":"v2"}
constexpr std::string_view kExampleDigest =
    "58b0880ec07b3a7d37283d54fd6009c517703bab19ac5a7adbf2d2c9b9838429";

TEST(ProjectMaterializationRequestDigestTest, WorkedExamples) {
  EXPECT_EQ(ProjectMaterializationRequestDigest(ExampleRequest()).value(), kExampleDigest);

  // Reuse turned on: the key appears in the target.
  ProjectMaterializeRequest reuse = ExampleRequest();
  reuse.target.reuse = true;
  EXPECT_EQ(ProjectMaterializationRequestDigest(reuse).value(),
            "e7c8d9f496f377c2b60b9b07fc21612874c9b799741d76704d80aa9cfddbb1e5");

  // Empty fingerprint and policy version are still written, as "".
  ProjectMaterializeRequest empty = ExampleRequest();
  empty.source_fingerprint.clear();
  empty.setup_policy_version.clear();
  EXPECT_EQ(ProjectMaterializationRequestDigest(empty).value(),
            "dedec2b826f16ce73c154c499dc09b7128686fc608febd54c0d64988dda96720");
}

TEST(ProjectMaterializationRequestDigestTest, WhatTakesPart) {
  struct Case {
    std::string name;
    std::function<void(ProjectMaterializeRequest&)> change;
    // True when the change must leave the digest equal to kExampleDigest, false when it must alter
    // it.
    bool same;
  };
  const Case cases[] = {
      {"operation id", [](auto& r) { r.operation_id = "op2"; }, true},
      {"no lease", [](auto& r) { r.lease.reset(); }, true},
      {"another lease", [](auto& r) { r.lease->lease_id = "l2"; }, true},
      {"permission mode", [](auto& r) { r.permission_mode.clear(); }, true},
      {"request digest", [](auto& r) { r.request_digest.clear(); }, true},
      {"scope", [](auto& r) { r.scope.turn_id = "t1"; }, false},
      {"source kind", [](auto& r) { r.source.kind = "existing_path"; }, false},
      {"source ref", [](auto& r) { r.source.ref = "main"; }, false},
      {"target folder", [](auto& r) { r.target.workdir = "/workspace/s"; }, false},
      {"fingerprint", [](auto& r) { r.source_fingerprint = "fp2"; }, false},
      {"policy version", [](auto& r) { r.setup_policy_version = "v3"; }, false},
  };
  for (const Case& c : cases) {
    // Each row changes a new copy of the example, so a differing digest can only come from that
    // row's field.
    ProjectMaterializeRequest r = ExampleRequest();
    c.change(r);
    // Comparing the equality with the flag lets one line check both directions: "operation id"
    // expects true == true, "scope" expects false == false.
    EXPECT_EQ(ProjectMaterializationRequestDigest(r).value() == kExampleDigest, c.same) << c.name;
  }
}

TEST(ProjectMaterializeRequestTest, RoundTripsWithoutAProjectKey) {
  // The three nested records are written even when empty, as are kind and workdir inside them,
  // while an absent lease gives no key rather than null.
  EXPECT_EQ(base::Encode(ProjectMaterializeRequest{}).value(),
            R"({"scope":{},"source":{"kind":""},"target":{"workdir":""}})");
  ProjectMaterializeRequest r;
  ASSERT_TRUE(RoundTrips(
      R"({"scope":{"chat_id":"c1"},"lease":{"lease_id":"l1","capabilities":["project.materialize"],)"
      R"("issued_at":"2024-01-01T00:00:00Z","expires_at":"2024-01-01T00:10:00Z"},)"
      R"("operation_id":"op1","request_digest":"d","source_fingerprint":"fp",)"
      R"("setup_policy_version":"v1","source":{"kind":"existing_path","existing_path":"/src"},)"
      R"("target":{"workdir":"/w","reuse":true},"permission_mode":"ask"})",
      &r));
  EXPECT_EQ(r.source.existing_path, "/src");
  EXPECT_TRUE(r.target.reuse);

  // Strict mode is what turns an extra key into an error; the message checked below names the
  // offending key.
  auto with_project =
      base::Decode<ProjectMaterializeRequest>(R"({"project":{}})", base::DecodeMode::kStrict);
  ASSERT_FALSE(with_project.has_value());
  EXPECT_EQ(with_project.error().Text(), R"(json: unknown field "project")");
}

TEST(ProjectMaterializeResponseTest, ZeroTimeAndNestedRecordsAlwaysWritten) {
  // An unset completed_at is written as the first instant of year 1, not dropped, whereas zero
  // clone figures leave no key. The ok key stands at the top level because the operation result is
  // embedded.
  const std::string empty =
      R"({"ok":false,"repo":{"is_repo":false},"project":{"workdir":"","kind":"",)"
      R"("is_repo":false,"can_files":false,"can_git":false,"can_terminal":false},)"
      R"("completed_at":"0001-01-01T00:00:00Z"})";
  EXPECT_EQ(base::Encode(ProjectMaterializeResponse{}).value(), empty);
  ProjectMaterializeResponse zero;
  ASSERT_TRUE(RoundTrips(empty, &zero));
  EXPECT_TRUE(zero.completed_at.IsZero());

  ProjectMaterializeResponse r;
  // Durations and byte counts travel as quoted decimal strings. The time has a fraction and a
  // +02:00 offset, so the round trip also covers times that are not whole seconds in UTC.
  ASSERT_TRUE(
      RoundTrips(R"({"ok":true,"duration_ms":"840","workspace_project_id":"p1","workdir":"/w",)"
                 R"("repo":{"is_repo":true,"branch":"main","head":"abc"},)"
                 R"("project":{"workspace_project_id":"p1","workdir":"/w","kind":"git_repo",)"
                 R"("repo_root":"/w","remote_url":"https://example.com/r.git","branch":"main",)"
                 R"("is_repo":true,"can_files":true,"can_git":true,"can_terminal":true},)"
                 R"("completed_at":"2024-03-04T05:06:07.8+02:00","clone_duration_ms":"800",)"
                 R"("clone_received_bytes":"123456"})",
                 &r));
  EXPECT_EQ(r.project.kind, kProjectKindGitRepo);
  // The quoted "123456" reads as a number that compares equal to 123456.
  EXPECT_EQ(r.clone_received_bytes, 123456);
}

TEST(ProjectMaterializationStatusTest, RoundTrips) {
  // The status request omits nothing, so empty ids still appear as "", while the response below
  // keeps only ok and found.
  EXPECT_EQ(base::Encode(ProjectMaterializationStatusRequest{}).value(),
            R"({"scope":{},"operation_id":"","request_digest":""})");
  EXPECT_EQ(base::Encode(ProjectMaterializationStatusResponse{}).value(),
            R"({"ok":false,"found":false})");

  ProjectMaterializationStatusResponse r;
  ASSERT_TRUE(RoundTrips(
      R"({"ok":true,"operation_id":"op1","request_digest":"d","found":true,"state":"succeeded",)"
      R"("source_fingerprint":"fp","setup_policy_version":"v1","result":{"ok":true,)"
      R"("repo":{"is_repo":false},"project":{"workdir":"/w","kind":"directory","is_repo":false,)"
      R"("can_files":true,"can_git":false,"can_terminal":true},)"
      R"("completed_at":"2024-01-01T00:00:00Z"}})",
      &r));
  // The JSON key is "result", but the member is called materialized, since result already names
  // the embedded operation result. The nested object has an ok of its own.
  ASSERT_TRUE(r.materialized.has_value());
  EXPECT_EQ(r.materialized->project.workdir, "/w");

  // Here ok is true although the state is "failed": the two keys are independent, so a reader has
  // to look at state to learn how the materialisation ended.
  ProjectMaterializationStatusResponse failed;
  ASSERT_TRUE(RoundTrips(
      R"({"ok":true,"operation_id":"op1","request_digest":"d","found":true,"state":"failed",)"
      R"("failure_code":"clone_failed","failure_message":"remote hung up"})",
      &failed));
  // A missing "result" key reads as an empty optional, not as a default response.
  EXPECT_FALSE(failed.materialized.has_value());
}

TEST(ProjectProbeTest, RoundTrips) {
  // An empty project reference is {} because each of its keys is omitted when empty.
  EXPECT_EQ(base::Encode(ProjectProbeRequest{}).value(), R"({"scope":{},"project":{}})");
  // No output record is passed here, so only the round trip itself is checked.
  EXPECT_TRUE(RoundTrips<ProjectProbeRequest>(
      R"({"scope":{"chat_id":"c"},"project":{"workspace_project_id":"p"}})"));
  EXPECT_TRUE(RoundTrips<ProjectProbeResponse>(
      R"({"ok":true,"project":{"workdir":"/w","kind":"git_repo","branch":"dev","is_repo":true,)"
      R"("can_files":true,"can_git":true,"can_terminal":false}})"));
}

}  // namespace
}  // namespace kelvara::runnerproto
