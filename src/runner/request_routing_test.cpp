/*
 * Checks request routing in two ways: by calling the routing functions directly and by sending
 * messages over a live connection. The direct tests run tables of inputs through the method table,
 * the cancel ids, the params decoders, the error mapping and the timing records. The link tests
 * use RoutingLinkTest, where Dial must come first; Request and Notify then make the emulated
 * engine send messages, and Answer reads its events until the wanted id turns up, keeping other
 * answers for later. FakeFiles supplies a Read that stays open until its context ends, so a test
 * can wait in WaitReads and then act while that request is surely running.
 */
#include "runner/request_routing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_value.h"
#include "base/sync.h"
#include "platform/websocket_client_test_peer.h"
#include "runner/client.h"
#include "runner/engine_emulator_testing.h"
#include "runner/runner_testing.h"
#include "runner/runtime_work_admission.h"
#include "runnerproto/fs_messages.h"
#include "runnerproto/runner_clock.h"

namespace kelvara::runner {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- the method table ----

TEST(MethodTableTest, FormsCountsAndHandlers) {
  int requests = 0;
  int request_only = 0;
  int runtime_work = 0;
  std::set<std::string_view> names;
  for (const MethodRow& row : MethodTable()) {
    // insert reports false for a name already in the set, so a second row under the same name is
    // caught here, where a lookup by name could not show it.
    EXPECT_TRUE(names.insert(row.method).second) << "two rows for " << row.method;
    if (AcceptsRequest(row.method)) ++requests;
    if (IsRequestOnly(row.method)) ++request_only;
    if (row.work == WorkClass::kRuntime) ++runtime_work;
    // Only the cancellation is handled by the entry point itself.
    EXPECT_EQ(HasRoute(row.method), row.method != "request/cancel") << row.method;
  }
  // These totals pin the table, so a new row or a changed form must change them too. The 58 rows
  // less the 4 notification-only ones below give 54. The 11 request-only rows are among those 54,
  // which leaves 43 that are taken in both forms.
  EXPECT_EQ(MethodTable().size(), 58u);
  EXPECT_EQ(requests, 54);
  EXPECT_EQ(request_only, 11);
  EXPECT_EQ(runtime_work, 38);
  // The four rows that have no request form; together with the 54 above they make up the table.
  for (std::string_view m : {"request/cancel", "turn/cancel", "terminal/input", "terminal/resize"}) {
    EXPECT_FALSE(AcceptsRequest(m)) << m;
  }
  EXPECT_EQ(FindMethodRow("runner/hello"), nullptr);
}

// The name is not trimmed: one trailing blank is enough to miss the row.
TEST(MethodTableTest, NamesMatchExactly) { EXPECT_EQ(FindMethodRow("fs/read "), nullptr); }

// Samples both decodings; a method moved from one to the other changes which params the engine may
// send, since strict rows refuse unknown keys and missing params.
TEST(MethodTableTest, DecodingPerRow) {
  struct Case {
    std::string_view method;
    ParamsDecoding decoding;
  };
  const Case cases[] = {
      {"turn/dispatch", ParamsDecoding::kStrict},          {"turn/apply", ParamsDecoding::kStrict},
      {"runtime/block_new_work", ParamsDecoding::kStrict}, {"runner/clock", ParamsDecoding::kStrict},
      {"sandbox/resources/configure", ParamsDecoding::kStrict},
      {"runtime/git-identity/configure", ParamsDecoding::kStrict},
      {"turn/steer", ParamsDecoding::kPlain},              {"fs/list", ParamsDecoding::kPlain},
      {"sandbox/processes/list", ParamsDecoding::kPlain},  {"preview/ports.list", ParamsDecoding::kPlain},
  };
  // The row is dereferenced at once, so a method listed above must be in the table.
  for (const Case& c : cases) EXPECT_EQ(FindMethodRow(c.method)->decoding, c.decoding) << c.method;
}

// ---- request ids of a cancellation ----

TEST(CancelTargetIDTest, OnlyCanonicalFormsMatch) {
  struct Case {
    std::string kind;
    std::string value;
    // nullopt means the pair names no request at all.
    std::optional<base::RPCID> want;
  };
  // The upper edge is that of an unsigned 64-bit number: 18446744073709551615 is taken and one
  // more is refused as overflow. Numbers must be the exact text the id prints as, so "07" and
  // "7.0" fail although their value is 7. Text ids are taken as they are, even " 07" and the empty
  // text. The kind is matched by case, so "Number" names nothing.
  const Case cases[] = {
      {"number", "7", base::RPCID::Number(7)},
      {"number", "0", base::RPCID::Number(0)},
      {"number", "9223372036854775807", base::RPCID::Number(INT64_MAX)},
      {"number", "07", std::nullopt},
      {"number", "+7", std::nullopt},
      {"number", " 7", std::nullopt},
      {"number", "7 ", std::nullopt},
      {"number", "-7", std::nullopt},
      {"number", "", std::nullopt},
      {"number", "7.0", std::nullopt},
      {"number", "18446744073709551615", base::RPCID::Number(UINT64_MAX)},
      {"number", "18446744073709551616", std::nullopt},
      {"string", "7", base::RPCID::String("7")},
      {"string", " 07", base::RPCID::String(" 07")},
      {"string", "", base::RPCID::String("")},
      {"Number", "7", std::nullopt},
      {"", "7", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CancelTargetID({c.kind, c.value}), c.want) << c.kind << " " << c.value;
  }
  // Both sides hold an id here, so the difference comes from the kind and not from a nullopt.
  EXPECT_NE(CancelTargetID({"number", "7"}), CancelTargetID({"string", "7"}));
}

// ---- strict params ----

struct Probe {
  std::string name;
  // A nested record, needed to show that unknown keys are refused below the top level as well.
  struct Inner {
    int n = 0;
    static constexpr auto JsonFields() { return base::JsonRecord("test.Inner", base::JsonField("n", &Inner::n)); }
  } inner;
  // The field list that the decoder works from; a key that is not named here counts as unknown.
  static constexpr auto JsonFields() {
    return base::JsonRecord("test.Probe", base::JsonField("name", &Probe::name),
                            base::JsonField("inner", &Probe::inner));
  }
};

// Covers the ways strict decoding can refuse params, with the exact error texts.
TEST(UnmarshalStrictParamsTest, Cases) {
  struct Case {
    std::string params;
    std::optional<std::string> error;  // nullopt: accepted
  };
  // The third row holds a real line break and tab after the object, which pass as white space,
  // while a second object in the same place is a trailing value. The key "m" sits inside "inner"
  // and is still refused.
  const Case cases[] = {
      {"", "params are required"},
      {R"({"name":"a"})", std::nullopt},
      {"{}  \n\t", std::nullopt},
      {R"({"name":"a","extra":1})", R"(json: unknown field "extra")"},
      {R"({"inner":{"n":1,"m":2}})", R"(json: unknown field "m")"},
      {R"({"name":"a"} {"name":"b"})", "params contain trailing JSON values"},
  };
  for (const Case& c : cases) {
    base::RPCRequest req;
    req.method = "x";
    req.params = base::RawJSON(c.params);
    Probe out;
    auto st = UnmarshalStrictParams(req, out);
    if (!c.error) {
      EXPECT_TRUE(st) << c.params << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.params;
      EXPECT_EQ(st.error().Text(), *c.error) << c.params;
    }
  }
  // Cut-off JSON: just the failure is checked, because the text is the decoder's own.
  base::RPCRequest malformed;
  malformed.params = base::RawJSON(R"({"name":)");
  Probe out;
  EXPECT_FALSE(UnmarshalStrictParams(malformed, out));
}

TEST(UnmarshalPlainParamsTest, NoParamsGiveTheZeroRecordAndUnknownKeysPass) {
  base::RPCRequest req;
  // Starts with old contents on purpose. UnmarshalPlainParams assigns the zero record before it
  // looks at the params, so "stale" must be gone even though there is nothing to decode.
  Probe out{"stale", {3}};
  ASSERT_TRUE(UnmarshalPlainParams(req, out));
  EXPECT_EQ(out.name, "");
  // An unknown key of the kind the strict decoding refuses above; the lenient mode drops it and
  // still fills in the name.
  req.params = base::RawJSON(R"({"name":"a","extra":1})");
  ASSERT_TRUE(UnmarshalPlainParams(req, out));
  EXPECT_EQ(out.name, "a");
}

// ---- error mapping ----

struct NativeState final : NativeStateFailure {
  // Selects the message: "owner_unconfirmed" and "state_invalid" lead to different fixed texts,
  // and the reason itself goes into the data.
  std::string reason;
  explicit NativeState(std::string r) : reason(std::move(r)) {}
  std::string NativeStateReason() const override { return reason; }
};
// Sets the data kind "mcp_reconnect_required". Its own text is not used in the expected objects,
// whose message stays the text of the error.
struct Reconnect final : MCPReconnectFailure {
  std::string MCPReconnectMessage() const override { return "reconnect"; }
};
// Adds to a reconnect failure's data: the four values come back as "reason", "stage",
// "native_message" and "native_code".
struct Resume final : ResumeFailureDetails {
  std::string ResumeReason() const override { return "session_missing"; }
  std::string ResumeStage() const override { return "session_load"; }
  std::string ResumeNativeMessage() const override { return "not found"; }
  std::int64_t ResumeNativeCode() const override { return -32002; }
};
// Its message replaces the text of the error and is repeated in the data.
struct Device final : DeviceAgentUnavailable {
  std::string DeviceAgentMessage() const override { return "Claude Code is not installed."; }
};
// The option and the reason go into the data, while the message is a fixed text.
struct Selection final : TurnSelectionFailure {
  std::string TurnSelectionOptionID() const override { return "model"; }
  std::string TurnSelectionReason() const override { return "unknown_value"; }
};
// Evidence rather than a deciding failure: it can add "wire_error" to the data but leaves code and
// message alone.
struct Control final : NativeControlFailure {
  // Empty by default, in which case the capability adds nothing.
  std::optional<runnerproto::WireError> wire;
  std::optional<runnerproto::WireError> NativeControlWireError() const override { return wire; }
};
struct Process final : NativeProcessFailureEvidence {
  std::optional<runnerproto::WireProcessDiagnostics> diagnostics;
  // Reported along with the diagnostics, and just where the data has no stage yet. On an error
  // that also carries Resume, the data keeps "session_load" and "agent_start" is left out. Without
  // diagnostics the stage is not reported either.
  std::string NativeProcessStage() const override { return "agent_start"; }
  std::optional<runnerproto::WireProcessDiagnostics> NativeProcessDiagnostics() const override {
    return diagnostics;
  }
};

template <typename I, typename T>
base::Error Carry(const base::Error& err, T capability) {
  // The pointer is converted to the interface I, because the mapping looks for the interface and
  // knows nothing of the concrete types in this test.
  return WithCapability<I>(err, std::shared_ptr<const I>(std::make_shared<T>(std::move(capability))));
}

// Used both to build the errors and to build the expected JSON, so the two cannot drift apart.
runnerproto::WireError BusyWire() {
  runnerproto::WireError w;
  w.message = "busy";
  return w;
}

// Runs the whole mapping: the base object is decided first, then the evidence is merged into its
// data.
TEST(ErrorToRPCTest, Cases) {
  const base::Error plain("boom");
  auto control = [] {
    Control c;
    c.wire = BusyWire();
    return c;
  };
  // Encoded by the same encoder as the product code uses, so the expected texts do not have to
  // repeat the fields of the wire error. The diagnostics below are treated the same way.
  std::string wire_json = base::Encode(BusyWire()).value();
  runnerproto::WireProcessDiagnostics diag;
  diag.process.pid = 42;
  std::string diag_json = base::Encode(diag).value();
  Process process;
  process.diagnostics = diag;

  struct Case {
    std::string name;
    base::Error err;
    base::RPCErrorObject want;
  };
  // The data texts have sorted keys, also where the error brought its own: {"z":{"b":1,"a":2}}
  // with a wire error becomes "wire_error" first, then "z" with "a" before "b". Data that is not
  // an object, such as [1], cannot take a key and is passed on unchanged. A native-state failure
  // beats the RPC error it is attached to, so code -32000 turns into -32603.
  const std::vector<Case> cases = {
      {"plain", plain, {-32603, "boom", {}}},
      {"wrapped plain", base::Wrap(plain, "runner client"), {-32603, "runner client: boom", {}}},
      {"rpc error passes",
       base::Wrap(base::MakeRPCError({-32000, "custom", base::RawJSON(R"({"x":1})")}), "outer"),
       {-32000, "custom", base::RawJSON(R"({"x":1})")}},
      {"native owner",
       Carry<NativeStateFailure>(plain, NativeState("owner_unconfirmed")),
       {-32603, "Native agent ownership could not be confirmed; saved state was preserved.",
        base::RawJSON(R"({"kind":"native_state_unavailable","reason":"owner_unconfirmed"})")}},
      {"native invalid",
       Carry<NativeStateFailure>(plain, NativeState("state_invalid")),
       {-32603, "Retained native agent state could not be validated; saved state was preserved.",
        base::RawJSON(R"({"kind":"native_state_unavailable","reason":"state_invalid"})")}},
      {"mcp reconnect",
       base::Wrap(Carry<MCPReconnectFailure>(plain, Reconnect()), "outer"),
       {-32603, "outer: boom", base::RawJSON(R"({"kind":"mcp_reconnect_required"})")}},
      {"mcp reconnect with resume details",
       Carry<ResumeFailureDetails>(Carry<MCPReconnectFailure>(plain, Reconnect()), Resume()),
       {-32603, "boom",
        base::RawJSON(R"({"kind":"mcp_reconnect_required","native_code":-32002,"native_message":"not found",)"
                      R"("reason":"session_missing","stage":"session_load"})")}},
      {"device agent",
       Carry<DeviceAgentUnavailable>(plain, Device()),
       {-32603, "Claude Code is not installed.",
        base::RawJSON(R"({"kind":"device_agent_unavailable","message":"Claude Code is not installed."})")}},
      {"turn selection",
       Carry<TurnSelectionFailure>(plain, Selection()),
       {-32603, "runner refused turn selection apply",
        base::RawJSON(R"({"kind":"turn_selection_rejected","option_id":"model","reason":"unknown_value"})")}},
      {"native state wins over a wrapped rpc error",
       Carry<NativeStateFailure>(base::MakeRPCError({-32000, "custom", {}}), NativeState("state_invalid")),
       {-32603, "Retained native agent state could not be validated; saved state was preserved.",
        base::RawJSON(R"({"kind":"native_state_unavailable","reason":"state_invalid"})")}},
      {"busy chat: only the wire error",
       Carry<NativeControlFailure>(plain, control()),
       {-32603, "boom", base::RawJSON(R"({"wire_error":)" + wire_json + "}")}},
      {"control without a wire error adds nothing", Carry<NativeControlFailure>(plain, Control()),
       {-32603, "boom", {}}},
      {"evidence merged into object data, keys sorted",
       Carry<NativeControlFailure>(base::MakeRPCError({-32000, "custom", base::RawJSON(R"({"z":{"b":1,"a":2}})")}),
                                   control()),
       {-32000, "custom", base::RawJSON(R"({"wire_error":)" + wire_json + R"(,"z":{"a":2,"b":1}})")}},
      {"non-object data stays", Carry<NativeControlFailure>(base::MakeRPCError({-32000, "c", base::RawJSON("[1]")}),
                                                             control()),
       {-32000, "c", base::RawJSON("[1]")}},
      {"process evidence with stage",
       Carry<NativeProcessFailureEvidence>(plain, process),
       {-32603, "boom", base::RawJSON(R"({"process_diagnostics":)" + diag_json + R"(,"stage":"agent_start"})")}},
      {"process evidence keeps an earlier stage",
       Carry<NativeProcessFailureEvidence>(Carry<ResumeFailureDetails>(Carry<MCPReconnectFailure>(plain, Reconnect()),
                                                                       Resume()),
                                           process),
       {-32603, "boom",
        base::RawJSON(R"({"kind":"mcp_reconnect_required","native_code":-32002,"native_message":"not found",)"
                      R"("process_diagnostics":)" +
                      diag_json + R"(,"reason":"session_missing","stage":"session_load"})")}},
      {"process evidence without diagnostics adds nothing", Carry<NativeProcessFailureEvidence>(plain, Process()),
       {-32603, "boom", {}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorToRPC(c.err), c.want) << c.name << ": got " << ErrorToRPC(c.err).data.text;
  }
}

// A capability rides along with an error and does not replace it.
TEST(ErrorToRPCTest, CapabilityKeepsTheCauseVisible) {
  base::Error err = Carry<DeviceAgentUnavailable>(base::ErrContextCanceled(), Device());
  // Callers that test for cancellation still find it, and the text is still that of the cause,
  // although ErrorToRPC would send the device message instead.
  EXPECT_TRUE(base::Is(err, base::ErrContextCanceled()));
  EXPECT_EQ(err.Text(), "context canceled");
  // A control failure is no deciding kind, so the base object gets no data from it.
  EXPECT_EQ(DecidingErrorToRPC(Carry<NativeControlFailure>(base::Error("x"), Control())).data.text, "");
}

// ---- timing ----

TEST(ElapsedMSTest, Cases) {
  using std::chrono::microseconds;
  // One hour past the epoch of the clock, because the epoch itself stands for an unset time.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const std::chrono::steady_clock::time_point unset{};
  EXPECT_EQ(ElapsedMS(unset, t0), 0);
  EXPECT_EQ(ElapsedMS(t0, unset), 0);
  // 999,999 microseconds are 999.999 ms and are cut to 999; rounding would give 1000.
  EXPECT_EQ(ElapsedMS(t0, t0 + microseconds(999'999)), 999);
  EXPECT_EQ(ElapsedMS(t0, t0 + microseconds(1'000'000)), 1000);
  // Minus 1.5 ms becomes -1, since truncation goes toward zero; rounding down would give -2. The
  // result is not clamped at 0.
  EXPECT_EQ(ElapsedMS(t0, t0 - microseconds(1500)), -1);
}

TEST(ControlRequestTimingTest, QuietUnderOneSecondExceptTurnDispatch) {
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  struct Case {
    std::string method;
    std::chrono::nanoseconds took;
    bool due;
  };
  // The limit is exactly one second: 999,999,999 ns is one nanosecond short and stays quiet. The
  // last row shows that the two dispatch methods are matched by full name, as
  // "turn/dispatch/acknowledge" has the same beginning but follows the ordinary limit.
  const Case cases[] = {
      {"fs/read", std::chrono::milliseconds(999), false},
      {"fs/read", std::chrono::nanoseconds(999'999'999), false},
      {"fs/read", std::chrono::seconds(1), true},
      {"turn/dispatch", std::chrono::nanoseconds(0), true},
      {"turn/dispatch/status", std::chrono::milliseconds(1), true},
      {"turn/dispatch/acknowledge", std::chrono::milliseconds(1), false},
  };
  for (const Case& c : cases) {
    // With the three times equal, the duration in the case is the full time of the request from
    // whichever of them it is counted.
    ControlRequestTiming timing{c.method, t0, t0, t0};
    EXPECT_EQ(timing.Due(t0 + c.took), c.due) << c.method << " " << c.took.count();
  }
}

// The keys in their original order, so that ElementsAre checks the order of the attributes as well
// as their presence.
std::vector<std::string> Keys(const std::vector<logging::Attr>& attrs) {
  std::vector<std::string> keys;
  for (const auto& a : attrs) keys.push_back(a.key);
  return keys;
}

TEST(ControlRequestTimingTest, AttributesInOrder) {
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // Reserved after 2 ms, started 3 ms later and finished 1200 ms after that, 1205 ms in all. The
  // checks below look at the keys and not at these values.
  ControlRequestTiming timing{"fs/read", t0, t0 + std::chrono::milliseconds(2), t0 + std::chrono::milliseconds(5)};
  auto attrs = timing.Attrs(t0 + std::chrono::milliseconds(1205), base::Error("boom"));
  EXPECT_THAT(Keys(attrs), ::testing::ElementsAre("event", "method", "reserve_wait_ms", "schedule_wait_ms",
                                                  "handle_ms", "duration_ms", "error"));
  // Without an error the last of the seven keys drops out. The finish lies before the reserved
  // time here, and even then the interval keys are all written.
  EXPECT_EQ(Keys(timing.Attrs(t0, std::nullopt)).size(), 6u);
}

// The optional keys come after the fixed ones, so their absence does not shift the others.
TEST(TurnDispatchTimingTest, ChatAndErrorOnlyWhenPresent) {
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  TurnDispatchTiming timing{t0, t0, t0};
  runnerproto::TurnDispatchReceipt receipt;
  receipt.state = "accepted";
  // A chat id of blanks is empty once trimmed and is therefore left out.
  EXPECT_THAT(Keys(timing.Fields(" t1 ", "  ", receipt, std::nullopt, t0)),
              ::testing::ElementsAre("turn_id", "state", "client_lock_wait_ms", "journal_ms", "duration_ms"));
  EXPECT_THAT(Keys(timing.Fields("t1", " c1 ", receipt, base::Error("x"), t0)),
              ::testing::ElementsAre("turn_id", "state", "client_lock_wait_ms", "journal_ms", "duration_ms",
                                     "chat_id", "error"));
}

// The mark belongs to the new context that WithNotificationContext returns and is passed down to
// contexts derived from it.
TEST(NotificationContextTest, MarksOnlyTheNotificationAndItsChildren) {
  base::Context plain = base::Context::Background();
  EXPECT_FALSE(IsNotificationContext(plain));
  base::Context marked = WithNotificationContext(plain);
  EXPECT_TRUE(IsNotificationContext(marked));
  // A handler may derive its own cancellable context; the mark must survive that, or a permission
  // step further down would wait on the read loop.
  auto [child, cancel] = base::WithCancel(marked);
  EXPECT_TRUE(IsNotificationContext(child));
  cancel();
}

// ---- through the link ----

constexpr std::string_view kInstanceID = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// A file service whose Read waits until its request ends (or `release`
// fires) and whose Stat records the context it was given.
class FakeFiles : public FileService {
 public:
  // Succeeds with an empty record; the methods no test here needs fail with "unused", so an
  // unexpected call shows up as an error.
  base::Result<runnerproto::FSListResponse> List(const base::Context&, const runnerproto::FSListRequest&) override {
    return runnerproto::FSListResponse{};
  }
  base::Result<runnerproto::FSRawReadResponse> RawRead(const base::Context&,
                                                       const runnerproto::FSRawReadRequest&) override {
    return base::Unexpected("unused");
  }
  // Counts the call, wakes WaitReads and then blocks until the request's context ends. The answer
  // is then the context's own error.
  base::Result<runnerproto::FSReadResponse> Read(const base::Context& ctx, const runnerproto::FSReadRequest&) override {
    {
      // The lock is released before the wait below. If Read kept it, WaitReads and Stat would
      // block for as long as a read is open.
      base::MutexLock lock(mu_);
      ++reads_started_;
      cv_.SignalAll();
    }
    // The limit keeps a cancellation that never arrives from hanging the run; the read then fails
    // with a text that differs from "context canceled".
    if (!ctx.WaitFor(std::chrono::seconds(60))) return base::Unexpected("read was never cancelled");
    return base::Unexpected(*ctx.Err());
  }
  base::Result<runnerproto::FSSearchResponse> Search(const base::Context&, const runnerproto::FSSearchRequest&) override {
    return base::Unexpected("unused");
  }
  base::Result<runnerproto::FSStatResponse> Stat(const base::Context& ctx, const runnerproto::FSStatRequest& req) override {
    base::MutexLock lock(mu_);
    // Keeps the mark of the latest call, which is how a test learns whether the handler ran in
    // line or as a request.
    stat_notification_ = IsNotificationContext(ctx);
    stat_path_ = req.request.path;
    runnerproto::FSStatResponse resp;
    resp.result.ok = true;
    // Sends the path back so that a test can see which call an answer belongs to.
    resp.path = req.request.path;
    return resp;
  }
  base::Result<runnerproto::FSWriteResponse> Write(const base::Context&, const runnerproto::FSWriteRequest&) override {
    return base::Unexpected("unused");
  }

  // Waits until `n` reads have started since the service was made, or returns false after 30
  // seconds. The count does not go down when a read ends, so it is a total and not the number now
  // open.
  bool WaitReads(int n) {
    base::MutexLock lock(mu_);
    return cv_.WaitFor(mu_, std::chrono::seconds(30), [&]() KV_REQUIRES(mu_) { return reads_started_ >= n; });
  }
  // nullopt until Stat has been called once.
  std::optional<bool> StatNotification() {
    base::MutexLock lock(mu_);
    return stat_notification_;
  }
  std::string StatPath() {
    base::MutexLock lock(mu_);
    return stat_path_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int reads_started_ KV_GUARDED_BY(mu_) = 0;
  std::optional<bool> stat_notification_ KV_GUARDED_BY(mu_);
  std::string stat_path_ KV_GUARDED_BY(mu_);
};

class RoutingLinkTest : public EngineEmulatorTest {
 protected:
  // The client is null when a test never dialled or the dial failed. The result of Close is
  // dropped because several tests end with the connection already gone.
  void TearDown() override {
    if (client_) (void)client_->Close();
  }

  // Connects as "runner-1". The default query carries the generation and admission ids that
  // ScopeJSON repeats, so a changed value must be changed in both places. `query` is replaced
  // where a test needs a connection without an admission.
  void Dial(std::vector<DialOption> options = {},
            std::string query = "environment_id=env-1&sandbox_generation_id=gen-1&runner_admission_id=adm-1") {
    // The same instance id goes into the scopes below; with another one the runner would not
    // recognise them as its own.
    options.push_back(WithRunnerProcessInstanceID(std::string(kInstanceID)));
    auto c = Client::Dial(base::Context::Background(), engine_.URL(query), "runner-1", nullptr, std::move(options));
    // A failed assertion leaves just this helper, with client_ still null.
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
  }

  // Sends a request; `id` and `params` are JSON texts.
  void Request(std::string_view id, std::string_view method, std::string_view params = "") {
    // The id is pasted in as it is, so 7 and "7" with its quotes arrive as different ids. The
    // method is encoded, which lets a name containing a quote stay valid JSON.
    std::string cmd = R"({"cmd":"request","id":)" + std::string(id) + R"(,"method":)" +
                      base::Encode(std::string(method)).value();
    // Empty params leave the member out altogether, which is different from sending {}.
    if (!params.empty()) cmd += R"(,"params":)" + std::string(params);
    engine_.Cmd(cmd + "}");
  }
  void Notify(std::string_view method, std::string_view params) {
    // Sent without an id, so there is nothing the runner could answer to.
    engine_.Cmd(R"({"cmd":"notify","method":)" + base::Encode(std::string(method)).value() + R"(,"params":)" +
                std::string(params) + "}");
  }
  // The runner's answer to the request `id` (a JSON text); nullopt when
  // the connection closed first.
  // Requests run concurrently, so answers seen while waiting for another
  // are kept for later.
  std::optional<base::JsonValue> Answer(std::string_view id) {
    for (;;) {
      if (auto it = answers_.find(id); it != answers_.end()) return it->second;
      auto v = engine_.Next();
      if (!v) return std::nullopt;
      std::string event = Engine::Str(*v, "event");
      if (event == "closed") return std::nullopt;
      if (event != "message") continue;
      const base::JsonValue* msg = v->Find("msg");
      // A message with a method is one the runner sends on its own, and one without an id belongs
      // to no request; neither is an answer.
      if (msg == nullptr || msg->Find("method") != nullptr || msg->Find("id") == nullptr) continue;
      // The key is the printed JSON of the id, so the number 7 and the text "7", quotes included,
      // have separate entries.
      answers_.emplace(Engine::JSON(msg->Find("id")), *msg);
    }
  }
  // Empty when the answer has no error, which the tables below use to mean that a result came
  // back.
  static std::string ErrorMessage(const base::JsonValue& answer) {
    const base::JsonValue* err = answer.Find("error");
    return err == nullptr ? "" : Engine::Str(*err, "message");
  }
  // 0 when the answer has no error; an error must have a code, since it is read without a check.
  static int ErrorCode(const base::JsonValue& answer) {
    const base::JsonValue* err = answer.Find("error");
    return err == nullptr ? 0 : static_cast<int>(err->Find("code")->AsDouble());
  }

  // The identity this runner was dialled with. Block, allow and resource requests must name it.
  std::string ScopeJSON() const {
    return R"({"runner_id":"runner-1","admission_id":"adm-1","generation_id":"gen-1","runner_process_instance_id":")" +
           std::string(kInstanceID) + R"("})";
  }
  // The scope as the emulator reports it back (keys sorted).
  std::string SortedScopeJSON() const {
    return R"({"admission_id":"adm-1","generation_id":"gen-1","runner_id":"runner-1","runner_process_instance_id":")" +
           std::string(kInstanceID) + R"("})";
  }
  // Params for blocking or allowing new work; `preparation` names the holder of the block and is
  // pasted between quotes unescaped.
  std::string AdmissionParams(std::string_view preparation) const {
    return R"({"schema_version":1,"scope":)" + ScopeJSON() + R"(,"preparation_id":")" + std::string(preparation) +
           R"("})";
  }

  using Engine = EngineEmulator;
  std::shared_ptr<Client> client_;
  std::map<std::string, base::JsonValue, std::less<>> answers_;
};

