/*
 * Tests the installer against real files in temporary folders, from the look-up of a pinned
 * program to its launch. Cases that need no download plant a finished installation by hand, then
 * damage it or ask about it. The release cases serve an archive made with tar from a local server
 * and let Ensure fetch, check and unpack it. Lock cases hold the lock file themselves, so that a
 * second taker has to wait.
 */
#include "agentprograms/installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agentprograms/installer_testing.h"
#include "base/filepath.h"
#include "platform/file_system.h"

namespace kelvara::agentprograms {
namespace {

using ::testing::HasSubstr;
using testing::CodeOf;
using testing::FileServer;
using testing::Hex;
using testing::TempFolder;
using testing::WriteFile;
using Kind = internal::Hasher::Kind;

platform::FileSystem& FS() { return platform::DefaultFileSystem(); }

// A folder that is missing or unreadable gives an empty list, the same as an empty one. Names come
// in the order ReadDir returns them, and the tests that compare whole lists rely on that order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  auto entries = FS().ReadDir(dir);
  for (const auto& e : entries.value_or(std::vector<platform::DirEntry>{})) names.push_back(e.name);
  return names;
}

// A complete installation of `p` below `root`, as a build leaves it.
std::string Plant(const std::string& root, const Program& p, uint32_t entry_mode = 0755) {
  // For the npm fixture this is <root>/npmprog/2.0.0-bbbbbbbbbbbb, the place where Installed
  // looks. Optional packages are not planted, so a test that needs one writes it itself.
  const std::string dir = base::filepath::Join({root, p.name, p.Folder()});
  WriteFile(base::filepath::Join({dir, p.entrypoint}), "#!/bin/sh\n", entry_mode);
  EXPECT_TRUE(WriteRecord(dir, p));
  return dir;
}

// The name is looked up before anything touches the disk: even Ensure leaves the root empty,
// without a program folder or a lock file. The error is a plain one, so CodeOf finds no install
// code in it.
TEST(InstallerTest, UnknownNameIsNotPinnedAndCreatesNothing) {
  TempFolder root;
  auto in = testing::FixtureInstaller(root.path(), {});
  auto installed = in->Installed("nope");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().Text(), "agent program \"nope\" is not pinned");
  auto ensured = in->Ensure(base::Context::Background(), "nope");
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().Text(), "agent program \"nope\" is not pinned");
  EXPECT_EQ(CodeOf(ensured.error()), "");
  EXPECT_TRUE(Names(root.path()).empty());
}

TEST(InstallerTest, MarkerIsCompactAndComplete) {
  TempFolder dir;
  const Program p = testing::NPMProgram();
  ASSERT_TRUE(WriteRecord(dir.path(), p));
  // Comparing the whole text fixes the key order and the lack of spaces as well as the values. The
  // 64 "b" are the fixture's lockfile digest.
  EXPECT_EQ(testing::ReadFile(dir / ".kelvara-program.json"),
            R"({"schema_version":1,"name":"npmprog","package":"@fx/tool","version":"2.0.0","lockfile_sha256":")" +
                std::string(64, 'b') + R"("})");
  EXPECT_EQ(FS().Stat(dir / ".kelvara-program.json")->Perm(), 0644u);
}

