// Descriptions an adapter may hold of itself and of its models. Nothing in
// the program asks for them; they keep the adapter records complete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/go_type_name.h"
#include "base/json.h"

namespace kelvara::llm {

// What an adapter's API supports.
struct Capabilities {
  bool vision = false;
  bool function_calling = false;
  bool streaming = false;
  bool system_prompt = false;
  // Zero stands for not stated and is left out of the JSON; the flags above have no such marking.
  std::int64_t max_context_tokens = 0;

  // The defaulted comparison takes in new members by itself; JsonFields does not and must be
  // extended by hand.
  bool operator==(const Capabilities&) const = default;

  // The JSON keys are spelled out as strings, so renaming a member leaves the format unchanged.
  static constexpr auto JsonFields() {
    using T = Capabilities;
    return base::JsonRecord(
        "llm.Capabilities", base::JsonField("vision", &T::vision),
        base::JsonField("function_calling", &T::function_calling),
        base::JsonField("streaming", &T::streaming),
        base::JsonField("system_prompt", &T::system_prompt),
        base::JsonField("max_context_tokens", &T::max_context_tokens, base::kOmitEmpty));
  }
};
// Pairs with KV_JSON_DEFINE in the .cpp file; a new record needs both lines.
KV_JSON_DECLARE(Capabilities);

// One model an adapter knows of. Unset prices and image support were not
// stated, which is not the same as zero or false.
struct Model {
  std::string id;
  std::string name;
  std::string provider;
  std::int64_t context_window = 0;
  std::int64_t max_output_tokens = 0;
  // An empty price compares unequal to 0.0, so a free model and one without a stated price stay
  // distinct.
  std::optional<double> input_token_cost;
  std::optional<double> output_token_cost;
  // A plain flag, so here "not stated" and "false" cannot be told apart.
  bool supports_cache_control = false;
  // Testing this in a condition asks whether it was stated, not whether images are supported; a
  // stated false still tests as true. Read the contained value for the answer.
  std::optional<bool> supports_image_input;

  // Prices are compared exactly, without tolerance, and a NaN price makes a record unequal even to
  // itself.
  bool operator==(const Model&) const = default;

  static constexpr auto JsonFields() {
    using T = Model;
    return base::JsonRecord(
        "llm.Model", base::JsonField("id", &T::id), base::JsonField("name", &T::name),
        base::JsonField("provider", &T::provider),
        base::JsonField("context_window", &T::context_window, base::kOmitEmpty),
        base::JsonField("max_output_tokens", &T::max_output_tokens, base::kOmitEmpty),
        base::JsonField("input_token_cost", &T::input_token_cost, base::kOmitEmpty),
        base::JsonField("output_token_cost", &T::output_token_cost, base::kOmitEmpty),
        base::JsonField("supports_cache_control", &T::supports_cache_control,
                        base::kOmitEmpty),
        base::JsonField("supports_image_input", &T::supports_image_input,
                        base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(Model);

// One setting a provider needs configured.
struct ConfigKey {
  std::string name;
  std::string label;
  bool required = false;
  bool secret = false;
  // The JSON key is "default", which C++ reserves as a keyword. It is marked nullable rather than
  // omitted when empty, unlike the placeholder.
  std::optional<std::string> default_value;
  std::string placeholder;

  bool operator==(const ConfigKey&) const = default;

  static constexpr auto JsonFields() {
    using T = ConfigKey;
    return base::JsonRecord(
        "llm.ConfigKey", base::JsonField("name", &T::name),
        base::JsonField("label", &T::label), base::JsonField("required", &T::required),
        base::JsonField("secret", &T::secret),
        base::JsonField("default", &T::default_value, base::kNullable),
        base::JsonField("placeholder", &T::placeholder, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ConfigKey);

// How a provider describes itself.
struct ProviderMetadata {
  std::string name;
  std::string display_name;
  std::string description;
  std::string default_model;
  // No list and an empty list are different values and compare unequal; check that a list is
  // present before going through it. The same holds for config_keys. Model and ConfigKey are
  // defined above because this record contains them.
  std::optional<std::vector<Model>> known_models;
  std::string model_doc_link;
  std::optional<std::vector<ConfigKey>> config_keys;

  bool operator==(const ProviderMetadata&) const = default;

  // No field is marked to be omitted when empty, in contrast to the records above.
  static constexpr auto JsonFields() {
    using T = ProviderMetadata;
    return base::JsonRecord(
        "llm.ProviderMetadata", base::JsonField("name", &T::name),
        base::JsonField("display_name", &T::display_name),
        base::JsonField("description", &T::description),
        base::JsonField("default_model", &T::default_model),
        base::JsonField("known_models", &T::known_models),
        base::JsonField("model_doc_link", &T::model_doc_link),
        base::JsonField("config_keys", &T::config_keys));
  }
};
KV_JSON_DECLARE(ProviderMetadata);

}  // namespace kelvara::llm
