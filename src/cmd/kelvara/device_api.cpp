/*
 * Fills ids into the paths of the device API. They go in as given, with no escaping, so each has
 * to be usable as one path segment already.
 */
#include "cmd/kelvara/device_api.h"

#include <fmt/format.h>

namespace kelvara::cmd {

std::string DeviceFoldersPath(std::string_view device_id) {
  return fmt::format("/api/devices/{}/folders", device_id);
}

std::string DeviceAgentsPath(std::string_view device_id) {
  return fmt::format("/api/devices/{}/agents", device_id);
}

std::string RunnerExitsPath(std::string_view device_id, std::string_view project_id) {
  return fmt::format("/api/devices/{}/folders/{}/runner-exits", device_id, project_id);
}

std::string FolderConnectPath(std::string_view device_id, std::string_view project_id,
                              bool served_by_app) {
  // With `served_by_app`, d1 and p1 give /api/devices/d1/folders/p1/connect?served_by=app; without
  // it the path ends at connect.
  return fmt::format("/api/devices/{}/folders/{}/connect{}", device_id, project_id,
                     served_by_app ? "?served_by=app" : "");
}

}  // namespace kelvara::cmd
