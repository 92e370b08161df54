// Requests and responses of the workspace file methods ("fs/stat",
// "fs/list", "fs/read", "fs/raw/read", "fs/write", "fs/search").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "runnerproto/capability_lease.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/operation_result.h"
#include "runnerproto/project_ref.h"
#include "runnerproto/wire_numbers.h"

namespace kelvara::runnerproto {

inline constexpr std::string_view kMethodFSStat = "fs/stat";
inline constexpr std::string_view kMethodFSList = "fs/list";
inline constexpr std::string_view kMethodFSRead = "fs/read";
inline constexpr std::string_view kMethodFSRawRead = "fs/raw/read";
inline constexpr std::string_view kMethodFSWrite = "fs/write";
inline constexpr std::string_view kMethodFSSearch = "fs/search";

// Entry types of listings and search matches.
inline constexpr std::string_view kFileEntryTypeFile = "file";
inline constexpr std::string_view kFileEntryTypeDir = "dir";

// The "permission_mode" that lets the runner ask the user when no lease
// came with a write.
inline constexpr std::string_view kPermissionModeAsk = "ask";

// What every file request starts with: the scope, the project, the
// engine's grant (if any) and a path relative to the project's working
// folder. Embedded (flattened) in each file request.
struct FSOperationRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  std::string path;

