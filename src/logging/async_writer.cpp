/*
 * Decouples callers that log from a slow or stuck sink. Write puts a copy of each record into a
 * bounded queue under the mutex, and a detached thread in Run takes records out one by one and
 * writes them to the sink with the mutex released. Whatever is dropped or fails is added up in a
 * shared loss count, which ReportLoss turns into a record of its own. Close marks the state closed
 * and waits for a signal that Run fires last, once the queue is empty and the closer has run.
 */
#include "logging/async_writer.h"

#include <deque>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "base/task.h"

namespace kelvara::logging {

struct AsyncWriter::State {
  State(std::shared_ptr<Writer> s, std::shared_ptr<Closer> c, int64_t records,
        int64_t bytes, LossEncoder r, FailureCallback f)
      : sink(std::move(s)),
        closer(std::move(c)),
        report(std::move(r)),
        on_failure(std::move(f)),
        max_records(records),
        max_bytes(bytes) {}

  // Fixed at creation.
  const std::shared_ptr<Writer> sink;
  const std::shared_ptr<Closer> closer;
  const LossEncoder report;
  const FailureCallback on_failure;
  const int64_t max_records;
  const int64_t max_bytes;

  base::Signal done;

  base::Mutex mu;
  base::CondVar wake;  // signalled on a new record and on close
  std::deque<std::string> queue KV_GUARDED_BY(mu);
  // Includes the record now being written, which has already left the queue.
  int64_t pending_bytes KV_GUARDED_BY(mu) = 0;
  bool closed KV_GUARDED_BY(mu) = false;
  WriteLoss loss KV_GUARDED_BY(mu);

  // Owned by the writer task; Close reads close_err only after done fired.
  std::optional<base::Error> last_write_err;
  // Lets a failure of the very first write count as a change from working to failing.
  bool wrote_before = false;
  std::optional<base::Error> close_err;

