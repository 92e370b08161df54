/*
 * Checks what RegisterAllTools puts into a registry and that a registered tool can then be run by
 * name. Every test builds its own TestWorkspace and registry, since registering the set twice in
 * one registry is an error. The first two tests read the definitions back through List(); the last
 * goes through mcp::ExecutorAdapter with JSON arguments and compares the text or error that comes
 * out.
 */
#include "mcp/tools/builtin_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_value.h"
#include "mcp/tools/test_workspace.h"

namespace kelvara::tools {
namespace {

using ::testing::ElementsAre;

TEST(RegisterAllToolsTest, RegistersTheTenToolsInOrder) {
  TestWorkspace ws;
  mcp::ToolRegistry registry;
  ASSERT_TRUE(RegisterAllTools(registry, ws.validator(), std::make_shared<PendingRequestStore>(),
                               nullptr));
  std::vector<std::string> names;
  for (const llm::Tool& tool : registry.List()) {
    names.push_back(tool.name);
    EXPECT_EQ(tool.title, "") << tool.name;
    EXPECT_TRUE(tool.output_schema.text.empty()) << tool.name;
    EXPECT_TRUE(tool.annotations.empty()) << tool.name;
    EXPECT_FALSE(tool.description.empty()) << tool.name;
    auto schema = base::Decode<base::JsonValue>(tool.input_schema.text);
    EXPECT_TRUE(schema) << tool.name;
    // Compares raw text, so key order and the absence of spaces count: "type" has to come before
    // "properties".
    EXPECT_TRUE(tool.input_schema.text.starts_with(R"({"type":"object","properties":{)"))
        << tool.name;
  }
  // ElementsAre checks order as well as names, so List() has to return tools in the order they
  // were registered.
  EXPECT_THAT(names, ElementsAre("read_file", "write_file", "edit_file", "list_files",
                                 "search_files", "execute_command", "human_approval",
                                 "options_selector", "fetch_url", "web_search"));
  EXPECT_TRUE(registry.IsFrontendTool("human_approval"));
  EXPECT_TRUE(registry.IsFrontendTool("options_selector"));
  // show_diff is not in the registered set, so this covers a name the registry does not hold.
  EXPECT_FALSE(registry.IsFrontendTool("show_diff"));
  EXPECT_FALSE(registry.IsFrontendTool("read_file"));

  // A second registration of the set fails on the first name and adds none.
  auto again = RegisterAllTools(registry, ws.validator(), std::make_shared<PendingRequestStore>(),
                                nullptr);
  // read_file comes first, so the repeat stops there and the count below stays at 10.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "tool already registered");
  EXPECT_EQ(registry.List().size(), 10u);
}

TEST(RegisterAllToolsTest, SchemasCarryTheirBounds) {
  TestWorkspace ws;
  mcp::ToolRegistry registry;
  ASSERT_TRUE(RegisterAllTools(registry, ws.validator(), std::make_shared<PendingRequestStore>(),
                               nullptr));
  std::map<std::string, std::string> schemas;
  for (const llm::Tool& tool : registry.List()) schemas[tool.name] = tool.input_schema.text;
  EXPECT_THAT(schemas["read_file"],
              ::testing::HasSubstr(R"("required":["path"],"additionalProperties":false})"));
  // The same numbers are applied by CommandTimeoutSeconds, so the schema and that function have to
  // change together.
  EXPECT_THAT(schemas["execute_command"],
              ::testing::HasSubstr(R"("default":60,"minimum":1,"maximum":600})"));
  EXPECT_THAT(schemas["edit_file"], ::testing::HasSubstr(R"("minItems":1})"));
  EXPECT_THAT(schemas["human_approval"], ::testing::EndsWith(R"("required":["action","reason"]})"));
  // Searches the whole schema text, so the word may not appear in a property description either.
  EXPECT_THAT(schemas["list_files"], ::testing::Not(::testing::HasSubstr("required")));
}

TEST(RegisterAllToolsTest, AdapterRunsAToolEndToEnd) {
  TestWorkspace ws;
  ws.Write("hello.txt", "hi there");
  auto registry = mcp::NewToolRegistry();
  ASSERT_TRUE(RegisterAllTools(*registry, ws.validator(), std::make_shared<PendingRequestStore>(),
                               nullptr));
  mcp::ExecutorAdapter adapter(registry);
  EXPECT_EQ(*adapter.Execute(base::Context::Background(), "read_file", R"({"path":"hello.txt"})"),
            "hi there");
  // JSON null decodes to an input with an empty path, so the error comes from ReadFile's own check
  // and not from the decoder.
  auto missing = adapter.Execute(base::Context::Background(), "read_file", "null");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "path is required");
}

}  // namespace
}  // namespace kelvara::tools
