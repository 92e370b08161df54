// Requests and responses of the read-only git methods: "git/status",
// "git/history", "git/commit-files" and "git/diffs".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "runnerproto/capability_lease.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/operation_result.h"
#include "runnerproto/project_ref.h"
#include "runnerproto/tristate.h"

namespace kelvara::runnerproto {

// These strings are the method names themselves; the request and response structs below do not
// carry them.
inline constexpr std::string_view kMethodGitStatus = "git/status";
inline constexpr std::string_view kMethodGitHistory = "git/history";
inline constexpr std::string_view kMethodGitCommitFiles = "git/commit-files";
inline constexpr std::string_view kMethodGitDiffs = "git/diffs";

// "git/status": the working tree's state; identity and content revisions
// only when asked for.
struct GitStatusRequest {
  ExecutionScope scope;
  ProjectRef project;
  // An unset lease drops the key instead of writing null, so a default request starts with just
  // {"scope":{},"project":{}.
  std::optional<CapabilityLease> lease;
  // Both flags are left out when false, so a plain status request carries neither key.
  bool include_identity = false;
  bool include_content_revision = false;

  // Maps JSON keys to members. The encoder writes keys in the order listed here, so moving an
  // entry changes the bytes the tests compare even though the data stays the same.
  static constexpr auto JsonFields() {
    using T = GitStatusRequest;
    return base::JsonRecord(
        "runnerproto.GitStatusRequest", base::JsonField("scope", &T::scope),
        base::JsonField("project", &T::project),
        base::JsonField("lease", &T::lease, base::kNullable),
        base::JsonField("include_identity", &T::include_identity, base::kOmitEmpty),
        base::JsonField("include_content_revision", &T::include_content_revision,
                        base::kOmitEmpty));
  }
};
// Pairs with the KV_JSON_DEFINE of the same type in git_messages.cpp; keep the two lists in step.
KV_JSON_DECLARE(GitStatusRequest);

// One changed file: its git status letter ("?" for untracked), line
// counts and, when asked for, a revision of its content.
struct GitFileEntry {
  std::string path;
  std::string status;
  // Zero counts are left out, so an untracked file can be as short as
  // {"path":"new.txt","status":"?"}. A reader cannot tell a zero count from one that was not
  // filled in.
  std::int64_t insertions = 0;
  std::int64_t deletions = 0;
  // Empty means no revision, and the key is then missing from the JSON.
  std::string content_revision;

