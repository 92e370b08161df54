#include "runnerproto/kelvara_tools.h"

#include <set>
#include <utility>

#include "base/json_digest.h"
#include "base/json_value.h"
#include "base/unicode.h"

namespace kelvara::runnerproto {

namespace {

constexpr std::string_view kCatalogueIncomplete = "kelvara tool catalogue is incomplete";
constexpr std::string_view kDefinitionInvalid = "kelvara tool definition is invalid";
constexpr std::string_view kCommandInvalid = "kelvara tool command is invalid";
constexpr std::string_view kAvailabilityInvalid = "kelvara tool availability is invalid";

base::Status Fail(std::string_view text) { return base::Unexpected(std::string(text)); }

// The two keys of a tool definition the catalogue relies on, read as Go
// reads them into a struct (keys matched without regard to case).
struct DefinitionHead {
  std::string name;
  base::RawJSON input_schema;

  static constexpr auto JsonFields() {
    using T = DefinitionHead;
    return base::JsonRecord("runnerproto.kelvaraToolDefinition",
                            base::JsonField("name", &T::name),
                            base::JsonField("inputSchema", &T::input_schema));
  }
};

// Appends the definition's name to `names`; fails when the definition is
// not an object with a fresh non-blank name and an object input schema.
base::Status CheckDefinition(const base::RawJSON& definition, std::set<std::string>& names) {
  auto head = base::Decode<DefinitionHead>(definition.text);
  if (!head.has_value()) return Fail(kDefinitionInvalid);
  if (base::TrimSpace(head->name).empty()) return Fail(kDefinitionInvalid);
  // The reader keeps the value's exact bytes, which start at its first token.
  if (!head->input_schema.text.starts_with('{')) return Fail(kDefinitionInvalid);
  if (!names.insert(head->name).second) return Fail(kDefinitionInvalid);
  return base::Ok();
}

base::Status CheckCommands(const std::vector<KelvaraCommand>& commands,
                           const std::set<std::string>& names) {
  std::set<std::string> seen_paths;
  for (const KelvaraCommand& command : commands) {
    if (!command.path.has_value() || command.path->empty()) return Fail(kCommandInvalid);
    if (!names.contains(command.tool)) return Fail(kCommandInvalid);
    std::string joined;
    for (std::size_t i = 0; i < command.path->size(); ++i) {
      if (i > 0) joined += ' ';
      joined += (*command.path)[i];
    }
    if (!seen_paths.insert(std::move(joined)).second) return Fail(kCommandInvalid);
  }
  return base::Ok();
}

base::Status CheckAvailable(const KelvaraTools& bundle) {
  if (!bundle.definitions.has_value() || !bundle.reason.empty()) {
    return Fail(kCatalogueIncomplete);
  }
  std::set<std::string> names;
  for (const base::RawJSON& definition : *bundle.definitions) {
    KV_RETURN_IF_ERROR(CheckDefinition(definition, names));
  }
  if (bundle.commands.has_value()) KV_RETURN_IF_ERROR(CheckCommands(*bundle.commands, names));
  return base::Ok();
}

base::Status CheckUnavailable(const KelvaraTools& bundle) {
  if (bundle.reason.empty() || bundle.definitions.has_value() || bundle.commands.has_value() ||
      !bundle.catalogue_digest.empty() || !bundle.instructions.empty()) {
    return Fail(kAvailabilityInvalid);
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> DigestKelvaraTools(const KelvaraTools& bundle) {
  if (bundle.state == kKelvaraToolsAvailable) {
    KV_RETURN_IF_ERROR(CheckAvailable(bundle));
  } else if (bundle.state == kKelvaraToolsUnavailable) {
    KV_RETURN_IF_ERROR(CheckUnavailable(bundle));
  } else {
    return base::Unexpected(std::string(kAvailabilityInvalid));
  }
  KelvaraTools copy = bundle;
  copy.catalogue_digest.clear();
  KV_ASSIGN_OR_RETURN(std::string encoded, base::Encode(copy));
  // Reading the text back as a generic value sorts the keys of every object,
  // the definitions' own included.
  KV_ASSIGN_OR_RETURN(base::JsonValue generic, base::JsonValue::Parse(encoded));
  KV_ASSIGN_OR_RETURN(std::string canonical, generic.Encode());
  return base::Sha256Hex(canonical);
}

KV_JSON_DEFINE(KelvaraCommand);
KV_JSON_DEFINE(KelvaraTools);

}  // namespace kelvara::runnerproto
