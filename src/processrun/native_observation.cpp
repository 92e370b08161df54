/*
 * Keeps a run's observation as one JSON file and reads the newest such file back. The writer
 * gathers pid, exit state and the end of standard error under one mutex, and each change rewrites
 * the whole record through a temporary file and a rename. The reader picks the last name in sort
 * order, then bounds its size, decodes it strictly, checks its values and filters the excerpt
 * again. Problems on the reading side turn into absence reasons, not errors.
 */
#include "processrun/native_observation.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "secrets/diagnostic_excerpt.h"

namespace kelvara::processrun {
namespace {

// The reason describes the record as a whole and its excerpt; the exit is "not_observed" whatever
// the cause.
ProcessObservation AbsentObservation(std::string_view reason) {
  ProcessObservation o;
  o.absence_reason = std::string(reason);
  o.exit_absence_reason = std::string(kAbsenceNotObserved);
  o.stderr_excerpt.absence_reason = std::string(reason);
  return o;
}

// Searches by number because SignalName maps only from number to name; Linux signals run from 1 to
// 64.
bool IsSignalName(std::string_view name) {
  for (int n = 1; n <= 64; ++n) {
    if (platform::SignalName(n) == name) return true;
  }
  return false;
}

// Decoding checks the shape, this checks the values. For example, exit code 1 together with
// SIGKILL decodes well but is refused here, because a process ends in one way or the other.
bool Acceptable(const NativeObservationRecord& r) {
  const ProcessObservation& o = r.observation;
  if (r.schema_version != kNativeObservationSchemaVersion) return false;
  if (r.started_at.IsZero()) return false;
  if (o.pid && *o.pid <= 0) return false;
  if (o.exit_code && (*o.exit_code < 0 || !o.signal.empty())) return false;
  if (!IsKnownAbsenceReason(o.absence_reason) || !IsKnownAbsenceReason(o.exit_absence_reason) ||
      !IsKnownAbsenceReason(o.stderr_excerpt.absence_reason)) {
    return false;
  }
  return o.signal.empty() || IsSignalName(o.signal);
}

// Reads at most `limit` + 1 bytes, so a caller can tell a file over the
// limit.
base::Result<std::string> ReadBounded(platform::FileSystem& fs, const std::string& path,
                                      std::size_t limit) {
  KV_ASSIGN_OR_RETURN(auto file, fs.Open(path));
  std::string out;
  std::array<char, 8192> buf;
  while (out.size() <= limit) {
    // With a limit of 24576 and full reads, three reads of 8192 reach the limit and the fourth
    // asks for one byte. Getting it makes the size 24577 and ends the loop; getting none means
    // that the file fits.
    const std::size_t want = std::min(buf.size(), limit + 1 - out.size());
    auto n = file->Read(std::span(buf.data(), want));
    if (!n) {
      (void)file->Close();
      return base::Unexpected(n.error());
    }
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  (void)file->Close();
  return out;
}

}  // namespace

std::string NativeObservationFileName(const base::Time& started) {
  const base::Time t = started.UTC();
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:09d}.json", t.Year(), t.Month(),
                     t.Day(), t.Hour(), t.Minute(), t.Second(), t.Nanosecond());
}

NativeObservationWriter::NativeObservationWriter(std::string directory, base::Time started,
                                                 platform::FileSystem& fs)
    : directory_(std::move(directory)),
      name_(NativeObservationFileName(started)),
      started_(started.UTC()),
      fs_(fs) {}

base::Status NativeObservationWriter::Write(std::string_view chunk) {
  base::MutexLock lock(mu_);
  tail_.append(chunk);
  if (tail_.size() > kNativeStderrTailBytes) {
    // A first chunk of 9993 bytes loses its oldest 1801; 7 more bytes then push out another 7.
    // truncated_ is not cleared again, since the dropped bytes stay lost.
    tail_.erase(0, tail_.size() - kNativeStderrTailBytes);
    truncated_ = true;
  }
  PublishLocked();
  return base::Ok();
}

