/*
 * Drives the build helpers directly on temporary folders, then whole npm installs through an
 * installer whose PATH names one folder with a scripted npm and a node file. In the fixture a test
 * sets program_, writes the script with NPM() and then calls Ensure(), which builds a new
 * installer from both. The root folder outlives the call, so a test can run several builds against
 * what earlier ones left there. Results are read from the installed files, the logged npm
 * arguments and the error's code, text and causes. The last test runs the machine's own npm on a
 * local tarball and skips when it is absent.
 */
#include "agentprograms/npm_build.h"

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentprograms/installer.h"
#include "agentprograms/installer_testing.h"
#include "base/base64.h"

namespace kelvara::agentprograms {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::CodeOf;
using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;
using Kind = internal::Hasher::Kind;

platform::FileSystem& FS() { return platform::DefaultFileSystem(); }

std::string Brotli(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  // In and out: the encoder reads `size` as the room in `out` and sets it to the number of bytes
  // it wrote.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  // Without the cut, unused zero bytes would follow the stream in the fixture file.
  out.resize(size);
  return out;
}

// With a limit of 5, "abc" fits whole, "defgh" fills the buffer alone and pushes it out, and "ij"
// then displaces "de", which leaves "fghij".
TEST(TailBufferTest, KeepsTheLastBytes) {
  TailBuffer tail(5);
  tail.Write("abc");
  EXPECT_EQ(tail.Read(), "abc");
  tail.Write("defgh");
  EXPECT_EQ(tail.Read(), "defgh");
  tail.Write("ij");
  EXPECT_EQ(tail.Read(), "fghij");
}

TEST(PlaceBinaryTest, LinksOrCopiesARegularFile) {
  TempFolder dir;
  // Mode 0600 makes the 0755 seen below the work of PlaceBinary, not something the source already
  // had.
  WriteFile(dir / "src", "bin", 0600);
  // The destination exists beforehand because a hard link cannot be made over an existing name, so
  // PlaceBinary has to replace it.
  WriteFile(dir / "dest", "old");
  ASSERT_TRUE(PlaceBinary(dir / "src", dir / "dest"));
  EXPECT_EQ(ReadFile(dir / "dest"), "bin");
  EXPECT_EQ(FS().Stat(dir / "dest")->Perm(), 0755u);
  // A folder as source is refused with its path in the text, while a missing source must still
  // match ErrNotExist.
  EXPECT_EQ(PlaceBinary(dir.path(), dir / "x").error().Text(), dir.path() + " is not a regular file");
  EXPECT_TRUE(base::Is(PlaceBinary(dir / "none", dir / "x").error(), base::ErrNotExist()));

  // Across file systems a hard link fails and the file is copied.
  auto shm = FS().MkdirTemp("/dev/shm", "kelvara-agentprograms-*");
  // On a single device the link would succeed and the copy would go untested, so the rest is
  // skipped; the checks above have run by then.
  if (!shm || FS().Stat(*shm)->dev == FS().Stat(dir.path())->dev) GTEST_SKIP() << "no second file system";
  WriteFile(*shm + "/src", "far", 0600);
  // The status is kept and the folder removed before the ASSERT, which leaves the test on failure
  // and would strand the folder in /dev/shm.
  const base::Status placed = PlaceBinary(*shm + "/src", dir / "far");
  (void)FS().RemoveAll(*shm);
  ASSERT_TRUE(placed) << placed.error().Text();
  EXPECT_EQ(ReadFile(dir / "far"), "far");
  EXPECT_EQ(FS().Stat(dir / "far")->Perm(), 0755u);
  EXPECT_EQ(FS().Stat(dir / "far")->nlink, 1u);
}

TEST(PlaceBinaryTest, DecompressesOnlyThePinnedBinary) {
  TempFolder dir;
  const std::string binary(300000, 'z');
  WriteFile(dir / "bin.br", Brotli(binary));
  const std::string digest = testing::Hex(Kind::kSHA256, binary);

  // The input is a valid stream here, so the empty digest alone causes the refusal.
  EXPECT_TRUE(base::Is(PlaceDecompressedBinary(dir / "bin.br", dir / "out", "").error(), ErrBinaryNotPinned()));
  EXPECT_TRUE(base::Is(PlaceDecompressedBinary(dir / "bin.br", dir / "out", std::string(64, '0')).error(),
                       ErrBinaryDigestMismatch()));
  // Neither refusal may leave a file at the destination.
  EXPECT_FALSE(FS().Stat(dir / "out"));
  const std::string compressed = Brotli(binary);
  // One byte short, the stream is incomplete. The right digest is passed, so the digest argument
  // is not what makes this call fail.
  WriteFile(dir / "broken.br", compressed.substr(0, compressed.size() - 1));
  EXPECT_FALSE(PlaceDecompressedBinary(dir / "broken.br", dir / "out", digest));

  ASSERT_TRUE(PlaceDecompressedBinary(dir / "bin.br", dir / "out", digest));
  EXPECT_EQ(ReadFile(dir / "out"), binary);
  EXPECT_EQ(FS().Stat(dir / "out")->Perm(), 0755u);
  // The listing covers the three refused calls and the good one: a temporary file left by any of
  // them would appear beside the two inputs and the output.
  std::vector<std::string> names;
  for (const auto& e : FS().ReadDir(dir.path()).value_or(std::vector<platform::DirEntry>{})) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"bin.br", "broken.br", "out"}));
}

