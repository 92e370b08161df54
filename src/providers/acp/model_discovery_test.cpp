// Model discovery on a scripted agent: throw-away sessions until one offers
// the selected model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/acp/script_agent_util.h"

namespace kelvara::acp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test_util::Await;
using test_util::InitReply;
using test_util::MemoryJournal;
using test_util::Reply;
using test_util::ScriptedAgent;
using test_util::SelectOption;
using test_util::SessionIDs;
using Map = std::map<std::string, std::string>;

const base::Context kBg = base::Context::Background();
// Selects m9, which the opening session s1 does not offer, so applying it has to start a search.
const TurnSelection kM9{"turn-1", "d", "", "model", Map{{"model", "m9"}}};

// An empty id gives a reply with "sessionId":"", which the resume test uses.
std::string SessionReply(std::string_view id, std::string_view current, const std::vector<std::string>& models) {
  return Reply(R"({"sessionId":")" + std::string(id) + R"(","configOptions":[)" +
               SelectOption("model", current, models) + "]}");
}

// The handshake plus session s1, which offers m1 alone; caps decides whether discovery may close
// or resume sessions.
std::vector<std::string> Opening(std::string_view caps) {
  return {Await("initialize"), InitReply("script", "0", caps), Await("session/new"), SessionReply("s1", "m1", {"m1"})};
}

// `misses` discovery sessions without m9, each closed.
void AddMisses(std::vector<std::string>& steps, int misses) {
  // Each miss is four steps, a session/new and a session/close with their replies, and the
  // sessions are named d1, d2 and so on.
  for (int i = 0; i < misses; ++i) {
    steps.push_back(Await("session/new"));
    steps.push_back(SessionReply("d" + std::to_string(i + 1), "m1", {"m1"}));
    steps.push_back(Await("session/close"));
    steps.push_back(Reply("{}"));
  }
}

class ModelDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips the tests, with the reason, where the scripted agent cannot run.
    if (std::string why = test_util::ScriptAgentMissing(); !why.empty()) GTEST_SKIP() << why;
  }
};

