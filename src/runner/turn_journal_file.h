// The file handling shared by the two durable turn journals (dispatch
// receipts and selection apply records): file names, the journal folder,
// the crash-safe write of one record file, and the census walk.
//
// A record file is replaced only by a durable rename of a fully written and
// flushed temporary file in the same folder, so after a crash at any point
// the folder holds the old record or the new one, never a torn one; a
// leftover temporary file is not a ".json" name and is skipped by every
// reader.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_system.h"
#include "runner/turn_journal_owner.h"

namespace kelvara::runner {

// Permissions of journal folders and record files (owner only).
inline constexpr uint32_t kJournalDirMode = 0700;
inline constexpr uint32_t kJournalFileMode = 0600;

// "runtime_work_census_unavailable": a journal's work in flight could not
// be counted. Compare with base::Is; the errors returned may wrap a cause
// but keep this text.
const base::Error& ErrRuntimeWorkCensusUnavailable();

// The name of a turn's record file: the lowercase hex SHA-256 of the turn
// id without surrounding white space, followed by ".json".
std::string TurnJournalFileName(std::string_view turn_id);

// Makes the entries of folder `dir` (renames, removals) durable. The
// platform's error unchanged on failure.
base::Status SyncDirectory(platform::FileSystem& fs, std::string_view dir);

// Creates `root` and its missing parents with permissions 0700. Fails with
// "create runner journal root: <cause>".
base::Status EnsureJournalRoot(platform::FileSystem& fs, std::string_view root);

// True when the folder's status says it does not exist.
bool JournalRootGone(platform::FileSystem& fs, std::string_view root);

// Writes `bytes` to the file `target` in folder `root`: a temporary file
// named by `temp_pattern` is created exclusively, set to 0600, written,
// flushed, closed and then moved over `target` by durablefile::Rename. The
// temporary file is removed on every failure. With a non-empty `noun` the
// failures read "create|protect|write|sync|close|publish <noun>: <cause>";
// with an empty one the cause is returned as it is. The folder itself is
// not flushed here beyond what the rename does.
base::Status PublishJournalFile(platform::FileSystem& fs, std::string_view root,
                                std::string_view temp_pattern, std::string_view target,
                                std::string_view bytes, std::string_view noun);

// Holds the owner's write gate for its scope; without an owner it holds
// nothing. Move-only.
class JournalWriteGate {
 public:
  // Fails with the owner's error ("runtime_owner_closed").
  static base::Result<JournalWriteGate> Take(TurnJournalOwner* owner);

  JournalWriteGate(JournalWriteGate&& other) noexcept;
  JournalWriteGate& operator=(JournalWriteGate&&) = delete;
  JournalWriteGate(const JournalWriteGate&) = delete;
  ~JournalWriteGate();

 private:
  explicit JournalWriteGate(TurnJournalOwner::ReleaseFunc release) : release_(std::move(release)) {}
  TurnJournalOwner::ReleaseFunc release_;
};

// Calls `visit` with the name and the bytes of every ".json" entry of
// `folder`, in ascending name order. The folder must be a folder (not a
// link to one), and each ".json" entry a regular file read whole. Every
// failure, the visit function's included, is returned as
// ErrRuntimeWorkCensusUnavailable() (wrapping the cause).
base::Status ReadWorkCensusRecords(
    platform::FileSystem& fs, std::string_view folder,
    const std::function<base::Status(std::string_view name, std::string_view bytes)>& visit);

}  // namespace kelvara::runner
