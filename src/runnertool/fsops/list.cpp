/*
 * Answers a request to list a project folder, with chosen subfolders opened in place.
 * Service::List first checks the folders to expand, then opens the view and makes sure the path is
 * a folder. FolderLister then builds a tree of entries by recursion, reading one folder at a time
 * through ListDirectoryEntries. Only when the tree is complete does MarkIgnored ask Git about all
 * its paths at once. An ended context is returned as an error, while other failures become a code
 * in the response or on a single entry.
 */
#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/unicode.h"
#include "base/unicode_case.h"
#include "resources/workspacegit/repository.h"
#include "resources/workspacenames/names.h"
#include "runnertool/fsops/internal.h"
#include "runnertool/fsops/service.h"

namespace kelvara::fsops {
namespace {

using base::Unexpected;
using namespace internal;
namespace filepath = base::filepath;
using runnerproto::FileEntry;
using runnerproto::kFileEntryTypeDir;
using runnerproto::kFileEntryTypeFile;

// One folder's shown entries. `truncated` speaks of this folder alone, not of folders opened below
// it.
struct Listing {
  std::vector<FileEntry> entries;
  bool truncated = false;
};

// The folders `expand` names, cleaned; a bad element fails the listing.
base::Result<std::set<std::string, std::less<>>> ExpandedFolders(const std::vector<std::string>& expand) {
  std::set<std::string, std::less<>> folders;
  for (const std::string& element : expand) {
    const std::string_view trimmed = base::TrimSpace(element);
    if (trimmed.empty()) continue;
    if (trimmed.find('\0') != std::string_view::npos || filepath::IsAbs(trimmed)) {
      return Unexpected(ErrPathEscapesRoot());
    }
    // Cleaning does two jobs. It moves any climb to the front, so "a/../../x" becomes "../x" and
    // is refused below, and it gives the form that entry paths have, so "x/./" becomes "x" and is
    // found by FolderLister.
    std::string cleaned = filepath::Clean(trimmed);
    if (cleaned == ".." || cleaned.starts_with("../")) return Unexpected(ErrPathEscapesRoot());
    folders.insert(std::move(cleaned));
  }
  return folders;
}

// Filters, sorts and only then cuts to `bound`, so what is dropped is the end of the sorted order
// and not whatever the file system returned last.
base::Result<Listing> ListDirectoryEntries(workspacefs::ScopedFS& view, std::string_view folder, int bound) {
  std::vector<platform::DirEntry> found;
  KV_RETURN_IF_ERROR(view.ReadDir(folder, found));
  struct Kept {
    std::string key;  // the name lower-cased
    FileEntry entry;
  };
  std::vector<Kept> kept;
  kept.reserve(found.size());
  for (platform::DirEntry& d : found) {
    // Entries of the root get no "./" prefix. Their paths must equal the cleaned names in the
    // expand set.
    std::string path = folder == "." ? d.name : std::string(folder) + "/" + d.name;
    const std::string_view type = ExplorerEntryType(view, path, d.type);
    if (type.empty()) continue;
    // Hidden names are looked up by type: a file that bears a hidden folder's name is tested only
    // against the file list.
    if (type == kFileEntryTypeDir && workspacenames::HiddenDir(d.name)) continue;
    if (type == kFileEntryTypeFile && workspacenames::HiddenFile(d.name)) continue;
    FileEntry entry;
    entry.type = std::string(type);
    entry.path = std::move(path);
    entry.name = std::move(d.name);
    // A braced list is evaluated from left to right, so the key is made before the entry, and its
    // name, is moved away.
    kept.push_back({base::ToLower(entry.name), std::move(entry)});
  }
  // Folders come first, then lower-cased names. Names that differ only in case have equal keys and
  // keep the order in which they were read.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    const bool a_dir = a.entry.type == kFileEntryTypeDir;
    const bool b_dir = b.entry.type == kFileEntryTypeDir;
    if (a_dir != b_dir) return a_dir;
    return a.key < b.key;
  });
  Listing listing;
  if (kept.size() > static_cast<std::size_t>(bound)) {
    kept.resize(static_cast<std::size_t>(bound));
    listing.truncated = true;
  }
  listing.entries.reserve(kept.size());
  for (Kept& k : kept) listing.entries.push_back(std::move(k.entry));
  return listing;
}

// One per listing: opens the folders asked for and the chain links, until
// the reply holds enough entries.
class FolderLister {
 public:
  // Holds the context, view and expand set by reference, so they must outlive the lister.
  FolderLister(const base::Context& ctx, workspacefs::ScopedFS& view,
               const std::set<std::string, std::less<>>& expand, bool chains, ListBounds bounds)
      : ctx_(ctx), view_(view), expand_(expand), chains_(chains), bounds_(bounds) {}

