/*
 * Checks the printed type names for declared records, built-in kinds, and pointers or optionals
 * that may be empty. The two sample records live in a namespace of their own, so the lookup from
 * base has to find their names through the argument's type.
 */
#include "base/go_type_name.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kelvara::runnerproto_example {

struct DispatchTurn {};
KV_GO_TYPE_NAME(DispatchTurn, "runnerproto.DispatchTurn");

struct TurnEvent {};
KV_GO_TYPE_NAME(TurnEvent, "runnerproto.TurnEvent");

}  // namespace kelvara::runnerproto_example

namespace kelvara::base {
namespace {

using runnerproto_example::DispatchTurn;
using runnerproto_example::TurnEvent;

TEST(GoTypeNameTest, NamesAsPercentT) {
  EXPECT_EQ(GoTypeName<DispatchTurn>(), "runnerproto.DispatchTurn");
  EXPECT_EQ(GoPointerTypeName<TurnEvent>(), "*runnerproto.TurnEvent");
  EXPECT_EQ(GoTypeName<std::string>(), "string");
  // int64_t is long on some platforms and long long on others; both overloads give this name.
  EXPECT_EQ(GoTypeName<int64_t>(), "int64");

  const TurnEvent event;
  EXPECT_EQ(GoTypeNameOf(&event), "*runnerproto.TurnEvent");
  EXPECT_EQ(GoTypeNameOf(static_cast<const TurnEvent*>(nullptr)), "<nil>");
  EXPECT_EQ(GoTypeNameOf(std::make_shared<DispatchTurn>()),
            "*runnerproto.DispatchTurn");
  EXPECT_EQ(GoTypeNameOf(std::shared_ptr<DispatchTurn>()), "<nil>");
  // An optional holds the record itself, so its name has no star.
  EXPECT_EQ(GoTypeNameOf(std::optional<DispatchTurn>(DispatchTurn{})),
            "runnerproto.DispatchTurn");
  EXPECT_EQ(GoTypeNameOf(std::optional<DispatchTurn>()), "<nil>");
}

}  // namespace
}  // namespace kelvara::base
