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

// The paragraph of the session instructions on how turns reach the agent.
inline constexpr std::string_view kTurnParagraph =
    "kelvara reaches you over ACP and hears you only during a turn it started: anything you say or do after "
    "you end your turn never reaches kelvara, and the user never sees it. Only a user's message, a message "
    "from another kelvara chat, or a work order notice starts your next turn. So don't end your turn while a "
    "native sub-agent or background task you started is still running (test runs, builds, servers you're "
    "watching). Wait for it by blocking on or polling its output, then report the result. Only sub chats and "
    "side chats you create with kelvara tools are different: don't hold your turn open for them, because "
    "their messages and work order notices start your next turn.";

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
