// The checks that stop the start on a defective embedded file, on small
// package files written here.
#include <gtest/gtest.h>

#include "agentprograms/program_catalog.h"

namespace kelvara::agentprograms {
namespace {

// The entry path takes a detour through "./bin/..", so the entrypoint check further down shows
// that NewProgram cleans the path before joining it to the package folder.
const Definition kNpm{
    .name = "tool", .kind = "cli", .pkg = "@v/tool", .entry = "./bin/../bin/tool.js"};

// deps is raw JSON spliced in unquoted, so callers pass a whole object; "{}" gives a package with
// no dependencies.
std::string PackageJSON(std::string deps) {
  return R"({"name":"@kelvara/program-tool","version":"0.0.0","private":true,"dependencies":)" +
         deps + "}";
}

// root_version is what the root package asks for and main_version is what the installed entry
// resolves to, so a test can put either one out of step with the pin. extra lands inside
// "packages" straight after the main entry, so unless empty it must begin with a comma.
std::string Lockfile(int lock_version, std::string root_version, std::string main_version,
                     std::string extra = "") {
  return R"({"lockfileVersion":)" + std::to_string(lock_version) +
         R"(,"packages":{"":{"dependencies":{"@v/tool":")" + root_version +
         R"("}},"node_modules/@v/tool":{"version":")" + main_version + "\"}" + extra + "}}";
}

// Folds the result into one string, empty on success and the error text otherwise, so a table row
// needs a single expected value.
std::string Built(const Definition& def, const ProgramFiles& files) {
  auto program = NewProgram(def, files);
  return program ? "" : program.error().Text();
}

TEST(NewProgram, PackageJSONPinsOneExactVersion) {
  struct Case {
    const char* deps;
    const char* version;
    bool ok;
  };
  // A prerelease such as 1.2.3-beta.1 counts as exact, while a range (^1.0.0) or a version short
  // of its third number (1.2) does not. The pinned package must also be the sole dependency, so an
  // extra left-pad is refused even though the pin itself is right.
  const Case cases[] = {
      {R"({"@v/tool":"1.2.3"})", "1.2.3", true},
      {R"({"@v/tool":"1.2.3-beta.1"})", "1.2.3-beta.1", true},
      {R"({"@v/tool":"^1.0.0"})", "^1.0.0", false},
      {R"({"@v/tool":"1.2"})", "1.2", false},
      {R"({"@v/tool":"1.2.3","left-pad":"1.0.0"})", "1.2.3", false},
      {R"({"@v/other":"1.2.3"})", "1.2.3", false},
      {"{}", "", false},
  };
  for (const Case& c : cases) {
    // The lockfile repeats the row's version in both places, so a refused row is down to
    // package.json and not to a mismatch between the two files.
    const ProgramFiles files = {{"package.json", PackageJSON(c.deps)},
                                {"package-lock.json", Lockfile(3, c.version, c.version)}};
    EXPECT_EQ(Built(kNpm, files),
              c.ok ? "" : "agentprograms: tool must depend only on an exact @v/tool version")
        << c.deps;
  }
  // "./bin/../bin/tool.js" reduces to bin/tool.js and is placed under node_modules/@v/tool.
  auto program = NewProgram(kNpm, {{"package.json", PackageJSON(R"({"@v/tool":"1.2.3"})")},
                                   {"package-lock.json", Lockfile(3, "1.2.3", "1.2.3")}});
  ASSERT_TRUE(program);
  EXPECT_EQ(program->entrypoint, "node_modules/@v/tool/bin/tool.js");
}

// package.json pins 1.2.3 throughout, and each of the first three cases breaks one lockfile
// condition: the format version (2 instead of 3), the root's request (1.2.4), then the resolved
// version (1.2.4).
TEST(NewProgram, LockfileMustResolveThePin) {
  const std::string unresolved = "agentprograms: tool lockfile does not resolve @v/tool@1.2.3";
  const std::string pkg = PackageJSON(R"({"@v/tool":"1.2.3"})");
  EXPECT_EQ(
      Built(kNpm, {{"package.json", pkg}, {"package-lock.json", Lockfile(2, "1.2.3", "1.2.3")}}),
      unresolved);
  EXPECT_EQ(
      Built(kNpm, {{"package.json", pkg}, {"package-lock.json", Lockfile(3, "1.2.4", "1.2.3")}}),
      unresolved);
  EXPECT_EQ(
      Built(kNpm, {{"package.json", pkg}, {"package-lock.json", Lockfile(3, "1.2.3", "1.2.4")}}),
      unresolved);
  // Broken JSON is reported with the file's name and the parser's message, not as an unresolved
  // pin.
  EXPECT_EQ(Built(kNpm, {{"package.json", pkg}, {"package-lock.json", "{"}}),
            "agentprograms: tool package-lock.json: unexpected end of JSON input");
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix; the parser's wording after it is left open.
  EXPECT_EQ(Built(kNpm, {{"package.json", "[]"}, {"package-lock.json", "{}"}})
                .rfind("agentprograms: tool package.json: ", 0),
            0u);
}