// The mode comes from the argument, not from the file replaced: 0644 becomes 0600. A single entry
// in the folder afterwards shows that the temporary file was renamed, not left behind. A missing
// parent folder is an error and is not created.
TEST(WriteFileAtomicallyTest, ReplacesTheFileWholeWithItsMode) {
  TempFolder dir;
  WriteFile(dir / "f", "old", 0644);
  ASSERT_TRUE(WriteFileAtomically(dir / "f", "new", 0600));
  EXPECT_EQ(ReadFile(dir / "f"), "new");
  EXPECT_EQ(FS().Stat(dir / "f")->Perm(), 0600u);
  EXPECT_EQ(FS().ReadDir(dir.path())->size(), 1u);
  EXPECT_FALSE(WriteFileAtomically(dir / "missing/f", "x", 0600));
}

// An npm program built by a stand-in npm: a shell script that answers
// "--version" with 10.0.0 and runs `ci` as the test says, logging its
// arguments.
class NPMBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The node file just has to be found on PATH; the scripted npm never runs it.
    WriteFile(bin_ / "node", "#!/bin/sh\n", 0755);
    program_ = testing::NPMProgram();
  }
  // `ci` is the shell text run in the build folder.
  void NPM(const std::string& ci) {
    // PATH is reset inside the script because the installer's PATH holds just bin_, which has no
    // mkdir, touch or cp. The version query exits before the logging line, so the log holds the
    // `ci` arguments, and `>` replaces what an earlier build logged. The script ends with the exit
    // status of `ci`.
    WriteFile(bin_ / "npm",
              "#!/bin/sh\nPATH=/usr/bin:/bin\nif [ \"$1\" = --version ]; then echo 10.0.0; exit 0; fi\necho \"$@\" > '" + (log_ / "args") +
                  "'\n" + ci + "\n",
              0755);
  }
  // Shell text that creates a package folder whose package.json holds nothing but a version. It
  // has no trailing newline, so callers can join it to more commands with "&&".
  static std::string Package(const std::string& dir, const std::string& version) {
    return "mkdir -p " + dir + " && echo '{\"version\":\"" + version + "\"}' > " + dir + "/package.json";
  }
  // The smallest tree the build accepts for the default program: the package at its pinned version
  // and the entrypoint file.
  std::string Good() const {
    return Package("node_modules/@fx/tool", "2.0.0") + " && mkdir -p node_modules/@fx/tool/dist && touch node_modules/@fx/tool/dist/index.js";
  }
  // `env` is taken by value so that PATH can be added. The installer is new on each call and
  // copies program_ as it is then, which lets a test change the program between builds.
  base::Result<Installation> Ensure(std::vector<std::string> env = {}) {
    env.push_back("PATH=" + bin_.path());
    auto in = testing::FixtureInstaller(root_.path(), {program_}, env);
    return in->Ensure(base::Context::Background(), program_.name);
  }
  std::string Args() const { return ReadFile(log_ / "args"); }

  TempFolder root_;
  TempFolder bin_;
  // Kept outside root_, so the log does not depend on what the installer does with its build
  // folder.
  TempFolder log_;
  Program program_;
};

