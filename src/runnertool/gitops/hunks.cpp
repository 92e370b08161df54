// Hunks of a file's diff, and staging, unstaging or reverting the one hunk
// the user saw, found again by its header and digest.
#include "runnertool/gitops/hunks.h"

#include <memory>
#include <optional>
#include <utility>

#include "base/json_digest.h"
#include "base/strconv.h"
#include "resources/workspacegit/command_recorder.h"
#include "runnertool/gitops/internal.h"
#include "runnertool/gitops/service.h"

namespace kelvara::gitops {

using base::Result;
using base::Unexpected;
using runnerproto::GitDiffHunk;

namespace {

// Cuts the unified diff of one file into hunks and applies a single one of them to the index or
// the working tree. ApplyHunk authorises the request and picks the action before it opens the
// repository, then takes a fresh diff, which GitHunks splits and FinishHunk numbers and digests.
// The hunk whose header and digest equal the request's is applied, and the status is read
// afterwards. No diff is kept between requests, so a hunk that has changed since it was listed
// finds no match.
std::size_t CountOf(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A header number; nullopt for one that is no valid integer.
std::optional<int64_t> HeaderNumber(std::string_view digits, bool count) {
  // Git leaves out a count of 1, so "@@ -3 +3 @@" means one line on each side; a start has no
  // default.
  if (digits.empty()) return count ? std::optional<int64_t>(1) : std::nullopt;
  Result<int64_t> n = base::Atoi(digits);
  if (!n) return std::nullopt;
  return *n;
}

// The hunk of `header` and `body`; nullopt when a number overflows.
std::optional<GitHunk> FinishHunk(const std::string& file_header, const std::string& header, const std::string& body) {
  std::string old_start, old_lines, new_start, new_lines;
  if (!RE2::FullMatch(header, HunkHeaderPattern(), &old_start, &old_lines, &new_start, &new_lines)) return std::nullopt;
  const std::optional<int64_t> os = HeaderNumber(old_start, false), ol = HeaderNumber(old_lines, true),
                               ns = HeaderNumber(new_start, false), nl = HeaderNumber(new_lines, true);
  if (!os || !ol || !ns || !nl) return std::nullopt;
  GitHunk hunk;
  GitDiffHunk& info = hunk.info;
  info.header = header;
  // The digest covers the body without the header, so it stays the same when a hunk merely moves;
  // ApplyHunk therefore compares the header as well.
  info.digest = base::Sha256Hex(body);
  info.old_start = *os;
  info.old_lines = *ol;
  info.new_start = *ns;
  info.new_lines = *nl;
  int64_t old_line = *os, new_line = *ns;
  std::string_view rest = body;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    switch (line.front()) {
      case ' ':
        ++old_line;
        ++new_line;
        break;
      case '+':
        if (!info.first_change) info.first_change = runnerproto::GitDiffHunkAnchor{std::string(runnerproto::kGitDiffSideNew), new_line};
        if (!info.first_addition_line) info.first_addition_line = new_line;
        ++new_line;
        break;
      case '-':
        if (!info.first_change) info.first_change = runnerproto::GitDiffHunkAnchor{std::string(runnerproto::kGitDiffSideOld), old_line};
        ++old_line;
        break;
      default:  // "\ No newline at end of file"
        break;
    }
  }
  hunk.patch = file_header + header + "\n" + body;
  return hunk;
}

struct HunkAction {
  std::string_view area;
  std::string_view action;
  bool cached;
  bool reverse;
};
// Stage applies the patch forwards to the index, unstage backwards to the index, revert backwards
// to the working tree. A pair without a row, such as staged with revert, is refused.
constexpr HunkAction kHunkActions[] = {
    {runnerproto::kGitHunkAreaUnstaged, runnerproto::kGitHunkActionStage, true, false},
    {runnerproto::kGitHunkAreaUnstaged, runnerproto::kGitHunkActionRevert, false, true},
    {runnerproto::kGitHunkAreaStaged, runnerproto::kGitHunkActionUnstage, true, true},
};

const HunkAction* FindHunkAction(std::string_view area, std::string_view action) {
  for (const HunkAction& row : kHunkActions) {
    if (row.area == area && row.action == action) return &row;
  }
  return nullptr;
}

constexpr std::string_view kHunkChanged = "This hunk changed. Refresh the diff before trying again.";

}  // namespace

std::vector<GitHunk> GitHunks(std::string_view diff) {
  std::vector<GitHunk> hunks;
  // The added newline lets the first line match like the others. Lines inside a hunk open with a
  // space, a sign or a backslash, so a file that contains the text "diff --git " does not count as
  // a second one.
  if (CountOf("\n" + std::string(diff), "\ndiff --git ") != 1) return hunks;
  // 160000 is git's mode for a submodule. The search stops at the first hunk, as a changed line
  // ending in that number would otherwise empty the list.
  if (const std::size_t first = diff.find("\n@@"); diff.substr(0, first).find(" 160000\n") != std::string_view::npos) {
    return hunks;
  }
  std::string file_header, body;
  std::optional<std::string> header;
  auto finish = [&] {
    if (!header) return;
    if (std::optional<GitHunk> hunk = FinishHunk(file_header, *header, body)) hunks.push_back(std::move(*hunk));
  };
  while (!diff.empty()) {
    const std::size_t end = diff.find('\n');
    // The newline stays on, so that body and file_header keep the diff's exact bytes for the
    // digest and the patch.
    const std::string_view line = diff.substr(0, end == std::string_view::npos ? diff.size() : end + 1);
    diff.remove_prefix(line.size());
    const std::string_view bare = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
    if (RE2::FullMatch(bare, HunkHeaderPattern())) {
      finish();
      header = std::string(bare);
      body.clear();
    } else if (header) {
      body += line;
    } else {
      file_header += line;
    }
  }
  finish();
  return hunks;
}

Result<std::string> RequireHunkFile(const base::Context& ctx, const workspacegit::Repository& repo,
                                    const std::string& path) {
  KV_ASSIGN_OR_RETURN(std::vector<std::string> clean, workspacegit::NormalizeMutationPaths({path}));
  std::string file = std::move(clean.front());
  KV_ASSIGN_OR_RETURN(auto index, repo.IndexEntries(ctx, {file}));
  // The index is asked first, so a newly added file passes without being in HEAD; a file whose
  // deletion is staged is found by the HEAD lookup below.
  if (auto it = index.find(file); it != index.end()) {
    if (it->second.kind == workspacegit::EntryKind::kUnmerged) {
      return Unexpected(ErrUnresolvedMerge());
    }
    return file;
  }
  KV_ASSIGN_OR_RETURN(auto committed, repo.CommittedEntries(ctx, {file}));
  if (!committed.contains(file)) return Unexpected(workspacegit::ErrInvalidGitPath());
  return file;
}

Result<runnerproto::GitApplyHunkResponse> Service::ApplyHunk(const base::Context& ctx,
                                                             const runnerproto::GitApplyHunkRequest& req) {
  runnerproto::GitApplyHunkResponse resp;
  auto recorder = std::make_shared<workspacegit::CommandRecorder>();
  // Moves resp out, so nothing may use resp after this call.
  const auto finish = [&]() -> Result<runnerproto::GitApplyHunkResponse> {
    resp.commands = recorder->Records();
    return std::move(resp);
  };
  resp.result = AuthorizeWrite(req.lease ? &*req.lease : nullptr, req.scope);
  if (!resp.result.ok) return finish();
  const HunkAction* action = FindHunkAction(req.area, req.action);
  if (action == nullptr) {
    resp.result.ok = false;
    resp.result.error = "Choose stage or revert for an unstaged hunk, or unstage for a staged hunk.";
    resp.result.error_code = "invalid_hunk_action";
    return finish();
  }
  const std::string& workdir = req.project.workdir_hint;
  const std::vector<workspacegit::RepositoryOption> options = {workspacegit::WithCommandRecorder(recorder)};
  // The macros return from this lambda and not from ApplyHunk, so a failed step lands in done and
  // the commands run so far can still be reported.
  const base::Status done = [&]() -> base::Status {
    KV_ASSIGN_OR_RETURN(workspacegit::Repository repo, workspacegit::NewRepository(workdir, options));
    KV_ASSIGN_OR_RETURN(std::string path, RequireHunkFile(ctx, repo, req.path));
    KV_ASSIGN_OR_RETURN(std::string diff, repo.DiffPatch(ctx, path, action->area == runnerproto::kGitHunkAreaStaged));
    const std::vector<GitHunk> hunks = GitHunks(diff);
    const GitHunk* chosen = nullptr;
    for (const GitHunk& hunk : hunks) {
      // Two hunks can share a header, and equal changes at two places share a digest, so both are
      // compared.
      if (hunk.info.header == req.hunk_header && hunk.info.digest == req.hunk_digest) {
        chosen = &hunk;
        break;
      }
    }
    if (chosen == nullptr) {
      // The diff has text but no hunks, as for a binary file. An empty diff, for example once the
      // hunk is already staged, falls through to hunk_changed.
      if (hunks.empty() && !diff.empty()) {
        return Unexpected(workspacegit::MakeRefusal("hunk_unsupported", "This file has no text hunks to apply."));
      }
      return Unexpected(workspacegit::MakeRefusal(std::string(workspacegit::kRefusalHunkChanged), std::string(kHunkChanged)));
    }
    KV_RETURN_IF_ERROR(repo.ApplyPatch(ctx, chosen->patch, action->cached, action->reverse));
    KV_ASSIGN_OR_RETURN(resp.status, GitStatusWithRevisions(ctx, workdir, false, options));
    return base::Ok();
  }();
  if (done) {
    resp.result = runnerproto::OperationResult{};
    resp.result.ok = true;
  } else {
    resp.status = {};
    KV_ASSIGN_OR_RETURN(resp.result, GitFailure(ctx, done.error()));
  }
  return finish();
}

}  // namespace kelvara::gitops
