// Applying and verifying a turn's selection on a scripted agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/acp/script_agent_util.h"

namespace kelvara::acp {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test_util::Await;
using test_util::InitReply;
using test_util::MemoryJournal;
using test_util::Reply;
using test_util::ScriptedAgent;
using test_util::SelectOption;
using Map = std::map<std::string, std::string>;

const base::Context kBg = base::Context::Background();

// Builds the full option list, because the scripted replies restate both options even when one
// changed.
std::string Options(std::string_view model, std::string_view effort) {
  return "[" + SelectOption("model", model, {"m1", "m2"}) + "," + SelectOption("effort", effort, {"low", "high"}) +
         "]";
}
constexpr std::string_view kModes =
    R"({"currentModeId":"ask","availableModes":[{"id":"ask","name":"Ask"},{"id":"code","name":"Code"}]})";

// Opens with model m1, effort low and mode "ask". The full selection below differs in all three,
// so each of its steps has to send a request.
std::vector<std::string> Opening(std::string_view session = "s1") {
  return {Await("initialize"), InitReply("script", "0"), Await("session/new"),
          Reply(R"({"sessionId":")" + std::string(session) + R"(","configOptions":)" + Options("m1", "low") +
                R"(,"modes":)" + std::string(kModes) + "}")};
}

std::vector<std::string> With(std::vector<std::string> steps, std::initializer_list<std::string> more) {
  steps.insert(steps.end(), more);
  return steps;
}

// Three steps: 0 sets the model to m2, 1 sets the mode to "code", 2 sets effort to high.
const TurnSelection kFull{"turn-1", "digest-1", "code", "model", Map{{"model", "m2"}, {"effort", "high"}}};

class TurnApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the script agent the tests are skipped with the reason, not failed.
    if (std::string why = test_util::ScriptAgentMissing(); !why.empty()) GTEST_SKIP() << why;
  }
};

// The script answers in a fixed order, so it also pins the order of requests: model, mode, effort,
// then the extra set that carries the mode change.
TEST_F(TurnApplyTest, AppliesEveryStepThenAModeChangeBeforeThePromptStopsIt) {
  ScriptedAgent agent(With(Opening(), {
      Await("session/set_config_option"), Reply(R"({"configOptions":)" + Options("m2", "low") + "}"),
      Await("session/set_mode"), Reply("{}"),
      Await("session/set_config_option"), Reply(R"({"configOptions":)" + Options("m2", "high") + "}"),
      // The nudge: the agent reports another mode before it answers.
      Await("session/set_config_option"),
      test_util::UpdateStep("s1", R"({"sessionUpdate":"current_mode_update","currentModeId":"ask"})"),
      Reply(R"({"configOptions":)" + Options("m2", "high") + "}"),
  }));
  ASSERT_TRUE(agent.Open());
  MemoryJournal journal;
  auto applied = ApplyTurnSelectionTo(kBg, agent.proc(), journal, kFull);
  ASSERT_TRUE(applied) << applied.error().Text();
  // Each step closes before the next one opens, which is what lets a retry tell finished steps
  // from open ones.
  EXPECT_THAT(journal.calls, ElementsAre("before 0", "after 0", "before 1", "after 1", "before 2", "after 2"));
  ASSERT_TRUE(agent.proc().VerifyTurnSelection(kFull));

  // Effort is already high; the request is sent only to make the agent deliver its mode update.
  // The recorded selection is untouched, but the live mode is now "ask" and no longer matches it.
  ASSERT_TRUE(agent.proc().SetConfigOption(kBg, "effort", "high"));
  auto verified = agent.proc().VerifyTurnSelection(kFull);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().Text(),
            R"(verified ACP turn selection changed: ACP mode did not confirm requested value "code")");

  PromptRequest prompt;
  prompt.blocks = {base::RawJSON(R"({"type":"text","text":"hi"})")};
  // SendPrompt runs this check before anything goes to the agent, and its error comes back
  // unchanged.
  prompt.verify_selection = [&] { return agent.proc().VerifyTurnSelection(kFull); };
  auto sent = agent.proc().SendPrompt(kBg, prompt);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), verified.error().Text());
  // A refused prompt must not leave the process busy, or the next turn could not start.
  EXPECT_EQ(agent.proc().State(), kStateReady);
  ASSERT_TRUE(agent.proc().Stop());
  EXPECT_THAT(agent.Received("session/prompt"), IsEmpty());
  // Model, effort and the extra set make three; the mode goes through its own method.
  EXPECT_EQ(agent.Received("session/set_config_option").size(), 3u);
}

