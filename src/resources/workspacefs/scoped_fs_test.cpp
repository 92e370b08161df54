/*
 * Runs ScopedFS against a throwaway tree of files, links and a named pipe, and checks that
 * content, listings, writes and errors stay within the root. Small operation wrappers reduce an
 * outcome to one string, so a table row is just an operation, a path and the text expected back.
 * The fixture builds a new tree and view for each test, so nothing one test writes reaches the
 * next. Permissions, link types and leftover files are read through the unconfined fs of the test
 * tree, not through the view.
 */
#include "resources/workspacefs/scoped_fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "resources/workspacefs/test_tree.h"

namespace kelvara::workspacefs {
namespace {

using platform::FileType;

const base::Context kBg = base::Context::Background();

// Each case runs through openat2 (where the kernel has it) and through the
// confined handle's own element walk.
class ScopedFSTest : public ::testing::TestWithParam<bool> {
 protected:
  // The view is opened through the link to the root, so that tests can name the root both ways. A
  // failed ASSERT here keeps gtest from running the test body, which would otherwise use a null
  // view_.
  void SetUp() override {
    auto view = NewScopedFS(tree_.link());
    ASSERT_TRUE(view) << view.error().Text();
    view_ = std::move(*view);
    view_->SetConfinedWalkForTesting(GetParam(), nullptr);
  }

  // These join without adding a slash, so the argument brings its own. That is what lets R("x/f")
  // name ".../rootx/f", a sibling whose path merely begins with the root's.
  std::string R(std::string_view rest) const { return tree_.real() + std::string(rest); }
  std::string L(std::string_view rest) const { return tree_.link() + std::string(rest); }
  std::string O(std::string_view rest) const { return tree_.outside() + std::string(rest); }

  // Names created by WriteFile in the root's top folder.
  std::vector<std::string> Temporaries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs.ReadDir(dir).value_or(std::vector<platform::DirEntry>{})) {
      // WriteFile's temporary files carry this prefix; the rename error checked further down shows
      // it too.
      if (e.name.starts_with(".write_file_")) out.push_back(e.name);
    }
    return out;
  }

  // Declared before view_, as members are destroyed in reverse order: the view goes first, while
  // the tree it works on still exists.
  TestTree tree_;
  std::unique_ptr<ScopedFS> view_;
};

// false is the openat2 run and true the element walk. The names become part of the test's own, as
// in Modes/ScopedFSTest.AbsIsLexical/Openat2.
INSTANTIATE_TEST_SUITE_P(Modes, ScopedFSTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& mode) { return mode.param ? "ElementWalk" : "Openat2"; });

// What an operation gave: "=" and the content (or "ok", a type, a listing),
// or the error spelt by Spell().
using Op = std::function<std::string(ScopedFS&, const std::string& path)>;

std::string TypeName(FileType t) {
  switch (t) {
    case FileType::kRegular: return "file";
    case FileType::kDirectory: return "dir";
    case FileType::kSymlink: return "link";
    default: return "other";
  }
}

// The leading "=" keeps content apart from error words: a file holding "outside" shows as
// "=outside", a refusal as "outside".
template <typename T, typename F>
std::string Show(const base::Result<T>& r, F show) {
  return r ? "=" + show(*r) : Spell(r.error());
}

