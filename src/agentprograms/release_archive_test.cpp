#include "agentprograms/release_archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentprograms/installer.h"
#include "agentprograms/installer_testing.h"

namespace kelvara::agentprograms {
namespace {

using testing::MakeArchive;
using testing::ReadFile;
using testing::TempFolder;

TEST(ReleaseMemberTest, TakesExactlyOneRegularFileOfThePinnedName) {
  struct Case {
    std::string entries;
    std::string error;  // after "release archive does not hold exactly the pinned binary: "; "" for success
  };
  const std::vector<Case> cases = {
      {R"([('antigravity', 'file', 'ELF')])", ""},
      {R"([('./antigravity', 'file', 'ELF')])",
       R"(member "./antigravity" (type '0'), want regular file "antigravity")"},
      {R"([('bin/antigravity', 'file', 'ELF')])",
       R"(member "bin/antigravity" (type '0'), want regular file "antigravity")"},
      {R"([('antigravity', 'link', '/bin/sh')])",
       R"(member "antigravity" (type '2'), want regular file "antigravity")"},
      {R"([('antigravity', 'dir', '')])", R"(member "antigravity/" (type '5'), want regular file "antigravity")"},
      {R"([('antigravity', 'file', 'ELF'), ('extra', 'file', 'x')])", "more than one member"},
      {R"([])", "first member: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    TempFolder dir;
    MakeArchive(dir / "a.tgz", "tgz", c.entries);
    auto got = ReleaseMember(ReadFile(dir / "a.tgz"), "antigravity");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, "ELF");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "release archive does not hold exactly the pinned binary: " + c.error);
      EXPECT_TRUE(base::Is(got.error(), ErrReleaseMembers()));
    }
  }
}

TEST(ReleaseMemberTest, DamagedArchivesWrapTheMemberError) {
  TempFolder dir;
  MakeArchive(dir / "a.tgz", "tgz", "[('antigravity', 'file', 'x' * 100000)]");
  const std::string whole = ReadFile(dir / "a.tgz");
  for (const std::string& data : {std::string("plain text"), whole.substr(0, whole.size() / 2)}) {
    auto got = ReleaseMember(data, "antigravity");
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrReleaseMembers())) << got.error().Text();
  }
  EXPECT_EQ(ReleaseMember("plain text", "antigravity").error().Text(),
            "release archive does not hold exactly the pinned binary: gzip: invalid header");
}

}  // namespace
}  // namespace kelvara::agentprograms