// The cases share one process, which works only because a refusal changes nothing. Each case
// expects an empty journal as well as its error text.
TEST_F(TurnApplyTest, RefusalsBeforeAnyChange) {
  ScriptedAgent agent(Opening());
  ASSERT_TRUE(agent.Open());
  struct Case {
    std::string name;
    TurnSelection selection;
    // The first step the journal still wants applied. With 2, operations 0 and 1 count as done,
    // but this new session has no binding that could vouch for them, so the very first is reported
    // as lost.
    int journal_next;
    std::string want;
  } cases[] = {
      {"journal at step 2 on a new session", kFull, 2,
       "verified ACP turn selection lost the process or session that owns completed operation 0"},
      {"model value absent", {"t2", "d", "", "model", Map{{"effort", "high"}}}, 0,
       "model_config_option_id must name a selected config option"},
      {"model value empty", {"t3", "d", "", "model", Map{{"model", ""}}}, 0,
       "model_config_option_id must name a selected config option"},
      {"mode not advertised", {"t4", "d", "plan", "", std::nullopt}, 0, R"(ACP mode "plan" is not advertised)"},
      {"option not advertised", {"t5", "d", "", "", Map{{"speed", "x"}}}, 0,
       R"(ACP config option "speed" is not advertised)"},
      {"value not offered", {"t6", "d", "", "", Map{{"effort", "max"}}}, 0,
       R"(ACP config option "effort" does not advertise the selected value)"},
  };
  for (const Case& c : cases) {
    MemoryJournal journal(c.journal_next);
    auto st = ApplyTurnSelectionTo(kBg, agent.proc(), journal, c.selection);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
    EXPECT_THAT(journal.calls, IsEmpty()) << c.name;
  }
  ASSERT_TRUE(agent.proc().Stop());
  // The process is stopped first, then the agent's record is searched: no refusal may have sent a
  // setter.
  EXPECT_THAT(agent.Received("session/set_config_option"), IsEmpty());
  EXPECT_THAT(agent.Received("session/set_mode"), IsEmpty());
}

// Calls begin, record and verify directly, without the apply step, to show how the binding moves
// between unconfirmed, confirmed and lost.
TEST_F(TurnApplyTest, BeginRecordAndVerifyFollowTheBinding) {
  ScriptedAgent agent(With(Opening(), {Await("session/new"), Reply(R"({"sessionId":"s2"})")}));
  ASSERT_TRUE(agent.Open());
  Process& p = agent.proc();
  MemoryJournal journal;
  // Effort "low" is what the session opened with, so verification can pass although nothing was
  // set.
  const TurnSelection plain{"turn-1", "d", "", "", Map{{"effort", "low"}}};
  const TurnSelection other_mode{"turn-1", "d", "ask", "", Map{{"effort", "low"}}};
  const TurnSelection next_turn{"turn-2", "d", "", "", Map{{"effort", "low"}}};

  ASSERT_TRUE(p.BeginTurnSelection(journal, plain));
  ASSERT_TRUE(p.RecordVerifiedTurnSelection(plain));
  ASSERT_TRUE(p.VerifyTurnSelection(plain));
  // Beginning again on the same binding leaves it unconfirmed until recorded.
  ASSERT_TRUE(p.BeginTurnSelection(journal, plain));
  auto unconfirmed = p.VerifyTurnSelection(plain);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().Text(),
            R"(verified ACP turn selection is missing or does not match turn "turn-1" and its dispatch)");
  // Same turn and digest but with a mode added: one accepted turn may not change what it selected.
  auto changed = p.BeginTurnSelection(journal, other_mode);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Text(), "verified ACP turn selection cannot change selections for the same accepted turn");
  // A new turn id may begin on the same session and replaces the binding of the turn before.
  ASSERT_TRUE(p.BeginTurnSelection(journal, next_turn));

  // A new session between begin and record unbinds it.
  ASSERT_TRUE(p.NewSessionWithParams(kBg, test_util::PeersDir(), {}, std::nullopt));
  // The session is now "s2" while the binding was made on "s1", so recording must fail rather than
  // vouch for a session that was never checked.
  auto lost = p.RecordVerifiedTurnSelection(next_turn);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Text(), "verified ACP turn selection lost its process or session during application");
}

