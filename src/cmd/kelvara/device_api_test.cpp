/*
 * Pins the JSON and URL forms that the device API helpers produce and accept, and the HTTP
 * statuses after which a runner-exit report is put off until later.
 */
#include "cmd/kelvara/device_api.h"

#include <gtest/gtest.h>

namespace kelvara::cmd {
namespace {

TEST(DeviceAPI, FolderRequestsAndAddresses) {
  // Fields left unset are dropped from the JSON. A failed encode becomes an empty string, which
  // fails the comparison.
  EXPECT_EQ(base::Encode(FolderRegistration{.path = "/src/app"}).value_or(""), R"({"path":"/src/app"})");
  EXPECT_EQ(base::Encode(FolderRegistration{.path = "/p", .workspace_id = "ws_1", .name = "App"})
                .value_or(""),
            R"({"path":"/p","workspace_id":"ws_1","name":"App"})");
  EXPECT_EQ(FolderConnectPath("dev_1", "prj_2", true), "/api/devices/dev_1/folders/prj_2/connect?served_by=app");
  EXPECT_EQ(FolderConnectPath("dev_1", "prj_2", false), "/api/devices/dev_1/folders/prj_2/connect");
  EXPECT_EQ(RunnerExitsPath("dev_1", "prj_2"), "/api/devices/dev_1/folders/prj_2/runner-exits");

  auto list = base::Decode<FolderList>(
      R"({"device_id":"dev_1","folders":[{"project_id":"p","workspace_id":"w","path":"/a","online":true,"served_by":"app"},{"project_id":"q","online":false,"served_by":null}]})");
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  // The count must hold before the entries are indexed below.
  ASSERT_EQ(list->folders->size(), 2u);
  EXPECT_EQ((*list->folders)[0].served_by, std::optional<std::string>("app"));
  // An explicit null decodes to an empty optional, and the entry's absent path and workspace do
  // not fail the decode.
  EXPECT_FALSE((*list->folders)[1].served_by.has_value());
  for (int status : {502, 503, 504}) EXPECT_TRUE(RunnerExitRetryLater(status));
  // 500 stays out although it is a 5xx status: only the three gateway answers mean "later".
  for (int status : {200, 400, 401, 500}) EXPECT_FALSE(RunnerExitRetryLater(status));
}

}  // namespace
}  // namespace kelvara::cmd