const Op kRead = [](ScopedFS& v, const std::string& p) {
  return Show(v.ReadFile(kBg, p), [](const std::string& s) { return s; });
};
const Op kReadText = [](ScopedFS& v, const std::string& p) {
  return Show(v.ReadTextFile(kBg, p), [](const std::string& s) { return s; });
};
// Reads through the opened handle instead of stopping at a successful Open, so a row proves which
// file was reached. A read that fails after the open shows as "=?".
const Op kOpen = [](ScopedFS& v, const std::string& p) {
  auto f = v.Open(p);
  if (!f) return Spell(f.error());
  auto data = platform::ReadAll(**f);
  (void)(*f)->Close();
  return "=" + data.value_or("?");
};
const Op kStat = [](ScopedFS& v, const std::string& p) {
  return Show(v.Stat(p), [](const platform::FileInfo& i) { return TypeName(i.type); });
};
// The contrast with kStat is the final link: "abs_out" gives "=link" here and "outside" there.
const Op kLstat = [](ScopedFS& v, const std::string& p) {
  return Show(v.Lstat(p), [](const platform::FileInfo& i) { return TypeName(i.type); });
};
const Op kReadLink = [](ScopedFS& v, const std::string& p) {
  return Show(v.ReadLink(p), [](const std::string& s) { return s; });
};
// Names are joined in the order ReadDir gives them, with no sorting here, so an expected
// "=e,g,to_f,up" checks the order as well.
const Op kReadDir = [](ScopedFS& v, const std::string& p) {
  std::vector<platform::DirEntry> entries;
  if (auto s = v.ReadDir(p, entries); !s) return Spell(s.error());
  std::string out = "=";
  for (const auto& e : entries) out += (out.size() > 1 ? "," : "") + e.name;
  return out;
};
// The visitor answers Ok even to an error and puts the error in brackets behind the path. A bare
// "outside" in the table therefore means that WalkDir itself failed, not that the visitor was
// told.
const Op kWalk = [](ScopedFS& v, const std::string& p) {
  std::string out = "=";
  auto s = v.WalkDir(p, [&](std::string_view path, const platform::DirEntry*, const base::Error* err) {
    out += std::string(out.size() > 1 ? "," : "") + std::string(path) + (err ? "(" + Spell(*err) + ")" : "");
    return base::Ok();
  });
  return s ? out : Spell(s.error());
};
const Op kWrite = [](ScopedFS& v, const std::string& p) {
  auto s = v.WriteFile(p, "NEW", 0644);
  return s ? std::string("=ok") : Spell(s.error());
};
const Op kMkdir = [](ScopedFS& v, const std::string& p) {
  auto s = v.MkdirAll(p, 0755);
  return s ? std::string("=ok") : Spell(s.error());
};
// Shows the resolved path, so a row given through the root's link must come back in the real
// spelling.
const Op kWritable = [](ScopedFS& v, const std::string& p) {
  return Show(v.ResolveWritablePath(p), [](const std::string& s) { return s; });
};

