/*
 * Checks folder listings against real temporary projects, with links, a pipe, locked folders and
 * Git repositories made on disk. The tests follow a listing from the order and hiding of entries
 * through refusals, expansion, chains and size bounds to the marks for ignored files. Most go
 * through the fixture's List helper, which unwraps the result. Those that need their own service,
 * root or context call the service directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "logging/capturing_handler_testing.h"
#include "resources/workspacegit/git_program.h"
#include "runnertool/fsops/service.h"
#include "runnertool/fsops/test_project.h"

namespace kelvara::fsops {
namespace {

using runnerproto::FileEntry;

class ListTest : public ::testing::Test {
 protected:
  // Unwrapping with value() suits only calls whose context stays alive, since refusals are values
  // but an ended context is not.
  runnerproto::FSListResponse List(std::string_view path, std::vector<std::string> expand = {}, bool chains = false) {
    runnerproto::FSListRequest req{p_.Request(path), std::move(expand), chains};
    return service_->List(base::Context::Background(), req).value();
  }
  static std::vector<std::string> Names(const std::vector<FileEntry>& entries) {
    std::vector<std::string> out;
    for (const FileEntry& e : entries) out.push_back(e.type + " " + e.path);
    return out;
  }

  TestProject p_;
  std::shared_ptr<Service> service_ = New();
};

TEST_F(ListTest, ShowsFoldersFirstByLowerCasedNameAndHidesWhatIsNeverListed) {
  for (const char* f : {"b.txt", "A.txt", "c.TXT", ".DS_Store", ".env", "dist/out.js", ".git/HEAD",
                        "node_modules/x/index.js", "Zeta/z", "alpha/a", "build/x"}) {
    p_.File(f);
  }
  p_.File("../outside/secret");
  p_.Dir("../outside/dir");
  p_.Link("alpha", "in_dir");
  p_.Link("b.txt", "in_file");
  p_.Link(p_.outside() + "/dir", "out_dir");
  p_.Link(p_.outside() + "/secret", "out_file");
  p_.Link("missing", "dangling");
  // A named pipe is neither a folder nor a regular file, so it must be missing from the names
  // below.
  ASSERT_TRUE(TestProject::Shell("mkfifo '" + p_ / "fifo" + "'"));
  auto resp = List("");
  ASSERT_TRUE(resp.result.ok) << resp.result.error;
  // "Zeta" comes after "in_dir" because names are compared lower-cased, and ".env" leads the files
  // because a dot sorts before letters. A link to a folder outside is left out, while a link to a
  // file outside and a dangling one are shown as files.
  EXPECT_THAT(Names(*resp.entries),
              ::testing::ElementsAre("dir alpha", "dir build", "dir dist", "dir in_dir", "dir Zeta", "file .env",
                                     "file A.txt", "file b.txt", "file c.TXT", "file dangling", "file in_file",
                                     "file out_file"));
  EXPECT_FALSE(resp.truncated);
  // No repository was set up with git init here, yet the marks count as known and none is set.
  EXPECT_FALSE(resp.ignored_unknown);
  for (const FileEntry& e : *resp.entries) EXPECT_FALSE(e.ignored) << e.path;

  auto sub = List("alpha");
  EXPECT_THAT(Names(*sub.entries), ::testing::ElementsAre("file alpha/a"));
  // The path keeps the link's name instead of its target's, and flags that are false do not appear
  // in the encoded answer.
  EXPECT_EQ(Wire(List("in_dir")), R"({"ok":true,"entries":[{"name":"a","path":"in_dir/a","type":"file"}]})");
}

TEST_F(ListTest, RefusesBadRequestsBeforeLookingAtTheFolder) {
  p_.File("f.txt");
  p_.Dir("../outside/dir");
  p_.Link(p_.outside() + "/dir", "out_dir");
  std::vector<std::string> many;
  // One more than the limit of 64. None of these folders exists, so the case with 64 also shows
  // that unknown names are no error.
  for (int i = 0; i < 65; ++i) many.push_back(fmt::format("d{}", i));
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> expand;
    std::string code;
    std::string error = "";
  };
  const std::vector<Case> cases = {
      {"65 folders", "", many, "too_many_paths", "a listing expands at most 64 folders"},
      {"64 are fine", "", std::vector<std::string>(many.begin(), many.begin() + 64), ""},
      {"expand climbs out", "", {"a", "../outside"}, "path_escape", "invalid path"},
      {"expand absolute", "", {p_.root()}, "path_escape"},
      {"expand checked first", "../x", {"../y"}, "path_escape"},
      {"blank expand skipped", "", {" ", ""}, ""},
      {"a file", "f.txt", {}, "not_directory", "path is not a directory"},
      {"missing", "nope", {}, "not_found"},
      {"absolute", p_.root(), {}, "path_escape"},
      {"link out", "out_dir", {}, "path_escape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = List(c.path, c.expand);
    EXPECT_EQ(resp.result.error_code, c.code) << resp.result.error;
    if (!c.error.empty()) {
      EXPECT_EQ(resp.result.error, c.error);
    }
    // A refusal has no entries at all, which sets it apart from an empty folder.
    EXPECT_EQ(resp.entries.has_value(), c.code.empty());
  }
  runnerproto::FSListRequest no_root{p_.Request(""), {}, false};
  // A root that is gone fails when the view is opened and gives "invalid_path", whereas a missing
  // path under a good root gives "not_found".
  no_root.request.project.workdir_hint = p_.root() + "/gone";
  EXPECT_EQ(service_->List(base::Context::Background(), no_root)->result.error_code, "invalid_path");
}

TEST_F(ListTest, ExpandsNamedFoldersAndFollowsChains) {
  p_.File("a/b/c/file");
  p_.File("a/b/side");
  p_.File("x/y/z");
  // Builds n1/n2/.../n40, each folder holding only the next, which is longer than the 32 steps a
  // chain may take.
  std::string deep;
  for (int i = 1; i <= 40; ++i) deep += fmt::format("{}n{}", deep.empty() ? "" : "/", i);
  p_.File("chain/" + deep + "/leaf");

  // "x/./" has to be cleaned before it matches "x". "not/there" matches no entry and is passed
  // over without an error.
  auto expanded = List("", {"a", "a/b", "x/./", "not/there", "A"});
  ASSERT_TRUE(expanded.result.ok);
  const FileEntry& a = (*expanded.entries)[0];
  EXPECT_EQ(a.path, "a");
  EXPECT_TRUE(a.listed);
  ASSERT_EQ(a.children.size(), 1u);
  EXPECT_TRUE(a.children[0].listed);
  EXPECT_THAT(Names(a.children[0].children), ::testing::ElementsAre("dir a/b/c", "file a/b/side"));
  EXPECT_FALSE(a.children[0].children[0].listed);
  EXPECT_TRUE((*expanded.entries)[2].listed);  // x
  EXPECT_FALSE((*expanded.entries)[1].listed);  // chain

  // a -> b holds two entries, so the chain stops below b.
  auto chained = List("a", {}, true);
  ASSERT_EQ(chained.entries->size(), 1u);
  const FileEntry& b = (*chained.entries)[0];
  EXPECT_TRUE(b.listed);
  EXPECT_FALSE(b.children[0].listed);
  // The same folder without `chains` leaves b closed, so it was the chain that opened it above.
  EXPECT_TRUE(List("a").entries->at(0).children.empty());

  auto chain = List("chain", {}, true);
  int opened = 0;
  const FileEntry* e = &chain.entries->at(0);
  while (e->listed) {
    ++opened;
    ASSERT_FALSE(e->children.empty());
    e = &e->children[0];
  }
  // Depth 0 opens n1 and depth 31 opens n32. At depth 32 the chain ends, so the walk stops on n33,
  // whose path is `deep` cut before "/n34".
  EXPECT_EQ(opened, 32);
  EXPECT_EQ(e->path, "chain/" + deep.substr(0, deep.find("/n34")));
}

TEST_F(ListTest, BoundsEntriesPerFolderAndStopsOpeningFoldersAtTheReplyBound) {
  // The 2500 files and one folder make 2501 entries, cut to 2000. The folder sorts first and takes
  // one place, leaving 1999 for F0000 to F1998. Padding to four digits makes the order of names
  // the order of numbers.
  for (int i = 0; i < 2500; ++i) p_.File(fmt::format("many/F{:04}", i));
  p_.File("many/sub/inner");
  auto resp = List("many");
  ASSERT_TRUE(resp.result.ok);
  EXPECT_TRUE(resp.truncated);
  ASSERT_EQ(resp.entries->size(), 2000u);
  EXPECT_EQ(resp.entries->front().path, "many/sub");
  EXPECT_EQ(resp.entries->at(1).path, "many/F0000");
  EXPECT_EQ(resp.entries->back().path, "many/F1998");

  // Five folders of 2000 reach the reply bound: the sixth is not opened.
  for (int d = 0; d < 6; ++d) {
    for (int i = 0; i < 2000; ++i) p_.File(fmt::format("wide/d{}/f{:04}", d, i));
  }
  // The six folder entries count as well: after four opened folders the total is 8006, and after
  // five it is 10006, which stops the sixth.
  auto wide = List("wide", {"wide/d0", "wide/d1", "wide/d2", "wide/d3", "wide/d4", "wide/d5"});
  ASSERT_TRUE(wide.result.ok);
  int listed = 0;
  for (const FileEntry& d : *wide.entries) listed += d.listed ? 1 : 0;
  EXPECT_EQ(listed, 5);
  EXPECT_FALSE(wide.entries->at(5).listed);
}

TEST_F(ListTest, UnreadableExpandedFolderIsMarkedOnItsEntry) {
  p_.File("locked/secret");
  p_.File("open/f");
  ASSERT_TRUE(fs.Chmod(p_ / "locked", 0));
  auto resp = List("", {"locked", "open"});
  // Permissions are restored before any check can leave the test, so that the folder can be
  // removed again.
  ASSERT_TRUE(fs.Chmod(p_ / "locked", 0755));
  // A superuser can read a folder whatever its mode, and then there is no failure to observe.
  if (resp.entries->at(0).listed) GTEST_SKIP() << "running with permission to read any folder";
  ASSERT_TRUE(resp.result.ok);
  EXPECT_EQ(resp.entries->at(0).error_code, "read_dir_failed");
  EXPECT_THAT(resp.entries->at(0).error, ::testing::HasSubstr("permission denied"));
  EXPECT_TRUE(resp.entries->at(1).listed);
}

TEST_F(ListTest, MarksWhatGitIgnores) {
  ASSERT_TRUE(TestProject::Shell("git init -q '" + p_.root() + "'"));
  // "out/" matches folders only, so this also covers the trailing slash that the listing adds to
  // folder paths.
  p_.File(".gitignore", "*.log\nout/\n");
  p_.File("keep.txt");
  p_.File("debug.log");
  p_.File("out/a");
  p_.File("src/x.log");
  p_.File("src/y.txt");
  auto resp = List("", {"src"});
  ASSERT_TRUE(resp.result.ok);
  EXPECT_FALSE(resp.ignored_unknown);
  std::vector<std::string> ignored;
  // A lambda cannot call itself by name, so it receives itself as its first argument.
  auto collect = [&](auto& self, const std::vector<FileEntry>& entries) -> void {
    for (const FileEntry& e : entries) {
      if (e.ignored) ignored.push_back(e.path);
      self(self, e.children);
    }
  };
  collect(collect, *resp.entries);
  // The order is that of the tree walk: folders first, each followed by its children, then files.
  // "out" is marked although it was never opened, and ".gitignore" itself is not.
  EXPECT_THAT(ignored, ::testing::ElementsAre("out", "src/x.log", "debug.log"));
}

TEST_F(ListTest, IgnoreMarksUnknownWhenGitCannotRun) {
  p_.File("a");
  auto capture = std::make_shared<logging::logtest::CapturingHandler>();
  // The default logger is replaced only while the service is built. The warning still reaches
  // `capture` after the old one is back, so the service keeps the logger it started with.
  const logging::Logger previous = logging::SetDefault(logging::Logger(capture));
  std::shared_ptr<Service> service = New();
  logging::SetDefault(previous);
  // Names a program that does not exist, so the Git query fails while the listing itself still
  // succeeds.
  workspacegit::ScopedGitProgram no_git(p_.outside() + "/no-git-here");
  auto resp = service->List(base::Context::Background(), runnerproto::FSListRequest{p_.Request(""), {}, false}).value();
  EXPECT_TRUE(resp.result.ok);
  EXPECT_TRUE(resp.ignored_unknown);
  EXPECT_THAT(Wire(resp), ::testing::HasSubstr(R"("ignored_unknown":true)"));
  EXPECT_THAT(capture->Messages(), ::testing::ElementsAre("listing could not read which entries Git ignores"));
  // An empty folder asks git nothing.
  p_.Dir("empty");
  auto empty = service->List(base::Context::Background(), runnerproto::FSListRequest{p_.Request("empty"), {}, false}).value();
  // No "ignored_unknown" appears although Git still cannot run, because a listing without paths
  // returns before the query.
  EXPECT_EQ(Wire(empty), R"({"ok":true,"entries":[]})");
}

TEST_F(ListTest, EndedContextIsReturned) {
  p_.File("a");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so the error must come back as the result's error and not as a code
  // in a response.
  cancel();
  auto resp = service_->List(ctx, runnerproto::FSListRequest{p_.Request(""), {}, false});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "context canceled");
}

}  // namespace
}  // namespace kelvara::fsops
