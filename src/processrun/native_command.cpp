/*
 * Runs one program in the foreground and copies its standard error both to the caller's
 * destination and into an observation record. RunNativeCommand validates first, then replaces the
 * command's environment, stderr stream and, if unset, wait delay in place. It starts the child,
 * lets `on_start` veto the run, and records start and exit around the wait. The record writer is
 * shared with the stderr callback, so output and state end up in one record.
 */
#include "processrun/native_command.h"

#include <memory>
#include <utility>

#include "base/time.h"
#include "platform/fd.h"
#include "processrun/child_environment.h"
#include "processrun/managed_process.h"
#include "processrun/native_observation.h"

namespace kelvara::processrun {

std::vector<std::string> NativeChildEnvironment(const std::vector<std::string>& env) {
  return ChildEnvironment(env.empty() ? RunnerEnvironment() : env);
}

namespace {

// The caller's standard-error destination, as a writer that the
// observation writer follows.
OutputWriter CallerStderr(const CommandStream& stream) {
  switch (stream.kind) {
    case CommandStream::Kind::kWriter:
      return stream.writer;
    case CommandStream::Kind::kDescriptor: {
      // The lambda copies the number and not the stream, which RunNativeCommand overwrites right
      // afterwards. The descriptor has to stay open until the run ends.
      const int fd = stream.fd;
      return [fd](std::string_view chunk) { return platform::WriteAll(fd, chunk); };
    }
    case CommandStream::Kind::kNull:
    case CommandStream::Kind::kPipe:
    case CommandStream::Kind::kStdout:
      break;
  }
  return nullptr;
}

}  // namespace

NativeRunResult RunNativeCommand(Command& cmd, std::string_view observation_dir,
                                 const std::function<base::Status(int pid)>& on_start) {
  if (base::Status valid = ValidateManagedCommand(&cmd); !valid) return {std::nullopt, valid.error()};

  auto writer = std::make_shared<NativeObservationWriter>(std::string(observation_dir),
                                                          base::Time::Now());
  cmd.env = NativeChildEnvironment(cmd.env.value_or(std::vector<std::string>{}));
  OutputWriter caller = CallerStderr(cmd.stderr_stream);
  cmd.stderr_stream = CommandStream::Writer([caller, writer](std::string_view chunk) -> base::Status {
    // The caller comes first: if its write fails, the chunk does not reach the record.
    if (caller) KV_RETURN_IF_ERROR(caller(chunk));
    return writer->Write(chunk);
  });
  if (cmd.wait_delay <= base::Duration()) cmd.wait_delay = kManagedWaitDelay;
  // Signals are not forwarded: the child shares our process group and the
  // terminal's signals reach it directly.

  if (base::Status started = StartManagedCommand(cmd); !started) {
    (void)writer->Write(started.error().Text());
    std::vector<base::Error> errs{started.error()};
    if (on_start) {
      if (base::Status cb = on_start(0); !cb) errs.push_back(cb.error());
    }
    return {std::nullopt, base::Join(std::move(errs))};
  }
  if (on_start) {
    // Wait after Kill reaps the child and fills the exit state returned here. The run leaves
    // before RecordStart and RecordExit, so the record gets neither pid nor exit.
    if (base::Status cb = on_start(cmd.Pid()); !cb) {
      (void)cmd.Kill();
      (void)cmd.Wait();
      return {cmd.ExitState(), cb.error()};
    }
  }
  writer->RecordStart(cmd.Pid());
  base::Status waited = cmd.Wait();
  // An expired wait delay means that someone still held standard error after the child ended. It
  // is noted in the record and, like a non-zero exit, not returned as an error.
  const bool capture_failed = !waited && base::Is(waited.error(), ErrWaitDelay());
  writer->RecordExit(cmd.ExitState(), capture_failed);
  if (!waited && !capture_failed && !base::As<ExitError>(waited.error())) {
    return {cmd.ExitState(), waited.error()};
  }
  return {cmd.ExitState(), std::nullopt};
}

}  // namespace kelvara::processrun
