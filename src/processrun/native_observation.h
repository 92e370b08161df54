// Observation records of the native launcher's child: written while the
// child runs, read back by the agent process that started the launcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"
#include "platform/child_process.h"
#include "platform/file_system.h"
#include "processrun/process_observation.h"

namespace kelvara::processrun {

inline constexpr std::int64_t kNativeObservationSchemaVersion = 1;
// The standard-error tail kept in memory.
inline constexpr std::size_t kNativeStderrTailBytes = 8192;
// The largest record the reader accepts.
inline constexpr std::size_t kMaxNativeObservationBytes = 24576;
// Temporary files of a record being written begin with this (and never end
// in ".json").
inline constexpr std::string_view kNativeObservationTempPrefix = ".native-observation-";

// One run's record: its version and start time, and the observation.
struct NativeObservationRecord {
  std::int64_t schema_version = 0;
  base::Time started_at;
  ProcessObservation observation;

  static constexpr auto JsonFields() {
    using T = NativeObservationRecord;
    return base::JsonRecord("processrun.nativeObservationRecord",
                            base::JsonField("schema_version", &T::schema_version),
                            base::JsonField("started_at", &T::started_at),
                            base::JsonEmbedded(&T::observation));
  }
};

// The record's file name for a run started at `started`, in UTC:
// "20260102T030405.000000006.json"; names sort by start time.
std::string NativeObservationFileName(const base::Time& started);

// Keeps one run's record up to date in the observation folder. Every
// change publishes the whole record (a new temporary file renamed over the
// record), so a reader sees one complete record or the next. Publishing
// failures are dropped: the next change tries again. Nothing is written
// when the folder is empty. Safe for concurrent use; mu_ guards all.
class NativeObservationWriter {
 public:
  NativeObservationWriter(std::string directory, base::Time started,
                          platform::FileSystem& fs = platform::DefaultFileSystem());
  NativeObservationWriter(const NativeObservationWriter&) = delete;
  NativeObservationWriter& operator=(const NativeObservationWriter&) = delete;

  // A chunk of the child's standard error: the last 8192 bytes are kept
  // (marking the excerpt truncated once bytes were dropped) and the record
  // is published. Always succeeds.
  base::Status Write(std::string_view chunk);
  // The child started with `pid`.
  void RecordStart(int pid);
  // The child ended; `capture_failed` when its standard error could not be
  // read to its end.
  void RecordExit(const std::optional<platform::ExitStatus>& state, bool capture_failed);

  const std::string& name() const { return name_; }

 private:
  void PublishLocked() KV_REQUIRES(mu_);

  const std::string directory_;
  const std::string name_;
  const base::Time started_;
  platform::FileSystem& fs_;
  base::Mutex mu_;
  int pid_ KV_GUARDED_BY(mu_) = 0;
  std::optional<platform::ExitStatus> state_ KV_GUARDED_BY(mu_);
  std::string tail_ KV_GUARDED_BY(mu_);
  bool truncated_ KV_GUARDED_BY(mu_) = false;
  bool capture_failed_ KV_GUARDED_BY(mu_) = false;
};

// The observation of the newest run recorded in `directory`. Never fails:
// no folder gives "not_exposed", an unreadable folder, file or record
// "capture_failed", no record "not_observed" (each as the observation's and
// the excerpt's absence reason, with exit absence "not_observed"). A record
// is refused when larger than 24576 bytes, holding an unknown key, or
// failing its checks; its excerpt is made safe again.
ProcessObservation ReadNativeObservation(std::string_view directory,
                                         platform::FileSystem& fs = platform::DefaultFileSystem());

}  // namespace kelvara::processrun
