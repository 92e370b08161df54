#include "device/folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/fault_file_system.h"
#include "platform/test_util.h"

namespace kelvara::device {
namespace {

using platform::DefaultFileSystem;
using platform::TempFolder;

TEST(FolderTest, IsTheUserConfigFolderJoinedWithKelvara) {
  struct Case {
    std::vector<std::string> env;
    std::string want;  // "" = error
  };
  const Case cases[] = {
      {{"HOME=/home/u"}, "/home/u/.config/kelvara"},
      {{"HOME=/home/u", "XDG_CONFIG_HOME=/cfg/"}, "/cfg/kelvara"},
      {{}, ""},
  };
  for (const Case& tc : cases) {
    platform::Environment env(tc.env);
    base::Result<std::string> folder = Folder(env);
    if (tc.want.empty()) {
      ASSERT_FALSE(folder.has_value());
      EXPECT_THAT(folder.error().Text(),
                  ::testing::StartsWith("this machine has no config folder for its kelvara installation key: "));
    } else {
      ASSERT_TRUE(folder.has_value()) << folder.error().Text();
      EXPECT_EQ(*folder, tc.want);
    }
  }
}

TEST(WritePrivateTest, ReplacesTheFileWholeOwnerOnly) {
  TempFolder tmp;
  const std::string folder = tmp / "a/b";
  ASSERT_TRUE(DefaultFileSystem().MkdirAll(folder, 0755));
  ASSERT_TRUE(DefaultFileSystem().WriteFile(folder + "/f", "old", 0644));
  ASSERT_TRUE(WritePrivate(folder, "f", "new bytes"));
  EXPECT_EQ(*DefaultFileSystem().ReadFile(folder + "/f"), "new bytes");
  EXPECT_EQ(DefaultFileSystem().Stat(folder + "/f")->Perm(), 0600u);
  EXPECT_EQ(DefaultFileSystem().Stat(folder)->Perm(), 0700u);
  EXPECT_EQ(DefaultFileSystem().ReadDir(folder)->size(), 1u);
}

TEST(WritePrivateTest, FirstFailureIsReturnedAndTheTemporaryFileRemoved) {
  struct Case {
    platform::FsOp op;
    std::string want_prefix;
  };
  const Case cases[] = {
      {platform::FsOp::kMkdirAll, "mkdir "},
      {platform::FsOp::kCreateTemp, "open "},
      {platform::FsOp::kFileWrite, "write "},
      {platform::FsOp::kFileClose, "close "},
      {platform::FsOp::kRename, "rename "},
  };
  for (const Case& tc : cases) {
    TempFolder tmp;
    ASSERT_TRUE(DefaultFileSystem().WriteFile(tmp / "f", "old", 0600));
    platform::FaultInjectingFileSystem fs(DefaultFileSystem());
    fs.FailOnce(tc.op, EIO);
    base::Status st = WritePrivate(tmp.path(), "f", "new", fs);
    ASSERT_FALSE(st.has_value()) << tc.want_prefix;
    EXPECT_THAT(st.error().Text(), ::testing::StartsWith(tc.want_prefix));
    EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("input/output error"));
    EXPECT_EQ(*DefaultFileSystem().ReadFile(tmp / "f"), "old");
    EXPECT_EQ(DefaultFileSystem().ReadDir(tmp.path())->size(), 1u) << tc.want_prefix;
  }
}

}  // namespace
}  // namespace kelvara::device
