// Content revisions of a status snapshot's entries: a digest over HEAD, the
// entry's status record and, for working-tree files, the file itself;
// bounded in time and size so that it never delays the status for long.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include "runnertool/gitops/internal.h"

namespace kelvara::gitops {

using base::Error;
using base::Result;
using base::Unexpected;

namespace {

// Caps the whole walk over all three lists, not one file; entries not reached in time keep the
// content_revision they came with.
constexpr auto kBudget = std::chrono::milliseconds(100);
// Left before the request's deadline for the answer itself.
constexpr auto kDeadlineReserve = std::chrono::milliseconds(10);
// 8388608 bytes: a file of exactly this size is still hashed, one byte more gets a "stat:" key
// instead.
constexpr int64_t kHashLimit = 8 * 1024 * 1024;
constexpr std::size_t kReadBuffer = 32 * 1024;

// An incremental SHA-256 in lowercase hexadecimal.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Add(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  // The length is explicit because a view built from the bare literal would stop at the NUL and be
  // empty.
  void AddNul() { Add(std::string_view("\0", 1)); }
  // Finalises the context, so it may be called once and nothing may be added afterwards. The 32
  // bytes of SHA-256 become 64 characters.
  std::string Hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), sum.data(), &len);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", sum[i]);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// An inode number is unique only within its device, so both are compared.
bool SameFile(const platform::FileInfo& a, const platform::FileInfo& b) { return a.dev == b.dev && a.ino == b.ino; }

// The digest of mode and content, read to the end through `buffer`.
Result<std::string> HashContent(const base::Context& ctx, platform::File& file, const platform::FileInfo& info,
                                std::span<char> buffer) {
  Digest digest;
  // The mode goes in ahead of the content, so a chmod alone changes the revision; the NUL keeps
  // the two fields apart.
  digest.Add(ModeString(info));
  digest.AddNul();
  int64_t total = 0;
  for (;;) {
    if (std::optional<Error> ended = ctx.Err()) return Unexpected(*ended);
    // The size was checked before reading, but the file may still be growing. At exactly the limit
    // the loop goes on to the read that reports the end; beyond it the hash is given up.
    if (total > kHashLimit) return Unexpected("file grew beyond the revision hash limit");
    KV_ASSIGN_OR_RETURN(std::size_t n, file.Read(buffer));
    if (n == 0) break;
    total += static_cast<int64_t>(n);
    digest.Add(std::string_view(buffer.data(), n));
  }
  return digest.Hex();
}

// The revision of an open regular file; the file is closed by the caller.
Result<std::string> OpenFileRevision(const base::Context& ctx, workspacefs::ScopedFS& view, std::string_view path,
                                     platform::File& file, std::span<char> buffer) {
  KV_ASSIGN_OR_RETURN(platform::FileInfo first, file.Stat());
  // Too large to read within the budget: size, modification time, device, inode and mode stand in
  // for the content.
  if (first.size > kHashLimit) {
    KV_ASSIGN_OR_RETURN(std::string key, RevisionInode(file, first));
    return fmt::format("stat:{}:{}:{}:{}", first.size, first.mod_time.UnixNano(), key, ModeString(first));
  }
  KV_ASSIGN_OR_RETURN(std::string hex, HashContent(ctx, file, first, buffer));
  // Two looks after the read catch different changes: Stat on the open handle shows a write to
  // this file, Lstat on the path shows that another file has taken its name.
  KV_ASSIGN_OR_RETURN(platform::FileInfo second, file.Stat());
  KV_ASSIGN_OR_RETURN(platform::FileInfo again, view.Lstat(path));
  if (!SameFile(first, again) || second.size != first.size || second.mod_time != first.mod_time) {
    return Unexpected("file changed while reading its revision");
  }
  return hex;
}

// The walk's budget: 100 ms, or until 10 ms before the request's deadline
// when that is sooner.
std::chrono::nanoseconds Budget(const base::Context& ctx) {
  std::chrono::nanoseconds budget = kBudget;
  if (auto deadline = ctx.Deadline()) {
    // With 50 ms left the budget is 40 ms; with 9 ms left it is negative, which
    // AddContentRevisions takes as no time at all.
    budget = std::min(budget, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  *deadline - kDeadlineReserve - std::chrono::steady_clock::now()));
  }
  return budget;
}

}  // namespace