TEST_F(TurnApplyTest, BeginNeedsASession) {
  ScriptedAgent agent({Await("initialize"), InitReply("script", "0")});
  // Starting only initializes the agent; the script has no session/new step, so there is no
  // session to bind to.
  ASSERT_TRUE(agent.agent().Start());
  MemoryJournal journal;
  auto st = agent.proc().BeginTurnSelection(journal, kFull);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "verified ACP turn selection requires an established client and session");
}

// The alias rule's agent: "fable" resolves to a canonical model that every
// later check expects; another release takes "fable" as a plain value.
TEST_F(TurnApplyTest, NativeAliasResolvesToTheCanonicalModel) {
  // Both rows send "fable" and differ in the agent's version. With the alias rule the longer
  // reported name becomes the canonical value; without it the reported value is "fable" itself.
  struct Case {
    std::string version;
    std::string reported;  // the option's current value after the set
    std::string canonical;
  } cases[] = {{"0.109.1", "claude-fable-5[1m]", "claude-fable-5[1m]"}, {"0.109.2", "fable", "fable"}};
  for (const Case& c : cases) {
    const std::string before = "[" + SelectOption("model", "default", {"default", "fable"}) + "]";
    const std::string after = "[" + SelectOption("model", c.reported, {"default", "fable", c.reported}) + "]";
    ScriptedAgent agent({Await("initialize"), InitReply("@agentclientprotocol/claude-agent-acp", c.version),
                         Await("session/new"), Reply(R"({"sessionId":"s1","configOptions":)" + before + "}"),
                         Await("session/set_config_option"), Reply(R"({"configOptions":)" + after + "}")},
                        "claude-acp");
    ASSERT_TRUE(agent.Open());
    const TurnSelection fable{"turn-1", "d", "", "model", Map{{"model", "fable"}}};
    MemoryJournal journal;
    auto applied = ApplyTurnSelectionTo(kBg, agent.proc(), journal, fable);
    ASSERT_TRUE(applied) << c.version << ": " << applied.error().Text();
    // The selection still says "fable" while the agent may report another name, so this passes
    // only if the check goes through the canonical value.
    EXPECT_TRUE(agent.proc().VerifyTurnSelection(fable)) << c.version;
    EXPECT_EQ(agent.proc().CanonicalSelectionValue("model", "fable"), c.canonical) << c.version;
    ASSERT_TRUE(agent.proc().Stop());
    auto sets = agent.Received("session/set_config_option");
    ASSERT_EQ(sets.size(), 1u);
    // The alias itself is sent; the canonical name is learned from the answer.
    EXPECT_EQ(sets[0].Find("params")->Find("value")->AsString(), "fable");
  }
}

TEST_F(TurnApplyTest, AnAliasAnsweredWithAnotherModelIsUnconfirmed) {
  const std::string before = "[" + SelectOption("model", "default", {"default", "fable"}) + "]";
  const std::string after = "[" + SelectOption("model", "claude-other-4", {"default", "fable", "claude-other-4"}) + "]";
  ScriptedAgent agent({Await("initialize"), InitReply("@agentclientprotocol/claude-agent-acp", "0.109.1"),
                       Await("session/new"), Reply(R"({"sessionId":"s1","configOptions":)" + before + "}"),
                       Await("session/set_config_option"), Reply(R"({"configOptions":)" + after + "}")},
                      "claude-acp");
  ASSERT_TRUE(agent.Open());
  const TurnSelection fable{"turn-1", "d", "", "model", Map{{"model", "fable"}}};
  MemoryJournal journal;
  auto applied = ApplyTurnSelectionTo(kBg, agent.proc(), journal, fable);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(), R"(ACP config option "model" did not confirm the selected value)");
  // The step was opened but never closed, because the answer did not confirm it.
  EXPECT_THAT(journal.calls, ElementsAre("before 0"));
  // An unconfirmed answer is not remembered: the alias still maps to itself, so later checks do
  // not accept the wrong model.
  EXPECT_EQ(agent.proc().CanonicalSelectionValue("model", "fable"), "fable");
}

}  // namespace
}  // namespace kelvara::acp