// Each case starts from a planted installation, spoils one thing and expects ErrNotInstalled,
// whatever the damage was. The URL is never fetched, because Installed only looks at the disk.
TEST(InstallerTest, InstalledCheckRefusesEveryIncompleteInstallation) {
  Program native = testing::ReleaseProgram("http://unused", std::string(128, '0'));
  Program script = testing::NPMProgram();
  // The empty platform lists make this package apply to any host, so its absence counts as damage
  // wherever the test runs.
  script.optional = {{"node_modules/@fx/tool-any", "2.0.0", {}, {}, {}}};
  // Apart from schema_version this equals the marker of the release fixture, so the schema number
  // alone can be the reason for the refusal.
  const std::string marker_of_v2 = R"({"schema_version":2,"name":"relprog","package":"","version":"1.2.3","lockfile_sha256":")" +
                                   std::string(64, 'a') + R"("})";
  struct Case {
    std::string name;
    Program program;
    std::function<void(const std::string& dir)> damage;
  };
  const std::vector<Case> cases = {
      {"no marker", native, [](const std::string& dir) { ASSERT_TRUE(FS().Remove(dir + "/.kelvara-program.json")); }},
      {"marker of schema 2", native, [&](const std::string& dir) { WriteFile(dir + "/.kelvara-program.json", marker_of_v2); }},
      {"marker not JSON", native, [](const std::string& dir) { WriteFile(dir + "/.kelvara-program.json", "{"); }},
      {"entry is a folder", native, [](const std::string& dir) {
         // The file has to go first, since a folder cannot be made under a name that a file holds.
         ASSERT_TRUE(FS().Remove(dir + "/bin/agy"));
         ASSERT_TRUE(FS().MkdirAll(dir + "/bin/agy", 0755));
       }},
      {"native entry not executable", native, [](const std::string& dir) { ASSERT_TRUE(FS().Chmod(dir + "/bin/agy", 0644)); }},
      {"optional package missing", script, [](const std::string&) {}},
      {"optional package at another version", script, [](const std::string& dir) {
         // The package sits at the right path and only its version differs from the pinned 2.0.0,
         // which shows that the version is compared and not just the presence.
         WriteFile(dir + "/node_modules/@fx/tool-any/package.json", R"({"version":"1.9.9"})");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder root;
    const std::string dir = Plant(root.path(), c.program);
    // A failed ASSERT in a damage step leaves only that lambda, and the checks below still run.
    // "optional package missing" does nothing here, because Plant never wrote the package.
    c.damage(dir);
    auto in = testing::FixtureInstaller(root.path(), {c.program});
    auto got = in->Installed(c.program.name);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrNotInstalled()));
  }
}

// Success needs the marker, the entry file and each optional package that applies to this host.
// The cache folder is not created, so PackageCache only names a path and its absence does not
// spoil the check.
TEST(InstallerTest, InstalledFindsACompleteInstallation) {
  TempFolder root;
  Program p = testing::NPMProgram();
  // The second package excludes the current system, for example "!linux" on linux. It is never
  // written below, so the test passes only if the platform filter drops it.
  p.optional = {{"node_modules/@fx/tool-any", "2.0.0", {}, {}, {}},
                {"node_modules/@fx/tool-elsewhere", "2.0.0", {"!" + HostPlatform().os}, {}, {}}};
  p.definition.package_cache = true;
  // Mode 0644 is enough for a script entry, as node reads it; a native entry with that mode is
  // refused.
  const std::string dir = Plant(root.path(), p, 0644);
  WriteFile(dir + "/node_modules/@fx/tool-any/package.json", R"({"version":"2.0.0"})");
  auto in = testing::FixtureInstaller(root.path(), {p});
  auto got = in->Installed(p.name);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->dir, dir);
  EXPECT_EQ(got->Entrypoint(), dir + "/node_modules/@fx/tool/dist/index.js");
  EXPECT_EQ(got->PackageCache(), dir + "/package-cache");
}

// The folder is planted complete, yet Installed still refuses it, so a pinned archive for the host
// is a condition of its own. Ensure then fails with the install code, names the platform key in
// its text and keeps ErrReleaseNotPinned in the chain.
TEST(InstallerTest, ReleaseWithoutAnArchiveForThisPlatformIsNeverInstalled) {
  TempFolder root;
  Program p = testing::ReleaseProgram("http://unused", std::string(128, '0'));
  p.release_assets.clear();
  // HostPlatform only reports win32, darwin or linux, so this key matches no host.
  p.release_assets["plan9-x64"] = {"http://unused", std::string(128, '0')};
  Plant(root.path(), p);
  auto in = testing::FixtureInstaller(root.path(), {p});
  ASSERT_FALSE(in->Installed(p.name));
  auto got = in->Ensure(base::Context::Background(), p.name);
  ASSERT_FALSE(got);
  EXPECT_EQ(CodeOf(got.error()), kInstallFailed);
  EXPECT_EQ(got.error().Text(), "Release Program could not be installed in this sandbox: relprog has no pinned release for " +
                                    HostPlatform().Key() + ".");
  EXPECT_TRUE(base::Is(got.error(), ErrReleaseNotPinned()));
}

