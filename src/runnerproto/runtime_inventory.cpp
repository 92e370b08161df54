/*
 * Turns component lists with stray padding and any order into one canonical inventory, and derives
 * its JSON text and SHA-256 digest. Building trims, sorts and then validates. The canonical text
 * validates again before it encodes, and the digest hashes that text, so an inventory altered
 * after building gets a digest only if it still passes. Validation neither trims nor sorts; it
 * refuses, with the same error for each rule.
 */
#include "runnerproto/runtime_inventory.h"

#include <algorithm>
#include <array>

#include "base/json_digest.h"
#include "base/unicode.h"

namespace kelvara::runnerproto {

namespace {

constexpr std::array<std::string_view, 5> kKinds = {
    kRuntimeComponentKindCLI, kRuntimeComponentKindAgent, kRuntimeComponentKindRunner,
    kRuntimeComponentKindAdapter, kRuntimeComponentKindRuntime};

bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Capitals are refused, so a digest has just one accepted spelling and cannot change the canonical
// text by its case.
bool IsSHA256Hex(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool IsOptionalSHA256Hex(std::string_view s) { return s.empty() || IsSHA256Hex(s); }

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// sha256 is the one digest a component must have. The package and closure digests may be empty,
// and the JSON then omits them.
bool ValidComponent(const RuntimeComponentInventoryComponent& c) {
  return std::find(kKinds.begin(), kKinds.end(), c.kind) != kKinds.end() && !IsBlank(c.name) &&
         !IsBlank(c.version) && !IsBlank(c.reported_version) && IsSHA256Hex(c.sha256) &&
         IsOptionalSHA256Hex(c.package_sha256) && IsOptionalSHA256Hex(c.closure_sha256);
}

}  // namespace

const base::Error& ErrRuntimeComponentInventoryInvalid() {
  static const base::Error kErr("runtime component inventory invalid");
  return kErr;
}

base::Result<RuntimeComponentInventory> BuildRuntimeComponentInventory(
    std::string_view target, std::string_view os, std::string_view arch,
    std::string_view runtime_source_sha, std::string_view runtime_bundle_sha256,
    const std::vector<RuntimeComponentInventoryComponent>& components) {
  RuntimeComponentInventory inventory;
  inventory.schema_version = std::string(kRuntimeComponentInventorySchemaVersion);
  inventory.target = Trimmed(target);
  inventory.os = Trimmed(os);
  inventory.arch = Trimmed(arch);
  inventory.runtime_source_sha = Trimmed(runtime_source_sha);
  inventory.runtime_bundle_sha256 = Trimmed(runtime_bundle_sha256);
  std::vector<RuntimeComponentInventoryComponent> copy;
  copy.reserve(components.size());
  for (const auto& c : components) {
    // The values follow the declaration order of the struct, where package_sha256 comes before
    // sha256. All members are strings, so a swap would still compile.
    copy.push_back({Trimmed(c.kind), Trimmed(c.name), Trimmed(c.version),
                    Trimmed(c.reported_version), Trimmed(c.package_sha256), Trimmed(c.sha256),
                    Trimmed(c.closure_sha256)});
  }
  // Sorting must follow trimming, or padding would decide the order: " codex" sorts before
  // "claude". Equal keys end up side by side, where validation finds them.
  std::stable_sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.name < b.name;
  });
  inventory.components = std::move(copy);
  KV_RETURN_IF_ERROR(ValidateRuntimeComponentInventory(inventory));
  return inventory;
}

base::Status ValidateRuntimeComponentInventory(const RuntimeComponentInventory& inventory) {
  const auto invalid = [] { return base::Unexpected(ErrRuntimeComponentInventoryInvalid()); };
  // The has_value test must come before empty(), which reads through the optional.
  if (inventory.schema_version != kRuntimeComponentInventorySchemaVersion ||
      IsBlank(inventory.target) || IsBlank(inventory.os) || IsBlank(inventory.arch) ||
      IsBlank(inventory.runtime_source_sha) || !IsSHA256Hex(inventory.runtime_bundle_sha256) ||
      !inventory.components.has_value() || inventory.components->empty()) {
    return invalid();
  }
  // Keys must rise strictly: this refuses duplicates and unsorted lists
  // alike, so one inventory has one canonical text.
  std::string previous;
  bool first = true;
  for (const auto& c : *inventory.components) {
    if (!ValidComponent(c)) return invalid();
    // The NUL keeps kind and name apart, so the key compares by kind first and then by name, as
    // the sort does. Without it, "a" + "bc" and "ab" + "c" would be the same key.
    std::string key = c.kind;
    key.push_back('\0');
    key += c.name;
    if (!first && key <= previous) return invalid();
    previous = std::move(key);
    first = false;
  }
  return base::Ok();
}

base::Result<std::string> CanonicalRuntimeComponentInventory(
    const RuntimeComponentInventory& inventory) {
  KV_RETURN_IF_ERROR(ValidateRuntimeComponentInventory(inventory));
  return base::Encode(inventory);
}

base::Result<std::string> DigestRuntimeComponentInventory(
    const RuntimeComponentInventory& inventory) {
  KV_ASSIGN_OR_RETURN(std::string text, CanonicalRuntimeComponentInventory(inventory));
  return base::Sha256Hex(text);
}

KV_JSON_DEFINE(RuntimeComponentInventoryComponent);
KV_JSON_DEFINE(RuntimeComponentInventory);

}  // namespace kelvara::runnerproto
