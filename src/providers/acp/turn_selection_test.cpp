/*
 * Checks the parts of a turn selection that need no running process: equality, copying and step
 * count of the record, the refusal errors, option lookup and confirmation, and the model alias
 * match. Several tests walk a table of cases and print the case on a mismatch, so a new case there
 * is one more row. The Option helper builds the advertised options that the lookup test feeds to
 * ConfirmConfigSelection.
 */
#include "providers/acp/turn_selection.h"

#include <gtest/gtest.h>

#include "providers/acp/model_aliases.h"

namespace kelvara::acp {
namespace {

TEST(TurnSelection, Sameness) {
  using Map = std::map<std::string, std::string>;
  using Values = std::optional<Map>;
  // Each row below that expects false differs from this value in one field, so a field dropped
  // from Same fails its own row.
  const TurnSelection base{"t1", "d1", "code", "model", Values(Map{{"a", "1"}, {"b", "2"}})};
  struct Case {
    std::string name;
    TurnSelection other;
    bool same;
  } cases[] = {
      {"same entries", {"t1", "d1", "code", "model", Values(Map{{"b", "2"}, {"a", "1"}})}, true},
      {"fewer entries", {"t1", "d1", "code", "model", Values(Map{{"a", "1"}})}, false},
      {"other value", {"t1", "d1", "code", "model", Values(Map{{"a", "1"}, {"b", "3"}})}, false},
      {"other turn", {"t2", "d1", "code", "model", base.config_values}, false},
      {"other digest", {"t1", "d2", "code", "model", base.config_values}, false},
      {"other mode", {"t1", "d1", "ask", "model", base.config_values}, false},
      {"other model option", {"t1", "d1", "code", "m", base.config_values}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(base.Same(c.other), c.same) << c.name;
  const TurnSelection absent{"t", "d", "", "", std::nullopt};
  // An absent map and an empty one must be equal in both directions, yet Clone must keep the
  // absent one absent.
  TurnSelection empty = absent;
  empty.config_values.emplace();
  EXPECT_TRUE(absent.Same(empty));
  EXPECT_TRUE(empty.Same(absent));
  EXPECT_FALSE(absent.Clone().config_values.has_value());
  EXPECT_EQ(base.StepCount(), 3);
  EXPECT_EQ(absent.StepCount(), 0);
  // "model" is not a key of this map, so no id is left out and both come back in order.
  EXPECT_EQ(base.OtherOptionIDs(), (std::vector<std::string>{"a", "b"}));
}

TEST(TurnSelection, CloneSharesNothing) {
  TurnSelection s{"t", "d", "", "", std::map<std::string, std::string>{{"a", "1"}}};
  // The copy is taken before "a" changes, so the old value 1 must survive in it.
  TurnSelection copy = s.Clone();
  (*s.config_values)["a"] = "2";
  EXPECT_EQ(copy.config_values->at("a"), "1");
}

TEST(TurnSelectionFailure, TextsReasonsAndCause) {
  struct Case {
    std::string_view reason;
    std::string text;
  } cases[] = {
      {kReasonOptionUnavailable, R"(ACP config option "model" is not advertised)"},
      {kReasonInvalidAdvertisement, R"(ACP config option "model" has duplicate or invalid select advertisements)"},
      {kReasonValueUnavailable, R"(ACP config option "model" does not advertise the selected value)"},
      {kReasonValueUnconfirmed, R"(ACP config option "model" did not confirm the selected value)"},
      {kReasonSetterFailed, R"(ACP config option "model" could not apply the selected value)"},
  };
  const base::Error cause("boom");
  for (const Case& c : cases) {
    // The extra wrap shows that the detail and the cause are found through an outer error, not
    // just at the top.
    base::Error err = base::Wrap(TurnSelectionFailure("model", c.reason, cause), "outer");
    EXPECT_EQ(err.Text(), "outer: " + c.text);
    const TurnSelectionFailureDetail* d = AsTurnSelectionFailure(err);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->option_id, "model");
    EXPECT_EQ(d->reason, c.reason);
    EXPECT_TRUE(base::Is(err, cause));
  }
  EXPECT_EQ(AsTurnSelectionFailure(base::Error("plain")), nullptr);
}

// Each string in values fills the first two fields of its item; current is not checked against
// values.
ConfigOption Option(std::string id, std::string type, std::string current, std::vector<std::string> values) {
  ConfigOption o;
  o.id = std::move(id);
  o.type = std::move(type);
  o.current_value.text = std::move(current);
  for (auto& v : values) o.options.items.push_back({v, v, ""});
  return o;
}

TEST(TurnSelectionFailure, OptionLookupAndConfirmation) {
  // "twice" is there to be ambiguous, and "flag" has a type that is refused before its empty value
  // list is looked at.
  const std::vector<ConfigOption> options = {
      Option("model", "select", "m1", {"m1", "m2"}), Option("effort", "enum", "low", {"low"}),
      Option("twice", "select", "a", {"a"}),          Option("twice", "select", "a", {"a"}),
      Option("flag", "boolean", "true", {}),
  };
  struct Case {
    std::string id, value;
    std::string reason;  // empty: confirmed
  } cases[] = {
      {"model", "m1", ""},
      {"effort", "low", ""},
      {"model", "m2", std::string(kReasonValueUnconfirmed)},
      {"model", "m3", std::string(kReasonValueUnavailable)},
      {"missing", "x", std::string(kReasonOptionUnavailable)},
      {"twice", "a", std::string(kReasonInvalidAdvertisement)},
      {"flag", "true", std::string(kReasonInvalidAdvertisement)},
  };
  for (const Case& c : cases) {
    base::Status st = ConfirmConfigSelection(options, c.id, c.value);
    if (c.reason.empty()) {
      EXPECT_TRUE(st) << c.id;
      continue;
    }
    ASSERT_FALSE(st) << c.id;
    // ASSERT ends the test here, before the next line would dereference null.
    ASSERT_NE(AsTurnSelectionFailure(st.error()), nullptr);
    EXPECT_EQ(AsTurnSelectionFailure(st.error())->reason, c.reason) << c.id;
  }
}

// The whole text must match, case included: a capital, a leading x or a trailing space is enough
// for a no, and of the two bracketed suffixes only [1m] passes.
TEST(NativeModelAlias, Values) {
  for (std::string_view yes : {"fable", "claude-fable-5", "claude-fable-5-20260101", "claude-fable-5[1m]"}) {
    EXPECT_TRUE(NativeModelAliasValue(yes)) << yes;
  }
  for (std::string_view no : {"Fable", "claude-fable-", "claude-fable-5[2m]", "xclaude-fable-5", "claude-fable-5 "}) {
    EXPECT_FALSE(NativeModelAliasValue(no)) << no;
  }
}

}  // namespace
}  // namespace kelvara::acp
