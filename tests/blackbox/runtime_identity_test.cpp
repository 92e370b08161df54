// The runner's version line names the SHA-256 of the very file that runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "blackbox/harness.h"
#include "build_info.h"
#include "platform/file_system.h"

namespace kelvara::blackbox {
namespace {

using ::testing::HasSubstr;

// Runs `runner --version` and compares the whole of stdout with a line built here from the build's
// version and commit and a SHA-256 that the test takes from the executable file. One test runs a
// copy, changes it and runs it again, which shows that the hash is read from the file and not
// fixed at build time.
std::string VersionLine(const std::string& sha256) {
  return std::string("kelvara runner version=") + buildinfo::kVersion +
         " commit=" + buildinfo::kCommit + " bundle=" + sha256 +
         " startup_contract=runner-startup-v1"
         " projection_contract=provider-credential-projection-v1\n";
}

TEST(RuntimeIdentity, VersionLineNamesTheExecutablesSha256) {
  const RunResult r = RunKelvara({"runner", "--version"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, VersionLine(FileSha256Hex(KelvaraPath())));
  EXPECT_EQ(r.err, "");
}

TEST(RuntimeIdentity, ChangedExecutableChangesTheBundle) {
  TempDir dir;
  platform::FileSystem& fs = platform::DefaultFileSystem();
  const std::string copy = dir / "kelvara";
  std::string bytes = ReadFile(KelvaraPath());
  ASSERT_TRUE(fs.WriteFile(copy, bytes, 0755));
  const RunResult before = RunKelvara({"runner", "--version"}, {.executable = copy});
  EXPECT_EQ(before.status, 0);
  EXPECT_EQ(before.out, VersionLine(FileSha256Hex(copy)));

  // A byte past the end of the image changes the file, not the program.
  bytes.push_back('\0');
  // The longer image is written under another name and then renamed over the copy, so the path
  // never holds a half-written executable.
  ASSERT_TRUE(fs.WriteFile(copy + ".new", bytes, 0755));
  ASSERT_TRUE(fs.Rename(copy + ".new", copy));
  const RunResult after = RunKelvara({"runner", "--version"}, {.executable = copy});
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.out, VersionLine(FileSha256Hex(copy)));
  // Makes sure the two runs really named different hashes.
  EXPECT_NE(after.out, before.out);
}

TEST(RuntimeIdentity, VersionRunsInsideTheRunnerLogging) {
  TempDir home;
  const std::string log = home / "runner.jsonl";
  const RunResult r = RunKelvara({"runner", "--version"},
                          {.env = {"KELVARA_RUNNER_LOG_PATH=" + log}, .home = home.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, VersionLine(FileSha256Hex(KelvaraPath())));
  // With a log path set the start-up notice goes to stderr, where the first test expects nothing,
  // while stdout must still hold the version line alone.
  EXPECT_THAT(r.err, HasSubstr("runner structured logging initialized"));
  EXPECT_THAT(ReadFile(log), HasSubstr("\"service\":\"kelvara-runner\""));
}

}  // namespace
}  // namespace kelvara::blackbox
