/*
 * Checks how the runner describes itself: the components in its inventory, what a different
 * executable hash changes, the refusal of a malformed hash, and the file hashing underneath. The
 * inventory tests pass made-up hashes straight to DescribeRunnerRuntime, so they don't depend on
 * the test binary's own contents.
 */
#include "cmd/kelvara/runner_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_digest.h"
#include "build_info.h"
#include "cmd/kelvara/test_services.h"
#include "platform/file_system.h"

namespace kelvara::cmd {
namespace {

// These have the shape of a hex SHA-256, 64 lowercase hex digits, which the inventory demands.
const std::string kShaA(64, 'a');
const std::string kShaB(64, 'b');
const std::string kLock(64, 'c');

TEST(DescribeRunnerRuntime, RunnerComponentAndCatalogue) {
  cmdtest::Script script;
  script.catalog = {{.name = "codex", .kind = "cli", .version = "0.9.1", .lockfile_sha256 = kLock},
                    {.name = "codex-acp", .kind = "adapter", .version = "1.2", .lockfile_sha256 = kLock}};
  const cmdtest::FakePrograms programs(script, std::make_shared<cmdtest::Calls>());
  // The space and line feed around the commit must be trimmed away.
  auto rt = DescribeRunnerRuntime(" 0123abc\n", kShaA, programs);
  ASSERT_TRUE(rt) << rt.error().Text();
  EXPECT_EQ(rt->source_sha, "0123abc");
  EXPECT_EQ(rt->bundle_sha256, kShaA);
  EXPECT_EQ(rt->inventory.target, kRuntimeTarget);
  EXPECT_EQ(rt->inventory.runtime_bundle_sha256, kShaA);
  ASSERT_TRUE(rt->inventory.components.has_value());
  const auto& c = *rt->inventory.components;
  ASSERT_EQ(c.size(), 3u);  // sorted by kind, then name
  // Sorting by kind puts adapter before cli before runner, so codex-acp comes ahead of codex, and
  // the runner is last although it is added first.
  EXPECT_EQ(c[0].name, "codex-acp");
  EXPECT_EQ(c[1].name, "codex");
  EXPECT_EQ(c[2].kind, "runner");
  EXPECT_EQ(c[2].name, "kelvara");
  EXPECT_EQ(c[2].version, buildinfo::kVersion);
  EXPECT_EQ(c[2].reported_version, buildinfo::kVersion);
  EXPECT_EQ(c[2].sha256, kShaA);
  // Digesting the returned inventory again must give the stored digest, so the two belong
  // together.
  EXPECT_EQ(rt->inventory_digest, runnerproto::DigestRuntimeComponentInventory(rt->inventory));
}

TEST(DescribeRunnerRuntime, OnlyTheBundleChangesWithTheExecutable) {
  const auto& programs = *BuiltinAgentPrograms();
  auto a1 = DescribeRunnerRuntime(buildinfo::kCommit, kShaA, programs);
  auto a2 = DescribeRunnerRuntime(buildinfo::kCommit, kShaA, programs);
  auto b = DescribeRunnerRuntime(buildinfo::kCommit, kShaB, programs);
  ASSERT_TRUE(a1 && a2 && b);
  EXPECT_EQ(a1->inventory, a2->inventory);
  EXPECT_EQ(a1->inventory_digest, a2->inventory_digest);
  // The executable's hash is part of the digested inventory, so another executable means another
  // digest.
  EXPECT_NE(a1->inventory_digest, b->inventory_digest);
  // Starts from the first inventory and changes just the two places that hold the executable's
  // hash. Equality with b then proves that nothing else moved.
  runnerproto::RuntimeComponentInventory expected = a1->inventory;
  expected.runtime_bundle_sha256 = kShaB;
  for (auto& component : *expected.components) {
    if (component.kind == "runner") component.sha256 = kShaB;  // sorted by kind: not first
  }
  EXPECT_EQ(b->inventory, expected);
}

TEST(DescribeRunnerRuntime, InvalidInventory) {
  // "ABC" is too short and in upper case, so the inventory is refused, and the error carries the
  // prefix DescribeRunnerRuntime adds.
  auto rt = DescribeRunnerRuntime(buildinfo::kCommit, "ABC", *BuiltinAgentPrograms());
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().Text(), "describe the Runner runtime: runtime component inventory invalid");
}

TEST(FileSha256, HashesTheWholeFile) {
  auto dir = platform::DefaultFileSystem().MkdirTemp("", "kelvara-cmd-*");
  ASSERT_TRUE(dir);
  const std::string path = *dir + "/f";
  // More than one read chunk, so the digest spans reads.
  std::string big(3 << 20, 'x');
  ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(path, "abc", 0600));
  // The published SHA-256 of "abc", which ties the result to the standard and not just to
  // base::Sha256Hex.
  EXPECT_EQ(FileSha256(path).value_or(""),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 3 << 20 is three chunks of 1 MiB. Hashing in pieces must match hashing the text in one go.
  ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(path, big, 0600));
  EXPECT_EQ(FileSha256(path).value_or(""), base::Sha256Hex(big));
  EXPECT_FALSE(FileSha256(*dir + "/missing"));
  (void)platform::DefaultFileSystem().RemoveAll(*dir);
}

}  // namespace
}  // namespace kelvara::cmd
