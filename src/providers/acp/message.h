// The JSON-RPC 2.0 messages exchanged with an agent, and the classification
// of one line of its output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kelvara::acp {

// A JSON-RPC error object. As the detail of an Error (MakeRPCError) it is
// found again with base::As<RPCError>.
struct RPCError {
  std::int64_t code = 0;
  std::string message;
  base::RawJSON data;  // empty: no "data" key; "null" is kept as present

  // "RPC error <code>: <message> (data: <data>)", or without the data part
  // when there is no data.
  std::string Text() const;

  static constexpr auto JsonFields() {
    using T = RPCError;
    return base::JsonRecord("acp.RPCError", base::JsonField("code", &T::code),
                            base::JsonField("message", &T::message),
                            base::JsonField("data", &T::data, base::kOmitEmpty));
  }
};

// The error value of an RPCError, with its Text().
base::Error MakeRPCError(RPCError err);

// A request when `id` is set, a notification when it is absent. An
// incoming id is the JSON value as decoded (a number as a double), and is
// echoed as such.
struct Request {
  std::string jsonrpc;
  std::optional<base::JsonValue> id;
  std::string method;
  base::RawJSON params;  // empty: no "params" key
  std::int64_t read_seq = 0;
  // Read while a "session/prompt" request of this client was outstanding.
  bool prompt_owned = false;

  static constexpr auto JsonFields() {
    using T = Request;
    return base::JsonRecord("acp.Request", base::JsonField("jsonrpc", &T::jsonrpc),
                            base::JsonField("id", &T::id, base::kNullable),
                            base::JsonField("method", &T::method),
                            base::JsonField("params", &T::params, base::kOmitEmpty));
  }
};

struct Response {
  std::string jsonrpc;
  std::optional<base::JsonValue> id;  // written as null when absent
  base::RawJSON result;               // empty: no "result" key
  std::optional<RPCError> error;
  std::int64_t read_seq = 0;
  // The last incoming sequence placed in the queue when this was read.
  std::int64_t prev_incoming_seq = 0;

  static constexpr auto JsonFields() {
    using T = Response;
    return base::JsonRecord("acp.Response", base::JsonField("jsonrpc", &T::jsonrpc),
                            base::JsonField("id", &T::id),
                            base::JsonField("result", &T::result, base::kOmitEmpty),
                            base::JsonField("error", &T::error, base::kNullable));
  }
};

// Exactly one of the two is set.
struct IncomingMessage {
  std::optional<Request> request;
  std::optional<Response> response;
};

// Classifies one line: an object with "result" or "error" is a response
// (even with "method"), else one with "method" is a request. Anything else,
// or a shape that does not decode, is an error.
base::Result<IncomingMessage> ParseMessage(std::string_view line);

}  // namespace kelvara::acp
