// The before and after texts of up to 32 changed files with their hunks,
// held to a text budget; binary files only flagged, large ones answered as
// a patch.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "base/unicode.h"
#include "runnertool/gitops/hunks.h"
#include "runnertool/gitops/internal.h"
#include "runnertool/gitops/service.h"

namespace kelvara::gitops {

using base::Error;
using base::Result;
using base::Unexpected;
using runnerproto::GitFileDiff;
using workspacegit::Entry;
using workspacegit::EntryKind;

namespace {

// Compared with the request's own count in Service::Diffs, before GitDiffs folds repeated paths,
// so 33 entries naming one file are refused as well.
constexpr std::size_t kMaxDiffFiles = 32;
// The two texts of one file together, a patch, and a kept blob.
constexpr int64_t kTextLimit = 256 * 1024;
// Of a larger blob, and of each side for the NUL test.
constexpr int64_t kSniff = 8192;
// Counts old_text, new_text and patch_text; paths and hunks are not weighed. With at most 256 KiB
// per file, sixteen files at the limit fill it exactly.
constexpr int64_t kAnswerBudget = 4 * 1024 * 1024;

// One side of a file: the bytes at hand and the full size.
struct Side {
  // May hold fewer bytes than `size` says when a large blob or file was cut, so length decisions
  // go by `size` and this serves the NUL test.
  std::string text;
  int64_t size = 0;
};

// The window ends at byte 8192: a NUL at index 8191 makes the file binary, one at index 8192 does
// not.
bool HasNul(std::string_view text) {
  return text.substr(0, static_cast<std::size_t>(kSniff)).find('\0') != std::string_view::npos;
}

// The pointer leads into the map itself, so it holds only while that map lives and keeps the
// entry; null stands for a path the map does not have.
const Entry* Find(const std::map<std::string, Entry>& entries, const std::string& path) {
  const auto it = entries.find(path);
  return it == entries.end() ? nullptr : &it->second;
}

// Git is asked for the deleted names limited to this path, so any non-blank output means yes and
// the name itself need not be compared.
Result<bool> IsGitPathDeleted(const base::Context& ctx, const workspacegit::Repository& repo,
                              const std::string& path, bool staged) {
  KV_ASSIGN_OR_RETURN(std::string out, repo.DiffDeletedNames(ctx, path, staged));
  return !base::TrimSpace(out).empty();
}

// A patch, or "" when it is longer than the limit (it is then never
// answered).
std::string Bounded(std::string patch) {
  return static_cast<int64_t>(patch.size()) <= kTextLimit ? std::move(patch) : std::string();
}

// One byte more than the limit is requested so that a patch of 262144 bytes, which fits, can be
// told from a longer one, which arrives with 262145 and is turned into "" by Bounded.
Result<std::string> GitDiffPatchText(const base::Context& ctx, const workspacegit::Repository& repo,
                                     const std::string& path, bool staged, const Side& before, const Side& after) {
  KV_ASSIGN_OR_RETURN(std::string patch, repo.DiffPatchPrefix(ctx, path, staged, kTextLimit + 1));
  if (!base::TrimSpace(patch).empty()) return Bounded(std::move(patch));
  // An empty patch points to an untracked file only when the working side has text and the other
  // side has none; in the remaining cases there is no patch to give.
  if (staged || !before.text.empty() || after.text.empty()) return std::string();
  // A file git does not track: its whole content as added lines.
  KV_ASSIGN_OR_RETURN(std::string added, repo.DiffNewFilePatch(ctx, path));
  return Bounded(std::move(added));
}

// What one request reads its files from.
class DiffSources {
 public:
  // The context is kept by reference and must outlive this object; the repository is taken over.
  DiffSources(const base::Context& ctx, workspacegit::Repository repo) : ctx_(ctx), repo_(std::move(repo)) {}
  // The file system is opened as the last step of Read, so it is still null here when an earlier
  // step failed.
  ~DiffSources() {
    if (files_) (void)files_->Close();
  }

