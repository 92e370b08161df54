/*
 * Checks how session snapshots, process states and debug events look as JSON and which texts are
 * refused. Unset structs are encoded to fix the defaults, and full texts go through RoundTrips to
 * fill a struct whose values are then compared. Further cases cover the connection id that stays
 * local, the digit-string sequence numbers and the zero time. The last test ties the three pushed
 * types to their method names through the type name each one carries.
 */
#include "runnerproto/session_state.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "runnerproto/message.h"
#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

using testing::RoundTrips;

// The two lists are optional vectors without an omission rule, so they have three states on the
// wire: null when unset, [] when set but empty, and a filled array.
TEST(ACPSessionStateSnapshotTest, UnsetListsAreNullSetEmptyListsAreEmpty) {
  ACPSessionStateSnapshot s;
  s.chat_id = "c1";
  EXPECT_EQ(base::Encode(s).value(),
            R"({"chat_id":"c1","active":false,"commands":null,"config_options":null})");
  // emplace() with no arguments puts an empty vector into the optional, which turns null into [].
  s.commands.emplace();
  s.config_options.emplace();
  EXPECT_EQ(base::Encode(s).value(),
            R"({"chat_id":"c1","active":false,"commands":[],"config_options":[]})");
}

TEST(ACPSessionStateSnapshotTest, RoundTrip) {
  // The generation is the largest unsigned 64-bit value, 2^64 - 1. A reader that keeps JSON
  // numbers as doubles would round it, while a digit string carries every digit.
  const std::string text =
      R"({"runner_id":"r1","chat_id":"c1","workspace_id":"w1","snapshot_authority_id":"sa1",)"
      R"("snapshot_authority_operation":"session/connect:t1","seq":"42",)"
      R"("process_generation":"18446744073709551615",)"
      R"("config_cache_provenance":{"user_id":"u1"},"active":true,)"
      R"("process":{"process_id":"p1","session_id":"s1","provider_name":"claude","state":"ready"},)"
      R"("agent_info":{"name":"claude-code","version":"1.2.3"},)"
      R"("modes":{"current_mode_id":"default",)"
      R"("available_modes":[{"id":"default","name":"Default"},)"
      R"({"id":"plan","name":"Plan","description":"plan only"}]},)"
      R"("commands":[{"name":"review","description":"Review"},)"
      R"({"name":"init","description":"Init","input":{"hint":"path"}}],)"
      R"("config_options":[{"id":"model","name":"Model","category":"model","type":"select",)"
      R"("current_value":"opus","options":[{"value":"opus","name":"Opus"},)"
      R"({"value":"haiku","name":"Haiku","description":"fast"}]}]})";
  ACPSessionStateSnapshot s;
  ASSERT_TRUE(RoundTrips(text, &s));
  EXPECT_EQ(s.seq, 42);
  EXPECT_EQ(s.process_generation.value, 18446744073709551615u);
  ASSERT_TRUE(s.commands.has_value());
  // The first command has no input key and so leaves the optional empty; the second one sets it.
  EXPECT_FALSE((*s.commands)[0].input.has_value());
  EXPECT_EQ((*s.commands)[1].input->hint, "path");
}

TEST(ACPSessionStateSnapshotTest, ConnectionIdentityNeverTravels) {
  ACPSessionStateSnapshot s;
  s.chat_id = "c";
  s.runner_connection_id = "conn-1";
  // Searches for the value and not the key, so a leak under another name would fail too.
  EXPECT_EQ(base::Encode(s).value().find("conn-1"), std::string::npos);

  // The field is missing from JsonFields, so the decoder does not know the key: strict mode
  // reports it, and the default mode below skips it.
  auto strict = base::Decode<ACPSessionStateSnapshot>(
      R"({"chat_id":"c","runner_connection_id":"x"})", base::DecodeMode::kStrict);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().Text(), R"(json: unknown field "runner_connection_id")");
  auto lenient =
      base::Decode<ACPSessionStateSnapshot>(R"({"chat_id":"c","runner_connection_id":"x"})");
  ASSERT_TRUE(lenient.has_value());
  // The sent "x" must not reach the member of the same name, or a peer could set the local
  // connection id.
  EXPECT_EQ(lenient->runner_connection_id, "");
}

