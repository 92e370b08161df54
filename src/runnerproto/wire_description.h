// Self-description of wire types: the values of closed enumerations and the
// bounds of bounded texts, for documentation and schema checks.
#pragma once

#include <string_view>
#include <vector>

#include "base/json.h"

namespace kelvara::runnerproto {

// The words of a closed enumeration in their fixed order (the unset value
// left out). E is any enumeration with a JsonEnumCodec.
template <typename E>
std::vector<std::string_view> WireEnumValues() {
  std::vector<std::string_view> out;
  for (const auto& [e, word] : base::JsonCodec<E>::kWords) {
    if (!word.empty()) out.push_back(word);
  }
  return out;
}

// The maximum length in characters of a bounded text type T
// (T::WireTextMaxLength(): NativeModelID 200).
template <typename T>
constexpr std::size_t WireTextMaxLength() {
  return T::WireTextMaxLength();
}

}  // namespace kelvara::runnerproto
