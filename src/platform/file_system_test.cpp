/*
 * Exercises the default file system against real temporary folders, then the fault-injecting
 * wrapper and the file locks. Each test works in its own TempFolder and checks results through the
 * same interface, comparing exact error texts where callers see them. The lock tests open one file
 * several times, because each open is a separate lock owner. The umask tests change state of the
 * whole process and restore it when their scope ends.
 */
#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/context.h"
#include "platform/fault_file_system.h"
#include "platform/test_util.h"

namespace kelvara::platform {
namespace {

// Bound during static initialization, which works because the instance is a function-local static
// created by the first call.
FileSystem& fs = DefaultFileSystem();

// Sets the umask for one test.
class ScopedUmask {
 public:
  // umask can only be read by setting it, so the constructor does both at once. The mask belongs
  // to the whole process, so files made by other threads are affected too while this object lives.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(FileSystemTest, NewFilesAndFoldersGetExactModesWhateverTheUmask) {
  TempFolder dir;
  // The masks run from removing nothing to removing every bit. With 0777 a plain create would
  // leave mode 0000, so the expected modes can only come from the extra chmod step.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
    ScopedUmask scoped(mask);
    // The mask is printed in decimal, so 022 gives "f18"; each round has names of its own.
    const std::string file = dir / ("f" + std::to_string(mask));
    auto f = fs.OpenFile(file, kWriteOnly | kCreate, 0640);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    ASSERT_TRUE((*f)->Close());
    EXPECT_EQ(fs.Stat(file)->Perm(), 0640u) << "umask " << mask;

    const std::string sub = dir / ("d" + std::to_string(mask));
    ASSERT_TRUE(fs.Mkdir(sub, 0750));
    EXPECT_EQ(fs.Stat(sub)->Perm(), 0750u);
    // "a" must have its full mode before "b" is made inside it. With umask 0777 it starts as 0000,
    // and an ordinary user could not create anything in it.
    ASSERT_TRUE(fs.MkdirAll(sub + "/a/b", 0700));
    EXPECT_EQ(fs.Stat(sub + "/a")->Perm(), 0700u);
    EXPECT_EQ(fs.Stat(sub + "/a/b")->Perm(), 0700u);
  }
}

TEST(FileSystemTest, OpeningAnExistingFileWithCreateKeepsItsMode) {
  TempFolder dir;
  ASSERT_TRUE(fs.WriteFile(dir / "f", "old", 0604));
  // The file exists now, so the exclusive create fails with EEXIST and the plain open takes over.
  // The mode 0600 is ignored while the content is replaced.
  ASSERT_TRUE(fs.WriteFile(dir / "f", "new", 0600));
  EXPECT_EQ(fs.Stat(dir / "f")->Perm(), 0604u);
  EXPECT_EQ(*fs.ReadFile(dir / "f"), "new");
}

TEST(FileSystemTest, ErrorsCarryGoTexts) {
  TempFolder dir;
  const std::string missing = dir / "missing";
  ASSERT_TRUE(fs.WriteFile(dir / "file", "x", 0600));
  ASSERT_TRUE(fs.MkdirAll(dir / "full/sub", 0700));
  struct Case {
    const char* what;
    base::Status status;
    std::string text;
  };
  // Turns a Result of whatever type into a plain Status so that all the calls fit into one table.
  auto status = [](auto r) -> base::Status {
    if (r) return base::Ok();
    return base::Unexpected(r.error());
  };
  // The calls run while the table is built, before the loop checks anything. Opening a folder for
  // reading succeeds, so "readfile" fails in the read step and its text starts with "read".
  // "mkdirall" finds a file in the way and says "not a directory", where "mkdir" says "file
  // exists".
  const Case cases[] = {
      {"open", status(fs.Open(missing)), "open " + missing + ": no such file or directory"},
      {"stat", status(fs.Stat(missing)), "stat " + missing + ": no such file or directory"},
      {"lstat", status(fs.Lstat(missing)), "lstat " + missing + ": no such file or directory"},
      {"readfile", status(fs.ReadFile(dir.path())), "read " + dir.path() + ": is a directory"},
      {"mkdir", fs.Mkdir(dir / "file", 0700), "mkdir " + (dir / "file") + ": file exists"},
      {"mkdirall", fs.MkdirAll(dir / "file", 0700), "mkdir " + (dir / "file") + ": not a directory"},
      {"remove", fs.Remove(dir / "full"), "remove " + (dir / "full") + ": directory not empty"},
      {"rename", fs.Rename(missing, dir / "x"),
       "rename " + missing + " " + (dir / "x") + ": no such file or directory"},
      {"syncdir", fs.SyncDir(missing), "open " + missing + ": no such file or directory"},
      {"readdir", status(fs.ReadDir(dir / "file")), "open " + (dir / "file") + ": not a directory"},
      {"readlink", status(fs.ReadLink(dir / "file")), "readlink " + (dir / "file") + ": invalid argument"},
      {"createtemp", status(fs.CreateTemp(dir.path(), "a/b*")),
       "createtemp a/b*: pattern contains path separator"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status.has_value()) << c.what;
    EXPECT_EQ(c.status.error().Text(), c.text) << c.what;
  }
  // Besides the text, callers rely on the error's kind and on getting the PathError out of it.
  EXPECT_TRUE(base::Is(fs.Open(missing).error(), base::ErrNotExist()));
  EXPECT_TRUE(base::Is(fs.Mkdir(dir / "file", 0700).error(), base::ErrExist()));
  const base::Error stat_err = fs.Stat(missing).error();
  const base::PathError* pe = base::As<base::PathError>(stat_err);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->op, "stat");
}

