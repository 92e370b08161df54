/*
 * Checks how ToolRegistry registers and runs tools, and how ExecutorAdapter turns the outcome into
 * plain text or an error. Most tests register a small handler, run it through Execute, and compare
 * the returned result or the string the handler wrote. Two kinds of failure are kept apart. A
 * missing tool or a cancelled context makes the returned Result itself fail, while an error from
 * the handler arrives as a successful Result with is_error set. The adapter then turns that second
 * kind into a ToolExecutionError.
 */
#include "mcp/registry.h"

#include "base/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvara::mcp {
namespace {

using ::testing::ElementsAre;

// The name is the one part that varies and is passed on unchecked, so RegisterRefusals can use an
// empty one.
llm::Tool Named(std::string name) {
  llm::Tool tool;
  tool.name = std::move(name);
  tool.description = "d";
  tool.input_schema = base::RawJSON(R"({"type":"object"})");
  return tool;
}

// A handler that remembers the arguments it was given.
ToolHandler Recording(std::string* seen) {
  // Holds a bare pointer, so the string must outlive every call of the handler. The view is copied
  // into it because the tests read the arguments after Execute has returned.
  return [seen](const base::Context&, std::string_view args) -> base::Result<ToolResult> {
    *seen = std::string(args);
    return NewTextResult("ok");
  };
}

// Blank text, or null with blanks around it, is replaced as a whole. Anything else must come back
// byte for byte: " {} " keeps its spaces, and "nullx" shows that a prefix match is not enough.
TEST(NormalizeToolArgumentsTest, BlankAndNullBecomeEmptyObject) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", "{}"},         {"  \n\t", "{}"}, {"null", "{}"},
               {" null ", "{}"},   {"[]", "[]"},     {" {} ", " {} "},
               {"nullx", "nullx"}, {R"({"a":1})", R"({"a":1})"}};
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeToolArguments(c.in), c.want) << "in=" << c.in;
  }
}

// The same rule seen from the handler's side: Execute has to normalise before it calls, so a
// handler can count on an object where the caller sent nothing.
TEST(ToolRegistryTest, HandlerGetsNormalisedArguments) {
  ToolRegistry registry;
  std::string seen;
  ASSERT_TRUE(registry.Register(Named("t"), "read", Recording(&seen)));
  for (std::string_view args : {"", " ", "null", " null "}) {
    ASSERT_TRUE(registry.Execute(base::Context::Background(), "t", args));
    EXPECT_EQ(seen, "{}");
  }
  ASSERT_TRUE(registry.Execute(base::Context::Background(), "t", " {} "));
  EXPECT_EQ(seen, " {} ");
}

// A refused registration must leave the registry as it was. After the null handler is turned down,
// "t" is still free for the next call. After the duplicate is turned down, the call still reaches
// the first handler, the second string stays empty and List holds one entry.
TEST(ToolRegistryTest, RegisterRefusals) {
  ToolRegistry registry;
  std::string first, second;
  EXPECT_EQ(registry.Register(Named(""), "read", Recording(&first)).error().Text(),
            "tool name cannot be empty");
  EXPECT_EQ(registry.Register(Named("t"), "read", nullptr).error().Text(), "handler cannot be nil");
  ASSERT_TRUE(registry.Register(Named("t"), "read", Recording(&first)));
  EXPECT_EQ(registry.Register(Named("t"), "edit", Recording(&second)).error().Text(),
            "tool already registered");
  ASSERT_TRUE(registry.Execute(base::Context::Background(), "t", "{\"x\":1}"));
  EXPECT_EQ(first, "{\"x\":1}");
  EXPECT_EQ(second, "");
  EXPECT_EQ(registry.List().size(), 1u);
}

// There is no handler to blame here, so the Result carries the error and there is no ToolResult to
// inspect.
TEST(ToolRegistryTest, UnknownToolIsAnErrorNotAnErrorResult) {
  ToolRegistry registry;
  auto result = registry.Execute(base::Context::Background(), "nope", "{}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "tool not found");
}

TEST(ToolRegistryTest, CancelledContextSkipsTheHandler) {
  ToolRegistry registry;
  // Starts with a value the handler would overwrite with "{}", so even one call would show.
  std::string seen = "untouched";
  ASSERT_TRUE(registry.Register(Named("t"), "read", Recording(&seen)));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelling before Execute means the refusal has to come from a check made ahead of the
  // handler.
  cancel();
  auto result = registry.Execute(ctx, "t", "{}");
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::ErrContextCanceled()));
  EXPECT_EQ(seen, "untouched");
}

// Follows one handler error through both layers: the registry folds its text into a text block
// with is_error set, and the adapter unfolds it into a failed result with the same message.
TEST(ToolRegistryTest, HandlerErrorBecomesErrorResultAndAdapterError) {
  auto registry = NewToolRegistry();
  ASSERT_TRUE(registry->Register(Named("search"), "websearch",
                                 [](const base::Context&, std::string_view) -> base::Result<ToolResult> {
                                   return base::Unexpected("query is required");
                                 }));
  auto result = registry->Execute(base::Context::Background(), "search", "{}");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is_error);
  ASSERT_TRUE(result->content);
  EXPECT_THAT(*result->content, ElementsAre(ContentBlock{.type = "text", .text = "query is required"}));

  ExecutorAdapter adapter(registry);
  auto text = adapter.Execute(base::Context::Background(), "search", "{}");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Text(), "query is required");
  // As looks for the typed error inside the general one, which lets a caller tell a failing tool
  // from a failing registry.
  const auto* detail = base::As<ToolExecutionError>(text.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->message, "query is required");
}