// Type and special-bit letters come first, then nine permission characters. The leading '-'
// appears only when no letter was written: 0644 on a regular file gives "-rw-r--r--", 04755 gives
// "urwxr-xr-x".
std::string ModeString(const platform::FileInfo& info) {
  using platform::FileType;
  std::string out;
  if (info.type == FileType::kDirectory) out += 'd';
  if (info.type == FileType::kSymlink) out += 'L';
  if (info.type == FileType::kCharDevice || info.type == FileType::kBlockDevice) out += 'D';
  if (info.type == FileType::kNamedPipe) out += 'p';
  if (info.type == FileType::kSocket) out += 'S';
  if (info.mode & 04000) out += 'u';
  if (info.mode & 02000) out += 'g';
  if (info.type == FileType::kCharDevice) out += 'c';
  if (info.mode & 01000) out += 't';
  if (info.type == FileType::kUnknown) out += '?';
  if (out.empty()) out += '-';
  static constexpr char kRwx[] = "rwxrwxrwx";
  // Runs from bit 8 (owner read) down to bit 0 (others execute), in step with the letters of kRwx.
  for (int i = 0; i < 9; ++i) out += (info.mode & (1u << (8 - i))) ? kRwx[i] : '-';
  return out;
}

Result<std::string> RevisionInode(platform::File&, const platform::FileInfo& info) {
  return fmt::format("{}:{}", info.dev, info.ino);
}

// Picks the revision by what the path is now, without following a final symlink. `path` is
// relative to the view's root, and `buffer` is scratch space whose old content doesn't matter.
Result<std::string> WorkingContentRevision(const base::Context& ctx, workspacefs::ScopedFS& view,
                                           const workspacegit::Repository& repo, std::string_view path,
                                           std::span<char> buffer) {
  Result<platform::FileInfo> info = view.Lstat(path);
  if (!info) {
    // A deleted file is a valid state with its own revision; other lookup errors leave the entry
    // without one.
    if (base::Is(info.error(), base::ErrNotExist())) return std::string("absent");
    return Unexpected(info.error());
  }
  // A link is represented by its target text, so changes in the file it points to don't count.
  if (info->type == platform::FileType::kSymlink) return view.ReadLink(path);
  if (info->IsDir()) return repo.DiffSubmoduleAgainstHead(ctx, std::string(path));
  KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> opened, view.Open(path));
  // Shared with the callback below, so the object outlives whichever of the two lets go of it
  // last.
  std::shared_ptr<platform::File> file(std::move(opened));
  // Closed as soon as the budget ends, so that a read blocked on it returns.
  std::function<bool()> stop = base::AfterFunc(ctx, [file] { (void)file->Close(); });
  Result<std::string> revision = OpenFileRevision(ctx, view, path, *file, buffer);
  stop();
  (void)file->Close();
  return revision;
}

// Best effort: nothing is reported, and an entry that fails keeps its old content_revision. The
// three lists must be present, as they are dereferenced unchecked.
void AddContentRevisions(const base::Context& ctx, const std::string& workdir, const workspacegit::Repository& repo,
                         runnerproto::GitStatusResponse& snapshot, const std::map<std::string, std::string>& records) {
  const std::chrono::nanoseconds budget = Budget(ctx);
  if (budget <= std::chrono::nanoseconds::zero()) return;
  auto [bounded, release] = base::WithTimeout(ctx, budget);
  Result<std::unique_ptr<workspacefs::ScopedFS>> view = workspacefs::NewScopedFS(workdir);
  if (!view) {
    release();
    return;
  }
  std::vector<char> buffer(kReadBuffer);
  struct List {
    std::vector<runnerproto::GitFileEntry>* entries;
    bool working;  // the working-tree file takes part
  };
  // Staged entries come first and need no file access, so a spent budget costs the working-tree
  // lists first.
  const List lists[] = {{&*snapshot.staged, false}, {&*snapshot.unstaged, true}, {&*snapshot.untracked, true}};
  const std::string& prefix = snapshot.workdir_prefix;
  bool spent = false;
  for (const List& list : lists) {
    for (runnerproto::GitFileEntry& entry : *list.entries) {
      // The assignment is intended: `spent` carries the result out of the inner loop so that the
      // outer one stops too.
      if ((spent = bounded.Done())) break;
      Digest digest;
      digest.Add(snapshot.head);
      digest.AddNul();
      // A path without a record adds nothing, but the NUL after it is still written, so the fields
      // stay separated.
      if (auto it = records.find(entry.path); it != records.end()) digest.Add(it->second);
      digest.AddNul();
      if (list.working) {
        // The view is rooted at the workdir while entry paths start at the repository root. Paths
        // outside the prefix can't be read through it and are skipped; for the rest the prefix is
        // cut off.
        if (!entry.path.starts_with(prefix)) continue;
        Result<std::string> working = WorkingContentRevision(
            bounded, **view, repo, std::string_view(entry.path).substr(prefix.size()), buffer);
        if (!working) continue;
        digest.Add(*working);
      }
      // Checked again because reading may have used up the time; a digest finished too late is
      // dropped.
      if ((spent = bounded.Done())) break;
      entry.content_revision = digest.Hex();
    }
    if (spent) break;
  }
  (void)(*view)->Close();
  release();
}

}  // namespace kelvara::gitops
