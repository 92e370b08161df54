// The file-system view through which the runner touches a workspace: every
// path is taken relative to one root, and nothing whose real location lies
// outside that root is ever read, listed, created or replaced, whether the
// path climbs out with "..", is spelt as an absolute path elsewhere, or
// leaves through a symbolic link. Beside it, helpers that open files of the
// machine without confinement but refuse folders, devices, pipes and
// sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "platform/confined_dir.h"
#include "platform/file_system.h"

namespace kelvara::workspacefs {

// Told apart by identity; wrapped forms keep it.
const base::Error& ErrRootRequired();     // "workspace root is required"
const base::Error& ErrPathRequired();     // "workspace path is required"
const base::Error& ErrPathOutsideRoot();  // "workspace path is outside root"
const base::Error& ErrPathNotRelative();  // "workspace path must be relative"
const base::Error& ErrNotRegularFile();   // "path is not a regular file"

// Answers of a WalkDir visitor (Go's fs.SkipDir and fs.SkipAll): skip this
// folder (or, for a file, the rest of its folder) / end the walk without
// an error.
const base::Error& ErrSkipDir();
const base::Error& ErrSkipAll();

// True unless the type is a folder, a device, a named pipe or a socket.
bool HasFileContent(platform::FileType type);

// At most a limit's worth of a file, and whether more followed.
struct LimitedContent {
  std::string data;
  bool truncated = false;
};

// A visitor of WalkDir: the root-relative path ("/" separators), the entry
// (nullptr when the start could not be stat'ed) and the error met there
// (nullptr when none). Returning ErrSkipDir() or ErrSkipAll() steers the
// walk; any other error ends it and is returned.
using WalkDirFunc = std::function<base::Status(std::string_view path,
                                               const platform::DirEntry* entry,
                                               const base::Error* err)>;

class ScopedFS;

// A view over `root` (trimmed, made absolute, links resolved), or
// ErrRootRequired for a blank root, or the error of making it absolute.
// Opens nothing: a missing root fails at the first operation.
base::Result<std::unique_ptr<ScopedFS>> NewScopedFS(std::string_view root);

// A view confined to one workspace root. Safe for concurrent use: steps on
// names directly under the root run in parallel; steps in sub-folders run
// one at a time under mu_, which also guards the handles' opening and
// Close. Most callers build one per request and close it at the end.
//
// Platform errors (not found, access denied, not a folder) pass through
// unchanged, so base::Is(err, base::ErrNotExist()) works on them; only the
// confined handle's escape refusal is translated, into an error that is
// both ErrPathOutsideRoot() and platform::ErrPathEscapes().
class ScopedFS {
 public:
  ~ScopedFS();
  ScopedFS(const ScopedFS&) = delete;
  ScopedFS& operator=(const ScopedFS&) = delete;

  // The root with links resolved (the absolute form if resolving failed).
  const std::string& Root() const { return root_; }
  // The lexical absolute path that every operation works on; touches no
  // file. ErrPathRequired, ErrPathOutsideRoot.
  base::Result<std::string> Abs(std::string_view path) const;

  // The whole content of a file that has content; the context's error when
  // it has ended or ends during the read (the bytes read are dropped).
  // ErrNotRegularFile for a folder, pipe or device.
  base::Result<std::string> ReadFile(const base::Context& ctx, std::string_view path);
  // As ReadFile, for a relative path only (ErrPathNotRelative otherwise).
  base::Result<std::string> ReadTextFile(const base::Context& ctx, std::string_view path);
  // At most `limit` bytes of the file (limit >= 0), and whether more
  // followed; otherwise as ReadFile.
  base::Result<LimitedContent> ReadFileLimited(const base::Context& ctx, std::string_view path,
                                               int64_t limit);
  // A file that has content, open for reading; the caller closes it.
  base::Result<std::unique_ptr<platform::File>> Open(std::string_view path);
  base::Result<platform::FileInfo> Stat(std::string_view path);   // final link followed
  base::Result<platform::FileInfo> Lstat(std::string_view path);  // final link not followed
  base::Result<std::string> ReadLink(std::string_view path);
  // The folder's entries sorted by name; on a failure part way `out` holds
  // those read so far, sorted.
  base::Status ReadDir(std::string_view path, std::vector<platform::DirEntry>& out);
  // Depth first from `start`, each folder's entries in name order, not
  // entering links to folders. Paths given to `fn` begin with the start as
  // spelt ("." for the root) even when it is a link to a folder, whose real
  // target is then walked.
  base::Status WalkDir(std::string_view start, const WalkDirFunc& fn);

