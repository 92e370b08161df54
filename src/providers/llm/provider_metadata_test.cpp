/*
 * Decodes JSON samples strictly, encodes them again and expects the same text, byte for byte. One
 * template helper serves both Capabilities and ProviderMetadata, so the samples also pin key order
 * and which keys are written.
 */
#include "providers/llm/provider_metadata.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvara::llm {
namespace {

template <typename T>
void ExpectRoundTrip(const std::string& text) {
  auto decoded = base::Decode<T>(text, base::DecodeMode::kStrict);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  auto encoded = base::Encode(*decoded);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().Text();
  EXPECT_EQ(*encoded, text);
}

TEST(ProviderMetadataTest, RoundTrips) {
  ExpectRoundTrip<Capabilities>(
      R"({"vision":false,"function_calling":true,"streaming":true,"system_prompt":false})");
  // Empty strings and null lists have to come back as written; turning null into [] would fail
  // here.
  ExpectRoundTrip<ProviderMetadata>(
      R"({"name":"p","display_name":"","description":"","default_model":"","known_models":null,)"
      R"("model_doc_link":"","config_keys":null})");
  // The first model lacks the optional keys while the second sends 0 and false, so absent and zero
  // must stay distinct.
  ExpectRoundTrip<ProviderMetadata>(
      R"({"name":"p","display_name":"P","description":"d","default_model":"m",)"
      R"("known_models":[{"id":"m","name":"M","provider":"p"},{"id":"n","name":"N","provider":"p",)"
      R"("context_window":1000,"max_output_tokens":10,"input_token_cost":0,"output_token_cost":1.5,)"
      R"("supports_cache_control":true,"supports_image_input":false}],"model_doc_link":"",)"
      R"("config_keys":[{"name":"k","label":"K","required":true,"secret":false,"default":""},)"
      R"({"name":"j","label":"J","required":false,"secret":true,"placeholder":"x"}]})");
}

}  // namespace
}  // namespace kelvara::llm