// An unknown method and a known one that takes no request get the same answer, so the engine
// cannot tell them apart by code or wording.
TEST_F(RoutingLinkTest, RequestsOutsideTheTaskSetAreMethodNotFound) {
  Dial();
  struct Case {
    std::string id;
    std::string method;
    std::string message;
  };
  const Case cases[] = {
      {"1", "runner/hello", R"(runner client: unknown request method "runner/hello")"},
      {"2", "terminal/input", R"(runner client: unknown request method "terminal/input")"},
      {"3", "request/cancel", R"(runner client: unknown request method "request/cancel")"},
      {"4", "odd\"name", R"(runner client: unknown request method "odd\"name")"},
  };
  // All requests go out before the first answer is read. They may finish in any order, and Answer
  // sorts that out.
  for (const Case& c : cases) Request(c.id, c.method, "{}");
  for (const Case& c : cases) {
    auto answer = Answer(c.id);
    ASSERT_TRUE(answer) << c.method;
    EXPECT_EQ(ErrorCode(*answer), -32601) << c.method;
    EXPECT_EQ(ErrorMessage(*answer), c.message);
  }
}

TEST_F(RoutingLinkTest, DecodingRefusalsPerMethod) {
  Dial();
  struct Case {
    std::string method;
    std::string params;  // empty: none
    int code;
    std::string message;  // prefix
  };
  // Bad params give -32602 for most methods here, but fs/read and git/fetch report them as -32603
  // with their own texts. The later rows have params that decode, and prove it by failing further
  // on, for example at a service that was not configured. The turn id " t" decodes too but is
  // refused as an identity because of its blank.
  const std::vector<Case> cases = {
      {"runner/clock", "", -32602, "runner client: invalid runner/clock params"},
      {"runner/clock", R"({"extra":1})", -32602, "runner client: invalid runner/clock params"},
      {"runtime/block_new_work", R"({"schema_version":1,"unknown":true})", -32602,
       "runner client: invalid runtime/block_new_work params"},
      {"runtime/retirement/status", R"({"runner_process_instance_id":"x","extra":1})", -32602,
       "runner client: invalid runtime/retirement/status params"},
      {"turn/dispatch", "{}", -32602, "runner client: invalid turn/dispatch params"},
      {"turn/apply", R"({"turn_id":"t"})", -32602, "runner client: invalid turn/apply params"},
      {"turn/steer", "[1]", -32602, "runner client: invalid turn/steer params"},
      {"turn/steer/status", "\"x\"", -32602, "runner client: invalid turn/steer/status params"},
      {"fs/read", "[1]", -32603, "runner client: decode fs/read: "},
      {"git/fetch", "[1]", -32603, "runner client: invalid git/fetch request"},
      // Plain decoding ignores unknown keys: the request reaches its
      // (missing) service.
      {"fs/list", R"({"path":"a","unknown":1})", -32603, "runner client: file service is not configured"},
      {"turn/dispatch/status", R"({"turn_id":"t"})", -32603, "turn dispatch status requires turn_id and dispatch_digest"},
      {"session/state/get", R"({"chat_id":"c"})", -32603, "runner client: ACP runner is not configured"},
      {"session/connect", R"({"chat_id":"c","execution":{"turn_id":" t","dispatch_digest":"d"}})", -32603,
       "runner chat execution identity is invalid"},
      {"turn/steer", R"({"turn_id":"t"})", -32603, "steering_identity_conflict"},
      {"preview/ports.list", "{}", -32603, "runner client: preview service is not configured"},
  };
  // Ids follow the position in the table, so both loops start at 100 and count one up per case.
  int id = 100;
  for (const Case& c : cases) Request(std::to_string(id++), c.method, c.params);
  id = 100;
  for (const Case& c : cases) {
    auto answer = Answer(std::to_string(id++));
    ASSERT_TRUE(answer) << c.method;
    EXPECT_EQ(ErrorCode(*answer), c.code) << c.method << " " << c.params;
    // Compared by prefix because some texts go on with the decoder's own error.
    EXPECT_THAT(ErrorMessage(*answer), StartsWith(c.message)) << c.method << " " << c.params;
  }
}

