// The folder socket: the one WebSocket a served folder holds to the
// service, over which chat runners are asked for, with its heartbeats,
// redials and the exit reporter beside it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/kelvara/chat_runners.h"
#include "cmd/kelvara/command_output.h"
#include "cmd/kelvara/device_api.h"
#include "device/client.h"
#include "platform/websocket_client.h"

namespace kelvara::cmd {

// One message from the service.
struct FolderRequest {
  std::string id;
  std::string kind;  // "start", "stop" or "heartbeat"
  std::optional<ChatRunnerStart> runner;
  std::string runner_admission_id;
  static constexpr auto JsonFields() {
    using T = FolderRequest;
    return base::JsonRecord("main.folderRequest", base::JsonField("id", &T::id),
                            base::JsonField("kind", &T::kind),
                            base::JsonField("runner", &T::runner, base::kOmitEmpty),
                            base::JsonField("runner_admission_id", &T::runner_admission_id,
                                            base::kOmitEmpty));
  }
};

inline constexpr std::string_view kFolderHeartbeat = R"({"kind":"heartbeat"})";
inline constexpr std::string_view kFolderCloseReason = "the folder's command stopped";

// The socket's clock; tests shorten it.
struct FolderSocketTiming {
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(5);
  std::chrono::nanoseconds read_deadline = std::chrono::seconds(15);
  std::chrono::nanoseconds heartbeat_write = std::chrono::seconds(10);
  std::chrono::nanoseconds close_write = std::chrono::seconds(2);
  std::chrono::nanoseconds first_dial_wait = std::chrono::seconds(1);
  std::chrono::nanoseconds max_dial_wait = std::chrono::seconds(30);
};

// Holds the folder socket until ctx ends (0) or the service refuses it
// outright (1, reported through out.Failed). Exits are reported to the
// service beside it whenever the runners' wake queue asks.
int ServeFolder(const base::Context& ctx, std::string_view device_id, std::string_view served_by,
                FolderRunners& runners, const CommandOutput& out, const device::Client& client,
                const EnsuredFolder& folder, const FolderSocketTiming& timing = {});

// Reads requests from one open socket and hands them to the runners, with
// a heartbeat writer beside it, until the connection ends; answers the
// error that ended it.
base::Error HoldFolderSocket(const base::Context& ctx, platform::WebSocketConn& conn,
                             FolderRunners& runners, const FolderSocketTiming& timing = {});

}  // namespace kelvara::cmd