TEST_F(NPMBuildTest, BuildsWithScriptsOffAndTheSharedCache) {
  NPM(Good() + " && echo built");
  auto got = Ensure();
  ASSERT_TRUE(got) << got.error().Text();
  // The whole line is compared, so a flag added, dropped or reordered fails here. The cache sits
  // under the installer's root, where installations can share it.
  EXPECT_EQ(Args(), "ci --ignore-scripts --omit=dev --no-audit --no-fund --no-update-notifier --prefer-offline --cache " +
                        (root_ / ".npm-cache") + "\n");
  EXPECT_EQ(ReadFile(got->dir + "/package.json"), program_.package_json);
  EXPECT_EQ(ReadFile(got->dir + "/package-lock.json"), program_.lockfile);
  EXPECT_EQ(FS().Stat(got->dir + "/package-lock.json")->Perm(), 0644u);

  program_.omit_optional = true;
  // Program::Folder() ends in the first 12 digits of this digest, so the name now ends in
  // "-cccccccccccc" and npm has to run again.
  program_.lockfile_sha256 = std::string(64, 'c');  // another installation folder
  // Good() never installs this package. The build still passes because omit_optional makes
  // OptionalPackages() return an empty list.
  program_.optional = {{"node_modules/@fx/tool-all", "2.0.0", {}, {}, {}}};
  ASSERT_TRUE(Ensure());
  EXPECT_THAT(Args(), HasSubstr("--omit=dev --omit=optional --no-audit"));
}

TEST_F(NPMBuildTest, FailuresAreClassifiedFromTheErrorAndNPMsOutput) {
  // The three empty lists are the os, cpu and libc limits. With none set the package is expected
  // on this host, as the "optional left out" case shows.
  program_.optional = {{"node_modules/@fx/tool-all", "2.0.0", {}, {}, {}}};
  struct Case {
    std::string name;
    std::string ci;
    std::string code;
    std::string suffix;
    std::string cause;
  };
  // The first two cases exit with 1 and differ in what npm printed, one on stderr and one on
  // stdout, so both streams must reach the classifier. In the other three npm succeeds and a later
  // check fails: the package version, then the optional package, then the entrypoint. "no entry"
  // installs both packages to get as far as that last check.
  const std::vector<Case> cases = {
      {"full disk", "echo 'npm error code ENOSPC' >&2; exit 1", std::string(kStorageFull), " because its disk is full.",
       "npm ci: exit status 1"},
      {"corrupt download", "echo 'npm error code EINTEGRITY'; exit 1", std::string(kIntegrityFailed),
       ": a downloaded package did not match its pinned hash.", "npm ci: exit status 1"},
      {"other version", Package("node_modules/@fx/tool", "1.0.0"), std::string(kInstallFailed), ".",
       "npm ci did not install @fx/tool@2.0.0"},
      {"optional left out", Good(), std::string(kInstallFailed), ".", "npm ci left out @fx/tool-all@2.0.0"},
      {"no entry", Package("node_modules/@fx/tool", "2.0.0") + " && " + Package("node_modules/@fx/tool-all", "2.0.0"),
       std::string(kInstallFailed), ".", "installed npmprog has no entrypoint node_modules/@fx/tool/dist/index.js"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NPM(c.ci);
    auto got = Ensure();
    ASSERT_FALSE(got);
    EXPECT_EQ(CodeOf(got.error()), c.code);
    EXPECT_EQ(got.error().Text(), "The Fixture adapter could not be installed in this sandbox" + c.suffix);
    ASSERT_EQ(got.error().Causes().size(), 1u);
    EXPECT_EQ(got.error().Causes()[0].Text(), c.cause);
    // All cases share one root, so a failed build must clear its folder or the next case would
    // meet its remains.
    auto names = FS().ReadDir(root_ / "npmprog");
    ASSERT_TRUE(names);
    ASSERT_EQ(names->size(), 1u);  // the lock file alone
  }
}

TEST_F(NPMBuildTest, SettingsLandInTheInstallHome) {
  program_.definition.settings = ProgramSettings{".copilot", "settings.json", {{"toolSearch", base::RawJSON("true")}}};
  NPM(Good());
  TempFolder home;
  WriteFile(home / ".copilot/settings.json", R"({"a": 1})");
  auto got = Ensure({"HOME=" + home.path()});
  ASSERT_TRUE(got) << got.error().Text();
  // The key already there is kept and the new one added; the file is rewritten without spaces and
  // with a final newline.
  EXPECT_EQ(ReadFile(home / ".copilot/settings.json"), "{\"a\":1,\"toolSearch\":true}\n");
  EXPECT_EQ(FS().Stat(home / ".copilot/settings.json")->Perm(), 0600u);
}

TEST_F(NPMBuildTest, SettingsFailuresFailTheBuild) {
  program_.definition.settings = ProgramSettings{".copilot", "settings.json", {{"toolSearch", base::RawJSON("true")}}};
  NPM(Good());
  // The home folder is taken from the install environment, and a relative one is refused instead
  // of being resolved against the working directory.
  auto relative = Ensure({"HOME=relative/home"});
  ASSERT_FALSE(relative);
  EXPECT_EQ(CodeOf(relative.error()), kInstallFailed);
  EXPECT_EQ(relative.error().Causes()[0].Text(), "set npmprog's config: the install environment has no absolute HOME");

  TempFolder home;
  // Valid JSON, but an array has no keys to merge into. The build fails and the file must keep its
  // content.
  WriteFile(home / ".copilot/settings.json", "[1]");
  auto array = Ensure({"HOME=" + home.path()});
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().Causes()[0].Text(), "set npmprog's config: " + (home / ".copilot/settings.json") +
                                                  ": the settings file is not a JSON object");
  EXPECT_EQ(ReadFile(home / ".copilot/settings.json"), "[1]");
}

