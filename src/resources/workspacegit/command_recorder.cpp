/*
 * Turns the arguments of each git start into a redacted, time-stamped record and keeps the records
 * in one list behind a mutex, so that a caller can copy the list while other threads still append.
 */
#include "resources/workspacegit/command_recorder.h"

#include <fmt/format.h>

#include "base/time.h"
#include "secrets/redact.h"

namespace kelvara::workspacegit {

namespace {

std::string StartedAt(const base::Time& now) {
  const base::Time t = now.UTC();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", t.Year(), t.Month(),
                     t.Day(), t.Hour(), t.Minute(), t.Second(), t.Nanosecond() / 1000000);
}

}  // namespace

void CommandRecorder::Record(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back("git");
  for (const std::string& arg : args) argv.push_back(secrets::RedactOperational(arg));
  runnerproto::GitCommandRecord record;
  record.argv = std::move(argv);
  record.started_at = StartedAt(base::Time::Now());
  // Taken only now, so redaction and formatting run outside the lock; records from two threads may
  // therefore stand in another order than their started_at stamps.
  base::MutexLock lock(mu_);
  records_.push_back(std::move(record));
}

std::vector<runnerproto::GitCommandRecord> CommandRecorder::Records() const {
  base::MutexLock lock(mu_);
  return records_;
}

}  // namespace kelvara::workspacegit
