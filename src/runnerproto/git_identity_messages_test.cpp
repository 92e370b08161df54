/*
 * Checks the exact JSON of the git identity request, first with nothing set and then with every
 * field filled.
 */
#include "runnerproto/git_identity_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

TEST(RuntimeGitIdentityConfigureRequestTest, RoundTrips) {
  // No key is dropped when empty, because the request's fields carry no omit flag.
  EXPECT_EQ(base::Encode(RuntimeGitIdentityConfigureRequest{}).value(),
            R"({"scope":{"runner_id":"","admission_id":"","generation_id":"",)"
            R"("runner_process_instance_id":""},"workdir":"","identity":{"name":"","email":""}})");
  RuntimeGitIdentityConfigureRequest r;
  ASSERT_TRUE(
      testing::RoundTrips(R"({"scope":{"runner_id":"r","admission_id":"a","generation_id":"g",)"
                          R"("runner_process_instance_id":"i"},"workdir":"/workspace/p",)"
                          R"("identity":{"name":"Ada \u003cbot\u003e","email":"ada@example.com"}})",
                          &r));
  EXPECT_EQ(r.identity, (GitIdentity{"Ada <bot>", "ada@example.com"}));
}

}  // namespace
}  // namespace kelvara::runnerproto