// A chat without history moves to the discovered session itself, and its old session is closed.
TEST_F(ModelDiscoveryTest, TheThirdSessionServesANewChat) {
  std::vector<std::string> steps = Opening(R"({"sessionCapabilities":{"close":{}}})");
  AddMisses(steps, 2);
  // d3 already has m9 as its current model, so no session/set_config_option is scripted. The
  // single close that follows is for s1.
  steps.insert(steps.end(), {Await("session/new"), SessionReply("d3", "m9", {"m1", "m9"}), Await("session/close"),
                             Reply("{}")});
  ScriptedAgent agent(steps);
  ASSERT_TRUE(agent.Open());
  MemoryJournal journal;
  auto applied = ApplyTurnSelectionTo(kBg, agent.proc(), journal, kM9);
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(agent.proc().SessionID(), "d3");
  EXPECT_TRUE(agent.proc().VerifyTurnSelection(kM9));
  auto ready = agent.agent().logs().With("native model inventory ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(test_util::AttrText(ready[0], "session_id"), "d3");
  // Two misses and the session that served make three; the opening session is not counted.
  EXPECT_EQ(test_util::IntAttr(ready[0], "discovery_sessions"), 3);
  ASSERT_TRUE(agent.proc().Stop());
  // s1 comes last: the chat's own session is given up only after another one offers the model.
  EXPECT_THAT(SessionIDs(agent.Received("session/close")), ElementsAre("d1", "d2", "s1"));
  // One opening session and three from discovery.
  EXPECT_EQ(agent.Received("session/new").size(), 4u);
}

// With history to keep, the discovered session only shows that the inventory has changed; the chat
// goes back to s1.
TEST_F(ModelDiscoveryTest, AChatWithHistoryResumesItsOwnSession) {
  std::vector<std::string> steps = Opening(R"({"sessionCapabilities":{"close":{},"resume":{}}})");
  AddMisses(steps, 2);
  // The two closes are for d3 and then s1. The resume reply has an empty id, which counts as s1,
  // and still has m1 as current, so the model is set afterwards.
  steps.insert(steps.end(), {Await("session/new"), SessionReply("d3", "m9", {"m1", "m9"}), Await("session/close"),
                             Reply("{}"), Await("session/close"), Reply("{}"), Await("session/resume"),
                             SessionReply("", "m1", {"m1", "m9"}), Await("session/set_config_option"),
                             Reply(R"({"configOptions":[)" + SelectOption("model", "m9", {"m1", "m9"}) + "]}")});
  ScriptedAgent agent(steps);
  ASSERT_TRUE(agent.Open());
  // Marks the chat as having history without sending a prompt.
  agent.proc().SetHasConversationContext(true);
  MemoryJournal journal;
  auto applied = ApplyTurnSelectionTo(kBg, agent.proc(), journal, kM9);
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(agent.proc().SessionID(), "s1");
  // The mark has to survive the adoption of the resumed session, or a later search would drop the
  // conversation.
  EXPECT_TRUE(agent.proc().HasConversationContext());
  EXPECT_EQ(test_util::IntAttr(agent.agent().logs().With("native model inventory ready").at(0), "discovery_sessions"), 3);
  ASSERT_TRUE(agent.proc().Stop());
  EXPECT_THAT(SessionIDs(agent.Received("session/close")), ElementsAre("d1", "d2", "d3", "s1"));
  EXPECT_THAT(SessionIDs(agent.Received("session/resume")), ElementsAre("s1"));
}

// Reaching the limit is a refusal of the selection and not a failure of the process.
TEST_F(ModelDiscoveryTest, GivesUpAfterSixteenSessionsAndKeepsTheProcess) {
  std::vector<std::string> steps = Opening(R"({"sessionCapabilities":{"close":{}}})");
  // Equals kMaxDiscoverySessions. The script has no step for a seventeenth session, so the search
  // must end by itself.
  AddMisses(steps, 16);
  ScriptedAgent agent(steps);
  ASSERT_TRUE(agent.Open());
  MemoryJournal journal;
  auto applied = ApplyTurnSelectionTo(kBg, agent.proc(), journal, kM9);
  ASSERT_FALSE(applied);
  // The outer text is the ordinary refusal; that the limit was reached is told by the single
  // cause.
  EXPECT_EQ(applied.error().Text(), R"(ACP config option "model" does not advertise the selected value)");
  ASSERT_NE(AsTurnSelectionFailure(applied.error()), nullptr);
  EXPECT_EQ(AsTurnSelectionFailure(applied.error())->reason, kReasonValueUnavailable);
  ASSERT_EQ(applied.error().Causes().size(), 1u);
  EXPECT_EQ(applied.error().Causes()[0].Text(),
            "native model discovery exhausted its session limit without advertising the selection");
  // Each miss was closed and committed back, so the process is still ready on s1.
  EXPECT_EQ(agent.proc().State(), kStateReady);
  EXPECT_EQ(agent.proc().SessionID(), "s1");
  ASSERT_TRUE(agent.proc().Stop());
  EXPECT_EQ(agent.Received("session/new").size(), 1u + 16u);
}

// The agent lacks a capability the search needs, so the refusal comes back before a session is
// opened.
TEST_F(ModelDiscoveryTest, RefusedWithoutDiscovery) {
  struct Case {
    std::string name;
    std::string caps;
    bool prompted;
  } cases[] = {
      {"agent cannot close sessions", R"({"sessionCapabilities":{"resume":{}}})", false},
      {"history to carry and no resume", R"({"sessionCapabilities":{"close":{}}})", true},
  };
  for (const Case& c : cases) {
    ScriptedAgent agent(Opening(c.caps));
    ASSERT_TRUE(agent.Open());
    agent.proc().SetHasConversationContext(c.prompted);
    auto st = agent.proc().EnsureModelAvailable(kBg, "model", "m9");
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(AsTurnSelectionFailure(st.error())->reason, kReasonValueUnavailable) << c.name;
    // A value the current session offers is accepted even here, because availability is checked
    // before the capabilities.
    EXPECT_TRUE(agent.proc().EnsureModelAvailable(kBg, "model", "m1")) << c.name;
    ASSERT_TRUE(agent.proc().Stop());
    // Just the opening session: no discovery request was sent.
    EXPECT_EQ(agent.Received("session/new").size(), 1u) << c.name;
  }
}

// An agent that answers session/new with the id already in use leaves no separate session to
// close, so the process is stopped although m9 is offered.
TEST_F(ModelDiscoveryTest, TheCurrentSessionIDAgainStopsTheProcess) {
  std::vector<std::string> steps = Opening(R"({"sessionCapabilities":{"close":{}}})");
  steps.insert(steps.end(), {Await("session/new"), SessionReply("s1", "m9", {"m9"})});
  ScriptedAgent agent(steps);
  ASSERT_TRUE(agent.Open());
  auto st = agent.proc().EnsureModelAvailable(kBg, "model", "m9");
  ASSERT_FALSE(st);
  ASSERT_FALSE(st.error().Causes().empty());
  // Matched as a part of the text, because an error from stopping the process may be joined to
  // this cause.
  EXPECT_THAT(st.error().Causes()[0].Text(), HasSubstr("ACP model discovery returned the existing session id"));
  EXPECT_EQ(agent.proc().State(), kStateStopped);
}

}  // namespace
}  // namespace kelvara::acp