TEST_F(NPMBuildTest, PlacesThePlatformBinary) {
  const Platform host = HostPlatform();
  const std::string key = host.Key();
  program_.native = true;
  // The script creates the bin folder but not this file, so the file can only come from the
  // placing step.
  program_.entrypoint = "node_modules/@fx/tool/bin/tool";
  program_.definition.platform_binary = PlatformBinary{"@fx/tool", "tool", false, false, {}, ""};
  // The platform package's folder is the prefix, a dash and the platform key, beside the main
  // package. Its binary is then placed at the entrypoint.
  NPM(Package("node_modules/@fx/tool", "2.0.0") + " && mkdir -p node_modules/@fx/tool/bin node_modules/@fx/tool-" + key +
      " && echo native > node_modules/@fx/tool-" + key + "/tool");
  auto got = Ensure();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(ReadFile(got->Entrypoint()), "native\n");
  EXPECT_EQ(FS().Stat(got->Entrypoint())->Perm(), 0755u);
}

TEST_F(NPMBuildTest, ACompressedBinaryNeedsItsPinnedDigest) {
  // The key is built from os and arch alone because this binary is marked libc-neutral, so its
  // package name carries no libc part.
  const std::string key = HostPlatform().os + "-" + HostPlatform().arch;
  TempFolder fixture;
  WriteFile(fixture / "tool.br", Brotli("native"));
  program_.native = true;
  program_.entrypoint = "node_modules/@fx/tool/bin/tool";
  // The single digest is for another platform, which leaves the host without one.
  program_.definition.platform_binary =
      PlatformBinary{"@fx/tool", "bin/tool.br", true, true, {{"plan9-x64", std::string(64, '0')}}, ""};
  NPM(Package("node_modules/@fx/tool", "2.0.0") + " && mkdir -p node_modules/@fx/tool/bin node_modules/@fx/tool-" +
      key + "/bin && cp '" + (fixture / "tool.br") + "' node_modules/@fx/tool-" + key + "/bin/tool.br");
  auto unpinned = Ensure();
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(CodeOf(unpinned.error()), kIntegrityFailed);
  EXPECT_EQ(unpinned.error().Text(),
            "The Fixture adapter could not be installed in this sandbox: no pinned hash covers this platform.");
  EXPECT_EQ(unpinned.error().Causes()[0].Text(),
            "place the " + key + " binary: no pinned SHA-256 covers this platform's binary");

  // A digest that differs from the output is reported to the user in the same words as a corrupt
  // npm download.
  program_.definition.platform_binary->sha256[key] = std::string(64, '0');
  auto mismatch = Ensure();
  ASSERT_FALSE(mismatch);
  EXPECT_THAT(mismatch.error().Text(), HasSubstr(": a downloaded package did not match its pinned hash."));

  // The pin covers the decompressed bytes, not tool.br. The two failed builds left no
  // installation, so this call builds again.
  program_.definition.platform_binary->sha256[key] = testing::Hex(Kind::kSHA256, "native");
  auto got = Ensure();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(ReadFile(got->Entrypoint()), "native");
}

