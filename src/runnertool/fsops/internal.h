// Steps shared by the file service's operations, and the search's scoring,
// open to this folder's tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file_system.h"
#include "resources/workspacefs/scoped_fs.h"
#include "runnerproto/fs_messages.h"
#include "runnerproto/operation_result.h"

namespace kelvara::fsops::internal {

inline constexpr int64_t kDefaultReadLimit = int64_t{1} << 20;
// A raw read sends the whole file in one message: larger files are refused.
inline constexpr int64_t kRawReadLimit = int64_t{64} << 20;
inline constexpr std::size_t kBinaryProbeBytes = 8000;
inline constexpr int kMaxExpandedFolders = 64;
inline constexpr int kMaxChainDepth = 32;
inline constexpr int kDefaultSearchLimit = 50;

const base::Error& ErrPathMissing();      // "path is required"
const base::Error& ErrPathEscapesRoot();  // "path escapes project root"

// The outcome for something that is neither a folder nor a regular file.
const runnerproto::OperationResult& NotRegularFile();
runnerproto::OperationResult Failure(std::string error, std::string code);

// An open view of the project folder and the cleaned relative path ("."
// for the folder itself).
struct ProjectView {
  std::unique_ptr<workspacefs::ScopedFS> fs;
  std::string rel;
};
base::Result<ProjectView> ProjectFiles(std::string_view root, std::string_view path);

// Where a read goes: the path shown in the answer (relative to the real
// root) and the absolute path it names.
struct ReadPath {
  std::string real_root;
  std::string shown;
  std::string abs;
};
base::Result<ReadPath> ResolveReadPath(std::string_view root, std::string_view path);

runnerproto::OperationResult OperationFromPathError(const base::Error& err);
bool IsPathError(const base::Error& err);
runnerproto::OperationResult FileOperationFailure(const base::Error& err, std::string_view code);

// "dir", "file", or "" when the entry is not shown.
std::string_view ExplorerEntryType(workspacefs::ScopedFS& view, std::string_view rel,
                                   platform::FileType type);

std::string DetectLanguage(std::string_view path);
std::string DetectMimeType(std::string_view path);

// --- search ---

struct SearchTerm {
  std::string normalized;
  std::vector<std::string> segments;
  bool has_path_separator = false;
};

struct SearchCandidate {
  std::string name;
  std::string path;
  std::string normalized;
  std::string lower_name;
  std::vector<std::string> segments;
  std::vector<std::string> folder_segments;
};

std::string NormalizeSearchPath(std::string_view path);
std::vector<std::string> SplitPathSegments(std::string_view text);
std::vector<SearchTerm> ParseFileSearchQuery(std::string_view query);
SearchCandidate BuildFileSearchCandidate(std::string_view path);

// 0 when the candidate does not match.
int64_t ScoreFileSearchCandidate(const std::vector<SearchTerm>& terms, const SearchCandidate& c);
int64_t ScorePathSearchTerm(const SearchTerm& term, const SearchCandidate& c);
int64_t ScorePlainSearchTerm(const SearchTerm& term, const SearchCandidate& c);
int64_t ScoreOrderedPathSegments(const std::vector<std::string>& candidate,
                                 const std::vector<std::string>& term);
int64_t ScorePathSubstring(std::string_view path, std::string_view term);
int64_t ScoreSegmentMatch(std::string_view segment, std::string_view term);
int64_t ScoreFuzzySubsequence(std::string_view text, std::string_view pattern);

// The best `limit` files of the view for the query; the context's error
// when it ends during the walk.
base::Result<std::vector<runnerproto::FileMatch>> SearchFiles(const base::Context& ctx,
                                                              workspacefs::ScopedFS& view,
                                                              std::string_view query, int64_t limit);

}  // namespace kelvara::fsops::internal
