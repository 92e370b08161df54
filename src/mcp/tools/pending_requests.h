// The questions the frontend tools (human_approval, options_selector) keep
// while they wait for the user's answer.
#pragma once

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"

namespace kelvara::tools {

struct ApprovalOption {
  std::string id;
  std::string label;
  std::string description;

  bool operator==(const ApprovalOption&) const = default;

  static constexpr auto JsonFields() {
    using T = ApprovalOption;
    return base::JsonRecord("tools.ApprovalOption", base::JsonField("id", &T::id),
                            base::JsonField("label", &T::label),
                            base::JsonField("description", &T::description, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ApprovalOption);

struct HumanApprovalInput {
  std::string action;
  std::string reason;
  std::optional<std::vector<ApprovalOption>> options;
  std::string default_option;
  int64_t timeout_seconds = 0;

  static constexpr auto JsonFields() {
    using T = HumanApprovalInput;
    return base::JsonRecord("tools.HumanApprovalInput", base::JsonField("action", &T::action),
                            base::JsonField("reason", &T::reason),
                            base::JsonField("options", &T::options),
                            base::JsonField("default_option", &T::default_option),
                            base::JsonField("timeout_seconds", &T::timeout_seconds));
  }
};
KV_JSON_DECLARE(HumanApprovalInput);

// What a notifier is given for an approval.
struct ApprovalRequest {
  std::string id;
  std::string action;
  std::string reason;
  std::optional<std::vector<ApprovalOption>> options;
  std::string default_option;
  int64_t timeout_seconds = 0;

  static constexpr auto JsonFields() {
    using T = ApprovalRequest;
    return base::JsonRecord(
        "tools.ApprovalRequest", base::JsonField("id", &T::id),
        base::JsonField("action", &T::action), base::JsonField("reason", &T::reason),
        base::JsonField("options", &T::options),
        base::JsonField("default_option", &T::default_option, base::kOmitEmpty),
        base::JsonField("timeout_seconds", &T::timeout_seconds));
  }
};
KV_JSON_DECLARE(ApprovalRequest);

struct ApprovalResponse {
  std::string selected_option;
  bool approved = false;

  bool operator==(const ApprovalResponse&) const = default;

  static constexpr auto JsonFields() {
    using T = ApprovalResponse;
    return base::JsonRecord("tools.ApprovalResponse",
                            base::JsonField("selected_option", &T::selected_option),
                            base::JsonField("approved", &T::approved));
  }
};
KV_JSON_DECLARE(ApprovalResponse);

struct SelectionOption {
  std::string id;
  std::string label;
  std::string description;
  std::vector<std::string> pros;
  std::vector<std::string> cons;

  static constexpr auto JsonFields() {
    using T = SelectionOption;
    return base::JsonRecord("tools.SelectionOption", base::JsonField("id", &T::id),
                            base::JsonField("label", &T::label),
                            base::JsonField("description", &T::description, base::kOmitEmpty),
                            base::JsonField("pros", &T::pros, base::kOmitEmpty),
                            base::JsonField("cons", &T::cons, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(SelectionOption);

struct OptionsSelectorInput {
  std::string title;
  std::string description;
  std::optional<std::vector<SelectionOption>> options;
  bool allow_multiple = false;
  std::string recommendation;

  static constexpr auto JsonFields() {
    using T = OptionsSelectorInput;
    return base::JsonRecord("tools.OptionsSelectorInput", base::JsonField("title", &T::title),
                            base::JsonField("description", &T::description),
                            base::JsonField("options", &T::options),
                            base::JsonField("allow_multiple", &T::allow_multiple),
                            base::JsonField("recommendation", &T::recommendation));
  }
};
KV_JSON_DECLARE(OptionsSelectorInput);

// What a notifier is given for a selection.
struct SelectionRequest {
  std::string id;
  std::string title;
  std::string description;
  std::optional<std::vector<SelectionOption>> options;
  bool allow_multiple = false;
  std::string recommendation;

  static constexpr auto JsonFields() {
    using T = SelectionRequest;
    return base::JsonRecord(
        "tools.SelectionRequest", base::JsonField("id", &T::id),
        base::JsonField("title", &T::title),
        base::JsonField("description", &T::description, base::kOmitEmpty),
        base::JsonField("options", &T::options),
        base::JsonField("allow_multiple", &T::allow_multiple),
        base::JsonField("recommendation", &T::recommendation, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(SelectionRequest);

struct SelectionResponse {
  std::optional<std::vector<std::string>> selected_options;
  bool cancelled = false;

  static constexpr auto JsonFields() {
    using T = SelectionResponse;
    return base::JsonRecord("tools.SelectionResponse",
                            base::JsonField("selected_options", &T::selected_options),
                            base::JsonField("cancelled", &T::cancelled, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(SelectionResponse);

inline constexpr std::string_view kPendingApproval = "approval";
inline constexpr std::string_view kPendingSelection = "selection";

// One question waiting for its answer. The answer is an ApprovalResponse or
// a SelectionResponse put on `response` (room for one, so an answerer never
// waits); anything else is refused by the waiting tool.
struct PendingRequest {
  std::string id;  // a random version-4 UUID
  std::string type;
  std::any data;  // the tool's decoded input
  std::shared_ptr<base::BoundedQueue<std::any>> response;
  base::Time created_at;
  base::Time timeout_at;
};

// The pending questions of one tool executor. Thread-safe; its lock is held
// only inside its own calls.
class PendingRequestStore {
 public:
  // Stores and returns a new request with an empty answer queue.
  std::shared_ptr<PendingRequest> Create(std::string_view type, std::any data,
                                         std::chrono::nanoseconds timeout);
  // Closes the request's queue and removes it; an unknown id is ignored.
  void Delete(std::string_view id);
  // The waiting request of that id, or nullptr: for an answering path.
  std::shared_ptr<PendingRequest> Get(std::string_view id) const;
  std::size_t Size() const;

 private:
  mutable base::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<PendingRequest>, std::less<>> requests_ KV_GUARDED_BY(mu_);
};

// Told of each question as it is asked. Optional; nothing in the runner
// implements it yet. Its errors never fail a call.
class FrontendNotifier {
 public:
  virtual ~FrontendNotifier() = default;
  virtual base::Status NotifyApprovalRequest(const ApprovalRequest& request) = 0;
  virtual base::Status NotifySelectionRequest(const SelectionRequest& request) = 0;
};

}  // namespace kelvara::tools