TEST_F(RoutingLinkTest, RunnerClockHandsOverTheSendTiming) {
  Dial();
  // Puts one 3 ms sample in place for the clock request to pick up.
  client_->TurnTiming().RecordWrite(base::Duration(std::chrono::milliseconds(3)));
  Request("1", "runner/clock", "{}");
  auto first = Answer("1");
  ASSERT_TRUE(first);
  const base::JsonValue* result = first->Find("result");
  ASSERT_NE(result, nullptr) << Engine::JSON(&*first);
  auto clock = base::Decode<runnerproto::RunnerClockResult>(Engine::JSON(result));
  ASSERT_TRUE(clock);
  EXPECT_GE(clock->sent_at_unix_ms.value, clock->received_at_unix_ms.value);
  EXPECT_EQ(clock->send_samples_ms, std::vector<double>{3});

  Request("2", "runner/clock", "{}");
  auto second = Answer("2");
  ASSERT_TRUE(second);
  // The first answer took the sample with it. With none left the member is missing, not an empty
  // list.
  EXPECT_EQ(second->Find("result")->Find("send_samples_ms"), nullptr);
  // The counters are sent as decimal texts, hence "0" in quotes, and they are present even when
  // nothing was dropped.
  EXPECT_EQ(Engine::Str(*second->Find("result"), "send_samples_dropped"), "0");
  EXPECT_EQ(Engine::Str(*second->Find("result"), "send_failures"), "0");
}

