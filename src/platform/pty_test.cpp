#include "platform/pty.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/task.h"
#include "platform/child_process.h"
#include "platform/inotify.h"
#include "platform/process_test_util.h"
#include "platform/test_util.h"

namespace kelvara::platform {
namespace {

// Reads the master until the terminal is let go of (EIO) or end of file.
std::string ReadAllMaster(int fd) {
  std::string out;
  char buf[256];
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSafety);
  for (;;) {
    auto n = ReadWithContext(ctx, fd, buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  cancel();
  return out;
}

TEST(PtyTest, ChildRunsOnTheTerminalWithItsSize) {
  auto pty = Pty::Open({100, 30});
  ASSERT_TRUE(pty.has_value()) << pty.error().Text();
  ASSERT_TRUE((*pty)->Resize({120, 40}));
  EXPECT_EQ((*pty)->Size()->cols, 120);
  SpawnOptions o = Shell("stty size; test -t 0 && echo tty; ps -o stat= -p $$");
  o.controlling_tty = (*pty)->Slave().Get();
  auto p = Process::Spawn(o);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  ASSERT_TRUE((*pty)->CloseSlave());
  const std::string out = ReadAllMaster((*pty)->Master().Get());
  EXPECT_NE(out.find("40 120"), std::string::npos) << out;
  EXPECT_NE(out.find("tty"), std::string::npos) << out;
  EXPECT_NE(out.find("s"), std::string::npos) << out;  // a session leader
  EXPECT_TRUE((*p)->Wait(base::Context::Background())->Success());
}

// A reader blocked on the master wakes when the master is closed, and the
// descriptor goes only after it left; so does a writer into a terminal
// whose buffers are full (on a terminal of its own: its echo would feed
// the reader).
TEST(PtyTest, CloseMasterWakesBlockedCalls) {
  auto reading = Pty::Open();
  auto writing = Pty::Open();
  ASSERT_TRUE(reading.has_value() && writing.has_value());
  base::Signal read_done;
  std::optional<base::Error> read_err, write_err;
  base::TaskGroup tasks;
  tasks.Go([&] {
    char buf[64];
    auto n = (*reading)->Read(buf);
    if (!n) read_err = n.error();
    read_done.Fire();
  });
  tasks.Go([&] {
    // Nobody reads either side: the buffers fill and the write waits.
    auto st = (*writing)->Write(std::string(1 << 20, 'x'));
    if (!st) write_err = st.error();
  });
  EXPECT_FALSE(read_done.WaitFor(std::chrono::milliseconds(50)));
  ASSERT_TRUE((*reading)->CloseMaster());
  read_done.Wait();
  ASSERT_TRUE(read_err.has_value());
  EXPECT_TRUE(read_err->SameAs(base::ErrClosed())) << read_err->Text();
  EXPECT_FALSE((*reading)->Master().Valid());
  EXPECT_TRUE((*reading)->CloseMaster().error().SameAs(base::ErrClosed()));
  EXPECT_FALSE((*reading)->Resize({10, 10}));
  ASSERT_TRUE((*writing)->CloseMaster());
  tasks.Wait();
  ASSERT_TRUE(write_err.has_value());
  EXPECT_TRUE(write_err->SameAs(base::ErrClosed())) << write_err->Text();
}

// The program letting go of the terminal is the end of the output.
TEST(PtyTest, ReadEndsWhenTheProgramLetsGo) {
  auto pty = Pty::Open();
  ASSERT_TRUE(pty.has_value());
  SpawnOptions o = Shell("echo hello");
  o.controlling_tty = (*pty)->Slave().Get();
  auto p = Process::Spawn(o);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  ASSERT_TRUE((*pty)->CloseSlave());
  std::string out;
  char buf[256];
  for (;;) {
    auto n = (*pty)->Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().SameAs(base::ErrEOF())) << n.error().Text();
      break;
    }
    out.append(buf, *n);
  }
  EXPECT_EQ(out, "hello\r\n");
  EXPECT_TRUE((*p)->Wait(base::Context::Background())->Success());
}

TEST(InotifyTest, ReportsChangesInAWatchedFolder) {
  TempFolder dir;
  auto in = Inotify::Open();
  ASSERT_TRUE(in.has_value());
  auto wd = (*in)->AddWatch(dir.path(), kInCreate | kInDelete | kInMovedFrom | kInMovedTo | kInCloseWrite);
  ASSERT_TRUE(wd.has_value());
  EXPECT_EQ((*in)->AddWatch(dir / "missing", kInCreate).error().Text(),
            "inotify_add_watch " + (dir / "missing") + ": no such file or directory");
  ASSERT_TRUE(DefaultFileSystem().WriteFile(dir / "a", "x", 0600));
  ASSERT_TRUE(DefaultFileSystem().Rename(dir / "a", dir / "b"));
  std::vector<InotifyEvent> seen;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSafety);
  while (seen.size() < 4) {
    auto events = (*in)->Read(ctx);
    ASSERT_TRUE(events.has_value());
    seen.insert(seen.end(), events->begin(), events->end());
  }
  cancel();
  EXPECT_EQ(seen[0].mask & kInCreate, kInCreate);
  EXPECT_EQ(seen[0].name, "a");
  EXPECT_EQ(seen[1].mask & kInCloseWrite, kInCloseWrite);
  EXPECT_EQ(seen[2].mask & kInMovedFrom, kInMovedFrom);
  EXPECT_EQ(seen[3].name, "b");
  EXPECT_EQ(seen[2].cookie, seen[3].cookie);

  auto [done, stop] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(10));
  auto none = (*in)->Read(done);
  stop();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().SameAs(base::ErrContextDeadlineExceeded()));
}

}  // namespace
}  // namespace kelvara::platform
