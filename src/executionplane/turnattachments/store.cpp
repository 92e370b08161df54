/*
 * Turns each attachment of a turn into a name, a path and a MIME type: content bytes are checked
 * and stored below the root, while project files are only resolved to their real path. Materialize
 * walks the list in order, opens the turn folder at the first content attachment, and after a
 * failure removes the files this call linked. Folders are opened as handles one level at a time,
 * root, chat, turn, so file work below them rests on a handle and not on a path string.
 * ChatFiles::Open takes the same way down for reading. Two deliveries of one turn meet at the link
 * step, where the loser compares bytes with the winner's file.
 */
#include "executionplane/turnattachments/store.h"

#include <fmt/format.h>

#include <optional>
#include <span>
#include <utility>

#include "base/filepath.h"
#include "base/json_digest.h"
#include "base/quote.h"
#include "base/ulid.h"
#include "base/unicode.h"
#include "platform/confined_dir.h"
#include "platform/user_dirs.h"

namespace kelvara::turnattachments {
namespace {

namespace filepath = base::filepath;
using base::Error;
using base::Result;
using base::Status;
using base::Unexpected;
using platform::ConfinedDir;
using runnerproto::AttachmentPayload;

constexpr uint32_t kFolderMode = 0700;
constexpr uint32_t kFileMode = 0600;

// An inode number is unique only within one device, so both must match.
bool SameFile(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.dev == b.dev && a.ino == b.ino;
}

// ".." or "../…": a cleaned path that climbs out.
bool Climbs(std::string_view cleaned) { return cleaned == ".." || cleaned.starts_with("../"); }

// A view, not a copy: it is valid while the vector lives and is not resized.
std::string_view Bytes(const std::vector<std::uint8_t>& data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// Folds A to Z alone, so the locale plays no part; a hex digest may arrive in either case.
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The size is compared first, which spares hashing when it is wrong. A blank digest cannot equal a
// computed one, so a missing digest ends as a sha256 mismatch.
Status VerifyContentAttachment(const AttachmentPayload& a) {
  if (static_cast<std::int64_t>(a.data.size()) != a.size_bytes.value) {
    return Unexpected("size mismatch");
  }
  if (!EqualIgnoringAsciiCase(base::Sha256Hex(Bytes(a.data)), base::TrimSpace(a.sha256))) {
    return Unexpected("sha256 mismatch");
  }
  return base::Ok();
}

// Checks the path twice: first as text, then again after links are followed on both the root and
// the file. The file stays where it is; its real path is returned.
Result<std::string> ResolveProjectFileAttachment(const AttachmentPayload& a,
                                                 std::string_view project_id,
                                                 std::string_view working_dir) {
  // The blank test stands by itself because two empty ids would count as equal.
  if (base::TrimSpace(a.project_id).empty() || a.project_id != project_id) {
    return Unexpected("project file attachment disagrees with dispatch project");
  }
  // Cleaning folds "src/../../x" into "../x", so Climbs needs to look at the front alone. An empty
  // path cleans to "." and is refused with it.
  const std::string cleaned = filepath::Clean(base::TrimSpace(a.path));
  if (cleaned == "." || filepath::IsAbs(cleaned) || Climbs(cleaned)) {
    return Unexpected("project file attachment path is invalid");
  }
  const std::string_view dir = base::TrimSpace(working_dir);
  if (dir.empty()) return Unexpected("project file attachment has no dispatch working directory");
  platform::FileSystem& fs = platform::DefaultFileSystem();
  // Rel compares text, so a working folder that is itself a link must be resolved too, or its own
  // files would seem to lie elsewhere.
  auto root = fs.EvalSymlinks(dir);
  if (!root) return Unexpected(base::Wrap(root.error(), "resolve project root"));
  auto file = fs.EvalSymlinks(filepath::Join({*root, cleaned}));
  if (!file) return Unexpected(base::Wrap(file.error(), "resolve project file"));
  auto rel = filepath::Rel(*root, *file);
  // This catches what the text check cannot: a link inside the project whose target lies outside
  // it.
  if (!rel || Climbs(*rel) || filepath::IsAbs(*rel)) {
    return Unexpected("project file attachment escapes the dispatch working directory");
  }
  auto info = fs.Stat(*file);
  if (!info || !info->IsRegular()) return Unexpected("project file attachment is unavailable");
  return *file;
}

// existingSubdirectory: `name` below `parent`, which must be a folder (not
// a link) and still the same folder once opened.
Result<std::unique_ptr<ConfinedDir>> ExistingSubdirectory(const ConfinedDir& parent,
                                                          std::string_view name) {
  // Lstat reports a link as a link, so even one that points to a folder fails the next test.
  KV_ASSIGN_OR_RETURN(const platform::FileInfo seen, parent.Lstat(name));
  if (!seen.IsDir()) {
    return Unexpected(
        fmt::format("attachment directory {} must be a directory, not a link or file", base::Quote(name)));
  }
  KV_ASSIGN_OR_RETURN(std::unique_ptr<ConfinedDir> child, parent.OpenDir(name));
  // The name may have been given to something else between lookup and open; the handle's own
  // identity settles which folder was opened.
  KV_ASSIGN_OR_RETURN(const platform::FileInfo opened, child->Stat("."));
  if (!SameFile(seen, opened)) {
    return Unexpected(fmt::format("attachment directory {} changed during open", base::Quote(name)));
  }
  return child;
}

// openAttachmentSubdirectory: ExistingSubdirectory after creating it.
Result<std::unique_ptr<ConfinedDir>> OpenAttachmentSubdirectory(const ConfinedDir& parent,
                                                                std::string_view name) {
  Status made = parent.Mkdir(name, kFolderMode);
  // "Already exists" is no failure, since an earlier or concurrent delivery may have made the
  // folder. Whether it really is one is decided by ExistingSubdirectory.
  if (!made && !base::Is(made.error(), base::ErrExist())) {
    return Unexpected(
        base::Wrap(made.error(), fmt::format("create attachment directory {}", base::Quote(name))));
  }
  return ExistingSubdirectory(parent, name);
}

Result<std::unique_ptr<ConfinedDir>> OpenRoot(const std::string& root) {
  return ConfinedDir::Open(root, platform::LinkPolicy::kNoLinks);
}

// File work goes through `dir`; `path` serves to build the paths handed to the caller.
struct TurnFolder {
  std::unique_ptr<ConfinedDir> dir;
  std::string path;
};

Error Differs(std::string_view name) {
  return Error(fmt::format("attachment {} differs from the accepted contents", base::Quote(name)));
}

// verifyStoredAttachment: the file `seen` at `name` holds exactly `data`.
// The open is compared with the lookup, and does not block on a pipe.
Status VerifyStoredAttachment(const ConfinedDir& turn, std::string_view name,
                              const platform::FileInfo& seen, std::string_view data) {
  if (!seen.IsRegular() || seen.size != static_cast<std::int64_t>(data.size())) {
    return Unexpected(Differs(name));
  }
  KV_ASSIGN_OR_RETURN(
      std::unique_ptr<platform::File> file,
      turn.OpenFile(name, platform::kReadOnly | platform::kNonBlock | platform::kNoFollow, 0));
  // Errors are collected instead of returned at once, so the file is closed on each way out and a
  // close error is reported too.
  std::vector<Error> errs;
  bool same = false;
  if (auto opened = file->Stat(); !opened) {
    errs.push_back(opened.error());
  } else if (SameFile(seen, *opened)) {
    // One byte more than expected, to notice a file that grew: for 5 bytes the buffer holds 6, and
    // if 6 arrive the comparison fails.
    std::string stored(data.size() + 1, '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so it repeats until the buffer is full or 0
    // marks the end.
    while (got < stored.size()) {
      auto n = file->Read(std::span<char>(stored).subspan(got));
      if (!n) {
        errs.push_back(n.error());
        break;
      }
      if (*n == 0) break;
      got += *n;
    }
    same = errs.empty() && std::string_view(stored).substr(0, got) == data;
  }
  if (Status closed = file->Close(); !closed) errs.push_back(closed.error());
  if (!errs.empty()) return Unexpected(base::Join(std::move(errs)));
  // A file swapped since the lookup also ends here, because `same` was left false.
  if (!same) return Unexpected(Differs(name));
  return base::Ok();
}

// The bytes in a private file of the turn folder, complete and closed.
Result<std::string> WriteIncoming(const ConfinedDir& turn, std::string_view data) {
  // A fresh name for each write keeps concurrent deliveries apart, and kExclusive turns a clash
  // into an error instead of an overwrite.
  const std::string name = ".incoming-" + base::NewULID();
  KV_ASSIGN_OR_RETURN(
      std::unique_ptr<platform::File> file,
      turn.OpenFile(name, platform::kWriteOnly | platform::kCreate | platform::kExclusive | platform::kNoFollow,
                    kFileMode));
  std::vector<Error> errs;
  if (Status written = file->Write(data); !written) errs.push_back(written.error());
  // Closing can report a write that failed late, so its error counts as much as one from Write.
  if (Status closed = file->Close(); !closed) errs.push_back(closed.error());
  if (errs.empty()) return name;
  if (Status removed = turn.Remove(name); !removed) errs.push_back(removed.error());
  return Unexpected(base::Join(std::move(errs)));
}

// writeAttachmentFile: `name` below the turn folder holds `data`, written
// by this call (then added to `created`) or found there already. The bytes
// are written under a private name and linked into place (a link never
// replaces), so a file under `name` is always complete: a concurrent
// delivery of the same turn compares whole files, never a half-written one.
Status WriteAttachmentFile(const ConfinedDir& turn, std::string_view name, std::string_view data,
                           std::vector<std::string>& created) {
  auto existing = turn.Lstat(name);
  if (existing) return VerifyStoredAttachment(turn, name, *existing, data);
  // Only a missing file leads on to writing; other lookup errors end the call.
  if (!base::Is(existing.error(), base::ErrNotExist())) return Unexpected(existing.error());
  KV_ASSIGN_OR_RETURN(const std::string incoming, WriteIncoming(turn, data));
  Status linked = turn.Link(incoming, name);
  // Recorded only when this call made the link. A file another delivery put there stays out of the
  // list, so a rollback leaves it alone.
  if (linked) created.emplace_back(name);
  // Both names lead to the same file after the link, so dropping the private one keeps `name`
  // intact. It must go after a failed link as well.
  Status removed = turn.Remove(incoming);
  // Another delivery took the name after the lookup above. That is success if its bytes are equal,
  // so the comparison replaces the link error.
  if (!linked && base::Is(linked.error(), base::ErrExist())) {
    KV_ASSIGN_OR_RETURN(const platform::FileInfo seen, turn.Lstat(name));
    linked = VerifyStoredAttachment(turn, name, seen, data);
  }
  if (!linked) return linked;
  return removed;
}

}  // namespace

// The extra tests cover what IsLocal lets through: "." and "a/b" are both local paths. Trimming is
// for the blank test alone, so " chat " is accepted with its blanks.
bool ValidDirectoryName(std::string_view name) {
  return !base::TrimSpace(name).empty() && name != "." && filepath::IsLocal(name) &&
         name.find_first_of("/\\") == std::string_view::npos;
}

// " dir\sub\x.txt " becomes "dir/sub/x.txt" and then "x.txt"; "notes/" becomes "notes"; "/" leaves
// nothing and takes the position.
std::string RunnerAttachmentName(std::string_view name, int position) {
  std::string n(base::TrimSpace(name));
  for (char& c : n) {
    if (c == '\\') c = '/';
  }
  while (!n.empty() && n.back() == '/') n.pop_back();
  if (const std::size_t slash = n.rfind('/'); slash != std::string::npos) n.erase(0, slash + 1);
  if (n.empty() || n == "." || n == "..") return fmt::format("attachment-{}", position);
  return n;
}

Result<std::string> Store::Path() const {
  if (!root.empty()) {
    if (!filepath::IsAbs(root)) return Unexpected("attachment root must be absolute");
    return root;
  }
  auto home = platform::UserHomeDir();
  if (!home) return Unexpected(base::Wrap(home.error(), "resolve attachment storage"));
  return filepath::Join({*home, ".local", "share", "kelvara", "attachments"});
}

namespace {

// openAttachmentDirectory: the turn's folder, created as needed.
Result<TurnFolder> OpenAttachmentDirectory(const Store& store, std::string_view chat_id,
                                           std::string_view turn_id) {
  // Checked before anything is made, so a bad id leaves no folder behind, not even the root.
  if (!ValidDirectoryName(chat_id) || !ValidDirectoryName(turn_id)) {
    return Unexpected("attachment chat and turn IDs must be single directory names");
  }
  KV_ASSIGN_OR_RETURN(const std::string root, store.Path());
  if (Status made = platform::DefaultFileSystem().MkdirAll(root, kFolderMode); !made) {
    return Unexpected(base::Wrap(made.error(), "create attachment root"));
  }
  auto root_dir = OpenRoot(root);
  if (!root_dir) return Unexpected(base::Wrap(root_dir.error(), "open attachment root"));
  KV_ASSIGN_OR_RETURN(std::unique_ptr<ConfinedDir> chat, OpenAttachmentSubdirectory(**root_dir, chat_id));
  KV_ASSIGN_OR_RETURN(std::unique_ptr<ConfinedDir> turn, OpenAttachmentSubdirectory(*chat, turn_id));
  return TurnFolder{std::move(turn), filepath::Join({root, chat_id, turn_id})};
}

}  // namespace

Result<std::vector<File>> Store::ForTurn(const runnerproto::DispatchTurn& dispatch) const {
  return Materialize(dispatch.attachments, dispatch.chat_id, dispatch.turn_id,
                     dispatch.project.workspace_project_id, dispatch.working_dir);
}

Result<std::vector<File>> Store::Materialize(const std::vector<AttachmentPayload>& attachments,
                                             std::string_view chat_id, std::string_view turn_id,
                                             std::string_view project_id,
                                             std::string_view working_dir) const {
  if (attachments.empty()) return std::vector<File>{};
  std::optional<TurnFolder> turn;
  std::vector<std::string> created;
  std::vector<File> files;
  // A lambda, so that each early return, those inside the macros included, arrives at the one
  // rollback below.
  auto deliver = [&]() -> Status {
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      const AttachmentPayload& a = attachments[i];
      // Counts project files too: a content file after one project file is number 2 and is stored
      // as "002-…".
      const int n = static_cast<int>(i) + 1;
      const std::string mime(base::TrimSpace(a.mime_type));
      if (a.kind == runnerproto::kAttachmentKindProjectFile) {
        KV_ASSIGN_OR_RETURN(std::string resolved, ResolveProjectFileAttachment(a, project_id, working_dir));
        // Named from the path as sent, so a link keeps its own name although the path shows its
        // target.
        files.push_back({filepath::Base(a.path), std::move(resolved), mime});
      } else if (a.kind == runnerproto::kAttachmentKindContent) {
        if (Status ok = VerifyContentAttachment(a); !ok) {
          return Unexpected(base::Wrap(ok.error(), fmt::format("attachment {}", n)));
        }
        // Opened once, and after the bytes were verified, so a bad first attachment creates no
        // folder.
        if (!turn) {
          KV_ASSIGN_OR_RETURN(TurnFolder opened, OpenAttachmentDirectory(*this, chat_id, turn_id));
          turn = std::move(opened);
        }
        const std::string name = RunnerAttachmentName(a.name, n);
        // The position keeps equal names apart: two "a.txt" become "001-a.txt" and "002-a.txt".
        // Three digits are a minimum, so 1000 gives "1000-…".
        const std::string file_name = fmt::format("{:03d}-{}", n, name);
        KV_RETURN_IF_ERROR(WriteAttachmentFile(*turn->dir, file_name, Bytes(a.data), created));
        files.push_back({name, filepath::Join({turn->path, file_name}), mime});
      } else {
        return Unexpected(fmt::format("attachment {} has unsupported kind {}", n, base::Quote(a.kind)));
      }
    }
    return base::Ok();
  };
  Status delivered = deliver();
  if (!delivered && turn) {
    std::vector<Error> errs{delivered.error()};
    for (const std::string& name : created) {
      if (Status removed = turn->dir->Remove(name); !removed) errs.push_back(removed.error());
    }
    // A lone delivery error keeps its text unchanged; it is joined only when a removal failed as
    // well.
    if (errs.size() > 1) delivered = Unexpected(base::Join(std::move(errs)));
  }
  if (!delivered) return Unexpected(delivered.error());
  return files;
}

Result<std::unique_ptr<platform::File>> ChatFiles::Open(std::string_view path) const {
  if (!ValidDirectoryName(chat_id) || !filepath::IsAbs(path)) return nullptr;
  KV_ASSIGN_OR_RETURN(const std::string root, store.Path());
  auto rel = filepath::Rel(filepath::Join({root, chat_id}), path);
  // "<root>/chat-1/../chat-2/f" is "../chat-2/f" relative to chat-1, so it counts as outside this
  // chat.
  if (!rel || !filepath::IsLocal(*rel)) return nullptr;
  const std::size_t slash = rel->find('/');
  // "turn-1/001-a.txt" splits into "turn-1" and "001-a.txt". With "turn-1/d/x" the name keeps a
  // slash and is refused; the chat folder itself has no slash at all.
  const std::string turn_id = rel->substr(0, slash);
  const std::string name = slash == std::string::npos ? "" : rel->substr(slash + 1);
  if (slash == std::string::npos || name.find('/') != std::string::npos ||
      !ValidDirectoryName(turn_id) || !ValidDirectoryName(name)) {
    return Unexpected("expected a delivered attachment file");
  }
  KV_ASSIGN_OR_RETURN(std::unique_ptr<ConfinedDir> root_dir, OpenRoot(root));
  // The variant that does not create, so a read leaves no folders behind.
  KV_ASSIGN_OR_RETURN(std::unique_ptr<ConfinedDir> chat, ExistingSubdirectory(*root_dir, chat_id));
  KV_ASSIGN_OR_RETURN(std::unique_ptr<ConfinedDir> turn, ExistingSubdirectory(*chat, turn_id));
  KV_ASSIGN_OR_RETURN(const platform::FileInfo seen, turn->Lstat(name));
  if (!seen.IsRegular()) return Unexpected("attachment is not a regular file");
  KV_ASSIGN_OR_RETURN(
      std::unique_ptr<platform::File> file,
      turn->OpenFile(name, platform::kReadOnly | platform::kNonBlock | platform::kNoFollow, 0));
  auto opened = file->Stat();
  if (!opened || !SameFile(seen, *opened)) {
    (void)file->Close();
    if (!opened) return Unexpected(opened.error());
    return Unexpected("attachment changed during read");
  }
  return file;
}

std::string FilesOnlyNotice(const std::vector<File>& files) {
  std::vector<std::string> labels;
  for (const File& f : files) {
    if (base::TrimSpace(f.path).empty()) continue;
    std::string label(base::TrimSpace(f.name));
    if (label.empty()) label = filepath::Base(f.path);
    labels.push_back(std::move(label));
  }
  std::string list;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // Only the last label gets " and ": three give "a, b and c", two give "a and b".
    if (i > 0) list += i + 1 == labels.size() ? " and " : ", ";
    list += labels[i];
  }
  return "The user attached " + list + " with no message.";
}

}  // namespace kelvara::turnattachments