TEST(InstallerTest, LaunchStartsNativeEntriesAndScriptsThroughNode) {
  TempFolder root;
  const Program native = testing::ReleaseProgram("http://unused", std::string(128, '0'));
  const Program script = testing::NPMProgram();
  auto in = testing::FixtureInstaller(root.path(), {native, script});
  // The folder /opt/x need not exist: the command is the folder joined with the entry, and the
  // arguments come from the program.
  auto launch = in->Launch(Installation{native, "/opt/x"});
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->command, "/opt/x/bin/agy");
  EXPECT_EQ(launch->args, std::vector<std::string>{"acp"});

  // The fixture's environment has PATH=/nonexistent, so no node is found. The display name "The
  // Fixture adapter" appears with a small "the", as it stands inside a sentence.
  auto missing = in->Launch(Installation{script, "/opt/y"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(CodeOf(missing.error()), kToolchainUnavailable);
  EXPECT_EQ(missing.error().Text(), "kelvara could not find Node.js to start the Fixture adapter in this sandbox.");

  TempFolder bin;
  WriteFile(bin / "node", "#!/bin/sh\n", 0755);
  // The environment is replaced on the same installer after a failed launch, so the search for
  // node has to be made anew on each call and a miss must not be remembered.
  in->environ = {"PATH=" + bin.path()};
  auto found = in->Launch(Installation{script, "/opt/y"});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->command, bin / "node");
  EXPECT_EQ(found->args, std::vector<std::string>{"/opt/y/node_modules/@fx/tool/dist/index.js"});
}

TEST(InstallerTest, MidSentenceLowersOnlyALeadingThe) {
  EXPECT_EQ(MidSentence("The Codex ACP adapter"), "the Codex ACP adapter");
  EXPECT_EQ(MidSentence("Grok Build"), "Grok Build");
  // "Theory" begins with the same three letters but is another word, so a bare prefix test for
  // "The" would wrongly lower it.
  EXPECT_EQ(MidSentence("Theory"), "Theory");
}

// The pinned keys are merged into the top level, replacing a key of the same name and leaving the
// others. A missing file (nullopt) starts from an empty object, whereas an empty file, an array or
// null is refused.
TEST(InstallerTest, SetSettingsMergesTopLevelKeys) {
  const std::map<std::string, base::RawJSON> values = {{"toolSearch", base::RawJSON("true")}};
  struct Case {
    std::optional<std::string> existing;
    std::string want;  // "" for the not-an-object error
  };
  const std::vector<Case> cases = {
      {R"({"a": 1})", "{\"a\":1,\"toolSearch\":true}\n"},
      {std::nullopt, "{\"toolSearch\":true}\n"},
      {R"({"toolSearch": false, "z": "<&>", "n": 1.50})", "{\"n\":1.50,\"toolSearch\":true,\"z\":\"\\u003c\\u0026\\u003e\"}\n"},
      {"[1]", ""},
      {"null", ""},
      {"", ""},
      {"{", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing.value_or("<none>"));
    auto got = SetSettings(c.existing, values);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrSettingsNotObject()));
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The first lock is held throughout the second call, so only the cancelled context can end that
// wait.
TEST(InstallerTest, LockWaitEndsWithTheContext) {
  TempFolder root;
  auto held = LockFile(base::Context::Background(), root / ".lock");
  ASSERT_TRUE(held);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The cancel may land before the second LockFile starts or while it waits; both orders must give
  // the same error.
  std::thread canceller([&] { cancel(); });
  auto waited = LockFile(ctx, root / ".lock");
  canceller.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(base::Is(waited.error(), base::ErrContextCanceled()));
  (*held)();
  // This call has no deadline, so it would hang if the cancelled waiter had left a lock behind.
  auto again = LockFile(base::Context::Background(), root / ".lock");
  ASSERT_TRUE(again);
  (*again)();
  EXPECT_EQ(FS().Stat(root / ".lock")->Perm(), 0600u);
}

