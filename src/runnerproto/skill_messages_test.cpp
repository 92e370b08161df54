/*
 * Fixes the JSON of the skill requests and responses in one test. Default-built structs show which
 * keys remain when nothing is set, and filled texts go through RoundTrips, with extra checks where
 * null and an empty list must stay apart.
 */
#include "runnerproto/skill_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

using testing::RoundTrips;

TEST(SkillMessagesTest, RoundTrips) {
  EXPECT_EQ(base::Encode(SkillListResponse{}).value(), R"({"ok":false,"skills":null})");
  SkillListResponse list;
  ASSERT_TRUE(RoundTrips(
      R"({"ok":true,"skills":[{"name":"pdf","path":"/h/.claude/skills/pdf","agents":["claude"]},)"
      R"({"name":"x","path":"/p","agents":[]},{"name":"y","path":"/q","agents":null}]})",
      &list));
  // Guards the indexing below, which would run past the end of a shorter list.
  ASSERT_EQ(list.skills->size(), 3u);
  // The second skill sent [] and the third null: the first gives a set, empty vector, the other an
  // unset optional.
  EXPECT_TRUE((*list.skills)[1].agents.has_value());
  EXPECT_FALSE((*list.skills)[2].agents.has_value());

  EXPECT_TRUE(RoundTrips<SkillListRequest>(R"({"scope":{},"project":{}})"));
  EXPECT_EQ(base::Encode(SkillResolveRequest{}).value(),
            R"({"scope":{},"project":{},"skill_name":""})");
  EXPECT_TRUE(RoundTrips<SkillResolveResponse>(
      R"({"ok":true,"name":"pdf","path":"/p/SKILL.md","content":"# PDF\n"})"));

  // The lease, the optional strings and the false global flag all drop out.
  EXPECT_EQ(base::Encode(SkillInstallRequest{}).value(),
            R"({"scope":{},"project":{},"source":""})");
  EXPECT_TRUE(RoundTrips<SkillInstallRequest>(
      R"({"scope":{},"project":{},"source":"github:o/r","skill_id":"s1","chat_provider":"claude",)"
      R"("global":true,"permission_mode":"ask"})"));

  // Warnings are missing here, while the unset agents and skills appear as null.
  EXPECT_EQ(base::Encode(SkillInstallResponse{}).value(),
            R"({"ok":false,"success":false,"install_ref":"","agents":null,"stdout":"","stderr":"",)"
            R"("skills":null})");
  SkillInstallResponse install;
  ASSERT_TRUE(RoundTrips(
      R"({"ok":true,"success":true,"install_ref":"r1","agents":["claude","codex"],"stdout":"done",)"
      R"("stderr":"","warnings":["w"],"skills":[]})",
      &install));
  EXPECT_EQ(install.warnings, (std::vector<std::string>{"w"}));
  EXPECT_TRUE(install.skills.has_value() && install.skills->empty());
}

}  // namespace
}  // namespace kelvara::runnerproto
