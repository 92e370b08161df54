// Opening files below a root folder without ever leaving it (Go's os.Root,
// plus a mode that refuses links altogether).
//
// Names are resolved one element at a time below a folder descriptor,
// never as a path from "/". Where the kernel has openat2(2) it does that
// itself (RESOLVE_BENEATH, with RESOLVE_NO_SYMLINKS in kNoLinks); elsewhere
// an element walk opens each element with O_NOFOLLOW|O_PATH, reads links
// from the descriptor it examined and resolves them itself (at most 40
// hops), and reopens the final element by name from its parent only after
// checking that device and inode are those it resolved. A link swapped in
// while a name is being resolved is therefore either seen and judged, or
// makes the open fail: it never leads outside.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file_system.h"

namespace kelvara::platform {

enum class LinkPolicy {
  // Relative links are followed while every step stays below the root; a
  // link with an absolute target, or ".." above the root, is an escape.
  kFollowBeneath,
  // No link is followed anywhere in a name: one fails with ELOOP ("too
  // many levels of symbolic links"). ".." above the root is an escape.
  kNoLinks,
};

// The refusal of a name that would leave the root: "path escapes from
// parent", inside a path error ("openat ../x: path escapes from parent").
const base::Error& ErrPathEscapes();

// A folder below which names are resolved. Immutable after Open(); safe
// for concurrent use. Errors are path errors with Go's os.Root operation
// names ("openat", "statat", "lstatat", "readlinkat", "mkdirat",
// "removeat", "renameat") and the name as given; a name that is absolute
// is an escape.
class ConfinedDir {
 public:
  // Opens the root folder itself (links in `path` followed as usual).
  // "open <path>: <errno>".
  static base::Result<std::unique_ptr<ConfinedDir>> Open(std::string_view path, LinkPolicy policy);
  ~ConfinedDir();
  ConfinedDir(const ConfinedDir&) = delete;
  ConfinedDir& operator=(const ConfinedDir&) = delete;

  // The path it was opened with (a sub-folder: parent's name joined with
  // the name given).
  const std::string& Name() const { return name_; }
  LinkPolicy Policy() const { return policy_; }

  // A confined folder below this one, with the same policy.
  base::Result<std::unique_ptr<ConfinedDir>> OpenDir(std::string_view name) const;
  // Opens a file with OpenFlag bits; a file this call creates gets exactly
  // `mode`. kNoFollow refuses a final link in either policy.
  base::Result<std::unique_ptr<File>> OpenFile(std::string_view name, int flags,
                                               uint32_t mode) const;
  base::Result<FileInfo> Stat(std::string_view name) const;   // final link followed
  base::Result<FileInfo> Lstat(std::string_view name) const;  // final link not followed
  base::Result<std::string> ReadLink(std::string_view name) const;
  base::Status Mkdir(std::string_view name, uint32_t mode) const;
  // Creates missing folders with `mode`; an existing folder is success, an
  // existing non-folder fails with "mkdirat <name>: not a directory".
  base::Status MkdirAll(std::string_view name, uint32_t mode) const;
  // A file, a link (not its target) or an empty folder.
  base::Status Remove(std::string_view name) const;
  base::Status Rename(std::string_view old_name, std::string_view new_name) const;
  // A hard link `new_name` to `old_name` (a final link is linked itself, not
  // followed). Never replaces: an existing `new_name` fails with "linkat
  // <old> <new>: file exists", so a file written under a private name can
  // be put in place whole, or not at all.
  base::Status Link(std::string_view old_name, std::string_view new_name) const;
  // Sorted entries; on a failure part way `out` holds what was read.
  base::Status ReadDirInto(std::string_view name, std::vector<DirEntry>& out) const;

  // Test seam, to call before the folder is shared: `force_walk` uses the
  // element walk even where openat2 exists; `hook` runs before each element
  // the walk opens and before the final reopen ("<reopen>"), so a test can
  // swap a link in.
  void SetWalkForTesting(bool force_walk, std::function<void(std::string_view element)> hook);

 private:
  ConfinedDir(int fd, std::string name, LinkPolicy policy) : fd_(fd), name_(std::move(name)), policy_(policy) {}

  // The descriptor of `name`'s final object (O_PATH unless `os_flags` asks
  // for more), resolved beneath the root.
  base::Result<int> OpenBeneath(std::string_view op, std::string_view name, int os_flags,
                                uint32_t mode, bool* created) const;
  base::Result<int> Walk(std::string_view op, std::string_view name, int os_flags, uint32_t mode,
                         bool* created) const;
  // The folder holding `name`'s last element, and that element.
  base::Result<int> OpenParent(std::string_view op, std::string_view name, std::string* last) const;
  // Resolves the folders of both names and runs `call` (renameat, linkat)
  // on them and their last elements.
  base::Status TwoNames(std::string_view op, std::string_view old_name, std::string_view new_name,
                        const std::function<int(int, const char*, int, const char*)>& call) const;

  const int fd_;
  const std::string name_;
  const LinkPolicy policy_;
  bool force_walk_ = false;
  std::function<void(std::string_view)> hook_;
};

}  // namespace kelvara::platform