// A name is handed to the system as a C string, which ends at the first
// NUL: "a\0b" would act on "a". Every call refuses it instead, and "a" (a
// file holding "keep", beside a folder "d" holding the link "d/l") stays.
TEST(FileSystemTest, NamesHoldingNulAreRefusedAndTheTruncatedNameIsUntouched) {
  TempFolder dir;
  ASSERT_TRUE(fs.WriteFile(dir / "a", "keep", 0600));
  ASSERT_TRUE(fs.MkdirAll(dir / "d", 0700));
  ASSERT_TRUE(fs.Symlink("a", dir / "d/l"));
  // The length is given because a string built from a bare literal would end at the NUL: 3 covers
  // 'a', NUL and 'b'.
  const std::string nul = dir / std::string("a\0b", 3);
  const std::string dir_nul = dir / std::string("d\0/l", 4);
  const std::string link_nul = dir / std::string("d/l\0x", 5);
  const std::string fresh = dir / "fresh";
  auto status = [](auto r) -> base::Status {
    if (r) return base::Ok();
    return base::Unexpected(r.error());
  };
  // The second field is the expected text up to the reason. RemoveAll shows two forms: a NUL in
  // the last name is found by the removal step, hence "unlinkat", while one in the parent path is
  // found before the parent is opened, hence "open". EvalSymlinks reports the lstat it makes for
  // each element.
  const std::pair<base::Status, std::string> cases[] = {
      {status(fs.OpenFile(nul, kWriteOnly | kCreate | kTruncate, 0600)), "open " + nul},
      {status(fs.Open(nul)), "open " + nul},
      {status(fs.ReadFile(nul)), "open " + nul},
      {fs.WriteFile(nul, "lost", 0600), "open " + nul},
      {status(fs.Stat(nul)), "stat " + nul},
      {status(fs.Lstat(link_nul)), "lstat " + link_nul},
      {status(fs.ReadLink(link_nul)), "readlink " + link_nul},
      {status(fs.EvalSymlinks(link_nul)), "lstat " + link_nul},
      {status(fs.ReadDir(dir_nul)), "open " + dir_nul},
      {fs.Chmod(nul, 0), "chmod " + nul},
      {fs.Remove(nul), "remove " + nul},
      {fs.Remove(link_nul), "remove " + link_nul},
      {fs.RemoveAll(nul), "unlinkat " + nul},
      {fs.RemoveAll(dir_nul), "open " + dir / std::string("d\0", 2)},
      {fs.Mkdir(nul, 0700), "mkdir " + nul},
      {fs.MkdirAll(nul, 0700), "mkdir " + nul},
      {fs.SyncDir(dir_nul), "open " + dir_nul},
      {fs.Rename(nul, fresh), "rename " + nul + " " + fresh},
      {fs.Rename(fresh, nul), "rename " + fresh + " " + nul},
      {fs.Symlink(nul, fresh), "symlink " + nul + " " + fresh},
      {fs.Symlink("a", nul), "symlink a " + nul},
  };
  for (const auto& [got, where] : cases) {
    ASSERT_FALSE(got.has_value()) << where;
    EXPECT_EQ(got.error().Text(), where + ": invalid argument");
  }
  // The pattern holds no slash and so passes the split; the open then refuses the name. Only the
  // end of the text is compared because random digits are part of the path.
  auto temp = fs.CreateTemp(dir.path(), std::string("a\0*", 3));
  ASSERT_FALSE(temp.has_value());
  EXPECT_TRUE(temp.error().Text().ends_with(": invalid argument")) << temp.error().Text();
  // The file keeps its content and mode, although the table tried to truncate it, chmod it to 0
  // and remove it. Neither Rename nor Symlink may have created `fresh`.
  EXPECT_EQ(*fs.ReadFile(dir / "a"), "keep");
  EXPECT_EQ(fs.Stat(dir / "a")->Perm(), 0600u);
  EXPECT_EQ(*fs.ReadLink(dir / "d/l"), "a");
  EXPECT_TRUE(base::Is(fs.Lstat(fresh).error(), base::ErrNotExist()));
}

