/*
 * A log handler that passes records on to a local handler and also turns recognised usage records
 * into runner messages for a client. Handle builds such a message only when the event name, turn
 * id, failure code and level all fit, then calls the deliver function held in a Binding. Handlers
 * derived by WithAttrs or WithGroup share that Binding, so one Bind or Unbind takes effect for all
 * of them. WithUsageLogForwarding is the dial option that binds a handler to a client.
 */
#include "runner/usage_log_forwarding.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/sync.h"
#include "runner/operational_log.h"

namespace kelvara::runner {

// Kept behind a shared pointer and apart from the handlers, which are const and get copied into
// derived ones. Deliveries take the lock as readers and may run side by side; Bind takes it as
// writer.
struct UsageLogHandler::Binding {
  mutable base::SharedMutex mu;
  UsageDeliverFunc deliver KV_GUARDED_BY(mu);
};

namespace {

struct CodeLevel {
  std::string_view code;
  logging::Level level;
};

constexpr logging::Level kWarn = logging::Level::kWarn;
constexpr logging::Level kInfo = logging::Level::kInfo;

// Sorted by code for the binary search below.
constexpr std::array<CodeLevel, 32> kForwardedCodes = {{
    {"acp_claude_usage_unsplit", kWarn},
    {"acp_compaction_refused", kWarn},
    {"acp_rate_limit_refused", kWarn},
    {"acp_subagent_model_refused", kWarn},
    {"acp_subagent_usage_refused", kWarn},
    {"acp_usage_by_model_refused", kWarn},
    {"acp_usage_model_refused", kWarn},
    {"acp_usage_reason_refused", kWarn},
    {"claude_model_not_string", kWarn},
    {"claude_model_usage_invalid", kWarn},
    {"claude_rate_limit_not_object", kWarn},
    {"codex_model_usage_invalid", kWarn},
    {"codex_subagent_usage_unreported", kInfo},
    {"copilot_auto_model_invalid", kWarn},
    {"copilot_call_amount_unreported", kInfo},
    {"copilot_call_data_omitted", kWarn},
    {"copilot_call_fields_unreported", kInfo},
    {"copilot_call_model_unreported", kInfo},
    {"copilot_call_usage_invalid", kWarn},
    {"copilot_calls_short_of_total", kInfo},
    {"grok_context_invalid", kWarn},
    {"grok_cost_invalid", kWarn},
    {"grok_cost_partial", kInfo},
    {"grok_cost_unreported", kInfo},
    {"grok_model_parts_unreported", kInfo},
    {"grok_session_usage_invalid", kWarn},
    {"grok_session_usage_unavailable", kInfo},
    {"grok_turn_usage_invalid", kWarn},
    {"grok_usage_incomplete", kInfo},
    {"llm_usage_cache_unreported", kInfo},
    {"llm_usage_model_refused", kWarn},
    {"prompt_usage_invalid", kWarn},
}};

// An entry added out of order would make the binary search miss codes, so it breaks the build
// instead.
static_assert(std::is_sorted(kForwardedCodes.begin(), kForwardedCodes.end(),
                             [](const CodeLevel& a, const CodeLevel& b) { return a.code < b.code; }));

bool IsInfoOrWarn(logging::Level level) {
  return level == logging::Level::kInfo || level == logging::Level::kWarn;
}

// The three attributes that make a usage record; a name seen twice or a
// value that is not a string spoils the record.
class UsageFields {
 public:
  // False once the record can no longer be recognised.
  bool Add(const logging::Attr& attr) {
    // Keys other than the three are ignored and do no harm to the record.
    std::optional<std::string>* slot = Slot(attr.key);
    if (slot == nullptr) return true;
    if (slot->has_value() || attr.value.kind() != logging::Value::Kind::kString) return false;
    *slot = attr.value.string_value();
    return true;
  }
  std::string event() const { return event_.value_or(""); }
  std::string turn_id() const { return turn_id_.value_or(""); }
  std::string failure_code() const { return failure_code_.value_or(""); }

