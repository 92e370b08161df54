/*
 * Checks which records reach the sink, in what order, and where loss records appear among them. A
 * scripted sink can hold its first call until released and fail chosen calls by number, counting
 * loss records as calls too. That makes the timing repeatable: a test waits until the writer task
 * is inside the sink, fills the queue, releases the sink, and closes the writer before comparing
 * the recorded writes. Failed calls do not appear in that list.
 */
#include "logging/async_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "logging/test_writers.h"

namespace kelvara::logging {
namespace {

using ::testing::ElementsAre;
using logtest::ScriptedSink;

// The numbers stand for dropped records, dropped bytes and write failures, in that order, so "loss
// 1 10 0" is one dropped record of 10 bytes.
std::string Loss(const WriteLoss& l) {
  return "loss " + std::to_string(l.dropped_records) + " " +
         std::to_string(l.dropped_bytes) + " " + std::to_string(l.write_failures);
}

// The callback comes before the closer here, the reverse of NewAsyncWriter, so that tests can
// leave out the closer.
std::shared_ptr<AsyncWriter> MustNew(std::shared_ptr<Writer> sink, int64_t records,
                                     int64_t bytes,
                                     AsyncWriter::FailureCallback on_failure = nullptr,
                                     std::shared_ptr<Closer> closer = nullptr) {
  auto w = NewAsyncWriter(std::move(sink), std::move(closer), records, bytes, Loss,
                          std::move(on_failure));
  EXPECT_TRUE(w.has_value());
  return *w;
}

// Close returns only after the queue has drained, so the sink's list of writes is final
// afterwards.
void MustClose(AsyncWriter& w) {
  auto st = w.Close(base::Context::Background());
  EXPECT_TRUE(st.has_value()) << st.error().Text();
}

TEST(AsyncWriterTest, NewRefusesMissingPartsAndBadBounds) {
  auto sink = std::make_shared<ScriptedSink>(false);
  const std::string want =
      "async log writer requires a sink, positive bounds and a loss reporter";
  struct Case {
    std::shared_ptr<Writer> sink;
    int64_t records, bytes;
    AsyncWriter::LossEncoder report;
  } cases[] = {
      {nullptr, 1, 1, Loss},
      {sink, 0, 1, Loss},
      {sink, 1, 0, Loss},
      {sink, 1, -1, Loss},
      {sink, 1, 1, nullptr},
  };
  // Each row breaks one requirement and keeps the others valid, so every check has to refuse on
  // its own.
  for (const Case& c : cases) {
    auto w = NewAsyncWriter(c.sink, nullptr, c.records, c.bytes, c.report, nullptr);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().Text(), want);
  }
}

// Bounds of 2 records and 100 bytes with the first write stuck in the sink.
TEST(AsyncWriterTest, DropsWhenTheQueueIsFullAndReportsAfterTheNextWrite) {
  auto sink = std::make_shared<ScriptedSink>(true);
  auto w = MustNew(sink, 2, 100);
  const std::string r1(10, '1'), r2(10, '2'), r3(10, '3'), r4(10, '4');
  EXPECT_EQ(w->Write(r1).value(), 10u);
  // Waits until r1 has left the queue. Otherwise r1 could still hold one of the two places, and r3
  // would be dropped as well.
  sink->entered().Wait();
  EXPECT_EQ(w->Write(r2).value(), 10u);
  EXPECT_EQ(w->Write(r3).value(), 10u);
  EXPECT_EQ(w->Write(r4).value(), 10u);  // dropped: two records wait already
  sink->Release();
  MustClose(*w);
  // The loss record follows r1 directly, ahead of r2 and r3, because the task reports after its
  // next successful write and not at the place where r4 would have been.
  EXPECT_THAT(sink->Writes(), ElementsAre(r1, "loss 1 10 0", r2, r3));
}

TEST(AsyncWriterTest, CountsTheRecordBeingWrittenAgainstTheByteBound) {
  auto sink = std::make_shared<ScriptedSink>(true);
  auto w = MustNew(sink, 2, 100);
  const std::string r1(40, '1'), r2(40, '2'), r3(40, '3');
  ASSERT_TRUE(w->Write(r1).has_value());
  sink->entered().Wait();
  ASSERT_TRUE(w->Write(r2).has_value());
  ASSERT_TRUE(w->Write(r3).has_value());  // 80 bytes pending: dropped
  sink->Release();
  MustClose(*w);
  // Only r2 was queued, so the record bound of 2 had room for r3; the drop comes from the bytes,
  // as 100 - 80 leaves 20 for a record of 40.
  EXPECT_THAT(sink->Writes(), ElementsAre(r1, "loss 1 40 0", r2));
}

TEST(AsyncWriterTest, DropsARecordLongerThanTheByteBound) {
  auto sink = std::make_shared<ScriptedSink>(false);
  auto w = MustNew(sink, 2, 100);
  // Even with nothing pending, 101 bytes exceed the bound of 100. The drop is reported only after
  // "ok" gives the task a successful write.
  EXPECT_EQ(w->Write(std::string(101, 'x')).value(), 101u);
  ASSERT_TRUE(w->Write("ok").has_value());
  MustClose(*w);
  EXPECT_THAT(sink->Writes(), ElementsAre("ok", "loss 1 101 0"));
}

TEST(AsyncWriterTest, TellsOfAFailingSpellOnceAndReportsTheFailures) {
  auto sink = std::make_shared<ScriptedSink>(false, std::set<int>{1, 2, 3});
  // Atomic because the callback runs on the writer thread while the test reads the count on its
  // own.
  std::atomic<int> failures = 0;
  auto w = MustNew(sink, 10, 1000, [&](const base::Error& err) {
    EXPECT_EQ(err.Text(), "sink failed");
    ++failures;
  });
  for (const char* r : {"a", "b", "c", "d"}) ASSERT_TRUE(w->Write(r).has_value());
  MustClose(*w);
  // Calls 1 to 3 are "a", "b" and "c", with no loss record tried in between. Call 4 writes "d" and
  // call 5 reports the three failures; the callback ran for "a" only.
  EXPECT_THAT(sink->Writes(), ElementsAre("d", "loss 0 0 3"));
  EXPECT_EQ(failures.load(), 1);
}

TEST(AsyncWriterTest, CarriesALostLossRecordIntoTheNextOne) {
  // Call 1 (r1) blocks, call 2 (the loss record after it) fails.
  auto sink = std::make_shared<ScriptedSink>(true, std::set<int>{2});
  std::atomic<int> failures = 0;
  auto w = MustNew(sink, 1, 100, [&](const base::Error&) { ++failures; });
  ASSERT_TRUE(w->Write("r1").has_value());
  sink->entered().Wait();
  ASSERT_TRUE(w->Write("r2").has_value());
  ASSERT_TRUE(w->Write("r3").has_value());  // dropped
  sink->Release();
  MustClose(*w);
  // Call 2 would have been "loss 1 2 0". Its counts return with one failure added, and after r2
  // succeeds as call 3, call 4 delivers them.
  EXPECT_THAT(sink->Writes(), ElementsAre("r1", "r2", "loss 1 2 1"));
  EXPECT_EQ(failures.load(), 1);
}

TEST(AsyncWriterTest, WriteAfterCloseFailsWithClosedPipe) {
  auto sink = std::make_shared<ScriptedSink>(false);
  auto w = MustNew(sink, 2, 100);
  MustClose(*w);
  auto n = w->Write("late");
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(base::Is(n.error(), ErrClosedPipe()));
  EXPECT_EQ(n.error().Text(), "io: read/write on closed pipe");
  MustClose(*w);  // a second close is harmless
}

class RecordingCloser : public Closer {
 public:
  explicit RecordingCloser(std::shared_ptr<ScriptedSink> sink) : sink_(std::move(sink)) {}
  // Notes how many writes had succeeded by now and then fails, so that the test can check both the
  // order and the joined error.
  base::Status Close() override {
    writes_at_close = sink_->Writes().size();
    return base::Unexpected("close failed");
  }
  size_t writes_at_close = 0;

