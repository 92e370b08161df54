/*
 * Confines file operations to one root folder. ResolveLexical first places a path below the root
 * by its text alone; Within then runs the operation on a ConfinedDir handle by root-relative name
 * and, if the handle reports an escape, retries once at the location NameInRoot finds by resolving
 * links. The root handle and the last used subfolder handle are opened on demand, shared under mu_
 * and dropped by Close. WalkDir resolves its start up front instead, and WriteFile follows final
 * links itself before renaming a finished temporary file into place.
 */
#include "resources/workspacefs/scoped_fs.h"

#include <cerrno>
#include <optional>
#include <utility>

#include "base/filepath.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "platform/working_dir.h"
#include "resources/workspacefs/file_content.h"

namespace kelvara::workspacefs {

namespace filepath = base::filepath;
using base::Error;
using base::Result;
using base::Status;
using base::Unexpected;
using platform::ConfinedDir;
using platform::DirEntry;
using platform::File;
using platform::FileInfo;

namespace {

// A chain of more links than this ends a write ("too many links").
constexpr int kMaxWritePasses = 40;

// The error is never deleted, so references to it stay valid even while static objects are
// destroyed at exit.
const Error& Sentinel(const char* text) { return *new Error(text); }

platform::FileSystem& Fs() { return platform::DefaultFileSystem(); }

bool IsNotExist(const Error& err) { return base::Is(err, base::ErrNotExist()); }
bool IsEscape(const Error& err) { return base::Is(err, platform::ErrPathEscapes()); }

// The escape refusal as this view reports it: recognisable both as
// ErrPathOutsideRoot and as the refusal. Other errors pass unchanged.
Error RootError(const Error& err) {
  if (!IsEscape(err)) return err;
  return Error::Wrapped(ErrPathOutsideRoot().Text() + ": " + err.Text(), {ErrPathOutsideRoot(), err});
}

// The rest of `path` below `root` by exact byte prefix ("." for the root
// itself), or nothing when it does not continue the root.
std::optional<std::string> NameBeneath(std::string_view root, std::string_view path) {
  if (path == root) return ".";
  if (!path.starts_with(root)) return std::nullopt;
  std::string_view rest = path.substr(root.size());
  if (!root.empty() && root.back() == '/') return std::string(rest);
  // The rest is not empty here, because the equal case returned above. The slash test keeps
  // siblings apart: below "/work", "/work/a" gives "a" but "/workspace" gives nothing.
  if (rest.front() != '/') return std::nullopt;
  return std::string(rest.substr(1));
}

// Expects cleaned paths, because the prefix test does not interpret ".." elements. Rel is the
// slower second opinion for spellings the prefix test does not match.
bool IsWithinRoot(std::string_view root, std::string_view path) {
  if (NameBeneath(root, path)) return true;
  auto rel = filepath::Rel(root, path);
  if (!rel) return false;
  // The slash in "../" matters: an entry named "..a" lies inside the root and must pass.
  return *rel == "." || (*rel != ".." && !rel->starts_with("../"));
}

// Go's filepath.Abs.
Result<std::string> AbsPath(std::string_view path) {
  if (filepath::IsAbs(path)) return filepath::Clean(path);
  KV_ASSIGN_OR_RETURN(std::string wd, platform::Getwd());
  return filepath::Join({wd, path});
}

}  // namespace

// Each sentinel is built on first use inside its function, so it does not depend on the
// initialization order of other source files.
const Error& ErrRootRequired() {
  static const Error& e = Sentinel("workspace root is required");
  return e;
}
const Error& ErrPathRequired() {
  static const Error& e = Sentinel("workspace path is required");
  return e;
}
const Error& ErrPathOutsideRoot() {
  static const Error& e = Sentinel("workspace path is outside root");
  return e;
}
const Error& ErrPathNotRelative() {
  static const Error& e = Sentinel("workspace path must be relative");
  return e;
}
const Error& ErrNotRegularFile() {
  static const Error& e = Sentinel("path is not a regular file");
  return e;
}
// This and ErrSkipAll are signals a walk visitor returns to steer WalkDir, which turns them into
// success.
const Error& ErrSkipDir() {
  static const Error& e = Sentinel("skip this directory");
  return e;
}
const Error& ErrSkipAll() {
  static const Error& e = Sentinel("skip everything and stop the walk");
  return e;
}

Result<std::unique_ptr<ScopedFS>> NewScopedFS(std::string_view root) {
  const std::string_view trimmed = base::TrimSpace(root);
  if (trimmed.empty()) return Unexpected(ErrRootRequired());
  KV_ASSIGN_OR_RETURN(std::string lexical, AbsPath(trimmed));
  // A root that cannot be resolved, for instance because it does not exist yet, is kept as spelt.
  // Both spellings are stored so that absolute paths written through a link to the root are still
  // recognised.
  auto resolved = Fs().EvalSymlinks(lexical);
  std::string real = resolved ? filepath::Clean(*resolved) : lexical;
  return std::unique_ptr<ScopedFS>(new ScopedFS(std::move(real), std::move(lexical)));
}

ScopedFS::~ScopedFS() = default;

// RootDir hands these settings over when it opens the handle, so they have to be set before the
// first operation, or after Close.
void ScopedFS::SetConfinedWalkForTesting(bool force_walk,
                                         std::function<void(std::string_view)> hook) {
  force_walk_ = force_walk;
  hook_ = std::move(hook);
}

// Works on the text alone and follows no links; those are dealt with when the operation runs. With
// allow_absolute false, an absolute path gives ErrPathNotRelative, while a relative one that
// climbs out still gives ErrPathOutsideRoot.
Result<std::string> ScopedFS::ResolveLexical(std::string_view input, bool allow_absolute) const {
  if (root_.empty()) return Unexpected(ErrRootRequired());
  const std::string_view path = base::TrimSpace(input);
  if (path.empty()) return Unexpected(ErrPathRequired());
  const Error& refused = allow_absolute ? ErrPathOutsideRoot() : ErrPathNotRelative();
  // System calls end a name at its first NUL byte, so the path opened would differ from the path
  // checked.
  if (path.find('\0') != std::string_view::npos) return Unexpected(refused);
  std::string abs;
  if (filepath::IsAbs(path)) {
    if (!allow_absolute) return Unexpected(refused);
    abs = filepath::Clean(path);
    if (!IsWithinRoot(root_, abs)) {
      // Spelt through the root's unresolved spelling: re-root it.
      if (!IsWithinRoot(lexical_root_, abs)) return Unexpected(ErrPathOutsideRoot());
      // With "/link" leading to the root "/data/ws", "/link/a" becomes "/data/ws/a".
      auto rel = filepath::Rel(lexical_root_, abs);
      if (!rel) return Unexpected(ErrPathOutsideRoot());
      abs = filepath::Join({root_, *rel});
    }
  } else {
    // The join also cleans, so under root "/w" the input "a/../../x" becomes "/x" and the check
    // below refuses it.
    abs = filepath::Join({root_, path});
  }
  if (!IsWithinRoot(root_, abs)) return Unexpected(ErrPathOutsideRoot());
  return abs;
}

Result<std::string> ScopedFS::Abs(std::string_view path) const { return ResolveLexical(path, true); }

// Gives out a share of the handle, so Close can drop opened_ while an operation still uses it. A
// failed open is not remembered; the next call tries again.
Result<ScopedFS::Dir> ScopedFS::RootDir() {
  base::MutexLock lock(mu_);
  if (!opened_) {
    KV_ASSIGN_OR_RETURN(std::unique_ptr<ConfinedDir> dir,
                        ConfinedDir::Open(root_, platform::LinkPolicy::kFollowBeneath));
    if (force_walk_ || hook_) dir->SetWalkForTesting(force_walk_, hook_);
    opened_ = std::move(dir);
  }
  return opened_;
}

std::string ScopedFS::NameOf(std::string_view abs) const {
  if (auto name = NameBeneath(root_, abs)) return *name;
  auto rel = filepath::Rel(root_, abs);
  return rel ? *rel : std::string(abs);
}

// Finds where a path really lies by resolving links through the default file system, and returns
// that place relative to the root. Suppose "/r/l" leads to "/r/d" and "/r/l/new" does not exist:
// for "/r/l/new/f", "f" and "new" are set aside in turn, "/r/l" resolves to "/r/d", and the result
// is "d/new/f".
Result<std::string> ScopedFS::NameInRoot(std::string_view abs, bool keep_final) const {
  std::vector<std::string> aside;  // set-aside elements, last first
  std::string cur(abs);
  // Setting the last element aside keeps a final link unresolved, as Lstat and ReadLink need. For
  // the root itself this would step above it, so Within turns keep_final off in that case.
  if (keep_final) {
    aside.push_back(filepath::Base(cur));
    cur = filepath::Dir(cur);
  }
  for (;;) {
    auto resolved = Fs().EvalSymlinks(cur);
    if (resolved) {
      // The set-aside elements are appended only after the resolved front has been found inside
      // the root.
      if (!IsWithinRoot(root_, *resolved)) return Unexpected(ErrPathOutsideRoot());
      KV_ASSIGN_OR_RETURN(std::string rel, filepath::Rel(root_, *resolved));
      std::vector<std::string> elems{std::move(rel)};
      elems.insert(elems.end(), aside.rbegin(), aside.rend());
      return filepath::Join(elems);
    }
    // Place a tail that does not exist yet by its longest existing front.
    if (!IsNotExist(resolved.error()) || cur == root_ || !IsWithinRoot(root_, cur)) {
      return Unexpected(resolved.error());
    }
    aside.push_back(filepath::Base(cur));
    cur = filepath::Dir(cur);
  }
}

// Runs the step on a handle for the name's parent folder and keeps that handle for the next call
// into the same folder. mu_ stays held while the step runs, so another thread cannot replace the
// cached handle, and steps that come through here take turns.
template <typename T>
Result<T> ScopedFS::WithinDirectory(const ConfinedDir& root, std::string_view name,
                                    const Step<T>& step) {
  const std::string folder = filepath::Dir(name);
  if (folder == ".") return step(root, name);
  base::MutexLock lock(mu_);
  if (!directory_ || directory_name_ != folder) {
    auto dir = root.OpenDir(folder);
    // If the folder cannot be opened, the step runs on the root with the full name, so the caller
    // gets the operation's own error. The previously cached handle is kept.
    if (!dir) return step(root, name);
    directory_ = std::move(*dir);
    directory_name_ = folder;
  }
  return step(*directory_, filepath::Base(name));
}

// The step may run twice, so it must be repeatable. With in_directory false it gets the root
// handle and the whole name, which MkdirAll and WriteFile need because they may work in several
// folders.
template <typename T>
Result<T> ScopedFS::Within(std::string_view abs, bool keep_final, bool in_directory,
                           const Step<T>& step) {
  KV_ASSIGN_OR_RETURN(Dir root, RootDir());
  auto run = [&](std::string_view name) {
    return in_directory ? WithinDirectory(*root, name, step) : step(*root, name);
  };
  const std::string name = NameOf(abs);
  Result<T> first = run(name);
  // Only an escape refusal is worth a second attempt; every other error goes back unchanged.
  if (first || !IsEscape(first.error())) return first;
  // A link may lead somewhere else inside the root: retry once with the
  // path's real location.
  KV_ASSIGN_OR_RETURN(std::string real, NameInRoot(abs, keep_final && abs != root_));
  // The same name would be refused again, so the first refusal stands.
  if (real == name) return Unexpected(RootError(first.error()));
  Result<T> again = run(real);
  if (!again) return Unexpected(RootError(again.error()));
  return again;
}

// A negative limit reads the whole file. The file is closed before the content or its error is
// returned.
Result<LimitedContent> ScopedFS::Read(const base::Context& ctx, std::string_view abs,
                                      int64_t limit) {
  return Within<LimitedContent>(
      abs, false, true, [&](const ConfinedDir& dir, std::string_view name) -> Result<LimitedContent> {
        KV_ASSIGN_OR_RETURN(
            std::unique_ptr<File> file,
            internal::OpenWithContent(
                name, platform::kReadOnly, 0, [&](std::string_view n) { return dir.Stat(n); },
                [&](std::string_view n, int f, uint32_t p) { return dir.OpenFile(n, f, p); }));
        auto content = internal::ReadAll(ctx, *file, limit);
        (void)file->Close();
        return content;
      });
}

Result<std::string> ScopedFS::ReadFile(const base::Context& ctx, std::string_view path) {
  if (auto err = ctx.Err()) return Unexpected(*err);
  KV_ASSIGN_OR_RETURN(std::string abs, Abs(path));
  KV_ASSIGN_OR_RETURN(LimitedContent content, Read(ctx, abs, -1));
  return std::move(content.data);
}

// Differs from ReadFile only in refusing absolute paths; the bytes are not checked for being text.
Result<std::string> ScopedFS::ReadTextFile(const base::Context& ctx, std::string_view path) {
  if (auto err = ctx.Err()) return Unexpected(*err);
  KV_ASSIGN_OR_RETURN(std::string abs, ResolveLexical(path, false));
  KV_ASSIGN_OR_RETURN(LimitedContent content, Read(ctx, abs, -1));
  return std::move(content.data);
}

Result<LimitedContent> ScopedFS::ReadFileLimited(const base::Context& ctx, std::string_view path,
                                                 int64_t limit) {
  if (auto err = ctx.Err()) return Unexpected(*err);
  KV_ASSIGN_OR_RETURN(std::string abs, Abs(path));
  // A negative limit means zero here, not unlimited as in Read. A file with content then gives
  // empty data marked as truncated.
  return Read(ctx, abs, limit < 0 ? 0 : limit);
}

// The type checks of OpenWithContent apply, so a folder, pipe, socket or device gives
// ErrNotRegularFile.
Result<std::unique_ptr<File>> ScopedFS::Open(std::string_view path) {
  KV_ASSIGN_OR_RETURN(std::string abs, Abs(path));
  return Within<std::unique_ptr<File>>(abs, false, true,
                                       [](const ConfinedDir& dir, std::string_view name) {
                                         return internal::OpenWithContent(
                                             name, platform::kReadOnly, 0,
                                             [&](std::string_view n) { return dir.Stat(n); },
                                             [&](std::string_view n, int f, uint32_t p) {
                                               return dir.OpenFile(n, f, p);
                                             });
                                       });
}

Result<FileInfo> ScopedFS::Stat(std::string_view path) {
  KV_ASSIGN_OR_RETURN(std::string abs, Abs(path));
  return Within<FileInfo>(abs, false, true, [](const ConfinedDir& dir, std::string_view name) {
    return dir.Stat(name);
  });
}

// The true after abs is keep_final: on a retry only the folder part is resolved, so the link
// itself is examined and not what it leads to.
Result<FileInfo> ScopedFS::Lstat(std::string_view path) {
  KV_ASSIGN_OR_RETURN(std::string abs, Abs(path));
  return Within<FileInfo>(abs, true, true, [](const ConfinedDir& dir, std::string_view name) {
    return dir.Lstat(name);
  });
}

// Returns the target as the handle reports it, neither resolved nor made relative to the root.
Result<std::string> ScopedFS::ReadLink(std::string_view path) {
  KV_ASSIGN_OR_RETURN(std::string abs, Abs(path));
  return Within<std::string>(abs, true, true, [](const ConfinedDir& dir, std::string_view name) {
    return dir.ReadLink(name);
  });
}

Status ScopedFS::ReadDir(std::string_view path, std::vector<DirEntry>& out) {
  // Cleared before the path is judged, so a refused path does not leave old entries with the
  // caller.
  out.clear();
  KV_ASSIGN_OR_RETURN(std::string abs, Abs(path));
  return Within<void>(abs, false, true, [&](const ConfinedDir& dir, std::string_view name) {
    // A retry runs this step again and has to start from an empty list.
    out.clear();
    return dir.ReadDirInto(name, out);
  });
}

namespace {

// Go's fs.WalkDir below one folder: `real` is the root-relative name
// walked, `shown` the path the visitor sees.
Status WalkEntry(const ConfinedDir& root, const std::string& real, const std::string& shown,
                 const DirEntry& entry, const WalkDirFunc& fn) {
  const bool is_dir = entry.type == platform::FileType::kDirectory;
  // The visitor sees a folder before it is listed, so ErrSkipDir for a folder skips just its
  // contents. For a non-folder the signal is passed up and ends the loop over its siblings.
  if (Status s = fn(shown, &entry, nullptr); !s || !is_dir) {
    if (!s && is_dir && s.error().SameAs(ErrSkipDir())) return base::Ok();
    return s;
  }
  std::vector<DirEntry> entries;
  if (Status listed = root.ReadDirInto(real, entries); !listed) {
    // A listing failure brings a second visit to the same folder, now with the error. If the
    // visitor accepts it, the entries gathered before the failure are still walked.
    if (Status s = fn(shown, &entry, &listed.error()); !s) {
      if (s.error().SameAs(ErrSkipDir())) return base::Ok();
      return s;
    }
  }
  for (const DirEntry& child : entries) {
    // Both paths grow by the same child name: real is used to reach the entry, shown is what the
    // visitor is told. They differ when the start was reached through a link.
    Status s = WalkEntry(root, filepath::Join({real, child.name}), filepath::Join({shown, child.name}),
                         child, fn);
    if (!s) {
      if (s.error().SameAs(ErrSkipDir())) break;
      return s;
    }
  }
  return base::Ok();
}

}  // namespace

// The start is resolved through links first, then walked by its real name from the root handle,
// without the retry that Within offers.
Status ScopedFS::WalkDir(std::string_view start, const WalkDirFunc& fn) {
  KV_ASSIGN_OR_RETURN(std::string abs, Abs(start));
  KV_ASSIGN_OR_RETURN(Dir root, RootDir());
  KV_ASSIGN_OR_RETURN(std::string real, NameInRoot(abs, false));
  const std::string shown = NameOf(abs);
  Status walked;
  if (auto info = root->Stat(real); !info) {
    // NameInRoot can also name a start that does not exist; the visitor then gets a null entry
    // with the error and decides whether the walk fails.
    walked = fn(shown, nullptr, &info.error());
  } else {
    const DirEntry entry{filepath::Base(shown), info->type};
    walked = WalkEntry(*root, real, shown, entry, fn);
  }
  // ErrSkipAll is passed up unchanged through every level of WalkEntry, which is how it stops the
  // whole walk before becoming success here.
  if (walked || walked.error().SameAs(ErrSkipDir()) || walked.error().SameAs(ErrSkipAll())) {
    return base::Ok();
  }
  return Unexpected(RootError(walked.error()));
}

// Works from the root handle, because the parent folder may be among those still to be made.
Status ScopedFS::MkdirAll(std::string_view path, uint32_t perm) {
  KV_ASSIGN_OR_RETURN(std::string abs, Abs(path));
  return Within<void>(abs, false, false, [&](const ConfinedDir& dir, std::string_view name) -> Status {
    // A name through an absolute link must take the retry with its real
    // location; creating folders would only report the link as existing.
    if (auto info = dir.Stat(name); !info && IsEscape(info.error())) {
      return Unexpected(info.error());
    }
    Status made = dir.MkdirAll(name, perm);
    if (made) return made;
    // An existing non-folder is reported as os.MkdirAll does.
    const auto* path_error = base::As<base::PathError>(made.error());
    const auto* code = base::As<base::Errno>(made.error());
    if (path_error && path_error->op == "mkdirat" && code && code->code == ENOTDIR) {
      return Unexpected(base::PathErrnoError("mkdir", path_error->path, ENOTDIR));
    }
    return made;
  });
}

// Follows a final link by hand and returns the name whose content should be replaced. Renaming
// onto the link's own name would replace the link and leave its target untouched.
Result<std::string> ScopedFS::WriteTarget(const ConfinedDir& root, std::string name) const {
  for (int pass = 0;; ++pass) {
    if (pass == kMaxWritePasses) return Unexpected(base::PathErrnoError("write", name, ELOOP));
    auto info = root.Lstat(name);
    if (!info) {
      // A missing name is a valid result: the write creates it.
      if (IsNotExist(info.error())) return name;
      return Unexpected(info.error());
    }
    if (info->type != platform::FileType::kSymlink) return name;
    // A relative target counts from the folder's real place. With "l" leading to "d/sub" and "l/f"
    // leading to "../x", the folder is "d/sub" and the result "d/x"; joining the unresolved "l"
    // would give "x".
    KV_ASSIGN_OR_RETURN(std::string folder,
                        NameInRoot(filepath::Join({root_, filepath::Dir(name)}), false));
    KV_ASSIGN_OR_RETURN(std::string target, root.ReadLink(name));
    if (filepath::IsAbs(target)) {
      // An absolute target is resolved whole, so one that does not exist yet is refused as outside
      // the root.
      auto resolved = Fs().EvalSymlinks(target);
      if (!resolved || !IsWithinRoot(root_, *resolved)) return Unexpected(ErrPathOutsideRoot());
      auto rel = filepath::Rel(root_, *resolved);
      if (!rel) return Unexpected(ErrPathOutsideRoot());
      name = std::move(*rel);
    } else {
      name = filepath::Join({folder, target});
      // The join has cleaned the name, so climbing above the root can only show as a ".." at its
      // front.
      if (name == ".." || name.starts_with("../")) return Unexpected(ErrPathOutsideRoot());
    }
  }
}

// Writes a temporary file and renames it over the name, so a reader opening that name finds the
// old content or the complete new content.
Status ScopedFS::WriteAt(const ConfinedDir& root, std::string_view name, std::string_view data,
                         uint32_t perm) const {
  // Every step below works in one folder handle, so a folder renamed
  // meanwhile cannot leave the temporary file where removal misses it.
  const std::string folder = filepath::Dir(name);
  std::unique_ptr<ConfinedDir> pinned;
  if (folder != ".") {
    KV_ASSIGN_OR_RETURN(pinned, root.OpenDir(folder));
  }
  const ConfinedDir& dir = pinned ? *pinned : root;
  const std::string last = filepath::Base(name);
  if (auto info = dir.Stat(last)) {
    if (!HasFileContent(info->type)) return Unexpected(ErrNotRegularFile());
    // An existing file keeps its permission bits; the perm argument counts only for a new file.
    perm = info->Perm();
  } else if (!IsNotExist(info.error())) {
    return Unexpected(info.error());
  }
  // The temporary file sits in the target's folder because a rename cannot cross file systems.
  // kExclusive refuses a name already taken, and mode 0600 keeps other users out until the content
  // is complete.
  const std::string temp = ".write_file_" + base::NewUUID();
  KV_ASSIGN_OR_RETURN(
      std::unique_ptr<File> file,
      dir.OpenFile(temp, platform::kWriteOnly | platform::kCreate | platform::kExclusive, 0600));
  std::vector<Error> errs;
  Status written = file->Write(data);
  // Set on the open file, so the process umask does not reduce the bits as it would at creation.
  if (written) written = file->Chmod(perm);
  // Flushed before the rename, so a power loss leaves the old content or
  // the new, never an empty file.
  if (written) written = file->Sync();
  if (!written) errs.push_back(written.error());
  if (Status closed = file->Close(); !closed) errs.push_back(closed.error());
  // The rename happens only after write, chmod, sync and close have all succeeded. After any
  // failure the temporary file is removed, and a removal error is joined to the earlier ones.
  if (errs.empty()) {
    Status renamed = dir.Rename(temp, last);
    if (renamed) return renamed;
    errs.push_back(renamed.error());
  }
  if (Status removed = dir.Remove(temp); !removed) errs.push_back(removed.error());
  return Unexpected(base::Join(std::move(errs)));
}

// The link is followed inside the step, so an escape met on the way reaches Within and gets its
// retry. The target may lie in another folder than the path, hence no parent handle.
Status ScopedFS::WriteFile(std::string_view path, std::string_view data, uint32_t perm) {
  KV_ASSIGN_OR_RETURN(std::string abs, Abs(path));
  return Within<void>(abs, false, false, [&](const ConfinedDir& dir, std::string_view name) -> Status {
    KV_ASSIGN_OR_RETURN(std::string target, WriteTarget(dir, std::string(name)));
    return WriteAt(dir, target, data, perm);
  });
}

// Only judges the path and creates nothing. On success it returns the absolute path below the
// root, not its resolved form.
Result<std::string> ScopedFS::ResolveWritablePath(std::string_view path) {
  KV_ASSIGN_OR_RETURN(std::string abs, Abs(path));
  if (auto info = Fs().Lstat(abs)) {
    // A final link is refused wherever it points.
    if (info->type == platform::FileType::kSymlink) return Unexpected(ErrPathOutsideRoot());
  } else if (!IsNotExist(info.error())) {
    return Unexpected(info.error());
  }
  auto resolved = Fs().EvalSymlinks(abs);
  if (!resolved) {
    if (!IsNotExist(resolved.error())) return Unexpected(resolved.error());
    // Not there yet: judge the nearest existing ancestor.
    std::string candidate = filepath::Dir(abs);
    // Climbs to the nearest folder that exists: for "/r/a/b/f" with only "/r/a" present it goes
    // from "/r/a/b" to "/r/a", which is then resolved and must lie inside the root.
    for (;;) {
      if (!IsWithinRoot(root_, candidate)) return Unexpected(ErrPathOutsideRoot());
      if (candidate == root_) break;
      auto info = Fs().Stat(candidate);
      if (info) break;
      if (!IsNotExist(info.error())) return Unexpected(info.error());
      std::string parent = filepath::Dir(candidate);
      // The parent of the topmost folder is that folder itself, so without this test the climb
      // could go on forever.
      if (parent == candidate) return Unexpected(ErrPathOutsideRoot());
      candidate = std::move(parent);
    }
    resolved = Fs().EvalSymlinks(candidate);
    if (!resolved) return Unexpected(resolved.error());
  }
  if (!IsWithinRoot(root_, *resolved)) return Unexpected(ErrPathOutsideRoot());
  return abs;
}

Status ScopedFS::Close() {
  Dir directory, root;
  {
    base::MutexLock lock(mu_);
    // Taking mu_ waits for a step that is using the cached folder handle. Both members end up
    // empty, so a later operation opens the root again.
    directory = std::move(directory_);
    directory_name_.clear();
    root = std::move(opened_);
  }
  // The handles close when the last step still using one lets go.
  directory.reset();
  root.reset();
  return base::Ok();
}

}  // namespace kelvara::workspacefs
