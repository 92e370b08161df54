/*
 * Runs the update command against a local HTTP peer that serves made-up releases, with short
 * scripts or plain strings as the executables. The first two tests call the version and path
 * functions directly; the others use a fixture whose temporary folder, configuration and rename
 * function replace the real ones. Each run of the command gets fresh recorded output, so
 * expectations see only the latest run. Files, routes and configuration carry over from step to
 * step within a test, so the order of the steps matters.
 */
#include "cmd/kelvara/update.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json_digest.h"
#include "cmd/kelvara/cli_http_peer.h"
#include "cmd/kelvara/command_output.h"
#include "cmd/kelvara/test_services.h"
#include "platform/file_system.h"
#include "platform/test_util.h"

namespace kelvara::cmd {
namespace {

TEST(ReleaseVersions, PatternAndOrder) {
  struct Case {
    std::string a, b;
    bool newer;
  };
  // Against an unreadable `b`, any readable `a` would be newer, so false in those rows shows that
  // `a` itself was refused. The second row has equal numbers and different revisions, which is not
  // newer.
  const Case cases[] = {
      {"26.12.9809-0000000", "26.12.9808-6ac4a1f", true},
      {"26.12.9808-0000000", "26.12.9808-6ac4a1f", false},
      {"27.1.0-abcdef0", "26.12.99999-abcdef0", true},
      {"26.12.09-abcdef0", "1.0.0", false},
      {"26.13.1-abcdef0", "x", false},
      {"26.0.1-abcdef0", "x", false},
      {"26.1.100000-abcdef0", "x", false},
      {"26.1.1-ABCDEF0", "x", false},
      {"26.1.1-abcdef", "x", false},
      {"26.1.0-abcdef0", "dev", true},
      {"2026.1.1-abcdef0", "x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ReleaseNewer(c.a, c.b), c.newer) << c.a << " " << c.b;
  EXPECT_EQ(ReleaseTimeOf("26.12.9808-6ac4a1f"), (ReleaseTime{26, 12, 9808}));
}

TEST(KeptCopyPath, AddsExeOnlyOnWindows) {
  EXPECT_EQ(KeptCopyPath("windows", "C:\\bin\\kelvara"), "C:\\bin\\kelvara.exe");
  // Case is ignored only for the comparison; the path comes back as it was written.
  EXPECT_EQ(KeptCopyPath("windows", "C:\\bin\\kelvara.EXE"), "C:\\bin\\kelvara.EXE");
  EXPECT_EQ(KeptCopyPath("windows", "C:\\v1.2\\kelvara"), "C:\\v1.2\\kelvara.exe");
  EXPECT_EQ(KeptCopyPath("linux", "/opt/kelvara"), "/opt/kelvara");
}

// Prints the line CopyVersion looks for, so a copy installed with mode 0755 can really be run and
// asked for its version.
std::string VersionScript(std::string_view version) {
  return "#!/bin/sh\necho 'kelvara " + std::string(version) + "'\n";
}

// Holds one installed executable, the peer's releases and the configuration that joins them. The
// configuration's functions capture `this` and read the members when called, so a test can change
// own_ or fail_renames_ between runs.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips, rather than fails, on a machine where the peer can't run.
    if (const std::string why = cmdtest::HTTPPeer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    server_ = peer_.Start();
    ASSERT_FALSE(server_.empty());
    own_ = dir_ / "bin/kelvara";
    ASSERT_TRUE(fs_.MkdirAll(dir_ / "bin", 0755));
    ASSERT_TRUE(fs_.WriteFile(own_, VersionScript("26.12.9808-6ac4a1f"), 0755));
    config_.release_base = server_ + "/cli";
    // Set apart from the script in own_: the command takes its own version from here and never
    // runs own_ to learn it.
    config_.own_version = "26.12.9808-6ac4a1f";
    config_.executable_path = [this]() -> base::Result<std::string> { return own_; };
    config_.rename = [this](std::string_view from, std::string_view to) -> base::Status {
      renames_.push_back(std::string(from) + " -> " + std::string(to));
      // Fails the next fail_renames_ calls and then renames for real, so the count decides how far
      // ReplaceAside gets.
      if (fail_renames_ > 0) {
        --fail_renames_;
        return base::Unexpected("rename: access is denied");
      }
      return fs_.Rename(from, to);
    };
  }

  // Publishes `version` with `asset` as this platform's executable.
  void Release(const std::string& version, const std::string& asset,
               std::string sums = "") {
    // Replacing the route lets a later Release in the same test take over as the current one.
    peer_.Route(cmdtest::PeerRoute{.path = "/cli/current/manifest.json",
                                   .body = R"({"version":")" + version + R"("})", .replace = true});
    // Without given sums, writes the correct line: digest, two spaces, asset name.
    if (sums.empty()) sums = base::Sha256Hex(asset) + "  " + ReleaseAssetName() + "\n";
    peer_.Route(cmdtest::PeerRoute{.path = "/cli/" + version + "/SHA256SUMS", .body = sums,
                                   .replace = true});
    peer_.Route(cmdtest::PeerRoute{.path = "/cli/" + version + "/" + ReleaseAssetName(),
                                   .body_base64 = base::Base64StdEncode(asset), .replace = true});
  }

  int Update(const Words& words) {
    io_ = cmdtest::RecordedStdio();
    return KelvaraUpdateExit(words, io_.stdio(), config_);
  }

  // The fallback text turns a missing file into a readable mismatch.
  std::string Read(const std::string& path) { return fs_.ReadFile(path).value_or("<missing>"); }
  std::vector<std::string> BinEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs_.ReadDir(dir_ / "bin").value_or(std::vector<platform::DirEntry>{})) {
      names.push_back(e.name);
    }
    return names;
  }

