/*
 * Replaces the execution scope in callback parameters before they go on to the inner port. A table
 * pairs each scoped method with the instance of one template that knows its record type; the
 * template either yields a new parameter object or nothing, and nothing means the original goes on
 * untouched. A second function builds the scope for such a port from a dispatch, filling gaps
 * without overriding what is set.
 */
#include "runner/scoped_callback_port.h"

#include <optional>
#include <utility>

#include "runnerproto/callbacks.h"
#include "runnerproto/permission.h"

namespace kelvara::runner {
namespace {

using runnerproto::ExecutionScope;

// `params` as a copy of its Record with `scope`, when it holds one.
template <typename Record>
std::optional<CallbackParams> Rescoped(const CallbackParams& params, const ExecutionScope& scope) {
  const Record* record = params.Get<Record>();
  if (record == nullptr) {
    // The record may also come inside an optional. A different type and an unset optional both end
    // in nullopt, so the caller forwards the original.
    const auto* reference = params.Get<std::optional<Record>>();
    if (reference == nullptr || !reference->has_value()) return std::nullopt;
    record = &**reference;
  }
  Record copy = *record;
  copy.scope = scope;
  return CallbackParams(std::move(copy));
}

using Rescoper = std::optional<CallbackParams> (*)(const CallbackParams&, const ExecutionScope&);

// Each method needs the record type it really carries: with a wrong type here Get finds nothing
// and the callback would go out with the caller's scope, without an error.
constexpr std::pair<std::string_view, Rescoper> kScopedMethods[] = {
    {runnerproto::kMethodToolExecute, &Rescoped<runnerproto::ToolExecuteRequest>},
    {runnerproto::kMethodMCPToolCall, &Rescoped<runnerproto::RemoteMCPToolCallRequest>},
    {runnerproto::kMethodPermissionRequest, &Rescoped<runnerproto::PermissionRequestPayload>},
    {runnerproto::kMethodSessionCheckpoint, &Rescoped<runnerproto::SessionCheckpointPayload>},
    {runnerproto::kMethodSessionHistoryGet, &Rescoped<runnerproto::SessionHistoryRequestPayload>},
    {runnerproto::kMethodSessionProviderEvent, &Rescoped<runnerproto::ProviderEventPayload>},
};

void FillEmpty(std::string& field, const std::string& from) {
  if (field.empty()) field = from;
}

}  // namespace

base::Status ScopedCallbackPort::Call(const base::Context& ctx, std::string_view method,
                                      const CallbackParams& params, const CallbackResult& result) {
  for (const auto& [scoped_method, rescope] : kScopedMethods) {
    if (method != scoped_method) continue;
    if (std::optional<CallbackParams> rescoped = rescope(params, scope_)) {
      return inner_.Call(ctx, method, *rescoped, result);
    }
    // The method matched but its parameters did not hold the expected record. No other entry has
    // this name, so the search ends and the call goes on unchanged.
    break;
  }
  return inner_.Call(ctx, method, params, result);
}

ExecutionScope CallbackScopeFromDispatch(const runnerproto::DispatchTurn& dispatch) {
  ExecutionScope scope = dispatch.scope;
  FillEmpty(scope.account_id, dispatch.account_id);
  FillEmpty(scope.workspace_id, dispatch.workspace_id);
  FillEmpty(scope.root_chat_id, dispatch.root_chat_id);
  FillEmpty(scope.chat_id, dispatch.chat_id);
  FillEmpty(scope.turn_id, dispatch.turn_id);
  // The names differ on the two sides: the dispatch's family becomes the type, and its provider
  // becomes the name.
  FillEmpty(scope.provider_type, dispatch.provider_family);
  FillEmpty(scope.provider_name, dispatch.provider);
  return scope;
}

}  // namespace kelvara::runner