  static constexpr auto JsonFields() {
    using T = FSOperationRequest;
    return base::JsonRecord("runnerproto.FSOperationRequest", base::JsonField("scope", &T::scope),
                            base::JsonField("project", &T::project),
                            base::JsonField("lease", &T::lease, base::kNullable),
                            base::JsonField("path", &T::path, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(FSOperationRequest);

// "fs/stat": facts about one path.
struct FSStatRequest {
  FSOperationRequest request;

  static constexpr auto JsonFields() {
    using T = FSStatRequest;
    return base::JsonRecord("runnerproto.FSStatRequest", base::JsonEmbedded(&T::request));
  }
};
KV_JSON_DECLARE(FSStatRequest);

// What "fs/stat" found. A missing path still carries "mod_time" (the zero
// time).
struct FSStatResponse {
  OperationResult result;
  std::string path;
  bool exists = false;
  bool is_dir = false;
  WireInt64 size;
  base::Time mod_time;
  std::string mime_type;
  std::string language;
  bool can_read = false;
  bool can_write = false;
  bool path_in_root = false;

  static constexpr auto JsonFields() {
    using T = FSStatResponse;
    return base::JsonRecord(
        "runnerproto.FSStatResponse", base::JsonEmbedded(&T::result),
        base::JsonField("path", &T::path, base::kOmitEmpty), base::JsonField("exists", &T::exists),
        base::JsonField("is_dir", &T::is_dir), base::JsonField("size", &T::size, base::kOmitEmpty),
        base::JsonField("mod_time", &T::mod_time),
        base::JsonField("mime_type", &T::mime_type, base::kOmitEmpty),
        base::JsonField("language", &T::language, base::kOmitEmpty),
        base::JsonField("can_read", &T::can_read), base::JsonField("can_write", &T::can_write),
        base::JsonField("path_in_root", &T::path_in_root));
  }
};
KV_JSON_DECLARE(FSStatResponse);

// "fs/list": a folder's entries, and those of the sub-folders in "expand".
struct FSListRequest {
  FSOperationRequest request;
  std::vector<std::string> expand;
  bool chains = false;

  static constexpr auto JsonFields() {
    using T = FSListRequest;
    return base::JsonRecord("runnerproto.FSListRequest", base::JsonEmbedded(&T::request),
                            base::JsonField("expand", &T::expand, base::kOmitEmpty),
                            base::JsonField("chains", &T::chains, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(FSListRequest);

// One entry of a listing; an expanded folder carries its own entries.
struct FileEntry {
  std::string name;
  std::string path;
  std::string type;  // "file" or "dir"
  std::vector<FileEntry> children;
  bool listed = false;
  bool ignored = false;
  bool truncated = false;
  std::string error_code;
  std::string error;

  static constexpr auto JsonFields() {
    using T = FileEntry;
    return base::JsonRecord("runnerproto.FileEntry", base::JsonField("name", &T::name),
                            base::JsonField("path", &T::path), base::JsonField("type", &T::type),
                            base::JsonField("children", &T::children, base::kOmitEmpty),
                            base::JsonField("listed", &T::listed, base::kOmitEmpty),
                            base::JsonField("ignored", &T::ignored, base::kOmitEmpty),
                            base::JsonField("truncated", &T::truncated, base::kOmitEmpty),
                            base::JsonField("error_code", &T::error_code, base::kOmitEmpty),
                            base::JsonField("error", &T::error, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(FileEntry);

// The answer of "fs/list".
struct FSListResponse {
  OperationResult result;
  std::optional<std::vector<FileEntry>> entries;
  bool truncated = false;
  bool ignored_unknown = false;

  static constexpr auto JsonFields() {
    using T = FSListResponse;
    return base::JsonRecord(
        "runnerproto.FSListResponse", base::JsonEmbedded(&T::result),
        base::JsonField("entries", &T::entries),
        base::JsonField("truncated", &T::truncated, base::kOmitEmpty),
        base::JsonField("ignored_unknown", &T::ignored_unknown, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(FSListResponse);

// "fs/read": a file's text, up to "max_size_bytes" when given.
struct FSReadRequest {
  FSOperationRequest request;
  WireInt64 max_size_bytes;

  static constexpr auto JsonFields() {
    using T = FSReadRequest;
    return base::JsonRecord(
        "runnerproto.FSReadRequest", base::JsonEmbedded(&T::request),
        base::JsonField("max_size_bytes", &T::max_size_bytes, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(FSReadRequest);

// A file as text: its content (left out for binary or empty files), its
// language, size, whether it is binary, and its media type.
struct FSReadResponse {
  OperationResult result;
  std::string path;
  std::string content;
  std::string language;
  WireInt64 size;
  bool binary = false;
  std::string mime_type;

  static constexpr auto JsonFields() {
    using T = FSReadResponse;
    return base::JsonRecord(
        "runnerproto.FSReadResponse", base::JsonEmbedded(&T::result),
        base::JsonField("path", &T::path),
        base::JsonField("content", &T::content, base::kOmitEmpty),
        base::JsonField("language", &T::language), base::JsonField("size", &T::size),
        base::JsonField("binary", &T::binary), base::JsonField("mime_type", &T::mime_type));
  }
};
KV_JSON_DECLARE(FSReadResponse);

// "fs/raw/read": a file's bytes.
struct FSRawReadRequest {
  FSOperationRequest request;

  static constexpr auto JsonFields() {
    using T = FSRawReadRequest;
    return base::JsonRecord("runnerproto.FSRawReadRequest", base::JsonEmbedded(&T::request));
  }
};
KV_JSON_DECLARE(FSRawReadRequest);

// A file's bytes (base64 on the wire), size, media type and modification
// time.
struct FSRawReadResponse {
  OperationResult result;
  std::string path;
  std::vector<std::uint8_t> content;
  WireInt64 size;
  std::string mime_type;
  base::Time mod_time;

  static constexpr auto JsonFields() {
    using T = FSRawReadResponse;
    return base::JsonRecord("runnerproto.FSRawReadResponse", base::JsonEmbedded(&T::result),
                            base::JsonField("path", &T::path),
                            base::JsonField("content", &T::content, base::kOmitEmpty),
                            base::JsonField("size", &T::size),
                            base::JsonField("mime_type", &T::mime_type),
                            base::JsonField("mod_time", &T::mod_time));
  }
};
KV_JSON_DECLARE(FSRawReadResponse);

// "fs/write": replaces a file's text. "permission_mode" "ask" lets the
// runner ask the user when no lease came.
struct FSWriteRequest {
  FSOperationRequest request;
  std::string content;
  WireInt64 max_size_bytes;
  std::string permission_mode;

  static constexpr auto JsonFields() {
    using T = FSWriteRequest;
    return base::JsonRecord(
        "runnerproto.FSWriteRequest", base::JsonEmbedded(&T::request),
        base::JsonField("content", &T::content),
        base::JsonField("max_size_bytes", &T::max_size_bytes, base::kOmitEmpty),
        base::JsonField("permission_mode", &T::permission_mode, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(FSWriteRequest);

// The file as written: exactly the keys of an FSReadResponse.
struct FSWriteResponse {
  FSReadResponse file;

  static constexpr auto JsonFields() {
    using T = FSWriteResponse;
    return base::JsonRecord("runnerproto.FSWriteResponse", base::JsonEmbedded(&T::file));
  }
};
KV_JSON_DECLARE(FSWriteResponse);

// "fs/search": paths matching a query, at most "limit" when given.
struct FSSearchRequest {
  FSOperationRequest request;
  std::string query;
  std::int64_t limit = 0;

  static constexpr auto JsonFields() {
    using T = FSSearchRequest;
    return base::JsonRecord("runnerproto.FSSearchRequest", base::JsonEmbedded(&T::request),
                            base::JsonField("query", &T::query),
                            base::JsonField("limit", &T::limit, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(FSSearchRequest);

// One search match.
struct FileMatch {
  std::string name;
  std::string path;
  std::string type;  // "file" or "dir"

  static constexpr auto JsonFields() {
    using T = FileMatch;
    return base::JsonRecord("runnerproto.FileMatch", base::JsonField("name", &T::name),
                            base::JsonField("path", &T::path), base::JsonField("type", &T::type));
  }
};
KV_JSON_DECLARE(FileMatch);

// The answer of "fs/search".
struct FSSearchResponse {
  OperationResult result;
  std::optional<std::vector<FileMatch>> results;

  static constexpr auto JsonFields() {
    using T = FSSearchResponse;
    return base::JsonRecord("runnerproto.FSSearchResponse", base::JsonEmbedded(&T::result),
                            base::JsonField("results", &T::results));
  }
};
KV_JSON_DECLARE(FSSearchResponse);

}  // namespace kelvara::runnerproto