TEST(InstallerTest, EnsureWaitingForTheLockReturnsTheContextsEnd) {
  TempFolder root;
  const Program p = testing::ReleaseProgram("http://unused", std::string(128, '0'));
  // The lock file lives in the program's own folder, which must exist before the test can take the
  // lock ahead of Ensure.
  ASSERT_TRUE(FS().MkdirAll(root / "relprog", 0755));
  auto held = LockFile(base::Context::Background(), root / "relprog/.lock");
  ASSERT_TRUE(held);
  auto in = testing::FixtureInstaller(root.path(), {p});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&] { cancel(); });
  auto got = in->Ensure(ctx, p.name);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrContextCanceled()));
  // A cancelled wait is not a failed install, so the context's error comes back without an install
  // code.
  EXPECT_EQ(CodeOf(got.error()), "");
  (*held)();
  // Releasing the lock leaves its file in place for the next taker.
  EXPECT_TRUE(FS().Stat(root / "relprog/.lock"));
}

// A release archive holding `binary` as its one member "antigravity".
std::string ServeRelease(FileServer& server, std::string_view binary) {
  // The archive is written one level above the stage folder, at the server's root, where
  // Url("agy.tar.gz") finds it. Its bytes are returned so that the caller can pin their digest.
  WriteFile(server.dir() / "stage/antigravity", binary, 0755);
  testing::Tar(server.dir() / "stage", "-czf ../agy.tar.gz antigravity");
  return testing::ReadFile(server.dir() / "agy.tar.gz");
}

TEST(InstallerTest, EnsureInstallsAReleaseOnceAndCleansIncompleteWork) {
  FileServer server;
  // Without the peer no port was opened, so the test must stop before it builds a URL.
  if (!server.Skip().empty()) GTEST_SKIP() << server.Skip();
  const std::string archive = ServeRelease(server, "#!/bin/sh\necho agy\n");
  const Program p = testing::ReleaseProgram(server.Url("agy.tar.gz"), Hex(Kind::kSHA512, archive));
  TempFolder root;
  // Three leftovers are laid out: a build folder from a broken run, the target folder with a stray
  // file and no marker, and another version's folder. The first must vanish, the second must give
  // way to a full install, and the third must stay.
  ASSERT_TRUE(FS().MkdirAll(root / "relprog/.install-crashed", 0700));
  WriteFile(root / ("relprog/" + p.Folder() + "/stale"), "x");
  ASSERT_TRUE(FS().MkdirAll(root / "relprog/0.9.0-old", 0755));
  auto in = testing::FixtureInstaller(root.path(), {p});

  auto got = in->Ensure(base::Context::Background(), p.name);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(server.NextRequest(), HasSubstr("/agy.tar.gz 200"));
  // The archive's member is called "antigravity" but ends up at the entry path bin/agy, with its
  // content unchanged and mode 0755.
  EXPECT_EQ(testing::ReadFile(got->Entrypoint()), "#!/bin/sh\necho agy\n");
  EXPECT_EQ(FS().Stat(got->Entrypoint())->Perm(), 0755u);
  EXPECT_FALSE(FS().Stat(got->Entrypoint() + ".tmp"));
  EXPECT_THAT(testing::ReadFile(got->dir + "/.kelvara-program.json"), HasSubstr(R"("package":"")"));
  // The exact list shows that .install-crashed is gone, and that neither the lock file nor the
  // other version was removed.
  EXPECT_EQ(Names(root / "relprog"), (std::vector<std::string>{".lock", "0.9.0-old", p.Folder()}));

  // Installed now: no lock, no download.
  auto again = in->Ensure(base::Context::Background(), p.name);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dir, got->dir);
}