TEST(ACPSessionStateSnapshotTest, SequenceNumbersAreDigitStrings) {
  auto r = base::Decode<ACPSessionStateSnapshot>(R"({"chat_id":"c","seq":7})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "runnerproto.WireInt64: expected a JSON digit string, got 7");
  // Here the value is a string, but a negative one, which the unsigned type refuses. Only the
  // start of the error is compared, so the rest of its wording may change.
  auto negative =
      base::Decode<ACPSessionStateSnapshot>(R"({"chat_id":"c","process_generation":"-1"})");
  ASSERT_FALSE(negative.has_value());
  EXPECT_TRUE(negative.error().Text().starts_with("runnerproto.WireUint64: "))
      << negative.error().Text();
}

TEST(ACPProcessStateTest, UnsetTimesAreTheZeroTime) {
  ACPProcessState p;
  p.workspace_id = "w";
  p.chat_id = "c";
  p.process_id = "p";
  // The two times have no omission rule and go out as year 1 when unset. The zero counters and pid
  // are left out, while the two flags are written as false.
  EXPECT_EQ(base::Encode(p).value(),
            R"({"workspace_id":"w","chat_id":"c","process_id":"p",)"
            R"("started_at":"0001-01-01T00:00:00Z","last_activity_at":"0001-01-01T00:00:00Z",)"
            R"("debug_enabled":false,"active":false})");

  // The offset and the nine fraction digits must both survive. 10:00:00.123456789+02:00 is
  // 08:00:00.123456789 in UTC, so the last activity at 08:01:00Z comes just under a minute later.
  const std::string text =
      R"({"runner_id":"r","workspace_id":"w","account_id":"a","chat_id":"c","process_id":"p",)"
      R"("provider_name":"codex","session_id":"s","state":"running",)"
      R"("started_at":"2024-05-01T10:00:00.123456789+02:00",)"
      R"("last_activity_at":"2024-05-01T08:01:00Z",)"
      R"("debug_enabled":true,"debug_message_count":12,"debug_buffer_bytes":4096,"pid":4242,)"
      R"("active":true})";
  ACPProcessState back;
  ASSERT_TRUE(RoundTrips(text, &back));
  EXPECT_EQ(back.started_at.Nanosecond(), 123456789);
  EXPECT_EQ(back.pid, 4242);
}

TEST(ACPDebugEventTest, Bytes) {
  ACPDebugEvent e;
  EXPECT_EQ(base::Encode(e).value(),
            R"({"workspace_id":"","chat_id":"","process_id":"","timestamp":"0001-01-01T00:00:00Z",)"
            R"("direction":"","data":""})");
  EXPECT_TRUE(RoundTrips<ACPDebugEvent>(
      R"({"id":"d1","runner_id":"r","workspace_id":"w","chat_id":"c","process_id":"p",)"
      R"("provider_name":"claude","session_id":"s","timestamp":"2024-05-01T10:00:00Z",)"
      R"("direction":"stdout","data":"{\"jsonrpc\":\"2.0\",\"method\":\"x\u003cy\"}"})"));
}

TEST(SessionStateMessagesTest, CarryTheMarkerAndTheirMethods) {
  static_assert(Message<ACPSessionStateSnapshot>);
  static_assert(Message<ACPProcessState>);
  static_assert(Message<ACPDebugEvent>);
  // ACPSessionModes has no kMessageType. It travels inside a snapshot and is not a message of its
  // own.
  static_assert(!Message<ACPSessionModes>);
  // The method is looked up by type name, so renaming a kMessageType without changing that lookup
  // breaks the pairing.
  EXPECT_EQ(RunnerToEngineMethod(MessageTypeName<ACPSessionStateSnapshot>()), "session/state");
  EXPECT_EQ(RunnerToEngineMethod(MessageTypeName<ACPProcessState>()), "session/process/state");
  EXPECT_EQ(RunnerToEngineMethod(MessageTypeName<ACPDebugEvent>()), "session/debug/event");
  EXPECT_EQ(base::GoTypeName<ACPSessionStateSnapshot>(), "runnerproto.ACPSessionStateSnapshot");
}

}  // namespace
}  // namespace kelvara::runnerproto
