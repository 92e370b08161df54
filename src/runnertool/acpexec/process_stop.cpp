// The engine's stop of a chat's agent process, fenced by the provider and
// the process identity the engine last saw.
#include "base/unicode.h"
#include "runnertool/acpexec/turn_runner.h"

namespace kelvara::acpexec {

namespace {

// Copies the identity from the status it is given, so a skipped stop tells the engine which
// process is actually there. An empty skipped reason goes with a stop that took place.
runnerproto::StopACPProcessResponse Identity(const acp::ProcessStatus& status, std::string skipped, bool stopped) {
  runnerproto::StopACPProcessResponse r;
  r.stopped = stopped;
  r.chat_id = status.chat_id;
  r.provider_name = status.provider_name;
  r.process_id = status.process_id;
  r.acp_session_id = status.session_id;
  r.state = status.state;
  r.skipped_reason = std::move(skipped);
  return r;
}

}  // namespace

// A stop that does not apply is a successful response with a skipped reason. Errors are kept for a
// bad request, a context already done, and a stop that failed.
base::Result<runnerproto::StopACPProcessResponse> Runner::StopProcess(const base::Context& ctx,
                                                                      const runnerproto::StopACPProcessRequest& req) {
  if (manager_ == nullptr) return base::Unexpected("acpexec: ACP manager is not configured");
  const std::string& chat = req.chat_id;
  // A padded id is refused rather than trimmed, so "chat-1 " cannot end up stopping the agent of
  // "chat-1".
  if (chat.empty() || base::TrimSpace(chat) != chat) return base::Unexpected("acpexec: exact chat id is required");
  if (ctx.Done()) return base::Unexpected(ctx.Err().value_or(base::Error("context done")));
  auto lifecycle = ProcessResourceLifecycleFor(chat);
  // Taken before the manager's own chat lifecycle and held until the response is built, so the
  // stop and the workdir cleanup are one step for others using this lock.
  base::MutexLock held(lifecycle->mu);

  runnerproto::StopACPProcessResponse response;
  auto done = manager_->WithChatProcessLifecycle(chat, [&](acp::ChatProcessLifecycle& chat_lifecycle) -> base::Status {
    // Shared by the two places where no process is found: at the start, and when it has gone by
    // the time of a fenced stop. It still cleans up the chat's temporary workdir.
    const auto no_process = [&] {
      CleanupTemporaryWorkdir(chat);
      response = {};
      response.chat_id = chat;
      response.skipped_reason = "no_process";
      return base::Ok();
    };
    std::optional<acp::ProcessStatus> status = manager_->GetSessionProcessStatus(chat);
    if (!status) return no_process();
    const std::uint64_t generation = req.expected_process_generation;
    const std::string_view process_id = base::TrimSpace(req.expected_process_id);
    const std::string_view session_id = base::TrimSpace(req.expected_acp_session_id);
    // One given field is enough to ask for the fence, but generation and process id are then both
    // required. Generation 1 with no process id is a mismatch, not an unfenced stop.
    const bool fenced = generation != 0 || !process_id.empty() || !session_id.empty();
    if (fenced) {
      // Trimming serves only to reject blank or padded values. " p1" differs from its trimmed form
      // and fails even when p1 is running. The session id is optional, but once given it must
      // match too.
      const bool matches = generation != 0 && !process_id.empty() && process_id == req.expected_process_id &&
                           (session_id.empty() || session_id == req.expected_acp_session_id) &&
                           generation == CurrentSessionStateGeneration(chat) &&
                           status->process_id == req.expected_process_id &&
                           (req.expected_acp_session_id.empty() || req.expected_acp_session_id == status->session_id);
      if (!matches) {
        response = Identity(*status, "runtime_fence_mismatch", false);
        return base::Ok();
      }
    }
    // Here the trimmed value is the one compared, so padding around a provider name is tolerated,
    // unlike in the ids above.
    const std::string_view expected_provider = base::TrimSpace(req.expected_provider);
    if (!expected_provider.empty() && expected_provider != status->provider_name) {
      response = Identity(*status, "provider_mismatch", false);
      return base::Ok();
    }
    if (fenced) {
      // Names the process again, because the status read earlier may no longer describe the
      // current one at the moment of the stop.
      auto stopped = chat_lifecycle.StopProcessIfCurrent(req.expected_process_id);
      if (!stopped) return base::Unexpected(stopped.error());
      if (!stopped->found) {
        // The expected process is gone. The status is read afresh so that the response names its
        // successor, or reports that there is none.
        auto now = manager_->GetSessionProcessStatus(chat);
        if (!now) return no_process();
        response = Identity(*now, "runtime_fence_mismatch", false);
        return base::Ok();
      }
      // Takes the status that came with the stop. The unfenced branch keeps the one read before
      // stopping.
      status = stopped->status;
    } else if (auto stopped = chat_lifecycle.StopCurrentProcess(); !stopped) {
      return base::Unexpected(stopped.error());
    }
    if (!status) return base::Unexpected("stopped ACP process status is unavailable");
    // Limited to the process just stopped, whereas the case without a process cleans up by chat
    // alone.
    CleanupTemporaryWorkdirForProcess(chat, status->process_id);
    response = Identity(*status, "", true);
    return base::Ok();
  });
  if (!done) return base::Unexpected(done.error());
  return response;
}

}  // namespace kelvara::acpexec
