#include "platform/open_url.h"

#include <gtest/gtest.h>

#include "platform/inotify.h"
#include "platform/process_test_util.h"
#include "platform/test_util.h"

namespace kelvara::platform {
namespace {

TEST(OpenURLTest, RefusesAddressesThatAreNotWebPages) {
  for (const char* url : {"file:///etc/passwd", "--help", "javascript:alert(1)", ""}) {
    base::Status s = OpenURL(url);
    ASSERT_FALSE(s.has_value()) << url;
    EXPECT_EQ(s.error().Text(), "open url: only http and https addresses can be opened");
  }
}

TEST(OpenURLTest, StartsTheOpenerFromPathWithoutWaiting) {
  TempFolder dir;
  FileSystem& fs = DefaultFileSystem();
  ASSERT_TRUE(fs.Mkdir(dir / "bin", 0755));
  // The script writes a temporary file and renames it, so "out" appears only with its full
  // content.
  ASSERT_TRUE(fs.WriteFile(dir / "bin/xdg-open",
                           "#!/bin/sh\necho \"$1\" > \"$OUT.tmp\" && mv \"$OUT.tmp\" \"$OUT\"\n", 0755));
  auto watch = Inotify::Open();
  ASSERT_TRUE(watch.has_value());
  // Watching before OpenURL runs matters: a rename made earlier would raise no event. The mask
  // leaves out the creation of "out.tmp".
  ASSERT_TRUE((*watch)->AddWatch(dir.path(), kInMovedTo));
  ASSERT_TRUE(OpenURL("https://example.test/a?b=c",
                      std::vector<std::string>{"PATH=" + (dir / "bin") + ":/usr/bin:/bin",
                                               "OUT=" + (dir / "out")}));
  // Bounds the wait, so an opener that never runs fails the test instead of hanging it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSafety);
  auto events = (*watch)->Read(ctx);
  cancel();
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(*fs.ReadFile(dir / "out"), "https://example.test/a?b=c\n");

  EXPECT_EQ(OpenURL("https://x", std::vector<std::string>{"PATH=" + (dir / "none")}).error().Text(),
            "exec: \"xdg-open\": executable file not found in $PATH");
}

}  // namespace
}  // namespace kelvara::platform
