// The runner's logging: text records on standard error and, when
// KELVARA_RUNNER_LOG_PATH names a file, the same records as JSON lines in a
// size-rotated file, each output behind its own AsyncWriter.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "logging/async_writer.h"
#include "logging/logger.h"
#include "logging/value.h"
#include "logging/writer.h"

namespace kelvara::logging {

// An environment lookup: the value of a variable, or nullopt when unset.
using LookupEnv = std::function<std::optional<std::string>(std::string_view)>;

inline constexpr int64_t kRunnerLogMaxRecords = 256;
inline constexpr int64_t kRunnerLogMaxBytes = 4 * 1024 * 1024;
inline constexpr int64_t kRunnerLogFileMaxSizeBytes = 10 * 1024 * 1024;
inline constexpr int kRunnerLogFileMaxBackups = 5;

// The set-up made by NewRunnerLogging. Install logger() as the process-wide
// logger for the command, Close() when the command ends, then restore the
// previous process-wide logger.
class RunnerLogging {
 public:
  RunnerLogging() = default;
  RunnerLogging(Logger logger, std::shared_ptr<AsyncWriter> stderr_writer,
                std::shared_ptr<AsyncWriter> file_writer)
      : logger_(std::move(logger)),
        stderr_writer_(std::move(stderr_writer)),
        file_writer_(std::move(file_writer)) {}

  const Logger& logger() const { return logger_; }
  // Null when the standard-error writer could not be made.
  const std::shared_ptr<AsyncWriter>& stderr_writer() const { return stderr_writer_; }
  // Null without a log file.
  const std::shared_ptr<AsyncWriter>& file_writer() const { return file_writer_; }

  // Drains and closes the file writer, then the standard-error writer, each
  // within 2 s. A file drain that fails is reported as a JSON warning on
  // standard error. Blocks at most about 4 s.
  void Close();

 private:
  Logger logger_;
  std::shared_ptr<AsyncWriter> stderr_writer_;
  std::shared_ptr<AsyncWriter> file_writer_;
};

// Builds the runner's logging on `stderr_out` (the process's standard error
// when null). `lookup` (optional) gives the
// log path and the identity variables; without it there is no file. Never
// fails: an unusable file is reported on standard error and left out.
RunnerLogging NewRunnerLogging(std::shared_ptr<Writer> stderr_out, LookupEnv lookup);

// The attributes of every runner record, in order: service, runner_os_pid,
// runner_release (when known), runner_id, runner_process_instance_id and
// sandbox_id (when set and not blank; read only with a lookup).
std::vector<Attr> RunnerLogAttributes(std::string_view executable_path,
                                      const LookupEnv& lookup);

// The name of the executable's folder when the folder above it is named
// "releases", else empty.
std::string RunnerRelease(std::string_view executable_path);

// An AsyncWriter with the runner's bounds whose loss records name
// `sink_name` and carry `attrs`.
base::Result<std::shared_ptr<AsyncWriter>> RunnerAsyncLogWriter(
    std::string sink_name, std::shared_ptr<Writer> sink,
    std::shared_ptr<Closer> closer, std::vector<Attr> attrs,
    AsyncWriter::FailureCallback on_failure);

// The runner's loss record: one JSON object with sorted keys and a newline;
// the fixed line {"level":"ERROR","event":"runner_log_loss_encoding_failed"}
// when an attribute cannot be encoded.
std::string EncodeRunnerLossRecord(std::string_view sink_name,
                                   const std::vector<Attr>& attrs,
                                   const WriteLoss& loss, const base::Time& now);

}  // namespace kelvara::logging
