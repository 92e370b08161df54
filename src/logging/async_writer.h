// A bounded asynchronous byte writer that never makes the logging code wait
// for its output.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "logging/writer.h"

namespace kelvara::logging {

// What an AsyncWriter could not deliver since its last loss record.
struct WriteLoss {
  uint64_t dropped_records = 0;  // JSON "dropped_records"
  uint64_t dropped_bytes = 0;    // JSON "dropped_bytes"
  uint64_t write_failures = 0;   // JSON "write_failures"
  bool operator==(const WriteLoss&) const = default;
};

// Queues records for one writer task that writes each to the sink with one
// Write call. Write never waits on the sink: a record that would take the
// queue past its record bound or the pending bytes past the byte bound is
// dropped and counted. Losses and sink failures are reported in-band: after
// the next successful write the sink receives a loss record made by the
// caller's encoder. The sink's state is shared with the writer task, so the
// task may go on draining after a Close that timed out, and after the
// AsyncWriter itself is gone.
//
// Thread-safe: any number of tasks may call Write and Close.
class AsyncWriter final : public Writer {
 public:
  using LossEncoder = std::function<std::string(const WriteLoss&)>;
  using FailureCallback = std::function<void(const base::Error&)>;

  // Stops accepting records without waiting; the task drains in the
  // background.
  ~AsyncWriter() override;

  // Queues a copy of `data` or drops it; either way returns its length.
  // After Close, returns ErrClosedPipe().
  base::Result<size_t> Write(std::string_view data) override;

  // Stops accepting records and waits for the queue to drain and the closer
  // to run. Returns ctx's error when ctx ends first (the task keeps
  // draining), else the last write's error joined with the closer's.
  base::Status Close(const base::Context& ctx);

 private:
  struct State;
  friend base::Result<std::shared_ptr<AsyncWriter>> NewAsyncWriter(
      std::shared_ptr<Writer>, std::shared_ptr<Closer>, int64_t, int64_t, LossEncoder,
      FailureCallback);
  explicit AsyncWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Starts the writer task of a new AsyncWriter. `closer` (optional) is closed
// after the last record and loss record. `on_failure` (optional) runs on the
// writer task each time the sink goes from working to failing. Fails with
// "async log writer requires a sink, positive bounds and a loss reporter".
base::Result<std::shared_ptr<AsyncWriter>> NewAsyncWriter(
    std::shared_ptr<Writer> sink, std::shared_ptr<Closer> closer, int64_t max_records,
    int64_t max_bytes, AsyncWriter::LossEncoder report,
    AsyncWriter::FailureCallback on_failure);

}  // namespace kelvara::logging