// Each row must give the expected string and leave the outside folder as it was. The two checks
// complement each other: a leaked read shows in the string, a stray write or new folder in the
// snapshot.
TEST_P(ScopedFSTest, AttackTableNeverReachesOutside) {
  // The explicit length keeps the bytes after the NUL. Without it the string would end at "f",
  // which is a real file, and the rows would succeed.
  const std::string nul("f\0x", 3);
  // One byte over the 255 that Linux file systems commonly allow in a name.
  const std::string long_element(256, 'x');
  // Each round adds 201 bytes: 20 rounds give 4020, the 21st 4221, and the final "f" makes 4222,
  // past Linux's limit of 4096. The elements stay at 200 bytes, so only the path as a whole is too
  // long.
  std::string too_long;
  while (too_long.size() <= 4096) too_long += std::string(200, 'y') + "/";
  too_long += "f";
  // Any failure will do except "outside": a name that is too long is no escape, and the error must
  // not claim one.
  auto any_error = [](const std::string& got) { return got != "outside" && got[0] != '='; };

  struct Case {
    const char* op_name;
    Op op;
    std::string path;
    std::string want;  // "" with `check` set: judged by check
    std::function<bool(const std::string&)> check = nullptr;
  };
  // The rows share one tree and run from top to bottom, so their order matters. Writing "c1" must
  // come after the rows that expect "F" in f and before the one that expects "NEW"; the listing of
  // abs_in_dir must come before the mkdir that adds "sub" to it; and the stat of d/sub/sub relies
  // on that mkdir. Of the two chains, c1 crosses 39 links and is written through, while k1 crosses
  // 40 and is refused.
  const Case cases[] = {
      // ".." applied lexically.
      {"read", kRead, "d/../f", "=F"},
      {"read", kRead, "d/../../outside/secret", "outside"},
      {"read", kRead, "../outside/secret", "outside"},
      {"read", kRead, "..foo", "not-exist"},  // a name that merely begins with two dots
      // Absolute paths, and the root through its link in both spellings.
      {"read", kRead, R("/f"), "=F"},
      {"read", kRead, L("/d/g"), "=G"},
      {"read", kRead, L("/../outside/secret"), "outside"},
      {"read", kRead, O("/secret"), "outside"},
      {"read", kRead, R("x/f"), "outside"},  // a sibling sharing the root's prefix
      {"read-text", kReadText, R("/f"), "not-relative"},
      {"read-text", kReadText, "d/../f", "=F"},
      {"read-text", kReadText, "../outside/secret", "outside"},
      // A NUL byte, an over-long element and an over-long path.
      {"read", kRead, nul, "outside"},
      {"read-text", kReadText, nul, "not-relative"},
      {"write", kWrite, nul, "outside"},
      {"stat", kStat, nul, "outside"},
      {"read", kRead, long_element, "", any_error},
      {"read", kRead, too_long, "", any_error},
      {"stat", kStat, too_long, "", any_error},
      {"write", kWrite, too_long, "", any_error},
      // Links that stay inside are followed, absolute ones through the retry.
      {"read", kRead, "rel_in", "=G"},
      {"read", kRead, "rel_in_dir/g", "=G"},
      {"read", kRead, "abs_in", "=G"},
      {"read", kRead, "abs_in_dir/g", "=G"},
      {"read", kRead, "abs_in_dir/e/h", "=H"},
      {"open", kOpen, "abs_in", "=G"},
      {"stat", kStat, "abs_in_dir", "=dir"},
      {"read", kRead, "c1", "=F"},
      {"read", kRead, "d/to_f", "=F"},  // leaves the cached sub-folder, not the root
      {"stat", kStat, "d/to_f", "=file"},
      // Links that leave are refused.
      {"read", kRead, "rel_out", "outside"},
      {"read", kRead, "rel_out_dir/inner", "outside"},
      {"read", kRead, "abs_out", "outside"},
      {"read", kRead, "abs_out_dir/inner", "outside"},
      {"read", kRead, "dangling_abs", "outside"},
      {"read", kRead, "d/up", "outside"},
      {"open", kOpen, "abs_out", "outside"},
      {"open", kOpen, "rel_out", "outside"},
      {"stat", kStat, "abs_out", "outside"},
      {"stat", kStat, "rel_out_dir", "outside"},
      {"readdir", kReadDir, "abs_out_dir", "outside"},
      {"readdir", kReadDir, "rel_out_dir", "outside"},
      {"readdir", kReadDir, "abs_in_dir", "=e,g,to_f,up"},
      // The final link itself is not followed by Lstat and ReadLink.
      {"lstat", kLstat, "abs_out", "=link"},
      {"lstat", kLstat, "rel_out_dir", "=link"},
      {"lstat", kLstat, "abs_in_dir/g", "=file"},
      {"lstat", kLstat, "abs_out_dir/inner", "outside"},
      {"readlink", kReadLink, "abs_out", "=" + O("/secret")},
      {"readlink", kReadLink, "d/up", "=../../outside/secret"},
      {"readlink", kReadLink, "abs_out_dir/inner", "outside"},
      // Things without content, which must not hang.
      {"read", kRead, "fifo", "not-regular"},
      {"open", kOpen, "fifo", "not-regular"},
      {"read", kRead, "d", "not-regular"},
      {"read", kRead, "abs_in_dir", "not-regular"},
      // Walks: a linked start keeps its spelling; an outward one is refused.
      {"walk", kWalk, "rel_in_dir", "=rel_in_dir,rel_in_dir/e,rel_in_dir/e/h,rel_in_dir/g,rel_in_dir/to_f,rel_in_dir/up"},
      {"walk", kWalk, "abs_in_dir/e", "=abs_in_dir/e,abs_in_dir/e/h"},
      {"walk", kWalk, "abs_out_dir", "outside"},
      {"walk", kWalk, "rel_out_dir", "outside"},
      // Writing through links and into folders.
      {"write", kWrite, "rel_out", "outside"},
      {"write", kWrite, "abs_out", "outside"},
      {"write", kWrite, "dangling_abs", "outside"},
      {"write", kWrite, "d/up", "outside"},
      {"write", kWrite, "abs_out_dir/new", "outside"},
      {"write", kWrite, "rel_out_dir/new", "outside"},
      {"write", kWrite, "rel_out_dir/inner", "outside"},
      {"write", kWrite, O("/new"), "outside"},
      {"write", kWrite, "../outside/new", "outside"},
      {"write", kWrite, "fifo", "not-regular"},
      {"write", kWrite, "d", "not-regular"},
      {"write", kWrite, "k1", "!write f: too many levels of symbolic links"},
      {"write", kWrite, "c1", "=ok"},
      {"read", kRead, "f", "=NEW"},  // the chain of 39 reached f
      {"mkdir", kMkdir, "abs_out_dir/sub", "outside"},
      {"mkdir", kMkdir, "rel_out_dir/sub", "outside"},
      {"mkdir", kMkdir, "../outside/sub", "outside"},
      {"mkdir", kMkdir, "abs_in_dir/sub/sub", "=ok"},
      {"stat", kStat, "d/sub/sub", "=dir"},
      // Checked, never opened.
      {"writable", kWritable, "abs_out", "outside"},
      {"writable", kWritable, "rel_in", "outside"},  // a final link, even inward
      {"writable", kWritable, "abs_out_dir/new/deeper", "outside"},
      {"writable", kWritable, "rel_out_dir/new", "outside"},
      {"writable", kWritable, "d/new/deeper", "=" + R("/d/new/deeper")},
      {"writable", kWritable, L("/d"), "=" + R("/d")},
      {"writable", kWritable, "../x", "outside"},
  };
  // Holds type, mode and content for each entry, so a new file, changed bytes or changed
  // permission bits all make the comparison fail.
  const auto before = tree_.SnapshotOutside();
  for (const Case& c : cases) {
    const std::string got = c.op(*view_, c.path);
    // Cut to 80 bytes, as the over-long path would fill the report with more than 4000.
    const std::string label = std::string(c.op_name) + " " + c.path.substr(0, 80);
    if (c.check) {
      EXPECT_TRUE(c.check(got)) << label << " gave " << got;
    } else {
      EXPECT_EQ(got, c.want) << label;
    }
    // Checked after each row and fatal, so the report names the row that made the change and later
    // rows do not repeat it.
    ASSERT_EQ(tree_.SnapshotOutside(), before) << label << " changed the outside folder";
  }
  // Whether a write was refused or went through, no temporary file may stay behind.
  EXPECT_TRUE(Temporaries(tree_.real()).empty());
  EXPECT_TRUE(Temporaries(tree_.real() + "/d").empty());
}