TEST_F(RoutingLinkTest, NotificationsRunInOrderOnTheReadLoop) {
  auto files = std::make_shared<FakeFiles>();
  Dial({WithFileService(files)});
  // A request-only method as a notification is neither run nor answered.
  Notify("turn/dispatch", "{}");
  // No wait follows on the file service: the clock request comes behind this notification, so its
  // answer also tells that Stat is done.
  Notify("fs/stat", R"({"path":"a.txt"})");
  Request("1", "runner/clock", "{}");
  auto answer = Answer("1");
  ASSERT_TRUE(answer);
  // The notification was handled before the next message was read.
  EXPECT_EQ(files->StatPath(), "a.txt");
  EXPECT_EQ(files->StatNotification(), std::optional<bool>(true));
  // Nothing answered the notifications: the first answer was the clock's.
  Request("2", "fs/stat", R"({"path":"b.txt"})");
  auto stat = Answer("2");
  ASSERT_TRUE(stat);
  EXPECT_EQ(Engine::Str(*stat->Find("result"), "path"), "b.txt");
  // The same method sent as a request runs unmarked, so the mark comes from the way a message
  // arrives and not from its method.
  EXPECT_EQ(files->StatNotification(), std::optional<bool>(false));
}

TEST_F(RoutingLinkTest, CancelMatchesIdsExactlyAsTheyPrint) {
  auto files = std::make_shared<FakeFiles>();
  Dial({WithFileService(files)});
  Request("7", "fs/read", R"({"path":"a"})");
  Request(R"("7")", "fs/read", R"({"path":"b"})");
  // Both reads must be open before the cancellations are sent, since a cancellation that finds no
  // running request has no effect.
  ASSERT_TRUE(files->WaitReads(2));
  // CancelTargetID gives nullopt for these texts, so they reach neither read.
  for (std::string_view value : {"07", "+7", " 7", "7 "}) {
    Notify("request/cancel", R"({"request_id":{"kind":"number","value":")" + std::string(value) + R"("}})");
  }
  Notify("request/cancel", R"({"request_id":{"kind":"string","value":"07"}})");
  Notify("request/cancel", R"({"request_id":{"kind":"number","value":"7"}})");
  auto number = Answer("7");
  ASSERT_TRUE(number);
  // A cancelled request is still answered: the context's error has no RPC form of its own and goes
  // out as -32603 with its text.
  EXPECT_EQ(ErrorCode(*number), -32603);
  EXPECT_EQ(ErrorMessage(*number), "context canceled");

  // The text id "7" is still running: a later request is answered first.
  Request("8", "runner/clock", "{}");
  ASSERT_TRUE(Answer("8"));
  // Answer("8") keeps the answers it passes on the way, so one for the text id would be in the map
  // by now.
  EXPECT_FALSE(answers_.contains(R"("7")")) << "a cancellation by number ended the text id";
  Notify("request/cancel", R"({"request_id":{"kind":"string","value":"7"}})");
  auto text = Answer(R"("7")");
  ASSERT_TRUE(text);
  EXPECT_EQ(ErrorMessage(*text), "context canceled");
}

