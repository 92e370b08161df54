// The session control handlers: each checks that an agent turn runner is
// configured, then calls one of its operations, the snapshot answers under
// the replay store and the chat's authority.
#include "runner/session_control.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/unicode.h"
#include "runner/client.h"
#include "runner/session_delivery.h"

namespace kelvara::runner {
namespace {

namespace rp = runnerproto;
using Snapshot = rp::ACPSessionStateSnapshot;
using Authority = RunnerSessionPublicationAuthority;

// Returns an owned copy, so the result can be kept in an authority after the request it was read
// from is gone.
std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Besides naming the method to the replay store and the stamping, the state read's name becomes
// the operation of an authority installed by a fresh read.
constexpr std::string_view kConnect = "session/connect";
constexpr std::string_view kStateGet = "session/state/get";

// Hands a message on as the session paths do: snapshots and process states
// to the ordered delivery, everything else straight to the engine.
void Forward(Client& client, const Message& message, std::string_view turn_id) {
  if (IsACPSessionDeliveryMessage(message)) {
    client.EnqueueSessionMessage(message, turn_id);
  } else {
    client.EmitMessage(message, turn_id);
  }
}

// Stamps the answer with `authority` under `method` and forgets the chat's
// authority `current` when the answer ends the session.
Snapshot StampAnswer(Client& client, std::string_view method, Snapshot snapshot, const Authority& authority,
                     const Authority& current) {
  // Stamping comes first because the test for an ended session is made on the stamped answer.
  Snapshot stamped = StampSnapshotResponseAuthority(method, std::move(snapshot), authority);
  // The authority to forget is named by the id the chat's entry holds, which can differ from the
  // id stamped on the answer: a mode change sent as "a-2" while the chat holds "a-1" is stamped
  // under "a-2" but has to forget "a-1".
  if (RunnerSnapshotEndsSession(stamped)) client.ForgetSnapshotAuthorityIfCurrent(current.chat_id, current.id);
  return stamped;
}

// Mode and option changes: a set-up without identity, the chat's authority
// required, the answer stamped with the response authority.
template <typename Req, typename Call>
base::Result<Snapshot> ControlChange(Client& client, const base::Context& ctx, std::string_view method,
                                     const Req& req, Call call) {
  ACPTurnRunner* runner = client.acp_runner().get();
  if (runner == nullptr) return base::Unexpected(ErrACPRunnerNotConfigured());
  // The body captures the request and the locals by reference, so it must not be kept or run after
  // this call has returned.
  return client.ReplaySnapshotResponse(ctx, method, req.snapshot_authority_id, req,
                                       [&]() -> base::Result<Snapshot> {
    // The set-up is taken before the authority is looked up, since a connect replaces the chat's
    // authority while it holds a set-up of its own.
    KV_ASSIGN_OR_RETURN(ChatSetup taken, client.Turns().BeginChatSetup(ctx, req.chat_id, "", ""));
    // From here every way out of the body releases the set-up, and it does so after the answer has
    // been stamped and an ended session's authority forgotten.
    HeldChatSetup setup(std::move(taken));
    std::optional<Authority> current = client.SnapshotPublicationAuthorityForChat(req.chat_id);
    // A chat without an authority and a request whose id is empty or only blanks get the same
    // error, and both are turned away before the runner is asked to change anything.
    if (!current || base::TrimSpace(req.snapshot_authority_id).empty()) {
      return base::Unexpected(ErrACPSnapshotAuthorityMissing());
    }
    Authority response =
        ControlResponseAuthority(req.workspace_id, req.account_id, req.user_id, req.snapshot_authority_id, *current);
    // A failed change returns here with the chat's authority untouched, so unlike a connect there
    // is nothing to put back.
    KV_ASSIGN_OR_RETURN(Snapshot snapshot, call(*runner, setup.ctx()));
    return StampAnswer(client, method, std::move(snapshot), response, *current);
  });
}

// An empty observation passes, as the runner need not report every field. Only the observed side
// is trimmed, so `expected` must come in trimmed: against "ws", the values "" and " ws " pass and
// "ws2" fails. A value observed where nothing is expected fails too.
base::Status ObservationMatches(std::string_view what, std::string_view observed, std::string_view expected) {
  std::string_view v = base::TrimSpace(observed);
  if (v.empty() || v == expected) return base::Ok();
  return base::Unexpected("runner client: ACP state observation " + std::string(what) + " authority mismatch");
}

}  // namespace

// The error is built on the first call and lives until the program ends, so callers may hold on to
// the reference.
const base::Error& ErrACPSnapshotAuthorityMissing() {
  static const base::Error e("runner client: ACP snapshot authority is missing or stale");
  return e;
}

// ---- connect ----

base::Result<Snapshot> ConnectACPSession(Client& client, const base::Context& ctx,
                                         const rp::ConnectACPSessionRequest& req) {
  // Execution identity is optional, but one that is present must be valid; this is settled before
  // the replay store or the chat's set-up is involved.
  if (req.execution && !ValidExecutionIdentity(*req.execution)) {
    return base::Unexpected(ErrChatExecutionIdentityInvalid());
  }
  ACPTurnRunner* runner = client.acp_runner().get();
  if (runner == nullptr) return base::Unexpected(ErrACPRunnerNotConfigured());
  return client.ReplaySnapshotResponse(ctx, kConnect, req.snapshot_authority_id, req,
                                       [&]() -> base::Result<Snapshot> {
    // Both views point into the request or are empty. Without an execution the set-up is taken
    // without identity, as for a mode change.
    std::string_view turn_id = req.execution ? std::string_view(req.execution->turn_id) : std::string_view();
    std::string_view digest = req.execution ? std::string_view(req.execution->dispatch_digest) : std::string_view();
    KV_ASSIGN_OR_RETURN(ChatSetup taken, client.Turns().BeginChatSetup(ctx, req.chat_id, turn_id, digest));
    HeldChatSetup setup(std::move(taken));
    // The last field is the operation, which the snapshot emitter later uses as the method when it
    // stamps: provider "claude" gives "session/connect:claude".
    Authority authority{Trimmed(req.snapshot_authority_id),
                        client.runner_id(),
                        Trimmed(req.chat_id),
                        Trimmed(req.workspace_id),
                        Trimmed(req.account_id),
                        Trimmed(req.user_id),
                        "session/connect:" + Trimmed(req.provider)};
    // Only the id and the chat are required here; workspace, account and user may stay empty,
    // whereas a fresh state read insists on all of them.
    if (authority.id.empty() || authority.chat_id.empty()) return base::Unexpected(ErrACPSnapshotAuthorityMissing());
    // The authority has to be in place before the runner connects: the emitter handed over below
    // looks it up for each snapshot and drops the snapshot when the chat has none, so early
    // snapshots would be lost.
    std::optional<Authority> previous = client.ReplaceSnapshotAuthority(authority);
    auto connected = runner->ConnectSession(setup.ctx(), req, client.Callbacks(),
                                            SessionSnapshotEmitter(client, req.chat_id, ""));
    if (!connected) {
      // The flag tells whether there was a predecessor; the empty authority merely fills the
      // argument when there was none. Passing the authority installed above ties the undo to that
      // entry, so that one installed by somebody else in the meantime is not the one undone.
      client.RestoreSnapshotAuthorityIfCurrent(previous.has_value(), authority, previous.value_or(Authority{}));
      return base::Unexpected(connected.error());
    }
    // The same authority serves twice because this connect made it the chat's own: it stamps the
    // answer, and it is the one to forget if the answer already ends the session.
    return StampAnswer(client, kConnect, std::move(*connected), authority, authority);
  });
}

// ---- state reads ----

base::Result<Snapshot> ReadFreshACPSessionStateAuthority(Client& client, const base::Context& ctx,
                                                         const rp::ACPSessionStateRequest& req) {
  // All ids are demanded up front because there is no current authority to fill a gap from, and
  // the candidate built from them may become the chat's authority.
  KV_RETURN_IF_ERROR(ValidateFreshSessionStateAuthorityRequest(req.chat_id, req.workspace_id, req.account_id,
                                                               req.user_id, req.snapshot_authority_id));
  ACPTurnRunner* runner = client.acp_runner().get();
  if (runner == nullptr) return base::Unexpected(ErrACPRunnerNotConfigured());
  // The candidate stays local until the install at the end, so the failures in between need no
  // undoing.
  Authority candidate{Trimmed(req.snapshot_authority_id), client.runner_id(),     Trimmed(req.chat_id),
                      Trimmed(req.workspace_id),          Trimmed(req.account_id), Trimmed(req.user_id),
                      std::string(kStateGet)};
  KV_ASSIGN_OR_RETURN(Snapshot snapshot, runner->GetSessionState(ctx, candidate.chat_id));
  // The check reads the snapshot as the runner gave it, before the candidate's authority is
  // stamped on it.
  KV_RETURN_IF_ERROR(ValidateFreshSessionStateObservation(snapshot, candidate));
  Snapshot stamped = StampSnapshotResponseAuthority(kStateGet, std::move(snapshot), candidate);
  // An inactive chat is answered but gets no authority, so its next state read takes the fresh
  // path again.
  if (!stamped.active) return stamped;
  if (!HasExactActiveACPProcessProof(stamped)) {
    return base::Unexpected("runner client: active ACP snapshot lacks exact process identity");
  }
  // The chat had no authority when the caller looked, but no set-up is held here, so another
  // request may have installed one while the runner was answering. That one stays, and this read
  // fails.
  if (!client.InstallSnapshotAuthorityIfAbsent(candidate)) {
    return base::Unexpected("runner client: fresh ACP state authority was superseded");
  }
  return stamped;
}

base::Result<Snapshot> GetACPSessionStateRequest(Client& client, const base::Context& ctx,
                                                 const rp::ACPSessionStateRequest& req) {
  ACPTurnRunner* runner = client.acp_runner().get();
  if (runner == nullptr) return base::Unexpected(ErrACPRunnerNotConfigured());
  return client.ReplaySnapshotResponse(ctx, kStateGet, req.snapshot_authority_id, req,
                                       [&]() -> base::Result<Snapshot> {
    // This lookup chooses the path, and the value found is also what the renewal below compares
    // against, so it must not be read again in between.
    std::optional<Authority> current = client.SnapshotPublicationAuthorityForChat(req.chat_id);
    if (!current) return ReadFreshACPSessionStateAuthority(client, ctx, req);
    // A request naming another workspace, account or user is refused here, before the runner is
    // asked.
    KV_ASSIGN_OR_RETURN(Authority response, StateReadResponseAuthority(*current, req));
    // The chat as the table knows it, as the fresh read passes it.
    KV_ASSIGN_OR_RETURN(Snapshot snapshot, runner->GetSessionState(ctx, current->chat_id));
    KV_RETURN_IF_ERROR(ValidateFreshSessionStateObservation(snapshot, response));
    Snapshot stamped = StampSnapshotResponseAuthority(kStateGet, std::move(snapshot), response);
    // The end of a session is handled before the process check, so an ended session's answer needs
    // no process identity. The entry is forgotten under the current id, as the request's id has
    // not been installed.
    if (RunnerSnapshotEndsSession(stamped)) {
      client.ForgetSnapshotAuthorityIfCurrent(current->chat_id, current->id);
      return stamped;
    }
    // A snapshot that neither ends the session nor is active falls through: it is answered, and
    // the chat keeps its present authority.
    if (stamped.active) {
      if (!HasExactActiveACPProcessProof(stamped)) {
        return base::Unexpected("runner client: active ACP snapshot lacks exact process identity");
      }
      // The swap succeeds only while the chat still holds the authority read above. If two reads
      // sent as "a-2" and "a-3" both saw "a-1", the first to get here installs its own and the
      // other fails as superseded.
      if (!client.ReplaceSnapshotAuthorityIfCurrent(*current, response)) {
        return base::Unexpected("runner client: ACP state authority renewal was superseded");
      }
    }
    return stamped;
  });
}

// ---- mode and options ----

base::Result<Snapshot> SetACPSessionModeRequest(Client& client, const base::Context& ctx,
                                                const rp::SetACPSessionModeRequest& req) {
  return ControlChange(client, ctx, "session/mode/set", req, [&](ACPTurnRunner& runner, const base::Context& setup) {
    // The runner gets the context of the held set-up, not the one the request came with.
    return runner.SetSessionMode(setup, req.chat_id, req.mode_id);
  });
}

base::Result<Snapshot> SetACPSessionConfigOptionRequest(Client& client, const base::Context& ctx,
                                                        const rp::SetACPSessionConfigOptionRequest& req) {
  return ControlChange(client, ctx, "session/config/set", req,
                       [&](ACPTurnRunner& runner, const base::Context& setup) {
                         return runner.SetSessionConfigOption(setup, req.chat_id, req.config_id, req.value);
                       });
}

// ---- debug, runtime configuration, stop ----

base::Status SetACPDebugEnabled(Client& client, const base::Context& ctx, bool enabled) {
  ACPTurnRunner* runner = client.acp_runner().get();
  if (runner == nullptr) return base::Unexpected(ErrACPRunnerNotConfigured());
  // Debug capture belongs to no single chat, so neither a set-up nor the replay store is involved,
  // and the emitter is given no chat.
  return runner->SetDebugEnabled(ctx, enabled, SessionControlEmitter(client));
}

base::Status SetACPRuntimeConfig(Client& client, const base::Context& ctx, const rp::SetACPRuntimeConfigRequest& req) {
  ACPTurnRunner* runner = client.acp_runner().get();
  if (runner == nullptr) return base::Unexpected(ErrACPRunnerNotConfigured());
  return runner->SetRuntimeConfig(ctx, req, SessionControlEmitter(client));
}

base::Result<rp::StopACPProcessResponse> StopACPProcess(Client& client, const base::Context& ctx,
                                                        const rp::StopACPProcessRequest& req) {
  ACPTurnRunner* runner = client.acp_runner().get();
  if (runner == nullptr) return base::Unexpected(ErrACPRunnerNotConfigured());
  KV_ASSIGN_OR_RETURN(rp::StopACPProcessResponse stopped, runner->StopProcess(ctx, req));
  // A request that stopped nothing leaves the authority in place, so the chat's later mode changes
  // and state reads still find it.
  if (stopped.stopped) client.ForgetSnapshotAuthority(req.chat_id);
  return stopped;
}

// ---- emit functions ----

EmitFunc SessionSnapshotEmitter(Client& client, std::string_view chat_id, std::string_view turn_id) {
  // Both ids are copied into the function because the views passed in may be gone by the time the
  // runner emits.
  return [weak = client.weak_from_this(), chat = std::string(chat_id),
          turn = std::string(turn_id)](const Message& message) -> base::Status {
    std::shared_ptr<Client> c = weak.lock();
    // A message that comes after the client is gone is dropped and reported as success, so the
    // runner sees no error.
    if (!c) return base::Ok();
    if (const auto* snapshot = std::get_if<Snapshot>(&message)) {
      // Looking the authority up per message lets a long-lived emitter follow renewals: after a
      // state read has moved the chat from "a-1" to "a-2", the next snapshot is stamped with
      // "a-2".
      std::optional<Authority> authority = c->SnapshotPublicationAuthorityForChat(chat);
      if (!authority) return base::Ok();
      c->EnqueueSessionMessage(StampSnapshotResponseAuthority(authority->operation, *snapshot, *authority), turn);
      return base::Ok();
    }
    Forward(*c, message, turn);
    return base::Ok();
  };
}

EmitFunc SessionControlEmitter(Client& client) {
  return [weak = client.weak_from_this()](const Message& message) -> base::Status {
    std::shared_ptr<Client> c = weak.lock();
    if (!c) return base::Ok();
    // No chat is bound to this emitter, so the stamping has to work from the message alone.
    Forward(*c, c->StampCurrentSnapshotAuthority(message), "");
    return base::Ok();
  };
}

// ---- checks and response authorities ----

base::Status ValidateFreshSessionStateAuthorityRequest(std::string_view chat_id, std::string_view workspace_id,
                                                       std::string_view account_id, std::string_view user_id,
                                                       std::string_view authority_id) {
  for (std::string_view v : {chat_id, workspace_id, account_id, user_id, authority_id}) {
    if (base::TrimSpace(v).empty()) {
      return base::Unexpected(
          "runner client: fresh ACP state authority requires exact chat, workspace, account, user, and authority");
    }
  }
  return base::Ok();
}

base::Status ValidateFreshSessionStateObservation(const Snapshot& snapshot, const Authority& authority) {
  // The chat is compared strictly, without the allowance for empty values that the fields below
  // get: a snapshot that names no chat fails against authority chat "c-1".
  if (base::TrimSpace(snapshot.chat_id) != authority.chat_id) {
    return base::Unexpected("runner client: ACP state observation chat authority mismatch");
  }
  KV_RETURN_IF_ERROR(ObservationMatches("runner", snapshot.runner_id, authority.runner_id));
  KV_RETURN_IF_ERROR(ObservationMatches("workspace", snapshot.workspace_id, authority.workspace_id));
  KV_RETURN_IF_ERROR(ObservationMatches("account", snapshot.account_id, authority.account_id));
  KV_RETURN_IF_ERROR(ObservationMatches("user", snapshot.user_id, authority.user_id));
  if (snapshot.config_cache_provenance) {
    KV_RETURN_IF_ERROR(ObservationMatches("config user", snapshot.config_cache_provenance->user_id, authority.user_id));
  }
  return base::Ok();
}

bool HasExactActiveACPProcessProof(const Snapshot& snapshot) {
  // False also covers a snapshot that is simply inactive, so callers test `active` first and treat
  // false as an error only for an active one.
  if (!snapshot.active || !snapshot.process) return false;
  const rp::ACPSessionProcessStatus& p = *snapshot.process;
  for (std::string_view v : {p.process_id, p.session_id, p.provider_name, p.state}) {
    if (base::TrimSpace(v).empty()) return false;
  }
  return true;
}

base::Result<Authority> StateReadResponseAuthority(const Authority& current, const rp::ACPSessionStateRequest& req) {
  const std::pair<std::string_view, std::pair<std::string_view, std::string_view>> checks[] = {
      {"workspace", {req.workspace_id, current.workspace_id}},
      {"account", {req.account_id, current.account_id}},
      {"user", {req.user_id, current.user_id}},
  };
  // Unset fields are skipped and both sides are trimmed: with current workspace "ws", a request
  // with "" or " ws " passes and one with "ws2" fails. The first mismatch decides the error.
  for (const auto& [what, values] : checks) {
    std::string_view asked = base::TrimSpace(values.first);
    if (!asked.empty() && asked != base::TrimSpace(values.second)) {
      return base::Unexpected("runner client: ACP state request " + std::string(what) + " authority mismatch");
    }
  }
  return ControlResponseAuthority(req.workspace_id, req.account_id, req.user_id, req.snapshot_authority_id, current);
}

Authority ControlResponseAuthority(std::string_view workspace_id, std::string_view account_id,
                                   std::string_view user_id, std::string_view authority_id, const Authority& current) {
  // Starting from a copy keeps the runner, the chat and the operation. A chat connected as
  // "session/connect:claude" therefore still stamps its emitted snapshots with that operation
  // after a state read has renewed its authority.
  Authority response = current;
  response.id = Trimmed(authority_id);
  // A blank request value leaves the current one standing; the id above is taken from the request
  // even when blank, so callers that need one must check it themselves.
  auto take = [](std::string& field, std::string_view asked) {
    if (std::string_view v = base::TrimSpace(asked); !v.empty()) field = std::string(v);
  };
  take(response.workspace_id, workspace_id);
  take(response.account_id, account_id);
  take(response.user_id, user_id);
  return response;
}

}  // namespace kelvara::runner
