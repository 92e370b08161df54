/*
 * Checks that a directory handle refuses names and links leading out of its root, with the same
 * error texts whichever resolver runs. The parameterized cases use a fixture that builds a fresh
 * tree per test, with files inside, a secret outside and links between them, and compare contents
 * or exact error texts. The swap cases build their own folders and use the walk's hook to change
 * the tree in the middle of a lookup, so they force the walk. Set-up, and checks on what a call
 * left behind, go through fs, which is not bound to the root.
 */
#include "platform/confined_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/test_util.h"

namespace kelvara::platform {
namespace {

FileSystem& fs = DefaultFileSystem();

// Each case runs through openat2 (where the kernel has it) and through the
// element walk.
class ConfinedDirTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    root_ = dir_ / "root";
    ASSERT_TRUE(fs.MkdirAll(root_ + "/d", 0700));
    ASSERT_TRUE(fs.MkdirAll(dir_ / "outside", 0700));
    ASSERT_TRUE(fs.WriteFile(root_ + "/f", "f", 0600));
    ASSERT_TRUE(fs.WriteFile(root_ + "/d/g", "g", 0600));
    ASSERT_TRUE(fs.WriteFile(dir_ / "outside/secret", "secret", 0600));
    // Symlink takes the target first and the link's own path second. "in" and "dl" stay inside,
    // "up" climbs out, "abs" reaches a file inside by an absolute path, and "loop" points to
    // itself.
    ASSERT_TRUE(fs.Symlink("d/g", root_ + "/in"));
    ASSERT_TRUE(fs.Symlink("d", root_ + "/dl"));
    ASSERT_TRUE(fs.Symlink("../outside/secret", root_ + "/up"));
    ASSERT_TRUE(fs.Symlink(root_ + "/f", root_ + "/abs"));
    ASSERT_TRUE(fs.Symlink("loop", root_ + "/loop"));
  }

  // Opens the root and picks the resolver from the test parameter, so a test must get its handle
  // here to cover both. A failed open is reported with EXPECT, because gtest's ASSERT macros
  // cannot be used in a function that returns a value.
  std::unique_ptr<ConfinedDir> Root(LinkPolicy policy) {
    auto root = ConfinedDir::Open(root_, policy);
    EXPECT_TRUE(root.has_value());
    (*root)->SetWalkForTesting(GetParam(), nullptr);
    return std::move(*root);
  }

  // The content, or "!" and the error text.
  static std::string Read(const ConfinedDir& root, std::string_view name) {
    auto f = root.OpenFile(name, kReadOnly, 0);
    if (!f) return "!" + f.error().Text();
    return *ReadAll(**f);
  }

  TempFolder dir_;
  std::string root_;
};

