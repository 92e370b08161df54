// The model step of an apply when the selected value is the native alias:
// the agent is set to the alias and answers with a canonical model, which
// every later check then expects in place of the alias.
#include "providers/acp/model_aliases.h"

#include <algorithm>

#include "providers/acp/process.h"
#include "providers/acp/provider_tables.h"

namespace kelvara::acp {

using base::Status;

bool NativeModelAliasValue(std::string_view text) {
  const CompiledModelAliasRule& rule = NativeModelAlias();
  // The pattern has to match the whole text, so a canonical name with anything before or after it
  // is refused.
  return text == rule.rule.alias || RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *rule.pattern);
}

bool Process::ModelAliasApplies(std::string_view value) const {
  const NativeModelAliasRule& rule = NativeModelAlias().rule;
  // The alias gets special treatment just for the listed providers and the exact alias text; a
  // canonical name takes the ordinary path.
  if (std::find(rule.providers.begin(), rule.providers.end(), provider_name_) == rule.providers.end() ||
      value != rule.alias) {
    return false;
  }
  const std::optional<Implementation> info = AgentInfo();
  // While the agent has not reported its name and version this is false, and the alias is handled
  // like a plain value.
  return info && info->name == rule.agent_name && info->version == rule.agent_version;
}

base::Result<ConfigOption> Process::AvailableModelOption(const std::vector<ConfigOption>& options,
                                                         std::string_view option_id,
                                                         std::string_view value) const {
  KV_ASSIGN_OR_RETURN(ConfigOption option, SelectedConfigOptionFrom(options, option_id));
  // An agent under the rule may list only canonical names, so one such name among the options is
  // enough to make the alias available. Without the rule the literal value has to be offered.
  const bool available =
      ModelAliasApplies(value)
          ? std::any_of(option.options.items.begin(), option.options.items.end(),
                        [](const ConfigOptionValue& v) { return NativeModelAliasValue(v.value); })
          : OffersValue(option, value);
  if (!available) return base::Unexpected(TurnSelectionFailure(option_id, kReasonValueUnavailable));
  return option;
}

std::string Process::CanonicalSelectionValue(std::string_view option_id, std::string_view value) {
  base::MutexLock lock(turn_selection_mu_);
  // The resolved name belongs to the model option alone; another option id gets its own value back
  // unchanged.
  if (verified_turn_selection_ && verified_turn_selection_->selection.model_config_option_id == option_id &&
      !verified_turn_selection_->resolved_model.empty()) {
    return verified_turn_selection_->resolved_model;
  }
  return std::string(value);
}

Status Process::ApplyModelAlias(const base::Context& ctx, std::string_view option_id, std::string_view value,
                                int index, TurnSelectionApplyProgress& progress) {
  auto options = [this] { return GetConfigOptions().value_or(std::vector<ConfigOption>{}); };
  KV_RETURN_IF_ERROR(SelectedConfigOptionFrom(options(), option_id));
  std::string resolved;
  {
    base::MutexLock lock(turn_selection_mu_);
    if (verified_turn_selection_) resolved = verified_turn_selection_->resolved_model;
  }
  // The alias was resolved earlier, so nothing is sent again. The agent must still be on the
  // resolved model, and a step that is still due is marked before and after without calling the
  // setter.
  if (!resolved.empty()) {
    KV_RETURN_IF_ERROR(ConfirmConfigSelection(options(), option_id, resolved));
    if (progress.ShouldApply(index)) {
      KV_RETURN_IF_ERROR(progress.Before(index));
      KV_RETURN_IF_ERROR(progress.After(index));
    }
    return base::Ok();
  }
  // With no resolved name and no permission to set the option, there is no canonical model to
  // confirm against.
  if (!progress.ShouldApply(index)) {
    return base::Unexpected(TurnSelectionFailure(option_id, kReasonValueUnconfirmed));
  }
  KV_RETURN_IF_ERROR(AvailableModelOption(options(), option_id, value));
  KV_RETURN_IF_ERROR(progress.Before(index));
  if (Status set = SetConfigOption(ctx, option_id, value); !set) {
    return base::Unexpected(TurnSelectionFailure(option_id, kReasonSetterFailed, set.error()));
  }
  // Read again after the setter, since the agent's answer replaces the options. The same snapshot
  // serves to read the model and to confirm it, so a change in between cannot mix two states.
  const std::vector<ConfigOption> now = options();
  KV_ASSIGN_OR_RETURN(ConfigOption option, SelectedConfigOptionFrom(now, option_id));
  const std::string current = option.current_value.text;
  if (!NativeModelAliasValue(current)) {
    return base::Unexpected(TurnSelectionFailure(option_id, kReasonValueUnconfirmed));
  }
  KV_RETURN_IF_ERROR(ConfirmConfigSelection(now, option_id, current));
  {
    // From here CanonicalSelectionValue answers with this name for the model option, and a
    // repeated apply takes the short path above.
    base::MutexLock lock(turn_selection_mu_);
    if (verified_turn_selection_) verified_turn_selection_->resolved_model = current;
  }
  return progress.After(index);
}

}  // namespace kelvara::acp
