/*
 * Runs the rotating writer against real files in a temporary folder that is made and removed for
 * each test. Cases usually lay down starting files with Put, open the writer with a small limit,
 * write a few bytes and read back which content ended up under which name. Sizes are chosen so
 * that the write meant to rotate just passes the limit. The last cases cover the closed state,
 * reached by Close or by a rotation that fails.
 */
#include "logging/rotating_file_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace kelvara::logging {
namespace {

namespace fs = std::filesystem;

class RotatingFileWriterTest : public ::testing::Test {
 protected:
  RotatingFileWriterTest() {
    std::random_device rd;
    // The random numbers keep test runs that share the temporary folder apart.
    dir_ = fs::temp_directory_path() /
           ("kelvara-rotating-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  ~RotatingFileWriterTest() override {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    fs::remove_all(dir_, ec);
  }
  std::string Path(std::string_view name) const { return (dir_ / name).string(); }
  void Put(std::string_view name, std::string_view content) const {
    // The temporary stream is destroyed at the end of the statement, so the content is flushed and
    // the file closed before a writer opens it.
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  std::string Read(std::string_view name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(std::string_view name) const { return fs::exists(Path(name)); }

  fs::path dir_;
};

TEST_F(RotatingFileWriterTest, OpenRefusesBadArguments) {
  struct Case {
    std::string path;
    int backups;
    std::string want;
  } cases[] = {
      {"", 1, "log file path is required"},
      {" \t\n", 1, "log file path is required"},
      {"x.log", -1, "log backup count must not be negative"},
  };
  for (const Case& c : cases) {
    // Arguments are checked before the file system is touched, so the relative "x.log" is never
    // created.
    auto w = OpenRotatingFile(c.path, 10, c.backups);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().Text(), c.want);
  }
}

TEST_F(RotatingFileWriterTest, CreatesFoldersAndFileWithPrivateModes) {
  auto w = OpenRotatingFile("  " + Path("a/b/x.log") + " ", 0, 1);
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  // The mask keeps the nine permission bits and ignores set-id and sticky bits. Both new levels
  // are checked, since MkdirAll makes "a" as well as "a/b".
  EXPECT_EQ(fs::status(Path("a")).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(Path("a/b")).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(Path("a/b/x.log")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE((*w)->Close().has_value());
}

TEST_F(RotatingFileWriterTest, AnExistingFileIsAppendedToAndMadePrivate) {
  Put("x.log", "old\n");
  // The file starts as 0644, so the check below shows that opening narrowed it to 0600.
  fs::permissions(Path("x.log"), fs::perms::owner_read | fs::perms::owner_write |
                                     fs::perms::group_read | fs::perms::others_read);
  auto w = OpenRotatingFile(Path("x.log"), 10, 1).value();
  EXPECT_EQ(fs::status(Path("x.log")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The 4 old bytes were counted at open, so 4 + 4 = 8 stays within 10. The returned count covers
  // this write alone.
  ASSERT_EQ(w->Write("new\n").value(), 4u);
  EXPECT_EQ(Read("x.log"), "old\nnew\n");
  // 8 bytes so far: three more would pass the limit of 10.
  ASSERT_TRUE(w->Write("abc").has_value());
  EXPECT_EQ(Read("x.log.1"), "old\nnew\n");
  EXPECT_EQ(Read("x.log"), "abc");
  EXPECT_TRUE(w->Close().has_value());
}

TEST_F(RotatingFileWriterTest, RotationShiftsOnlyTheBackupsThatExist) {
  Put("x.log", "current");
  Put("x.log.1", "one");
  Put("x.log.2", "two");
  // Five backups are allowed but two exist. Rotation passes over the missing .5, .4 and .3, then
  // moves .2 to .3, .1 to .2 and the current file to .1.
  auto w = OpenRotatingFile(Path("x.log"), 10, 5).value();
  ASSERT_TRUE(w->Write("next").has_value());  // 7 + 4 > 10
  EXPECT_EQ(Read("x.log"), "next");
  EXPECT_EQ(Read("x.log.1"), "current");
  EXPECT_EQ(Read("x.log.2"), "one");
  EXPECT_EQ(Read("x.log.3"), "two");
  EXPECT_FALSE(Exists("x.log.4"));
  EXPECT_FALSE(Exists("x.log.5"));
  EXPECT_EQ(fs::status(Path("x.log")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(w->Close().has_value());
}

TEST_F(RotatingFileWriterTest, TheOldestBackupIsDropped) {
  Put("x.log", "current");
  Put("x.log.1", "one");
  Put("x.log.2", "two");
  // With two backups allowed, "two" is removed before "one" takes its name, so nothing reaches .3.
  auto w = OpenRotatingFile(Path("x.log"), 10, 2).value();
  ASSERT_TRUE(w->Write("next").has_value());
  EXPECT_EQ(Read("x.log.1"), "current");
  EXPECT_EQ(Read("x.log.2"), "one");
  EXPECT_FALSE(Exists("x.log.3"));
  EXPECT_TRUE(w->Close().has_value());
}

TEST_F(RotatingFileWriterTest, ZeroBackupsDeletesTheFile) {
  Put("x.log", "current");
  // With no backups the full file is removed instead of renamed, and "next" starts a new one.
  auto w = OpenRotatingFile(Path("x.log"), 10, 0).value();
  ASSERT_TRUE(w->Write("next").has_value());
  EXPECT_EQ(Read("x.log"), "next");
  EXPECT_FALSE(Exists("x.log.1"));
  EXPECT_TRUE(w->Close().has_value());
}

TEST_F(RotatingFileWriterTest, ALongRecordGoesWholeIntoAFreshFile) {
  auto w = OpenRotatingFile(Path("x.log"), 4, 3).value();
  ASSERT_EQ(w->Write("0123456789").value(), 10u);  // empty file: no rotation
  EXPECT_EQ(Read("x.log"), "0123456789");
  // The file already holds 10 bytes against a limit of 4, so even this short record rotates first.
  ASSERT_TRUE(w->Write("ab").has_value());
  EXPECT_EQ(Read("x.log.1"), "0123456789");
  EXPECT_EQ(Read("x.log"), "ab");
  // An empty record returns before the size check, so it cannot cause a rotation.
  EXPECT_EQ(w->Write("").value(), 0u);
  EXPECT_TRUE(w->Close().has_value());
}

TEST_F(RotatingFileWriterTest, NoLimitNeverRotates) {
  auto w = OpenRotatingFile(Path("x.log"), 0, 3).value();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(w->Write("0123456789").has_value());
  EXPECT_EQ(Read("x.log").size(), 1000u);
  EXPECT_FALSE(Exists("x.log.1"));
  EXPECT_TRUE(w->Close().has_value());
}

TEST_F(RotatingFileWriterTest, WritesAfterCloseFailAndASecondCloseSucceeds) {
  auto w = OpenRotatingFile(Path("x.log"), 10, 1).value();
  ASSERT_TRUE(w->Close().has_value());
  EXPECT_TRUE(w->Close().has_value());
  auto n = w->Write("late");
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(base::Is(n.error(), base::ErrClosed()));
}

TEST_F(RotatingFileWriterTest, AFailedRotationLeavesTheWriterClosed) {
  auto w = OpenRotatingFile(Path("x.log"), 4, 1).value();
  // "full" is exactly 4 bytes and fills the file to its limit without passing it; the next byte
  // forces a rotation.
  ASSERT_TRUE(w->Write("full").has_value());
  // A folder in the backup's place cannot be replaced by a rename.
  fs::create_directories(Path("x.log.1/inside"));
  auto n = w->Write("more");
  ASSERT_FALSE(n.has_value());
  // The first failure carries the file system's own error. The current file was closed by then, so
  // later writes report ErrClosed.
  EXPECT_FALSE(base::Is(n.error(), base::ErrClosed()));
  auto later = w->Write("more");
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(base::Is(later.error(), base::ErrClosed()));
  // The rotation stopped before the current file was renamed, so its content is still under the
  // original name.
  EXPECT_EQ(Read("x.log"), "full");
}

}  // namespace
}  // namespace kelvara::logging
