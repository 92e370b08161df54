/*
 * Writes turn records so that a reader finds a whole old or new one, and walks a folder of them
 * for the work census. PublishJournalFile takes a temporary file through write, flush, close and
 * rename, with TempFileCleanup removing it if any step fails. JournalWriteGate is separate:
 * PublishJournalFile does not take it, so a caller that has an owner must hold it around the
 * write. The census stops at the first problem and reports one error kind, so a partial walk is
 * not mistaken for a full count.
 */
#include "runner/turn_journal_file.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/json_digest.h"
#include "base/unicode.h"
#include "durablefile/rename.h"

namespace kelvara::runner {
namespace {

// Removes the temporary file when the write does not reach its rename.
class TempFileCleanup {
 public:
  // Keeps a reference to the file system, which must outlive this object, but its own copy of the
  // path.
  TempFileCleanup(platform::FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  ~TempFileCleanup() {
    // The result is ignored because the caller is already returning the error of the step that
    // failed.
    if (!published_) (void)fs_.Remove(path_);
  }
  TempFileCleanup(const TempFileCleanup&) = delete;
  TempFileCleanup& operator=(const TempFileCleanup&) = delete;

  void Published() { published_ = true; }

 private:
  platform::FileSystem& fs_;
  std::string path_;
  bool published_ = false;
};

// For example, verb "sync" and noun "receipt" give "sync receipt: <cause>".
base::Error StepError(std::string_view verb, std::string_view noun, const base::Error& cause) {
  if (noun.empty()) return cause;
  std::string prefix(verb);
  prefix += ' ';
  prefix += noun;
  return base::Wrap(cause, prefix);
}

// Wraps both errors under the sentinel's text, so base::Is can match the sentinel while the cause
// stays attached.
base::Error CensusUnavailable(const base::Error& cause) {
  const base::Error& sentinel = ErrRuntimeWorkCensusUnavailable();
  return base::Error::Wrapped(sentinel.Text(), {sentinel, cause});
}

bool EndsWithJson(std::string_view name) {
  constexpr std::string_view kSuffix = ".json";
  // The size test comes first because the subtraction would wrap around for names shorter than
  // five characters.
  return name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

}  // namespace

const base::Error& ErrRuntimeWorkCensusUnavailable() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const base::Error* const kErr = new base::Error("runtime_work_census_unavailable");
  return *kErr;
}

std::string TurnJournalFileName(std::string_view turn_id) {
  // Hashing gives a fixed length of 64 + 5 = 69 characters and keeps path separators in an id out
  // of the name. The ids "t1" and " t1 " share one file.
  return base::Sha256Hex(base::TrimSpace(turn_id)) + ".json";
}

base::Status SyncDirectory(platform::FileSystem& fs, std::string_view dir) {
  return fs.SyncDir(dir);
}

base::Status EnsureJournalRoot(platform::FileSystem& fs, std::string_view root) {
  if (base::Status made = fs.MkdirAll(root, kJournalDirMode); !made) {
    return base::Unexpected(base::Wrap(made.error(), "create runner journal root"));
  }
  return base::Ok();
}

bool JournalRootGone(platform::FileSystem& fs, std::string_view root) {
  base::Result<platform::FileInfo> info = fs.Stat(root);
  // Only "does not exist" counts as gone. Another Stat failure, such as denied access, returns
  // false.
  return !info && base::Is(info.error(), base::ErrNotExist());
}

base::Status PublishJournalFile(platform::FileSystem& fs, std::string_view root,
                                std::string_view temp_pattern, std::string_view target,
                                std::string_view bytes, std::string_view noun) {
  base::Result<std::unique_ptr<platform::File>> created =
      fs.CreateTemp(root, temp_pattern, kJournalFileMode);
  if (!created) return base::Unexpected(StepError("create", noun, created.error()));
  std::unique_ptr<platform::File> file = std::move(*created);
  // Armed as soon as the file exists, so each return below removes it until Published is called.
  TempFileCleanup cleanup(fs, file->Name());

  // Closes the file before the cleanup removes it, for steps that fail while it is still open.
  auto fail_open = [&](std::string_view verb, const base::Error& cause) {
    (void)file->Close();
    return base::Unexpected(StepError(verb, noun, cause));
  };
  // The mode is set again on the open file: CreateTemp's mode is a request
  // to the platform, this is the guarantee.
  if (base::Status s = file->Chmod(kJournalFileMode); !s) return fail_open("protect", s.error());
  if (base::Status s = file->Write(bytes); !s) return fail_open("write", s.error());
  // Flushed before the rename; otherwise a crash could leave the target name on a file whose bytes
  // never reached the disk.
  if (base::Status s = file->Sync(); !s) return fail_open("sync", s.error());
  if (base::Status s = file->Close(); !s) {
    return base::Unexpected(StepError("close", noun, s.error()));
  }
  if (base::Status s = durablefile::Rename(fs, file->Name(), target); !s) {
    return base::Unexpected(StepError("publish", noun, s.error()));
  }
  // Must follow the successful rename: set earlier, a failed rename would leave the temporary file
  // behind.
  cleanup.Published();
  return base::Ok();
}

base::Result<JournalWriteGate> JournalWriteGate::Take(TurnJournalOwner* owner) {
  if (owner == nullptr) return JournalWriteGate(nullptr);
  // If the owner refuses, its error is returned and no gate exists, so there is nothing to
  // release.
  KV_ASSIGN_OR_RETURN(TurnJournalOwner::ReleaseFunc release, owner->BeginJournalWrite());
  return JournalWriteGate(std::move(release));
}

// The source is emptied explicitly, since a moved-from std::function may still hold its target and
// the owner would be released twice.
JournalWriteGate::JournalWriteGate(JournalWriteGate&& other) noexcept
    : release_(std::exchange(other.release_, nullptr)) {}

JournalWriteGate::~JournalWriteGate() {
  if (release_) release_();
}

base::Status ReadWorkCensusRecords(
    platform::FileSystem& fs, std::string_view folder,
    const std::function<base::Status(std::string_view name, std::string_view bytes)>& visit) {
  // Lstat does not follow links, so a link to a folder is refused here, as is a linked record
  // below.
  base::Result<platform::FileInfo> info = fs.Lstat(folder);
  if (!info) return base::Unexpected(CensusUnavailable(info.error()));
  if (!info->IsDir()) {
    return base::Unexpected(CensusUnavailable(
        base::Error(std::string(folder) + " is not a directory")));
  }
  base::Result<std::vector<platform::DirEntry>> entries = fs.ReadDir(folder);
  if (!entries) return base::Unexpected(CensusUnavailable(entries.error()));
  for (const platform::DirEntry& entry : *entries) {
    if (!EndsWithJson(entry.name)) continue;
    const std::string path = base::filepath::Join({folder, entry.name});
    base::Result<platform::FileInfo> file_info = fs.Lstat(path);
    // A record that disappears after the listing also fails the census instead of being skipped.
    if (!file_info) return base::Unexpected(CensusUnavailable(file_info.error()));
    if (!file_info->IsRegular()) {
      return base::Unexpected(CensusUnavailable(base::Error(path + " is not a regular file")));
    }
    base::Result<std::string> bytes = fs.ReadFile(path);
    if (!bytes) return base::Unexpected(CensusUnavailable(bytes.error()));
    // The first error from the visitor ends the walk, leaving later records unread.
    if (base::Status visited = visit(entry.name, *bytes); !visited) {
      return base::Unexpected(CensusUnavailable(visited.error()));
    }
  }
  return base::Ok();
}

}  // namespace kelvara::runner
