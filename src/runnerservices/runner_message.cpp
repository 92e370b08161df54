/*
 * Maps a Message variant to its wire type name, JSON and engine method, and builds one back from a
 * type name and JSON. Encoding can visit the alternative held; decoding knows the type only as
 * text, so it compares names along the list of alternatives.
 */
#include "runnerservices/runner_message.h"

#include <cstddef>
#include <type_traits>
#include <utility>

#include "base/json.h"
#include "runnerproto/message.h"

namespace kelvara::runnerservices {

std::string MessageTypeName(const Message& message) {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else {
          return std::string(runnerproto::MessageTypeName<T>());
        }
      },
      message);
}

base::Result<std::string> EncodeMessage(const Message& message) {
  return std::visit(
      [](const auto& m) -> base::Result<std::string> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::string("null");
        } else {
          return base::Encode(m);
        }
      },
      message);
}

base::Result<std::string_view> MethodFor(const Message& message) {
  const std::string type = MessageTypeName(message);
  const std::string_view method = runnerproto::RunnerToEngineMethod(type);
  // An empty variant is refused explicitly, whatever the lookup gives for "<nil>"; a record type
  // without a method is refused by the empty result.
  if (method.empty() || std::holds_alternative<std::monostate>(message)) {
    return base::Unexpected("runner client: not a runner→engine message: " + type);
  }
  return method;
}

namespace {

// Tries the alternatives in order from index 1, leaving out index 0. Each mismatch moves on to the
// next instantiation; reaching the variant's size means that no name matched, and gives the error.
template <std::size_t I = 1>
base::Result<Message> DecodeAlternative(std::string_view type, std::string_view json) {
  if constexpr (I == std::variant_size_v<Message>) {
    return base::Unexpected("runner client: not a runner→engine message: " + std::string(type));
  } else {
    using T = std::variant_alternative_t<I, Message>;
    if (runnerproto::MessageTypeName<T>() != type) return DecodeAlternative<I + 1>(type, json);
    // Once the name matches, a decoding error is final and no further alternative is tried.
    KV_ASSIGN_OR_RETURN(T record, base::Decode<T>(json));
    return Message(std::move(record));
  }
}

}  // namespace

base::Result<Message> DecodeMessage(std::string_view type, std::string_view json) {
  return DecodeAlternative(type, json);
}

}  // namespace kelvara::runnerservices
