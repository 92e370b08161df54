// The session configuration a dispatched turn selected (mode, model and
// other config options), the journal interface that gates each step of its
// application, and the refusal that names the option the agent would not
// take. The checks themselves are members of Process (turn_selection.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "providers/acp/types.h"

namespace kelvara::acp {

class Process;

// The configuration accepted for one turn.
struct TurnSelection {
  std::string turn_id;
  std::string dispatch_digest;
  std::string mode_id;  // empty: no mode
  // The config option carrying the model; when set, a key of config_values.
  std::string model_config_option_id;
  // Every option value to select, the model's included; absent means none.
  std::optional<std::map<std::string, std::string>> config_values;

  // A copy that shares nothing with this one (an absent map stays absent).
  TurnSelection Clone() const { return *this; }
  // Equal fields, and maps with the same entries (absent equals empty).
  bool Same(const TurnSelection& other) const;
  // The number of steps of one apply: the values plus one for a mode.
  int StepCount() const;
  // The option ids other than the model's, in ascending byte order.
  std::vector<std::string> OtherOptionIDs() const;
};

// The runner's journal of one apply. Steps are numbered from 0: the model
// option (when set), the mode (when set), then the other values in byte
// order of their ids. ShouldApply has no side effect; Before and After are
// called only for steps whose ShouldApply is true, Before first, then the
// change, the check and After. Their errors stop the apply unchanged.
class TurnSelectionApplyProgress {
 public:
  virtual ~TurnSelectionApplyProgress() = default;
  virtual base::Status After(int index) = 0;
  virtual base::Status Before(int index) = 0;
  virtual bool ShouldApply(int index) const = 0;
};

// Reasons of a refused config option.
inline constexpr std::string_view kReasonOptionUnavailable = "option_unavailable";
inline constexpr std::string_view kReasonInvalidAdvertisement = "invalid_advertisement";
inline constexpr std::string_view kReasonValueUnavailable = "value_unavailable";
inline constexpr std::string_view kReasonValueUnconfirmed = "value_unconfirmed";
inline constexpr std::string_view kReasonSetterFailed = "setter_failed";

// Detail of the refusal of one config option: "ACP config option %q <phrase
// of the reason>", unwrapping to the cause.
struct TurnSelectionFailureDetail {
  std::string option_id;
  std::string reason;
};
base::Error TurnSelectionFailure(std::string_view option_id, std::string_view reason,
                                 std::optional<base::Error> cause = std::nullopt);
// The refusal's option id and reason when `err` holds one.
const TurnSelectionFailureDetail* AsTurnSelectionFailure(const base::Error& err);

// The option `id` among `options`: it must occur exactly once, as "select"
// or "enum"; otherwise the refusal with reason option_unavailable or
// invalid_advertisement.
base::Result<ConfigOption> SelectedConfigOptionFrom(const std::vector<ConfigOption>& options,
                                                    std::string_view id);
// Whether the option offers `value`.
bool OffersValue(const ConfigOption& option, std::string_view value);
// The option found as above, offering `value` (else value_unavailable) and
// reporting it as current (else value_unconfirmed).
base::Status ConfirmConfigSelection(const std::vector<ConfigOption>& options, std::string_view id,
                                    std::string_view value);

// The steps of one apply on `proc`, then their final check and the record
// of the verified selection; the first error ends it. The caller serialises
// applies per chat.
base::Status ApplyTurnSelectionTo(const base::Context& ctx, Process& proc, TurnSelectionApplyProgress& progress,
                                  const TurnSelection& selection);

}  // namespace kelvara::acp
