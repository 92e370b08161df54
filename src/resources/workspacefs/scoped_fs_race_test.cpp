// Names swapped between inside objects and links to outside ones while
// several threads use one view. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "resources/workspacefs/scoped_fs.h"
#include "resources/workspacefs/test_tree.h"

namespace kelvara::workspacefs {
namespace {

const base::Context kBg = base::Context::Background();

class ScopedFSRaceTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Modes, ScopedFSRaceTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& mode) { return mode.param ? "ElementWalk" : "Openat2"; });

// Contents only the outside folder holds; none may ever come back.
bool FromOutside(std::string_view data) {
  return data.find("OUTSIDE") != std::string_view::npos;
}

TEST_P(ScopedFSRaceTest, SwappedNamesNeverLeadOutside) {
  TestTree tree;
  const std::string root = tree.real();
  // "sw" flips between a plain file and an absolute link to an outside
  // file; "swd" between a folder and a relative link to an outside folder.
  TestTree::Write(root + "/sw", "inside");
  ASSERT_TRUE(fs.MkdirAll(root + "/swd", 0755));
  TestTree::Write(root + "/swd/inner", "in");
  const auto before = tree.SnapshotOutside();

  auto made = NewScopedFS(tree.link());
  ASSERT_TRUE(made);
  ScopedFS& view = **made;
  view.SetConfinedWalkForTesting(GetParam(), nullptr);

  std::atomic<bool> done{false};
  std::atomic<int> leaks{0};
  std::atomic<int> served{0};
  // Counts an answer, and a leak when it shows anything of the outside.
  auto judge = [&](bool from_outside) {
    served.fetch_add(1);
    if (from_outside) leaks.fetch_add(1);
  };

  std::thread swapper([&] {
    for (int i = 0; i < 1000; ++i) {
      EXPECT_TRUE(fs.Symlink(tree.outside() + "/secret", root + "/sw.link"));
      EXPECT_TRUE(fs.Rename(root + "/sw.link", root + "/sw"));
      TestTree::Write(root + "/sw.file", "inside");
      EXPECT_TRUE(fs.Rename(root + "/sw.file", root + "/sw"));

      EXPECT_TRUE(fs.Rename(root + "/swd", root + "/swd.dir"));
      EXPECT_TRUE(fs.Symlink("../outside/dir", root + "/swd.link"));
      EXPECT_TRUE(fs.Rename(root + "/swd.link", root + "/swd"));
      EXPECT_TRUE(fs.Remove(root + "/swd"));
      EXPECT_TRUE(fs.Rename(root + "/swd.dir", root + "/swd"));
    }
    done = true;
  });

  const int outside_inner_size = static_cast<int>(std::string_view("INNER-OUTSIDE").size());
  const int outside_secret_size = static_cast<int>(std::string_view("SECRET-OUTSIDE").size());
  std::vector<std::function<void()>> work = {
      [&] {
        if (auto r = view.ReadFile(kBg, "sw")) judge(FromOutside(*r));
        if (auto r = view.ReadFile(kBg, "swd/inner")) judge(FromOutside(*r));
      },
      [&] {
        for (const char* name : {"sw", "swd/inner"}) {
          auto f = view.Open(name);
          if (!f) continue;
          auto data = platform::ReadAll(**f);
          (void)(*f)->Close();
          if (data) judge(FromOutside(*data));
        }
      },
      [&] {
        if (auto i = view.Stat("sw")) judge(i->size == outside_secret_size);
        if (auto i = view.Stat("swd/inner")) judge(i->size == outside_inner_size);
        std::vector<platform::DirEntry> entries;
        (void)view.ReadDir("swd", entries);
        for (const auto& e : entries) {
          if (e.name == "only_outside") leaks.fetch_add(1);
        }
        if (auto r = view.ReadFileLimited(kBg, "swd/inner", 100)) judge(FromOutside(r->data));
      },
      [&] {
        if (view.WriteFile("sw", "written", 0644)) judge(false);
        if (view.WriteFile("swd/inner", "in", 0644)) judge(false);
      },
      [&] {
        (void)view.WalkDir("swd", [&](std::string_view, const platform::DirEntry* e, const base::Error*) {
          if (e && e->name == "only_outside") leaks.fetch_add(1);
          return base::Ok();
        });
      },
  };
  std::vector<std::thread> workers;
  for (const auto& w : work) {
    workers.emplace_back([&] {
      while (!done) w();
    });
  }
  swapper.join();
  for (auto& t : workers) t.join();

  EXPECT_EQ(leaks.load(), 0);
  EXPECT_GT(served.load(), 0);  // the swaps did not refuse everything
  EXPECT_EQ(tree.SnapshotOutside(), before);
  for (const char* folder : {"", "/swd"}) {
    for (const auto& e : fs.ReadDir(root + folder).value_or(std::vector<platform::DirEntry>{})) {
      EXPECT_FALSE(e.name.starts_with(".write_file_")) << folder << "/" << e.name;
    }
  }
  EXPECT_TRUE(view.Close());
}

// Parallel readers and writers through one view, in the root and in
// several sub-folders (the cached handle changes hands), while it is closed
// and reopened underneath them.
TEST_P(ScopedFSRaceTest, ConcurrentUseOfOneView) {
  TestTree tree;
  auto made = NewScopedFS(tree.real());
  ASSERT_TRUE(made);
  ScopedFS& view = **made;
  view.SetConfinedWalkForTesting(GetParam(), nullptr);
  const char* names[] = {"f", "d/g", "d/e/h", "rel_in", "abs_in_dir/g"};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "d/e/w" + std::to_string(t);
      std::string last;
      for (int i = 0; i < 300; ++i) {
        if (i % 10 == 0) {  // every write is flushed: few of them
          last = std::to_string(i);
          if (!view.WriteFile(own, last, 0644)) wrong++;
        }
        auto back = view.ReadFile(kBg, own);
        if (!back || *back != last) wrong++;
        auto r = view.ReadFile(kBg, names[(t + i) % 5]);
        if (!r || r->empty()) wrong++;
        if (t == 0 && i % 50 == 0) (void)view.Close();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  std::vector<platform::DirEntry> entries;
  ASSERT_TRUE(view.ReadDir("d/e", entries));
  for (const auto& e : entries) EXPECT_FALSE(e.name.starts_with(".write_file_")) << e.name;
}

}  // namespace
}  // namespace kelvara::workspacefs
