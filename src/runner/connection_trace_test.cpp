/*
 * Checks the trace through a capturing log handler that replaces the default logger for the length
 * of each test. The tests finish stages or record them directly, then flatten the captured
 * attributes to key=value strings and compare them by position, so a change in attribute order
 * makes them fail.
 */
#include "runner/connection_trace.h"

#include <memory>
#include <vector>

#include "base/context.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logging/capturing_handler_testing.h"
#include "logging/logger.h"
#include "platform/websocket_client.h"

namespace kelvara::runner {
namespace {

using ::testing::ElementsAre;

using CaptureHandler = logging::logtest::CapturingHandler;

// "key=value" of each attribute, in order.
std::vector<std::string> Attrs(const logging::Record& r) {
  std::vector<std::string> out;
  for (const logging::Attr& a : r.attrs) {
    std::string v;
    switch (a.value.kind()) {
      case logging::Value::Kind::kString: v = a.value.string_value(); break;
      case logging::Value::Kind::kInt64: v = std::to_string(a.value.int64_value()); break;
      case logging::Value::Kind::kUint64: v = std::to_string(a.value.uint64_value()); break;
      // Other kinds become "?" instead of being dropped, so a changed attribute type shows as a
      // mismatch and later positions do not shift.
      default: v = "?";
    }
    out.push_back(a.key + "=" + v);
  }
  return out;
}

class ConnectionTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<CaptureHandler>();
    // SetDefault returns the logger it replaces; TearDown needs it to undo the swap, or later
    // tests would log into this capture.
    previous_ = logging::SetDefault(logging::Logger(capture_));
  }
  void TearDown() override { logging::SetDefault(previous_); }

  std::shared_ptr<CaptureHandler> capture_;
  logging::Logger previous_;
  // Aggregate initialisation follows the field order of ConnectionTrace; the values all differ, so
  // two swapped fields would be noticed.
  ConnectionTrace trace_{"r-1", "gen-2", "adm-3", "proc-4", 7};
};

TEST_F(ConnectionTraceTest, StartAndFinishWriteTheIdentityInOrder) {
  StageFinishFunc finish = trace_.Start("websocket_dial");
  finish(std::nullopt);
  auto records = capture_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "runner connection stage");
  EXPECT_EQ(records[0].level, logging::Level::kInfo);
  EXPECT_THAT(Attrs(records[0]),
              ElementsAre("runner_id=r-1", "generation_id=gen-2", "admission_id=adm-3",
                          "process_instance_id=proc-4", "transport_seq=7",
                          "event=runner_connection_stage", "stage=websocket_dial",
                          "outcome=started", "duration_ms=0"));
  EXPECT_EQ(Attrs(records[1])[7], "outcome=completed");
  // Nine attributes mean that no failure_code was added. The duration is not compared here because
  // it is measured and varies between runs.
  EXPECT_EQ(records[1].attrs.size(), 9u);
}

TEST_F(ConnectionTraceTest, FailuresAreWarningsWithACodeAndNoText) {
  struct Case {
    base::Error err;
    const char* code;
  } cases[] = {
      {base::Wrap(base::ErrContextCanceled(), "runner dial"), "cancelled"},
      {base::Wrap(base::ErrContextDeadlineExceeded(), "runner dial: runner/hello"), "timeout"},
      {base::Wrap(base::Error::WithDetail("read tcp a->b: i/o timeout", platform::NetError{true}),
                  "runner dial"),
       "timeout"},
      {base::Error::WithDetail("read tcp a->b: connection reset by peer", platform::NetError{false}),
       "operation_failed"},
      {base::Error("runner dial: websocket: bad handshake: 401 Unauthorized"), "operation_failed"},
  };
  for (const Case& c : cases) {
    // The closure is called at once, so each case yields a started record followed by a failed
    // one.
    trace_.Start("hello")(c.err);
  }
  auto records = capture_->Records();
  ASSERT_EQ(records.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Records come in pairs, so case i fails at index 2 * i + 1: case 0 at 1, case 4 at 9.
    const logging::Record& failed = records[2 * i + 1];
    EXPECT_EQ(failed.level, logging::Level::kWarn);
    std::vector<std::string> attrs = Attrs(failed);
    // The nine common attributes plus failure_code; an extra attribute carrying the error text
    // would break this count.
    ASSERT_EQ(attrs.size(), 10u);
    EXPECT_EQ(attrs[7], "outcome=failed");
    EXPECT_EQ(attrs[9], std::string("failure_code=") + cases[i].code) << cases[i].err.Text();
  }
}

TEST_F(ConnectionTraceTest, RecordWritesOneRecord) {
  // Record called directly has no started partner and takes the duration as given, so 1500 ms must
  // come out as exactly 1500.
  trace_.Record("ready", "completed", std::chrono::nanoseconds::zero(), std::nullopt);
  trace_.Record("cleanup_wait", "failed", std::chrono::milliseconds(1500),
                base::ErrContextCanceled());
  auto records = capture_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_THAT(Attrs(records[0]), ElementsAre("runner_id=r-1", "generation_id=gen-2",
                                             "admission_id=adm-3", "process_instance_id=proc-4",
                                             "transport_seq=7", "event=runner_connection_stage",
                                             "stage=ready", "outcome=completed", "duration_ms=0"));
  EXPECT_EQ(Attrs(records[1])[8], "duration_ms=1500");
  EXPECT_EQ(Attrs(records[1])[9], "failure_code=cancelled");
}

}  // namespace
}  // namespace kelvara::runner
