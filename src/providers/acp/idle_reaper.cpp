// The idle reaper, which stops agent processes that stayed idle longer than
// the idle time-out, and the manager's shutdown.
#include <algorithm>

#include "providers/acp/manager.h"

namespace kelvara::acp {

using base::Duration;
using base::Status;

namespace {

// Also the pace while the time-out is switched off, so that one switched on later is noticed
// within a minute.
constexpr Duration kMaxReaperInterval = 60 * base::kSecond;

// Go's Duration.Round(time.Second) for a non-negative duration.
Duration RoundToSecond(Duration d) {
  const std::int64_t s = base::kSecond.Nanoseconds();
  // Half a second is added before the whole-number division, so 1.4 s becomes 1 s and 1.5 s
  // becomes 2 s.
  return Duration((d.Nanoseconds() + s / 2) / s * s);
}

}  // namespace

// Checking at half the time-out bounds how long a process can overstay: 10 s gives a check every 5
// s, and 10 minutes is capped at 60 s. The floor of a millisecond keeps a tiny time-out from
// turning the loop into a busy one.
Duration IdleReaperInterval(Duration idle_timeout) {
  if (idle_timeout <= Duration()) return kMaxReaperInterval;
  return std::clamp(idle_timeout / 2, base::kMillisecond, kMaxReaperInterval);
}

void Manager::StartIdleReaper() {
  std::call_once(reaper_once_, [this] {
    // ShutdownAndWait waits for the loop's end only if this is set; without a loop nothing would
    // fire reaper_stopped_ and the wait would not return.
    reaper_started_.store(true);
    base::RunOnPool([this] { RunIdleReaper(); });
  });
}

void Manager::RunIdleReaper() {
  Duration interval = IdleReaperInterval(IdleTimeout());
  logger_.Info("idle reaper started", {{"check_interval", interval}});
  for (;;) {
    // The context serves as a timer: Wait gives true once reaper_done_ has fired and false when
    // the interval runs out.
    auto [timer, cancel] = base::WithTimeout(base::Context::Background(), interval.ToChrono());
    const bool done = reaper_done_.Wait(timer);
    cancel();
    if (done) break;
    ReapIdleProcesses();
    // Read again after each pass, so a changed time-out also changes the pace.
    interval = IdleReaperInterval(IdleTimeout());
  }
  logger_.Info("idle reaper stopped");
  reaper_stopped_.Fire();
}

void Manager::ReapIdleProcesses() {
  const Duration idle = IdleTimeout();
  if (idle <= Duration()) return;
  const base::Time cutoff = base::Time::Now().Add(-idle);
  for (const std::shared_ptr<Process>& candidate : registry_.List()) {
    // A first look without the chat's lifecycle, to avoid entering it for busy processes; the
    // answer may be out of date by the time the lifecycle is entered.
    if (candidate->State() == kStatePrompting || !(candidate->LastActivityAt() < cutoff)) continue;
    const std::string chat_id = candidate->ChatID();
    const std::string process_id = candidate->ID();
    bool reaped = false;
    Duration idle_for;
    Status st = WithChatProcessLifecycle(chat_id, [&](ChatProcessLifecycle& lifecycle) -> Status {
      const base::Time now = base::Time::Now();
      // All conditions are tested again with a fresh clock and time-out, because meanwhile the
      // chat may have got another process, begun a prompt or shown activity. Returning Ok here
      // leaves reaped false, so the chat is passed over without a log line.
      if (registry_.Get(chat_id) != candidate || candidate->State() == kStatePrompting ||
          !(candidate->LastActivityAt() < now.Add(-IdleTimeout()))) {
        return base::Ok();
      }
      idle_for = RoundToSecond(now.Sub(candidate->LastActivityAt()));
      candidate->MarkStopReason(kStopReasonIdleTimeout);
      KV_ASSIGN_OR_RETURN(ChatProcessLifecycle::StopIfCurrentResult stopped,
                          lifecycle.StopProcessIfCurrent(process_id));
      reaped = stopped.found;
      return base::Ok();
    });
    if (!st) {
      logger_.Warn("failed to stop idle process",
                   {{"chat_id", chat_id}, {"process_id", process_id}, {"error", st.error()}});
      continue;
    }
    if (!reaped) continue;
    logger_.Info("stopped idle process",
                 {{"chat_id", chat_id}, {"process_id", process_id}, {"idle_duration", idle_for}});
    SetRuntimeIdle(chat_id);
  }
}

// The work runs once. Concurrent callers block in call_once until it is done, and later ones get
// the same stored result.
Status Manager::ShutdownAndWait() {
  std::call_once(shutdown_once_, [this] {
    logger_.Info("shutting down ACP manager");
    Shutdown();
    // The reaper is brought to its end first, so that it does not stop processes alongside the
    // loops below.
    if (reaper_started_.load()) {
      reaper_done_.Fire();
      reaper_stopped_.Wait(base::Context::Background());
    }
    std::vector<base::Error> errs;
    auto retire = [](const std::shared_ptr<Process>& p) {
      p->MarkStopReason(kStopReasonRunnerShutdown);
      return p->StopContext(base::Context::Background());
    };
    for (const std::shared_ptr<Process>& p : registry_.List()) {
      const std::string chat_id = p->ChatID();
      if (Status st = StopCurrentSessionProcessWith(chat_id, retire); !st) {
        errs.push_back(st.error());
        logger_.Error("ACP shutdown retirement failed; retaining process ownership",
                      {{"chat_id", chat_id}, {"process_id", p->ID()}, {"error", st.error()}});
        // One failure does not end the shutdown: the error is collected, the other processes are
        // still stopped, and this chat is not set idle.
        continue;
      }
      SetRuntimeIdle(chat_id);
    }
    std::vector<std::string> starting;
    {
      // Only the ids are copied under the lock, so that no stop, which may take long, runs while
      // runtime_mu_ is held. These chats are still starting up, and the pass over the registry may
      // not have covered them.
      base::ReaderLock lock(runtime_mu_);
      for (const auto& [chat_id, record] : chat_runtime_) {
        if (record.phase == kPhaseStarting && record.startup != nullptr) starting.push_back(chat_id);
      }
    }
    for (const std::string& chat_id : starting) {
      if (Status st = StopCurrentSessionProcessWith(chat_id, retire); !st) {
        errs.push_back(st.error());
        logger_.Error("ACP shutdown startup retirement failed; retaining process ownership",
                      {{"chat_id", chat_id}, {"error", st.error()}});
        continue;
      }
      SetRuntimeIdle(chat_id);
    }
    if (!errs.empty()) shutdown_err_ = base::Join(std::move(errs));
  });
  if (shutdown_err_) return base::Unexpected(*shutdown_err_);
  return base::Ok();
}

}  // namespace kelvara::acp