TEST(NewProgram, OptionalFoldersStayInsideNodeModules) {
  const std::string pkg = PackageJSON(R"({"@v/tool":"1.2.3"})");
  // The keys try a parent step, an empty segment, two dots inside a name, a folder outside
  // node_modules and a trailing slash. "a..b" is refused although it climbs nowhere.
  for (const char* key : {"node_modules/a/../b", "node_modules//a", "node_modules/a..b", "vendor/a",
                          "node_modules/a/"}) {
    const std::string extra = std::string(",\"") + key + R"(":{"version":"1.0.0","optional":true})";
    EXPECT_EQ(Built(kNpm, {{"package.json", pkg},
                           {"package-lock.json", Lockfile(3, "1.2.3", "1.2.3", extra)}}),
              std::string("agentprograms: tool lockfile names an unexpected package folder \"") +
                  key + "\"");
  }
  // z stands before a, and dep lacks the optional mark, so the checks below show that the list is
  // sorted by folder and leaves out packages that are not optional.
  const std::string extra =
      R"(,"node_modules/z":{"version":"2.0.0","optional":true,"os":["linux"]},"node_modules/a":{"version":"1.0.0","optional":true,"cpu":["x64"]},"node_modules/dep":{"version":"3.0.0"})";
  auto program = NewProgram(
      kNpm, {{"package.json", pkg}, {"package-lock.json", Lockfile(3, "1.2.3", "1.2.3", extra)}});
  ASSERT_TRUE(program);
  ASSERT_EQ(program->optional.size(), 2u);
  EXPECT_EQ(program->optional[0].dir, "node_modules/a");
  EXPECT_EQ(program->optional[1].os, std::vector<std::string>{"linux"});
  // z lists only linux and drops out on darwin; a has no os list, which admits any system, and its
  // cpu list holds x64.
  const std::vector<OptionalPackage> darwin = {{"node_modules/a", "1.0.0"}};
  EXPECT_EQ(program->OptionalPackages(Platform{.os = "darwin", .arch = "x64"}), darwin);
}

TEST(NewProgram, ReleaseManifestChecks) {
  // A release program has no npm package, so pkg stays empty and release.json is its one embedded
  // file.
  const Definition def{
      .name = "rel", .kind = "agent", .entry = "bin/rel", .native = true, .release = true};
  const std::string url = "https://storage.googleapis.com/antigravity-cli-releases/x.tar.gz";
  const std::string hex(128, 'a');
  // Like deps above, platforms is raw JSON, while the other three arguments are placed between
  // quotes.
  const auto manifest = [&](std::string version, std::string build, std::string binary,
                            std::string platforms) {
    return ProgramFiles{{"release.json", R"({"version":")" + version + R"(","build":")" + build +
                                             R"(","binary":")" + binary + R"(","platforms":)" +
                                             platforms + "}"}};
  };
  const std::string one = R"({"linux-x64":{"url":")" + url + R"(","sha512":")" + hex + R"("}})";
  struct Case {
    ProgramFiles files;
    std::string want;
  };
  // A build may equal the version or extend it, as 1.0.0-7 extends 1.0.0. After the accepted first
  // row, each row spoils one field and expects the message for that field. The last digest has the
  // right length but uses capitals, which shows that only lowercase hex passes.
  const Case cases[] = {
      {manifest("1.0.0", "1.0.0-7", "rel", one), ""},
      {manifest("1.0", "1.0-7", "rel", one),
       "agentprograms: rel release.json version \"1.0\" is not an exact version"},
      {manifest("1.0.0", "2.0.0-7", "rel", one),
       "agentprograms: rel release.json build \"2.0.0-7\" does not extend version 1.0.0"},
      {manifest("1.0.0", "1.0.0", "bin/rel", one),
       "agentprograms: rel release.json binary \"bin/rel\" is not a file name"},
      {manifest("1.0.0", "1.0.0", "", one),
       "agentprograms: rel release.json binary \"\" is not a file name"},
      {manifest("1.0.0", "1.0.0", "rel", "{}"),
       "agentprograms: rel release.json names no platforms"},
      {manifest("1.0.0", "1.0.0", "rel",
                R"({"linux-x64":{"url":"http://elsewhere/x","sha512":")" + hex + R"("}})"),
       "agentprograms: rel release.json linux-x64 url must start with "
       "https://storage.googleapis.com/antigravity-cli-releases/"},
      {manifest(
           "1.0.0", "1.0.0", "rel",
           R"({"linux-x64":{"url":")" + url + R"(","sha512":")" + std::string(128, 'A') + R"("}})"),
       "agentprograms: rel release.json linux-x64 sha512 must be 128 hex characters"},
  };
  // files holds a single entry, so begin() is release.json and a failure prints its text.
  for (const Case& c : cases) EXPECT_EQ(Built(def, c.files), c.want) << c.files.begin()->second;
}

}  // namespace
}  // namespace kelvara::agentprograms
