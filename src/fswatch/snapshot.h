// Tree snapshots: a fingerprint of every entry of a watched folder (skipped
// names left out) plus the git metadata and branch refs of its git dir,
// and the comparison of two snapshots.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fswatch/watch.h"
#include "platform/file_system.h"

namespace kelvara::fswatch {

// What tells one version of an entry from another. Permission bits are not
// kept, so a chmod alone is no change.
struct FileFingerprint {
  int64_t size = 0;
  int64_t mod_unix = 0;  // modification time, ns since the epoch
  platform::FileType mode = platform::FileType::kUnknown;

  bool operator==(const FileFingerprint&) const = default;
};

// Change path to fingerprint.
using Snapshot = std::map<std::string, FileFingerprint>;

// The fingerprint of what lstat says.
FileFingerprint FingerprintOf(const platform::FileInfo& info);

// True for a folder name that watches neither enter nor report.
bool SkippedName(std::string_view name);

// The git dir of `folder` (its ".git" folder, or the folder a "gitdir:"
// file names); empty when there is none.
std::string ResolveGitDir(std::string_view folder);

// Whether `rel` (relative to the git dir, "/" separated) is watched git
// metadata: the fixed files, or a branch ref that is no lock file.
bool WatchedGitMetadata(std::string_view rel);

// Visits the entries below <git dir>/refs/heads (that folder included) in
// lexical order with their git-dir-relative "/" path. Every entry counts
// toward `limit`; ".lock" entries are counted but not visited.
void WalkGitHeadRefs(std::string_view git_dir, int limit,
                     const std::function<void(std::string_view rel, const platform::DirEntry& entry)>& visit);

// The snapshot of `folder`: at most `limit` tree entries in walk order,
// plus the git metadata on top of that limit under ".git/". Entries that
// cannot be read are left out; the walk itself does not fail on them.
base::Result<Snapshot> SnapshotTree(std::string_view folder, int limit);

// Adds the git metadata files and branch refs of `folder`'s git dir.
void AddGitMetadataFingerprints(std::string_view folder, Snapshot& snapshot, int limit);

// Added, updated and deleted paths from `before` to `after`, by path.
std::vector<Change> DiffSnapshots(const Snapshot& before, const Snapshot& after);

// Answers of a tree walk visitor.
enum class WalkStep { kContinue, kSkipDir, kStop };

// Depth first from `root` in lexical order, on lstat (links are never
// followed). The visitor gets the root-relative "/" path ("" for the root)
// and the entry; folders it does not skip are then listed. Folders that
// cannot be listed are passed over.
void WalkTree(std::string_view root,
              const std::function<WalkStep(std::string_view rel, const platform::DirEntry& entry)>& visit);

}  // namespace kelvara::fswatch
