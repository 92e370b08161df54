/*
 * Checks the fan-out and fail-safe handlers, alone and stacked, on real text and JSON handlers.
 * Recording writers show what reached an output, and failing writers supply errors with known
 * texts. Most records carry a zero time, so whole lines can be compared exactly.
 */
#include "logging/fanout_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "logging/fail_safe_handler.h"
#include "logging/format_handler.h"
#include "logging/logger.h"
#include "logging/test_writers.h"

namespace kelvara::logging {
namespace {

using logtest::RecordingWriter;

// Fails each write with its own text, so that a joined error shows which output each part came
// from.
class FailingWriter : public Writer {
 public:
  explicit FailingWriter(std::string text) : text_(std::move(text)) {}
  base::Result<size_t> Write(std::string_view) override {
    return base::Unexpected(text_);
  }

 private:
  std::string text_;
};

Record At(Level level, std::string msg) {
  return Record{base::Time(), level, std::move(msg), {}};
}

TEST(FanoutHandlerTest, ADebugRecordReachesOnlyTheHandlerThatTakesIt) {
  auto info_out = std::make_shared<RecordingWriter>();
  auto debug_out = std::make_shared<RecordingWriter>();
  HandlerPtr fan = NewFanoutHandler({NewTextHandler(info_out, {Level::kInfo}),
                                     NewTextHandler(debug_out, {Level::kDebug})});
  // Only the second handler takes debug, yet that is enough to enable the fan-out.
  EXPECT_TRUE(fan->Enabled(Level::kDebug));
  ASSERT_TRUE(fan->Handle(At(Level::kDebug, "d")).has_value());
  ASSERT_TRUE(fan->Handle(At(Level::kInfo, "i")).has_value());
  EXPECT_EQ(info_out->Text(), "level=INFO msg=i\n");
  EXPECT_EQ(debug_out->Text(), "level=DEBUG msg=d\nlevel=INFO msg=i\n");
}

TEST(FanoutHandlerTest, EnabledWhenAnyHandlerIs) {
  auto out = std::make_shared<RecordingWriter>();
  // Sharing one writer does no harm here, because only Enabled is asked and nothing is written.
  HandlerPtr fan = NewFanoutHandler({NewTextHandler(out, {Level::kError}),
                                     NewTextHandler(out, {Level::kWarn})});
  EXPECT_FALSE(fan->Enabled(Level::kInfo));
  EXPECT_TRUE(fan->Enabled(Level::kWarn));
  EXPECT_FALSE(NewFanoutHandler({})->Enabled(Level::kError));
}

TEST(FanoutHandlerTest, JoinsTheErrorsInOrderAndStillWritesTheRest) {
  auto out = std::make_shared<RecordingWriter>();
  // The working output sits between two failing ones, so its line shows that the loop goes on
  // after the first error.
  HandlerPtr fan = NewFanoutHandler({NewTextHandler(std::make_shared<FailingWriter>("one")),
                                     NewTextHandler(out),
                                     NewTextHandler(std::make_shared<FailingWriter>("two"))});
  auto st = fan->Handle(At(Level::kInfo, "m"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "one\ntwo");
  EXPECT_EQ(out->Text(), "level=INFO msg=m\n");
}

TEST(FanoutHandlerTest, DerivesEveryHandlerInOrder) {
  auto a = std::make_shared<RecordingWriter>();
  auto b = std::make_shared<RecordingWriter>();
  Logger logger = Logger(NewFanoutHandler({NewTextHandler(a), NewJSONHandler(b)}))
                      .With({{"service", "kelvara-runner"}})
                      .WithGroup("g");
  // The handler is called directly because the logger would stamp the current time, and the lines
  // below could not be exact.
  HandlerPtr h = logger.handler();
  ASSERT_TRUE(h->Handle(Record{base::Time(), Level::kInfo, "m", {Int64("k", 1)}}).has_value());
  // The service was added before the group opened, so it stays unqualified; k comes later and
  // becomes `g.k` in text and a member of `g` in JSON.
  EXPECT_EQ(a->Text(), "level=INFO msg=m service=kelvara-runner g.k=1\n");
  EXPECT_EQ(b->Text(),
            R"({"level":"INFO","msg":"m","service":"kelvara-runner","g":{"k":1}})" "\n");
}

TEST(FailSafeHandlerTest, ReportsAFailureAndSucceeds) {
  std::vector<std::string> reports;
  HandlerPtr safe = NewFailSafeHandler(
      NewTextHandler(std::make_shared<FailingWriter>("disk gone")),
      [&](const base::Error& err) { reports.push_back(err.Text()); });
  EXPECT_TRUE(safe->Enabled(Level::kInfo));
  EXPECT_FALSE(safe->Enabled(Level::kDebug));
  EXPECT_TRUE(safe->Handle(At(Level::kInfo, "m")).has_value());
  // The derived handler has to keep the wrapper and its callback: this failure makes the second
  // "disk gone" in `reports`.
  EXPECT_TRUE(safe->WithAttrs({Int64("k", 1)})->Handle(At(Level::kInfo, "m")).has_value());
  EXPECT_EQ(reports, (std::vector<std::string>{"disk gone", "disk gone"}));
}

TEST(FailSafeHandlerTest, WithoutAHandlerOrAReport) {
  HandlerPtr empty = NewFailSafeHandler(nullptr, nullptr);
  EXPECT_FALSE(empty->Enabled(Level::kError));
  EXPECT_TRUE(empty->Handle(At(Level::kError, "m")).has_value());
  // Deriving with nothing wrapped must give another disabled handler rather than dereference null.
  EXPECT_FALSE(empty->WithAttrs({Int64("k", 1)})->Enabled(Level::kError));
  HandlerPtr silent =
      NewFailSafeHandler(NewTextHandler(std::make_shared<FailingWriter>("x")), nullptr);
  // The write fails with no callback to tell, so the error has to vanish without a call through
  // the empty function.
  EXPECT_TRUE(silent->Handle(At(Level::kError, "m")).has_value());
}

TEST(FailSafeHandlerTest, KeepsAFailingOutputBehindAFanoutFromTheOthers) {
  auto out = std::make_shared<RecordingWriter>();
  int reported = 0;
  HandlerPtr fan = NewFanoutHandler(
      {NewTextHandler(out),
       NewFailSafeHandler(NewJSONHandler(std::make_shared<FailingWriter>("x")),
                          [&](const base::Error&) { ++reported; })});
  // The wrapper turns the JSON output's failure into success before the fan-out sees it, so there
  // is no error to join and only the counter shows it.
  EXPECT_TRUE(fan->Handle(At(Level::kInfo, "m")).has_value());
  EXPECT_EQ(out->Text(), "level=INFO msg=m\n");
  EXPECT_EQ(reported, 1);
}

}  // namespace
}  // namespace kelvara::logging