 private:
  std::shared_ptr<ScriptedSink> sink_;
};

TEST(AsyncWriterTest, ClosesAfterTheLastRecordAndJoinsTheResults) {
  // "b" fails, and so does the final loss record: the last write failed.
  auto sink = std::make_shared<ScriptedSink>(false, std::set<int>{2, 3});
  auto closer = std::make_shared<RecordingCloser>(sink);
  auto w = MustNew(sink, 10, 100, nullptr, closer);
  ASSERT_TRUE(w->Write("a").has_value());
  ASSERT_TRUE(w->Write("b").has_value());
  auto st = w->Close(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  // The write error comes first and the closer's second, one per line. The closer runs although
  // the last write failed.
  EXPECT_EQ(st.error().Text(), "sink failed\nclose failed");
  // Only "a" got through; "b" and the loss record were calls 2 and 3.
  EXPECT_EQ(closer->writes_at_close, 1u);
}

TEST(AsyncWriterTest, TheFinalLossRecordIsTheLastWrite) {
  auto sink = std::make_shared<ScriptedSink>(false, std::set<int>{2});
  auto w = MustNew(sink, 10, 100);
  ASSERT_TRUE(w->Write("a").has_value());
  ASSERT_TRUE(w->Write("b").has_value());  // fails; the loss record then works
  // Close succeeds although "b" was lost, because the loss record written after it replaces the
  // failure as the last result.
  MustClose(*w);
  EXPECT_THAT(sink->Writes(), ElementsAre("a", "loss 0 0 1"));
}

TEST(AsyncWriterTest, CloseGivesUpOnAStuckSinkAndTheTaskDrainsLater) {
  auto sink = std::make_shared<ScriptedSink>(true);
  auto w = MustNew(sink, 4, 100);
  ASSERT_TRUE(w->Write("r1").has_value());
  sink->entered().Wait();
  // Stays in the queue behind the stuck r1, so the later check proves that draining goes on after
  // the timeout and not just that the blocked call returns.
  ASSERT_TRUE(w->Write("r2").has_value());

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(),
                                         std::chrono::milliseconds(50));
  auto st = w->Close(ctx);
  cancel();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrContextDeadlineExceeded()));

  w.reset();  // the writer task owns its share of the state
  sink->Release();
  // The writer is gone and there is no Close left to wait on, so the test waits for the sink
  // itself.
  ASSERT_TRUE(sink->WaitForWrites(2));
  EXPECT_THAT(sink->Writes(), ElementsAre("r1", "r2"));
}

TEST(AsyncWriterTest, ManyWritersNeverBlockAndLoseNothingWithinBounds) {
  auto sink = std::make_shared<ScriptedSink>(false);
  // Four tasks with 1000 records each make exactly 4000, so nothing is dropped even if the writer
  // task never gets to run meanwhile. Records have at most 5 bytes, such as "3:999", so 20,000
  // bytes stay far below the byte bound.
  auto w = MustNew(sink, 4000, 1 << 20);
  base::TaskGroup tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.Go([&w, t] {
      for (int i = 0; i < 1000; ++i) {
        (void)w->Write(std::to_string(t) + ":" + std::to_string(i));
      }
    });
  }
  // All producers must finish before the close, since a Write after it is refused and its record
  // would be missing from the count.
  tasks.Wait();
  MustClose(*w);
  EXPECT_EQ(sink->Writes().size(), 4000u);
}

}  // namespace
}  // namespace kelvara::logging
