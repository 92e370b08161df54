/*
 * Checks the environment filter, PATH lookup, digest parsing and unpacking on small made-up
 * inputs, then whole installs against a local file server. PinnedNodeTest serves a tiny archive as
 * the pinned Node.js, with a PATH that offers none. ToolchainResolveTest runs the machine's real
 * node against npm scripts that only print a version. Tests that need the server are skipped when
 * it cannot be used, and those of the second fixture also when the machine has no node.
 */
#include "agentprograms/toolchain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentprograms/installer.h"
#include "agentprograms/installer_testing.h"
#include "base/base64.h"

namespace kelvara::agentprograms {
namespace {

using ::testing::HasSubstr;
using testing::CodeOf;
using testing::FileServer;
using testing::MakeArchive;
using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;
using Kind = internal::Hasher::Kind;

// "Path" and "https_proxy" show that names match in any case and keep their spelling. "HOME ="
// fails because its name ends in a space, and "NOEQUALS" because it has no name at all.
TEST(InstallEnvironmentTest, KeepsOnlyWhatInstallsMaySee) {
  const std::vector<std::string> env = {
      "Path=/bin",          "HOME=/h",           "npm_config_registry=http://r", "LC_ALL=C",
      "SECRET_TOKEN=x",     "HOME =/spaced",     "NOEQUALS",                     "https_proxy=http://p",
      "ANTHROPIC_API_KEY=k", "PROGRAMFILES(X86)=c",
  };
  EXPECT_EQ(InstallEnvironment(env),
            (std::vector<std::string>{"Path=/bin", "HOME=/h", "npm_config_registry=http://r", "LC_ALL=C",
                                      "https_proxy=http://p", "PROGRAMFILES(X86)=c"}));
}

// "11" has no dot and is read whole. "1a.0" gives 0 and not 1, because the entire part before the
// dot must be a number.
TEST(ToolchainTest, NPMMajorReadsTheLeadingNumber) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"10.9.2", 10}, {"9.8.1", 9}, {"11", 11}, {"v10.0.0", 0}, {"", 0}, {"x.1", 0}, {"1a.0", 0}};
  for (const auto& [text, want] : cases) EXPECT_EQ(NPMMajor(text), want) << text;
}

TEST(ToolchainTest, SRIDigestWantsSixtyFourBytesOfSHA512) {
  const std::string good = "sha512-" + base::Base64StdEncode(std::string(64, 'x'));
  ASSERT_TRUE(SRIDigest(good));
  EXPECT_EQ(*SRIDigest(good), std::string(64, 'x'));
  EXPECT_EQ(SRIDigest("sha256-abc").error().Text(), "npm integrity \"sha256-abc\" is not sha512");
  // Valid base64 of 63 bytes, so it is the size check that refuses it; "!!" below already fails to
  // decode.
  const std::string short_one = "sha512-" + base::Base64StdEncode(std::string(63, 'x'));
  EXPECT_EQ(SRIDigest(short_one).error().Text(), "npm integrity \"" + short_one + "\" is malformed");
  EXPECT_EQ(SRIDigest("sha512-!!").error().Text(), "npm integrity \"sha512-!!\" is malformed");
}

TEST(ToolchainTest, LookPathOnSkipsRelativeFoldersAndFollowsPATHEXT) {
  TempFolder dir;
  // Neither file in "a" has an execute bit, yet the Windows cases find them: there the extension
  // decides, not the mode.
  WriteFile(dir / "a/node.exe", "", 0644);
  WriteFile(dir / "a/node.cmd", "", 0644);
  WriteFile(dir / "b/node", "", 0644);
  WriteFile(dir / "c/node", "", 0755);
  struct Case {
    bool windows;
    std::vector<std::string> env;
    std::string want;  // "" when not found
  };
  // With PATHEXT=.CMD the lookup takes node.cmd although node.exe lies beside it. With an empty
  // PATHEXT the default list applies, and .exe comes before .cmd in it.
  const std::vector<Case> cases = {
      {false, {"PATH=" + (dir / "b") + ":" + (dir / "c")}, dir / "c/node"},  // b's has no execute bit
      {false, {"PATH=:relative:" + (dir / "c")}, dir / "c/node"},
      {false, {"PATH=" + (dir / "b")}, ""},
      {true, {"path=" + (dir / "a"), "PATHEXT=.CMD"}, dir / "a/node.cmd"},
      {true, {"PATH=" + (dir / "a"), "PATHEXT="}, dir / "a/node.exe"},  // .com first, then .exe
      {true, {"PATH=" + (dir / "c")}, ""},                              // the bare name is no candidate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.front());
    auto got = LookPathOn(c.windows, "node", c.env);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "node is not on PATH");
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ToolchainTest, NodeArchiveMemberFromTarAndZip) {
  TempFolder dir;
  // The names start with "./" while the wanted member does not, and a folder entry comes first, so
  // both the prefix removal and the skipping of other entries are exercised.
  MakeArchive(dir / "node.tgz", "tgz",
              R"([('./node-v1/bin', 'dir', ''), ('./node-v1/bin/node', 'file', 'ELF'), ('node-v1/other', 'file', 'x')])");
  MakeArchive(dir / "node.zip", "zip", R"([('node-v1/node.exe', 'file', 'MZ')])");
  // A link with exactly the wanted name must not count as the program; the search runs to the end
  // and reports the member as absent.
  MakeArchive(dir / "linked.tgz", "tgz", R"([('node-v1/bin/node', 'link', '/bin/sh')])");
  auto tar = NodeArchiveMember(ReadFile(dir / "node.tgz"), "node-v1/bin/node");
  ASSERT_TRUE(tar) << tar.error().Text();
  EXPECT_EQ(*tar, "ELF");
  auto zip = NodeArchiveMember(ReadFile(dir / "node.zip"), "node-v1/node.exe");
  ASSERT_TRUE(zip) << zip.error().Text();
  EXPECT_EQ(*zip, "MZ");
  EXPECT_EQ(NodeArchiveMember(ReadFile(dir / "linked.tgz"), "node-v1/bin/node").error().Text(),
            "the archive holds no node-v1/bin/node");
  EXPECT_FALSE(NodeArchiveMember("not an archive", "x"));
}

