// The verified turn selection: the record of a turn's session
// configuration bound to one agent connection and one ACP session, so that
// a prompt goes only to the session on which that configuration was applied
// and confirmed.
#include "providers/acp/turn_selection.h"

#include <algorithm>

#include "base/quote.h"
#include "providers/acp/process.h"

namespace kelvara::acp {

using base::Error;
using base::Status;

namespace {

// A reason outside the five constants is returned unchanged, as a view of the caller's argument,
// which must outlive its use.
std::string_view PhraseOf(std::string_view reason) {
  if (reason == kReasonOptionUnavailable) return "is not advertised";
  if (reason == kReasonInvalidAdvertisement) return "has duplicate or invalid select advertisements";
  if (reason == kReasonValueUnavailable) return "does not advertise the selected value";
  if (reason == kReasonValueUnconfirmed) return "did not confirm the selected value";
  if (reason == kReasonSetterFailed) return "could not apply the selected value";
  return reason;
}

// kNone is static because a reference to it is returned. Reading the values through here is what
// makes an absent map and an empty one equal in Same.
const std::map<std::string, std::string>& ValuesOf(const TurnSelection& s) {
  static const std::map<std::string, std::string> kNone;
  return s.config_values ? *s.config_values : kNone;
}

}  // namespace

// ---- the record ----

bool TurnSelection::Same(const TurnSelection& other) const {
  return turn_id == other.turn_id && dispatch_digest == other.dispatch_digest && mode_id == other.mode_id &&
         model_config_option_id == other.model_config_option_id && ValuesOf(*this) == ValuesOf(other);
}

int TurnSelection::StepCount() const {
  // The model adds no step of its own, as its option is among the values: two values and a mode
  // make 3.
  return static_cast<int>(ValuesOf(*this).size()) + (mode_id.empty() ? 0 : 1);
}

std::vector<std::string> TurnSelection::OtherOptionIDs() const {
  std::vector<std::string> ids;
  for (const auto& [id, value] : ValuesOf(*this)) {
    if (id != model_config_option_id) ids.push_back(id);
  }
  return ids;  // a std::map walks its keys in byte order
}

Error TurnSelectionFailure(std::string_view option_id, std::string_view reason, std::optional<Error> cause) {
  std::string text = "ACP config option " + base::Quote(option_id) + " " + std::string(PhraseOf(reason));
  std::vector<Error> causes;
  if (cause) causes.push_back(*cause);
  return Error::WithDetail(std::move(text), TurnSelectionFailureDetail{std::string(option_id), std::string(reason)},
                           std::move(causes));
}

const TurnSelectionFailureDetail* AsTurnSelectionFailure(const Error& err) {
  return base::As<TurnSelectionFailureDetail>(err);
}

// ---- option checks ----

base::Result<ConfigOption> SelectedConfigOptionFrom(const std::vector<ConfigOption>& options, std::string_view id) {
  const ConfigOption* found = nullptr;
  for (const ConfigOption& o : options) {
    // The search goes on after a match, since a second entry with the same id makes the choice
    // ambiguous. That is refused before the type is looked at.
    if (o.id != id) continue;
    if (found != nullptr) return base::Unexpected(TurnSelectionFailure(id, kReasonInvalidAdvertisement));
    found = &o;
  }
  if (found == nullptr) return base::Unexpected(TurnSelectionFailure(id, kReasonOptionUnavailable));
  if (found->type != "select" && found->type != "enum") {
    return base::Unexpected(TurnSelectionFailure(id, kReasonInvalidAdvertisement));
  }
  return *found;
}

bool OffersValue(const ConfigOption& option, std::string_view value) {
  return std::any_of(option.options.items.begin(), option.options.items.end(),
                     [&](const ConfigOptionValue& v) { return v.value == value; });
}

Status ConfirmConfigSelection(const std::vector<ConfigOption>& options, std::string_view id,
                              std::string_view value) {
  KV_ASSIGN_OR_RETURN(ConfigOption option, SelectedConfigOptionFrom(options, id));
  // Availability is tested before the current value, so the reason tells the two apart: with m1
  // and m2 offered and m1 current, m2 is value_unconfirmed and m3 is value_unavailable.
  if (!OffersValue(option, value)) return base::Unexpected(TurnSelectionFailure(id, kReasonValueUnavailable));
  if (option.current_value.text != value) {
    return base::Unexpected(TurnSelectionFailure(id, kReasonValueUnconfirmed));
  }
  return base::Ok();
}

Status Process::VerifyConfigSelection(std::string_view option_id, std::string_view value) const {
  // Absent options count as an empty list, which yields option_unavailable.
  return ConfirmConfigSelection(GetConfigOptions().value_or(std::vector<ConfigOption>{}), option_id, value);
}

Status Process::VerifySessionMode(std::string_view mode_id) const {
  const std::optional<SessionModes> modes = GetModeState();
  const bool advertised = modes && modes->available_modes &&
                          std::any_of(modes->available_modes->begin(), modes->available_modes->end(),
                                      [&](const SessionMode& m) { return m.id == mode_id; });
  // A missing mode state leaves advertised false, so modes is dereferenced only when it holds a
  // value.
  if (!advertised || modes->current_mode_id != mode_id) {
    return base::Unexpected("ACP mode did not confirm requested value " + base::Quote(mode_id));
  }
  return base::Ok();
}

// ---- the verified selection ----

bool Process::TurnSelectionBoundLocked() const {
  // The caller holds turn_selection_mu_ and session_route_mu_. An equal session id is not enough:
  // an epoch that has moved on or a transition in progress also ends the binding.
  if (!verified_turn_selection_) return false;
  const VerifiedTurnSelection& v = *verified_turn_selection_;
  return v.client == client_.get() && v.session_id == SessionID() &&
         v.session_epoch == selection_session_epoch_.load() && !session_transition_;
}

// Records the selection as unconfirmed; RecordVerifiedTurnSelection confirms it after the
// application, and VerifyTurnSelection accepts only a confirmed one. All three take
// turn_selection_mu_ before session_route_mu_, and the reverse order could deadlock.
Status Process::BeginTurnSelection(const TurnSelectionApplyProgress& progress, const TurnSelection& selection) {
  base::MutexLock selection_lock(turn_selection_mu_);
  base::MutexLock route_lock(session_route_mu_);
  const std::string session_id = SessionID();
  if (client_ == nullptr || session_id.empty() || session_transition_) {
    return base::Unexpected("verified ACP turn selection requires an established client and session");
  }
  if (TurnSelectionBoundLocked() && verified_turn_selection_->selection.Same(selection)) {
    // Repeating the same selection on the same session keeps the record, its resolved model
    // included, but it has to be confirmed again.
    verified_turn_selection_->confirmed = false;
    return base::Ok();
  }
  // From here on the record is absent, different or no longer bound, so a step already done cannot
  // be relied on. With three steps of which step 0 is done, this fails and names operation 0. A
  // selection without steps passes.
  for (int i = 0; i < selection.StepCount(); ++i) {
    if (!progress.ShouldApply(i)) {
      return base::Unexpected("verified ACP turn selection lost the process or session that owns completed operation " +
                              std::to_string(i));
    }
  }
  // One turn and digest stand for one selection. The same selection gets through, so it can be
  // bound anew after its session changed; a different one is refused.
  if (verified_turn_selection_ && verified_turn_selection_->selection.turn_id == selection.turn_id &&
      verified_turn_selection_->selection.dispatch_digest == selection.dispatch_digest &&
      !verified_turn_selection_->selection.Same(selection)) {
    return base::Unexpected("verified ACP turn selection cannot change selections for the same accepted turn");
  }
  verified_turn_selection_ =
      VerifiedTurnSelection{selection.Clone(), client_.get(), session_id, selection_session_epoch_.load(), false, {}};
  return base::Ok();
}

Status Process::RecordVerifiedTurnSelection(const TurnSelection& selection) {
  base::MutexLock selection_lock(turn_selection_mu_);
  base::MutexLock route_lock(session_route_mu_);
  // The session may have changed while the options were applied, so the binding is tested again
  // before the record counts as confirmed. The options themselves are not looked at here.
  if (!TurnSelectionBoundLocked() || !verified_turn_selection_->selection.Same(selection)) {
    return base::Unexpected("verified ACP turn selection lost its process or session during application");
  }
  verified_turn_selection_->confirmed = true;
  return base::Ok();
}

// turn_selection_mu_ stays held to the end, which keeps the reference to the record's
// resolved_model valid; session_route_mu_ covers just the binding test.
Status Process::VerifyTurnSelection(const TurnSelection& selection) {
  base::MutexLock selection_lock(turn_selection_mu_);
  if (!verified_turn_selection_ || !verified_turn_selection_->confirmed ||
      !verified_turn_selection_->selection.Same(selection)) {
    return base::Unexpected("verified ACP turn selection is missing or does not match turn " +
                            base::Quote(selection.turn_id) + " and its dispatch");
  }
  {
    base::MutexLock route_lock(session_route_mu_);
    if (!TurnSelectionBoundLocked()) {
      return base::Unexpected("verified ACP turn selection lost its original client or session for turn " +
                              base::Quote(selection.turn_id));
    }
  }
  const std::string& resolved = verified_turn_selection_->resolved_model;
  auto changed = [](const Error& err) {
    return base::Unexpected(base::Wrap(err, "verified ACP turn selection changed"));
  };
  for (const auto& [id, value] : ValuesOf(selection)) {
    // A resolved_model replaces the selected value for the model's option alone: with "a" selected
    // and "b" resolved, the option must report b. When it is empty, the selected value is compared
    // as for the other options.
    const bool model = id == selection.model_config_option_id && !resolved.empty();
    if (Status st = VerifyConfigSelection(id, model ? resolved : value); !st) return changed(st.error());
  }
  if (!selection.mode_id.empty()) {
    if (Status st = VerifySessionMode(selection.mode_id); !st) return changed(st.error());
  }
  return base::Ok();
}

}  // namespace kelvara::acp