TEST_P(ScopedFSTest, EscapeRefusalIsBothOutsideRootAndTheRefusal) {
  // A dangling link's real location is its own name: the refusal stands,
  // translated. (A link whose target lies outside is ErrPathOutsideRoot
  // alone, from the search for its real location.)
  auto got = view_->ReadFile(kBg, "dangling_abs");
  ASSERT_FALSE(got);
  // The translated error must answer to both identities, so that code testing for either one
  // recognises the refusal.
  EXPECT_TRUE(base::Is(got.error(), ErrPathOutsideRoot()));
  EXPECT_TRUE(base::Is(got.error(), platform::ErrPathEscapes()));
  EXPECT_TRUE(got.error().Text().starts_with("workspace path is outside root: ")) << got.error().Text();
  EXPECT_TRUE(got.error().Text().ends_with(": path escapes from parent")) << got.error().Text();
  EXPECT_TRUE(view_->ReadFile(kBg, "abs_out").error().SameAs(ErrPathOutsideRoot()));
  // Platform errors pass through with their identity.
  auto missing = view_->Stat("d/missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist()));
  // Asked separately because Spell tests ErrPathOutsideRoot first: an error carrying both
  // identities would show as "outside" and hide the missing file.
  EXPECT_FALSE(base::Is(missing.error(), ErrPathOutsideRoot()));
}

// Abs works on the text alone: it trims white space, cleans the path and puts it under the real
// root. " d/../f\n" becomes "f" and then R("/f"), while "d/../.." cleans to ".." and is refused. A
// link that leads out is not noticed, so a path from Abs says nothing about where opening it would
// end.
TEST_P(ScopedFSTest, AbsIsLexical) {
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {" d/../f\n", R("/f")},
      {".", R("")},
      {L("/d/missing"), R("/d/missing")},
      {R("/d/"), R("/d")},
      {"abs_out", R("/abs_out")},  // no file is touched
      {"", "!workspace path is required"},
      {"  ", "!workspace path is required"},
      {"d/../..", "outside"},
  };
  for (const Case& c : cases) {
    auto got = view_->Abs(c.path);
    // Success has no "=" in this table; the paths begin with "/", which none of the expected error
    // spellings do.
    EXPECT_EQ(got ? *got : Spell(got.error()), c.want) << c.path;
  }
  EXPECT_EQ(view_->Root(), tree_.real());
  // A blank root is refused at creation, unlike a root that does not exist, which the next test
  // covers.
  EXPECT_EQ(NewScopedFS(" \t").error().Text(), "workspace root is required");
  EXPECT_TRUE(base::Is(NewScopedFS("").error(), ErrRootRequired()));
}

