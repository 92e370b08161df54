// A tool offered to a model in a direct-model turn.
#pragma once

#include <map>
#include <string>

#include "base/go_type_name.h"
#include "base/json.h"

namespace kelvara::llm {

// A tool the model may call. Adapters send only the name, the description
// and the input schema; the rest is carried for the callers.
struct Tool {
  std::string name;
  std::string title;
  std::string description;
  base::RawJSON input_schema;
  base::RawJSON output_schema;
  std::map<std::string, base::JsonValue> annotations;

  bool operator==(const Tool&) const = default;

  static constexpr auto JsonFields() {
    using T = Tool;
    return base::JsonRecord(
        "llm.Tool", base::JsonField("name", &T::name),
        base::JsonField("title", &T::title, base::kOmitEmpty),
        base::JsonField("description", &T::description),
        base::JsonField("input_schema", &T::input_schema),
        base::JsonField("output_schema", &T::output_schema, base::kOmitEmpty),
        base::JsonField("annotations", &T::annotations, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(Tool);

}  // namespace kelvara::llm
