// The workspace the view's tests attack: a root reached through a link, a
// folder outside it holding the bytes that must never come back, and links
// of every kind between them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "base/filepath.h"
#include "platform/file_system.h"
#include "platform/test_util.h"
#include "resources/workspacefs/scoped_fs.h"

namespace kelvara::workspacefs {

inline platform::FileSystem& fs = platform::DefaultFileSystem();

// Runs a shell command for what the file system interface does not offer
// (named pipes, immutable files); false when it failed.
inline bool Shell(const std::string& command) { return platform::RunShell(command); }

// base/
//   outside/secret "SECRET-OUTSIDE", outside/dir/inner "INNER-OUTSIDE", outside/dir/only_outside
//   link_to_root -> root
//   root/f "F", root/d/g "G", root/d/e/h "H", root/fifo (named pipe),
//     links in:  rel_in -> d/g, rel_in_dir -> d, abs_in -> R/d/g, abs_in_dir -> R/d
//     links out: rel_out -> ../outside/secret, rel_out_dir -> ../outside/dir,
//                abs_out -> O/secret, abs_out_dir -> O/dir, dangling_abs -> O/missing,
//                d/up -> ../../outside/secret
//     climbing above a sub-folder but not out: d/to_f -> ../f
//     chains:    c1 -> c2 -> ... -> c39 -> f, k1 -> ... -> k40 -> f
class TestTree {
 public:
  TestTree() {
    real_ = *fs.EvalSymlinks(dir_.path()) + "/root";
    link_ = dir_ / "link_to_root";
    outside_ = dir_ / "outside";
    EXPECT_TRUE(fs.MkdirAll(real_ + "/d/e", 0755));
    EXPECT_TRUE(fs.MkdirAll(outside_ + "/dir", 0755));
    Write(outside_ + "/secret", "SECRET-OUTSIDE");
    Write(outside_ + "/dir/inner", "INNER-OUTSIDE");
    Write(outside_ + "/dir/only_outside", "ONLY-OUTSIDE");
    EXPECT_TRUE(fs.Symlink(real_, link_));
    Write(real_ + "/f", "F");
    Write(real_ + "/d/g", "G");
    Write(real_ + "/d/e/h", "H");
    EXPECT_TRUE(Shell("mkfifo '" + real_ + "/fifo'"));
    Link("d/g", "rel_in");
    Link("d", "rel_in_dir");
    Link(real_ + "/d/g", "abs_in");
    Link(real_ + "/d", "abs_in_dir");
    Link("../outside/secret", "rel_out");
    Link("../outside/dir", "rel_out_dir");
    Link(outside_ + "/secret", "abs_out");
    Link(outside_ + "/dir", "abs_out_dir");
    Link(outside_ + "/missing", "dangling_abs");
    Link("../../outside/secret", "d/up");
    Link("../f", "d/to_f");
    Chain("c", 39);
    Chain("k", 40);
  }

  // The root through its link / as it really is / the outside folder.
  const std::string& link() const { return link_; }
  const std::string& real() const { return real_; }
  const std::string& outside() const { return outside_; }

  // Every entry below the outside folder: type, permission and content.
  std::map<std::string, std::string> SnapshotOutside() const {
    std::map<std::string, std::string> out;
    Snapshot(outside_, "", out);
    return out;
  }

  static void Write(const std::string& path, std::string_view data, uint32_t mode = 0644) {
    EXPECT_TRUE(fs.WriteFile(path, data, mode)) << path;
  }

 private:
  void Link(const std::string& target, const std::string& name) {
    EXPECT_TRUE(fs.Symlink(target, real_ + "/" + name)) << name;
  }
  // prefix1 -> prefix2 -> ... -> prefixN -> f
  void Chain(const std::string& prefix, int n) {
    for (int i = 1; i <= n; ++i) {
      Link(i == n ? "f" : prefix + std::to_string(i + 1), prefix + std::to_string(i));
    }
  }
  static void Snapshot(const std::string& path, const std::string& rel,
                       std::map<std::string, std::string>& out) {
    auto info = fs.Lstat(path);
    ASSERT_TRUE(info) << info.error().Text();
    std::string desc = std::to_string(static_cast<int>(info->type)) + " " + std::to_string(info->mode);
    if (info->IsRegular()) desc += " " + fs.ReadFile(path).value_or("?");
    if (info->type == platform::FileType::kSymlink) desc += " -> " + fs.ReadLink(path).value_or("?");
    out[rel.empty() ? "." : rel] = desc;
    if (!info->IsDir()) return;
    auto entries = fs.ReadDir(path);
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) {
      Snapshot(path + "/" + e.name, rel.empty() ? e.name : rel + "/" + e.name, out);
    }
  }

  platform::TempFolder dir_;
  std::string real_, link_, outside_;
};

// An error as the tables spell it: "outside", "not-relative",
// "not-regular", "not-exist", or "!" and the text.
inline std::string Spell(const base::Error& err) {
  if (base::Is(err, ErrPathOutsideRoot())) return "outside";
  if (base::Is(err, ErrPathNotRelative())) return "not-relative";
  if (base::Is(err, ErrNotRegularFile())) return "not-regular";
  if (base::Is(err, base::ErrNotExist())) return "not-exist";
  return "!" + err.Text();
}

}  // namespace kelvara::workspacefs