// Each case is a tool whose handler returns a fixed result. Just the first block counts: "second"
// is dropped, and a first block that is not text gives an empty string.
TEST(ExecutorAdapterTest, MapsOnlyTheFirstBlock) {
  struct Case {
    std::string name;
    ToolResult result;
    bool want_ok;
    std::string want_text;
  };
  ToolResult two_blocks = NewTextResult("first");
  two_blocks.content->push_back({.type = "text", .text = "second"});
  ToolResult image;
  image.content = std::vector<ContentBlock>{{.type = "image", .data = "AAAA"}};
  // With no block there is no message to report, so the adapter is expected to succeed with empty
  // text although is_error is set.
  ToolResult error_without_blocks;
  error_without_blocks.is_error = true;
  ToolResult error_two = two_blocks;
  error_two.is_error = true;
  std::vector<Case> cases = {
      {"first text", two_blocks, true, "first"},
      {"not text", image, true, ""},
      {"no blocks", ToolResult{}, true, ""},
      {"error without blocks", error_without_blocks, true, ""},
      {"error first block", error_two, false, "first"},
  };
  auto registry = NewToolRegistry();
  for (const Case& c : cases) {
    ToolResult r = c.result;
    // The case name doubles as the tool name, so two cases with the same name would stop here as a
    // duplicate registration. The handler captures its own copy of the result.
    ASSERT_TRUE(registry->Register(Named(c.name), "read",
                                   [r](const base::Context&, std::string_view) -> base::Result<ToolResult> {
                                     return r;
                                   }));
  }
  ExecutorAdapter adapter(registry);
  for (const Case& c : cases) {
    auto text = adapter.Execute(base::Context::Background(), c.name, "");
    ASSERT_EQ(text.has_value(), c.want_ok) << c.name;
    // One comparison serves both outcomes, taking the text on success and the error message on
    // failure.
    EXPECT_EQ(text ? *text : text.error().Text(), c.want_text) << c.name;
  }
  auto missing = adapter.Execute(base::Context::Background(), "missing", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "tool not found");
  // A missing tool must not look like a tool that ran and failed.
  EXPECT_EQ(base::As<ToolExecutionError>(missing.error()), nullptr);
}

// Neither condition is enough alone: human_approval has a known name but kind "read", and custom
// has kind "other" but an unknown name. A name that was not registered, such as show_diff, is
// refused too.
TEST(ToolRegistryTest, FrontendToolsNeedKindOtherAndAKnownName) {
  ToolRegistry registry;
  std::string seen;
  ASSERT_TRUE(registry.Register(Named("human_approval"), "read", Recording(&seen)));
  ASSERT_TRUE(registry.Register(Named("options_selector"), "other", Recording(&seen)));
  ASSERT_TRUE(registry.Register(Named("custom"), "other", Recording(&seen)));
  EXPECT_FALSE(registry.IsFrontendTool("human_approval"));
  EXPECT_TRUE(registry.IsFrontendTool("options_selector"));
  EXPECT_FALSE(registry.IsFrontendTool("custom"));
  EXPECT_FALSE(registry.IsFrontendTool("show_diff"));
}

// Eight tasks each add a tool while eight others execute, query and list, 50 rounds each, so reads
// overlap with writes to the registry's shared state.
TEST(ToolRegistryTest, CallsRunWhileToolsAreRegistered) {
  auto registry = NewToolRegistry();
  ASSERT_TRUE(registry->Register(Named("base"), "read",
                                 [](const base::Context&, std::string_view) -> base::Result<ToolResult> {
                                   return NewTextResult("ok");
                                 }));
  base::TaskGroup group;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop moves on before the task may run. The
    // registry can be captured by reference because Wait returns before it goes out of scope.
    group.Go([&registry, i] {
      EXPECT_TRUE(registry->Register(Named("t" + std::to_string(i)), "other",
                                     [](const base::Context&, std::string_view) -> base::Result<ToolResult> {
                                       return NewTextResult("t");
                                     }));
    });
    group.Go([&registry] {
      for (int j = 0; j < 50; ++j) {
        auto r = registry->Execute(base::Context::Background(), "base", "");
        EXPECT_TRUE(r && !r->is_error);
        (void)registry->IsFrontendTool("t1");
        (void)registry->List();
      }
    });
  }
  group.Wait();
  // Eight new tools plus "base" make nine; a lost registration would give fewer.
  EXPECT_EQ(registry->List().size(), 9u);
}

// Fixes the exact wire text, including its mixed key styles, structuredContent beside is_error. A
// false is_error and an unset structured_content are left out, but unset content is written as
// null.
TEST(ToolResultTest, EncodesWithGoKeys) {
  ToolResult result = NewTextResult("hi");
  EXPECT_EQ(*base::Encode(result), R"({"content":[{"type":"text","text":"hi"}]})");
  result.is_error = true;
  result.structured_content = base::RawJSON(R"({"a":1})");
  EXPECT_EQ(*base::Encode(result),
            R"({"content":[{"type":"text","text":"hi"}],"structuredContent":{"a":1},"is_error":true})");
  EXPECT_EQ(*base::Encode(ToolResult{}), R"({"content":null})");
}

}  // namespace
}  // namespace kelvara::mcp
