/*
 * Resolves names below a root descriptor and runs file operations on the result. Operations on an
 * object itself go through OpenBeneath, which vets the name, tries openat2 and falls back to Walk.
 * Operations that change a folder's entries go through OpenParent and then hand one last element
 * to a *at call, so the kernel has no further path to resolve. These helpers return raw
 * descriptors that the caller owns and must wrap or close. The members do not change once the
 * folder is shared, which lets the const methods run concurrently.
 */
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <string>

#include "base/filepath.h"
#include "platform/confined_dir.h"
#include "platform/posix_file.h"

namespace kelvara::platform {

using base::Result;
using base::Status;
using base::Unexpected;

namespace {

constexpr int kMaxHops = 40;
// Bounds the retry loops for create races, for EAGAIN from openat2 and for walks disturbed by a
// swap, so a busy folder cannot hold a caller forever.
constexpr int kAttempts = 3;

// Shared by the whole process: once openat2 has answered ENOSYS or E2BIG, later calls go straight
// to the walk. Relaxed loads are enough because the flag guards no other data; a thread that still
// reads false merely repeats the failing call.
std::atomic<bool> g_openat2_unusable{false};

std::unexpected<base::Error> Escape(std::string_view op, std::string_view name) {
  return Unexpected(base::MakePathError(op, name, ErrPathEscapes()));
}

std::unexpected<base::Error> Fail(std::string_view op, std::string_view name, int err) {
  return Unexpected(base::PathErrnoError(op, name, err));
}

// The elements of a relative name, without empty ones and ".".
std::deque<std::string> Elements(std::string_view name) {
  // "a//./b/../c/" gives a, b, "..", c. The ".." is kept rather than cancelled against b, because
  // b may be a link and ".." then belongs to the folder the link leads to.
  std::deque<std::string> out;
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    const std::string_view e = name.substr(i, j - i);
    if (!e.empty() && e != ".") out.emplace_back(e);
    i = j + 1;
  }
  return out;
}

int OpenAt2(int dirfd, const char* path, int flags, uint32_t mode, uint64_t resolve) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags);
  // openat2 rejects a non-zero mode without O_CREAT with EINVAL, where plain open would ignore it.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

