// Applying a turn's selection to the chat's agent: the model step (with
// discovery and the native alias), the mode step and the other options,
// each gated by the runner's journal, then one check of everything.
#include "base/quote.h"
#include "providers/acp/process.h"
#include "providers/acp/turn_selection.h"

namespace kelvara::acp {

using base::Status;

namespace {

// Availability is checked before the journal is touched, so a refused option or value leaves no
// entry. A step the journal holds as done is only verified, never set again.
Status ApplyConfigSelection(const base::Context& ctx, Process& proc, const std::string& id, const std::string& value,
                            int step, TurnSelectionApplyProgress& progress) {
  // With no options reported, an empty list is searched, so the failure is the ordinary one for an
  // option that is not advertised.
  KV_ASSIGN_OR_RETURN(ConfigOption option,
                      SelectedConfigOptionFrom(proc.GetConfigOptions().value_or(std::vector<ConfigOption>{}), id));
  if (!OffersValue(option, value)) return base::Unexpected(TurnSelectionFailure(id, kReasonValueUnavailable));
  if (!progress.ShouldApply(step)) return proc.VerifyConfigSelection(id, value);
  KV_RETURN_IF_ERROR(progress.Before(step));
  // An option already at its value needs no request, but the step is still journaled so that the
  // numbering moves on.
  if (option.current_value.text != value) {
    if (Status set = proc.SetConfigOption(ctx, id, value); !set) {
      return base::Unexpected(TurnSelectionFailure(id, kReasonSetterFailed, set.error()));
    }
  }
  // The agent's reported state decides, not the setter's success. If it differs, After is not
  // reached and the step stays open in the journal.
  KV_RETURN_IF_ERROR(proc.VerifyConfigSelection(id, value));
  return progress.After(step);
}

Status ApplyMode(const base::Context& ctx, Process& proc, const std::string& mode, int step,
                 TurnSelectionApplyProgress& progress) {
  const std::optional<SessionModes> modes = proc.GetModeState();
  bool advertised = false;
  if (modes && modes->available_modes) {
    for (const SessionMode& m : *modes->available_modes) advertised = advertised || m.id == mode;
  }
  if (!advertised) return base::Unexpected("ACP mode " + base::Quote(mode) + " is not advertised");
  if (progress.ShouldApply(step)) {
    KV_RETURN_IF_ERROR(progress.Before(step));
    // Dereferencing is sound here: a mode can be advertised only when the mode state exists.
    if (modes->current_mode_id != mode) KV_RETURN_IF_ERROR(proc.SetMode(ctx, mode));
  }
  KV_RETURN_IF_ERROR(proc.VerifySessionMode(mode));
  // The journal is asked a second time, so it must keep answering true between Before and After,
  // or the step would never be closed.
  if (progress.ShouldApply(step)) KV_RETURN_IF_ERROR(progress.After(step));
  return base::Ok();
}

Status ApplyModel(const base::Context& ctx, Process& proc, TurnSelectionApplyProgress& progress,
                  const TurnSelection& selection) {
  const std::string& id = selection.model_config_option_id;
  std::string value;
  if (selection.config_values) {
    if (auto it = selection.config_values->find(id); it != selection.config_values->end()) value = it->second;
  }
  if (value.empty()) return base::Unexpected("model_config_option_id must name a selected config option");
  // Discovery runs only while no step is done. With three steps and step 0 completed,
  // ShouldApply(0) is false and both calls below are skipped.
  bool untouched = true;
  for (int i = 0; i < selection.StepCount(); ++i) untouched = untouched && progress.ShouldApply(i);
  if (untouched) {
    KV_RETURN_IF_ERROR(proc.EnsureModelAvailable(ctx, id, value));
    KV_RETURN_IF_ERROR(proc.BeginTurnSelection(progress, selection));
  }
  if (proc.ModelAliasApplies(value)) return proc.ApplyModelAlias(ctx, id, value, 0, progress);
  return ApplyConfigSelection(ctx, proc, id, value, 0, progress);
}

}  // namespace

Status ApplyTurnSelectionTo(const base::Context& ctx, Process& proc, TurnSelectionApplyProgress& progress,
                            const TurnSelection& given) {
  const TurnSelection selection = given.Clone();
  KV_RETURN_IF_ERROR(proc.BeginTurnSelection(progress, selection));
  const std::vector<std::string> others = selection.OtherOptionIDs();
  // Steps are numbered model, mode, then the other options, counting only those selected. The
  // journal knows a step by this number alone, so the order must be the same on a retry.
  int step = 0;
  if (!selection.model_config_option_id.empty()) {
    KV_RETURN_IF_ERROR(ApplyModel(ctx, proc, progress, selection));
    ++step;
  }
  if (!selection.mode_id.empty()) KV_RETURN_IF_ERROR(ApplyMode(ctx, proc, selection.mode_id, step++, progress));
  for (const std::string& id : others) {
    KV_RETURN_IF_ERROR(ApplyConfigSelection(ctx, proc, id, selection.config_values->at(id), step++, progress));
  }
  // A later step can disturb an earlier one, so everything is checked again at the end. An alias
  // is compared by the model it resolved to.
  if (selection.config_values) {
    for (const auto& [id, value] : *selection.config_values) {
      KV_RETURN_IF_ERROR(proc.VerifyConfigSelection(id, proc.CanonicalSelectionValue(id, value)));
    }
  }
  if (!selection.mode_id.empty()) KV_RETURN_IF_ERROR(proc.VerifySessionMode(selection.mode_id));
  // Comes last, so a failure above leaves the selection unconfirmed.
  return proc.RecordVerifiedTurnSelection(selection);
}

}  // namespace kelvara::acp
