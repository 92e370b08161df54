/*
 * Checks the table text directly, then runs the whole command against a local HTTP peer that plays
 * the server. SetUp saves an enrollment naming the peer in a temporary folder, Answer sets what
 * the peer replies, and Run executes the command with recorded output. Answer has to come before a
 * run that gets as far as the request.
 */
#include "cmd/kelvara/runner_folders.h"

#include <gtest/gtest.h>

#include "cmd/kelvara/cli_http_peer.h"
#include "cmd/kelvara/test_services.h"
#include "device/enrollment.h"
#include "platform/test_util.h"

namespace kelvara::cmd {
namespace {

// Both ids are fixed because FoldersSentence does not read them.
ListedFolder Row(std::string path, bool online, std::optional<std::string> served_by) {
  return ListedFolder{.project_id = "p", .workspace_id = "w", .path = std::move(path), .online = online,
                      .served_by = std::move(served_by)};
}

TEST(FoldersSentenceTest, Rows) {
  EXPECT_EQ(FoldersSentence({}), "This machine serves no folder yet. Run kelvara runner start in one.\n");
  // The longest path has 12 characters, so "/b" gets 10 spaces of padding and 3 of separation. The
  // last row has a served_by value yet reads offline, since `online` is looked at first.
  EXPECT_EQ(FoldersSentence({Row("/a/long/path", true, "app"), Row("/b", true, std::nullopt),
                             Row("/c/x", false, "terminal")}),
            "/a/long/path   served by the kelvara app\n"
            "/b             served from a terminal\n"
            "/c/x           offline\n");
  // The column is the longest path's bytes; padding counts characters.
  EXPECT_EQ(FoldersSentence({Row("/é", false, std::nullopt), Row("/abcd", false, std::nullopt)}),
            "/é      offline\n"
            "/abcd   offline\n");
}

class RunnerFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Where the peer cannot run, the tests are skipped rather than failed.
    if (const std::string why = cmdtest::HTTPPeer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    server_ = peer_.Start();
    ASSERT_FALSE(server_.empty());
    // Only the folder is replaced; `http` stays null, so the command makes its own client and
    // sends real requests to the peer.
    deps_.device_folder = [this]() -> base::Result<std::string> { return folder_.path(); };
    ASSERT_TRUE(device::SaveEnrollment(folder_.path(), {.server = server_, .device_id = "dev1", .device_name = "", .account_name = ""}).has_value());
  }
  int Run(Words words) {
    return KelvaraRunnerFoldersExit(base::Context::Background(), words, io_.stdio(), deps_);
  }
  void Answer(int status, std::string body) {
    // `replace` lets a test call Answer again for the same path, as the loop over unusable bodies
    // does.
    peer_.Route(cmdtest::PeerRoute{.method = "GET", .path = "/api/devices/dev1/folders", .status = status,
                                   .body = std::move(body), .replace = true});
  }

  cmdtest::HTTPPeer peer_;
  std::string server_;
  platform::TempFolder folder_;
  RunnerFoldersDeps deps_;
  cmdtest::RecordedStdio io_;
};

TEST_F(RunnerFoldersTest, ListsTheRowsAsReceived) {
  Answer(200, R"({"device_id":"dev1","folders":[{"project_id":"p1","workspace_id":"w1","path":"/srv/a","online":true,"served_by":null}]})");
  EXPECT_EQ(Run({"--json"}), 0);
  // Keys come out in alphabetical order, not in the order RowValue lists them.
  EXPECT_EQ(io_.out->Text(),
            R"({"device_id":"dev1","event":"folders","folders":[{"online":true,"path":"/srv/a","project_id":"p1","served_by":null,"workspace_id":"w1"}]})"
            "\n");
  const base::JsonValue request = peer_.NextRequest();
  EXPECT_EQ(request.Find("method")->AsString(), "GET");
  EXPECT_EQ(request.Find("body")->AsString(), "");
}

TEST_F(RunnerFoldersTest, EmptyListAndUnusableAnswers) {
  Answer(200, R"({"device_id":"dev1","folders":[]})");
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(io_.out->Text(), "This machine serves no folder yet. Run kelvara runner start in one.\n");
  // Each body arrives with status 200, so only the decoding and the check after it can refuse it.
  for (std::string body : {R"({"device_id":"dev1"})", R"({"device_id":"dev1","folders":null})",
                           R"({"device_id":"","folders":[]})", "not json"}) {
    Answer(200, body);
    // A fresh recorder keeps one body's error text out of the next comparison.
    cmdtest::RecordedStdio io;
    EXPECT_EQ(KelvaraRunnerFoldersExit(base::Context::Background(), {}, io.stdio(), deps_), 1) << body;
    EXPECT_EQ(io.err->Text(), "kelvara answered with something other than this machine's folders.\n") << body;
  }
}

TEST_F(RunnerFoldersTest, RefusalsAndUsage) {
  Answer(401, R"({"message":"Log in again."})");
  EXPECT_EQ(Run({"--json"}), 1);
  // With --json the failure is an event on standard output, and its message is the one the server
  // sent.
  EXPECT_EQ(io_.out->Text(), R"({"code":"not_enrolled","event":"error","message":"Log in again."})" "\n");
  cmdtest::RecordedStdio io;
  EXPECT_EQ(KelvaraRunnerFoldersExit(base::Context::Background(), {"/some/folder"}, io.stdio(), deps_), 2);
  EXPECT_EQ(io.out->Text(), "");
  EXPECT_EQ(io.err->Text(), "");
  // The recorder can be reused because the run before it wrote nothing. SetUp enrolled the machine
  // with the peer, so naming another server is refused.
  EXPECT_EQ(KelvaraRunnerFoldersExit(base::Context::Background(), {"--server", "https://other.test"}, io.stdio(), deps_), 1);
  EXPECT_TRUE(io.err->Text().starts_with("This machine is enrolled with ")) << io.err->Text();
}

}  // namespace
}  // namespace kelvara::cmd