  static constexpr auto JsonFields() {
    using T = GitFileEntry;
    return base::JsonRecord(
        "runnerproto.GitFileEntry", base::JsonField("path", &T::path),
        base::JsonField("status", &T::status),
        base::JsonField("insertions", &T::insertions, base::kOmitEmpty),
        base::JsonField("deletions", &T::deletions, base::kOmitEmpty),
        base::JsonField("content_revision", &T::content_revision, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(GitFileEntry);

// The committer identity git would use.
struct GitCommitIdentity {
  std::string name;
  std::string email;

  bool operator==(const GitCommitIdentity&) const = default;

  static constexpr auto JsonFields() {
    using T = GitCommitIdentity;
    // The record name shows up in decode errors: a string where this object belongs is reported as
    // "cannot unmarshal string into Go value of type runnerproto.GitCommitIdentity".
    return base::JsonRecord("runnerproto.GitCommitIdentity", base::JsonField("name", &T::name),
                            base::JsonField("email", &T::email));
  }
};
KV_JSON_DECLARE(GitCommitIdentity);

// The branch's upstream and how far the branch is ahead of and behind it.
struct GitUpstream {
  std::string name;
  // Written even when zero: two commits ahead and none behind gives "ahead":2,"behind":0.
  std::int64_t ahead = 0;
  std::int64_t behind = 0;

  static constexpr auto JsonFields() {
    using T = GitUpstream;
    return base::JsonRecord("runnerproto.GitUpstream", base::JsonField("name", &T::name),
                            base::JsonField("ahead", &T::ahead),
                            base::JsonField("behind", &T::behind));
  }
};
KV_JSON_DECLARE(GitUpstream);

// The working tree's state. "identity" has three states: absent when not
// asked for, null when asked but the folder is no repository or git names
// no committer, else the identity.
struct GitStatusResponse {
  // Flattened, so "ok" sits beside "is_repo". GitStageResponse flattens this whole struct in turn,
  // while GitCommitResponse nests it under "status"; a key added here therefore shows up in both
  // places and must not clash with the stage response's own "commands".
  OperationResult result;
  bool is_repo = false;
  std::string workdir_prefix;
  std::string branch;
  std::string head;
  // Starts out absent. kOmitEmpty drops the key just in that state; Tristate::Null() is still
  // written as null, which is what keeps "not asked" apart from "asked, none found".
  Tristate<GitCommitIdentity> identity;
  // Left out of the JSON when unset, not written as null.
  std::optional<GitUpstream> upstream;
  std::string merge_state;
  // Optional so that a known zero differs from no count: 0 is written as "unpushed_commits":0,
  // while nullopt drops the key.
  std::optional<std::int64_t> unpushed_commits;
  // These four totals are written even when zero, unlike the per-file counts in GitFileEntry.
  std::int64_t files_changed = 0;
  std::int64_t unique_files_changed = 0;
  std::int64_t insertions = 0;
  std::int64_t deletions = 0;
  // The three lists are null until set and [] when set but empty. A clean working tree should
  // therefore get empty vectors, not be left at the default.
  std::optional<std::vector<GitFileEntry>> staged;
  std::optional<std::vector<GitFileEntry>> unstaged;
  std::optional<std::vector<GitFileEntry>> untracked;

  static constexpr auto JsonFields() {
    using T = GitStatusResponse;
    return base::JsonRecord(
        "runnerproto.GitStatusResponse", base::JsonEmbedded(&T::result),
        base::JsonField("is_repo", &T::is_repo),
        base::JsonField("workdir_prefix", &T::workdir_prefix, base::kOmitEmpty),
        base::JsonField("branch", &T::branch, base::kOmitEmpty),
        base::JsonField("head", &T::head, base::kOmitEmpty),
        base::JsonField("identity", &T::identity, base::kOmitEmpty),
        base::JsonField("upstream", &T::upstream, base::kNullable),
        base::JsonField("merge_state", &T::merge_state, base::kOmitEmpty),
        base::JsonField("unpushed_commits", &T::unpushed_commits, base::kNullable),
        base::JsonField("files_changed", &T::files_changed),
        base::JsonField("unique_files_changed", &T::unique_files_changed),
        base::JsonField("insertions", &T::insertions), base::JsonField("deletions", &T::deletions),
        base::JsonField("staged", &T::staged), base::JsonField("unstaged", &T::unstaged),
        base::JsonField("untracked", &T::untracked));
  }
};
KV_JSON_DECLARE(GitStatusResponse);

// "git/history": one page of commits, from "cursor", at most "limit".
struct GitHistoryRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  // A number here, while GitHistoryResponse returns next_cursor as a string such as "50", so a
  // caller has to convert it before asking for the next page. Zero, the default, is left out.
  std::int64_t cursor = 0;
  // Zero is left out too, so on the wire a limit of 0 and no limit look the same.
  std::int64_t limit = 0;

  static constexpr auto JsonFields() {
    using T = GitHistoryRequest;
    return base::JsonRecord("runnerproto.GitHistoryRequest", base::JsonField("scope", &T::scope),
                            base::JsonField("project", &T::project),
                            base::JsonField("lease", &T::lease, base::kNullable),
                            base::JsonField("cursor", &T::cursor, base::kOmitEmpty),
                            base::JsonField("limit", &T::limit, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(GitHistoryRequest);

// An edge from a commit to one of its parents in the history graph.
struct GitHistoryParentEdge {
  std::string oid;
  // Lane 0 is a real lane, so it is written and not treated as empty.
  std::int64_t lane = 0;

  static constexpr auto JsonFields() {
    using T = GitHistoryParentEdge;
    return base::JsonRecord("runnerproto.GitHistoryParentEdge", base::JsonField("oid", &T::oid),
                            base::JsonField("lane", &T::lane));
  }
};
KV_JSON_DECLARE(GitHistoryParentEdge);

// One lane of the history graph as it enters or leaves a commit's row.
struct GitHistorySwimlane {
  std::string id;
  // A number, not a color name; 0 is written like the others.
  std::int64_t color = 0;
  // Appears in the JSON only when true.
  bool is_stash = false;

  static constexpr auto JsonFields() {
    using T = GitHistorySwimlane;
    return base::JsonRecord("runnerproto.GitHistorySwimlane", base::JsonField("id", &T::id),
                            base::JsonField("color", &T::color),
                            base::JsonField("is_stash", &T::is_stash, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(GitHistorySwimlane);

// A branch or tag pointing at a commit.
struct GitHistoryRef {
  std::string name;
  // Plain text such as "branch"; decoding accepts other strings as well, so readers need to cope
  // with kinds they do not know.
  std::string kind;

  static constexpr auto JsonFields() {
    using T = GitHistoryRef;
    return base::JsonRecord("runnerproto.GitHistoryRef", base::JsonField("name", &T::name),
                            base::JsonField("kind", &T::kind));
  }
};
KV_JSON_DECLARE(GitHistoryRef);

// One commit of the history with its place in the graph.
struct GitHistoryCommit {
  std::string oid;
  std::string short_oid;
  // Just the parent ids; `parents` pairs ids with lanes. A commit with the one parent b2 in lane 0
  // has ["b2"] here and [{"oid":"b2","lane":0}] there. Nothing in this struct checks that the two
  // agree, so fill them together.
  std::optional<std::vector<std::string>> parent_oids;
  std::int64_t lane = 0;
  std::optional<std::vector<GitHistoryParentEdge>> parents;
  // Like the two parent lists, both swimlane lists are null until set and [] when set but empty,
  // so the keys are there in either case.
  std::optional<std::vector<GitHistorySwimlane>> input_swimlanes;
  std::optional<std::vector<GitHistorySwimlane>> output_swimlanes;
  std::string summary;
  std::string author_name;
  std::string author_email;
  // Kept as text, so decoding does not check that it is a valid time, and it is written back
  // exactly as it was read.
  std::string authored_at;
  // A plain vector with kOmitEmpty: a commit without refs has no "refs" key at all, unlike the
  // optional lists above.
  std::vector<GitHistoryRef> refs;
  // Zero counts are left out one by one, so a commit may carry "files_changed":2 and neither of
  // the other two.
  std::int64_t files_changed = 0;
  std::int64_t insertions = 0;
  std::int64_t deletions = 0;

  static constexpr auto JsonFields() {
    using T = GitHistoryCommit;
    return base::JsonRecord(
        "runnerproto.GitHistoryCommit", base::JsonField("oid", &T::oid),
        base::JsonField("short_oid", &T::short_oid),
        base::JsonField("parent_oids", &T::parent_oids), base::JsonField("lane", &T::lane),
        base::JsonField("parents", &T::parents),
        base::JsonField("input_swimlanes", &T::input_swimlanes),
        base::JsonField("output_swimlanes", &T::output_swimlanes),
        base::JsonField("summary", &T::summary), base::JsonField("author_name", &T::author_name),
        base::JsonField("author_email", &T::author_email),
        base::JsonField("authored_at", &T::authored_at),
        base::JsonField("refs", &T::refs, base::kOmitEmpty),
        base::JsonField("files_changed", &T::files_changed, base::kOmitEmpty),
        base::JsonField("insertions", &T::insertions, base::kOmitEmpty),
        base::JsonField("deletions", &T::deletions, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(GitHistoryCommit);

// One page of history; "next_cursor" continues it when "has_more".
struct GitHistoryResponse {
  OperationResult result;
  bool is_repo = false;
  std::string branch;
  // Null until set; a page without commits is [] only if the vector was put in place.
  std::optional<std::vector<GitHistoryCommit>> commits;
  bool has_more = false;
  // Left out when empty, so test "has_more" to see whether to go on.
  std::string next_cursor;

  static constexpr auto JsonFields() {
    using T = GitHistoryResponse;
    return base::JsonRecord("runnerproto.GitHistoryResponse", base::JsonEmbedded(&T::result),
                            base::JsonField("is_repo", &T::is_repo),
                            base::JsonField("branch", &T::branch, base::kOmitEmpty),
                            base::JsonField("commits", &T::commits),
                            base::JsonField("has_more", &T::has_more),
                            base::JsonField("next_cursor", &T::next_cursor, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(GitHistoryResponse);

// "git/commit-files": the files one commit changed.
struct GitCommitFilesRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  // Written even when empty, in contrast to "oid" in the response, which is then dropped.
  std::string oid;

  static constexpr auto JsonFields() {
    using T = GitCommitFilesRequest;
    return base::JsonRecord(
        "runnerproto.GitCommitFilesRequest", base::JsonField("scope", &T::scope),
        base::JsonField("project", &T::project),
        base::JsonField("lease", &T::lease, base::kNullable), base::JsonField("oid", &T::oid));
  }
};
KV_JSON_DECLARE(GitCommitFilesRequest);

// One file changed by a commit.
struct GitHistoryCommitFile {
  std::string path;
  std::string status;
  std::int64_t insertions = 0;
  std::int64_t deletions = 0;

  static constexpr auto JsonFields() {
    using T = GitHistoryCommitFile;
    return base::JsonRecord("runnerproto.GitHistoryCommitFile", base::JsonField("path", &T::path),
                            base::JsonField("status", &T::status),
                            base::JsonField("insertions", &T::insertions, base::kOmitEmpty),
                            base::JsonField("deletions", &T::deletions, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(GitHistoryCommitFile);

// A commit's files and its full message.
struct GitCommitFilesResponse {
  OperationResult result;
  bool is_repo = false;
  std::string oid;
  // Null until set, so a default response reads "files":null.
  std::optional<std::vector<GitHistoryCommitFile>> files;
  // Optional because a commit message can be empty: "" is written as "message":"", while nullopt
  // drops the key.
  std::optional<std::string> message;

  static constexpr auto JsonFields() {
    using T = GitCommitFilesResponse;
    return base::JsonRecord("runnerproto.GitCommitFilesResponse", base::JsonEmbedded(&T::result),
                            base::JsonField("is_repo", &T::is_repo),
                            base::JsonField("oid", &T::oid, base::kOmitEmpty),
                            base::JsonField("files", &T::files),
                            base::JsonField("message", &T::message, base::kNullable));
  }
};
KV_JSON_DECLARE(GitCommitFilesResponse);

// One file whose diff is asked for, staged or not.
struct GitDiffFile {
  std::string path;
  // False is left out, so {"path":"a.txt"} alone asks for the unstaged diff.
  bool staged = false;

  static constexpr auto JsonFields() {
    using T = GitDiffFile;
    return base::JsonRecord("runnerproto.GitDiffFile", base::JsonField("path", &T::path),
                            base::JsonField("staged", &T::staged, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(GitDiffFile);

// "git/diffs": the diffs of the listed files.
struct GitDiffsRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  // The one list of the request; left unset it goes out as null, not as [].
  std::optional<std::vector<GitDiffFile>> files;

  static constexpr auto JsonFields() {
    using T = GitDiffsRequest;
    return base::JsonRecord("runnerproto.GitDiffsRequest", base::JsonField("scope", &T::scope),
                            base::JsonField("project", &T::project),
                            base::JsonField("lease", &T::lease, base::kNullable),
                            base::JsonField("files", &T::files));
  }
};
KV_JSON_DECLARE(GitDiffsRequest);

// Sides of a hunk anchor.
inline constexpr std::string_view kGitDiffSideOld = "old";
// GitDiffHunkAnchor::side is a plain string, so decoding does not limit it to these two values.
inline constexpr std::string_view kGitDiffSideNew = "new";

// The first changed line of a hunk: its side ("old" or "new") and line.
struct GitDiffHunkAnchor {
  std::string side;
  std::int64_t line = 0;

  static constexpr auto JsonFields() {
    using T = GitDiffHunkAnchor;
    return base::JsonRecord("runnerproto.GitDiffHunkAnchor", base::JsonField("side", &T::side),
                            base::JsonField("line", &T::line));
  }
};
KV_JSON_DECLARE(GitDiffHunkAnchor);

// One hunk of a file diff. "digest" identifies it for "git/apply-hunk".
struct GitDiffHunk {
  std::string header;
  std::string digest;
  // Start and length on each side, as in the hunk header. "@@ -9,0 +10 @@" gives 9 and 0 for the
  // old side, 10 and 1 for the new one, because a missing length in a header means 1. A pure
  // addition thus has old_lines 0.
  std::int64_t old_start = 0;
  std::int64_t old_lines = 0;
  std::int64_t new_start = 0;
  std::int64_t new_lines = 0;
  // Left out when unset, so check it before reading the side or line.
  std::optional<GitDiffHunkAnchor> first_change;
  // Optional, so a stored 0 is still written and stays distinct from no value, which drops the
  // key.
  std::optional<std::int64_t> first_addition_line;

  static constexpr auto JsonFields() {
    using T = GitDiffHunk;
    return base::JsonRecord(
        "runnerproto.GitDiffHunk", base::JsonField("header", &T::header),
        base::JsonField("digest", &T::digest), base::JsonField("old_start", &T::old_start),
        base::JsonField("old_lines", &T::old_lines), base::JsonField("new_start", &T::new_start),
        base::JsonField("new_lines", &T::new_lines),
        base::JsonField("first_change", &T::first_change, base::kNullable),
        base::JsonField("first_addition_line", &T::first_addition_line, base::kNullable));
  }
};
KV_JSON_DECLARE(GitDiffHunk);

// The diff of one file, with its own outcome.
struct GitFileDiff {
  // Separate from the result in GitDiffsResponse: the whole answer can be ok while one file in it
  // reports, say, "too large". Check both.
  OperationResult result;
  std::string path;
  // The request may list one path both staged and unstaged; this flag tells the two diffs apart.
  bool staged = false;
  // Both texts are written even when empty, so a failed or binary file still carries "old_text":""
  // and "new_text":"".
  std::string old_text;
  std::string new_text;
  bool is_binary = false;
  // Written only when true, whereas "is_binary" is there in either case.
  bool is_too_large = false;
  std::string patch_text;
  // No hunks means no "hunks" key; the list is not written as null or [].
  std::vector<GitDiffHunk> hunks;

  static constexpr auto JsonFields() {
    using T = GitFileDiff;
    return base::JsonRecord(
        "runnerproto.GitFileDiff", base::JsonEmbedded(&T::result),
        base::JsonField("path", &T::path), base::JsonField("staged", &T::staged, base::kOmitEmpty),
        base::JsonField("old_text", &T::old_text), base::JsonField("new_text", &T::new_text),
        base::JsonField("is_binary", &T::is_binary),
        base::JsonField("is_too_large", &T::is_too_large, base::kOmitEmpty),
        base::JsonField("patch_text", &T::patch_text, base::kOmitEmpty),
        base::JsonField("hunks", &T::hunks, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(GitFileDiff);

// The answer of "git/diffs".
struct GitDiffsResponse {
  OperationResult result;
  // Null until set, like the other optional lists without a flag.
  std::optional<std::vector<GitFileDiff>> diffs;
  // Appears only when true, so a missing key means the answer was not cut short.
  bool truncated = false;

  static constexpr auto JsonFields() {
    using T = GitDiffsResponse;
    return base::JsonRecord("runnerproto.GitDiffsResponse", base::JsonEmbedded(&T::result),
                            base::JsonField("diffs", &T::diffs),
                            base::JsonField("truncated", &T::truncated, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(GitDiffsResponse);

}  // namespace kelvara::runnerproto
