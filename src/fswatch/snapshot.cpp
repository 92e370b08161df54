/*
 * Turns a folder tree into a map from path to fingerprint and compares two such maps. SnapshotTree
 * drives the recursive walk with a visitor that filters names and stops at the limit, then adds
 * the git files, whose directory may lie outside the folder. The walk and the git helpers are also
 * usable on their own. Nothing is kept between calls, so the caller holds the earlier snapshot for
 * DiffSnapshots.
 */
#include "fswatch/snapshot.h"

#include <array>

#include "base/filepath.h"
#include "base/unicode.h"
#include "resources/workspacenames/names.h"

namespace kelvara::fswatch {
namespace {

using platform::DirEntry;
using platform::FileType;

platform::FileSystem& FS() { return platform::DefaultFileSystem(); }

// In this order; "logs/HEAD" with the platform's separator.
constexpr std::array<std::string_view, 6> kGitMetadataFiles = {"HEAD",      "index",       "MERGE_HEAD",
                                                               "ORIG_HEAD", "packed-refs", "logs/HEAD"};

// No slash is added when either side is empty: "" and "a" give "a", "refs/heads" and "" give
// "refs/heads". The walk's root has the empty path, so both cases occur.
std::string JoinRel(std::string_view rel, std::string_view name) {
  if (rel.empty()) return std::string(name);
  if (name.empty()) return std::string(rel);
  std::string out(rel);
  out += '/';
  out += name;
  return out;
}

// kStop is passed up through every level and ends the whole walk. kSkipDir just keeps this folder
// from being listed, and the parent's loop goes on with the next sibling.
WalkStep WalkFrom(const std::string& abs, const std::string& rel, const DirEntry& entry,
                  const std::function<WalkStep(std::string_view, const DirEntry&)>& visit) {
  const WalkStep step = visit(rel, entry);
  if (step != WalkStep::kContinue || entry.type != FileType::kDirectory) return step;
  std::vector<DirEntry> children;
  (void)FS().ReadDirInto(abs, children);  // a failed listing keeps what it read
  for (const DirEntry& child : children) {
    if (WalkFrom(abs + "/" + child.name, JoinRel(rel, child.name), child, visit) == WalkStep::kStop) {
      return WalkStep::kStop;
    }
  }
  return WalkStep::kContinue;
}

}  // namespace

// File content is not read. A rewrite shows through its size or its modification time in
// nanoseconds, and a file replaced by a folder through the type.
FileFingerprint FingerprintOf(const platform::FileInfo& info) {
  return {info.size, info.mod_time.UnixNano(), info.type};
}

bool SkippedName(std::string_view name) {
  return workspacenames::HiddenDir(name) || workspacenames::BuildOutputDir(name);
}

// A missing root gives no visit at all. A root that is a file or a link is visited once with the
// path "" and not entered.
void WalkTree(std::string_view root, const std::function<WalkStep(std::string_view, const DirEntry&)>& visit) {
  auto info = FS().Lstat(root);
  if (!info) return;
  (void)WalkFrom(std::string(root), "", DirEntry{info->name, info->type}, visit);
}

std::string ResolveGitDir(std::string_view folder) {
  const std::string dot_git = base::filepath::Join({folder, ".git"});
  auto info = FS().Stat(dot_git);
  if (!info) return "";
  if (info->IsDir()) return dot_git;
  auto content = FS().ReadFile(dot_git);
  if (!content) return "";
  const std::string_view text = base::TrimSpace(*content);
  // The 7 is the length of "gitdir:". Text without that prefix, or with nothing after it, counts
  // as no git dir.
  if (text.size() < 7 || !text.starts_with("gitdir:")) return "";
  const std::string_view value = base::TrimSpace(text.substr(7));
  if (value.empty()) return "";
  if (base::filepath::IsAbs(value)) return base::filepath::Clean(value);
  // A relative value is taken from the folder that holds the ".git" file, not from the process's
  // working directory.
  return base::filepath::Join({folder, value});
}

bool WatchedGitMetadata(std::string_view rel) {
  for (std::string_view f : kGitMetadataFiles) {
    if (rel == f) return true;
  }
  // git writes a ref through a lock file beside it, so "refs/heads/x" is watched and
  // "refs/heads/x.lock" is not. "index.lock" fails too, as the fixed names must match whole.
  return rel.starts_with("refs/heads/") && rel.size() > 10 && !rel.ends_with(".lock");
}

void WalkGitHeadRefs(std::string_view git_dir, int limit,
                     const std::function<void(std::string_view, const DirEntry&)>& visit) {
  int counted = 0;
  WalkTree(base::filepath::Join({git_dir, "refs", "heads"}), [&](std::string_view rel, const DirEntry& entry) {
    // Counted before the lock test so that the limit bounds the walk and not just the visits. The
    // refs/heads folder is an entry as well: a limit of 3 allows it and two more.
    if (++counted > limit) return WalkStep::kStop;
    const std::string git_rel = JoinRel("refs/heads", rel);
    if (git_rel.size() > 4 && git_rel.ends_with(".lock")) return WalkStep::kContinue;
    visit(git_rel, entry);
    return WalkStep::kContinue;
  });
}

void AddGitMetadataFingerprints(std::string_view folder, Snapshot& snapshot, int limit) {
  const std::string git_dir = ResolveGitDir(folder);
  if (git_dir.empty()) return;
  for (std::string_view f : kGitMetadataFiles) {
    auto info = FS().Lstat(base::filepath::Join({git_dir, f}));
    // The key starts with ".git/" wherever the git dir really is, so a HEAD in a directory named
    // by a "gitdir:" file is still reported as ".git/HEAD".
    if (info && !info->IsDir()) snapshot[".git/" + std::string(f)] = FingerprintOf(*info);
  }
  WalkGitHeadRefs(git_dir, limit, [&](std::string_view rel, const DirEntry& entry) {
    // A folder's modification time moves whenever a ref is made or removed in it, which would add
    // a change for the folder beside the one for the ref.
    if (entry.type == FileType::kDirectory) return;
    auto info = FS().Lstat(base::filepath::Join({git_dir, rel}));
    if (info) snapshot[".git/" + std::string(rel)] = FingerprintOf(*info);
  });
}

base::Result<Snapshot> SnapshotTree(std::string_view folder, int limit) {
  Snapshot snapshot;
  const std::string root(folder);
  WalkTree(root, [&](std::string_view rel, const DirEntry& entry) {
    // The root is walked but not recorded, so it uses none of the limit and is never reported as a
    // change.
    if (rel.empty()) return WalkStep::kContinue;
    if (entry.type == FileType::kDirectory && SkippedName(entry.name)) return WalkStep::kSkipDir;
    if (entry.type != FileType::kDirectory && workspacenames::HiddenFile(entry.name)) return WalkStep::kContinue;
    // An entry can vanish between the listing and this call. It is left out, and a comparison with
    // an earlier snapshot that had it gives "deleted".
    auto info = FS().Lstat(root + "/" + std::string(rel));
    if (!info) return WalkStep::kContinue;
    // Tested before inserting, so with a limit of 20000 the 20000th entry is still stored and the
    // next one ends the walk.
    if (snapshot.size() >= static_cast<std::size_t>(limit)) return WalkStep::kStop;
    snapshot.emplace(std::string(rel), FingerprintOf(*info));
    return WalkStep::kContinue;
  });
  AddGitMetadataFingerprints(folder, snapshot, limit);
  return snapshot;
}

// From {a:1, b:1} to {b:2, c:1} the result is a deleted, b updated, c added. Equal fingerprints
// give nothing. A folder has a fingerprint too, so a new file in an existing folder usually shows
// the folder as updated as well.
std::vector<Change> DiffSnapshots(const Snapshot& before, const Snapshot& after) {
  PendingChanges changes;
  for (const auto& [path, fp] : after) {
    auto it = before.find(path);
    if (it == before.end()) {
      changes.Add({path, ChangeKind(kAdded)});
    } else if (!(it->second == fp)) {
      changes.Add({path, ChangeKind(kUpdated)});
    }
  }
  for (const auto& [path, fp] : before) {
    if (!after.contains(path)) changes.Add({path, ChangeKind(kDeleted)});
  }
  return changes.Sorted();
}

}  // namespace kelvara::fswatch
