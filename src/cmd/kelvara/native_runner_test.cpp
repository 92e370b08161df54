/*
 * Runs a real shell through the runner that DefaultServices supplies, and checks the environment
 * filter, the copied streams, the exit state and the observation record. A second run checks how a
 * program that cannot be started is reported.
 */
#include "cmd/kelvara/native_runner.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "cmd/kelvara/services.h"
#include "cmd/kelvara/test_services.h"
#include "platform/test_util.h"
#include "processrun/native_observation.h"

namespace kelvara::cmd {
namespace {

// A reader over fixed bytes.
class TextReader final : public Reader {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    // Hands out what fits and then zero at the end of the text: "hello\n" gives 6 in a large
    // buffer, then 0, which stops the runner's input copy.
    const std::size_t n = std::min(buf.size(), text_.size() - at_);
    text_.copy(buf.data(), n, at_);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

// The entry's own services run the native program and keep its record.
TEST(ProcessNativeRunner, RunsTheProgramWithItsStreamsAndRecordsIt) {
  platform::TempFolder dir;
  cmdtest::RecordedStdio io;
  const std::shared_ptr<const NativeRunner> runner = DefaultServices().native_runner;
  const std::vector<std::string> env =
      runner->ChildEnvironment({"PATH=/usr/bin:/bin", "KELVARA_NATIVE_PROVIDER=codex", "KELVARA_RUNNER_TOKEN=t"});
  // Both KELVARA_ variables are dropped and PATH is kept, which is why the script prints "none"
  // below.
  EXPECT_EQ(env, std::vector<std::string>{"PATH=/usr/bin:/bin"});
  // None of these streams is the process's own, so the run takes the pipe and writer paths rather
  // than sharing descriptors.
  NativeCommand command{.path = "/bin/sh",
                        .args = {"-c", "read line; echo \"got $line ${KELVARA_NATIVE_PROVIDER-none}\"; "
                                       "echo ENOENT >&2; exit 3"},
                        .env = env,
                        .stdio = Stdio{std::make_shared<TextReader>("hello\n"), io.out, io.err}};
  auto state = runner->RunNativeCommand(command, dir.path());
  ASSERT_TRUE(state) << state.error().Text();
  ASSERT_TRUE(state->has_value());
  // Exit status 3 arrives as a value, not as an error.
  EXPECT_EQ((*state)->code, 3);
  EXPECT_EQ(io.out->Text(), "got hello none\n");
  EXPECT_EQ(io.err->Text(), "ENOENT\n");
  processrun::ProcessObservation o = processrun::ReadNativeObservation(dir.path());
  EXPECT_EQ(o.exit_code, 3);
  // The excerpt lacks the newline that the stderr copy above keeps.
  EXPECT_EQ(o.stderr_excerpt.text, "ENOENT");

  // A program that cannot start is an error result, with the system's reason in the text. The
  // empty directory asks for no record.
  command.path = "/nonexistent/codex";
  state = runner->RunNativeCommand(command, "");
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().Text(), "fork/exec /nonexistent/codex: no such file or directory");
}

}  // namespace
}  // namespace kelvara::cmd