  cmdtest::HTTPPeer peer_;
  std::string server_;
  platform::TempFolder dir_;
  platform::FileSystem& fs_ = platform::DefaultFileSystem();
  std::string own_;
  UpdateConfig config_;
  cmdtest::RecordedStdio io_;
  std::vector<std::string> renames_;
  int fail_renames_ = 0;
};

TEST_F(UpdateTest, ReplacesItselfWithANewerRelease) {
  const std::string next = VersionScript("26.12.9809-1111111");
  Release("26.12.9809-1111111", next);
  ASSERT_EQ(Update({"--json"}), 0) << io_.out->Text() << io_.err->Text();
  // The keys are expected in name order, although the command passes the version before the path.
  EXPECT_EQ(io_.out->Text(), R"({"event":"updated","path":")" + own_ +
                                 R"(","version":"26.12.9809-1111111"})" "\n");
  EXPECT_EQ(Read(own_), next);
  // A single entry shows that neither the temporary file nor a set-aside copy was left behind.
  EXPECT_EQ(BinEntries(), std::vector<std::string>{"kelvara"});

  // Same year, month and build as the release but another revision, so nothing is newer.
  config_.own_version = "26.12.9809-2222222";
  ASSERT_EQ(Update({}), 0);
  EXPECT_EQ(io_.out->Text(), "kelvara 26.12.9809-2222222 is the latest release.\n");
}

