/*
 * Works out what the running runner is made of. ResolveRunnerRuntime finds the executable and
 * hashes it with FileSha256, then hands the hash and the build commit to DescribeRunnerRuntime,
 * which lists the runner and the catalogue programs as components and digests that inventory.
 * RunnerVersionOutput prints part of the same result. Nothing is cached, so each resolve reads the
 * whole executable again.
 */
#include "cmd/kelvara/runner_runtime.h"

#include <array>
#include <memory>

#include <fmt/format.h>

#include "base/sha256.h"
#include "base/unicode.h"
#include "build_info.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace kelvara::cmd {
namespace {

// 1 << 20 is 1,048,576 bytes, so a file of 2.5 MiB needs at least three reads with data and a last
// one that returns 0.
constexpr size_t kReadChunk = 1 << 20;

}  // namespace

base::Result<std::string> FileSha256(std::string_view path) {
  KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                      platform::DefaultFileSystem().Open(path));
  base::Sha256 digest;
  std::string buf(kReadChunk, '\0');
  for (;;) {
    // A read may fill less than the buffer, so only the first *n bytes go into the digest; the
    // rest is left from an earlier read.
    auto n = file->Read(buf);
    if (!n) {
      (void)file->Close();
      return base::Unexpected(n.error());
    }
    // Zero bytes means the end of the file. An empty file gets here at once and yields the digest
    // of no data.
    if (*n == 0) break;
    digest.Update(std::string_view(buf.data(), *n));
  }
  (void)file->Close();
  return digest.HexSum();
}

base::Result<RunnerRuntime> DescribeRunnerRuntime(std::string_view source_sha,
                                                  std::string_view executable_sha256,
                                                  const AgentPrograms& programs) {
  RunnerRuntime rt;
  rt.source_sha = std::string(base::TrimSpace(source_sha));
  rt.bundle_sha256 = std::string(executable_sha256);

  std::vector<runnerproto::RuntimeComponentInventoryComponent> components;
  // The runner's own component carries the executable's hash, the same value as bundle_sha256, so
  // a changed executable shows in both places.
  components.push_back({
      .kind = std::string(runnerproto::kRuntimeComponentKindRunner),
      .name = "kelvara",
      .version = buildinfo::kVersion,
      .reported_version = buildinfo::kVersion,
      .package_sha256 = "",
      .sha256 = rt.bundle_sha256,
      .closure_sha256 = "",
  });
  // A catalogue program is identified by the hash of its lockfile, not of its installed files.
  for (const AgentProgram& p : programs.Catalog()) {
    components.push_back({
        .kind = p.kind,
        .name = p.name,
        .version = p.version,
        .reported_version = p.version,
        .package_sha256 = "",
        .sha256 = p.lockfile_sha256,
        .closure_sha256 = "",
    });
  }
  // The order of the pushes above doesn't fix the order in the inventory, which comes back sorted
  // by kind and then name.
  auto inventory = runnerproto::BuildRuntimeComponentInventory(
      kRuntimeTarget, kRuntimeOS, kRuntimeArch, rt.source_sha, rt.bundle_sha256, components);
  if (!inventory) return base::Unexpected(base::Wrap(inventory.error(), "describe the Runner runtime"));
  auto digest = runnerproto::DigestRuntimeComponentInventory(*inventory);
  if (!digest) return base::Unexpected(base::Wrap(digest.error(), "describe the Runner runtime"));
  // Moved only now, because the digest above is computed from this inventory.
  rt.inventory = std::move(*inventory);
  rt.inventory_digest = std::move(*digest);
  return rt;
}

base::Result<RunnerRuntime> ResolveRunnerRuntime(const AgentPrograms& programs) {
  auto path = platform::ExecutablePath();
  if (!path) return base::Unexpected(base::Wrap(path.error(), "resolve the Runner executable"));
  auto sha = FileSha256(*path);
  if (!sha) return base::Unexpected(base::Wrap(sha.error(), "read the Runner executable"));
  return DescribeRunnerRuntime(buildinfo::kCommit, *sha, programs);
}

base::Result<std::string> RunnerVersionOutput(const AgentPrograms& programs) {
  KV_ASSIGN_OR_RETURN(const RunnerRuntime rt, ResolveRunnerRuntime(programs));
  return fmt::format(
      "kelvara runner version={} commit={} bundle={} startup_contract={} projection_contract={}",
      buildinfo::kVersion, buildinfo::kCommit, rt.bundle_sha256, kStartupContract,
      kProjectionContract);
}

}  // namespace kelvara::cmd