  // Creates the folder and missing parents with `perm`; an existing folder
  // is success, an existing non-folder "mkdir <name>: not a directory".
  base::Status MkdirAll(std::string_view path, uint32_t perm);
  // Replaces or creates the whole file atomically: a temporary file in the
  // target's folder, flushed, then renamed over it. A link is followed to
  // its target inside the root (at most 40 passes). A new file gets `perm`;
  // an existing one keeps its permission bits. After a failure no
  // temporary file is left and the target is unchanged.
  base::Status WriteFile(std::string_view path, std::string_view data, uint32_t perm);
  // Checks a working folder or write target without opening anything:
  // refuses a final link, and a real location (of the path or its nearest
  // existing ancestor) outside the root. Returns the lexical absolute path.
  base::Result<std::string> ResolveWritablePath(std::string_view path);

  // Closes the cached handles; the view stays usable (the next operation
  // reopens the root). Closing twice is fine.
  base::Status Close();

  // Test seam, before the view is shared: the confined handles use the
  // element walk instead of openat2; `hook` as in ConfinedDir.
  void SetConfinedWalkForTesting(bool force_walk,
                                 std::function<void(std::string_view element)> hook);

 private:
  using Dir = std::shared_ptr<const platform::ConfinedDir>;
  template <typename T>
  using Step = std::function<base::Result<T>(const platform::ConfinedDir& dir, std::string_view name)>;

  friend base::Result<std::unique_ptr<ScopedFS>> NewScopedFS(std::string_view root);

  ScopedFS(std::string root, std::string lexical_root)
      : root_(std::move(root)), lexical_root_(std::move(lexical_root)) {}

  base::Result<std::string> ResolveLexical(std::string_view path, bool allow_absolute) const;
  base::Result<Dir> RootDir();
  // The root-relative name of an absolute path within the root.
  std::string NameOf(std::string_view abs) const;
  // Where the path really is, as a root-relative name; with `keep_final`
  // a final link is not resolved. ErrPathOutsideRoot when outside.
  base::Result<std::string> NameInRoot(std::string_view abs, bool keep_final) const;
  // Runs `step` with the path's root-relative name, retrying an escape
  // refusal once with the path's real location.
  template <typename T>
  base::Result<T> Within(std::string_view abs, bool keep_final, bool in_directory,
                         const Step<T>& step);
  template <typename T>
  base::Result<T> WithinDirectory(const platform::ConfinedDir& root, std::string_view name,
                                  const Step<T>& step);
  base::Result<LimitedContent> Read(const base::Context& ctx, std::string_view abs, int64_t limit);
  base::Result<std::string> WriteTarget(const platform::ConfinedDir& root, std::string name) const;
  base::Status WriteAt(const platform::ConfinedDir& root, std::string_view name,
                       std::string_view data, uint32_t perm) const;

  const std::string root_;
  const std::string lexical_root_;
  bool force_walk_ = false;
  std::function<void(std::string_view)> hook_;

  base::Mutex mu_;
  Dir opened_ KV_GUARDED_BY(mu_);
  Dir directory_ KV_GUARDED_BY(mu_);
  std::string directory_name_ KV_GUARDED_BY(mu_);
};


// Opens a path of the machine (no confinement) with OpenFlag bits and
// `perm`, refusing with ErrNotRegularFile anything without content, both
// before and after opening. A missing path is created only when the flags
// ask for it; otherwise its not-exist error is returned.
base::Result<std::unique_ptr<platform::File>> OpenRegularFile(std::string_view path, int flags,
                                                              uint32_t perm);
// The whole content of a path of the machine through OpenRegularFile, with
// ReadFile's cancellation.
base::Result<std::string> ReadRegularFile(const base::Context& ctx, std::string_view path);

}  // namespace kelvara::workspacefs
