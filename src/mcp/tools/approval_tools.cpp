// human_approval and options_selector: a question kept in the pending store
// while the call waits for its answer.
#include <algorithm>
#include <utility>

#include "base/wait_first.h"
#include "mcp/tools/handlers.h"
#include "mcp/tools/tool_input.h"

namespace kelvara::tools {
namespace {

// Handed to the store with each selection. OptionsSelector sets no timer of its own for it, unlike
// HumanApproval.
constexpr auto kSelectionLifetime = std::chrono::hours(24);

// Deletes the request on every way out.
class PendingGuard {
 public:
  // Keeps a reference to the store, so the store must outlive the guard. The handler lambdas below
  // see to that by holding a shared pointer during the call.
  PendingGuard(PendingRequestStore& store, std::string id) : store_(store), id_(std::move(id)) {}
  ~PendingGuard() { store_.Delete(id_); }
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;

 private:
  PendingRequestStore& store_;
  std::string id_;
};

// A template so that approval and selection options can share it; the elements need just an id.
// The match is exact, and an empty list offers nothing.
template <typename Options>
bool Offered(const Options& options, std::string_view id) {
  return std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.id == id; });
}

base::Result<mcp::ToolResult> EncodedResult(const auto& answer) {
  KV_ASSIGN_OR_RETURN(std::string text, base::Encode(answer));
  return mcp::NewTextResult(std::move(text));
}

// Validates the input before anything is stored, then creates the request, tells the notifier and
// blocks. The request must be in the store before the notifier runs, because an answer is
// delivered by looking up its id there.
base::Result<mcp::ToolResult> HumanApproval(PendingRequestStore& pending,
                                            FrontendNotifier* notifier, const base::Context& ctx,
                                            std::string_view arguments) {
  KV_ASSIGN_OR_RETURN(HumanApprovalInput input, DecodeInput<HumanApprovalInput>(arguments));
  if (input.action.empty()) return base::Unexpected("action is required");
  if (input.reason.empty()) return base::Unexpected("reason is required");
  // The filled-in list goes to the notifier and to the check of the answer, while the store gets
  // the input as decoded.
  std::vector<ApprovalOption> options = input.options.value_or(std::vector<ApprovalOption>{});
  if (options.empty()) {
    options = {{"approve", "Approve", "Allow this action"}, {"deny", "Deny", "Reject this action"}};
  }
  const std::chrono::seconds timeout = ApprovalTimeout(input.timeout_seconds);

  std::shared_ptr<PendingRequest> request = pending.Create(kPendingApproval, input, timeout);
  // Built straight after Create so that each return below removes the entry. The local shared
  // pointer keeps the request itself alive until the function ends.
  PendingGuard guard(pending, request->id);
  if (notifier != nullptr) {
    (void)notifier->NotifyApprovalRequest({request->id, input.action, input.reason, options,
                                           input.default_option, timeout.count()});
  }

  // Based on Background rather than ctx, so that a cancelled call (1) and an expired question (2)
  // stay separate outcomes of the wait.
  auto [expiry, stop_expiry] = base::WithTimeout(base::Context::Background(), timeout);
  std::size_t which = base::WaitFirst({*request->response, ctx, expiry});
  stop_expiry();
  switch (which) {
    case 0: {
      // The queue can also be ready because it was closed with nothing on it. The pointer form of
      // any_cast gives null for a wrong type instead of throwing, so both cases end in the same
      // error.
      std::optional<std::any> answer = request->response->TryTake();
      const auto* response =
          answer ? std::any_cast<ApprovalResponse>(&*answer) : nullptr;
      if (response == nullptr) return base::Unexpected("invalid response type");
      if (!Offered(options, response->selected_option)) {
        return base::Unexpected("invalid option selected");
      }
      return EncodedResult(*response);
    }
    case 1:
      return base::Unexpected(*ctx.Err());
    default:
      if (input.default_option.empty()) return base::Unexpected("request expired");
      // An expired question counts as approved just when its default is exactly "approve"; a
      // default of "deny" gives approved false.
      return EncodedResult(
          ApprovalResponse{input.default_option, input.default_option == "approve"});
  }
}

// Same order as HumanApproval, but the wait ends with an answer or with ctx, with no default
// choice to fall back on.
base::Result<mcp::ToolResult> OptionsSelector(PendingRequestStore& pending,
                                              FrontendNotifier* notifier, const base::Context& ctx,
                                              std::string_view arguments) {
  KV_ASSIGN_OR_RETURN(OptionsSelectorInput input, DecodeInput<OptionsSelectorInput>(arguments));
  if (input.title.empty()) return base::Unexpected("title is required");
  if (!input.options || input.options->empty()) {
    return base::Unexpected("at least one option is required");
  }
  std::shared_ptr<PendingRequest> request =
      pending.Create(kPendingSelection, input, kSelectionLifetime);
  PendingGuard guard(pending, request->id);
  if (notifier != nullptr) {
    (void)notifier->NotifySelectionRequest({request->id, input.title, input.description,
                                            input.options, input.allow_multiple,
                                            input.recommendation});
  }

  if (base::WaitFirst({*request->response, ctx}) != 0) return base::Unexpected(*ctx.Err());
  std::optional<std::any> answer = request->response->TryTake();
  const auto* response = answer ? std::any_cast<SelectionResponse>(&*answer) : nullptr;
  if (response == nullptr) return base::Unexpected("invalid response type");
  // Tested before the ids, since a cancelled answer may carry no list at all.
  if (response->cancelled) return mcp::NewTextResult("{\"cancelled\": true}");
  // A missing list counts as empty, and an empty selection passes both checks below.
  const std::vector<std::string> selected =
      response->selected_options.value_or(std::vector<std::string>{});
  // Unknown ids are reported before the count: "a" with an unoffered "c" gives "invalid option
  // selected" even when multiple choices are not allowed.
  for (const std::string& id : selected) {
    if (!Offered(*input.options, id)) return base::Unexpected("invalid option selected");
  }
  if (selected.size() > 1 && !input.allow_multiple) {
    return base::Unexpected("multiple selection not allowed");
  }
  return EncodedResult(*response);
}

}  // namespace

// Zero or less means the default of 300 seconds, 1 to 9 are raised to 10, and larger values are
// kept up to the cap of 3,153,600,000 seconds. For example, 3 gives 10 and 100000 stays 100000.
std::chrono::seconds ApprovalTimeout(int64_t requested) {
  // Beyond a century the clock's nanoseconds would overflow.
  constexpr int64_t kLongest = int64_t{100} * 365 * 24 * 3600;
  if (requested <= 0) return std::chrono::seconds(300);
  if (requested < 10) return std::chrono::seconds(10);
  return std::chrono::seconds(std::min(requested, kLongest));
}

// The lambda shares ownership of both objects, so they live as long as the handler. The notifier
// may be null; the question is then stored without being announced.
mcp::ToolHandler HumanApprovalHandler(std::shared_ptr<PendingRequestStore> pending,
                                      std::shared_ptr<FrontendNotifier> notifier) {
  return [pending, notifier](const base::Context& ctx, std::string_view arguments) {
    return HumanApproval(*pending, notifier.get(), ctx, arguments);
  };
}

mcp::ToolHandler OptionsSelectorHandler(std::shared_ptr<PendingRequestStore> pending,
                                        std::shared_ptr<FrontendNotifier> notifier) {
  return [pending, notifier](const base::Context& ctx, std::string_view arguments) {
    return OptionsSelector(*pending, notifier.get(), ctx, arguments);
  };
}

}  // namespace kelvara::tools
