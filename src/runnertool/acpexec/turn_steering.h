// The steering record of a running turn: what the turn runner keeps so that
// the user's further messages reach the agent's running prompt, once per
// attempt, and so that a turn whose agent may have mishandled one is fenced.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/wait_first.h"
#include "providers/acp/process.h"
#include "runnerproto/turn_steering.h"

namespace kelvara::acpexec {

// "steering_receipt_unavailable": the turn has no steering record here, its
// process is gone, or its attempts are not all settled yet.
const base::Error& ErrSteeringReceiptUnavailable();

// The longest wait for a steering answer once the prompt has ended, and for
// attempts still in flight when the turn ends; a nearer cancellation
// deadline of the process shortens it.
inline constexpr std::chrono::seconds kSteeringGrace{5};

// One steering attempt. Every field except the thread-safe `done` is
// guarded by the runner's steering mutex.
struct SteeringAttempt {
  std::string content_digest;
  // Fired once, when the attempt settles.
  std::shared_ptr<base::DoneSignal> done = std::make_shared<base::DoneSignal>();
  runnerproto::TurnSteerReceipt receipt;
  bool settled = false;
};

// The steering record of one turn, captured when the agent process took the
// turn's prompt. Every field is guarded by the runner's steering mutex.
struct SteeringExecution {
  std::string chat_id;
  std::string digest;
  std::string project_id;
  std::string working_dir;
  std::shared_ptr<acp::Process> process;
  base::Context ctx;
  // Steering may still be delivered.
  bool available = true;
  // The turn has ended or is being released.
  bool terminal = false;
  // An attempt settled "uncertain" or "detached": the process is retired.
  bool fenced = false;
  std::map<std::string, SteeringAttempt, std::less<>> attempts;
};

}  // namespace kelvara::acpexec
