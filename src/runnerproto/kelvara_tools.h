// The product-tools bundle of a dispatched turn and its catalogue digest.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/go_type_name.h"
#include "base/json.h"

namespace kelvara::runnerproto {

inline constexpr std::string_view kKelvaraToolsAvailable = "available";
inline constexpr std::string_view kKelvaraToolsUnavailable = "unavailable";

// The shell command form of one product tool: the command words, the tool
// it runs and how its arguments map onto the tool's input.
struct KelvaraCommand {
  std::optional<std::vector<std::string>> path;
  std::string tool;
  std::vector<std::string> positional;
  std::map<std::string, std::string> flags;
  std::map<std::string, base::RawJSON> fixed;

  bool operator==(const KelvaraCommand&) const = default;

  static constexpr auto JsonFields() {
    using T = KelvaraCommand;
    return base::JsonRecord("runnerproto.KelvaraCommand", base::JsonField("path", &T::path),
                            base::JsonField("tool", &T::tool),
                            base::JsonField("positional", &T::positional, base::kOmitEmpty),
                            base::JsonField("flags", &T::flags, base::kOmitEmpty),
                            base::JsonField("fixed", &T::fixed, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(KelvaraCommand);

// The product tools offered to a turn's agent, or why there are none.
// `definitions` and `commands` keep absent apart from empty: an available
// bundle may list no definition but must have the list, an unavailable one
// must have neither list.
struct KelvaraTools {
  std::string instructions;
  std::string state;  // kKelvaraToolsAvailable or kKelvaraToolsUnavailable
  std::string catalogue_digest;
  // Each an object with "name" and "inputSchema".
  std::optional<std::vector<base::RawJSON>> definitions;
  std::optional<std::vector<KelvaraCommand>> commands;
  std::string reason;

  bool operator==(const KelvaraTools&) const = default;

  static constexpr auto JsonFields() {
    using T = KelvaraTools;
    return base::JsonRecord(
        "runnerproto.KelvaraTools",
        base::JsonField("instructions", &T::instructions, base::kOmitEmpty),
        base::JsonField("state", &T::state),
        base::JsonField("catalogue_digest", &T::catalogue_digest, base::kOmitEmpty),
        base::JsonField("definitions", &T::definitions),
        base::JsonField("commands", &T::commands, base::kOmitEmpty),
        base::JsonField("reason", &T::reason, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(KelvaraTools);

// Checks the bundle and returns its catalogue digest: the lowercase hex
// SHA-256 of the bundle's encoding without "catalogue_digest", with every
// object's keys sorted at every depth. Fails with "kelvara tool catalogue
// is incomplete", "kelvara tool definition is invalid", "kelvara tool
// command is invalid" or "kelvara tool availability is invalid", or with
// the encoding's error. The bundle is not changed.
base::Result<std::string> DigestKelvaraTools(const KelvaraTools& bundle);

}  // namespace kelvara::runnerproto