TEST_F(RoutingLinkTest, DuplicateIdClosesTheConnectionWhileTheFirstRuns) {
  auto files = std::make_shared<FakeFiles>();
  Dial({WithFileService(files)});
  // Once a request has been answered its id may come again.
  Request("5", "runner/clock", "{}");
  ASSERT_TRUE(Answer("5"));
  Request("5", "runner/clock", "{}");
  ASSERT_TRUE(Answer("5"));

  Request("9", "fs/read", R"({"path":"a"})");
  // The first request 9 has to be open when the second arrives, because an id is refused just
  // while it is in use. The methods may differ, as the clash is about the id alone.
  ASSERT_TRUE(files->WaitReads(1));
  Request("9", "runner/clock", "{}");
  auto closed = engine_.WaitFor("closed");
  ASSERT_TRUE(closed);
  // The connection went without answering either request.
  client_->Done()->Wait();
}

TEST_F(RoutingLinkTest, BlockRefusesNewWorkAndCountsRunningWork) {
  auto files = std::make_shared<FakeFiles>();
  Dial({WithFileService(files)});
  Request("1", "fs/read", R"({"path":"a"})");
  // Without this wait the block could be answered before the read is counted, and the work report
  // below would be empty.
  ASSERT_TRUE(files->WaitReads(1));

  Request("2", "runtime/block_new_work", AdmissionParams("prep-1"));
  auto blocked = Answer("2");
  ASSERT_TRUE(blocked);
  ASSERT_NE(blocked->Find("result"), nullptr) << Engine::JSON(&*blocked);
  EXPECT_TRUE(blocked->Find("result")->Find("new_work_blocked")->AsBool());
  // The open fs/read is the one operation counted. Blocking does not wait for it or stop it, and
  // the block request does not count itself.
  EXPECT_EQ(Engine::JSON(blocked->Find("result")->Find("work")),
            R"({"callbacks":0,"commands":0,"other_operations":1,"terminals":0,"turns":0,"uncertain_operations":0})");

  struct Case {
    std::string id;
    std::string method;
    std::string params;
    std::string message;  // empty: answered with a result
  };
  // Work methods are refused before their params are judged: turn/apply with {} reports the block
  // and not invalid params. Methods that are not work still run. Repeating the block under
  // "prep-1" succeeds, while "prep-2" can neither take over the block nor lift it.
  const std::vector<Case> while_blocked = {
      {"3", "fs/stat", R"({"path":"x"})", "runtime_new_work_blocked"},
      {"4", "turn/apply", "{}", "runtime_new_work_blocked"},
      {"5", "session/connect", "{}", "runtime_new_work_blocked"},
      {"6", "runner/clock", "{}", ""},
      {"7", "runtime/block_new_work", AdmissionParams("prep-1"), ""},
      {"8", "runtime/block_new_work", AdmissionParams("prep-2"), "runtime_preparation_stale"},
      {"9", "runtime/allow_new_work", AdmissionParams("prep-2"), "runtime_preparation_stale"},
      {"10", "turn/dispatch/status", R"({"turn_id":"t","dispatch_digest":"d"})", ""},
  };
  // These can all be sent at once because none of them changes the state: the repeated block is
  // already in force and the foreign ones are refused.
  for (const Case& c : while_blocked) Request(c.id, c.method, c.params);
  for (const Case& c : while_blocked) {
    auto answer = Answer(c.id);
    ASSERT_TRUE(answer) << c.method;
    EXPECT_EQ(ErrorMessage(*answer), c.message) << c.method;
  }

  Request("11", "runtime/allow_new_work", AdmissionParams("prep-1"));
  auto allowed = Answer("11");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(Engine::JSON(allowed->Find("result")),
            R"({"new_work_blocked":false,"preparation_id":"prep-1","scope":)" + SortedScopeJSON() + "}");
  // Sent after the answer to the allow request, so it must be let through.
  Request("12", "fs/stat", R"({"path":"y"})");
  auto stat = Answer("12");
  ASSERT_TRUE(stat);
  EXPECT_EQ(ErrorMessage(*stat), "");
  // A preparation is used up once its block has been lifted, so a late repeat of the old request
  // cannot block the runner again.
  Request("13", "runtime/block_new_work", AdmissionParams("prep-1"));
  auto again = Answer("13");
  ASSERT_TRUE(again);
  EXPECT_EQ(ErrorMessage(*again), "runtime_preparation_stale");

  // Ends the read that has been open since the start, which would otherwise sit in FakeFiles until
  // its limit.
  Notify("request/cancel", R"({"request_id":{"kind":"number","value":"1"}})");
  ASSERT_TRUE(Answer("1"));
}