 private:
  std::optional<std::string>* Slot(std::string_view key) {
    if (key == "event") return &event_;
    if (key == "turn_id") return &turn_id_;
    if (key == "failure_code") return &failure_code_;
    return nullptr;
  }
  std::optional<std::string> event_, turn_id_, failure_code_;
};

}  // namespace

std::optional<logging::Level> UsageFailureCodeLevel(std::string_view failure_code) {
  auto it = std::lower_bound(kForwardedCodes.begin(), kForwardedCodes.end(), failure_code,
                             [](const CodeLevel& e, std::string_view code) { return e.code < code; });
  // lower_bound gives the first code not less than the one sought, so equality must still be
  // checked: "grok_cost" lands on "grok_cost_invalid" and is refused.
  if (it == kForwardedCodes.end() || it->code != failure_code) return std::nullopt;
  return it->level;
}

UsageLogHandler::UsageLogHandler(logging::HandlerPtr local, std::shared_ptr<Binding> binding,
                                 std::vector<logging::Attr> attrs, bool grouped)
    : local_(std::move(local)), binding_(std::move(binding)), attrs_(std::move(attrs)), grouped_(grouped) {}

std::shared_ptr<UsageLogHandler> NewUsageLogHandler(logging::HandlerPtr local) {
  return std::make_shared<UsageLogHandler>(std::move(local), std::make_shared<UsageLogHandler::Binding>(),
                                           std::vector<logging::Attr>{}, false);
}

bool UsageLogHandler::Enabled(logging::Level level) const {
  // Info and warn are accepted even when the local handler does not want them, or there is none;
  // otherwise usage records could be filtered out before Handle sees them.
  if (IsInfoOrWarn(level)) return true;
  return local_ != nullptr && local_->Enabled(level);
}

base::Status UsageLogHandler::Handle(const logging::Record& record) const {
  base::Status local_status = base::Ok();
  // The local level is asked again here, since Enabled may have said yes only for the sake of
  // forwarding.
  if (local_ != nullptr && local_->Enabled(record.level)) local_status = local_->Handle(record);
  // Recognition comes first, so that whatever delivery logs (never a usage
  // record) does not take the binding's lock a second time.
  if (std::optional<runnerproto::RunnerOperationalLog> log = UsageEvent(record)) {
    // Held throughout the delivery, so once Unbind returns no call to the old deliver function is
    // still running. For the same reason the deliver function must not call Bind or Unbind, which
    // would wait for this lock.
    base::ReaderLock lock(binding_->mu);
    if (binding_->deliver) {
      // Copied out first, because the log that holds the id is moved into the message in the same
      // call.
      std::string turn_id = log->turn_id;
      binding_->deliver(turn_id, Message(std::move(*log)));
    }
  }
  // Only the local handler's result is returned; whether anything was forwarded does not show in
  // it.
  return local_status;
}

logging::HandlerPtr UsageLogHandler::WithAttrs(std::vector<logging::Attr> attrs) const {
  // The local handler gets its copy before the attributes are moved into own below.
  logging::HandlerPtr local = local_ != nullptr ? local_->WithAttrs(attrs) : nullptr;
  std::vector<logging::Attr> own = attrs_;
  // Attributes added after a group was opened belong to that group, so they are not taken as the
  // record's own event, turn id or code.
  if (!grouped_) own.insert(own.end(), std::make_move_iterator(attrs.begin()), std::make_move_iterator(attrs.end()));
  return std::make_shared<UsageLogHandler>(std::move(local), binding_, std::move(own), grouped_);
}

logging::HandlerPtr UsageLogHandler::WithGroup(std::string name) const {
  logging::HandlerPtr local = local_ != nullptr ? local_->WithGroup(std::move(name)) : nullptr;
  // Attributes collected before the group still count, and every handler derived from this one
  // stays grouped.
  return std::make_shared<UsageLogHandler>(std::move(local), binding_, attrs_, true);
}

std::optional<runnerproto::RunnerOperationalLog> UsageLogHandler::UsageEvent(const logging::Record& record) const {
  if (!IsInfoOrWarn(record.level)) return std::nullopt;
  UsageFields fields;
  for (const logging::Attr& a : attrs_) {
    // Handler and record attributes go through the same fields, so a turn_id given in both places
    // spoils the record even when the values are equal.
    if (!fields.Add(a)) return std::nullopt;
  }
  if (!grouped_) {
    for (const logging::Attr& a : record.attrs) {
      if (!fields.Add(a)) return std::nullopt;
    }
  }
  if (fields.event() != runnerproto::kEventRunnerUsageUnmapped) return std::nullopt;
  const std::string turn_id = fields.turn_id();
  if (!IsForwardableTurnID(turn_id)) return std::nullopt;
  const std::string code = fields.failure_code();
  std::optional<logging::Level> level = UsageFailureCodeLevel(code);
  // The record must carry the level listed for its code: "grok_cost_partial" is listed as info, so
  // logging it as a warning keeps it local.
  if (!level || *level != record.level) return std::nullopt;
  // Just the time, level, event, turn id and code are forwarded; the message text and other
  // attributes, such as a reason, are left behind.
  return runnerproto::RunnerOperationalLog{
      .occurred_at = record.time.UTC(),
      .level = std::string(*level == logging::Level::kInfo ? runnerproto::kOperationalLogInfo
                                                           : runnerproto::kOperationalLogWarn),
      .event = std::string(runnerproto::kEventRunnerUsageUnmapped),
      .turn_id = turn_id,
      .failure_code = code,
  };
}

void UsageLogHandler::Bind(UsageDeliverFunc deliver) const {
  // Waits for deliveries in progress to finish, then replaces the previous function, so one client
  // at most is bound at a time.
  base::WriterLock lock(binding_->mu);
  binding_->deliver = std::move(deliver);
}

// With an empty function Handle skips delivery, and records reach only the local handler.
void UsageLogHandler::Unbind() const { Bind(nullptr); }

DialOption WithUsageLogForwarding(std::shared_ptr<UsageLogHandler> handler) {
  return [handler = std::move(handler)](ClientConfig& config) {
    // Without a handler the option leaves the config as it is.
    if (handler == nullptr) return;
    config.bind_client.push_back([handler](Client& client) {
      // Not owning: a Client whose Dial failed is gone before anyone unbinds.
      std::weak_ptr<Client> weak = client.weak_from_this();
      handler->Bind([weak](std::string_view turn_id, Message message) {
        // The lock keeps the client alive for the length of the delivery; when the client is
        // already gone, the message is dropped.
        if (std::shared_ptr<Client> c = weak.lock()) c->Outboxes().Deliver(c->Emitter(), turn_id, std::move(message));
      });
    });
  };
}

}  // namespace kelvara::runner