  // Must succeed before Diff is called: it loads the attributes, the HEAD and index entries and
  // their blobs for all paths at once, and opens the folder that working files are read from.
  base::Status Read(const std::string& folder, const std::vector<std::string>& paths) {
    KV_ASSIGN_OR_RETURN(binary_, repo_.BinaryAttributes(ctx_, paths));
    KV_ASSIGN_OR_RETURN(committed_, repo_.CommittedEntries(ctx_, paths));
    KV_ASSIGN_OR_RETURN(staged_, repo_.IndexEntries(ctx_, paths));
    std::vector<std::string> ids;
    for (const std::string& path : paths) {
      // Diff answers these from the attribute alone, so fetching their blobs would be wasted.
      if (binary_.contains(path)) continue;
      for (const Entry* entry : {Find(committed_, path), Find(staged_, path)}) {
        if (entry != nullptr && entry->kind == EntryKind::kBlob) ids.push_back(entry->oid);
      }
    }
    KV_ASSIGN_OR_RETURN(blobs_, repo_.Blobs(ctx_, ids, kTextLimit, kSniff));
    KV_ASSIGN_OR_RETURN(files_, workspacefs::NewScopedFS(folder));
    return base::Ok();
  }

  const workspacegit::Repository& repo() const { return repo_; }

  // A staged diff compares HEAD with the index, an unstaged one the index with the working tree.
  // Both sides are built first, then tested for NUL, then for size; the first test that holds
  // decides the form of the answer.
  Result<GitFileDiff> Diff(const std::string& path, bool staged) {
    GitFileDiff diff;
    diff.path = path;
    diff.staged = staged;
    if (binary_.contains(path)) {
      diff.is_binary = true;
      return diff;
    }
    const Entry* head = Find(committed_, path);
    const Entry* index = Find(staged_, path);
    // An unmerged index entry has no single text to compare with, so HEAD's entry takes its place
    // for the unstaged diff.
    const Entry* before_entry = staged ? head : (index != nullptr && index->kind == EntryKind::kUnmerged ? head : index);
    KV_ASSIGN_OR_RETURN(Side before, EntrySide(path, before_entry));
    Side after;
    if (staged) {
      // Has to come before EntrySide, which would report the unmerged kind as an invalid path
      // instead of a conflict.
      if (index != nullptr && index->kind == EntryKind::kUnmerged) {
        return Unexpected(Error::Wrapped(path + " " + ErrUnresolvedMerge().Text(), {ErrUnresolvedMerge()}));
      }
      if (index != nullptr) {
        KV_ASSIGN_OR_RETURN(after, EntrySide(path, index));
      } else {
        // No index entry means either a staged deletion, which leaves this side empty, or nothing
        // staged, which repeats the before side. For an untracked path both sides end up empty.
        KV_ASSIGN_OR_RETURN(after, ContentUnlessDeleted(path, before));
      }
    } else {
      // The size of the before side goes along because it decides how much of the working file is
      // worth reading.
      KV_ASSIGN_OR_RETURN(after, WorkingTreeText(path, head, before.size));
    }
    // Runs ahead of the size test so that a large binary is flagged as binary and no patch is
    // requested for it.
    if (HasNul(before.text) || HasNul(after.text)) {
      diff.is_binary = true;
      return diff;
    }
    // The limit holds for the sum of the full sizes, not for each side: 200 KiB before and 100 KiB
    // after make 300 KiB and are too large.
    if (before.size + after.size > kTextLimit) {
      diff.is_too_large = true;
      KV_ASSIGN_OR_RETURN(diff.patch_text, GitDiffPatchText(ctx_, repo_, path, staged, before, after));
      return diff;
    }
    diff.old_text = std::move(before.text);
    diff.new_text = std::move(after.text);
    return diff;
  }

