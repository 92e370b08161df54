// Turning the words after a chat command's path into its one JSON
// arguments object, typed by the command's input schema.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cmd/kelvara/chat_commands.h"
#include "cmd/kelvara/stdio.h"

namespace kelvara::cmd {

// The part of a property's JSON Schema that the parser and the help read.
struct PropertySchema {
  base::RawJSON type;  // one type name or a list of them
  std::optional<std::vector<base::RawJSON>> enum_values;
  std::optional<std::vector<PropertySchema>> any_of;
  std::optional<std::vector<PropertySchema>> one_of;
  std::string description;
  std::optional<std::map<std::string, base::RawJSON>> properties;

  static constexpr auto JsonFields() {
    using T = PropertySchema;
    return base::JsonRecord("main.propertySchema", base::JsonField("type", &T::type),
                            base::JsonField("enum", &T::enum_values),
                            base::JsonField("anyOf", &T::any_of),
                            base::JsonField("oneOf", &T::one_of),
                            base::JsonField("description", &T::description),
                            base::JsonField("properties", &T::properties));
  }

  std::vector<std::string> Types() const;
  bool Accepts(std::string_view type_name) const;
  bool AcceptsOnlyBooleans() const;
  bool AcceptsOnlyStrings() const;
  // A short text of what the schema admits, for the help.
  std::string Kind() const;
};
KV_JSON_DECLARE(PropertySchema);

using SchemaProperties = std::map<std::string, PropertySchema>;

// The top-level "properties" of an input schema; none when it does not
// decode.
SchemaProperties TopProperties(const base::RawJSON& input_schema);

// The schema of "name" or "parent.child"; empty when the path names nothing.
PropertySchema PropertyAt(const SchemaProperties& properties, std::string_view path);

// The value of one flag as encoded JSON, or a refusal.
base::Result<std::string> FlagValue(std::string_view flag, std::string_view value, bool has_value,
                                    const PropertySchema& schema);

// At most this much of standard input is read for "--json -".
inline constexpr std::size_t kMaxStdinArguments = 4 << 20;

// The arguments object (keys sorted) built from `words`, or a refusal.
base::Result<std::string> CommandArguments(const std::vector<std::string>& words, Reader* stdin_reader,
                                           const ChatCommand& command);

}  // namespace kelvara::cmd