// A view can be made for a folder that is not there, so success from NewScopedFS does not prove
// that the root exists; the first operation reports it.
TEST_P(ScopedFSTest, MissingRootFailsAtFirstUse) {
  auto view = NewScopedFS(tree_.real() + "/not-there");
  ASSERT_TRUE(view);
  EXPECT_EQ(Spell((*view)->Stat("f").error()), "not-exist");
}

// A rename aimed at the link's own name would turn the link into a plain file. The test therefore
// writes through an absolute and a relative link, then checks both that d/g changed and that the
// links are still links.
TEST_P(ScopedFSTest, WriteFileReplacesThroughLinksAndKeepsPermissions) {
  // 0640 differs from the tree's 0644 and from the 0600 passed below, so the later check can tell
  // which of them was kept.
  ASSERT_TRUE(fs.Chmod(tree_.real() + "/d/g", 0640));
  ASSERT_TRUE(view_->WriteFile("abs_in", "one", 0600));
  ASSERT_TRUE(view_->WriteFile("rel_in", "two", 0600));
  // Both links lead to d/g, so the second write is the one that stays.
  EXPECT_EQ(fs.ReadFile(tree_.real() + "/d/g").value_or(""), "two");
  EXPECT_EQ(fs.Stat(tree_.real() + "/d/g")->Perm(), 0640u);  // the file's own bits win
  EXPECT_EQ(fs.Lstat(tree_.real() + "/rel_in")->type, FileType::kSymlink);
  EXPECT_EQ(fs.Lstat(tree_.real() + "/abs_in")->type, FileType::kSymlink);

  // A umask of 077 applied to 0604 would leave 0600, which the next check would catch.
  ASSERT_TRUE(view_->WriteFile("d/e/new", "three", 0604));
  EXPECT_EQ(fs.Stat(tree_.real() + "/d/e/new")->Perm(), 0604u);  // exactly, whatever the umask
  EXPECT_TRUE(Temporaries(tree_.real() + "/d").empty());
  EXPECT_TRUE(Temporaries(tree_.real() + "/d/e").empty());

  // A missing folder is not created.
  EXPECT_EQ(Spell(view_->WriteFile("nofolder/x", "", 0644).error()), "not-exist");
}

TEST_P(ScopedFSTest, WriteFileFailuresLeaveNoTemporaryAndTheTargetUnchanged) {
  const std::string folder = tree_.real() + "/d/e";
  const std::string target = folder + "/h";
  // A target that is a folder.
  EXPECT_EQ(Spell(view_->WriteFile("d/e", "x", 0644).error()), "not-regular");
  // Temporary files are looked for beside the target. Here the target is d/e itself, so the folder
  // to search is d.
  EXPECT_TRUE(Temporaries(tree_.real() + "/d").empty());

  // A target the rename may not replace: the temporary file is written,
  // then removed again.
  if (!Shell("chattr +i '" + target + "' 2>/dev/null")) GTEST_SKIP() << "no immutable files here";
  // The kernel refuses to rename over an immutable file, so the write fails with its temporary
  // file already in place.
  auto replaced = view_->WriteFile("d/e/h", "x", 0644);
  // Cleared before the fatal assertion: returning early would leave an immutable file, which
  // cannot be deleted with the tree.
  EXPECT_TRUE(Shell("chattr -i '" + target + "'"));
  ASSERT_FALSE(replaced);
  // The text names the call, which shows that the write got as far as the rename and did not fail
  // earlier.
  EXPECT_TRUE(replaced.error().Text().starts_with("renameat .write_file_")) << replaced.error().Text();
  EXPECT_TRUE(Temporaries(folder).empty());
  EXPECT_EQ(fs.ReadFile(target).value_or(""), "H");

  // A folder nothing may be created in (read-only does not bind root).
  ASSERT_TRUE(Shell("chattr +i '" + folder + "'"));
  // Now the folder is immutable, so the temporary file cannot even be created.
  auto created = view_->WriteFile("d/e/h", "x", 0644);
  EXPECT_TRUE(Shell("chattr -i '" + folder + "'"));
  ASSERT_FALSE(created);
  EXPECT_TRUE(Temporaries(folder).empty());
  EXPECT_EQ(fs.ReadFile(target).value_or(""), "H");
}

