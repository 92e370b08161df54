/*
 * Pins the exact JSON of several wire records, along with the method lookup, the version check and
 * the listing of enumeration words. Encoded results are compared as whole strings, so key order,
 * omitted keys and the form of zero values all count: a reordered or newly written field breaks a
 * test here. Some tests also decode text and encode it again to show that nothing is lost on the
 * way.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "runnerproto/audit_event.h"
#include "runnerproto/capability_lease.h"
#include "runnerproto/message.h"
#include "runnerproto/native_state_error.h"
#include "runnerproto/operation_result.h"
#include "runnerproto/protocol_version.h"
#include "runnerproto/wire_description.h"
#include "runnerproto/wire_error.h"

namespace kelvara::runnerproto {
namespace {

// Only the message is set. The empty strings and the empty auth_methods list disappear, yet
// normalized, diagnostics and recovery stay although they are marked kOmitEmpty, because that mark
// does not drop a nested record. The plain booleans carry no such mark and appear as false.
TEST(WireErrorTest, NestedRecordsMarkedOmitEmptyAreStillWritten) {
  WireError e;
  e.message = "boom";
  EXPECT_EQ(base::Encode(e).value(),
            R"({"message":"boom","normalized":{"diagnostics":{"stderr":{"truncated":false},)"
            R"("native_child":{"stderr":{"truncated":false}}}},)"
            R"("recovery":{"kind":"","user_actionable":false}})");
}

// The outer process's keys stand directly beside native_child, with no "process" key around them.
TEST(WireErrorTest, FlattensTheProcessObservation) {
  WireProcessDiagnostics d;
  // A pid of 0 is a set optional and must be written; the child's unset pid leaves no key at all.
  d.process.pid = 0;
  d.process.exit_code = 3;
  d.process.stderr_excerpt.text = "x";
  d.native_child.absence_reason = "not_observed";
  const std::string text =
      R"({"pid":0,"exit_code":3,"stderr":{"text":"x","truncated":false},)"
      R"("native_child":{"stderr":{"truncated":false},"absence_reason":"not_observed"}})";
  EXPECT_EQ(base::Encode(d).value(), text);
  auto back = base::Decode<WireProcessDiagnostics>(text, base::DecodeMode::kStrict);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->process.pid, 0);
  // Encoding the decoded record again must give the same text, which shows that the flattened keys
  // went back into process and the nested ones into native_child.
  EXPECT_EQ(base::Encode(*back).value(), text);
}

TEST(OperationResultTest, Bytes) {
  OperationResult r;
  EXPECT_EQ(base::Encode(r).value(), R"({"ok":false})");
  r.ok = true;
  r.duration_ms = 12;
  r.error_code = "x_y";
  // The duration travels as the digit string "12", not as a JSON number, and error_code comes
  // before it although it was assigned later.
  EXPECT_EQ(base::Encode(r).value(), R"({"ok":true,"error_code":"x_y","duration_ms":"12"})");
}

// Times that were never set are written as the first instant of year 1 instead of being left out,
// unset capabilities become null, and an unset scope has no key.
TEST(CapabilityLeaseTest, UnsetTimesAreTheZeroTime) {
  CapabilityLease l;
  l.lease_id = "l1";
  EXPECT_EQ(base::Encode(l).value(),
            R"({"lease_id":"l1","capabilities":null,"issued_at":"0001-01-01T00:00:00Z",)"
            R"("expires_at":"0001-01-01T00:00:00Z"})");
  auto back = base::Decode<CapabilityLease>(
      R"({"lease_id":"l","capabilities":["fs.write"],"scope":{"chat_id":"c"},)"
      R"("issued_at":"2024-05-01T10:00:00.5+02:00","expires_at":"2024-05-01T09:00:00Z"})");
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // The offset is in seconds: +02:00 is 2 * 3600 = 7200.
  EXPECT_EQ(back->issued_at.Offset(), 7200);
  EXPECT_EQ(back->scope->chat_id, "c");
  // The offset and the half second must survive the round trip; issued_at is not converted to UTC,
  // which would give 08:00:00.5Z.
  EXPECT_EQ(base::Encode(*back).value(),
            R"({"lease_id":"l","capabilities":["fs.write"],"scope":{"chat_id":"c"},)"
            R"("issued_at":"2024-05-01T10:00:00.5+02:00","expires_at":"2024-05-01T09:00:00Z"})");
}

TEST(NativeStateErrorDataTest, ReadTable) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  // A missing key and a bad value are told apart: leaving out reason, or both keys, gives the
  // "requires" message, while an unknown word, null or "" in a key that is present gives the
  // "invalid" one.
  const Case cases[] = {
      {R"({"kind":"native_state_unavailable","reason":"state_invalid"})", ""},
      {R"({"kind":"native_state_unavailable"})", "native state refusal requires kind and reason"},
      {R"({})", "native state refusal requires kind and reason"},
      {R"({"kind":"native_state_unavailable","reason":"other"})",
       "invalid native state refusal value"},
      {R"({"kind":"native_state_unavailable","reason":null})", "invalid native state refusal value"},
      {R"({"kind":"native_state_unavailable","reason":""})", "invalid native state refusal value"},
  };
  for (const Case& c : cases) {
    NativeStateUnavailableErrorData d;
    // Starts with a reason that no row contains, so a successful read must visibly replace it and
    // a failed one must visibly leave it alone.
    d.reason = NativeStateUnavailableReason::kOwnerUnconfirmed;
    auto st = base::DecodeInto(c.json, d);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << c.json << ": " << st.error().Text();
      EXPECT_EQ(d.reason, NativeStateUnavailableReason::kStateInvalid);
    } else {
      ASSERT_FALSE(st.has_value()) << c.json;
      EXPECT_EQ(st.error().Text(), c.error) << c.json;
      EXPECT_EQ(d.reason, NativeStateUnavailableReason::kOwnerUnconfirmed) << "unchanged";
    }
  }
  NativeStateUnavailableErrorData d{NativeStateUnavailableKind::kNativeStateUnavailable,
                                    NativeStateUnavailableReason::kOwnerUnconfirmed};
  EXPECT_EQ(base::Encode(d).value(),
            R"({"kind":"native_state_unavailable","reason":"owner_unconfirmed"})");
  // The words come in the enumeration's fixed order, and the unset value, whose word is empty, is
  // not listed.
  EXPECT_EQ(WireEnumValues<NativeStateUnavailableReason>(),
            (std::vector<std::string_view>{"owner_unconfirmed", "state_invalid"}));
}

// The Message concept is checked at compile time, the lookup by name at run time. A name without a
// runner-to-engine method gives an empty string, not an error, so callers have to test for it.
TEST(MessageTest, OnlyRunnerToEngineRecordsHaveAMethod) {
  static_assert(Message<AuditEvent>);
  static_assert(!Message<OperationResult>);
  EXPECT_EQ(RunnerToEngineMethod(MessageTypeName<AuditEvent>()), "audit/event");
  EXPECT_EQ(RunnerToEngineMethod("runnerproto.DispatchTurn"), "");
}

// Both numbers must match: 1.1 is refused just as 2.0 is.
TEST(ProtocolVersionTest, OnlyOneZero) {
  EXPECT_TRUE((ProtocolVersion{1, 0}.IsProtocolOne()));
  EXPECT_FALSE((ProtocolVersion{1, 1}.IsProtocolOne()));
  EXPECT_FALSE((ProtocolVersion{2, 0}.IsProtocolOne()));
}

TEST(AuditEventTest, Bytes) {
  AuditEvent e;
  e.turn_id = "t";
  e.op = kAuditOpFileRead;
  // Text set to "" is still written, and so is chat_id, which was never set.
  e.error_message = "";
  // Inserted as z, then a, but written in key order, so the bytes do not depend on insertion
  // order.
  e.details = {{"z", "1"}, {"a", "2"}};
  EXPECT_EQ(base::Encode(e).value(),
            R"({"scope":{},"turn_id":"t","chat_id":"","op":"file_read","error_message":"",)"
            R"("details":{"a":"2","z":"1"}})");
}

}  // namespace
}  // namespace kelvara::runnerproto