TEST(ToolchainTest, ExtractPackageKeepsToPackageFolder) {
  struct Case {
    std::string entries;
    std::string error;  // "" for success
  };
  // The first case has a file whose folder is not listed (package/bin) and a name that needs
  // cleaning. Of the others, "package/a..b" would stay inside the folder, but two dots are refused
  // wherever they stand.
  const std::vector<Case> cases = {
      {R"([('package/lib', 'dir', ''), ('package/bin/npm-cli.js', 'file', 'js'), ('package//lib/./a.js', 'file', 'a')])", ""},
      {R"([('package/../evil', 'file', 'x')])", "npm tarball entry \"package/../evil\" is outside package/"},
      {R"([('other/x', 'file', 'x')])", "npm tarball entry \"other/x\" is outside package/"},
      {R"([('package/a..b', 'file', 'x')])", "npm tarball entry \"package/a..b\" is outside package/"},
      {R"([('package/ln', 'link', '/etc/passwd')])", "npm tarball entry \"package/ln\" is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    TempFolder dir;
    MakeArchive(dir / "t.tgz", "tgz", c.entries);
    auto got = ExtractPackage(ReadFile(dir / "t.tgz"), dir / "out");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(ReadFile(dir / "out/package/bin/npm-cli.js"), "js");
      EXPECT_EQ(ReadFile(dir / "out/package/lib/a.js"), "a");
      // Execute bits in the archive's entry survive the mode mask, which alone would give 0644.
      EXPECT_EQ(platform::DefaultFileSystem().Stat(dir / "out/package/lib/a.js")->Perm(), 0755u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      EXPECT_FALSE(platform::DefaultFileSystem().Stat(dir / "evil"));
    }
  }
}

// The same 10-byte file passes with limit 10 and fails with limit 9, which pins down the boundary
// on both sides.
TEST(ToolchainTest, DownloadLimitedAcceptsExactlyTheLimit) {
  FileServer server;
  if (!server.Skip().empty()) GTEST_SKIP() << server.Skip();
  WriteFile(server.dir() / "ten", "0123456789");
  TempFolder root;
  auto in = NewInstaller(root.path(), {}, logging::Logger());
  const base::Context bg = base::Context::Background();
  EXPECT_EQ(in->DownloadLimited(bg, server.Url("ten"), 10).value_or("<failed>"), "0123456789");
  EXPECT_EQ(in->DownloadLimited(bg, server.Url("ten"), 9).error().Text(),
            "download is larger than the expected 9 bytes");
  EXPECT_EQ(in->DownloadLimited(bg, server.Url("none"), 9).error().Text(), "registry answered 404 Not Found");
}

// An installer whose pinned Node.js for this host is served from `server`.
class PinnedNodeTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the bodies may rely on in_ being set.
  void SetUp() override {
    if (!server_.Skip().empty()) GTEST_SKIP() << server_.Skip();
    MakeArchive(server_.dir() / "node.tgz", "tgz", R"([('node-v9/bin/node', 'file', '#!/bin/sh\necho v9\n')])");
    // Must come before Digest() is used below, since the pinned hash is computed from these bytes.
    archive_ = ReadFile(server_.dir() / "node.tgz");
    // This PATH holds no node, which forces the installer to fall back on the pinned release.
    in_ = NewInstaller(root_.path(), {"PATH=/nonexistent"}, logging::Logger());
    // Keyed by the installer's own platform, so the lookup of the asset succeeds on whichever host
    // runs the test.
    in_->node_bootstrap = {"9.0.0", {{in_->platform.Key(), {server_.Url("node.tgz"), Digest(), "node-v9/bin/node"}}}};
  }
  std::string Digest() const { return testing::Hex(Kind::kSHA256, archive_); }
  // Repeats the naming rule of the code under test: the version, a dash and the first 12 hex
  // digits of the archive's SHA-256.
  std::string PinnedDir() const { return root_ / (".node/9.0.0-" + Digest().substr(0, 12)); }

  FileServer server_;
  TempFolder root_;
  std::string archive_;
  std::unique_ptr<Installer> in_;
};

