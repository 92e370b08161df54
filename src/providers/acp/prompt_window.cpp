// The prompt window of an agent process: time-outs and progress, the
// capability window, the settlement of a cancelled prompt, retirement and
// the stop.
#include "base/json_value.h"
#include "base/unicode.h"
#include "providers/acp/process.h"
#include "providers/acp/process_internal.h"

namespace kelvara::acp {

using base::Error;
using base::Status;
using SteadyClock = std::chrono::steady_clock;

// ---- prompt-done and hand-off ----

Status Process::WaitPromptDone(const base::Context& ctx) {
  // The signal is copied out first, so the wait holds no lock and stays on this prompt's signal
  // even if ResetPromptDone installs a new one. With no prompt so far there is nothing to wait
  // for.
  std::shared_ptr<base::DoneSignal> done = PromptDone();
  if (!done) return base::Ok();
  if (!done->Wait(ctx)) return base::Unexpected(*ctx.Err());
  return base::Ok();
}

void Process::ResetPromptDone() {
  {
    // stop_mu_ is taken before state_mu_ here, in ClearSettledCancellationDeadline and in
    // Quarantine; keep that order, since the reverse could deadlock. A retired process keeps its
    // deadline, so a new prompt cannot give it more time to stop.
    base::MutexLock stop(stop_mu_);
    base::ReaderLock state(state_mu_);
    if (!retired_) cancellation_deadline_.reset();
  }
  base::MutexLock lock(prompt_done_mu_);
  // Each prompt gets fresh objects. Holders of the old signal are not affected by the new prompt.
  prompt_done_ = std::make_shared<base::DoneSignal>();
  prompt_handoff_ = std::make_shared<PromptHandoff>();
}

void Process::SetPromptCancel(std::function<void()> cancel) {
  base::MutexLock lock(prompt_cancel_mu_);
  prompt_cancel_fn_ = std::move(cancel);
}

void Process::ClearPromptCancel() { SetPromptCancel(nullptr); }

std::shared_ptr<PromptHandoff> Process::CurrentPromptHandoff() const {
  base::MutexLock lock(prompt_done_mu_);
  return prompt_handoff_;
}

bool Process::HasPendingPrompt() const {
  base::MutexLock lock(prompt_done_mu_);
  // False before the first reset as well as after the signal has fired.
  return prompt_done_ && !prompt_done_->Fired();
}

std::shared_ptr<base::DoneSignal> Process::PromptDone() const {
  base::MutexLock lock(prompt_done_mu_);
  return prompt_done_;
}

void Process::CancelPromptContext() {
  std::function<void()> fn;
  {
    base::MutexLock lock(prompt_cancel_mu_);
    // The function is copied and called after the lock is released, so it may itself set or clear
    // the cancel function without deadlocking.
    fn = prompt_cancel_fn_;
  }
  if (fn) fn();
}

void Process::SignalPromptDone() {
  // Cleared before the lock below is taken, so the two mutexes are not nested. From here on
  // CancelPromptContext finds nothing to call.
  ClearPromptCancel();
  base::MutexLock lock(prompt_done_mu_);
  // The hand-off is settled before the signal fires, so a waiter woken by the signal finds it
  // already settled.
  if (prompt_handoff_) prompt_handoff_->Settle(false);
  if (prompt_done_) prompt_done_->Fire();
}

// ---- time-outs and progress ----

std::pair<base::Duration, base::Duration> Process::PromptTimeouts() const {
  // Without a configuration both durations are zero, which BoundPromptContext treats as no limit.
  if (!sys_config_) return {};
  return {sys_config_->acp.prompt_idle_timeout * base::kSecond,
          sys_config_->acp.prompt_absolute_timeout * base::kSecond};
}

std::pair<std::shared_ptr<base::BoundedQueue<bool>>, std::function<void()>>
Process::InstallPromptProgressChannel() {
  // One slot is enough: several progress signals between two checks only need to restart the idle
  // timer once.
  auto ch = std::make_shared<base::BoundedQueue<bool>>(1);
  {
    base::MutexLock lock(prompt_timeout_mu_);
    prompt_progress_ch_ = ch;
  }
  std::weak_ptr<base::BoundedQueue<bool>> weak = ch;
  return {ch, [this, weak] {
            base::MutexLock lock(prompt_timeout_mu_);
            // The clean-up removes the channel only if it is still the installed one, so a late
            // call from an earlier prompt cannot take away the channel of a newer one. The weak
            // pointer keeps the function from holding the queue alive.
            if (prompt_progress_ch_ == weak.lock()) prompt_progress_ch_.reset();
          }};
}

void Process::SignalPromptProgress() {
  std::shared_ptr<base::BoundedQueue<bool>> ch;
  {
    base::MutexLock lock(prompt_timeout_mu_);
    ch = prompt_progress_ch_;
  }
  if (ch) (void)ch->TryOffer(true);
}

// Returns a child of ctx limited by an idle and an absolute time, plus a function that releases
// both timers and must be called when the prompt ends. Either limit is off when it is zero or
// less. When a limit runs out, the child is cancelled with the deadline error as its cause, which
// PromptEnd later uses to tell a time-out from an ordinary cancel.
std::pair<base::Context, std::function<void()>> Process::BoundPromptContext(
    const base::Context& ctx, std::shared_ptr<base::BoundedQueue<bool>> progress,
    base::Duration idle, base::Duration absolute) {
  auto [prompt_ctx, cancel] = base::WithCancel(ctx);
  if (idle <= base::Duration() && absolute <= base::Duration()) {
    return {prompt_ctx, [cancel] { cancel(); }};
  }
  std::function<bool()> stop_absolute;
  if (absolute > base::Duration()) {
    // A one-shot timer: a child that ends at the absolute bound cancels the
    // prompt with the deadline as its cause.
    auto [timer_ctx, timer_cancel] = base::WithTimeout(prompt_ctx, absolute.ToChrono());
    auto stop_after = base::AfterFunc(timer_ctx, [cancel, timer_ctx] {
      // timer_ctx also ends when the prompt itself is cancelled; the check makes sure only a real
      // expiry sets the deadline as the cause.
      if (auto cause = timer_ctx.Err(); cause && base::Is(*cause, base::ErrContextDeadlineExceeded())) {
        cancel(base::ErrContextDeadlineExceeded());
      }
    });
    stop_absolute = [timer_cancel, stop_after] {
      stop_after();
      timer_cancel();
      return true;
    };
  }
  std::shared_ptr<base::DoneSignal> stop_idle;
  if (idle > base::Duration()) {
    stop_idle = std::make_shared<base::DoneSignal>();
    aux_.Go([prompt_ctx, cancel, progress, idle, stop_idle] {
      for (;;) {
        // Each round starts a new timer. With an idle limit of 30 seconds and progress at second
        // 20, the prompt may stay silent until second 50, not second 30.
        auto [timer, timer_cancel] = base::WithTimeout(base::Context::Background(), idle.ToChrono());
        // With a progress queue the timer is index 3. Without one it fills places 2 and 3, and
        // both lead to the cancel below because the check for index 2 also requires a queue.
        const std::size_t which =
            progress ? base::WaitFirst({*stop_idle, prompt_ctx, *progress, timer})
                     : base::WaitFirst({*stop_idle, prompt_ctx, timer, timer});
        timer_cancel();
        if (which == 0 || which == 1) return;
        if (progress && which == 2) {
          (void)progress->TryTake();
          continue;
        }
        cancel(base::ErrContextDeadlineExceeded());
        return;
      }
    });
  }
  return {prompt_ctx, [cancel, stop_absolute, stop_idle] {
            if (stop_idle) stop_idle->Fire();
            if (stop_absolute) stop_absolute();
            cancel();
          }};
}

// ---- the capability window ----

void Process::OpenPromptCapabilities() {
  base::MutexLock lock(capability_context_mu_);
  // The previous window is closed first, so its context is cancelled and its call group marked
  // closed before both are replaced. The new context descends from ctx_ and therefore ends with
  // the process context too.
  ClosePromptCapabilitiesLocked();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  capability_context_ = ctx;
  capability_cancel_ = cancel;
  capability_calls_ = std::make_shared<CapabilityCallGroup>();
}

void Process::ClosePromptCapabilities() {
  base::MutexLock lock(capability_context_mu_);
  ClosePromptCapabilitiesLocked();
}

// The caller must hold capability_context_mu_. Closing twice is harmless, because the closed mark
// keeps the signal from being fired again.
void Process::ClosePromptCapabilitiesLocked() {
  if (capability_context_) capability_cancel_();
  // If no window was ever opened, a group is created and closed at once, so CapabilityCallsDone
  // then has a signal to return instead of null.
  if (!capability_calls_) capability_calls_ = std::make_shared<CapabilityCallGroup>();
  if (!capability_calls_->closed) {
    capability_calls_->closed = true;
    // With calls still running the signal is not fired here, so closing the window does not mean
    // that its calls have finished.
    if (capability_calls_->calls == 0) capability_calls_->done->Fire();
  }
}

std::shared_ptr<base::DoneSignal> Process::CapabilityCallsDone() const {
  base::MutexLock lock(capability_context_mu_);
  return capability_calls_ ? capability_calls_->done : nullptr;
}

std::shared_ptr<CapabilityHandler> Process::RevokeCapabilities() {
  // The window closes before the handler is read, so the caller receives the handler with its
  // capability context already cancelled.
  ClosePromptCapabilities();
  base::ReaderLock lock(handler_mu_);
  return handler_;
}

// ---- retirement and stop ----

SteadyClock::time_point Process::CancellationDeadline() {
  base::MutexLock lock(stop_mu_);
  // The first caller fixes the deadline and later ones share it. If the first call comes at time
  // T, one made two seconds later still gets T plus kRetirementDeadline, so repeated cancels and
  // stops do not extend the wait.
  if (!cancellation_deadline_) {
    cancellation_deadline_ = SteadyClock::now() + kRetirementDeadline.ToChrono();
  }
  return *cancellation_deadline_;
}

void Process::ClearSettledCancellationDeadline() {
  base::MutexLock stop(stop_mu_);
  base::ReaderLock state(state_mu_);
  if (!retired_) cancellation_deadline_.reset();
}

// Marks the process as retired and cuts off its current work without waiting for the exit. The
// deadline is fixed first, since CancellationDeadline takes stop_mu_ itself and cannot be called
// under the lock below. An already stopped process is not moved back to stopping.
void Process::Quarantine() {
  (void)CancellationDeadline();
  bool stopped = false;
  {
    base::MutexLock stop(stop_mu_);
    base::WriterLock state(state_mu_);
    retired_ = true;
    stopped = state_ == kStateStopped;
  }
  if (!stopped) SetState(kStateStopping);
  ClosePromptCapabilities();
  CancelPromptContext();
}

// Starts the stop sequence once and waits for it until ctx ends. The sequence runs on aux_, so a
// caller that gives up does not interrupt it, and a later call can still collect the result.
Status Process::StopContext(const base::Context& ctx) {
  Quarantine();
  std::shared_ptr<base::DoneSignal> done;
  {
    base::MutexLock lock(stop_mu_);
    if (!stop_done_) stop_done_ = std::make_shared<base::DoneSignal>();
    done = stop_done_;
  }
  std::call_once(stop_once_, [this, done] {
    aux_.Go([this, done] {
      Status result = StopSequence();
      {
        base::MutexLock lock(stop_mu_);
        // The error is stored before the signal fires, so whoever wakes up reads the final result.
        if (!result) stop_err_ = result.error();
      }
      done->Fire();
    });
  });
  auto result = [this]() -> Status {
    base::MutexLock lock(stop_mu_);
    if (stop_err_) return base::Unexpected(*stop_err_);
    return base::Ok();
  };
  // Checked before the wait so that a finished stop reports its result even to a caller whose ctx
  // has already ended.
  if (done->Fired()) return result();
  if (base::WaitFirst({*done, ctx}) == 0) return result();
  return base::Unexpected(base::Wrap(
      *ctx.Err(), "ACP retirement deadline exceeded; process exit or cleanup is unconfirmed"));
}

Status Process::Stop() {
  // The shared deadline applies, so a stop that follows a cancelled prompt gets only the time that
  // is left.
  auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), CancellationDeadline());
  Status result = StopContext(ctx);
  cancel();
  return result;
}

