// File-system watches: "watch/start", "watch/stop" and the runner's
// "workspace/changed" notifications.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/go_type_name.h"
#include "base/json.h"
#include "runnerproto/execution_scope.h"

namespace kelvara::runnerproto {

inline constexpr std::string_view kMethodWatchStart = "watch/start";
inline constexpr std::string_view kMethodWatchStop = "watch/stop";
inline constexpr std::string_view kMethodWorkspaceChanged = "workspace/changed";

// Kinds of change.
inline constexpr std::string_view kWorkspaceChangeAdded = "added";
inline constexpr std::string_view kWorkspaceChangeUpdated = "updated";
inline constexpr std::string_view kWorkspaceChangeDeleted = "deleted";

// "watch/start": watch `path` under the engine-chosen id `watch_id`.
struct WatchStartRequest {
  std::string watch_id;
  std::string path;
  ExecutionScope scope;

  static constexpr auto JsonFields() {
    using T = WatchStartRequest;
    return base::JsonRecord("runnerproto.WatchStartRequest",
                            base::JsonField("watch_id", &T::watch_id),
                            base::JsonField("path", &T::path), base::JsonField("scope", &T::scope));
  }
};
KV_JSON_DECLARE(WatchStartRequest);

// Whether the watch started, and why not.
struct WatchStartResponse {
  bool started = false;
  std::string error;

  static constexpr auto JsonFields() {
    using T = WatchStartResponse;
    return base::JsonRecord("runnerproto.WatchStartResponse",
                            base::JsonField("started", &T::started),
                            base::JsonField("error", &T::error, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(WatchStartResponse);

// "watch/stop": end the watch `watch_id`.
struct WatchStopRequest {
  std::string watch_id;

  static constexpr auto JsonFields() {
    using T = WatchStopRequest;
    return base::JsonRecord("runnerproto.WatchStopRequest",
                            base::JsonField("watch_id", &T::watch_id));
  }
};
KV_JSON_DECLARE(WatchStopRequest);

// Whether a watch was stopped.
struct WatchStopResponse {
  bool stopped = false;

  static constexpr auto JsonFields() {
    using T = WatchStopResponse;
    return base::JsonRecord("runnerproto.WatchStopResponse",
                            base::JsonField("stopped", &T::stopped));
  }
};
KV_JSON_DECLARE(WatchStopResponse);

// One changed path and how it changed.
struct WorkspaceChange {
  std::string path;
  std::string kind;

  bool operator==(const WorkspaceChange&) const = default;

  static constexpr auto JsonFields() {
    using T = WorkspaceChange;
    return base::JsonRecord("runnerproto.WorkspaceChange", base::JsonField("path", &T::path),
                            base::JsonField("kind", &T::kind));
  }
};
KV_JSON_DECLARE(WorkspaceChange);

// "workspace/changed" (runner to engine): paths changed under a watch.
// When more changed than are listed, `truncated` is set and
// `changed_path_count` holds the full count.
struct WorkspaceChanged {
  static constexpr std::string_view kMessageType = "runnerproto.WorkspaceChanged";

  std::string watch_id;
  std::vector<WorkspaceChange> changes;
  std::int64_t changed_path_count = 0;
  bool truncated = false;
  ExecutionScope scope;

  static constexpr auto JsonFields() {
    using T = WorkspaceChanged;
    return base::JsonRecord(
        "runnerproto.WorkspaceChanged", base::JsonField("watch_id", &T::watch_id),
        base::JsonField("changes", &T::changes, base::kOmitEmpty),
        base::JsonField("changed_path_count", &T::changed_path_count, base::kOmitEmpty),
        base::JsonField("truncated", &T::truncated, base::kOmitEmpty),
        base::JsonField("scope", &T::scope));
  }
};
KV_JSON_DECLARE(WorkspaceChanged);

}  // namespace kelvara::runnerproto