TEST_F(NPMBuildTest, AnEndedContextStopsNPM) {
  // `exec` turns the shell into the sleep, so stopping the one process npm started as is enough;
  // otherwise a child could live on for 60 seconds.
  NPM("exec sleep 60");
  auto in = testing::FixtureInstaller(root_.path(), {program_}, {"PATH=" + bin_.path()});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto got = in->Ensure(ctx, program_.name);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrContextDeadlineExceeded())) << got.error().Text();
  // A deadline is the caller's doing, so the error carries no installer code.
  EXPECT_EQ(CodeOf(got.error()), "");
  EXPECT_THAT(Args(), Not(HasSubstr("--version")));
}

TEST_F(NPMBuildTest, AnInstalledScriptProgramStillNeedsNode) {
  NPM(Good());
  ASSERT_TRUE(Ensure());
  // The installation stays complete on disk, as Installed() confirms. Ensure() must refuse it all
  // the same, because a script program cannot start without node.
  ASSERT_TRUE(FS().Remove(bin_ / "node"));
  auto in = testing::FixtureInstaller(root_.path(), {program_}, {"PATH=" + bin_.path()});
  ASSERT_TRUE(in->Installed(program_.name));
  auto got = in->Ensure(base::Context::Background(), program_.name);
  ASSERT_FALSE(got);
  EXPECT_EQ(CodeOf(got.error()), kToolchainUnavailable);
  EXPECT_EQ(got.error().Text(), "kelvara could not find Node.js and npm to install the Fixture adapter in this sandbox.");
}

// The real npm of this machine installs a local package tarball pinned by
// its lockfile; nothing reaches a registry.
TEST(RealNPMBuildTest, InstallsALocalPackageAndStartsItWithNode) {
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  auto npm = LookPathOn(false, "npm", env);
  auto node = LookPathOn(false, "node", env);
  if (!npm || !node) GTEST_SKIP() << "no npm and node in /usr/bin:/bin";
  TempFolder fixture;
  TempFolder home;
  // npm strips the first folder of a tarball, so the files sit under "package/".
  testing::MakeArchive(fixture / "tool.tgz", "tgz",
                       R"([('package/package.json', 'file', '{"name":"@fx/tool","version":"2.0.0"}'),
                           ('package/dist/index.js', 'file', 'console.log("fx")')])");
  // The lockfile's integrity form is the algorithm name, a dash and the Base64 of the raw digest,
  // not of its hex text.
  const std::string integrity =
      "sha512-" + base::Base64StdEncode(internal::Digest(Kind::kSHA512, ReadFile(fixture / "tool.tgz")));
  Program p = testing::NPMProgram();
  p.package_json = R"({"name":"@kelvara/program-npmprog","version":"0.0.0","private":true,"dependencies":{"@fx/tool":"file:)" +
                   (fixture / "tool.tgz") + R"("}})";
  // The "" entry describes the project itself and must agree with package.json, or `npm ci`
  // refuses to install.
  p.lockfile = R"({"name":"@kelvara/program-npmprog","version":"0.0.0","lockfileVersion":3,"requires":true,"packages":{)"
               R"("":{"name":"@kelvara/program-npmprog","version":"0.0.0","dependencies":{"@fx/tool":"file:)" +
               (fixture / "tool.tgz") + R"("}},"node_modules/@fx/tool":{"version":"2.0.0","resolved":"file:)" +
               (fixture / "tool.tgz") + R"(","integrity":")" + integrity + R"("}}})";
  TempFolder root;
  // A temporary HOME keeps the user's own npm settings out of the run.
  auto in = testing::FixtureInstaller(root.path(), {p}, {"PATH=/usr/bin:/bin", "HOME=" + home.path()});
  auto got = in->Ensure(base::Context::Background(), p.name);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(ReadFile(got->Entrypoint()), "console.log(\"fx\")");
  auto launch = in->Launch(*got);
  ASSERT_TRUE(launch);
  // The program is a script, so the command is node and the entrypoint becomes its argument.
  EXPECT_EQ(launch->command, *node);
  EXPECT_EQ(launch->args, std::vector<std::string>{got->Entrypoint()});
  EXPECT_TRUE(FS().Stat(root / ".npm-cache"));
}

}  // namespace
}  // namespace kelvara::agentprograms