TEST(FileSystemTest, ClosedFileRefusesOperations) {
  TempFolder dir;
  auto f = fs.OpenFile(dir / "f", kReadWrite | kCreate, 0600);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE((*f)->Close());
  // A second close is an error rather than a silent success, and the object can still report its
  // name.
  EXPECT_EQ((*f)->Close().error().Text(), "close " + (dir / "f") + ": file already closed");
  EXPECT_EQ((*f)->Write("x").error().Text(), "write " + (dir / "f") + ": file already closed");
  EXPECT_TRUE(base::Is((*f)->Sync().error(), base::ErrClosed()));
  EXPECT_EQ((*f)->Fd(), -1);
}

TEST(FileSystemTest, FileReadWriteSeekStat) {
  TempFolder dir;
  auto f = fs.OpenFile(dir / "f", kReadWrite | kCreate | kTruncate, 0600);
  ASSERT_TRUE(f.has_value());
  File& file = **f;
  ASSERT_TRUE(file.Write("hello world"));
  ASSERT_TRUE(file.Sync());
  // "hello world" has its 'w' at offset 6, so ReadAll, which starts at the current position,
  // returns "world".
  EXPECT_EQ(*file.Seek(6, Whence::kStart), 6);
  EXPECT_EQ(*ReadAll(file), "world");
  char buf[5];
  // The position is now at the end of the file. ReadAt still gets the first five bytes because it
  // takes its own offset and ignores the position.
  EXPECT_EQ(*file.ReadAt(buf, 0), 5u);
  EXPECT_EQ(std::string_view(buf, 5), "hello");
  ASSERT_TRUE(file.Truncate(5));
  auto info = file.Stat();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->size, 5);
  EXPECT_EQ(info->name, "f");
  EXPECT_TRUE(info->IsRegular());
}