// ---- the settlement of a cancelled prompt ----

namespace {

// Looks at the cause and not at the plain context error, because an idle or absolute time-out
// cancels the context with the deadline as its cause.
Error PromptEnd(const base::Context& prompt_ctx) {
  std::optional<Error> cause = prompt_ctx.Cause();
  if (cause && base::Is(*cause, base::ErrContextDeadlineExceeded())) {
    return base::ErrContextDeadlineExceeded();
  }
  return base::ErrContextCanceled();
}

}  // namespace

// Never returns success: after a complete stop it still reports how the prompt ended. The stop and
// the cancel write share one deadline. The context starts from the background, because the
// prompt's own has already ended.
Status Process::Retire(const base::Context& prompt_ctx, SteadyClock::time_point deadline,
                       std::shared_ptr<base::BoundedQueue<std::optional<Error>>>& cancel_writes) {
  auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), deadline);
  Status stopped = StopContext(ctx);
  if (!stopped) {
    cancel();
    return base::Unexpected(base::Wrap(stopped.error(), "ACP cancellation retirement"));
  }
  if (cancel_writes) {
    if (base::WaitFirst({*cancel_writes, ctx}) != 0) {
      cancel();
      return base::Unexpected(base::Wrap(*ctx.Err(), "ACP cancel write did not settle"));
    }
  }
  cancel();
  return base::Unexpected(PromptEnd(prompt_ctx));
}

