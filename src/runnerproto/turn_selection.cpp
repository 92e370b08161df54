/*
 * Checks a turn/apply request and supplies the JSON definitions of the request and its result.
 * Validate runs its checks in a fixed order and returns the first failure, so a request with
 * several faults reports one. The three ids need only be non-blank, while mode, option and value
 * texts must also be free of surrounding white space.
 */
#include "runnerproto/turn_selection.h"

#include "base/unicode.h"

namespace kelvara::runnerproto {

namespace {

// White space alone fails too: it trims to an empty text, which differs from the input.
bool Canonical(std::string_view s) { return !s.empty() && base::TrimSpace(s) == s; }

}  // namespace

base::Status TurnSelectionApplyRequest::Validate() const {
  if (base::TrimSpace(turn_id).empty() || base::TrimSpace(dispatch_digest).empty() ||
      base::TrimSpace(chat_id).empty()) {
    return base::Unexpected("turn apply requires turn_id, dispatch_digest, and chat_id");
  }
  if (!selected_mode_id.empty() && !Canonical(selected_mode_id)) {
    return base::Unexpected("turn apply selected_mode_id must be canonical non-empty text");
  }
  if (!model_config_option_id.empty()) {
    auto it = selected_config_values.find(model_config_option_id);
    // The test against end() must stay ahead of it->second, which can't be read without a match.
    if (!Canonical(model_config_option_id) || it == selected_config_values.end() ||
        it->second.empty()) {
      return base::Unexpected(
          "turn apply model_config_option_id must name a selected config option");
    }
  }
  for (const auto& [key, value] : selected_config_values) {
    if (!Canonical(key) || !Canonical(value)) {
      return base::Unexpected(
          "turn apply selected_config_values must use canonical non-empty text");
    }
  }
  // A model option without config values can't get this far; the option check has rejected it.
  if (selected_mode_id.empty() && selected_config_values.empty()) {
    return base::Unexpected("turn apply requires an explicit ACP selection");
  }
  return base::Ok();
}

KV_JSON_DEFINE(TurnSelectionApplyRequest);
KV_JSON_DEFINE(TurnSelectionApplyResult);

}  // namespace kelvara::runnerproto
