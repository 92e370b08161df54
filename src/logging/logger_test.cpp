/*
 * Checks that a call's key/value pairs become ordered attributes, that a logger with no handler
 * drops its records, and that the process-wide logger can be swapped. Text output goes to a
 * RecordingWriter and is compared line by line once the leading time field is stripped. The swap
 * tests put the previous logger back before they end, because the default logger is shared by the
 * whole process.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/task.h"
#include "logging/format_handler.h"
#include "logging/test_writers.h"

namespace kelvara::logging {
namespace {

using logtest::RecordingWriter;

// Strips "time=... " so that lines compare exactly.
std::string WithoutTime(const std::string& line) {
  // rfind with position 0 can match only at the start, so a "time=" further along is left alone:
  // "time=T level=INFO" becomes "level=INFO".
  return line.rfind("time=", 0) == 0 ? line.substr(line.find(' ') + 1) : line;
}

TEST(LoggerTest, CallPairsBecomeAttributesInOrder) {
  auto out = std::make_shared<RecordingWriter>();
  Logger logger = Logger(NewTextHandler(out)).With({{"service", "kelvara-runner"}});
  const std::string owned = "owned";
  const base::Error err("boom");
  const std::optional<base::Error> none;
  logger.Info("m", {{"s", owned},
                    {"v", std::string_view("view")},
                    {"i", 3},
                    {"u", 4u},
                    {"b", true},
                    {"f", 0.5},
                    {"error", err},
                    {"none", none},
                    {"g", Value::Group({Int64("x", 1)})}});
  ASSERT_EQ(out->Writes().size(), 1u);
  EXPECT_EQ(WithoutTime(out->Writes()[0]),
            "level=INFO msg=m service=kelvara-runner s=owned v=view i=3 u=4 b=true "
            "f=0.5 error=boom none=<nil> g.x=1\n");
}

TEST(LoggerTest, DiscardsWithoutAHandler) {
  Logger logger;
  EXPECT_FALSE(logger.Enabled(Level::kError));
  logger.Error("nowhere", {{"k", 1}});
  logger.With({{"k", 1}}).WithGroup("g").Info("still nowhere");
}

// A handler that counts what reaches it, to show a disabled call stops at
// the level check.
class CountingHandler : public Handler {
 public:
  explicit CountingHandler(std::atomic<int>* handled) : handled_(handled) {}
  bool Enabled(Level level) const override { return level >= Level::kInfo; }
  base::Status Handle(const Record&) const override {
    // Handle is const and may run on several threads, so the count lives outside the handler as an
    // atomic.
    ++*handled_;
    return base::Ok();
  }
  HandlerPtr WithAttrs(std::vector<Attr>) const override {
    // The derived handler keeps the same counter, so records still count after attributes are
    // added.
    return std::make_shared<CountingHandler>(handled_);
  }
  HandlerPtr WithGroup(std::string) const override {
    return std::make_shared<CountingHandler>(handled_);
  }

 private:
  std::atomic<int>* handled_;
};

TEST(LoggerTest, ProcessWideLoggerIsSwappedWhileOthersLog) {
  std::atomic<int> handled = 0;
  std::atomic<bool> stop = false;
  base::TaskGroup tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.Go([&] {
      while (!stop.load()) Default().Debug("spin");  // below every threshold
    });
  }
  for (int i = 0; i < 200; ++i) {
    // Each round installs a new handler, logs one Info through it and restores the previous
    // logger. That gives 200 handled records in 200 rounds, provided the Debug calls from the four
    // tasks are stopped by Enabled.
    Logger previous = SetDefault(Logger(std::make_shared<CountingHandler>(&handled)));
    Default().Info("installed");
    Logger mine = SetDefault(previous);
    EXPECT_NE(mine.handler(), previous.handler());
  }
  stop = true;
  tasks.Wait();
  EXPECT_EQ(handled.load(), 200);
}

TEST(LoggerTest, SetDefaultReturnsThePreviousLogger) {
  auto out = std::make_shared<RecordingWriter>();
  Logger installed(NewTextHandler(out));
  Logger previous = SetDefault(installed);
  Default().Warn("through the default");
  // Restoring the previous logger also hands back the installed one, so this line checks and
  // cleans up in one step.
  EXPECT_EQ(SetDefault(previous).handler(), installed.handler());
  ASSERT_EQ(out->Writes().size(), 1u);
  EXPECT_EQ(WithoutTime(out->Writes()[0]), "level=WARN msg=\"through the default\"\n");
}

}  // namespace
}  // namespace kelvara::logging