TEST_F(RoutingLinkTest, BlockIsStaleWithoutTheAdmissionIdentity) {
  // The query has no admission id, so the runner has nothing to match "adm-1" in the scope
  // against, and the request is stale even though it is the first.
  Dial({}, "environment_id=env-1&sandbox_generation_id=gen-1");
  Request("1", "runtime/block_new_work", AdmissionParams("prep-1"));
  auto answer = Answer("1");
  ASSERT_TRUE(answer);
  EXPECT_EQ(ErrorMessage(*answer), "runtime_preparation_stale");
}

TEST_F(RoutingLinkTest, ResourceConfigurationNeedsTheRunnersScope) {
  Dial();
  auto config = [&](std::string scope, int revision) {
    return R"({"scope":)" + scope + R"(,"configuration_id":"cfg","revision":)" + std::to_string(revision) +
           R"(,"workdir":"/workspace","enabled":true})";
  };
  // Differs from the runner's own scope in the runner id alone.
  std::string foreign = R"({"runner_id":"other","admission_id":"adm-1","generation_id":"gen-1","runner_process_instance_id":")" +
                        std::string(kInstanceID) + R"("})";
  struct Case {
    std::string params;
    std::string want;  // result JSON or error message
  };
  // Revision 5 is taken, and taken again when repeated; 3 is then older and refused. The foreign
  // scope comes with 6, which would be new enough, so its refusal is due to the scope. Revision 0
  // and an unknown key are refused as well, all with the same text.
  const std::vector<Case> cases = {
      {config(ScopeJSON(), 5), R"({"ok":true})"},
      {config(ScopeJSON(), 5), R"({"ok":true})"},
      {config(ScopeJSON(), 3), "runner client: invalid sandbox/resources/configure params"},
      {config(foreign, 6), "runner client: invalid sandbox/resources/configure params"},
      {config(ScopeJSON(), 0), "runner client: invalid sandbox/resources/configure params"},
      {R"({"scope":)" + ScopeJSON() + R"(,"extra":1})", "runner client: invalid sandbox/resources/configure params"},
  };
  // One at a time: whether a revision is stale depends on what came before.
  int id = 1;
  for (const Case& c : cases) {
    Request(std::to_string(id), "sandbox/resources/configure", c.params);
    auto answer = Answer(std::to_string(id++));
    ASSERT_TRUE(answer);
    // A row expects either a result or an error message, so whichever came back is compared.
    std::string got = answer->Find("result") ? Engine::JSON(answer->Find("result")) : ErrorMessage(*answer);
    EXPECT_EQ(got, c.want) << c.params;
  }
}