TEST_P(ConfinedDirTest, FollowBeneathFollowsOnlyLinksThatStayInside) {
  auto root = Root(LinkPolicy::kFollowBeneath);
  // The whole route counts, not just where it ends. "d/../../root/f" would arrive at a file
  // inside, but "d" goes one level down, the first ".." returns to the root and the second climbs
  // above it. "abs" also names a file inside and is still refused, because its target is absolute.
  const std::pair<std::string, std::string> cases[] = {
      {"f", "f"},
      {"d/g", "g"},
      {"in", "g"},
      {"dl/g", "g"},
      {"d/../f", "f"},
      {"./d/./g", "g"},
      {"up", "!openat up: path escapes from parent"},
      {"abs", "!openat abs: path escapes from parent"},
      {"../outside/secret", "!openat ../outside/secret: path escapes from parent"},
      {"d/../../root/f", "!openat d/../../root/f: path escapes from parent"},
      {"/etc/hostname", "!openat /etc/hostname: path escapes from parent"},
      {"missing", "!openat missing: no such file or directory"},
      {"f/x", "!openat f/x: not a directory"},
      {"loop", "!openat loop: too many levels of symbolic links"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(Read(*root, name), want) << name;
  // The escape must also be recognizable by its error value, so callers need not compare texts.
  auto err = root->OpenFile("up", kReadOnly, 0).error();
  EXPECT_TRUE(base::Is(err, ErrPathEscapes()));
}

TEST_P(ConfinedDirTest, NoLinksRefusesEveryLink) {
  auto root = Root(LinkPolicy::kNoLinks);
  // "up" fails here for being a link, wherever it points, so its error differs from the one under
  // kFollowBeneath. "dl/g" shows that a link in the middle of a name counts too, while
  // "../outside/secret" holds no link and still reports an escape.
  const std::pair<std::string, std::string> cases[] = {
      {"f", "f"},
      {"d/../f", "f"},
      {"in", "!openat in: too many levels of symbolic links"},
      {"dl/g", "!openat dl/g: too many levels of symbolic links"},
      {"up", "!openat up: too many levels of symbolic links"},
      {"../outside/secret", "!openat ../outside/secret: path escapes from parent"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(Read(*root, name), want) << name;
}

TEST_P(ConfinedDirTest, FinalLinkItselfAndOtherOperations) {
  for (LinkPolicy policy : {LinkPolicy::kFollowBeneath, LinkPolicy::kNoLinks}) {
    auto root = Root(policy);
    // Lstat and ReadLink look at the link without following it, so both policies allow them even
    // for "up", whose target lies outside.
    auto info = root->Lstat("up");
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    EXPECT_EQ(info->type, FileType::kSymlink);
    EXPECT_EQ(*root->ReadLink("up"), "../outside/secret");
    EXPECT_EQ(root->ReadLink("f").error().Text(), "readlinkat f: invalid argument");
    EXPECT_EQ(root->Stat("d")->type, FileType::kDirectory);
    EXPECT_EQ(root->Stat("abs").error().Text(),
              policy == LinkPolicy::kNoLinks ? "statat abs: too many levels of symbolic links"
                                             : "statat abs: path escapes from parent");
    // kNoFollow refuses a final link under either policy, although "in" stays inside and a plain
    // open under kFollowBeneath reads "g" through it.
    EXPECT_EQ(root->OpenFile("in", kReadOnly | kNoFollow, 0).error().Text(),
              "openat in: too many levels of symbolic links");
    std::vector<DirEntry> entries;
    ASSERT_TRUE(root->ReadDirInto("d", entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "g");
  }
}

TEST_P(ConfinedDirTest, CreatesWithExactModesAndStaysInside) {
  auto root = Root(LinkPolicy::kFollowBeneath);
  // This mask would cut 0644 to 0600 and 0750 to 0700, so the mode checks below pass only if
  // creation applies the requested bits in full. The mask belongs to the whole process, hence the
  // old one is restored after the creations.
  const mode_t old = ::umask(077);
  auto f = root->OpenFile("d/new", kWriteOnly | kCreate | kExclusive, 0644);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  ASSERT_TRUE((*f)->Write("n"));
  EXPECT_EQ((*f)->Name(), root_ + "/d/new");
  ASSERT_TRUE(root->MkdirAll("a/b/c", 0750));
  ::umask(old);
  EXPECT_EQ(fs.Stat(root_ + "/d/new")->Perm(), 0644u);
  EXPECT_EQ(fs.Stat(root_ + "/a/b")->Perm(), 0750u);
  // The error names "f", the element that stopped the creation, rather than the whole "f/x".
  EXPECT_EQ(root->MkdirAll("f/x", 0700).error().Text(), "mkdirat f: not a directory");
  EXPECT_EQ(root->Mkdir("d", 0700).error().Text(), "mkdirat d: file exists");

  // Creating through a link that leaves the root is refused.
  EXPECT_EQ(root->OpenFile("up", kWriteOnly | kCreate, 0600).error().Text(),
            "openat up: path escapes from parent");
  // A refusal must also leave the target untouched, so its content is read back past the root.
  EXPECT_EQ(*fs.ReadFile(dir_ / "outside/secret"), "secret");

  ASSERT_TRUE(root->Rename("d/new", "moved"));
  EXPECT_EQ(Read(*root, "moved"), "n");
  EXPECT_EQ(root->Rename("moved", "../outside/x").error().Text(),
            "renameat moved ../outside/x: path escapes from parent");
  ASSERT_TRUE(root->Remove("up"));  // the link, not its target
  EXPECT_TRUE(fs.Stat(dir_ / "outside/secret").has_value());
  // "a" still holds "b" from the MkdirAll above, and Remove does not delete recursively.
  EXPECT_EQ(root->Remove("a").error().Text(), "removeat a: directory not empty");

  // The opened folder is a root of its own. "../f" would still lie inside the outer root, but it
  // climbs above "d" and is refused.
  auto sub = root->OpenDir("dl");
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(Read(**sub, "g"), "g");
  EXPECT_EQ(Read(**sub, "../f"), "!openat ../f: path escapes from parent");
}

// "f\0x" would reach the system as "f": each call refuses it, in both
// policies, and "f" and "d" stay as they were.
TEST_P(ConfinedDirTest, NamesHoldingNulAreRefusedBeforeTheSystemSeesThem) {
  for (LinkPolicy policy : {LinkPolicy::kFollowBeneath, LinkPolicy::kNoLinks}) {
    auto root = Root(policy);
    // The explicit lengths keep the bytes after the NUL; built from the bare literal, the string
    // would end at "f".
    const std::string nul("f\0x", 3);
    const std::string dir_nul("d\0/g", 4);
    // Drops the value type of a result, so calls returning files, infos and strings fit in one
    // table beside those returning a plain status.
    auto status = [](auto r) -> base::Status {
      if (r) return base::Ok();
      return base::Unexpected(r.error());
    };
    std::vector<DirEntry> entries;
    // Building the table runs the calls, in order, before the first check. A name cut at its NUL
    // would do real damage here: the first call would empty "f" and the first Rename would move it
    // to "moved".
    const std::pair<base::Status, std::string> cases[] = {
        {status(root->OpenFile(nul, kWriteOnly | kCreate | kTruncate, 0600)), "openat " + nul},
        {status(root->OpenFile(dir_nul, kReadOnly, 0)), "openat " + dir_nul},
        {status(root->OpenDir(std::string("d\0", 2))), "openat " + std::string("d\0", 2)},
        {status(root->Stat(nul)), "statat " + nul},
        {status(root->Lstat(nul)), "lstatat " + nul},
        {status(root->ReadLink(std::string("up\0", 3))), "readlinkat " + std::string("up\0", 3)},
        {root->Mkdir(dir_nul, 0700), "mkdirat " + dir_nul},
        {root->MkdirAll(nul, 0700), "mkdirat " + nul},
        {root->Remove(nul), "removeat " + nul},
        {root->Remove(dir_nul), "removeat " + dir_nul},
        {root->Rename(nul, "moved"), "renameat " + nul + " moved"},
        {root->Rename("f", dir_nul), "renameat f " + dir_nul},
        {root->Link("f", nul), "linkat f " + nul},
        {root->ReadDirInto(std::string("d\0", 2), entries), "openat " + std::string("d\0", 2)},
        {status(ConfinedDir::Open(root_ + nul, policy)), "open " + root_ + nul},
    };
    for (const auto& [got, where] : cases) {
      ASSERT_FALSE(got.has_value()) << where;
      EXPECT_EQ(got.error().Text(), where + ": invalid argument");
    }
    // These reads look for traces of a shortened name: "f" emptied or moved, "up" changed, "moved"
    // created. The second policy runs on the same tree, so it also relies on nothing having
    // changed.
    EXPECT_EQ(Read(*root, "f"), "f");
    EXPECT_EQ(Read(*root, "d/g"), "g");
    EXPECT_EQ(*fs.ReadLink(root_ + "/up"), "../outside/secret");
    EXPECT_TRUE(base::Is(root->Lstat("moved").error(), base::ErrNotExist()));
  }
}

TEST_P(ConfinedDirTest, LinkNeverReplacesAndStaysInside) {
  auto root = Root(LinkPolicy::kNoLinks);
  ASSERT_TRUE(root->Link("f", "d/f2"));
  EXPECT_EQ(Read(*root, "d/f2"), "f");
  // Equal inode numbers prove a hard link; a copy would have the same content but its own inode.
  EXPECT_EQ(root->Stat("f")->ino, root->Stat("d/f2")->ino);
  auto exists = root->Link("d/g", "f");
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().Text(), "linkat d/g f: file exists");
  EXPECT_TRUE(base::Is(exists.error(), base::ErrExist()));
  // "f" would read "g" if the refused link had replaced it.
  EXPECT_EQ(Read(*root, "f"), "f");
  EXPECT_EQ(root->Link("f", "../outside/f").error().Text(),
            "linkat f ../outside/f: path escapes from parent");
  // A link is linked itself, never its target.
  ASSERT_TRUE(root->Link("up", "up2"));
  EXPECT_EQ(root->Lstat("up2")->type, FileType::kSymlink);
}

// The parameter is the value passed to SetWalkForTesting: false gives the "Openat2" instance and
// true the "Walk" one.
INSTANTIATE_TEST_SUITE_P(Resolvers, ConfinedDirTest, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "Walk" : "Openat2"; });

// A folder on the way is swapped for a link while the walk resolves the
// name: the walk sees the link and judges it.
TEST(ConfinedDirSwapTest, LinkSwappedInDuringTheWalkIsRefusedInBothModes) {
  for (LinkPolicy policy : {LinkPolicy::kFollowBeneath, LinkPolicy::kNoLinks}) {
    // "ABS" is a marker, replaced below by the absolute path of the outside folder, which is not
    // known until the temporary folder exists.
    for (std::string target : {std::string("ABS"), std::string("../outside")}) {
      TempFolder dir;
      const std::string root_path = dir / "root";
      ASSERT_TRUE(fs.MkdirAll(root_path + "/d", 0700));
      ASSERT_TRUE(fs.WriteFile(root_path + "/d/secret", "inside", 0600));
      ASSERT_TRUE(fs.MkdirAll(dir / "outside", 0700));
      ASSERT_TRUE(fs.WriteFile(dir / "outside/secret", "outside", 0600));
      if (target == "ABS") target = dir / "outside";
      auto root = ConfinedDir::Open(root_path, policy);
      ASSERT_TRUE(root.has_value());
      // The swap must happen once: on a later visit to "d" the rename to "d.old" would move the
      // new link instead of the folder.
      bool swapped = false;
      (*root)->SetWalkForTesting(true, [&](std::string_view element) {
        if (element != "d" || swapped) return;
        swapped = true;
        ASSERT_TRUE(fs.Rename(root_path + "/d", root_path + "/d.old"));
        ASSERT_TRUE(fs.Symlink(target, root_path + "/d"));
      });
      auto f = (*root)->OpenFile("d/secret", kReadOnly, 0);
      ASSERT_TRUE(swapped);
      // The message is evaluated only when the assertion fails, which is when f holds a file. It
      // then prints "inside" or "outside" and so tells which secret was opened.
      ASSERT_FALSE(f.has_value()) << "read " << *ReadAll(**f);
      EXPECT_EQ(f.error().Text(), policy == LinkPolicy::kNoLinks
                                      ? "openat d/secret: too many levels of symbolic links"
                                      : "openat d/secret: path escapes from parent")
          << target;
    }
  }
}

// The final file is swapped for a link after the walk resolved it: the
// reopen refuses to follow it and the retried walk judges the link.
TEST(ConfinedDirSwapTest, FinalElementSwappedBeforeTheReopenIsRefused) {
  for (LinkPolicy policy : {LinkPolicy::kFollowBeneath, LinkPolicy::kNoLinks}) {
    TempFolder dir;
    const std::string root_path = dir / "root";
    ASSERT_TRUE(fs.MkdirAll(root_path, 0700));
    ASSERT_TRUE(fs.WriteFile(root_path + "/f", "inside", 0600));
    ASSERT_TRUE(fs.WriteFile(dir / "secret", "outside", 0600));
    auto root = ConfinedDir::Open(root_path, policy);
    ASSERT_TRUE(root.has_value());
    bool swapped = false;
    (*root)->SetWalkForTesting(true, [&](std::string_view element) {
      // The hook receives "<reopen>" in place of an element name just before the resolved file is
      // opened again. The flag keeps the retry from swapping a second time.
      if (element != "<reopen>" || swapped) return;
      swapped = true;
      // The old file has to go first, since a symlink cannot be created over an existing name.
      ASSERT_TRUE(fs.Remove(root_path + "/f"));
      ASSERT_TRUE(fs.Symlink(dir / "secret", root_path + "/f"));
    });
    auto f = (*root)->OpenFile("f", kReadOnly, 0);
    ASSERT_TRUE(swapped);
    ASSERT_FALSE(f.has_value()) << "read " << *ReadAll(**f);
    EXPECT_EQ(f.error().Text(), policy == LinkPolicy::kNoLinks
                                    ? "openat f: too many levels of symbolic links"
                                    : "openat f: path escapes from parent");
  }
}

// The replacement here is a regular file, so refusing links cannot reveal it; the changed inode
// has to.
TEST(ConfinedDirSwapTest, FileReplacedBeforeTheReopenIsCaughtByItsInode) {
  TempFolder dir;
  const std::string root_path = dir / "root";
  ASSERT_TRUE(fs.MkdirAll(root_path, 0700));
  ASSERT_TRUE(fs.WriteFile(root_path + "/f", "first", 0600));
  auto root = ConfinedDir::Open(root_path, LinkPolicy::kFollowBeneath);
  ASSERT_TRUE(root.has_value());
  int reopens = 0;
  (*root)->SetWalkForTesting(true, [&](std::string_view element) {
    // Elements other than "<reopen>" stop at the first test and are not counted. The first reopen
    // raises the count from 0 to 1 and swaps the file, the second raises it to 2 and returns.
    if (element != "<reopen>" || reopens++ > 0) return;
    // Renaming a new file over "f" gives the name another inode; writing into "f" directly would
    // keep the old one.
    ASSERT_TRUE(fs.WriteFile(root_path + "/f.new", "second", 0600));
    ASSERT_TRUE(fs.Rename(root_path + "/f.new", root_path + "/f"));
  });
  auto f = (*root)->OpenFile("f", kReadOnly, 0);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(reopens, 2);  // the first reopen found another inode and walked again
  EXPECT_EQ(*ReadAll(**f), "second");
}

}  // namespace
}  // namespace kelvara::platform