  base::Result<Listing> List(std::string_view folder, int depth) {
    if (auto ended = ctx_.Err()) return Unexpected(*ended);
    KV_ASSIGN_OR_RETURN(Listing listing, ListDirectoryEntries(view_, folder, bounds_.folder_entries));
    // Counted after the cut and before any child is opened, so the total covers what the reply
    // holds so far.
    listed_ += static_cast<int64_t>(listing.entries.size());
    // Decided on the shown entries: a folder with one subfolder and otherwise only hidden names is
    // still a link in a chain.
    const bool chain_link = listing.entries.size() == 1 && listing.entries[0].type == kFileEntryTypeDir;
    for (FileEntry& entry : listing.entries) {
      if (entry.type != kFileEntryTypeDir) continue;
      const bool chain_step = chains_ && chain_link && depth < kMaxChainDepth;
      if (!chain_step && !expand_.contains(entry.path)) continue;
      // Tested before a folder is opened, not while it is read, so the last one opened may carry
      // the reply past the bound. Later folders stay in the listing, unopened.
      if (listed_ >= bounds_.reply_entries) continue;
      // The depth counts chain steps in a row. A folder opened only because it was named starts
      // again at 0.
      auto child = List(entry.path, chain_step ? depth + 1 : 0);
      // A subfolder that cannot be read gets the error on its own entry and its siblings go on. An
      // ended context stops the whole listing.
      if (!child) {
        if (auto ended = ctx_.Err()) return Unexpected(*ended);
        runnerproto::OperationResult failure = IsPathError(child.error())
                                                   ? OperationFromPathError(child.error())
                                                   : Failure(child.error().Text(), "read_dir_failed");
        entry.error_code = std::move(failure.error_code);
        entry.error = std::move(failure.error);
        continue;
      }
      // Tells an opened folder that is empty from one that was not opened, as both have no
      // children.
      entry.listed = true;
      entry.children = std::move(child->entries);
      entry.truncated = child->truncated;
    }
    return listing;
  }

 private:
  const base::Context& ctx_;
  workspacefs::ScopedFS& view_;
  const std::set<std::string, std::less<>>& expand_;
  const bool chains_;
  const ListBounds bounds_;
  int64_t listed_ = 0;
};

void CollectPaths(const std::vector<FileEntry>& entries, std::vector<std::string>& out) {
  for (const FileEntry& e : entries) {
    // The trailing slash tells Git that the path is a folder, which a pattern such as "out/" needs
    // to match. ApplyIgnored must build the same strings to find the answers again.
    out.push_back(e.type == kFileEntryTypeDir ? e.path + "/" : e.path);
    CollectPaths(e.children, out);
  }
}

void ApplyIgnored(std::vector<FileEntry>& entries, const std::set<std::string>& ignored) {
  for (FileEntry& e : entries) {
    e.ignored = ignored.contains(e.type == kFileEntryTypeDir ? e.path + "/" : e.path);
    ApplyIgnored(e.children, ignored);
  }
}

// Marks the entries git ignores; true when that could not be found out.
base::Result<bool> MarkIgnored(const base::Context& ctx, const logging::Logger& logger, const std::string& root,
                               std::vector<FileEntry>& entries) {
  std::vector<std::string> paths;
  CollectPaths(entries, paths);
  if (paths.empty()) return false;
  // The lambda gathers a failure to open the repository and a failed query into one result,
  // handled together below.
  auto ignored = [&]() -> base::Result<std::set<std::string>> {
    KV_ASSIGN_OR_RETURN(workspacegit::Repository repo, workspacegit::NewRepository(root));
    return repo.IgnoredAmong(ctx, paths);
  }();
  if (!ignored) {
    if (auto ended = ctx.Err()) return Unexpected(*ended);
    logger.Warn("listing could not read which entries Git ignores", {{"error", ignored.error()}});
    return true;
  }
  ApplyIgnored(entries, *ignored);
  return false;
}

}  // namespace

base::Result<runnerproto::FSListResponse> Service::List(const base::Context& ctx,
                                                        const runnerproto::FSListRequest& req) {
  runnerproto::FSListResponse resp;
  // Counts the raw elements, blanks and duplicates included, before they are cleaned.
  if (req.expand.size() > static_cast<std::size_t>(kMaxExpandedFolders)) {
    resp.result = Failure(fmt::format("a listing expands at most {} folders", kMaxExpandedFolders), "too_many_paths");
    return resp;
  }
  auto expand = ExpandedFolders(req.expand);
  if (!expand) {
    resp.result = OperationFromPathError(expand.error());
    return resp;
  }
  auto project = ProjectFiles(req.request.project.workdir_hint, req.request.path);
  if (!project) {
    resp.result = OperationFromPathError(project.error());
    return resp;
  }
  workspacefs::ScopedFS& view = *project->fs;
  auto info = view.Stat(project->rel);
  if (!info) {
    if (IsPathError(info.error())) {
      resp.result = OperationFromPathError(info.error());
    } else {
      const bool missing = base::Is(info.error(), base::ErrNotExist());
      resp.result = Failure(info.error().Text(), missing ? "not_found" : "stat_failed");
    }
    return resp;
  }
  if (!info->IsDir()) {
    resp.result = Failure("path is not a directory", "not_directory");
    return resp;
  }
  FolderLister lister(ctx, view, *expand, req.chains, list_bounds_);
  auto listing = lister.List(project->rel, 0);
  if (!listing) {
    if (auto ended = ctx.Err()) return Unexpected(*ended);
    resp.result = IsPathError(listing.error()) ? OperationFromPathError(listing.error())
                                               : Failure(listing.error().Text(), "read_dir_failed");
    return resp;
  }
  // Entry paths are relative to the view's root, so Git is asked from there and not from the
  // listed folder. An error here means that the context ended; other Git trouble only sets
  // `unknown`.
  KV_ASSIGN_OR_RETURN(bool unknown, MarkIgnored(ctx, logger_, view.Root(), listing->entries));
  resp.result.ok = true;
  resp.entries = std::move(listing->entries);
  resp.truncated = listing->truncated;
  resp.ignored_unknown = unknown;
  return resp;
}

}  // namespace kelvara::fsops