TEST_F(RoutingLinkTest, DeviceRunnerMeasuresNoSandboxResources) {
  Dial({WithoutSandboxDiagnostics()});
  // Empty params would be invalid on a sandbox runner; here the answer is the -32603 below, which
  // says that this runner does not measure at all.
  Request("1", "sandbox/resources/configure", "{}");
  Request("2", "sandbox/processes/list", "{}");
  auto configure = Answer("1");
  ASSERT_TRUE(configure);
  EXPECT_EQ(ErrorCode(*configure), -32603);
  EXPECT_EQ(ErrorMessage(*configure), "runner client: a Runner on a member's machine measures no sandbox resources");
  auto list = Answer("2");
  ASSERT_TRUE(list);
  EXPECT_EQ(ErrorMessage(*list), "runner client: process lister is not configured");
}

// A turn the runner does not know is reported inside a normal result and not as an error, so the
// engine has to look at the result itself.
TEST_F(RoutingLinkTest, AttachOfAnUnknownTurn) {
  Dial();
  Request("1", "turn/attach", R"({"turn_id":"t-1","dispatch_digest":"d","after_seq":"0"})");
  auto answer = Answer("1");
  ASSERT_TRUE(answer);
  ASSERT_NE(answer->Find("result"), nullptr) << Engine::JSON(&*answer);
  EXPECT_THAT(Engine::JSON(answer->Find("result")), HasSubstr(R"("turn_unknown")"));
}

TEST_F(RoutingLinkTest, RequestsOfAClosedRegistryCloseTheConnection) {
  Dial();
  // Closes the registry of running requests while the connection is still up; the next request
  // cannot be registered.
  client_->StopControlRequests();
  Request("1", "runner/clock", "{}");
  // No answer arrives: Answer returns nullopt because the connection closes first.
  EXPECT_FALSE(Answer("1"));
}

}  // namespace
}  // namespace kelvara::runner
