/*
 * Checks the durable rename on real files in a temporary folder made anew for each test. Where the
 * order of steps or a failure matters, a wrapper around the real file system records the calls and
 * can make one chosen step fail. The tests then compare both the returned error and what is on
 * disk. Files are prepared through the plain file system, so the recorded calls are those of the
 * rename alone.
 */
#include "durablefile/rename.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/fault_file_system.h"

namespace kelvara::durablefile {
namespace {

using platform::DefaultFileSystem;
using platform::FaultInjectingFileSystem;
using platform::FsOp;

class RenameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = DefaultFileSystem().MkdirTemp("", "kelvara-durablefile-*");
    // A fatal failure here keeps the test body from running, so tests can rely on dir_ being set.
    ASSERT_TRUE(dir) << dir.error().Text();
    dir_ = *dir;
  }
  void TearDown() override { (void)DefaultFileSystem().RemoveAll(dir_); }

  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  void Write(std::string_view name, std::string_view data) {
    // ASSERT leaves only this helper; the calling test goes on, though it is marked as failed.
    ASSERT_TRUE(DefaultFileSystem().WriteFile(Path(name), data, 0600));
  }
  std::string Read(std::string_view name) {
    auto data = DefaultFileSystem().ReadFile(Path(name));
    // An error comes back as text in angle brackets, so a failed comparison shows why the read
    // failed.
    return data ? *data : "<" + data.error().Text() + ">";
  }
  bool Exists(std::string_view name) { return DefaultFileSystem().Lstat(Path(name)).has_value(); }

  std::string dir_;
};

TEST_F(RenameTest, ReplacesAnExistingTarget) {
  Write("new.tmp", "new");
  Write("target", "old");
  ASSERT_TRUE(Rename(Path("new.tmp"), Path("target")));
  EXPECT_EQ(Read("target"), "new");
  EXPECT_FALSE(Exists("new.tmp"));
}

TEST_F(RenameTest, FlushesRenamesAndSyncsBothFolders) {
  ASSERT_TRUE(DefaultFileSystem().Mkdir(Path("sub"), 0700));
  Write("a.tmp", "data");
  FaultInjectingFileSystem fs(DefaultFileSystem());
  ASSERT_TRUE(Rename(fs, Path("a.tmp"), Path("sub/a")));
  // The target lies in another folder, so two folder syncs are expected, the target's first. With
  // both paths in one folder there would be one.
  std::vector<std::pair<FsOp, std::string>> want = {
      {FsOp::kOpenFile, Path("a.tmp")},  {FsOp::kFileSync, Path("a.tmp")},
      {FsOp::kFileClose, Path("a.tmp")}, {FsOp::kRename, Path("a.tmp")},
      {FsOp::kSyncDir, Path("sub")},     {FsOp::kSyncDir, dir_},
  };
  EXPECT_EQ(fs.Calls(), want);
  EXPECT_EQ(Read("sub/a"), "data");
}

TEST_F(RenameTest, OntoAFolderGivesTheSystemCause) {
  Write("a", "x");
  ASSERT_TRUE(DefaultFileSystem().Mkdir(Path("dir"), 0700));
  base::Status got = Rename(Path("a"), Path("dir"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "rename " + Path("a") + " " + Path("dir") + ": is a directory");
  const base::LinkError* link = base::As<base::LinkError>(got.error());
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->op, "rename");
  EXPECT_EQ(link->old_path, Path("a"));
  EXPECT_EQ(link->new_path, Path("dir"));
  // A refused rename must leave the source in place with its data.
  EXPECT_EQ(Read("a"), "x");
}

TEST_F(RenameTest, MissingSourceIsNotExist) {
  base::Status got = Rename(Path("missing"), Path("b"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "rename " + Path("missing") + " " + Path("b") + ": no such file or directory");
  EXPECT_TRUE(base::Is(got.error(), base::ErrNotExist()));
}

TEST_F(RenameTest, AcrossVolumesGivesTheSystemCause) {
  // Another volume is not always at hand; the cause the kernel gives is.
  Write("a", "x");
  FaultInjectingFileSystem fs(DefaultFileSystem());
  // The error is injected at the rename step, so /elsewhere need not exist.
  fs.FailOnce(FsOp::kRename, EXDEV);
  base::Status got = Rename(fs, Path("a"), "/elsewhere/a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "rename " + Path("a") + " /elsewhere/a: invalid cross-device link");
  EXPECT_NE(base::As<base::LinkError>(got.error()), nullptr);
}

TEST_F(RenameTest, NulInAPathFailsBeforeAnythingMoves) {
  Write("a", "x");
  FaultInjectingFileSystem fs(DefaultFileSystem());
  // The NUL is added as a counted string, because a string built from a plain literal would end
  // there.
  std::string bad = Path("b") + std::string(1, '\0') + "c";
  base::Status got = Rename(fs, Path("a"), bad);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "rename " + Path("a") + " " + bad + ": invalid argument");
  // Not even the source was opened: the path check comes before the flush.
  EXPECT_TRUE(fs.Calls().empty());
  EXPECT_EQ(Read("a"), "x");
}

TEST_F(RenameTest, FailedStepsLeaveTheOldTargetOrReportTheMove) {
  struct Case {
    const char* name;
    FsOp op;
    std::string cause;
    bool moved;
  } cases[] = {
      {"file flush", FsOp::kFileSync, "sync " + Path("new.tmp") + ": input/output error", false},
      {"rename", FsOp::kRename, "input/output error", false},
      {"folder sync", FsOp::kSyncDir, "sync " + dir_ + ": input/output error", true},
  };
  for (const Case& c : cases) {
    // Both files are written again for each case, since a case that moves the source leaves no
    // new.tmp and a changed target.
    Write("new.tmp", "new");
    Write("target", "old");
    FaultInjectingFileSystem fs(DefaultFileSystem());
    fs.FailOnce(c.op, EIO);
    base::Status got = Rename(fs, Path("new.tmp"), Path("target"));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(),
              "rename " + Path("new.tmp") + " " + Path("target") + ": " + c.cause)
        << c.name;
    EXPECT_NE(base::As<base::LinkError>(got.error()), nullptr) << c.name;
    EXPECT_EQ(Read("target"), c.moved ? "new" : "old") << c.name;
    EXPECT_EQ(Exists("new.tmp"), !c.moved) << c.name;
  }
}

}  // namespace
}  // namespace kelvara::durablefile