TEST(FileSystemTest, CreateTempMakesUniqueOwnerOnlyFiles) {
  TempFolder dir;
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    // The star is replaced by random digits, so the checks cover only the fixed start and end of
    // the name.
    auto f = fs.CreateTemp(dir.path(), "rec-*.tmp");
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    const std::string& name = (*f)->Name();
    EXPECT_TRUE(name.starts_with(dir / "rec-")) << name;
    EXPECT_TRUE(name.ends_with(".tmp")) << name;
    EXPECT_EQ(fs.Stat(name)->Perm(), 0600u);
    names.insert(name);
  }
  // A set drops duplicates, so 20 entries mean that 20 different names were handed out.
  EXPECT_EQ(names.size(), 20u);
  // Without a star the digits follow the whole pattern, as in "build123".
  auto sub = fs.MkdirTemp(dir.path(), "build");
  ASSERT_TRUE(sub.has_value());
  EXPECT_TRUE(sub->starts_with(dir / "build"));
  EXPECT_EQ(fs.Stat(*sub)->Perm(), 0700u);
}

TEST(FileSystemTest, ReadDirIsSortedWithTypes) {
  TempFolder dir;
  // Created as b, a, c, so the creation order cannot pass for the sorted one.
  ASSERT_TRUE(fs.WriteFile(dir / "b", "", 0600));
  ASSERT_TRUE(fs.Mkdir(dir / "a", 0700));
  ASSERT_TRUE(fs.Symlink("b", dir / "c"));
  auto entries = fs.ReadDir(dir.path());
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_EQ((*entries)[0].type, FileType::kDirectory);
  EXPECT_EQ((*entries)[1].type, FileType::kRegular);
  // "c" points to a regular file, so kSymlink shows that the listing describes the link and not
  // its target.
  EXPECT_EQ((*entries)[2].type, FileType::kSymlink);
}

TEST(FileSystemTest, RemoveAllNeverFollowsLinks) {
  TempFolder dir;
  TempFolder outside;
  ASSERT_TRUE(fs.WriteFile(outside / "keep", "x", 0600));
  ASSERT_TRUE(fs.MkdirAll(dir / "t/a/b", 0700));
  ASSERT_TRUE(fs.WriteFile(dir / "t/a/b/f", "x", 0600));
  // The link to a folder outside the tree is the trap: following it would delete "keep". unlinkat
  // removes the link itself, which leaves the outside folder as it was.
  ASSERT_TRUE(fs.Symlink(outside.path(), dir / "t/a/out"));
  ASSERT_TRUE(fs.Chmod(dir / "t/a/b", 0500));  // root ignores it; others must still remove
  ASSERT_TRUE(fs.RemoveAll(dir / "t"));
  EXPECT_TRUE(base::Is(fs.Lstat(dir / "t").error(), base::ErrNotExist()));
  EXPECT_TRUE(fs.Stat(outside / "keep").has_value());
  // A path that never existed is a success, so callers need no check beforehand.
  EXPECT_TRUE(fs.RemoveAll(dir / "never-there"));
  // A path ending in "/." is refused before anything is removed.
  EXPECT_EQ(fs.RemoveAll(dir / ".").error().Text(), "RemoveAll " + (dir / ".") + ": invalid argument");
}