// Gives the agent a short window to answer the cancel, so that the process can be kept for the
// next prompt. That requires a sent prompt, its response, a sent cancel and all earlier incoming
// messages handled; anything else retires the process. Even a clean settlement returns an error,
// namely the prompt's cancel cause.
Status Process::SettleCancelledPrompt(
    const base::Context& prompt_ctx, std::shared_ptr<ResponseQueue> responses,
    std::shared_ptr<PromptWriteQueue> write_results, std::int64_t sequence,
    const std::function<Status(const Response&)>& handle_response) {
  // Taken before the settle window opens, so time spent settling counts against the retirement
  // deadline.
  const auto deadline = CancellationDeadline();
  auto [settle_ctx, settle_cancel] =
      base::WithTimeout(base::Context::Background(), kCancelSettleWindow.ToChrono());
  ClosePromptCapabilities();

  auto cancel_writes = std::make_shared<base::BoundedQueue<std::optional<Error>>>(1);
  const std::string session = SessionID();
  // The notification is sent from aux_, so a blocked write cannot hold up the settle window.
  // Without a session there is nobody to notify, and the write counts as done.
  aux_.Go([this, cancel_writes, session] {
    if (session.empty()) {
      (void)cancel_writes->TryOffer(std::nullopt);
      return;
    }
    Status wrote = client_->Notify("session/cancel", base::Encode(SessionCancelParams{session}));
    (void)cancel_writes->TryOffer(wrote ? std::nullopt : std::optional<Error>(wrote.error()));
  });

  std::int64_t request_id = 0;
  // A prompt write that finished but was not yet read may still hold the request id. It is taken
  // here so that the pending entry is removed; zero means that no id is known.
  auto finish = [&] {
    if (write_results) {
      if (auto r = write_results->TryTake()) request_id = r->id;
    }
    if (request_id != 0) client_->RemovePending(request_id);
    settle_cancel();
  };
  auto retire = [&]() -> Status {
    finish();
    return Retire(prompt_ctx, deadline, cancel_writes);
  };

  std::optional<Response> response;
  base::DoneSignal never;  // stands for a queue that is not watched
  // A null queue means that step is settled. If the write is still open, its result supplies the
  // response queue and sequence, and the loop goes on until the response has arrived and the
  // cancel is written.
  while (write_results || responses || cancel_writes || !response) {
    const base::Waitable& w = write_results ? static_cast<const base::Waitable&>(*write_results) : never;
    const base::Waitable& r = responses ? static_cast<const base::Waitable&>(*responses) : never;
    const base::Waitable& c = cancel_writes ? static_cast<const base::Waitable&>(*cancel_writes) : never;
    switch (base::WaitFirst({w, r, c, settle_ctx, ctx_})) {
      case 0: {
        auto result = write_results->TryTake();
        write_results.reset();
        if (!result) return retire();
        request_id = result->id;
        if (result->err) return retire();
        responses = result->responses;
        sequence = result->sequence;
        break;
      }
      case 1: {
        auto got = responses->TryTake();
        responses.reset();
        if (!got) return retire();
        response = std::move(*got);
        break;
      }
      case 2: {
        auto got = cancel_writes->TryTake();
        // Reset before the error check, so that Retire does not wait again for a result that has
        // already been taken.
        cancel_writes.reset();
        if (got && *got) return retire();
        break;
      }
      default:
        return retire();
    }
  }
  // The later of the two positions counts: with a sequence of 4 and a previous incoming number of
  // 7, the response is handed on only after message 7 is handled. Updates sent before it are thus
  // processed first.
  const std::int64_t target = std::max(sequence, response->prev_incoming_seq);
  if (!client_->WaitUntilIncomingHandled(settle_ctx, target) || settle_ctx.Done()) return retire();
  finish();
  if (handle_response) {
    if (Status handled = handle_response(*response); !handled) return handled;
  }
  ClearSettledCancellationDeadline();
  std::optional<Error> cause = prompt_ctx.Cause();
  return base::Unexpected(cause ? *cause : base::ErrContextCanceled());
}