 private:
  // Turns an entry into text: a missing entry is an empty side, a submodule becomes the line git
  // prints for it in a diff, and a blob comes from the loaded map.
  Result<Side> EntrySide(const std::string& path, const Entry* entry) {
    if (entry == nullptr) return Side{};
    if (entry->kind == EntryKind::kSubmodule) {
      std::string text = "Subproject commit " + entry->oid + "\n";
      const auto size = static_cast<int64_t>(text.size());
      return Side{std::move(text), size};
    }
    if (entry->kind != EntryKind::kBlob) {
      return Unexpected(Error::Wrapped(
          fmt::format("{}: unexpected entry kind {}: {}", path, static_cast<int>(entry->kind),
                      workspacegit::ErrInvalidGitPath().Text()),
          {workspacegit::ErrInvalidGitPath()}));
    }
    auto it = blobs_.find(entry->oid);
    // An object that Read did not load is fetched alone and added to the map, so that a later
    // request for it needs no further git call.
    if (it == blobs_.end()) {
      KV_ASSIGN_OR_RETURN(auto alone, repo_.Blobs(ctx_, {entry->oid}, kTextLimit, kSniff));
      it = alone.find(entry->oid);
      if (it == alone.end()) return Unexpected(fmt::format("git cat-file: {} has no object {}", path, entry->oid));
      it = blobs_.insert(*it).first;
    }
    // The text is copied, not moved, since one blob can serve both sides of a file and its staged
    // and unstaged diffs.
    return Side{it->second.text, it->second.size};
  }

  Result<Side> ContentUnlessDeleted(const std::string& path, const Side& before) {
    KV_ASSIGN_OR_RETURN(bool deleted, IsGitPathDeleted(ctx_, repo_, path, true));
    if (deleted) return Side{};
    return before;
  }

  // The working file's bytes: all of them while the pair can be answered
  // as text, else only those the NUL test reads; the size is the file's.
  Result<Side> ReadWorkingFile(const std::string& path, int64_t before_size) {
    // Lstat does not follow links, so a symlink is seen as such and its target path becomes the
    // text, which is also what git stores for it.
    KV_ASSIGN_OR_RETURN(platform::FileInfo info, files_->Lstat(path));
    if (info.type == platform::FileType::kSymlink) {
      KV_ASSIGN_OR_RETURN(std::string target, files_->ReadLink(path));
      const auto size = static_cast<int64_t>(target.size());
      return Side{std::move(target), size};
    }
    // With 200 KiB before and 100 KiB here only 8192 bytes are read. Otherwise the bound is one
    // byte above the limit, so a file that grew after the Lstat still comes out as too large.
    const int64_t keep = before_size + info.size > kTextLimit ? kSniff : kTextLimit + 1;
    KV_ASSIGN_OR_RETURN(workspacefs::LimitedContent content, files_->ReadFileLimited(ctx_, path, keep));
    // A file that changed since the Lstat counts what was read.
    const int64_t size = content.truncated ? std::max(info.size, static_cast<int64_t>(content.data.size()) + 1)
                                           : static_cast<int64_t>(content.data.size());
    return Side{std::move(content.data), size};
  }

  // Tries the plain read first and explains a failure afterwards: a missing file is an empty side,
  // a submodule's folder gives its commit line, and a path git counts as deleted is empty too.
  Result<Side> WorkingTreeText(const std::string& path, const Entry* head, int64_t before_size) {
    Result<Side> read = ReadWorkingFile(path, before_size);
    if (read) return read;
    // An ended context may be what made the read fail, so it is returned as itself before the
    // failure is interpreted.
    if (std::optional<Error> ended = ctx_.Err()) return Unexpected(*ended);
    if (base::Is(read.error(), base::ErrNotExist())) return Side{};
    if (base::Is(read.error(), workspacefs::ErrNotRegularFile())) {
      KV_ASSIGN_OR_RETURN(bool submodule, PinsSubmodule(path, head));
      if (submodule) {
        KV_ASSIGN_OR_RETURN(std::string text, WorkingTreeSubmoduleText(path, head));
        const auto size = static_cast<int64_t>(text.size());
        return Side{std::move(text), size};
      }
    }
    KV_ASSIGN_OR_RETURN(bool deleted, IsGitPathDeleted(ctx_, repo_, path, false));
    if (deleted) return Side{};
    // Both errors are wrapped, so callers can match the general one as well as the cause.
    return Unexpected(Error::Wrapped(path + " " + ErrCannotBeRead().Text() + ": " + read.error().Text(),
                                     {ErrCannotBeRead(), read.error()}));
  }

