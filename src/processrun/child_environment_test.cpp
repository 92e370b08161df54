/*
 * Checks the filtering, the merging and the name predicates of the child environment. Most cases
 * sit in one table that runs a base list and one extra list through ChildEnvironment and compares
 * the whole result, so order counts as well as content. Separate tests cover several extra lists,
 * a call with none, and the predicates called directly.
 */
#include "processrun/child_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvara::processrun {
namespace {

using List = std::vector<std::string>;

TEST(ChildEnvironmentTest, FiltersAndMerges) {
  struct Case {
    const char* name;
    List base;
    List extra;
    List want;
  };
  // Each row gives the base, the extra list and the exact expected output. To pin down a new rule,
  // add a row whose result would differ without it.
  const Case cases[] = {
      {"first position, last text", {"PATH=A", "HOME=/h"}, {"PATH=B"}, {"PATH=B", "HOME=/h"}},
      {"duplicates inside the base", {"X=1", "Y=2", "X=3"}, {}, {"X=3", "Y=2"}},
      {"names differing in case are different variables",
       {"http_proxy=http://p:1", "no_proxy=a", "Path=A"},
       {"HTTP_PROXY=http://p:2", "NO_PROXY=b", "PATH=B"},
       {"http_proxy=http://p:1", "no_proxy=a", "Path=A", "HTTP_PROXY=http://p:2", "NO_PROXY=b", "PATH=B"}},
      {"native variable from the base is dropped",
       {"KELVARA_NATIVE_PROVIDER=claude", "kelvara_native_runner_pid=9", "A=1"},
       {},
       {"A=1"}},
      {"native variable added on purpose passes",
       {},
       {"KELVARA_NATIVE_PROVIDER=claude", "KELVARA_NATIVE_OBSERVATION_DIRECTORY=/o"},
       {"KELVARA_NATIVE_PROVIDER=claude", "KELVARA_NATIVE_OBSERVATION_DIRECTORY=/o"}},
      {"private variables are dropped from every list, any case",
       {"KELVARA_RUNNER_TOKEN=t", "KELVARA_E2B_RUNTIME_ARTIFACT_DIRECTORY=/a", "KELVARA_ENV=dev"},
       {"kelvara_runner_token=x", "Kelvara_Secrets_Keys=k"},
       {}},
      {"the same family outside the list passes",
       {"KELVARA_RUNNER_PLACE=1", "KELVARA_TOOLS_URL=http://x", "KELVARA_SANDBOX_GATEWAY_URL=u"},
       {},
       {"KELVARA_RUNNER_PLACE=1", "KELVARA_TOOLS_URL=http://x", "KELVARA_SANDBOX_GATEWAY_URL=u"}},
      {"entries without a name pass unchanged, duplicates included",
       {"=C:=C:\\x", "novalue", "=C:=C:\\x"},
       {"novalue", "=x"},
       {"=C:=C:\\x", "novalue", "=C:=C:\\x", "novalue", "=x"}},
      {"an empty value is a value", {"A=1"}, {"A="}, {"A="}},
  };
  for (const Case& c : cases) {
    // The row's name is printed on failure, since the loop would otherwise not show which case
    // broke.
    EXPECT_EQ(ChildEnvironment(c.base, c.extra), c.want) << c.name;
  }
}

TEST(ChildEnvironmentTest, SeveralExtraListsInOrder) {
  // A takes slot 0 from the base and B slot 1 from the first extra list; A=1 and then A=2
  // overwrite slot 0, so A=2 still comes before B=1.
  EXPECT_EQ(ChildEnvironment(List{"A=0"}, List{"B=1", "A=1"}, List{"A=2"}), (List{"A=2", "B=1"}));
  // With no extras the template's array holds just its closing null pointer, and the span over it
  // has length zero.
  EXPECT_EQ(ChildEnvironment(List{}), List{});
}

TEST(ChildEnvironmentTest, Classification) {
  EXPECT_TRUE(IsPrivateRunnerVariable("KELVARA_RUNNER_PROCESS_INSTANCE_ID"));
  EXPECT_TRUE(IsPrivateRunnerVariable("kelvara_github_private_key_path"));
  EXPECT_FALSE(IsPrivateRunnerVariable("KELVARA_RUNNER_PLACE"));
  EXPECT_FALSE(IsPrivateRunnerVariable("KELVARA_NATIVE_PROVIDER"));
  EXPECT_TRUE(IsNativeLauncherVariable("KELVARA_NATIVE_WRITER_TOKEN"));
  // A bare prefix of reserved names is not reserved: the match is on whole names.
  EXPECT_FALSE(IsNativeLauncherVariable("KELVARA_NATIVE"));
}

}  // namespace
}  // namespace kelvara::processrun