// Each NextRequest takes one logged download, so the two of them show that the first call and the
// call after the marker was changed both fetched the archive.
TEST_F(PinnedNodeTest, InstallsOnceAndReinstallsAFolderOfAnotherVersion) {
  EXPECT_EQ(in_->Node().error().Text(), "Node.js is not available: node is not on PATH");
  auto node = in_->EnsureNode(base::Context::Background());
  ASSERT_TRUE(node) << node.error().Text();
  EXPECT_EQ(*node, PinnedDir() + "/node");
  EXPECT_THAT(server_.NextRequest(), HasSubstr("/node.tgz 200"));
  EXPECT_EQ(platform::DefaultFileSystem().Stat(*node)->Perm(), 0755u);
  EXPECT_EQ(ReadFile(PinnedDir() + "/.kelvara-program.json"), R"({"version":"9.0.0","sha256":")" + Digest() + "\"}");
  // Once installed, Node() finds the program through its marker, without EnsureNode.
  EXPECT_EQ(in_->Node().value_or(""), *node);

  // Only the version in the marker changes; the program stays in place. That is enough for Node()
  // to reject the folder and for EnsureNode to replace it.
  WriteFile(PinnedDir() + "/.kelvara-program.json", R"({"version":"8.0.0","sha256":")" + Digest() + "\"}");
  EXPECT_FALSE(in_->Node());
  ASSERT_TRUE(in_->EnsureNode(base::Context::Background()));
  EXPECT_THAT(server_.NextRequest(), HasSubstr("/node.tgz 200"));
  EXPECT_TRUE(in_->Node());
}

TEST_F(PinnedNodeTest, RefusesAnArchiveOfAnotherDigest) {
  // Still 64 hex digits, so it passes the shape check, and the mismatch shows only after the
  // download.
  in_->node_bootstrap.assets.begin()->second.sha256 = std::string(64, '0');
  auto node = in_->EnsureNode(base::Context::Background());
  ASSERT_FALSE(node);
  EXPECT_EQ(CodeOf(node.error()), kIntegrityFailed);
  EXPECT_EQ(node.error().Text(), "The Node.js kelvara downloaded to run agent programs did not match its pinned hash.");
  // The install folder must not appear after a refusal, as the rename comes after the digest
  // check.
  EXPECT_FALSE(platform::DefaultFileSystem().Stat(root_ / ".node/9.0.0-000000000000"));

  // Not hex, so this fails before anything is fetched, with a plain message instead of the
  // integrity error.
  in_->node_bootstrap.assets.begin()->second.sha256 = "xyz";
  EXPECT_EQ(in_->EnsureNode(base::Context::Background()).error().Text(),
            "the pinned Node.js 9.0.0 for " + in_->platform.Key() + " has a malformed SHA-256");
  in_->node_bootstrap.assets.clear();
  EXPECT_EQ(in_->EnsureNode(base::Context::Background()).error().Text(),
            "Node.js is not on PATH, and kelvara pins no Node.js for " + in_->platform.Key());
}