  // Reads the index again instead of using staged_. The result map dies on return, so the entry is
  // copied into fresh_ and the pointer stays good for as long as this object.
  Result<const Entry*> FreshIndexEntry(const std::string& path) {
    KV_ASSIGN_OR_RETURN(auto entries, repo_.IndexEntries(ctx_, {path}));
    const Entry* found = Find(entries, path);
    // A path without an entry is a valid answer and not an error, hence a typed null.
    if (found == nullptr) return static_cast<const Entry*>(nullptr);
    fresh_.push_back(std::make_unique<Entry>(*found));
    return fresh_.back().get();
  }

  // HEAD's entry is tried first because it costs no git call; the index covers a submodule that
  // was added but not yet committed.
  Result<bool> PinsSubmodule(const std::string& path, const Entry* head) {
    if (head != nullptr && head->kind == EntryKind::kSubmodule) return true;
    KV_ASSIGN_OR_RETURN(const Entry* index, FreshIndexEntry(path));
    return index != nullptr && index->kind == EntryKind::kSubmodule;
  }

  // Takes the checked-out commit from git's diff against HEAD. A blank diff means nothing moved,
  // so the recorded entry is used, from HEAD or else from the index.
  Result<std::string> WorkingTreeSubmoduleText(const std::string& path, const Entry* head) {
    KV_ASSIGN_OR_RETURN(std::string out, repo_.DiffSubmoduleAgainstHead(ctx_, path));
    if (!base::TrimSpace(out).empty()) {
      constexpr std::string_view kMark = "+Subproject commit ";
      std::string_view rest = out;
      while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Dropping the plus sign turns "+Subproject commit abc" into "Subproject commit abc", the
        // form EntrySide builds, so the two sides compare line for line.
        if (line.starts_with(kMark)) return std::string(line.substr(1)) + "\n";
      }
      // A diff that has no added commit line leaves the working side empty.
      return std::string();
    }
    const Entry* recorded = head;
    if (recorded == nullptr) {
      KV_ASSIGN_OR_RETURN(recorded, FreshIndexEntry(path));
    }
    KV_ASSIGN_OR_RETURN(Side side, EntrySide(path, recorded));
    return std::move(side.text);
  }

