// The pieces of a turn's run that are decided from the dispatch alone.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "providers/acp/manager.h"
#include "runnerproto/turn_dispatch.h"
#include "runnerproto/turn_lifecycle.h"

namespace kelvara::acpexec {

// The last message's text, which must be the user's; blank text needs an
// attachment or a model representation.
base::Result<std::string> PromptContent(const runnerproto::DispatchTurn& dispatch);
// The manager's send request of a turn (before provider, history,
// attachments, bridge and instructions are known).
acp::SendMessageRequest ACPSendRequestFromDispatch(std::string prompt,
                                                   const std::shared_ptr<acp::CapabilityHandler>& handler,
                                                   const runnerproto::DispatchTurn& dispatch);
// The failed lifecycle of an attachment that could not be delivered.
runnerproto::TurnLifecycle DeliveryFailed(std::string_view turn_id);
// The failed lifecycle of a turn whose send failed, with its wire error.
runnerproto::TurnLifecycle FailedLifecycleFromSendError(std::string_view turn_id, std::string_view provider,
                                                        const base::Error& err);

}  // namespace kelvara::acpexec
