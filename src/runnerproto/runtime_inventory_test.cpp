/*
 * Fixes the canonical text and digest of a worked example and probes the validation rules one
 * change at a time. The example is built from padded, unsorted input and must give the same digest
 * when that input is reversed. The validation table starts each case from a freshly built valid
 * inventory, so a refusal comes from the one change made. Each case also asks for the digest,
 * which must fail exactly when validation does.
 */
#include "runnerproto/runtime_inventory.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

using Component = RuntimeComponentInventoryComponent;

// Each is one hex letter repeated 64 times, which passes as a digest and is easy to spot in the
// canonical text.
const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c'), kD(64, 'd'), kE(64, 'e'), kF(64, 'f');

// The worked example's components, in input order and with some padding.
std::vector<Component> ExampleComponents() {
  // The fields are kind, name, version, reported version, package digest, digest and closure
  // digest. White space sits on a kind, a name, a reported version and a closure digest, so
  // trimming is tried on each of these.
  return {
      {"cli", "kelvara", "2.0.0", "2.0.0", "", kF, ""},
      {" agent", " claude ", "1.2.0", "1.2.0 (Claude Code)\n", kA, kB, ""},
      {"agent", "codex", "0.9.1", "0.9.1", "", kC, " " + kD},
  };
}

// The agents come first, claude before codex, and cli last; empty package and closure digests
// leave no key behind. The claude line needs the R"x( delimiter because its text contains )" after
// "Claude Code", which would end a plain raw string early.
const std::string kExampleCanonical =
    R"({"schema_version":"runtime-component-inventory/v1","target":"linux-sandbox","os":"linux",)"
    R"("arch":"amd64","runtime_source_sha":"0123abc","runtime_bundle_sha256":")" +
    kE + R"(","components":[)" +
    R"x({"kind":"agent","name":"claude","version":"1.2.0","reported_version":"1.2.0 (Claude Code)",)x"
    R"("package_sha256":")" +
    kA + R"(","sha256":")" + kB + R"("},)" +
    R"({"kind":"agent","name":"codex","version":"0.9.1","reported_version":"0.9.1","sha256":")" +
    kC + R"(","closure_sha256":")" + kD + R"("},)" +
    R"({"kind":"cli","name":"kelvara","version":"2.0.0","reported_version":"2.0.0","sha256":")" +
    kF + R"("}]})";

// Needs components that are set and not empty, as they are after BuildExample. On the example this
// is agent/claude, the first in sorted order.
Component& First(RuntimeComponentInventory& inventory) { return inventory.components->front(); }

base::Result<RuntimeComponentInventory> BuildExample(const std::vector<Component>& components) {
  // Four of the five texts carry white space, which must not show up in the canonical text.
  return BuildRuntimeComponentInventory(" linux-sandbox", "linux ", "amd64", "\t0123abc", kE + "\n",
                                        components);
}

TEST(RuntimeComponentInventoryTest, WorkedExample) {
  const std::vector<Component> input = ExampleComponents();
  auto inventory = BuildExample(input);
  ASSERT_TRUE(inventory.has_value()) << inventory.error().Text();
  EXPECT_EQ(input, ExampleComponents()) << "the caller's list is left alone";

  auto canonical = CanonicalRuntimeComponentInventory(*inventory);
  ASSERT_TRUE(canonical.has_value());
  EXPECT_EQ(*canonical, kExampleCanonical);
  // A literal digest catches a change in the encoding or the hashing, which comparing two computed
  // digests would miss.
  EXPECT_EQ(DigestRuntimeComponentInventory(*inventory).value(),
            "0efa745c5da061b0fe55310259013322be42d87d81b29e77597c3d3b6741dccb");

  // Any input order gives the same inventory.
  std::vector<Component> reversed(input.rbegin(), input.rend());
  EXPECT_EQ(DigestRuntimeComponentInventory(BuildExample(reversed).value()).value(),
            "0efa745c5da061b0fe55310259013322be42d87d81b29e77597c3d3b6741dccb");

  EXPECT_TRUE(testing::RoundTrips<RuntimeComponentInventory>(kExampleCanonical));
}

TEST(RuntimeComponentInventoryTest, BuildSortsByKindThenName) {
  // Fills in just what validation demands besides kind and name: two versions and the main digest.
  auto component = [](std::string kind, std::string name) {
    return Component{std::move(kind), std::move(name), "1", "1", "", kA, ""};
  };
  auto built =
      BuildExample({component("runtime", "node"), component("cli", "x"), component("runner", "r"),
                    component("agent", "b"), component("adapter", "z"), component("agent", "a")});
  ASSERT_TRUE(built.has_value());
  std::vector<std::string> order;
  for (const auto& c : *built->components) order.push_back(c.kind + "/" + c.name);
  // Order is by bytes: "adapter" precedes "agent" because d is before g, and "runner" precedes
  // "runtime" because n is before t.
  EXPECT_EQ(order, (std::vector<std::string>{"adapter/z", "agent/a", "agent/b", "cli/x", "runner/r",
                                             "runtime/node"}));

  // The two names differ until " a" is trimmed to "a". Both keys are then equal, and the check for
  // strictly rising keys refuses the second.
  auto duplicate = BuildExample({component("agent", "a"), component("agent", " a")});
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_TRUE(base::Is(duplicate.error(), ErrRuntimeComponentInventoryInvalid()));
  EXPECT_EQ(duplicate.error().Text(), "runtime component inventory invalid");
}

