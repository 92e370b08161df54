#include "sourcecontrol/giturl/giturl.h"

#include <gtest/gtest.h>

namespace kelvara::giturl {
namespace {

TEST(IsCloneableRemoteTest, AcceptsShortFormAndHostURLsWithoutUser) {
  const struct {
    const char* remote;
    bool want;
  } cases[] = {
      {"git@github.com:owner/repo.git", true},
      {"  git@gitlab.com:group/sub/repo  ", true},
      {"ssh://github.com/owner/repo.git", true},
      {"SSH://github.com/owner/repo.git", true},
      {"https://github.com/owner/repo", true},
      {"https://gitlab.example.org:8443/x/y.git", true},
      {"ssh://git@github.com/owner/repo.git", false},
      {"https://user:secret@github.com/owner/repo", false},
      {"file:///srv/repo.git", false},
      {"http://github.com/owner/repo", false},
      {"git://github.com/owner/repo", false},
      {"https://github.com/owner/my repo", false},
      {"git@github.com:owner/my\trepo", false},
      {"", false},
      {"   ", false},
      {"github.com/owner/repo", false},
      {"https:///owner/repo", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCloneableRemote(c.remote), c.want) << c.remote;
  }
}

}  // namespace
}  // namespace kelvara::giturl
