// The JSON-RPC error data sent when an agent's native state (its home with
// credentials) cannot be used.
#pragma once

#include <string_view>
#include <utility>

#include "base/json.h"

namespace kelvara::runnerproto {

// The single kind of the refusal.
enum class NativeStateUnavailableKind {
  kUnset,
  kNativeStateUnavailable,  // "native_state_unavailable"
};

// Why the native state cannot be used.
enum class NativeStateUnavailableReason {
  kUnset,
  kOwnerUnconfirmed,  // "owner_unconfirmed"
  kStateInvalid,      // "state_invalid"
};

// The refusal's data object. Reading refuses any value of either key other
// than the listed words ("invalid native state refusal value") and a missing
// kind or reason ("native state refusal requires kind and reason"); on
// failure the destination keeps its content.
struct NativeStateUnavailableErrorData {
  NativeStateUnavailableKind kind = NativeStateUnavailableKind::kUnset;
  NativeStateUnavailableReason reason = NativeStateUnavailableReason::kUnset;

  bool operator==(const NativeStateUnavailableErrorData&) const = default;

  static constexpr auto JsonFields() {
    using T = NativeStateUnavailableErrorData;
    return base::JsonRecord("runnerproto.NativeStateUnavailableErrorData",
                            base::JsonField("kind", &T::kind), base::JsonField("reason", &T::reason));
  }
};
KV_JSON_DECLARE(NativeStateUnavailableErrorData);

inline constexpr std::string_view kInvalidNativeStateRefusalValue =
    "invalid native state refusal value";

}  // namespace kelvara::runnerproto

namespace kelvara::base {

template <>
struct JsonCodec<runnerproto::NativeStateUnavailableKind>
    : JsonEnumCodec<JsonCodec<runnerproto::NativeStateUnavailableKind>,
                    runnerproto::NativeStateUnavailableKind> {
  static constexpr std::string_view kGoName = "runnerproto.NativeStateUnavailableKind";
  static constexpr std::string_view kInvalid = runnerproto::kInvalidNativeStateRefusalValue;
  static constexpr std::pair<runnerproto::NativeStateUnavailableKind, std::string_view> kWords[] =
      {{runnerproto::NativeStateUnavailableKind::kUnset, ""},
       {runnerproto::NativeStateUnavailableKind::kNativeStateUnavailable,
        "native_state_unavailable"}};
};

template <>
struct JsonCodec<runnerproto::NativeStateUnavailableReason>
    : JsonEnumCodec<JsonCodec<runnerproto::NativeStateUnavailableReason>,
                    runnerproto::NativeStateUnavailableReason> {
  static constexpr std::string_view kGoName = "runnerproto.NativeStateUnavailableReason";
  static constexpr std::string_view kInvalid = runnerproto::kInvalidNativeStateRefusalValue;
  static constexpr std::pair<runnerproto::NativeStateUnavailableReason, std::string_view>
      kWords[] = {{runnerproto::NativeStateUnavailableReason::kUnset, ""},
                  {runnerproto::NativeStateUnavailableReason::kOwnerUnconfirmed,
                   "owner_unconfirmed"},
                  {runnerproto::NativeStateUnavailableReason::kStateInvalid, "state_invalid"}};
};

// Reading goes through a helper record so each value passes its
// enumeration's reader, then requires both.
template <>
struct JsonCodec<runnerproto::NativeStateUnavailableErrorData> {
  static constexpr std::string_view kGoName =
      runnerproto::NativeStateUnavailableErrorData::JsonFields().go_name;
  static Status Read(JsonNodeRef v, runnerproto::NativeStateUnavailableErrorData& out);
};

}  // namespace kelvara::base
