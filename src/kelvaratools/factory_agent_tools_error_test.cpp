/*
 * Follows the error as a caller meets it: wrapped once, found again by its detail type, then
 * turned into the wire form. Expected values are spelled out instead of using the constants, so a
 * changed constant fails here.
 */
#include "kelvaratools/factory_agent_tools_error.h"

#include <gtest/gtest.h>

namespace kelvara::kelvaratools {
namespace {

TEST(FactoryAgentToolsUnavailableErrorTest, TextAndWireError) {
  base::Error err = base::Wrap(NewFactoryAgentToolsUnavailableError(), "runner");
  const auto* detail = base::As<FactoryAgentToolsUnavailableError>(err);
  ASSERT_NE(detail, nullptr);
  // Wrapping adds its own text, so the original wording is read from the cause.
  EXPECT_EQ(err.Causes().front().Text(),
            "A factory step needs kelvara's tools, and they aren't available to this agent.");
  runnerproto::WireError wire = detail->NativeControlFailure();
  EXPECT_EQ(wire.message, "A factory step needs kelvara's tools, and they aren't available to this agent.");
  EXPECT_EQ(wire.normalized.name, "factory_agent_tools_unavailable");
  EXPECT_EQ(wire.normalized.issue_kind, "factory_agent_tools_unavailable");
  EXPECT_EQ(wire.normalized.message, wire.message);
  EXPECT_EQ(wire.normalized.stage, "agent_start");
  EXPECT_EQ(wire.normalized.display_summary, "kelvara tools unavailable");
  EXPECT_EQ(wire.recovery.kind, "none");
  EXPECT_FALSE(wire.recovery.user_actionable);
  // Fields that NativeControlFailure doesn't set must stay empty.
  EXPECT_TRUE(wire.auth_methods.empty());
  EXPECT_EQ(wire.provider_name, "");
}

}  // namespace
}  // namespace kelvara::kelvaratools
