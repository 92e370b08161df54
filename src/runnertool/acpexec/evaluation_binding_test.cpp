// A turn's evaluation settings reach the catalogue its bridge serves, and a
// turn whose settings disagree with its product tools does not bind.
#include <gtest/gtest.h>

#include <string>

#include "logging/capturing_handler_testing.h"
#include "runnerproto/kelvara_tools.h"
#include "runnertool/acpexec/bridge_mounts.h"
#include "runnertool/kelvaracommand/callback_testing.h"

namespace kelvara::acpexec {
namespace {

// Stands in for the agents of the table: no chat has a live one, and a request to stop always
// succeeds.
class NoAgents final : public ChatAgentControl {
 public:
  std::optional<LiveAgent> Live(std::string_view) override { return std::nullopt; }
  base::Result<bool> StopIfCurrent(std::string_view, std::string_view) override { return true; }
};

// Offers create_document in each case, so the list is never empty and the cases differ only in the
// runner's evaluate tool.
runnerproto::KelvaraTools Tools(bool runner_evaluate) {
  runnerproto::KelvaraTools tools;
  tools.state = "available";
  tools.definitions.emplace();
  tools.definitions->push_back(
      base::RawJSON(R"({"name":"create_document","inputSchema":{"type":"object"}})"));
  if (runner_evaluate) {
    // The _meta block marks this tool as executed by the runner with capability evaluate.v1; this
    // is the side that has to agree with the evaluation settings.
    tools.definitions->push_back(base::RawJSON(
        R"({"name":"evaluate","inputSchema":{"type":"object"},)"
        R"("_meta":{"kelvara":{"execution":"runner","capability":"evaluate.v1"}}})"));
  }
  // Computed last, because the digest is taken from `tools` as filled so far; a definition added
  // afterwards would not be covered.
  tools.catalogue_digest = runnerproto::DigestKelvaraTools(tools).value();
  return tools;
}

// The values are arbitrary; the cases turn on whether settings are present at all.
runnerproto::SorvelEvaluation Settings() {
  runnerproto::SorvelEvaluation s;
  s.assistance = {"conn-1", "cred-1", "rev-1", "brellmor", "brellmor-1", 1, "gen-1"};
  s.placeholder = "key";
  return s;
}

// Settings and the runner's evaluate must be both there or both absent; either one alone gives the
// same error.
TEST(EvaluationBindingTest, BindsOnlyWhenTheSettingsMatchTheProductTools) {
  auto capture = std::make_shared<logging::logtest::CapturingHandler>();
  auto table = ChatBridgeTable::New(logging::Logger(capture), std::nullopt);
  table->AttachAgents(std::make_shared<NoAgents>());
  kelvaracommand::testing::ScriptedEngine engine("{}");
  runnerproto::ExecutionScope scope;
  scope.chat_id = "chat-1";
  scope.turn_id = "t1";

  struct {
    const char* name;
    bool runner_evaluate;
    bool settings;
    std::string error;
  } cases[] = {
      {"settings and the runner's evaluate", true, true, ""},
      {"neither", false, false, ""},
      {"settings alone", false, true, "decision definition and execution capability differ"},
      {"the runner's evaluate alone", true, false,
       "decision definition and execution capability differ"},
  };
  for (const auto& c : cases) {
    runnerproto::DispatchTurn dispatch;
    dispatch.kelvara_tools = Tools(c.runner_evaluate);
    if (c.settings) dispatch.sorvel_evaluation = Settings();
    // Must succeed for the mismatched cases as well, so that their refusal comes from BindTurn.
    ASSERT_TRUE(table->PrepareRemoteMCP("chat-1", "claude", std::nullopt, dispatch.kelvara_tools, "")
                    .has_value())
        << c.name;
    auto binding = table->BindTurn(base::Context::Background(), "chat-1", dispatch, engine, scope);
    EXPECT_EQ(binding ? "" : binding.error().Text(), c.error) << c.name;
    // The cases share one table and one chat, so a binding is released before the next case binds.
    if (binding) (*binding)->Unbind();
  }
  table->CloseAll();
}

}  // namespace
}  // namespace kelvara::acpexec