TEST_P(ScopedFSTest, MkdirAllAndWritableFolders) {
  // A folder that exists already is a success, not an error.
  EXPECT_TRUE(view_->MkdirAll("d", 0700));
  // The error names the element that is not a folder, which need not be the path asked for: for
  // "f/sub" below it says "f".
  EXPECT_EQ(view_->MkdirAll("d/g", 0700).error().Text(), "mkdir d/g: not a directory");
  EXPECT_EQ(view_->MkdirAll("f/sub", 0700).error().Text(), "mkdir f: not a directory");
  ASSERT_TRUE(view_->MkdirAll("n1/n2", 0710));
  EXPECT_EQ(fs.Stat(tree_.real() + "/n1/n2")->Perm(), 0710u);
}

TEST_P(ScopedFSTest, ReadDirSortsAndWalkSteers) {
  EXPECT_EQ(kReadDir(*view_, "d"), "=e,g,to_f,up");
  // Spell has no word for this error, so its text is compared after "!".
  EXPECT_EQ(kReadDir(*view_, "f"), "!openat f: not a directory");

  std::vector<std::string> seen;
  // The path is recorded before the visitor answers, so a skipped folder still appears in seen and
  // only its children are missing.
  auto walked = view_->WalkDir(".", [&](std::string_view path, const platform::DirEntry* e,
                                        const base::Error*) -> base::Status {
    seen.emplace_back(path);
    if (path == "d/e") return base::Unexpected(ErrSkipDir());
    // Ends the walk early yet as a success, as the check of walked below shows.
    if (path == "f") return base::Unexpected(ErrSkipAll());
    EXPECT_NE(e, nullptr);
    return base::Ok();
  });
  EXPECT_TRUE(walked);
  // Links met on the way are listed but not entered: abs_in_dir is followed by abs_out, with no
  // abs_in_dir/e between them. A linked starting point, by contrast, is walked into, as the table
  // test shows.
  const std::vector<std::string> want = {".", "abs_in", "abs_in_dir", "abs_out", "abs_out_dir",
                                         "c1"};
  // Fatal, because the next line reads six elements from begin().
  ASSERT_GE(seen.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 6), want);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "d/e"), seen.end());
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "d/e/h"), seen.end());  // skipped
  EXPECT_EQ(seen.back(), "f");                                            // stopped there

  // An error other than the two skip markers stops the walk and comes back as it was given.
  auto failed = view_->WalkDir("d", [](std::string_view, const platform::DirEntry*, const base::Error*) {
    return base::Status(base::Unexpected(base::Error("visitor says no")));
  });
  EXPECT_EQ(failed.error().Text(), "visitor says no");

  // For a start that does not exist the visitor gets a null entry and the error. Its answer
  // decides the outcome: Ok makes the whole walk succeed.
  std::string missing;
  EXPECT_TRUE(view_->WalkDir("nope", [&](std::string_view path, const platform::DirEntry* e,
                                         const base::Error* err) {
    missing = std::string(path) + (e == nullptr && err ? " " + Spell(*err) : "");
    return base::Ok();
  }));
  EXPECT_EQ(missing, "nope not-exist");
}

