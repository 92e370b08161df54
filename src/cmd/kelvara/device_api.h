// What the machine commands send to the service's device API and what they
// rely on in its answers. Signed requests go through device::Client; the
// two device-authorization requests of login are unsigned.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kelvara::cmd {

inline constexpr std::string_view kDeviceAuthorizationsPath = "/api/device-authorizations";
inline constexpr std::string_view kDeviceAuthorizationTokenPath = "/api/device-authorizations/token";

// "/api/devices/<device>/folders": POST registers a folder, GET lists them.
std::string DeviceFoldersPath(std::string_view device_id);
// "/api/devices/<device>/agents": the agent checks report.
std::string DeviceAgentsPath(std::string_view device_id);
// "/api/devices/<device>/folders/<project>/runner-exits".
std::string RunnerExitsPath(std::string_view device_id, std::string_view project_id);
// "/api/devices/<device>/folders/<project>/connect", with "?served_by=app"
// when the app serves the folder.
std::string FolderConnectPath(std::string_view device_id, std::string_view project_id,
                              bool served_by_app);

// POST /api/device-authorizations.
struct DeviceAuthorizationRequest {
  std::string name;
  std::string platform;
  std::string public_key;
  std::string signature = {};
  static constexpr auto JsonFields() {
    using T = DeviceAuthorizationRequest;
    return base::JsonRecord("main.deviceAuthorizationRequest", base::JsonField("name", &T::name),
                            base::JsonField("platform", &T::platform),
                            base::JsonField("public_key", &T::public_key),
                            base::JsonField("signature", &T::signature));
  }
};

// Its answer.
struct DeviceLogin {
  std::string device_code;
  std::string user_code;
  std::string verification_uri_complete;
  std::int64_t expires_in = 0;
  std::int64_t interval = 0;
  static constexpr auto JsonFields() {
    using T = DeviceLogin;
    return base::JsonRecord("main.deviceLogin", base::JsonField("device_code", &T::device_code),
                            base::JsonField("user_code", &T::user_code),
                            base::JsonField("verification_uri_complete",
                                            &T::verification_uri_complete),
                            base::JsonField("expires_in", &T::expires_in),
                            base::JsonField("interval", &T::interval));
  }
};

// POST /api/device-authorizations/token, repeated until approved.
struct DeviceTokenRequest {
  std::string device_code;
  static constexpr auto JsonFields() {
    return base::JsonRecord("main.deviceTokenRequest",
                            base::JsonField("device_code", &DeviceTokenRequest::device_code));
  }
};

// The approved poll's answer.
struct DeviceGrant {
  std::string device_id;
  std::string device_name;
  std::string account_name;
  std::string approved_by;
  static constexpr auto JsonFields() {
    using T = DeviceGrant;
    return base::JsonRecord("main.deviceGrant", base::JsonField("device_id", &T::device_id),
                            base::JsonField("device_name", &T::device_name),
                            base::JsonField("account_name", &T::account_name),
                            base::JsonField("approved_by", &T::approved_by));
  }
};

// POST .../folders: the served folder, with the workspace and name only
// when given.
struct FolderRegistration {
  std::string path;
  std::string workspace_id = {};
  std::string name = {};
  static constexpr auto JsonFields() {
    using T = FolderRegistration;
    return base::JsonRecord("main.folderRegistration", base::JsonField("path", &T::path),
                            base::JsonField("workspace_id", &T::workspace_id, base::kOmitEmpty),
                            base::JsonField("name", &T::name, base::kOmitEmpty));
  }
};

// Its answer.
struct EnsuredFolder {
  std::string project_id;
  std::string project_name;
  std::string workspace_id;
  std::string workspace_name;
  bool created = false;
  static constexpr auto JsonFields() {
    using T = EnsuredFolder;
    return base::JsonRecord("main.ensuredFolder", base::JsonField("project_id", &T::project_id),
                            base::JsonField("project_name", &T::project_name),
                            base::JsonField("workspace_id", &T::workspace_id),
                            base::JsonField("workspace_name", &T::workspace_name),
                            base::JsonField("created", &T::created));
  }
};

// POST .../agents: the agent check records, as their own component encodes
// them.
struct AgentsReport {
  std::optional<std::vector<base::RawJSON>> agents;
  static constexpr auto JsonFields() {
    return base::JsonRecord("main.agentsReport", base::JsonField("agents", &AgentsReport::agents));
  }
};

// One row of GET .../folders.
struct ListedFolder {
  std::string project_id;
  std::string workspace_id;
  std::string path;
  bool online = false;
  std::optional<std::string> served_by;  // "app" or "terminal" while online
  static constexpr auto JsonFields() {
    using T = ListedFolder;
    return base::JsonRecord("main.listedFolder", base::JsonField("project_id", &T::project_id),
                            base::JsonField("workspace_id", &T::workspace_id),
                            base::JsonField("path", &T::path), base::JsonField("online", &T::online),
                            base::JsonField("served_by", &T::served_by));
  }
};

struct FolderList {
  std::string device_id;
  std::optional<std::vector<ListedFolder>> folders;
  static constexpr auto JsonFields() {
    return base::JsonRecord("main.folderList", base::JsonField("device_id", &FolderList::device_id),
                            base::JsonField("folders", &FolderList::folders));
  }
};

// POST .../runner-exits.
struct RunnerExitReport {
  std::string runner_admission_id;
  static constexpr auto JsonFields() {
    return base::JsonRecord("main.runnerExitReport",
                            base::JsonField("runner_admission_id", &RunnerExitReport::runner_admission_id));
  }
};

// Whether the service wants a runner exit sent again later (a gateway
// answer); 200 takes it and anything else refuses it.
inline bool RunnerExitRetryLater(int status) { return status == 502 || status == 503 || status == 504; }

}  // namespace kelvara::cmd
