/*
 * Implements the admission check of a dispatched turn and instantiates the JSON definitions that
 * pair with the header's declarations.
 */
#include "runnerproto/turn_dispatch.h"

#include "base/unicode.h"

namespace kelvara::runnerproto {

base::Status DispatchTurn::ValidateDurableAdmission() const {
  // Trimming serves this test only: " turn-1\n" passes and stays stored with its white space.
  if (base::TrimSpace(turn_id).empty() || base::TrimSpace(dispatch_digest).empty()) {
    return base::Unexpected("turn dispatch requires turn_id and dispatch_digest");
  }
  return base::Ok();
}

KV_JSON_DEFINE(PromptContext);
KV_JSON_DEFINE(SorvelAssistance);
KV_JSON_DEFINE(SorvelEvaluation);
KV_JSON_DEFINE(FactoryAgent);
KV_JSON_DEFINE(LLMAdapterSpec);
KV_JSON_DEFINE(DispatchTurn);

}  // namespace kelvara::runnerproto
