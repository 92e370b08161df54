// `kelvara runner serve` short of threads: a process limit, an engine that
// stops reading and a burst of requests, each of whose answers must wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "blackbox/harness.h"
#include "platform/file_system.h"
#include "platform/websocket_client_test_peer.h"
#include "runner/engine_emulator_testing.h"

namespace kelvara::blackbox {
namespace {

using runner::EngineEmulator;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPrlimit = "/usr/bin/prlimit";
constexpr const char* kSetpriv = "/usr/bin/setpriv";
// A user of its own, so that no other process counts against its limit.
constexpr const char* kUser = "59764";

// Asked before any test starts a child (see runner_serve_test.cpp).
const std::string kPeersUnavailable = platform::TestPeer::Unavailable();

TEST(ThreadLimit, StalledEngineAndABurstUnderAProcessLimit) {
  if (!kPeersUnavailable.empty()) GTEST_SKIP() << kPeersUnavailable;
  for (const char* tool : {kPrlimit, kSetpriv}) {
    if (!platform::DefaultFileSystem().Stat(tool)) GTEST_SKIP() << tool << " is missing";
  }
  if (RunKelvara({"-u"}, {.executable = "/usr/bin/id"}).out != "0\n") {
    GTEST_SKIP() << "running the runner as another user needs root";
  }
  // A checkout below a private folder keeps the other user from the executable.
  if (RunKelvara({std::string("--reuid=") + kUser, "--", "/usr/bin/test", "-r", KelvaraPath()},
                 {.executable = kSetpriv}).status != 0) {
    GTEST_SKIP() << "the other user cannot read " << KelvaraPath();
  }
  TempDir home;
  ASSERT_TRUE(platform::DefaultFileSystem().Chmod(home.path(), 0777));

  EngineEmulator engine;
  ASSERT_TRUE(engine.Start({"--no-deflate"}));  // the answers cost no compressing
  // A limit of 64 processes for the user: far fewer threads than requests.
  const std::vector<std::string> launcher = {kPrlimit, "--nproc=64:64", "--", kSetpriv,
                                             std::string("--reuid=") + kUser,
                                             std::string("--regid=") + kUser, "--clear-groups", "--"};
  BackgroundKelvara kelvara({"runner", "serve", "--engine-url", engine.URL(), "--runner-id", "runner-1"},
                            {}, home.path(), launcher);
  ASSERT_TRUE(kelvara.WaitForStderr("stage=ready outcome=completed", 1)) << kelvara.Stderr();

  // 150 answers of 128 KiB each fill the socket buffers long before the
  // last one, so the request tasks block on their answers.
  engine.Cmd(R"({"cmd":"pause"})");
  const auto burst = std::chrono::steady_clock::now();
  engine.Cmd(R"({"cmd":"requests","count":150,"method":"runner/clock","params":{},"id_bytes":131072})");

  auto status = kelvara.Wait();
  ASSERT_TRUE(status) << kelvara.Stderr();
  EXPECT_TRUE(status->Success()) << status->String() << "\n" << kelvara.Stderr();
  EXPECT_GE(std::chrono::steady_clock::now() - burst, std::chrono::seconds(5));
  EXPECT_THAT(kelvara.Stderr(), HasSubstr("i/o timeout"));
  EXPECT_THAT(kelvara.Stderr(), Not(HasSubstr("terminate")));
}

}  // namespace
}  // namespace kelvara::blackbox