TEST_F(UpdateTest, SetsTheRunningFileAsideWhenItCannotBeReplaced) {
  Release("26.12.9809-1111111", "new one");
  // Only the direct rename fails; setting the target aside and moving the new file in then
  // succeed.
  fail_renames_ = 1;
  ASSERT_EQ(Update({}), 0) << io_.err->Text();
  EXPECT_EQ(io_.out->Text(), "Updated kelvara from 26.12.9808-6ac4a1f to 26.12.9809-1111111.\n");
  std::vector<std::string> entries = BinEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], "kelvara");
  EXPECT_TRUE(entries[1].starts_with("kelvara.") && entries[1].ends_with(".old")) << entries[1];
  EXPECT_EQ(Read(dir_ / ("bin/" + entries[1])), VersionScript("26.12.9808-6ac4a1f"));

  Release("26.12.9810-1111111", "newer one");
  ASSERT_EQ(Update({}), 0) << io_.err->Text();
  // The copy set aside by the first update is cleared at the start of this one, whose direct
  // rename succeeds and so leaves no new copy.
  EXPECT_EQ(BinEntries(), std::vector<std::string>{"kelvara"});
  EXPECT_EQ(Read(own_), "newer one");

  // Both renames fail: the running file is put back.
  Release("26.12.9811-1111111", "newest");
  // The direct rename uses up the first failure and setting the target aside the second, so
  // ReplaceAside returns with the target still in its place.
  fail_renames_ = 2;
  EXPECT_EQ(Update({}), 1);
  EXPECT_EQ(Read(own_), "newer one");
  // A rename error is not a CommandFailure, so the command wraps it with the path and the download
  // address.
  EXPECT_TRUE(io_.err->Text().starts_with("kelvara cannot replace itself at " + own_ +
                                          ": rename: access is denied. Download it from " +
                                          server_ + "/cli/current/."))
      << io_.err->Text();
  EXPECT_EQ(BinEntries(), std::vector<std::string>{"kelvara"});
}

TEST_F(UpdateTest, BrokenReleasesReplaceNothing) {
  struct Case {
    std::string sums;  // empty: the right one
    std::string manifest;
    std::string code;
  };
  const std::string asset = "payload";
  const std::string digest = base::Sha256Hex(asset);
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // In turn: a wrong digest, a line with a third field, a list for another platform only, a
  // version off the pattern, a manifest of more than 70 KiB against the 64 KiB limit, and JSON
  // that is not an object.
  const Case cases[] = {
      {std::string(64, '0') + "  " + ReleaseAssetName() + "\n", "", "checksum_mismatch"},
      {digest + " " + ReleaseAssetName() + " extra\n", "", "release_incomplete"},
      {digest + "  kelvara-plan9-386\n", "", "release_incomplete"},
      {"", R"({"version":"latest"})", "release_invalid"},
      {"", R"({"version":")" + std::string(70 << 10, 'x') + R"("})", "release_invalid"},
      {"", "[]", "release_invalid"},
  };
  for (const Case& c : cases) {
    Release("26.12.9809-1111111", asset, c.sums);
    // Has to follow Release, which has just routed a valid manifest to the same path.
    if (!c.manifest.empty()) {
      peer_.Route(cmdtest::PeerRoute{.path = "/cli/current/manifest.json", .body = c.manifest,
                                     .replace = true});
    }
    EXPECT_EQ(Update({"--json"}), 1);
    EXPECT_NE(io_.out->Text().find(R"({"code":")" + c.code + R"(","event":"error")"),
              std::string::npos)
        << io_.out->Text();
    // Each failure must leave the old executable and the folder's contents exactly as they were.
    EXPECT_EQ(Read(own_), VersionScript("26.12.9808-6ac4a1f"));
    EXPECT_EQ(BinEntries(), std::vector<std::string>{"kelvara"});
  }
  // An upper-case digest matches; of two matching lines the last counts.
  Release("26.12.9809-1111111", asset,
          std::string(64, '0') + " " + ReleaseAssetName() + "\n" + upper + "\t" + ReleaseAssetName());
  // The matching line also uses a tab and has no final newline, so this covers the field splitting
  // and the end of the list as well.
  EXPECT_EQ(Update({}), 0) << io_.err->Text();
  EXPECT_EQ(Read(own_), asset);
}

