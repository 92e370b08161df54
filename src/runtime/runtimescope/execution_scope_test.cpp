/*
 * Checks validation, equality and emptiness of the scope, mostly by altering one field of a
 * complete one.
 */
#include "runtime/runtimescope/execution_scope.h"

#include <gtest/gtest.h>

namespace kelvara::runtimescope {
namespace {

// The values are set by position and must follow the order of the struct's fields; the last,
// "sess", is acp_session_id.
ExecutionScope Full() {
  return ExecutionScope{"acct", "ws", "root", "chat", "turn", "acp", "claude", "sess"};
}

TEST(ExecutionScopeTest, Validate) {
  struct Case {
    std::string name;
    void (*edit)(ExecutionScope&);
    bool ok;
  };
  // Blank comes in several forms: cleared, spaces, a tab with a line feed, and U+3000, a wide
  // space that trimming ASCII alone would leave in place. The padded turn id passes because
  // trimming serves the check and does not demand a trimmed value.
  const Case cases[] = {
      {"full", [](ExecutionScope&) {}, true},
      {"no ACP session", [](ExecutionScope& s) { s.acp_session_id.clear(); }, true},
      {"turn of spaces", [](ExecutionScope& s) { s.turn_id = "   "; }, false},
      {"no account", [](ExecutionScope& s) { s.account_id.clear(); }, false},
      {"no workspace", [](ExecutionScope& s) { s.workspace_id = "\t\n"; }, false},
      {"no root chat", [](ExecutionScope& s) { s.root_chat_id.clear(); }, false},
      {"no chat", [](ExecutionScope& s) { s.chat_id.clear(); }, false},
      {"no provider type", [](ExecutionScope& s) { s.provider_type.clear(); }, false},
      {"no provider name", [](ExecutionScope& s) { s.provider_name = "\u3000"; }, false},
      {"padded", [](ExecutionScope& s) { s.turn_id = " turn "; }, true},
  };
  for (const Case& tc : cases) {
    // A fresh scope for each case, so that edits do not add up.
    ExecutionScope s = Full();
    tc.edit(s);
    base::Status st = s.Validate();
    EXPECT_EQ(st.has_value(), tc.ok) << tc.name;
    if (!st) {
      EXPECT_TRUE(st.error().SameAs(ErrIncompleteExecutionScope())) << tc.name;
      EXPECT_EQ(st.error().Text(), "runtime scope: incomplete execution scope");
    }
  }
  EXPECT_FALSE(ExecutionScope{}.Validate().has_value());
}

TEST(ExecutionScopeTest, EqualityAndEmpty) {
  EXPECT_TRUE(ExecutionScope{}.Empty());
  EXPECT_FALSE(Full().Empty());
  ExecutionScope a = Full();
  ExecutionScope b = Full();
  EXPECT_EQ(a, b);
  b.acp_session_id = "other";
  EXPECT_NE(a, b);
  ExecutionScope only_session;
  // The session id is optional for Validate but still counts for Empty.
  only_session.acp_session_id = "s";
  EXPECT_FALSE(only_session.Empty());
}

}  // namespace
}  // namespace kelvara::runtimescope