// A toolchain whose Node.js is the machine's and whose PATH npm answers
// `version`; the pinned npm's tarball is served from `server`.
class ToolchainResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.Skip().empty()) GTEST_SKIP() << server_.Skip();
    // A real node is needed because the served npm-cli.js is really run.
    auto node = LookPathOn(false, "node", platform::ProcessEnvironment().List());
    if (!node) GTEST_SKIP() << "no node on PATH";
    // A folder of its own with a link to node keeps the machine's npm off the PATH; an npm is
    // there only if a test calls PathNPM.
    ASSERT_TRUE(platform::DefaultFileSystem().Symlink(*node, bin_ / "node"));
    in_ = NewInstaller(root_.path(), {"PATH=" + bin_.path()}, logging::Logger());
    // Comes after NewInstaller, because Serve writes to in_->bootstrap.
    Serve("11.16.0");
  }
  // The pinned version stays 11.16.0 whatever the script prints, and the integrity is taken from
  // the tarball just made. A different `answer` therefore passes the digest check and fails only
  // when the npm is run.
  void Serve(const std::string& answer) {
    MakeArchive(server_.dir() / "npm.tgz", "tgz",
                "[('package/bin/npm-cli.js', 'file', 'console.log(\"" + answer + "\")')]");
    const std::string tarball = ReadFile(server_.dir() / "npm.tgz");
    in_->bootstrap = {"11.16.0", server_.Url("npm.tgz"),
                      "sha512-" + base::Base64StdEncode(internal::Digest(Kind::kSHA512, tarball))};
  }
  // Mode 0755 matters: without an execute bit LookPathOn would pass the file over.
  void PathNPM(const std::string& answer) { WriteFile(bin_ / "npm", "#!/bin/sh\necho " + answer + "\n", 0755); }

  FileServer server_;
  TempFolder root_;
  TempFolder bin_;
  std::unique_ptr<Installer> in_;
};

TEST_F(ToolchainResolveTest, UsesAPathNPMOfMajorTenOrLater) {
  PathNPM("10.0.1");
  auto tc = in_->ResolveToolchain(base::Context::Background());
  ASSERT_TRUE(tc) << tc.error().Text();
  EXPECT_EQ(tc->node, bin_ / "node");
  EXPECT_EQ(tc->npm, std::vector<std::string>{bin_ / "npm"});
  EXPECT_EQ(tc->npm_version, "10.0.1");
}

// "9.9.9" has major 9 and "abc" gives 0; both are below 10, so the pinned npm is fetched.
TEST_F(ToolchainResolveTest, BootstrapsThePinnedNPMForAnOldOrBrokenOne) {
  for (const std::string answer : {"9.9.9", "abc"}) {
    SCOPED_TRACE(answer);
    TempFolder root;
    // Each round needs a new installer and root, since the installer caches its toolchain and the
    // root keeps the unpacked npm. Serve must then run again to set the new installer's bootstrap.
    in_ = NewInstaller(root.path(), {"PATH=" + bin_.path()}, logging::Logger());
    Serve("11.16.0");
    PathNPM(answer);
    auto tc = in_->ResolveToolchain(base::Context::Background());
    ASSERT_TRUE(tc) << tc.error().Text();
    EXPECT_THAT(server_.NextRequest(), HasSubstr("/npm.tgz 200"));
    ASSERT_EQ(tc->npm.size(), 2u);
    EXPECT_EQ(tc->npm[0], bin_ / "node");
    EXPECT_THAT(tc->npm[1], HasSubstr("/.npm/11.16.0-"));
    EXPECT_THAT(tc->npm[1], ::testing::EndsWith("/package/bin/npm-cli.js"));
    EXPECT_EQ(tc->npm_version, "11.16.0");
  }
}

// No npm is on PATH here. The first attempt installs the tarball, whose digest matches; the second
// finds the marker and only runs the script again, with the same wrong answer.
TEST_F(ToolchainResolveTest, APinnedNPMAnsweringAnotherVersionFailsEachTime) {
  Serve("11.15.0");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto tc = in_->ResolveToolchain(base::Context::Background());
    ASSERT_FALSE(tc);
    EXPECT_EQ(tc.error().Text(), "the pinned npm 11.16.0 does not run: 11.15.0");
  }
  // Nothing failed was cached: once the script answers, the next call succeeds.
  auto dirs = platform::DefaultFileSystem().ReadDir(root_ / ".npm");
  ASSERT_TRUE(dirs);
  // The folder's digest part is not known here, so it is found by its version prefix, which also
  // skips the lock file. Only the script is rewritten; the marker still matches, so the next call
  // runs the new script without downloading.
  for (const auto& e : *dirs) {
    if (e.name.starts_with("11.16.0-")) {
      WriteFile(root_ / (".npm/" + e.name + "/package/bin/npm-cli.js"), "console.log('11.16.0')");
    }
  }
  EXPECT_TRUE(in_->ResolveToolchain(base::Context::Background()));
}

TEST_F(ToolchainResolveTest, ATarballOfAnotherIntegrityIsRefused) {
  // Decodes to 64 bytes, so it passes SRIDigest and is refused only when compared with the
  // downloaded tarball.
  in_->bootstrap.integrity = "sha512-" + base::Base64StdEncode(std::string(64, 'x'));
  auto tc = in_->ResolveToolchain(base::Context::Background());
  ASSERT_FALSE(tc);
  EXPECT_EQ(CodeOf(tc.error()), kIntegrityFailed);
  EXPECT_EQ(tc.error().Text(), "The npm kelvara downloaded to install agent programs did not match its pinned hash.");
}

}  // namespace
}  // namespace kelvara::agentprograms