  const base::Context& ctx_;
  workspacegit::Repository repo_;
  std::unique_ptr<workspacefs::ScopedFS> files_;
  std::set<std::string> binary_;
  std::map<std::string, Entry> committed_;
  std::map<std::string, Entry> staged_;
  // Keyed by object id rather than by path, so equal contents are held once.
  std::map<std::string, workspacegit::Blob> blobs_;
  // Separate allocations keep the addresses handed out by FreshIndexEntry stable while the vector
  // grows.
  std::vector<std::unique_ptr<Entry>> fresh_;
};

// The failure outcome of a whole request, with its empty list.
runnerproto::GitDiffsResponse RequestRefused(std::string error, std::string code) {
  runnerproto::GitDiffsResponse resp;
  resp.result.error = std::move(error);
  resp.result.error_code = std::move(code);
  resp.diffs.emplace();
  return resp;
}

// Reads everything shared once, then answers the files in request order. One file's failure is
// recorded in its own entry, while an ended context or a failed Read fails the request.
Result<runnerproto::GitDiffsResponse> GitDiffs(const base::Context& ctx, const std::string& folder,
                                               const std::vector<runnerproto::GitDiffFile>& files) {
  KV_ASSIGN_OR_RETURN(workspacegit::Repository repo, workspacegit::NewRepository(folder));
  DiffSources sources(ctx, std::move(repo));
  std::vector<std::string> paths;
  std::set<std::string> seen;
  for (const runnerproto::GitDiffFile& file : files) {
    // Invalid paths are left out silently here because the loop below reports them per file; a
    // path asked for both staged and unstaged is read once.
    if (workspacegit::ValidateEntryPath(file.path) && seen.insert(file.path).second) paths.push_back(file.path);
  }
  KV_RETURN_IF_ERROR(sources.Read(folder, paths));

  runnerproto::GitDiffsResponse resp;
  resp.diffs.emplace();
  int64_t total = 0;
  for (const runnerproto::GitDiffFile& file : files) {
    Result<GitFileDiff> diff = [&]() -> Result<GitFileDiff> {
      if (base::Status valid = workspacegit::ValidateEntryPath(file.path); !valid) {
        return Unexpected(base::Wrap(valid.error(), file.path));
      }
      KV_ASSIGN_OR_RETURN(GitFileDiff d, sources.Diff(file.path, file.staged));
      if (d.is_binary) return d;
      // Only a patch short enough to answer is kept; the rest is drained.
      KV_ASSIGN_OR_RETURN(std::string patch,
                          sources.repo().DiffPatchPrefix(ctx, file.path, file.staged, kTextLimit + 1));
      if (static_cast<int64_t>(patch.size()) <= kTextLimit) {
        for (GitHunk& hunk : GitHunks(patch)) d.hunks.push_back(std::move(hunk.info));
        // Replaces the patch from Diff with the one the hunks were taken from. An untracked file
        // has an empty patch here and so keeps its new-file patch.
        if (d.is_too_large && !patch.empty()) d.patch_text = std::move(patch);
      }
      return d;
    }();
    if (std::optional<Error> ended = ctx.Err()) return Unexpected(*ended);
    GitFileDiff answer;
    if (diff) {
      answer = std::move(*diff);
      answer.result.ok = true;
    } else {
      answer.path = file.path;
      answer.staged = file.staged;
      KV_ASSIGN_OR_RETURN(answer.result, GitFailure(ctx, diff.error()));
    }
    const auto text = static_cast<int64_t>(answer.old_text.size() + answer.new_text.size() + answer.patch_text.size());
    // The first answer passes whatever its size. Stopping at the first file that does not fit
    // keeps the list an unbroken beginning of the request, even if a later file would be small
    // enough.
    if (!resp.diffs->empty() && total + text > kAnswerBudget) {
      resp.truncated = true;
      break;
    }
    total += text;
    resp.diffs->push_back(std::move(answer));
  }
  return resp;
}

}  // namespace

// Refusals that concern the whole request come first and are returned as a response with an error
// code, not as an error; so are failures of GitDiffs that GitFailure can express.
Result<runnerproto::GitDiffsResponse> Service::Diffs(const base::Context& ctx,
                                                     const runnerproto::GitDiffsRequest& req) {
  const std::vector<runnerproto::GitDiffFile> requested = req.files.value_or(std::vector<runnerproto::GitDiffFile>{});
  if (requested.empty()) return RequestRefused("at least one path is required", "invalid_path");
  if (requested.size() > kMaxDiffFiles) {
    return RequestRefused(fmt::format("a diff read names at most {} files", kMaxDiffFiles), "too_many_paths");
  }
  std::vector<runnerproto::GitDiffFile> files;
  for (const runnerproto::GitDiffFile& file : requested) {
    // One path that cannot be normalized refuses the request. The cleaned form is what gets
    // answered, so "./t.txt" comes back as "t.txt".
    Result<std::vector<std::string>> clean = workspacegit::NormalizeMutationPaths({file.path});
    if (!clean) return RequestRefused(clean.error().Text(), GitErrorCode(clean.error()));
    files.push_back({std::move(clean->front()), file.staged});
  }
  Result<runnerproto::GitDiffsResponse> diffs = GitDiffs(ctx, req.project.workdir_hint, files);
  if (diffs) {
    diffs->result.ok = true;
    return diffs;
  }
  KV_ASSIGN_OR_RETURN(runnerproto::OperationResult failed, GitFailure(ctx, diffs.error()));
  runnerproto::GitDiffsResponse resp = RequestRefused(failed.error, failed.error_code);
  return resp;
}

}  // namespace kelvara::gitops
