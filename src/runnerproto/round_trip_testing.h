// Test helpers for wire records: exact-bytes round trips, fixture files and
// the declared keys of a record.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/json.h"

namespace kelvara::runnerproto::testing {

// Decodes `text` strictly into a T, encodes it again and checks that the
// bytes are the same. The decoded record is stored in *out when given.
template <typename T>
::testing::AssertionResult RoundTrips(std::string_view text, T* out = nullptr) {
  auto decoded = base::Decode<T>(text, base::DecodeMode::kStrict);
  if (!decoded.has_value()) {
    return ::testing::AssertionFailure() << "decode: " << decoded.error().Text();
  }
  auto encoded = base::Encode(*decoded);
  if (!encoded.has_value()) {
    return ::testing::AssertionFailure() << "encode: " << encoded.error().Text();
  }
  if (*encoded != text) {
    return ::testing::AssertionFailure() << "re-encoded as\n" << *encoded << "\nexpected\n" << text;
  }
  if (out != nullptr) *out = std::move(*decoded);
  return ::testing::AssertionSuccess();
}

// The content of testdata/<name> beside this component's sources, without
// a final newline. The tests run in the source folder; KELVARA_SOURCE_DIR
// (set by ctest) is used when present.
inline std::string ReadFixture(std::string_view name) {
  std::string path = "testdata/" + std::string(name);
  if (const char* root = std::getenv("KELVARA_SOURCE_DIR"); root != nullptr && *root != '\0') {
    path = std::string(root) + "/src/runnerproto/" + path;
  }
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The JSON keys a record declares (embedded records' keys not included).
template <typename T>
std::set<std::string> DeclaredKeys() {
  std::set<std::string> keys;
  std::apply(
      [&](const auto&... decl) {
        (
            [&] {
              if constexpr (!std::remove_cvref_t<decltype(decl)>::kEmbedded) {
                keys.emplace(decl.key);
              }
            }(),
            ...);
      },
      T::JsonFields().fields);
  return keys;
}

// The keys of a record's WireFieldMeanings.
template <typename T>
std::set<std::string> MeaningKeys() {
  std::set<std::string> keys;
  for (const auto& [key, meaning] : T::WireFieldMeanings()) {
    if (!meaning.empty()) keys.emplace(key);
  }
  return keys;
}

}  // namespace kelvara::runnerproto::testing
