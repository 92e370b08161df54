/*
 * Checks the JSON forms of the watch messages: which keys are written even when empty, which are
 * left out, and that full messages survive a round trip.
 */
#include "runnerproto/watch_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "runnerproto/message.h"
#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

using testing::RoundTrips;

TEST(WatchTest, RequestsAndResponses) {
  // None of these fields is marked kOmitEmpty, so a default request still writes every key.
  EXPECT_EQ(base::Encode(WatchStartRequest{}).value(), R"({"watch_id":"","path":"","scope":{}})");
  EXPECT_TRUE(
      RoundTrips<WatchStartRequest>(R"({"watch_id":"w1","path":"src","scope":{"chat_id":"c"}})"));
  // The empty error is dropped, but a false "started" is kept.
  EXPECT_EQ(base::Encode(WatchStartResponse{}).value(), R"({"started":false})");
  EXPECT_TRUE(RoundTrips<WatchStartResponse>(R"({"started":false,"error":"too many watches"})"));
  EXPECT_TRUE(RoundTrips<WatchStopRequest>(R"({"watch_id":"w1"})"));
  EXPECT_TRUE(RoundTrips<WatchStopResponse>(R"({"stopped":true})"));
}

TEST(WorkspaceChangedTest, TruncatedListCarriesTheFullCount) {
  static_assert(Message<WorkspaceChanged>);
  EXPECT_EQ(RunnerToEngineMethod(MessageTypeName<WorkspaceChanged>()), kMethodWorkspaceChanged);

  // The empty list, the zero count and the false flag are all left out.
  EXPECT_EQ(base::Encode(WorkspaceChanged{}).value(), R"({"watch_id":"","scope":{}})");

  WorkspaceChanged changed;
  // Stops on failure, because changes[1] is read below.
  ASSERT_TRUE(
      RoundTrips(R"({"watch_id":"w1","changes":[{"path":"a.txt","kind":"added"},)"
                 R"({"path":"b.txt","kind":"deleted"}],"changed_path_count":5000,"truncated":true,)"
                 R"("scope":{"chat_id":"c"}})",
                 &changed));
  EXPECT_EQ(changed.changes.size(), 2u);
  EXPECT_EQ(changed.changes[1], (WorkspaceChange{"b.txt", std::string(kWorkspaceChangeDeleted)}));
  // The full count, far above the two paths listed.
  EXPECT_EQ(changed.changed_path_count, 5000);
  EXPECT_TRUE(changed.truncated);

  // Here the list is complete, so the count equals its length and "truncated" is absent.
  EXPECT_TRUE(RoundTrips<WorkspaceChanged>(
      R"({"watch_id":"w1","changes":[{"path":"a","kind":"updated"}],"changed_path_count":1,)"
      R"("scope":{}})"));
}

}  // namespace
}  // namespace kelvara::runnerproto
