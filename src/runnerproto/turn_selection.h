// Selection apply: applying a turn's mode and configuration choices to the
// chat's agent session ("turn/apply").
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "base/go_type_name.h"
#include "base/json.h"
#include "runnerproto/session_state.h"

namespace kelvara::runnerproto {

// "turn/apply": the ACP session mode and configuration option values a
// turn selects for its chat.
struct TurnSelectionApplyRequest {
  std::string turn_id;
  std::string dispatch_digest;
  std::string chat_id;
  std::string selected_mode_id;
  std::string model_config_option_id;  // names the option that selects the model
  std::map<std::string, std::string> selected_config_values;

  bool operator==(const TurnSelectionApplyRequest&) const = default;

  // Nothing when the ids are present and the selection is explicit and
  // canonical; else "turn apply requires turn_id, dispatch_digest, and
  // chat_id", "turn apply selected_mode_id must be canonical non-empty
  // text", "turn apply model_config_option_id must name a selected config
  // option", "turn apply selected_config_values must use canonical non-empty
  // text" or "turn apply requires an explicit ACP selection", checked in
  // that order.
  base::Status Validate() const;

  static constexpr auto JsonFields() {
    using T = TurnSelectionApplyRequest;
    return base::JsonRecord(
        "runnerproto.TurnSelectionApplyRequest", base::JsonField("turn_id", &T::turn_id),
        base::JsonField("dispatch_digest", &T::dispatch_digest),
        base::JsonField("chat_id", &T::chat_id),
        base::JsonField("selected_mode_id", &T::selected_mode_id, base::kOmitEmpty),
        base::JsonField("model_config_option_id", &T::model_config_option_id,
                        base::kOmitEmpty),
        base::JsonField("selected_config_values", &T::selected_config_values,
                        base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(TurnSelectionApplyRequest);

// The answer to "turn/apply": the chat's session state once the selection
// is applied.
struct TurnSelectionApplyResult {
  std::string turn_id;
  std::string dispatch_digest;
  ACPSessionStateSnapshot final_snapshot;

  static constexpr auto JsonFields() {
    using T = TurnSelectionApplyResult;
    return base::JsonRecord("runnerproto.TurnSelectionApplyResult",
                            base::JsonField("turn_id", &T::turn_id),
                            base::JsonField("dispatch_digest", &T::dispatch_digest),
                            base::JsonField("final_snapshot", &T::final_snapshot));
  }
};
KV_JSON_DECLARE(TurnSelectionApplyResult);

}  // namespace kelvara::runnerproto