// OpenExactAt's create-exactly logic over openat2.
int OpenAt2Exact(int dirfd, const char* path, int flags, uint32_t mode, uint64_t resolve,
                 bool* created) {
  *created = false;
  if ((flags & O_CREAT) == 0) return OpenAt2(dirfd, path, flags, 0, resolve);
  if (flags & O_EXCL) {
    const int fd = OpenAt2(dirfd, path, flags, mode, resolve);
    if (fd >= 0) *created = true;
    return fd;
  }
  // Success with O_EXCL proves that this call made the file. EEXIST leads to a plain open, and if
  // that reports ENOENT the file vanished between the two calls, so the round starts again.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int fd = OpenAt2(dirfd, path, flags | O_EXCL, mode, resolve);
    if (fd >= 0) {
      *created = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = OpenAt2(dirfd, path, flags & ~O_CREAT, 0, resolve);
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  // Reached when the rounds run out, for example with a dangling final link under kFollowBeneath:
  // O_EXCL sees the link (EEXIST), the plain open misses its target (ENOENT). `*created` stays
  // false, since this call does not tell whether the file is new.
  return OpenAt2(dirfd, path, flags, mode, resolve);
}

Result<std::string> ReadLinkFd(int fd) {
  std::string buf(128, '\0');
  for (;;) {
    // The empty path makes readlinkat read the link that `fd` itself refers to, so `fd` must have
    // been opened with O_PATH | O_NOFOLLOW on a link.
    const ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
    if (n < 0) return Unexpected(base::ErrnoError(errno));
    // readlinkat cuts long targets silently, so a full buffer may be incomplete. A 128-byte target
    // fills the first buffer, which doubles to 256, and the second read returns 128 and is
    // accepted.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string JoinName(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

const base::Error& ErrPathEscapes() {
  // The object is not deleted, so the reference stays valid even while other statics are being
  // destroyed at exit.
  static const base::Error* e = new base::Error("path escapes from parent");
  return *e;
}

ConfinedDir::~ConfinedDir() { ::close(fd_); }

Result<std::unique_ptr<ConfinedDir>> ConfinedDir::Open(std::string_view path, LinkPolicy policy) {
  // Must come before c_str(), which would cut the path at the NUL and open a different folder.
  if (internal::HoldsNul(path)) return Fail("open", path, EINVAL);
  // O_PATH needs no read permission on the folder and is enough to anchor the *at calls. It cannot
  // be used for listing, so ReadDirInto opens anew.
  const int fd = ::open(std::string(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail("open", path, errno);
  return std::unique_ptr<ConfinedDir>(new ConfinedDir(fd, std::string(path), policy));
}

void ConfinedDir::SetWalkForTesting(bool force_walk, std::function<void(std::string_view)> hook) {
  force_walk_ = force_walk;
  hook_ = std::move(hook);
}

// Returns a descriptor the caller must close. `*created` is cleared before any check, which is why
// callers may pass an uninitialised bool.
Result<int> ConfinedDir::OpenBeneath(std::string_view op, std::string_view name, int os_flags,
                                     uint32_t mode, bool* created) const {
  *created = false;
  if (internal::HoldsNul(name)) return Fail(op, name, EINVAL);
  // The walk depends on this check: Elements drops empty elements, so "/etc" would otherwise be
  // taken as "etc" below the root.
  if (!name.empty() && name[0] == '/') return Escape(op, name);
  if (name.empty()) return Fail(op, name, ENOENT);
  os_flags |= O_CLOEXEC;
  if (!force_walk_ && !g_openat2_unusable.load(std::memory_order_relaxed)) {
    const uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS |
                             (policy_ == LinkPolicy::kNoLinks ? RESOLVE_NO_SYMLINKS : 0);
    const std::string path(name);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const int fd = OpenAt2Exact(fd_, path.c_str(), os_flags, mode, resolve, created);
      if (fd >= 0) return fd;
      // EXDEV is the kernel's answer when RESOLVE_BENEATH would be broken. If EAGAIN uses up the
      // attempts, the loop simply ends and the walk below takes over instead of failing the call.
      if (errno == EXDEV) return Escape(op, name);
      if (errno == EAGAIN) continue;  // a rename raced with ".."; try again
      if (errno == ENOSYS || errno == E2BIG) {
        g_openat2_unusable = true;
        break;
      }
      return Fail(op, name, errno);
    }
  }
  return Walk(op, name, os_flags, mode, created);
}

Result<int> ConfinedDir::Walk(std::string_view op, std::string_view name, int os_flags,
                              uint32_t mode, bool* created) const {
  const bool follow_final = (os_flags & O_NOFOLLOW) == 0;
  // Each attempt resolves the whole name afresh. It ends with `object` holding the final object,
  // with `object` empty because the last element is to be created, or in a folder already entered.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::deque<std::string> elements = Elements(name);
    std::vector<Fd> stack;  // folders entered below the root
    auto cur = [&] { return stack.empty() ? fd_ : stack.back().Get(); };
    int hops = 0;
    std::string last = ".";  // the final element, relative to cur()
    Fd object;               // O_PATH descriptor of the final object, if it exists
    struct stat object_st = {};
    bool resolved = false;
    while (!elements.empty()) {
      std::string e = std::move(elements.front());
      elements.pop_front();
      if (e == "..") {
        // An empty stack means the walk stands at the root. Otherwise ".." returns to the
        // descriptor the walk came through, without asking the kernel for the parent, so a folder
        // moved meanwhile cannot redirect it.
        if (stack.empty()) return Escape(op, name);
        stack.pop_back();
        continue;
      }
      const bool is_last = elements.empty();
      if (hook_) hook_(e);
      // O_PATH together with O_NOFOLLOW opens a link itself instead of failing with ELOOP, so the
      // fstat below can see that it is one.
      Fd f(::openat(cur(), e.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!f) {
        // A missing last element is no error when creating. `object` stays empty, so the reopen
        // makes the file and the identity check after it is skipped.
        if (errno == ENOENT && is_last && (os_flags & O_CREAT)) {
          last = e;
          resolved = true;
          break;
        }
        return Fail(op, name, errno);
      }
      struct stat st;
      if (::fstat(f.Get(), &st) != 0) return Fail(op, name, errno);
      if (S_ISLNK(st.st_mode) && (!is_last || follow_final)) {
        // The count runs over the whole name, not per element: the 40th link is still followed and
        // the 41st fails.
        if (policy_ == LinkPolicy::kNoLinks || ++hops > kMaxHops) return Fail(op, name, ELOOP);
        auto target = ReadLinkFd(f.Get());
        if (!target) return Unexpected(base::MakePathError(op, name, target.error()));
        if (target->empty()) return Fail(op, name, ENOENT);
        if ((*target)[0] == '/') return Escape(op, name);
        std::deque<std::string> more = Elements(*target);
        // The target's elements go in front of what remains. For "a/l/f" with l linking to "../b",
        // the queue turns from f into "..", b, f; ".." pops a, and f is then looked up in b below
        // the root.
        elements.insert(elements.begin(), more.begin(), more.end());
        continue;
      }
      if (is_last) {
        last = e;
        object = std::move(f);
        object_st = st;
        resolved = true;
        break;
      }
      if (!S_ISDIR(st.st_mode)) return Fail(op, name, ENOTDIR);
      stack.push_back(std::move(f));
    }
    if (!resolved) {
      // The name ends in a folder reached by "." or ".." (or a link to one).
      object.Reset(::fcntl(cur(), F_DUPFD_CLOEXEC, 0));
      if (!object || ::fstat(object.Get(), &object_st) != 0) return Fail(op, name, errno);
      last = ".";
    }
    // An O_PATH caller gets the very descriptor that was examined, so no reopen by name and no
    // comparison are needed.
    if ((os_flags & O_PATH) && object) {
      if ((os_flags & O_DIRECTORY) && !S_ISDIR(object_st.st_mode)) return Fail(op, name, ENOTDIR);
      return object.Release();
    }
    if (hook_) hook_("<reopen>");
    // O_NOFOLLOW is added even when final links are followed: they were resolved above, so a link
    // met here must have appeared since.
    const int fd = internal::OpenExactAt(cur(), last.c_str(), os_flags | O_NOFOLLOW, mode, created);
    if (fd < 0) {
      // ELOOP: a link was swapped in after the walk saw the element.
      if (errno == ELOOP && follow_final && (object || (os_flags & O_CREAT))) continue;
      return Fail(op, name, errno);
    }
    if (object) {
      struct stat st;
      if (::fstat(fd, &st) != 0 || st.st_dev != object_st.st_dev || st.st_ino != object_st.st_ino) {
        ::close(fd);  // swapped between the walk and the reopen
        continue;
      }
    }
    return fd;
  }
  // Reached when every attempt was disturbed by a swap; the name is then refused as an escape
  // rather than opened unverified.
  return Escape(op, name);
}

// "a/b/c/" gives the folder a/b and "c"; a bare "c" gives the root and "c"; "a/.." gives the
// folder it resolves to and ".". The caller closes the returned descriptor.
Result<int> ConfinedDir::OpenParent(std::string_view op, std::string_view name,
                                    std::string* last) const {
  if (internal::HoldsNul(name)) return Fail(op, name, EINVAL);
  if (!name.empty() && name[0] == '/') return Escape(op, name);
  std::string_view trimmed = name;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  *last = std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
  if (last->empty()) return Fail(op, name, ENOENT);
  if (*last == "." || *last == "..") {
    // The name is a folder itself; act on "." inside it.
    *last = ".";
    bool created;
    return OpenBeneath(op, trimmed, O_PATH | O_DIRECTORY, 0, &created);
  }
  if (slash == std::string_view::npos) {
    // Callers close what they get, so the root is duplicated; handing out fd_ itself would let
    // them close it under this object.
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Fail(op, name, errno);
    return fd;
  }
  bool created;
  auto fd = OpenBeneath(op, trimmed.substr(0, slash), O_PATH | O_DIRECTORY, 0, &created);
  if (!fd && !fd.error().Causes().empty()) {
    // Name the whole name, not its folder part.
    return Unexpected(base::MakePathError(op, name, fd.error().Causes().front()));
  }
  return fd;
}

Result<std::unique_ptr<ConfinedDir>> ConfinedDir::OpenDir(std::string_view name) const {
  bool created;
  // The new object's root is this folder, so ".." above it is an escape there, even where the
  // parent would have allowed it.
  KV_ASSIGN_OR_RETURN(const int fd, OpenBeneath("openat", name, O_PATH | O_DIRECTORY, 0, &created));
  auto dir = std::unique_ptr<ConfinedDir>(new ConfinedDir(fd, JoinName(name_, name), policy_));
  dir->force_walk_ = force_walk_;
  dir->hook_ = hook_;
  return dir;
}

Result<std::unique_ptr<File>> ConfinedDir::OpenFile(std::string_view name, int flags,
                                                    uint32_t mode) const {
  bool created = false;
  KV_ASSIGN_OR_RETURN(const int fd,
                      OpenBeneath("openat", name, internal::ToOsFlags(flags), mode, &created));
  // Opening applies the umask, so 0666 under umask 022 would end as 0644. A file that already
  // existed keeps its mode because `created` is false.
  if (created && ::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail("chmod", name, err);
  }
  return std::unique_ptr<File>(new internal::PosixFile(fd, JoinName(name_, name)));
}

Result<FileInfo> ConfinedDir::Stat(std::string_view name) const {
  bool created;
  // fstat works on an O_PATH descriptor, so unreadable files can be examined and a FIFO does not
  // block the call.
  KV_ASSIGN_OR_RETURN(const int fd, OpenBeneath("statat", name, O_PATH, 0, &created));
  Fd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail("statat", name, errno);
  return internal::InfoFromStat(base::filepath::Base(name), st);
}

Result<FileInfo> ConfinedDir::Lstat(std::string_view name) const {
  bool created;
  KV_ASSIGN_OR_RETURN(const int fd, OpenBeneath("lstatat", name, O_PATH | O_NOFOLLOW, 0, &created));
  Fd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail("lstatat", name, errno);
  return internal::InfoFromStat(base::filepath::Base(name), st);
}

Result<std::string> ConfinedDir::ReadLink(std::string_view name) const {
  bool created;
  KV_ASSIGN_OR_RETURN(const int fd, OpenBeneath("readlinkat", name, O_PATH | O_NOFOLLOW, 0, &created));
  Fd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail("readlinkat", name, errno);
  if (!S_ISLNK(st.st_mode)) return Fail("readlinkat", name, EINVAL);
  auto target = ReadLinkFd(fd);
  if (!target) return Unexpected(base::MakePathError("readlinkat", name, target.error()));
  return target;
}

Status ConfinedDir::Mkdir(std::string_view name, uint32_t mode) const {
  std::string last;
  KV_ASSIGN_OR_RETURN(const int parent, OpenParent("mkdirat", name, &last));
  Fd owned(parent);
  // mkdirat does not follow a link in the last element: it fails with EEXIST, the case MkdirAll
  // sorts out with Lstat.
  if (::mkdirat(parent, last.c_str(), mode) != 0) return Fail("mkdirat", name, errno);
  // mkdir applies the umask; set the mode exactly.
  Fd made(::openat(parent, last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (made) ::fchmod(made.Get(), mode);
  return base::Ok();
}

Status ConfinedDir::MkdirAll(std::string_view name, uint32_t mode) const {
  // Any failure of Stat, not just a missing name, falls through; a real problem then surfaces from
  // the calls below.
  if (auto info = Stat(name)) {
    if (info->IsDir()) return base::Ok();
    return Fail("mkdirat", name, ENOTDIR);
  }
  std::size_t i = name.size();
  while (i > 0 && name[i - 1] == '/') --i;
  std::size_t j = i;
  while (j > 0 && name[j - 1] != '/') --j;
  // For "a/b/c" j is 4, so "a/b" is made first, and that call makes "a", where j is 0 and the
  // recursion stops. The folders are then created from the top down.
  if (j > 1) KV_RETURN_IF_ERROR(MkdirAll(name.substr(0, j - 1), mode));
  Status made = Mkdir(name, mode);
  if (!made) {
    // Someone else may have made the folder since Stat. Lstat accepts a real folder but not a
    // link, so a dangling link still returns Mkdir's error.
    auto info = Lstat(name);
    if (info && info->IsDir()) return base::Ok();
    return made;
  }
  return base::Ok();
}

Status ConfinedDir::Remove(std::string_view name) const {
  std::string last;
  KV_ASSIGN_OR_RETURN(const int parent, OpenParent("removeat", name, &last));
  Fd owned(parent);
  if (::unlinkat(parent, last.c_str(), 0) == 0) return base::Ok();
  int err = errno;
  if (::unlinkat(parent, last.c_str(), AT_REMOVEDIR) == 0) return base::Ok();
  // ENOTDIR from the second call says no more than that the name is not a folder, so the first
  // call's error is kept. For a folder with entries, the second call's ENOTEMPTY is the one
  // reported.
  if (errno != ENOTDIR) err = errno;
  return Fail("removeat", name, err);
}

Status ConfinedDir::TwoNames(std::string_view op, std::string_view old_name,
                              std::string_view new_name,
                              const std::function<int(int, const char*, int, const char*)>& call) const {
  // Go's *LinkError form: "<op> <old> <new>: <cause>".
  auto link_error = [&](const base::Error& err) {
    // OpenParent's error already carries an operation and a name; taking its first cause keeps
    // them from appearing twice in the text.
    const base::Error cause = err.Causes().empty() ? err : err.Causes().front();
    return Unexpected(base::Error::WithDetail(
        std::string(op) + " " + std::string(old_name) + " " + std::string(new_name) + ": " + cause.Text(),
        base::LinkError{std::string(op), std::string(old_name), std::string(new_name)}, {cause}));
  };
  std::string old_last, new_last;
  auto old_parent = OpenParent(op, old_name, &old_last);
  if (!old_parent) return link_error(old_parent.error());
  // Owned before the second name is resolved, so the early return below closes it.
  Fd old_owned(*old_parent);
  auto new_parent = OpenParent(op, new_name, &new_last);
  if (!new_parent) return link_error(new_parent.error());
  Fd new_owned(*new_parent);
  if (call(*old_parent, old_last.c_str(), *new_parent, new_last.c_str()) != 0) {
    return Unexpected(base::LinkErrnoError(op, old_name, new_name, errno));
  }
  return base::Ok();
}

Status ConfinedDir::Rename(std::string_view old_name, std::string_view new_name) const {
  return TwoNames("renameat", old_name, new_name, [](int od, const char* o, int nd, const char* n) {
    return ::renameat(od, o, nd, n);
  });
}

Status ConfinedDir::Link(std::string_view old_name, std::string_view new_name) const {
  return TwoNames("linkat", old_name, new_name, [](int od, const char* o, int nd, const char* n) {
    return ::linkat(od, o, nd, n, 0);
  });
}

Status ConfinedDir::ReadDirInto(std::string_view name, std::vector<DirEntry>& out) const {
  bool created;
  // A fresh descriptor gives each listing its own read position, so concurrent calls do not
  // disturb one another. The name "." lists the root itself.
  KV_ASSIGN_OR_RETURN(const int fd, OpenBeneath("openat", name, O_RDONLY | O_DIRECTORY, 0, &created));
  Fd owned(fd);
  return internal::ReadDirFd(fd, name, out);
}

}  // namespace kelvara::platform