// ---- start-up ----

Error StartupFailure(const Error& err, std::string_view stage) {
  // Only a time-out is reworded; any other start-up error passes through unchanged.
  if (!base::Is(err, base::ErrContextDeadlineExceeded())) return err;
  const std::string message =
      stage == kStageSessionLoad
          ? "The agent did not report loading progress for this chat's saved session. The saved "
            "session is unchanged; retry the turn."
          : "The agent did not finish starting before its startup wait expired. Retry the turn.";
  std::optional<ClassifiedError> c = ClassifyError(err, stage, std::nullopt, message);
  c->normalized.issue_kind = "agent_startup_timeout";
  c->normalized.display_summary = "Agent startup timed out";
  c->normalized.message = message;
  c->recovery.kind = std::string(kRecoveryNone);
  c->recovery.user_actionable = true;
  return c->ToError();
}

namespace {

bool NonEmptyString(const base::JsonValue& obj, std::string_view key) {
  const base::JsonValue* v = obj.Find(key);
  return v != nullptr && v->IsString() && !v->AsString().empty();
}

}  // namespace

// Decides whether a replayed block has real content. A text block with an empty "text" does not
// count, nor does an image without "mimeType" or a link without "name"; text that is not a JSON
// object and unknown types give false as well.
bool NativeHistoryContent(std::string_view block) {
  auto v = base::JsonValue::Parse(block);
  if (!v || !v->IsObject()) return false;
  const base::JsonValue* type = v->Find("type");
  if (type == nullptr || !type->IsString()) return false;
  const std::string& t = type->AsString();
  if (t == "text") return NonEmptyString(*v, "text");
  if (t == "image" || t == "audio") return NonEmptyString(*v, "data") && NonEmptyString(*v, "mimeType");
  if (t == "resource") {
    const base::JsonValue* res = v->Find("resource");
    return res != nullptr && res->IsObject() && NonEmptyString(*res, "uri");
  }
  if (t == "resource_link") return NonEmptyString(*v, "uri") && NonEmptyString(*v, "name");
  return false;
}

// A non-blank call id is required, and then one sign of substance is enough: a title, an input
// other than the JSON text null, one of the four statuses, or a usable content entry. A diff needs
// a path and at least one of its two texts.
bool ToolHistoryProgress(const ACPEvent& ev) {
  if (base::TrimSpace(ev.tool_call_id).empty()) return false;
  if (!ev.tool_title.empty()) return true;
  if (ev.tool_input_set && !ev.tool_input.empty() && ev.tool_input.text != "null") return true;
  const std::string& s = ev.tool_status;
  if (s == "pending" || s == "in_progress" || s == "completed" || s == "failed") return true;
  for (const ToolCallContent& c : ev.tool_content) {
    if (c.type == "content" && NativeHistoryContent(c.content.text)) return true;
    if (c.type == "terminal" && !c.terminal_id.empty()) return true;
    if (c.type == "diff" && !c.path.empty() && (c.old_text || c.new_text)) return true;
  }
  return false;
}

}  // namespace kelvara::acp