  void Run();
  // Tells on_failure of a change from working to failing and remembers the
  // result as the last write's.
  void NoteResult(const std::optional<base::Error>& err);
  void ReportLoss();
};

namespace {

std::optional<base::Error> SinkWrite(Writer& sink, std::string_view data) {
  auto n = sink.Write(data);
  if (!n) return n.error();
  // A sink that takes 5 of 10 bytes without an error has still failed; the rest of the record is
  // not retried.
  if (*n < data.size()) return ErrShortWrite();
  return std::nullopt;
}

}  // namespace

void AsyncWriter::State::NoteResult(const std::optional<base::Error>& err) {
  // For three failures in a row the callback runs once: the first finds no earlier error, the next
  // two find last_write_err set. A success clears it, so a later failure is announced again.
  const bool was_working = !wrote_before || !last_write_err;
  if (err && was_working && on_failure) on_failure(*err);
  wrote_before = true;
  last_write_err = err;
}

void AsyncWriter::State::ReportLoss() {
  WriteLoss taken;
  {
    base::MutexLock lock(mu);
    // Taking the counts and resetting them in one locked step lets Write add new losses while the
    // sink is busy with this report.
    taken = std::exchange(loss, WriteLoss{});
  }
  if (taken == WriteLoss{}) return;
  const std::optional<base::Error> err = SinkWrite(*sink, report(taken));
  NoteResult(err);
  if (!err) return;
  // Carried into the next loss record, with one more failure for this one.
  base::MutexLock lock(mu);
  // Added rather than assigned, because Write may have counted more drops during the failed
  // report. A lost report of 1 record and 2 bytes comes back as 1, 2 and one write failure.
  loss.dropped_records += taken.dropped_records;
  loss.dropped_bytes += taken.dropped_bytes;
  loss.write_failures += taken.write_failures + 1;
}

void AsyncWriter::State::Run() {
  for (;;) {
    std::string record;
    {
      base::MutexLock lock(mu);
      wake.Wait(mu, [&]() KV_REQUIRES(mu) { return !queue.empty() || closed; });
      // An empty queue here means closed is set, so records accepted before the close are still
      // written before the loop ends.
      if (queue.empty()) break;
      record = std::move(queue.front());
      queue.pop_front();
    }
    std::optional<base::Error> err = SinkWrite(*sink, record);
    {
      base::MutexLock lock(mu);
      // Released only after the sink returns, so the byte bound covers the record in flight too.
      pending_bytes -= static_cast<int64_t>(record.size());
      if (err) ++loss.write_failures;
    }
    NoteResult(err);
    // After a failed write no report is tried, which spares a failing sink extra calls; the counts
    // wait for the next success.
    if (!err) ReportLoss();
  }
  // Last chance to report, tried even if the last record failed. Its result replaces
  // last_write_err, so a report that gets through clears that record's error from what Close
  // returns.
  ReportLoss();
  std::vector<base::Error> errs;
  if (last_write_err) errs.push_back(*last_write_err);
  if (closer) {
    if (auto st = closer->Close(); !st) errs.push_back(st.error());
  }
  if (errs.size() == 1) {
    close_err = errs[0];
  } else if (!errs.empty()) {
    close_err = base::Join(std::move(errs));
  }
  // Must stay after close_err is set, because Close reads that field without the mutex once this
  // has fired.
  done.Fire();
}

base::Result<std::shared_ptr<AsyncWriter>> NewAsyncWriter(
    std::shared_ptr<Writer> sink, std::shared_ptr<Closer> closer, int64_t max_records,
    int64_t max_bytes, AsyncWriter::LossEncoder report,
    AsyncWriter::FailureCallback on_failure) {
  // An empty encoder is refused here because calling it later would throw on the writer thread.
  if (sink == nullptr || max_records <= 0 || max_bytes <= 0 || !report) {
    return base::Unexpected(
        "async log writer requires a sink, positive bounds and a loss reporter");
  }
  auto state = std::make_shared<AsyncWriter::State>(std::move(sink), std::move(closer),
                                       max_records, max_bytes, std::move(report),
                                       std::move(on_failure));
  // Detached on purpose: after a Close that timed out the task may still be
  // stuck in the sink, and it owns its share of the state.
  try {
    std::thread([state] { state->Run(); }).detach();
  } catch (const std::system_error& e) {
    return base::Unexpected(std::string("async log writer: start writer task: ") + e.what());
  }
  return std::shared_ptr<AsyncWriter>(new AsyncWriter(std::move(state)));
}

AsyncWriter::~AsyncWriter() {
  base::MutexLock lock(state_->mu);
  state_->closed = true;
  state_->wake.Signal();
}

base::Result<size_t> AsyncWriter::Write(std::string_view data) {
  State& s = *state_;
  const auto len = static_cast<int64_t>(data.size());
  base::MutexLock lock(s.mu);
  if (s.closed) return base::Unexpected(ErrClosedPipe());
  // Subtracting keeps the sum from overflowing, as pending_bytes never exceeds max_bytes. With a
  // bound of 100 and 80 pending, 20 bytes still fit but 40 are dropped.
  if (s.max_bytes - s.pending_bytes < len ||
      static_cast<int64_t>(s.queue.size()) >= s.max_records) {
    ++s.loss.dropped_records;
    s.loss.dropped_bytes += static_cast<uint64_t>(len);
    // A drop looks like success to the caller; it shows only in the loss counts.
    return data.size();
  }
  s.pending_bytes += len;
  s.queue.emplace_back(data);
  s.wake.Signal();
  return data.size();
}

base::Status AsyncWriter::Close(const base::Context& ctx) {
  {
    base::MutexLock lock(state_->mu);
    state_->closed = true;
    state_->wake.Signal();
  }
  // Giving up leaves closed set, so later writes are refused, and another Close may wait for the
  // same drain.
  if (!state_->done.Wait(ctx)) {
    return base::Unexpected(ctx.Err().value_or(base::ErrContextCanceled()));
  }
  if (state_->close_err) return base::Unexpected(*state_->close_err);
  return base::Ok();
}

}  // namespace kelvara::logging