TEST(FileSystemTest, EvalSymlinksResolvesLikeGo) {
  TempFolder dir;
  ASSERT_TRUE(fs.MkdirAll(dir / "real/sub", 0700));
  ASSERT_TRUE(fs.WriteFile(dir / "real/sub/f", "", 0600));
  ASSERT_TRUE(fs.Symlink("real", dir / "rel"));
  ASSERT_TRUE(fs.Symlink(dir / "real/sub", dir / "abs"));
  ASSERT_TRUE(fs.Symlink("loop", dir / "loop"));
  // The temporary folder's own path may contain links, so the expected results are built on its
  // resolved form.
  auto real = fs.EvalSymlinks(dir.path());
  ASSERT_TRUE(real.has_value());
  struct Case {
    std::string in;
    std::string out;  // "" when an error is expected
  };
  // In the second case "abs" leads to real/sub, ".." goes up to real, and "sub/./f" leads down
  // again. Cancelling "abs/.." as text would give a "sub" directly in the temporary folder, which
  // does not exist. The third case goes on past a regular file.
  const Case cases[] = {
      {dir / "rel/sub/f", *real + "/real/sub/f"},
      {dir / "abs/../sub/./f", *real + "/real/sub/f"},
      {dir / "rel/sub/f/x", ""},
      {dir / "missing", ""},
      {dir / "loop", ""},
  };
  for (const Case& c : cases) {
    auto got = fs.EvalSymlinks(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(got.has_value()) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.out);
    }
  }
  // Both errors come from the walk itself and not from a system call on a path, so they carry no
  // operation or path. "loop" points to itself and is followed until the limit is exceeded.
  EXPECT_EQ(fs.EvalSymlinks(dir / "rel/sub/f/x").error().Text(), "not a directory");
  EXPECT_EQ(fs.EvalSymlinks(dir / "loop").error().Text(), "EvalSymlinks: too many links");
}

TEST(FileSystemTest, DurableReplaceSteps) {
  TempFolder dir;
  ASSERT_TRUE(fs.WriteFile(dir / "target", "old", 0600));
  // The temporary file lies in the target's folder, since rename cannot cross file systems and
  // replaces the target in one step.
  auto tmp = fs.CreateTemp(dir.path(), ".target-*");
  ASSERT_TRUE(tmp.has_value());
  ASSERT_TRUE((*tmp)->Write("new"));
  // Synced before the rename, so that the new name cannot reach the disk ahead of the data.
  // SyncDir comes last because the rename itself is a change to the folder.
  ASSERT_TRUE((*tmp)->Sync());
  ASSERT_TRUE((*tmp)->Close());
  ASSERT_TRUE(fs.Rename((*tmp)->Name(), dir / "target"));
  ASSERT_TRUE(fs.SyncDir(dir.path()));
  EXPECT_EQ(*fs.ReadFile(dir / "target"), "new");
}

TEST(FaultInjectingFileSystemTest, FailsChosenCallsInGoTextAndRecordsOrder) {
  TempFolder dir;
  // Wraps the real file system: calls go through to it unless a failure has been set for them.
  FaultInjectingFileSystem faulty(fs);
  faulty.FailOnce(FsOp::kFileSync, EIO);
  auto tmp = faulty.CreateTemp(dir.path(), "t*");
  ASSERT_TRUE(tmp.has_value());
  ASSERT_TRUE((*tmp)->Write("x"));
  base::Status synced = (*tmp)->Sync();
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error().Text(), "sync " + (*tmp)->Name() + ": input/output error");
  EXPECT_TRUE((*tmp)->Sync());  // only once
  ASSERT_TRUE((*tmp)->Close());

  faulty.FailOnce(FsOp::kRename, EXDEV);
  base::Status renamed = faulty.Rename((*tmp)->Name(), dir / "target");
  EXPECT_EQ(renamed.error().Text(),
            "rename " + (*tmp)->Name() + " " + (dir / "target") + ": invalid cross-device link");
  // The target must not exist, which shows that the failed rename did not take place behind the
  // reported error.
  EXPECT_TRUE(base::Is(faulty.Stat(dir / "target").error(), base::ErrNotExist()));

  const auto calls = faulty.Calls();
  std::vector<FsOp> ops;
  for (const auto& c : calls) ops.push_back(c.first);
  // Failed calls are recorded like the others, so kFileSync appears twice: once with the injected
  // error and once when it worked.
  EXPECT_EQ(ops, (std::vector<FsOp>{FsOp::kCreateTemp, FsOp::kFileWrite, FsOp::kFileSync,
                                    FsOp::kFileSync, FsOp::kFileClose, FsOp::kRename, FsOp::kStat}));
}

