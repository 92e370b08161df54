// list_files and search_files: read-only, so neither takes the file
// mutation queue.
#include <re2/re2.h>

#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/filepath_match.h"
#include "mcp/tools/handlers.h"
#include "mcp/tools/tool_input.h"

namespace kelvara::tools {
namespace {

// A flat listing stops quietly at this many entries, while a recursive one fails on the next file.
constexpr std::size_t kMaxListedFiles = 1000;
constexpr int64_t kDefaultMatches = 100;
constexpr int64_t kMaxMatches = 1000;
// Counted in bytes, without the "..." that marks a cut.
constexpr std::size_t kMaxMatchContent = 200;

// With all fields left out, this lists everything directly inside ".".
struct ListFilesInput {
  std::string path;
  std::string pattern;
  bool recursive = false;

  static constexpr auto JsonFields() {
    using T = ListFilesInput;
    return base::JsonRecord("tools.ListFilesInput", base::JsonField("path", &T::path),
                            base::JsonField("pattern", &T::pattern),
                            base::JsonField("recursive", &T::recursive));
  }
};
KV_JSON_DECLARE(ListFilesInput);
KV_JSON_DEFINE(ListFilesInput);

// Only `pattern` is required. A `max_results` of zero or less stands for the default.
struct SearchFilesInput {
  std::string pattern;
  std::string path;
  std::string file_pattern;
  int64_t max_results = 0;