TEST_F(UpdateTest, AppBundleAndUnreachableServer) {
  Release("26.12.9809-1111111", "x");
  // No file exists there: the links can't be resolved, the path is used as given, and the refusal
  // comes before any download.
  own_ = dir_ / "Kelvara.app/Contents/MacOS/kelvara";
  EXPECT_EQ(Update({}), 1);
  EXPECT_EQ(io_.err->Text(),
            "This kelvara belongs to the kelvara app, which keeps its own copy up to date.\n");

  // The path is still inside the bundle, but the failed check is reported first.
  config_.release_base = server_ + "/missing";
  EXPECT_EQ(Update({}), 1);
  EXPECT_EQ(io_.err->Text(), "kelvara could not check for a newer release: " + server_ +
                                 "/missing/current/manifest.json answered HTTP 404.\n");
  // An extra argument and a --to without its value both end with 2, before any request.
  EXPECT_EQ(Update({"stray"}), 2);
  EXPECT_EQ(Update({"--to"}), 2);
}

TEST_F(UpdateTest, KeepsACopyWithTo) {
  const std::string kept = dir_ / "kept/kelvara";
  Release("26.12.9810-1111111", VersionScript("26.12.9810-1111111"));

  // This executable is older than the latest: the copy is made.
  ASSERT_EQ(Update({"--to", kept}), 0) << io_.err->Text();
  EXPECT_EQ(io_.out->Text(), "Kept kelvara 26.12.9810-1111111 at " + kept + ".\nRun " + kept +
                                 " (kelvara 26.12.9810-1111111).\n");
  EXPECT_EQ(Read(own_), VersionScript("26.12.9808-6ac4a1f"));

  // The copy is as new as the latest: nothing is downloaded.
  ASSERT_EQ(Update({"--json", "--to", kept}), 0);
  EXPECT_EQ(io_.out->Text(), R"({"event":"use","path":")" + kept +
                                 R"(","version":"26.12.9810-1111111"})" "\n");

  // This executable is the newest: it is named.
  config_.own_version = "26.12.9811-2222222";
  // 26.12.9811 beats both the kept copy and the latest release, 26.12.9810, so the command names
  // itself and leaves the copy alone.
  ASSERT_EQ(Update({"--to", kept}), 0);
  EXPECT_EQ(io_.out->Text(), "Run " + own_ + " (kelvara 26.12.9811-2222222).\n");

  // Unreachable releases warn; the newer kept copy is still named.
  config_.own_version = "26.12.9808-6ac4a1f";
  config_.release_base = "http://127.0.0.1:1/cli";
  // Still 0: with --to, an unreachable server is a warning on the error stream.
  ASSERT_EQ(Update({"--to", kept}), 0);
  EXPECT_TRUE(io_.err->Text().starts_with("kelvara could not check for a newer release: "))
      << io_.err->Text();
  EXPECT_EQ(io_.out->Text(), "Run " + kept + " (kelvara 26.12.9810-1111111).\n");
}

TEST_F(UpdateTest, NoticeOnlyForReleaseBuilds) {
  Release("26.12.9809-1111111", "x");
  EXPECT_EQ(UpdateNotice(base::Context::Background(), config_), "26.12.9809-1111111");
  EXPECT_EQ(peer_.NextRequest().Find("url")->AsString(), "/cli/current/manifest.json");

  config_.own_version = "dev";
  // Returns before asking the server, so this call adds nothing to the peer's list of requests.
  EXPECT_EQ(UpdateNotice(base::Context::Background(), config_), "");
  config_.own_version = "26.12.9809-1111111";
  // Asks the server, but an equal version is not newer and gives no notice.
  EXPECT_EQ(UpdateNotice(base::Context::Background(), config_), "");
  // The one request after the first is the release build's.
  EXPECT_EQ(peer_.NextRequest().Find("url")->AsString(), "/cli/current/manifest.json");
  config_.release_base = "http://127.0.0.1:1/cli";
  // A failed connection looks the same to the caller as having nothing to mention.
  EXPECT_EQ(UpdateNotice(base::Context::Background(), config_), "");
}

}  // namespace
}  // namespace kelvara::cmd