TEST(FileLockTest, OpenFileDescriptionsConflictEvenInOneProcess) {
  TempFolder dir;
  auto a = fs.OpenFile(dir / "lock", kReadWrite | kCreate, 0600);
  // Opened separately on purpose: the lock belongs to the open file description, so `a` and `b`
  // compete although they are in one process.
  auto b = fs.OpenFile(dir / "lock", kReadWrite | kCreate, 0600);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(*(*a)->TryLock(LockMode::kExclusive, {0, 1}));
  EXPECT_FALSE(*(*b)->TryLock(LockMode::kExclusive, {0, 1}));
  // The request without a range fails because it overlaps the byte that `a` holds, and a shared
  // lock cannot join an exclusive one.
  EXPECT_FALSE(*(*b)->TryLock(LockMode::kShared));
  EXPECT_TRUE(*(*b)->TryLock(LockMode::kExclusive, {1, 1}));  // another byte
  // Closing an unrelated descriptor of the file keeps the lock (unlike
  // classic fcntl locks).
  {
    auto c = fs.Open(dir / "lock");
    ASSERT_TRUE(c.has_value());
  }
  EXPECT_FALSE(*(*b)->TryLock(LockMode::kExclusive, {0, 1}));
  ASSERT_TRUE((*a)->Unlock({0, 1}));
  // The same request that was refused two lines earlier now succeeds, so the lock of `a` was the
  // only obstacle.
  EXPECT_TRUE(*(*b)->TryLock(LockMode::kExclusive, {0, 1}));
}

TEST(FileLockTest, SharedLocksCoexist) {
  TempFolder dir;
  auto a = fs.OpenFile(dir / "lock", kReadWrite | kCreate, 0600);
  auto b = fs.OpenFile(dir / "lock", kReadWrite | kCreate, 0600);
  EXPECT_TRUE(*(*a)->TryLock(LockMode::kShared));
  EXPECT_TRUE(*(*b)->TryLock(LockMode::kShared));
  // `b` cannot turn its shared lock into an exclusive one while `a` still holds a shared one.
  EXPECT_FALSE(*(*b)->TryLock(LockMode::kExclusive));
}

TEST(FileLockTest, BlockingLockWaitsForReleaseOrContext) {
  TempFolder dir;
  auto a = fs.OpenFile(dir / "lock", kReadWrite | kCreate, 0600);
  auto b = fs.OpenFile(dir / "lock", kReadWrite | kCreate, 0600);
  ASSERT_TRUE(*(*a)->TryLock(LockMode::kExclusive));

  // Cancelled while waiting: the context's error, unwrapped.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Nothing fixes whether the cancel comes before Lock starts or during its wait; both must give
  // the same error.
  std::thread canceller([&, c = cancel] {
    (void)ctx;
    c();
  });
  base::Status waited = (*b)->Lock(ctx, LockMode::kExclusive);
  canceller.join();
  ASSERT_FALSE(waited.has_value());
  // Checks for the context's own error object, which requires PosixFile::Lock to pass it on
  // without adding the path.
  EXPECT_TRUE(waited.error().SameAs(base::ErrContextCanceled()));

  // `a` still holds the lock, so the wait can only end when the 50 milliseconds are over.
  auto [dctx, dcancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  waited = (*b)->Lock(dctx, LockMode::kExclusive);
  dcancel();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().SameAs(base::ErrContextDeadlineExceeded()));

  // Released by its holder: the waiter gets it.
  auto [lctx, lcancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  // Closing the only descriptor of that open file releases its lock, without an Unlock call. The
  // 30 second limit is there so that a missed release fails the test and does not hang it.
  std::thread releaser([&] { (void)(*a)->Close(); });
  EXPECT_TRUE((*b)->Lock(lctx, LockMode::kExclusive));
  releaser.join();
  lcancel();
}

}  // namespace
}  // namespace kelvara::platform
