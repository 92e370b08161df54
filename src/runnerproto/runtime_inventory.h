// The measured inventory of the runtime's components, and its digest.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/go_type_name.h"
#include "base/json.h"

namespace kelvara::runnerproto {

inline constexpr std::string_view kRuntimeComponentInventorySchemaVersion =
    "runtime-component-inventory/v1";

// Kinds of component.
inline constexpr std::string_view kRuntimeComponentKindCLI = "cli";
inline constexpr std::string_view kRuntimeComponentKindAgent = "agent";
inline constexpr std::string_view kRuntimeComponentKindRunner = "runner";
inline constexpr std::string_view kRuntimeComponentKindAdapter = "adapter";
inline constexpr std::string_view kRuntimeComponentKindRuntime = "runtime";

// The one error of every invalid inventory, whichever rule failed
// ("runtime component inventory invalid"). Compare with base::Is.
const base::Error& ErrRuntimeComponentInventoryInvalid();

// One measured component: its kind and name, the version as pinned and as
// the component reports it, and the SHA-256 digests (64 lowercase hex
// characters) of its package, its files and its closure.
struct RuntimeComponentInventoryComponent {
  std::string kind;
  std::string name;
  std::string version;
  std::string reported_version;
  std::string package_sha256;
  std::string sha256;
  std::string closure_sha256;

  bool operator==(const RuntimeComponentInventoryComponent&) const = default;

  static constexpr auto JsonFields() {
    using T = RuntimeComponentInventoryComponent;
    return base::JsonRecord(
        "runnerproto.RuntimeComponentInventoryComponent", base::JsonField("kind", &T::kind),
        base::JsonField("name", &T::name), base::JsonField("version", &T::version),
        base::JsonField("reported_version", &T::reported_version),
        base::JsonField("package_sha256", &T::package_sha256, base::kOmitEmpty),
        base::JsonField("sha256", &T::sha256),
        base::JsonField("closure_sha256", &T::closure_sha256, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(RuntimeComponentInventoryComponent);

// What the runtime is made of: the build target, platform, source
// revision and bundle digest, and its components sorted by kind, then
// name. Built with BuildRuntimeComponentInventory.
struct RuntimeComponentInventory {
  std::string schema_version;
  std::string target;
  std::string os;
  std::string arch;
  std::string runtime_source_sha;
  std::string runtime_bundle_sha256;
  std::optional<std::vector<RuntimeComponentInventoryComponent>> components;

  bool operator==(const RuntimeComponentInventory&) const = default;

  static constexpr auto JsonFields() {
    using T = RuntimeComponentInventory;
    return base::JsonRecord("runnerproto.RuntimeComponentInventory",
                            base::JsonField("schema_version", &T::schema_version),
                            base::JsonField("target", &T::target), base::JsonField("os", &T::os),
                            base::JsonField("arch", &T::arch),
                            base::JsonField("runtime_source_sha", &T::runtime_source_sha),
                            base::JsonField("runtime_bundle_sha256", &T::runtime_bundle_sha256),
                            base::JsonField("components", &T::components));
  }
};
KV_JSON_DECLARE(RuntimeComponentInventory);

// An inventory from the given texts and components: every text trimmed of
// surrounding white space, the components copied and sorted by kind, then
// name (byte order), the schema version set; then validated. Fails with
// ErrRuntimeComponentInventoryInvalid.
base::Result<RuntimeComponentInventory> BuildRuntimeComponentInventory(
    std::string_view target, std::string_view os, std::string_view arch,
    std::string_view runtime_source_sha, std::string_view runtime_bundle_sha256,
    const std::vector<RuntimeComponentInventoryComponent>& components);

// Nothing when the inventory is well formed (texts as given, not trimmed;
// components strictly ascending by kind, then name); else
// ErrRuntimeComponentInventoryInvalid.
base::Status ValidateRuntimeComponentInventory(const RuntimeComponentInventory& inventory);

// The canonical JSON text of a valid inventory.
base::Result<std::string> CanonicalRuntimeComponentInventory(
    const RuntimeComponentInventory& inventory);

// The lowercase hex SHA-256 of the canonical text.
base::Result<std::string> DigestRuntimeComponentInventory(
    const RuntimeComponentInventory& inventory);

}  // namespace kelvara::runnerproto
