// The engine's control of a chat's agent session outside of turns: connect,
// read its state, set its mode or an option, switch debug capture and stop
// its process, each through one operation of the agent turn runner. The
// snapshot answers are held to the chat's publication authority and
// answered once per authority id.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "runner/client_services.h"
#include "runner/snapshot_authority.h"
#include "runner/turn_dispatcher.h"
#include "runnerproto/session_control.h"
#include "runnerproto/session_state.h"

namespace kelvara::runner {

class Client;

// "runner client: ACP snapshot authority is missing or stale".
const base::Error& ErrACPSnapshotAuthorityMissing();

// connectACPSession: under the replay store, takes the chat's set-up (with
// the request's execution identity), makes the request's authority the
// chat's, connects, and puts the previous authority back when the connect
// fails.
base::Result<runnerproto::ACPSessionStateSnapshot> ConnectACPSession(Client& client, const base::Context& ctx,
                                                                     const runnerproto::ConnectACPSessionRequest& req);
// getACPSessionStateRequest: the fresh read of a chat without an authority,
// or the renewal of the chat's authority under the request's id.
base::Result<runnerproto::ACPSessionStateSnapshot> GetACPSessionStateRequest(
    Client& client, const base::Context& ctx, const runnerproto::ACPSessionStateRequest& req);
// readFreshACPSessionStateAuthority: the state read of a chat without an
// authority; an active answer installs the request's authority.
base::Result<runnerproto::ACPSessionStateSnapshot> ReadFreshACPSessionStateAuthority(
    Client& client, const base::Context& ctx, const runnerproto::ACPSessionStateRequest& req);
// setACPSessionModeRequest and setACPSessionConfigOptionRequest: a set-up
// without identity; the answer is stamped, the chat's authority is never
// replaced.
base::Result<runnerproto::ACPSessionStateSnapshot> SetACPSessionModeRequest(
    Client& client, const base::Context& ctx, const runnerproto::SetACPSessionModeRequest& req);
base::Result<runnerproto::ACPSessionStateSnapshot> SetACPSessionConfigOptionRequest(
    Client& client, const base::Context& ctx, const runnerproto::SetACPSessionConfigOptionRequest& req);
base::Status SetACPDebugEnabled(Client& client, const base::Context& ctx, bool enabled);
base::Status SetACPRuntimeConfig(Client& client, const base::Context& ctx,
                                 const runnerproto::SetACPRuntimeConfigRequest& req);
// stopACPProcess: a stop that stopped the process removes the chat's
// authority, whichever it is.
base::Result<runnerproto::StopACPProcessResponse> StopACPProcess(Client& client, const base::Context& ctx,
                                                                 const runnerproto::StopACPProcessRequest& req);

// sessionSnapshotEmitter: the emit function a connect hands over. It may be
// called at any time, also after the Client closed: it holds the Client
// weakly and looks the chat's authority up at each call. A snapshot is
// stamped with that authority and its operation (dropped when the chat has
// none); snapshots and process states go to the ordered delivery, anything
// else is emitted directly, all under `turn_id`.
EmitFunc SessionSnapshotEmitter(Client& client, std::string_view chat_id, std::string_view turn_id);
// The control emit function of the debug and runtime-config requests: like
// the one above with an empty turn id, except that a snapshot of a chat
// without an authority passes unstamped.
EmitFunc SessionControlEmitter(Client& client);

// All five ids non-empty after trimming, else "runner client: fresh ACP
// state authority requires exact chat, workspace, account, user, and
// authority".
base::Status ValidateFreshSessionStateAuthorityRequest(std::string_view chat_id, std::string_view workspace_id,
                                                       std::string_view account_id, std::string_view user_id,
                                                       std::string_view authority_id);
// The snapshot's chat must be the authority's; its runner, workspace,
// account, user and provenance user, when set, too ("runner client: ACP
// state observation <what> authority mismatch").
base::Status ValidateFreshSessionStateObservation(const runnerproto::ACPSessionStateSnapshot& snapshot,
                                                  const RunnerSessionPublicationAuthority& authority);
// Active, with a process whose id, session, provider and state are set.
bool HasExactActiveACPProcessProof(const runnerproto::ACPSessionStateSnapshot& snapshot);
// The response authority of a state read of a chat with an authority; the
// request's workspace, account and user, when set, must be the current
// ones ("runner client: ACP state request <what> authority mismatch").
base::Result<RunnerSessionPublicationAuthority> StateReadResponseAuthority(
    const RunnerSessionPublicationAuthority& current, const runnerproto::ACPSessionStateRequest& req);
// The current authority under the request's trimmed authority id, with the
// request's trimmed workspace, account and user where they are set.
RunnerSessionPublicationAuthority ControlResponseAuthority(std::string_view workspace_id, std::string_view account_id,
                                                           std::string_view user_id, std::string_view authority_id,
                                                           const RunnerSessionPublicationAuthority& current);

// A chat set-up released when it goes out of scope.
class HeldChatSetup {
 public:
  explicit HeldChatSetup(ChatSetup setup) : setup_(std::move(setup)) {}
  ~HeldChatSetup() {
    if (setup_.release) setup_.release();
  }
  HeldChatSetup(const HeldChatSetup&) = delete;
  HeldChatSetup& operator=(const HeldChatSetup&) = delete;

  const base::Context& ctx() const { return setup_.ctx; }

 private:
  ChatSetup setup_;
};

}  // namespace kelvara::runner
