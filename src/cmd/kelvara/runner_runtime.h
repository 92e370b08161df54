// What the running runner is: its source revision, the SHA-256 of its
// executable, and the inventory of the components it comes with.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/kelvara/agent_programs.h"
#include "platform/build_target.h"
#include "runnerproto/runtime_inventory.h"

namespace kelvara::cmd {

inline constexpr std::string_view kStartupContract = "runner-startup-v1";
inline constexpr std::string_view kProjectionContract = "provider-credential-projection-v1";

// The inventory's constants for the platform this build targets.
inline constexpr std::string_view kRuntimeOS = platform::kBuildOS;
inline constexpr std::string_view kRuntimeArch = platform::kBuildArch;
#if defined(__aarch64__)
inline constexpr std::string_view kRuntimeTarget = "runner-linux-arm64";
#else
inline constexpr std::string_view kRuntimeTarget = "runner-linux-amd64";
#endif

// What a runner states about itself before it talks to the engine.
struct RunnerRuntime {
  std::string source_sha;     // the build commit, trimmed
  std::string bundle_sha256;  // lowercase hex SHA-256 of the executable file
  runnerproto::RuntimeComponentInventory inventory;
  std::string inventory_digest;
};

// The lowercase hex SHA-256 of the whole file at `path`. Fails with the
// open or read error.
base::Result<std::string> FileSha256(std::string_view path);

// The runtime from the running executable and `programs`' catalogue; the
// runner component comes first, then each catalogue program. Computed
// afresh on every call. Fails with "resolve the Runner executable: ...",
// "read the Runner executable: ..." or "describe the Runner runtime: ...".
base::Result<RunnerRuntime> ResolveRunnerRuntime(const AgentPrograms& programs);

// The inventory of `executable_sha256`'s runtime: what ResolveRunnerRuntime
// builds once the executable is hashed.
base::Result<RunnerRuntime> DescribeRunnerRuntime(std::string_view source_sha,
                                                  std::string_view executable_sha256,
                                                  const AgentPrograms& programs);

// "kelvara runner version=<v> commit=<c> bundle=<sha256>
// startup_contract=runner-startup-v1
// projection_contract=provider-credential-projection-v1" (one line, no
// line feed), or the runtime's error.
base::Result<std::string> RunnerVersionOutput(const AgentPrograms& programs);

}  // namespace kelvara::cmd
