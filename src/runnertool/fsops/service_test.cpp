/*
 * Exercises the file service on real files, links and a pipe, comparing result codes, shown paths,
 * contents and the JSON form of answers. The fixture builds the same tree anew for each of its
 * tests, so a write in one cannot disturb another. Its helpers build a request for the project and
 * unwrap the answer; tests that write or need an ended context call the service directly. Most
 * tests are tables of cases run through one loop. The last test needs no files, since language and
 * media type come from the name alone.
 */
#include "runnertool/fsops/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "runnertool/fsops/internal.h"
#include "runnertool/fsops/test_project.h"

namespace kelvara::fsops {
namespace {

using ::testing::HasSubstr;

// A tree with the shapes the reads and stats must tell apart.
class FileServiceTest : public ::testing::Test {
 protected:
  // Builds a file, a nested file, an empty folder, links that stay inside, a link that leaves, a
  // link to nothing and a pipe. The refusal and link cases below rely on these names.
  void SetUp() override {
    p_.File("a.txt", "hello");
    p_.File("src/main.go", "package main\n");
    p_.Dir("empty");
    p_.Link("a.txt", "in_link");
    p_.Link("src", "in_dir_link");
    // This file lies beside the root and really exists, so a refusal of "../outside/secret" or
    // out_link has to come from confinement and not from a missing target.
    p_.File("../outside/secret", "SECRET");
    p_.Link(p_.outside() + "/secret", "out_link");
    p_.Link("missing", "dangling");
    // A fatal failure in SetUp keeps the test body from running, so no case is judged without the
    // pipe.
    ASSERT_TRUE(TestProject::Shell("mkfifo '" + p_ / "fifo" + "'"));
  }

  // An empty root keeps the project's own; any other value replaces it, which lets cases try
  // relative, blank or missing roots.
  runnerproto::FSStatResponse Stat(std::string_view path, std::string root = "") {
    runnerproto::FSStatRequest req{p_.Request(path)};
    if (!root.empty()) req.request.project.workdir_hint = root;
    return service_->Stat(ctx_, req).value();
  }
  // A max of 0 leaves the service to use its default limit.
  runnerproto::FSReadResponse Read(std::string_view path, int64_t max = 0, std::string root = "") {
    runnerproto::FSReadRequest req{p_.Request(path), max};
    if (!root.empty()) req.request.project.workdir_hint = root;
    return service_->Read(ctx_, req).value();
  }
  runnerproto::FSRawReadResponse RawRead(std::string_view path) {
    return service_->RawRead(ctx_, runnerproto::FSRawReadRequest{p_.Request(path)}).value();
  }