void NativeObservationWriter::RecordStart(int pid) {
  base::MutexLock lock(mu_);
  pid_ = pid;
  PublishLocked();
}

void NativeObservationWriter::RecordExit(const std::optional<platform::ExitStatus>& state,
                                         bool capture_failed) {
  base::MutexLock lock(mu_);
  state_ = state;
  if (capture_failed) capture_failed_ = true;
  PublishLocked();
}

// mu_ stays held through the file work, so two changes cannot publish out of order and leave the
// older state in place.
void NativeObservationWriter::PublishLocked() {
  if (directory_.empty()) return;
  NativeObservationRecord record;
  record.schema_version = kNativeObservationSchemaVersion;
  record.started_at = started_;
  record.observation = ObserveProcess(pid_, state_, secrets::SafeDiagnosticExcerpt(tail_, truncated_));
  // Applied after the excerpt is built, so it overrides whatever reason the text itself produced.
  if (capture_failed_) {
    record.observation.stderr_excerpt.absence_reason = std::string(kAbsenceCaptureFailed);
    record.observation.stderr_excerpt.truncated = true;
  }
  auto text = base::Encode(record);
  if (!text) return;
  // Created in the record's own folder so that the rename stays within one file system and can
  // replace the record in one step.
  auto tmp = fs_.CreateTemp(directory_, std::string(kNativeObservationTempPrefix) + "*");
  if (!tmp) return;
  const std::string tmp_name = (*tmp)->Name();
  base::Status written = (*tmp)->Write(*text);
  base::Status closed = (*tmp)->Close();
  // A failed close counts as a failed write, which keeps a partial file from replacing the last
  // good record. The removal that follows clears such a leftover; after a successful rename it
  // finds nothing under that name.
  if (written && closed) {
    (void)fs_.Rename(tmp_name, base::filepath::Join({directory_, name_}));
  }
  (void)fs_.Remove(tmp_name);
}

ProcessObservation ReadNativeObservation(std::string_view directory, platform::FileSystem& fs) {
  if (directory.empty()) return AbsentObservation(kAbsenceNotExposed);
  auto entries = fs.ReadDir(directory);
  if (!entries) return AbsentObservation(kAbsenceCaptureFailed);
  std::vector<std::string> names;
  for (const platform::DirEntry& e : *entries) {
    if (e.type == platform::FileType::kRegular && e.name.ends_with(".json")) names.push_back(e.name);
  }
  if (names.empty()) return AbsentObservation(kAbsenceNotObserved);
  // Names begin with a fixed-width UTC time, so the last one is the newest run. Only that one is
  // read: if it is refused, older records are not tried.
  std::sort(names.begin(), names.end());

  auto data = ReadBounded(fs, base::filepath::Join({directory, names.back()}),
                          kMaxNativeObservationBytes);
  if (!data || data->size() > kMaxNativeObservationBytes) {
    return AbsentObservation(kAbsenceCaptureFailed);
  }
  auto record = base::Decode<NativeObservationRecord>(*data, base::DecodeMode::kStrict);
  if (!record || !Acceptable(*record)) return AbsentObservation(kAbsenceCaptureFailed);

  ProcessObservation o = std::move(record->observation);
  // Saved because filtering again overwrites it. Text already reduced to "ENOENT" gives the filter
  // no cause to say that something was withheld, so that reason and a failed capture are carried
  // over.
  const std::string stored_reason = o.stderr_excerpt.absence_reason;
  o.stderr_excerpt =
      ToWireExcerpt(secrets::SafeDiagnosticExcerpt(o.stderr_excerpt.text, o.stderr_excerpt.truncated));
  if (stored_reason == kAbsenceWithheldSensitive || stored_reason == kAbsenceCaptureFailed) {
    o.stderr_excerpt.absence_reason = stored_reason;
  }
  // With neither code nor signal, the exit is "not_observed" even if the stored record left the
  // reason out.
  if (!o.exit_code && o.signal.empty()) o.exit_absence_reason = std::string(kAbsenceNotObserved);
  return o;
}

}  // namespace kelvara::processrun
