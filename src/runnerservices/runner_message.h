// A runner message: one record that carries the Message marker, as the
// producers of a turn, a session, a terminal or a watch hand it on, and the
// notification method the runner sends it under.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "runnerproto/audit_event.h"
#include "runnerproto/operational_log.h"
#include "runnerproto/session_state.h"
#include "runnerproto/terminal_messages.h"
#include "runnerproto/turn_dispatch.h"
#include "runnerproto/turn_event.h"
#include "runnerproto/turn_lifecycle.h"
#include "runnerproto/turn_status.h"
#include "runnerproto/watch_messages.h"

namespace kelvara::runnerservices {

// Any marked record, or none (std::monostate, Go's nil). The first ten
// travel from runner to engine; the last four travel the other way and have
// no runner-to-engine method.
using Message =
    std::variant<std::monostate, runnerproto::TurnEvent, runnerproto::TurnLifecycle,
                 runnerproto::ACPSessionStateSnapshot, runnerproto::ACPProcessState,
                 runnerproto::ACPDebugEvent, runnerproto::AuditEvent,
                 runnerproto::RunnerOperationalLog, runnerproto::TerminalOutput,
                 runnerproto::TerminalExit, runnerproto::WorkspaceChanged,
                 runnerproto::DispatchTurn, runnerproto::CancelTurn, runnerproto::TerminalInput,
                 runnerproto::TerminalResize>;

// The %T name of the held record ("runnerproto.TurnEvent"), "<nil>" for none.
std::string MessageTypeName(const Message& message);

// The JSON encoding of the held record ("null" for none), or the codec's
// error.
base::Result<std::string> EncodeMessage(const Message& message);

// The notification method of a runner-to-engine record ("turn/update" for
// a TurnEvent, ...); any other record, or none, fails with "runner client:
// not a runner→engine message: %T".
base::Result<std::string_view> MethodFor(const Message& message);

// The record of Go type name `type` decoded leniently from `json`: the
// inverse of MessageTypeName and EncodeMessage, for messages handed over
// in their JSON form. Fails with "runner client: not a runner→engine
// message: <type>" for a name that marks no record, or with the decoding
// error.
base::Result<Message> DecodeMessage(std::string_view type, std::string_view json);

}  // namespace kelvara::runnerservices