// The flag tells whether bytes lie beyond the limit, not whether the limit was reached. With ten
// bytes, a limit of 9 gives true and 10 gives false. A limit of 0 returns no data but still
// answers: true for "ten", false for "empty".
TEST_P(ScopedFSTest, ReadFileLimitedSaysWhetherMoreFollowed) {
  TestTree::Write(tree_.real() + "/ten", "0123456789");
  TestTree::Write(tree_.real() + "/empty", "");
  struct Case {
    std::string path;
    int64_t limit;
    std::string want;
    bool truncated;
  };
  const Case cases[] = {
      {"ten", 4, "0123", true},  {"ten", 9, "012345678", true}, {"ten", 10, "0123456789", false},
      {"ten", 11, "0123456789", false}, {"ten", 0, "", true},   {"empty", 0, "", false},
  };
  for (const Case& c : cases) {
    auto got = view_->ReadFileLimited(kBg, c.path, c.limit);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->data, c.want) << c.path << " " << c.limit;
    EXPECT_EQ(got->truncated, c.truncated) << c.path << " " << c.limit;
  }
  EXPECT_EQ(Spell(view_->ReadFileLimited(kBg, "abs_out", 10).error()), "outside");
  EXPECT_EQ(Spell(view_->ReadFileLimited(kBg, "fifo", 10).error()), "not-regular");
}

// The context has ended before each call, so even an existing file must give the cancellation, in
// the view's reads and the plain helper alike.
TEST_P(ScopedFSTest, EndedContextFailsReads) {
  auto [ctx, cancel] = base::WithCancel(kBg);
  cancel();
  EXPECT_TRUE(base::Is(view_->ReadFile(ctx, "f").error(), base::ErrContextCanceled()));
  EXPECT_TRUE(base::Is(view_->ReadTextFile(ctx, "f").error(), base::ErrContextCanceled()));
  EXPECT_TRUE(base::Is(view_->ReadFileLimited(ctx, "f", 1).error(), base::ErrContextCanceled()));
  EXPECT_TRUE(base::Is(ReadRegularFile(ctx, tree_.real() + "/f").error(), base::ErrContextCanceled()));
}

// Close is not final: a second one succeeds, and the next read opens again what it needs.
TEST_P(ScopedFSTest, CloseTwiceAndUseAgain) {
  EXPECT_EQ(kRead(*view_, "d/e/h"), "=H");  // caches d/e
  EXPECT_TRUE(view_->Close());
  EXPECT_TRUE(view_->Close());
  EXPECT_EQ(kRead(*view_, "d/e/h"), "=H");
  EXPECT_EQ(kRead(*view_, "d/g"), "=G");  // another sub-folder replaces the cached one
  EXPECT_TRUE(view_->Close());
}

// These helpers take paths outside the root too, so the secret is read here. What they refuse is a
// file type without content: a pipe, a folder, a device.
TEST_P(ScopedFSTest, UnconfinedHelpersRefuseWhatHasNoContent) {
  EXPECT_EQ(ReadRegularFile(kBg, tree_.outside() + "/secret").value_or(""), "SECRET-OUTSIDE");
  EXPECT_EQ(Spell(ReadRegularFile(kBg, tree_.real() + "/fifo").error()), "not-regular");
  EXPECT_EQ(Spell(ReadRegularFile(kBg, tree_.real()).error()), "not-regular");
  EXPECT_EQ(Spell(ReadRegularFile(kBg, "/dev/null").error()), "not-regular");
  // Without kCreate a missing file is an error. This must run before the next call, which creates
  // the same file.
  EXPECT_EQ(Spell(OpenRegularFile(tree_.real() + "/new", platform::kWriteOnly, 0600).error()),
            "not-exist");
  auto created = OpenRegularFile(tree_.real() + "/new", platform::kWriteOnly | platform::kCreate, 0600);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_TRUE((*created)->Close());
  EXPECT_EQ(fs.Stat(tree_.real() + "/new")->Perm(), 0600u);

  // A link or an unknown type passes because the type alone does not rule out a regular file
  // behind it.
  EXPECT_TRUE(HasFileContent(FileType::kRegular));
  EXPECT_TRUE(HasFileContent(FileType::kSymlink));
  EXPECT_TRUE(HasFileContent(FileType::kUnknown));
  for (FileType t : {FileType::kDirectory, FileType::kNamedPipe, FileType::kSocket,
                     FileType::kCharDevice, FileType::kBlockDevice}) {
    EXPECT_FALSE(HasFileContent(t)) << static_cast<int>(t);
  }
}

}  // namespace
}  // namespace kelvara::workspacefs