  TestProject p_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<Service> service_ = New();
};

TEST_F(FileServiceTest, StatAnswersByWhatThePathIs) {
  struct Case {
    std::string path;
    std::string root;  // the project's when empty
    std::string code;  // "" for ok
    bool exists = false;
    bool is_dir = false;
    std::string shown = "";
  };
  // Stat shows a link under its own name, where the reads show the file it leads to. It also
  // refuses absolute paths that the reads accept. Missing and dangling names are ok answers with
  // exists false, while escapes and bad roots are refusals. The explicit length 3 keeps the NUL
  // inside the string, which a plain literal would end at.
  const std::vector<Case> cases = {
      {"a.txt", "", "", true, false, "a.txt"},
      {"", "", "", true, true, ""},
      {".", "", "", true, true, ""},
      {"src/../a.txt", "", "", true, false, "a.txt"},
      {"in_link", "", "", true, false, "in_link"},
      {"in_dir_link", "", "", true, true, "in_dir_link"},
      {"missing.txt", "", "", false, false, "missing.txt"},
      {"dangling", "", "", false, false, "dangling"},
      {"out_link", "", "path_escape"},
      {"../outside/secret", "", "path_escape"},
      {p_ / "a.txt", "", "path_escape"},  // absolute, even inside
      {std::string("a\0b", 3), "", "path_escape"},
      {"a.txt", "relative/root", "path_required"},
      {"a.txt", " ", "path_required"},
      {"a.txt", p_.root() + "/nowhere", "invalid_path"},
      {"x", p_ / "a.txt", "invalid_path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.root);
    auto resp = Stat(c.path, c.root);
    EXPECT_EQ(resp.result.error_code, c.code) << resp.result.error;
    // A refusal leaves the other fields at their defaults, so only ok and path_in_root are checked
    // before moving on.
    if (!c.code.empty()) {
      EXPECT_FALSE(resp.result.ok);
      EXPECT_FALSE(resp.path_in_root);
      continue;
    }
    EXPECT_TRUE(resp.result.ok);
    EXPECT_TRUE(resp.path_in_root);
    EXPECT_EQ(resp.exists, c.exists);
    EXPECT_EQ(resp.is_dir, c.is_dir);
    EXPECT_EQ(resp.path, c.shown);
    // A path that does not exist is reported as not readable, although the answer itself is ok.
    EXPECT_EQ(resp.can_read, c.exists);
  }
  auto file = Stat("src/main.go");
  // "package main" is 12 bytes and the newline makes 13.
  EXPECT_EQ(file.size, 13);
  EXPECT_EQ(file.language, "go");
  EXPECT_EQ(file.mime_type, "text/plain");
  // A folder has no extension to go by, so it gets the same fallbacks as an unknown file.
  auto folder = Stat("");
  EXPECT_EQ(folder.language, "plaintext");
  EXPECT_EQ(folder.mime_type, "text/plain");
  EXPECT_EQ(Stat("../x").result.error, "invalid path");
  EXPECT_EQ(Stat("a", "rel").result.error, "path is required");
  // On the wire the empty language and media type and the zero size are left out, while false
  // flags and the zero time are still written.
  EXPECT_EQ(Wire(Stat("missing.txt")),
            R"({"ok":true,"path":"missing.txt","exists":false,"is_dir":false,"mod_time":"0001-01-01T00:00:00Z",)"
            R"("can_read":false,"can_write":false,"path_in_root":true})");
}

TEST_F(FileServiceTest, ReadAcceptsAbsolutePathsInsideAndShowsThemRelative) {
  struct Case {
    std::string path;
    std::string code;
    std::string shown;
    std::string content = "";
  };
  // Accepted paths come back cleaned, resolved and relative: "  src//main.go " becomes
  // "src/main.go". Refusals from resolving echo the request, so an absolute path outside stays
  // absolute. The dangling link is not_found under its own name, as there is no target to show.
  const std::vector<Case> cases = {
      {"a.txt", "", "a.txt", "hello"},
      {p_ / "a.txt", "", "a.txt", "hello"},
      {"in_link", "", "a.txt", "hello"},  // links inside are resolved
      {"in_dir_link/main.go", "", "src/main.go", "package main\n"},
      {"  src//main.go ", "", "src/main.go", "package main\n"},
      {"src", "is_directory", "src"},
      {".", "is_directory", "."},
      {"fifo", "not_regular_file", "fifo"},
      {"missing.txt", "not_found", "missing.txt"},
      {"dangling", "not_found", "dangling"},
      {"../outside/secret", "path_escape", "../outside/secret"},
      {p_.outside() + "/secret", "path_escape", p_.outside() + "/secret"},
      {"out_link", "path_escape", "out_link"},
      {"", "path_required", ""},
      {std::string("a\0", 2), "path_escape", std::string("a\0", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = Read(c.path);
    EXPECT_EQ(read.result.error_code, c.code) << read.result.error;
    EXPECT_EQ(read.path, c.shown);
    EXPECT_EQ(read.content, c.content);
    // Both reads find their file through the same function, so each row must give the same code,
    // path and bytes in both.
    auto raw = RawRead(c.path);
    EXPECT_EQ(raw.result.error_code, c.code) << raw.result.error;
    EXPECT_EQ(raw.path, c.shown);
    EXPECT_EQ(std::string(raw.content.begin(), raw.content.end()), c.content);
  }
  EXPECT_EQ(Read("fifo").result.error, "path is not a regular file");
  EXPECT_EQ(Read("src").result.error, "path is a directory");
  // A bad root is refused even though "a.txt" itself would be fine: a relative one counts as no
  // path given, a missing one as invalid.
  EXPECT_EQ(Read("a.txt", 0, "rel").result.error_code, "path_required");
  EXPECT_EQ(Read("a.txt", 0, p_.root() + "/nowhere").result.error_code, "invalid_path");
  // Through a link to the root, paths are shown against its real place.
  ASSERT_TRUE(fs.Symlink(p_.root(), p_.outside() + "/root_link"));
  auto via = Read(p_.outside() + "/root_link/src/main.go", 0, p_.outside() + "/root_link");
  EXPECT_EQ(via.path, "src/main.go");
  EXPECT_EQ(via.content, "package main\n");
}

TEST_F(FileServiceTest, ReadDecidesTextOrBinaryBySizeAndEarlyNul) {
  // 2 << 20 is 2097152 bytes, twice the default limit.
  p_.File("big.txt", std::string(2 << 20, 'a'));
  // The two NUL files differ by one position: index 7999 is the last of the first 8000 bytes,
  // index 8000 the first one after them.
  std::string nul_7999(9000, 'a');
  nul_7999[7999] = '\0';
  p_.File("nul7999.txt", nul_7999);
  std::string nul_8000(9000, 'a');
  nul_8000[8000] = '\0';
  p_.File("nul8000.txt", nul_8000);
  p_.File("exact.md", std::string(1 << 20, 'b'));

  auto big = Read("big.txt");
  // The size travels as a quoted string, and content is absent from a binary answer.
  EXPECT_EQ(Wire(big), R"({"ok":true,"path":"big.txt","language":"plaintext","size":"2097152","binary":true,)"
                       R"("mime_type":"text/plain"})");
  auto allowed = Read("big.txt", 3000000);
  EXPECT_FALSE(allowed.binary);
  EXPECT_EQ(allowed.content.size(), 2u << 20);
  // A limit one byte short of the file makes it binary; a limit equal to its size does not.
  EXPECT_TRUE(Read("big.txt", 2097151).binary);
  EXPECT_FALSE(Read("big.txt", 2097152).binary);
  EXPECT_TRUE(Read("nul7999.txt").binary);
  EXPECT_EQ(Read("nul7999.txt").content, "");
  EXPECT_FALSE(Read("nul8000.txt").binary);
  // A late NUL is not only tolerated but handed back unchanged within the text.
  EXPECT_EQ(Read("nul8000.txt").content, nul_8000);
  auto exact = Read("exact.md");  // exactly the limit is still text
  EXPECT_FALSE(exact.binary);
  EXPECT_EQ(exact.language, "markdown");
  EXPECT_EQ(exact.mime_type, "text/markdown");
}

TEST_F(FileServiceTest, InvalidUtf8IsReplacedInTextAndExactInRawBytes) {
  const std::string bytes = "ok \xff\xfe end";
  p_.File("latin.bin.txt", bytes);
  auto read = Read("latin.bin.txt");
  // The response in memory still holds the original bytes; the replacement happens when it is put
  // on the wire, one U+FFFD for each of the two invalid bytes.
  EXPECT_EQ(read.content, bytes);
  EXPECT_THAT(Wire(read), HasSubstr(R"("content":"ok \ufffd\ufffd end")"));
  auto raw = RawRead("latin.bin.txt");
  EXPECT_EQ(std::string(raw.content.begin(), raw.content.end()), bytes);
  EXPECT_EQ(raw.size, static_cast<int64_t>(bytes.size()));
  // Raw content is sent as base64, so nothing is lost: the 9 bytes become 12 characters, with
  // "//4g" standing for ff, fe and the space.
  EXPECT_THAT(Wire(raw), HasSubstr(R"("content":"b2sg//4gZW5k")"));
  // The capital extension must still be recognised.
  p_.File("pic.PNG", "\x89PNG");
  EXPECT_EQ(RawRead("pic.PNG").mime_type, "image/png");
}

TEST_F(FileServiceTest, RawReadRefusesFilesAboveItsBoundWithoutReading) {
  // Sparse: its size is all that is looked at.
  auto file = fs.OpenFile(p_ / "huge.img", platform::kWriteOnly | platform::kCreate, 0644);
  ASSERT_TRUE(file);
  // 64 * 1048576 is 67108864, and one more byte gives the 67108865 expected below, the smallest
  // size that is refused.
  ASSERT_TRUE((*file)->Truncate(internal::kRawReadLimit + 1));
  ASSERT_TRUE((*file)->Close());
  // The refusal carries path and size only; media type and time keep their defaults although the
  // stat had found the time.
  EXPECT_EQ(Wire(RawRead("huge.img")),
            R"({"ok":false,"error":"file exceeds 64MB raw read limit","error_code":"too_large","path":"huge.img",)"
            R"("size":"67108865","mime_type":"","mod_time":"0001-01-01T00:00:00Z"})");
  // The same file is no error for the text read, which answers it as binary.
  auto read = Read("huge.img");
  EXPECT_TRUE(read.result.ok);
  EXPECT_TRUE(read.binary);
}

TEST_F(FileServiceTest, EndedContextIsReturnedAsTheError) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The file exists and passes every check before the read. Finding and stat'ing it take no
  // context, so the cancellation first shows in the bounded read.
  auto read = service_->Read(ctx, runnerproto::FSReadRequest{p_.Request("a.txt"), 0});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "context canceled");
  auto raw = service_->RawRead(ctx, runnerproto::FSRawReadRequest{p_.Request("a.txt")});
  ASSERT_FALSE(raw);
  // Refusals before any reading still answer.
  auto refused = service_->Read(ctx, runnerproto::FSReadRequest{p_.Request("missing"), 0});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result.error_code, "not_found");
}

// A lease for fs.write alone, carrying the given scope and running out an hour from now, so it
// stays live throughout a test.
runnerproto::CapabilityLease WriteLease(const runnerproto::ExecutionScope& scope) {
  runnerproto::CapabilityLease lease;
  lease.lease_id = "lease-1";
  lease.capabilities = std::vector<std::string>{"fs.write"};
  lease.scope = scope;
  lease.expires_at = base::Time::Now().Add(base::kHour);
  return lease;
}

TEST_F(FileServiceTest, WriteChecksSizeThenLeaseThenPath) {
  struct Case {
    std::string name;
    std::string path;
    std::string content;
    int64_t max = 0;
    bool leased = true;
    std::string code;
    std::string error = "";
  };
  // The rows pin the order of checks. "size before lease" breaks both rules, 5 bytes against a
  // limit of 4 and no lease, and must report the size. The default limit is passed by a single
  // byte, 1048577. An absolute path inside the project is refused, unlike in the reads. "below a
  // file" gets past the path checks and fails only when a.txt would have to be a folder.
  const std::vector<Case> cases = {
      {"over the default", "n.txt", std::string((1 << 20) + 1, 'x'), 0, true, "too_large", "content exceeds 1MB limit"},
      {"over a given limit, same text", "n.txt", "12345", 4, true, "too_large", "content exceeds 1MB limit"},
      {"size before lease", "n.txt", "12345", 4, false, "too_large"},
      {"no lease", "n.txt", "x", 0, false, "capability_denied"},
      {"the folder itself", ".", "x", 0, true, "path_required", "path is required"},
      {"blank path", " ", "x", 0, true, "path_required"},
      {"absolute inside", p_ / "n.txt", "x", 0, true, "path_escape", "invalid path"},
      {"climbing out", "../outside/n.txt", "x", 0, true, "path_escape"},
      {"through a link out", "out_link", "x", 0, true, "path_escape"},
      {"an existing folder", "src", "x", 0, true, "is_directory", "path is a directory"},
      {"a pipe", "fifo", "x", 0, true, "not_regular_file"},
      {"below a file", "a.txt/child", "x", 0, true, "mkdir_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runnerproto::FSWriteRequest req{p_.Request(c.path), c.content, c.max, ""};
    // The scope has to be filled in before the lease is made, because the lease copies it.
    req.request.scope.runner_id = "runner-1";
    if (c.leased) req.request.lease = WriteLease(req.request.scope);
    auto resp = service_->Write(ctx_, req).value();
    EXPECT_FALSE(resp.file.result.ok);
    EXPECT_EQ(resp.file.result.error_code, c.code) << resp.file.result.error;
    if (!c.error.empty()) {
      EXPECT_EQ(resp.file.result.error, c.error);
    }
    // No refusal names a path, not even one that comes after the path was resolved.
    EXPECT_EQ(resp.file.path, "");
  }
  // The answers alone would not show a stray write, so the outside folder is looked at too: the
  // secret is unchanged and no n.txt appeared.
  EXPECT_EQ(*fs.ReadFile(p_.outside() + "/secret"), "SECRET");
  EXPECT_FALSE(fs.Stat(p_.outside() + "/n.txt"));
}

TEST_F(FileServiceTest, WriteCreatesMissingFoldersAndAnswersTheContent) {
  runnerproto::FSWriteRequest req{p_.Request("new/deeper/file.ts"), "export {}\n", 0, ""};
  req.request.lease = WriteLease(req.request.scope);
  auto resp = service_->Write(ctx_, req).value();
  // The content is echoed back, and its size of 10 counts the newline: "export {}" is 9 bytes.
  EXPECT_EQ(Wire(resp), R"({"ok":true,"path":"new/deeper/file.ts","content":"export {}\n","language":"typescript",)"
                        R"("size":"10","binary":false,"mime_type":"text/typescript"})");
  EXPECT_EQ(*fs.ReadFile(p_ / "new/deeper/file.ts"), "export {}\n");
  EXPECT_EQ(fs.Stat(p_ / "new/deeper")->Perm(), 0755u);
  EXPECT_EQ(fs.Stat(p_ / "new/deeper/file.ts")->Perm(), 0644u);
  // Replacing keeps the file's permission bits; a link inside is written through.
  ASSERT_TRUE(fs.Chmod(p_ / "a.txt", 0600));
  // "replaced" is 8 bytes under a limit of 8, so content of exactly the limit is accepted.
  req = {p_.Request("in_link"), "replaced", 8, ""};
  // Assigning a whole new request dropped the earlier lease, so another is needed.
  req.request.lease = WriteLease(req.request.scope);
  resp = service_->Write(ctx_, req).value();
  EXPECT_TRUE(resp.file.result.ok) << resp.file.result.error;
  // The answer names the link that was asked for, while the bytes land in a.txt.
  EXPECT_EQ(resp.file.path, "in_link");
  EXPECT_EQ(*fs.ReadFile(p_ / "a.txt"), "replaced");
  EXPECT_EQ(fs.Stat(p_ / "a.txt")->Perm(), 0600u);
}

TEST(DetectTest, LanguageAndMediaTypeByName) {
  struct Case {
    std::string path;
    std::string language;
    std::string mime;
  };
  // Some names count only as a whole: "Dockerfile" and ".env" are known, "Dockerfile.dev" and
  // ".env.local" fall back to plaintext. Extensions match in any letter case, as "b.TSX" and
  // "photo.JPG" show, and a dot in a folder name, as in "dir.d/noext", is not taken for one.
  // Language and media type are separate answers: an image has its own type but stays plaintext,
  // and a .hpp file is cpp yet text/plain.
  const std::vector<Case> cases = {
      {"Makefile", "makefile", "text/plain"},
      {"sub/.gitignore", "gitignore", "text/plain"},
      {".dockerignore", "gitignore", "text/plain"},
      {"Dockerfile", "docker", "text/plain"},
      {"Dockerfile.dev", "plaintext", "text/plain"},
      {".env", "dotenv", "text/plain"},
      {".env.local", "plaintext", "text/plain"},
      {"a/b.TSX", "typescript", "text/typescript"},
      {"x.mjs", "javascript", "text/javascript"},
      {"x.hpp", "cpp", "text/plain"},
      {"x.yml", "yaml", "application/yaml"},
      {"x.gql", "graphql", "application/graphql-response+json"},
      {"x.xml", "xml", "application/xml"},
      {"x.htm", "html", "text/html"},
      {"x.css", "css", "text/css"},
      {"x.json", "json", "application/json"},
      {"x.markdown", "markdown", "text/markdown"},
      {"x.sass", "scss", "text/plain"},
      {"x.ps1", "powershell", "text/plain"},
      {"dir.d/noext", "plaintext", "text/plain"},
      {"photo.JPG", "plaintext", "image/jpeg"},
      {"a.jpeg", "plaintext", "image/jpeg"},
      {"a.gif", "plaintext", "image/gif"},
      {"a.avif", "plaintext", "image/avif"},
      {"a.webp", "plaintext", "image/webp"},
      {"doc.pdf", "plaintext", "application/pdf"},
      {"logo.svg", "plaintext", "image/svg+xml"},
      {"m.wasm", "plaintext", "application/wasm"},
      {"a.txt", "plaintext", "text/plain"},
      {"archive.tar.gz", "plaintext", "text/plain"},
      {".", "plaintext", "text/plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::DetectLanguage(c.path), c.language) << c.path;
    EXPECT_EQ(internal::DetectMimeType(c.path), c.mime) << c.path;
  }
}

}  // namespace
}  // namespace kelvara::fsops
