// The method table: one row per engine method with everything about it in
// one place (how it is accepted, how its params are decoded, whether it
// counts as runtime work, and its handler). Each family of requests defines
// its rows beside its handlers; the router joins the families into one
// table.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/jsonrpc.h"

namespace kelvara::runner {

class Client;

// How a method is accepted.
enum class MethodForm {
  kRequest,       // as a request (see MethodRun); as a notification in line, result dropped
  kRequestOnly,   // as a request; refused as a notification
  kNotification,  // only as a notification; a request is -32601
};

// How a method's params are decoded.
enum class ParamsDecoding {
  kPlain,   // unknown keys ignored; no params decode as the zero record
  kStrict,  // params required, unknown keys refused, no trailing value
};

// Whether a method starts runtime work.
enum class WorkClass {
  kControl,  // answered whatever the admission says
  kRuntime,  // counted in the work census and refused while new work is blocked
};

// Where a request of a method is answered.
enum class MethodRun {
  kTask,    // a task of its own, registered under its id and cancellable
  kInline,  // where it is received, before the next message: only for answers
            // from memory that never block, wait or call the engine
};

struct MethodRow;

// What a row's handler is given: the Client, the request's context, the
// request itself and the connection it arrived on (null when a test calls
// a row without one).
struct MethodCall {
  Client& client;
  const base::Context& ctx;
  const base::RPCRequest& req;
  const base::RPCConn* conn = nullptr;
};

// Answers one call of its row's method; an empty result is sent as null.
using MethodHandler = base::Result<base::RawJSON> (*)(const MethodRow& row, const MethodCall& call);

// One row of the method table.
struct MethodRow {
  std::string_view method;
  MethodForm form;
  ParamsDecoding decoding;
  WorkClass work;
  // Null only for "request/cancel", which the entry point handles itself.
  MethodHandler handler;
  MethodRun run = MethodRun::kTask;
};

// Every row, in table order (58 methods): the families joined.
const std::vector<MethodRow>& MethodTable();
// The row of `method` (exact name), or nullptr for a method outside the
// table.
const MethodRow* FindMethodRow(std::string_view method);
// Whether a request of `method` is accepted (a row whose form is a request
// form).
bool AcceptsRequest(std::string_view method);
// Whether `method` arriving as a notification is refused.
bool IsRequestOnly(std::string_view method);
// Whether the table has a handler for `method` (every row but
// "request/cancel").
bool HasRoute(std::string_view method);
// Whether a request of `method` is answered in line (MethodRun::kInline).
bool AnswersInline(std::string_view method);

// The families' rows, each defined beside its handlers.
std::span<const MethodRow> TurnDispatchRows();   // turn_dispatch_requests.cpp
std::span<const MethodRow> TurnRows();           // turn_requests.cpp
std::span<const MethodRow> SessionRows();        // session_requests.cpp
std::span<const MethodRow> WorkAdmissionRows();  // work_admission_requests.cpp
std::span<const MethodRow> SandboxRows();        // sandbox_requests.cpp
std::span<const MethodRow> ControlRows();        // control_requests.cpp
std::span<const MethodRow> WorkspaceRows();      // workspace_handlers.cpp
std::span<const MethodRow> GitMutationRows();    // git_mutation_requests.cpp

// ---- params ----

// unmarshalStrictParams: exactly one JSON value, unknown keys refused at
// any depth, nothing but white space after it. Fails with "params are
// required" when there are none, "params contain trailing JSON values", or
// the decoder's error.
template <typename T>
base::Status UnmarshalStrictParams(const base::RPCRequest& req, T& out) {
  KV_ASSIGN_OR_RETURN(out, base::DecodeStrictParams<T>(req.params.text));
  return base::Ok();
}

// The plain decoding of a request's params: none give the zero record;
// unknown keys are ignored.
template <typename T>
base::Status UnmarshalPlainParams(const base::RPCRequest& req, T& out) {
  out = T{};
  if (req.params.text.empty()) return base::Ok();
  return base::DecodeInto(req.params.text, out, base::DecodeMode::kLenient);
}

// -32602 "runner client: invalid <method> params".
base::Error InvalidParamsError(std::string_view method);

// ---- building rows ----

// The error a failed decoding of `method`'s params answers with.
using DecodeFailure = base::Error (*)(std::string_view method, const base::Error& cause);

// The usual one: "runner client: decode <method>: <cause>" for a plain row,
// InvalidParamsError for a strict one.
base::Error DefaultDecodeFailure(const MethodRow& row, const base::Error& cause);
// InvalidParamsError, whatever the decoding.
base::Error InvalidParamsFailure(std::string_view method, const base::Error& cause);

// `req`'s params decoded into `out` as `row` says; fails with `failure`
// (the default when null).
template <typename T>
base::Status DecodeParams(const MethodRow& row, const base::RPCRequest& req, T& out,
                          DecodeFailure failure = nullptr) {
  base::Status st = row.decoding == ParamsDecoding::kStrict ? UnmarshalStrictParams(req, out)
                                                             : UnmarshalPlainParams(req, out);
  if (st) return st;
  return base::Unexpected(failure != nullptr ? failure(req.method, st.error()) : DefaultDecodeFailure(row, st.error()));
}

// A handler's answer as the result to send.
template <typename T>
base::Result<base::RawJSON> EncodeResult(const base::Result<T>& result) {
  if (!result) return base::Unexpected(result.error());
  KV_ASSIGN_OR_RETURN(std::string text, base::Encode(*result));
  return base::RawJSON::FromEncoder(std::move(text));
}
inline base::Result<base::RawJSON> EncodeResult(const base::Status& status) {
  if (!status) return base::Unexpected(status.error());
  return base::RawJSON();
}

// The handler of a row whose params decode into `Req` and whose answer
// comes from `Handler(call, decoded)` or `Handler(client, ctx, decoded)`.
template <typename Req, auto Handler, DecodeFailure Failure = nullptr>
base::Result<base::RawJSON> Decoded(const MethodRow& row, const MethodCall& call) {
  Req decoded;
  KV_RETURN_IF_ERROR(DecodeParams(row, call.req, decoded, Failure));
  if constexpr (std::is_invocable_v<decltype(Handler), const MethodCall&, const Req&>) {
    return EncodeResult(Handler(call, decoded));
  } else {
    return EncodeResult(Handler(call.client, call.ctx, decoded));
  }
}

// The handler of a row whose handling is not built yet: its params are
// decoded, then it is refused with `Refusal`.
template <typename Req, const base::Error& (*Refusal)()>
base::Result<base::RawJSON> Refused(const MethodRow& row, const MethodCall& call) {
  Req decoded;
  KV_RETURN_IF_ERROR(DecodeParams(row, call.req, decoded));
  return base::Unexpected(Refusal());
}

// The request type and service of a service operation
// `Result<Resp> (Service::*)(const Context&, const Req&)`.
template <typename Op>
struct ServiceOp;
template <typename S, typename R, typename Req>
struct ServiceOp<R (S::*)(const base::Context&, const Req&)> {
  using Service = S;
  using Request = Req;
};

// The handler of a row answered by one operation of one service, unchanged:
// the params are decoded, then the service the Client's getter `Service`
// returns answers with `Op`, or the row fails with `NotConfigured()` when
// there is none.
template <auto Service, auto Op, const base::Error& (*NotConfigured)()>
base::Result<base::RawJSON> PassThrough(const MethodRow& row, const MethodCall& call) {
  typename ServiceOp<decltype(Op)>::Request decoded;
  KV_RETURN_IF_ERROR(DecodeParams(row, call.req, decoded));
  const auto& service = (call.client.*Service)();
  if (!service) return base::Unexpected(NotConfigured());
  return EncodeResult(((*service).*Op)(call.ctx, decoded));
}

}  // namespace kelvara::runner