  static constexpr auto JsonFields() {
    using T = SearchFilesInput;
    return base::JsonRecord("tools.SearchFilesInput", base::JsonField("pattern", &T::pattern),
                            base::JsonField("path", &T::path),
                            base::JsonField("file_pattern", &T::file_pattern),
                            base::JsonField("max_results", &T::max_results));
  }
};
KV_JSON_DECLARE(SearchFilesInput);
KV_JSON_DEFINE(SearchFilesInput);

struct SearchMatch {
  std::string file;
  int64_t line = 0;
  std::string content;
};

// "invalid glob pattern" unless the pattern is empty or well formed.
base::Status CheckGlob(std::string_view pattern) {
  // The name "test" is arbitrary: whether it matches is ignored, and only an error from Match
  // counts.
  if (!pattern.empty() && !base::filepath::Match(pattern, "test")) {
    return base::Unexpected("invalid glob pattern");
  }
  return base::Ok();
}

// An empty pattern matches everything; a pattern was checked before use.
bool NameMatches(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return true;
  auto matched = base::filepath::Match(pattern, name);
  // An error counts as no match.
  return matched && *matched;
}

// The view and the checked folder (absolute, and relative to the root for
// a walk) of one list or search call.
struct Folder {
  // Has to be closed by whoever holds the Folder; ListFiles and SearchFiles both do so once their
  // work is done.
  std::unique_ptr<workspacefs::ScopedFS> view;
  std::string abs;
  std::string walk_start;
};

// On failure the caller gets no Folder to close, so a view that was already opened is closed here.
// If no path relative to the root can be formed, the walk starts from the absolute one.
base::Result<Folder> OpenFolder(const PathValidator& validator, std::string_view path) {
  Folder folder;
  KV_ASSIGN_OR_RETURN(folder.view, validator.Files());
  auto abs = validator.ValidateDirectory(*folder.view, path.empty() ? "." : path);
  if (!abs) {
    (void)folder.view->Close();
    return base::Unexpected(abs.error());
  }
  folder.abs = std::move(*abs);
  auto rel = base::filepath::Rel(folder.view->Root(), folder.abs);
  folder.walk_start = rel ? *rel : folder.abs;
  return folder;
}

// Looks at one level and applies the pattern to folders as well as files; folders are shown with a
// trailing slash. The limit counts matching entries, not the ones passed over.
base::Result<std::vector<std::string>> ListFlat(const PathValidator& validator, Folder& folder,
                                                const std::string& pattern) {
  std::vector<platform::DirEntry> entries;
  if (auto read = folder.view->ReadDir(folder.abs, entries); !read) {
    return base::Unexpected(MapWorkspaceFSError(read.error()));
  }
  std::vector<std::string> listed;
  for (const platform::DirEntry& entry : entries) {
    if (listed.size() >= kMaxListedFiles) break;
    if (!NameMatches(pattern, entry.name)) continue;
    std::string shown = validator.RelativePath(base::filepath::Join({folder.abs, entry.name}));
    if (entry.type == platform::FileType::kDirectory) shown += '/';
    listed.push_back(std::move(shown));
  }
  return listed;
}

// Unlike ListFlat, this reports no folders, and the pattern is compared with the last path element
// only.
base::Result<std::vector<std::string>> ListRecursive(const base::Context& ctx, Folder& folder,
                                                     const std::string& pattern) {
  std::vector<std::string> listed;
  std::size_t counted = 0;
  auto walked = folder.view->WalkDir(
      folder.walk_start,
      [&](std::string_view path, const platform::DirEntry* entry,
          const base::Error* err) -> base::Status {
        // Returning Ok for an entry that could not be read lets the walk carry on with the others.
        if (err != nullptr || entry == nullptr) return base::Ok();
        if (auto done = ctx.Err()) return base::Unexpected(*done);
        if (entry->type == platform::FileType::kDirectory) return base::Ok();
        if (!NameMatches(pattern, base::filepath::Base(path))) return base::Ok();
        // The 1,001st matching file turns the whole call into an error, and the names gathered so
        // far are discarded.
        if (++counted > kMaxListedFiles) {
          return base::Unexpected("result limit exceeded (" + std::to_string(kMaxListedFiles) +
                                  " files)");
        }
        listed.emplace_back(path);
        return base::Ok();
      });
  if (!walked) return base::Unexpected(MapWorkspaceFSError(walked.error()));
  return listed;
}

base::Result<mcp::ToolResult> ListFiles(const PathValidator& validator, const base::Context& ctx,
                                        std::string_view arguments) {
  KV_ASSIGN_OR_RETURN(ListFilesInput input, DecodeInput<ListFilesInput>(arguments));
  KV_ASSIGN_OR_RETURN(Folder folder, OpenFolder(validator, input.path));
  // Wrapped in a lambda so that an early return, such as for a bad glob, still reaches the Close
  // below.
  auto listed = [&]() -> base::Result<std::vector<std::string>> {
    KV_RETURN_IF_ERROR(CheckGlob(input.pattern));
    return input.recursive ? ListRecursive(ctx, folder, input.pattern)
                           : ListFlat(validator, folder, input.pattern);
  }();
  (void)folder.view->Close();
  if (!listed) return base::Unexpected(listed.error());
  if (listed->empty()) return mcp::NewTextResult("(no files found)");
  std::string text;
  for (const std::string& path : *listed) {
    if (!text.empty()) text += '\n';
    text += path;
  }
  return mcp::NewTextResult(std::move(text));
}

// The matching lines of one file, at most `allowed`; any failure (not a
// regular file, too large, a line too long, a read error) is an error.
base::Result<std::vector<SearchMatch>> SearchFile(const base::Context& ctx,
                                                  workspacefs::ScopedFS& view,
                                                  const std::string& path, const RE2& re,
                                                  int64_t allowed) {
  KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> opened, view.Open(path));
  std::shared_ptr<platform::File> file = std::move(opened);
  // The lambda's scope ends the guard and the reader before the file is closed, on success and on
  // failure alike.
  auto matches = [&]() -> base::Result<std::vector<SearchMatch>> {
    auto info = file->Stat();
    if (!info || info->size > kMaxFileBytes) return base::Unexpected("file exceeds size limit");
    CloseOnDone guard(ctx, file);
    LineReader reader(*file);
    std::vector<SearchMatch> found;
    std::string line;
    // Reading stops as soon as `allowed` matches are found. `number` starts at 1 and also advances
    // over lines that do not match, so it stays the true line number.
    for (int64_t number = 1; static_cast<int64_t>(found.size()) < allowed; ++number) {
      KV_ASSIGN_OR_RETURN(bool more, reader.Next(line));
      if (!more) break;
      if (!RE2::PartialMatch(line, re)) continue;
      // The pattern has already been tested on the full line, so a match beyond byte 200 still
      // counts even though the shown text ends before it.
      if (line.size() > kMaxMatchContent) line = line.substr(0, kMaxMatchContent) + "...";
      found.push_back({path, number, line});
    }
    return found;
  }();
  (void)file->Close();
  return matches;
}

base::Result<std::string> SearchFolder(const base::Context& ctx, Folder& folder, const RE2& re,
                                       const std::string& file_pattern, int64_t limit) {
  std::vector<SearchMatch> matches;
  auto walked = folder.view->WalkDir(
      folder.walk_start,
      [&](std::string_view path, const platform::DirEntry* entry,
          const base::Error* err) -> base::Status {
        if (err != nullptr || entry == nullptr) return base::Ok();
        if (auto done = ctx.Err()) return base::Unexpected(*done);
        if (entry->type == platform::FileType::kDirectory) return base::Ok();
        if (!NameMatches(file_pattern, base::filepath::Base(path))) return base::Ok();
        // Stays at least 1, because the walk is stopped once the limit is reached. With a limit of
        // 100 and 97 matches so far, the next file may add three.
        const int64_t allowed = limit - static_cast<int64_t>(matches.size());
        auto found = SearchFile(ctx, *folder.view, std::string(path), re, allowed);
        // A file that fails is passed over without ending the search, and matches found in it
        // before the failure are lost too.
        if (found) matches.insert(matches.end(), found->begin(), found->end());
        if (static_cast<int64_t>(matches.size()) >= limit) {
          // Ends the walk early; the test of `walked` below relies on this not coming back as a
          // failure.
          return base::Unexpected(workspacefs::ErrSkipAll());
        }
        return base::Ok();
      });
  // A cancellation during a file read looks like one more failed file and is passed over above.
  // Asking again here keeps a partial result from being returned as a complete one.
  if (auto done = ctx.Err()) return base::Unexpected(*done);
  if (!walked) return base::Unexpected(MapWorkspaceFSError(walked.error()));
  if (matches.empty()) return std::string("No matches found");
  std::string text;
  for (const SearchMatch& m : matches) {
    text += m.file + ":" + std::to_string(m.line) + ": " + m.content + "\n";
  }
  // The note also appears when the folder holds exactly `limit` matches.
  if (static_cast<int64_t>(matches.size()) >= limit) {
    text += "\n(showing first " + std::to_string(limit) + " matches)";
  }
  return text;
}

base::Result<mcp::ToolResult> SearchFiles(const PathValidator& validator, const base::Context& ctx,
                                          std::string_view arguments) {
  KV_ASSIGN_OR_RETURN(SearchFilesInput input, DecodeInput<SearchFilesInput>(arguments));
  if (input.pattern.empty()) return base::Unexpected("pattern is required");
  RE2::Options options;
  // RE2 would otherwise log each malformed pattern; the caller gets the error as a result instead.
  options.set_log_errors(false);
  RE2 re(input.pattern, options);
  // Tested before the folder is opened, so nothing needs closing on this return.
  if (!re.ok()) return base::Unexpected("invalid regex pattern");
  KV_ASSIGN_OR_RETURN(Folder folder, OpenFolder(validator, input.path));
  auto text = [&]() -> base::Result<std::string> {
    KV_RETURN_IF_ERROR(CheckGlob(input.file_pattern));
    int64_t limit = input.max_results;
    // 0 becomes 100, 5000 becomes 1000, and values from 1 to 1000 are kept.
    if (limit <= 0) limit = kDefaultMatches;
    if (limit > kMaxMatches) limit = kMaxMatches;
    return SearchFolder(ctx, folder, re, input.file_pattern, limit);
  }();
  (void)folder.view->Close();
  if (!text) return base::Unexpected(text.error());
  return mcp::NewTextResult(std::move(*text));
}

}  // namespace

// The handler captures its own shared_ptr, so the validator lives at least as long as the handler.
mcp::ToolHandler ListFilesHandler(std::shared_ptr<const PathValidator> validator) {
  return [validator](const base::Context& ctx, std::string_view arguments) {
    return ListFiles(*validator, ctx, arguments);
  };
}

mcp::ToolHandler SearchFilesHandler(std::shared_ptr<const PathValidator> validator) {
  return [validator](const base::Context& ctx, std::string_view arguments) {
    return SearchFiles(*validator, ctx, arguments);
  };
}

}  // namespace kelvara::tools