// Two separate installers share one root, as two processes would. They have no memory in common,
// so only the lock file can keep the second from building; it waits and then finds the finished
// folder.
TEST(InstallerTest, ConcurrentEnsuresBuildOnce) {
  FileServer server;
  if (!server.Skip().empty()) GTEST_SKIP() << server.Skip();
  const std::string archive = ServeRelease(server, "binary");
  const Program p = testing::ReleaseProgram(server.Url("agy.tar.gz"), Hex(Kind::kSHA512, archive));
  TempFolder root;
  auto first = testing::FixtureInstaller(root.path(), {p});
  auto second = testing::FixtureInstaller(root.path(), {p});
  // The starting errors are placeholders. Each thread writes only its own result, and both are
  // read after the joins.
  base::Result<Installation> a = base::Unexpected("unset"), b = base::Unexpected("unset");
  std::thread ta([&] { a = first->Ensure(base::Context::Background(), p.name); });
  std::thread tb([&] { b = second->Ensure(base::Context::Background(), p.name); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(a->dir, b->dir);
  EXPECT_THAT(server.NextRequest(), HasSubstr("200"));
  // A third install finds it without a request; a request now would be the
  // second download, so ask for a missing file and see it come next.
  ASSERT_TRUE(testing::FixtureInstaller(root.path(), {p})->Installed(p.name));
  ASSERT_FALSE(first->DownloadLimited(base::Context::Background(), server.Url("marker"), 10));
  EXPECT_THAT(server.NextRequest(), HasSubstr("/marker 404"));
}

TEST(InstallerTest, ReleaseFailuresAreClassified) {
  FileServer server;
  if (!server.Skip().empty()) GTEST_SKIP() << server.Skip();
  const std::string archive = ServeRelease(server, "binary");
  // This archive is pinned with its true digest, so the digest check passes. It is refused because
  // the binary lies at bin/antigravity and not at the top level.
  WriteFile(server.dir() / "stage2/bin/antigravity", "x", 0755);
  testing::Tar(server.dir() / "stage2", "-czf ../nested.tar.gz bin/antigravity");
  const std::string nested = testing::ReadFile(server.dir() / "nested.tar.gz");
  struct Case {
    std::string name;
    std::string url;
    std::string sha512;
    std::string code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"digest mismatch", server.Url("agy.tar.gz"), std::string(128, '0'), std::string(kIntegrityFailed),
       "Release Program could not be installed in this sandbox: the downloaded release did not match its pinned digest or contents."},
      {"member in a folder", server.Url("nested.tar.gz"), Hex(Kind::kSHA512, nested), std::string(kIntegrityFailed),
       "Release Program could not be installed in this sandbox: the downloaded release did not match its pinned digest or contents."},
      {"not found", server.Url("missing.tar.gz"), Hex(Kind::kSHA512, archive), std::string(kInstallFailed),
       "Release Program could not be installed in this sandbox."},
  };
  // A wrong digest and wrong contents share the integrity code and one text, while a failed
  // download gets the general install code. Each case has a fresh root, so the last check shows
  // that a failure leaves only the lock file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder root;
    const Program p = testing::ReleaseProgram(c.url, c.sha512);
    auto got = testing::FixtureInstaller(root.path(), {p})->Ensure(base::Context::Background(), p.name);
    ASSERT_FALSE(got);
    EXPECT_EQ(CodeOf(got.error()), c.code);
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_EQ(Names(root / "relprog"), std::vector<std::string>{".lock"});
  }
}

}  // namespace
}  // namespace kelvara::agentprograms