TEST(RuntimeComponentInventoryTest, ValidateTable) {
  struct Case {
    std::string name;
    std::function<void(RuntimeComponentInventory&)> change;
    bool valid;
  };
  // After sorting, the example holds agent/claude at 0, agent/codex at 1 and cli/kelvara at 2.
  // Swapping 0 and 2 therefore breaks the order of kinds, and swapping 0 and 1 the order of names
  // within a kind. Padding is fatal for the schema version, which is compared exactly, but not for
  // a target or name, which need only be non-blank. The bad closure digest is 65 characters long,
  // one too many.
  const Case cases[] = {
      {"valid", [](auto&) {}, true},
      {"schema version padded",
       [](auto& inv) { inv.schema_version = " runtime-component-inventory/v1"; }, false},
      {"schema version v2",
       [](auto& inv) { inv.schema_version = "runtime-component-inventory/v2"; }, false},
      {"blank target", [](auto& inv) { inv.target = " \t"; }, false},
      {"empty os", [](auto& inv) { inv.os.clear(); }, false},
      {"empty arch", [](auto& inv) { inv.arch.clear(); }, false},
      {"blank source sha", [](auto& inv) { inv.runtime_source_sha = "\n"; }, false},
      {"padded target still non-blank", [](auto& inv) { inv.target = " t "; }, true},
      {"uppercase bundle digest",
       [](auto& inv) { inv.runtime_bundle_sha256 = std::string(64, 'E'); }, false},
      {"short bundle digest", [](auto& inv) { inv.runtime_bundle_sha256 = std::string(63, 'e'); },
       false},
      {"no components", [](auto& inv) { inv.components->clear(); }, false},
      {"components never set", [](auto& inv) { inv.components.reset(); }, false},
      {"unknown kind", [](auto& inv) { First(inv).kind = "plugin"; }, false},
      {"kind in capitals", [](auto& inv) { First(inv).kind = "Agent"; }, false},
      {"blank name", [](auto& inv) { First(inv).name = " "; }, false},
      {"untrimmed name", [](auto& inv) { First(inv).name = " claude "; }, true},
      {"blank version", [](auto& inv) { First(inv).version.clear(); }, false},
      {"blank reported version", [](auto& inv) { First(inv).reported_version = "\t"; }, false},
      {"uppercase sha256", [](auto& inv) { First(inv).sha256 = std::string(64, 'B'); }, false},
      {"empty sha256", [](auto& inv) { First(inv).sha256.clear(); }, false},
      {"empty package and closure digests", [](auto& inv) { First(inv).package_sha256.clear(); },
       true},
      {"bad package digest", [](auto& inv) { First(inv).package_sha256 = "abc"; }, false},
      {"bad closure digest", [](auto& inv) { First(inv).closure_sha256 = kA + "0"; }, false},
      {"duplicate kind and name",
       [](auto& inv) { (*inv.components)[1].name = (*inv.components)[0].name; }, false},
      {"out of order", [](auto& inv) { std::swap((*inv.components)[0], (*inv.components)[2]); },
       false},
      {"name order within a kind",
       [](auto& inv) { std::swap((*inv.components)[0], (*inv.components)[1]); }, false},
  };
  for (const Case& c : cases) {
    RuntimeComponentInventory inventory = BuildExample(ExampleComponents()).value();
    c.change(inventory);
    auto status = ValidateRuntimeComponentInventory(inventory);
    EXPECT_EQ(status.has_value(), c.valid) << c.name;
    // The error may be read only after a failure, since a valid status holds none.
    if (!status.has_value()) {
      EXPECT_EQ(status.error().Text(), "runtime component inventory invalid") << c.name;
    }
    EXPECT_EQ(DigestRuntimeComponentInventory(inventory).has_value(), c.valid) << c.name;
  }
}

TEST(RuntimeComponentInventoryTest, UntrimmedNameIsValidButCanonicallyDifferent) {
  RuntimeComponentInventory inventory = BuildExample(ExampleComponents()).value();
  const std::string trimmed = DigestRuntimeComponentInventory(inventory).value();
  // A space sorts before any letter, so " claude " still precedes "codex" and the inventory stays
  // valid. Encoding does not trim, so the text and its digest both change.
  inventory.components->front().name = " claude ";
  auto untrimmed = CanonicalRuntimeComponentInventory(inventory);
  ASSERT_TRUE(untrimmed.has_value());
  EXPECT_NE(*untrimmed, kExampleCanonical);
  EXPECT_NE(DigestRuntimeComponentInventory(inventory).value(), trimmed);
}

}  // namespace
}  // namespace kelvara::runnerproto
