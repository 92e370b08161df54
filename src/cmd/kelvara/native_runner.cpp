/*
 * Runs a native command through the process layer, choosing for each standard stream between
 * nothing, the process's own descriptor and a copy. Output copies go through a writer callback;
 * input copies need a thread, started once the child exists and joined before the result is
 * returned. The choice rests on comparing the command's stream pointers with those of
 * ProcessStdio().
 */
#include "cmd/kelvara/native_runner.h"

#include <array>
#include <functional>
#include <thread>

#include "platform/fd.h"
#include "processrun/command.h"
#include "processrun/native_command.h"

namespace kelvara::cmd {
namespace {

constexpr int kStdinFd = 0;
constexpr int kStdoutFd = 1;
constexpr int kStderrFd = 2;

// The process's own stream is handed over as its descriptor, so the native
// program shares the terminal; another writer gets the output copied.
processrun::CommandStream OutputStream(const std::shared_ptr<logging::Writer>& w,
                                       const std::shared_ptr<logging::Writer>& own, int own_fd) {
  if (w == nullptr) return processrun::CommandStream::Null();
  // Identity of the shared pointer decides, not the kind of writer: a different writer object gets
  // copies even if it ends at the same terminal.
  if (w == own) return processrun::CommandStream::Descriptor(own_fd);
  // Capturing w by value keeps the writer alive as long as the callback.
  return processrun::CommandStream::Writer([w](std::string_view chunk) { return WriteString(w, chunk); });
}

// Copies a reader into the child's standard input until either ends.
void CopyInput(Reader& in, platform::Fd pipe) {
  // Input moves in pieces of at most 32768 bytes.
  std::array<char, 32 * 1024> buf;
  for (;;) {
    base::Result<std::size_t> n = in.Read(buf);
    // A read error and a read of zero bytes both end the copy, and neither is reported to the
    // caller.
    if (!n || *n == 0) break;
    // A child may exit before reading its input. With SIGPIPE ignored, as the one-argument
    // MainExit arranges, that write fails and the loop ends instead of the process.
    if (!platform::WriteAll(pipe.Get(), std::string_view(buf.data(), *n))) break;
  }
}

// The native command runner of the process layer, on the entry's streams.
class ProcessRunner final : public NativeRunner {
 public:
  std::vector<std::string> ChildEnvironment(const std::vector<std::string>& env) const override {
    return processrun::NativeChildEnvironment(env);
  }

  base::Result<std::optional<platform::ExitStatus>> RunNativeCommand(
      const NativeCommand& command, std::string_view observation_dir) const override {
    const Stdio own = ProcessStdio();
    processrun::Command cmd;
    cmd.path = command.path;
    // NativeCommand leaves out argv[0], so the path is put there: "/bin/sh" with {"-c", "x"}
    // becomes {"/bin/sh", "-c", "x"}.
    cmd.args = {command.path};
    cmd.args.insert(cmd.args.end(), command.args.begin(), command.args.end());
    cmd.env = command.env;
    cmd.stdout_stream = OutputStream(command.stdio.out, own.out, kStdoutFd);
    cmd.stderr_stream = OutputStream(command.stdio.err, own.err, kStderrFd);
    const std::shared_ptr<Reader>& in = command.stdio.in;
    std::thread copier;
    std::function<base::Status(int)> on_start;
    if (in == nullptr) {
      cmd.stdin_stream = processrun::CommandStream::Null();
    } else if (in == own.in) {
      cmd.stdin_stream = processrun::CommandStream::Descriptor(kStdinFd);
    } else {
      cmd.stdin_stream = processrun::CommandStream::Pipe();
      // The lambda holds cmd, copier and in by reference, which works because they outlive the
      // RunNativeCommand call below. A pid of 0 starts no copier and leaves the pipe where it is.
      on_start = [&](int pid) {
        if (pid != 0) copier = std::thread(CopyInput, std::ref(*in), cmd.TakeStdinPipe());
        return base::Ok();
      };
    }
    processrun::NativeRunResult result = processrun::RunNativeCommand(cmd, observation_dir, on_start);
    // Joined before either return, since destroying a joinable std::thread ends the program. The
    // copier also reads through a reference to the command's reader.
    if (copier.joinable()) copier.join();
    if (result.error) return base::Unexpected(*result.error);
    return result.state;
  }
};

}  // namespace

std::shared_ptr<const NativeRunner> ProcessNativeRunner() {
  // The runner has no fields, so one shared instance serves every caller.
  static const auto runner = std::make_shared<const ProcessRunner>();
  return runner;
}

}  // namespace kelvara::cmd
