// The end of an agent process: its stop, the watch on its exit and output,
// the settlement of an unexpected end, its standard error and diagnostics.
#include <algorithm>

#include "base/json_value.h"
#include "base/unicode.h"
#include "platform/file_system.h"
#include "processrun/native_observation.h"
#include "providers/acp/process.h"
#include "providers/acp/process_internal.h"
#include "secrets/diagnostic_excerpt.h"
#include "secrets/redact.h"

namespace kelvara::acp {

using base::Error;
using base::Status;

namespace {

// Applied after each of the two stop signals, so StopSequence waits up to 2 s after terminate and
// up to 2 s more after kill.
constexpr base::Duration kStopSignalWait = 2 * base::kSecond;
constexpr std::size_t kStderrBufferStart = 64 * 1024;
constexpr std::size_t kStderrBufferMax = 1 << 20;
// Limit of the whole kept tail, line feeds included, not of one line.
constexpr std::size_t kStderrTailBytes = 8192;

// A refusal of sign-in by GitHub Copilot CLI: -32603 with data category
// "authentication".
bool CopilotRefusedSignIn(const Error& err) {
  // The code alone does not identify a sign-in refusal, since -32603 is JSON-RPC's general
  // internal error; the category in the data does. Data that is empty, unparsable, not an object,
  // or without a string category gives false, so the error keeps its ordinary classification.
  const RPCError* rpc = base::As<RPCError>(err);
  if (rpc == nullptr || rpc->code != -32603 || rpc->data.empty()) return false;
  auto data = base::JsonValue::Parse(rpc->data.text);
  if (!data || !data->IsObject()) return false;
  const base::JsonValue* category = data->Find("category");
  return category != nullptr && category->IsString() && category->AsString() == "authentication";
}

// Reads lines of at most kStderrBufferMax bytes with their line feed.
class StderrScanner {
 public:
  // Reserves only the starting size; the buffer grows by appended chunks up to kStderrBufferMax.
  // The scanner holds a reference, so the stream must outlive it.
  explicit StderrScanner(InputStream& in) : in_(in) { buf_.reserve(kStderrBufferStart); }
  // A line (without its line feed and one carriage return), nullopt at the
  // end of the stream; an error for a failed read or an overlong line.
  base::Result<std::optional<std::string>> Next(const base::Context& ctx) {
    for (;;) {
      // The search resumes at scanned_, the length already known to hold no line feed, so a long
      // line arriving in many chunks is not searched from its start each time.
      const std::size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // The rest of the buffer has not been searched yet. With "ab\ncd" buffered, "ab" is
        // returned, "cd" stays, and the next search has to begin at 0, as it may already hold
        // another full line.
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      scanned_ = buf_.size();
      // At the end of the stream a last line without a line feed is still returned. The call after
      // that finds the buffer empty and gives nullopt, which differs from an empty line: that is
      // an engaged optional holding "".
      if (eof_) {
        if (buf_.empty()) return std::optional<std::string>();
        std::string line = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      // Checked after the search, so a line may have up to 1048575 bytes plus its line feed. A
      // full buffer without one is an error even if the stream would end right there, because the
      // end has not been read yet.
      if (buf_.size() >= kStderrBufferMax) return base::Unexpected("bufio.Scanner: token too long");
      char chunk[16384];
      // The check above keeps room at 1 or more, which matters because a read of 0 bytes is taken
      // as the end of the stream. With 1040000 bytes buffered, room is 8576 instead of 16384, so
      // the buffer never passes its limit.
      const std::size_t room = std::min(sizeof(chunk), kStderrBufferMax - buf_.size());
      auto n = in_.Read(ctx, {chunk, room});
      if (!n) return base::Unexpected(n.error());
      if (*n == 0) {
        eof_ = true;
      } else {
        buf_.append(chunk, *n);
      }
    }
  }

 private:
  InputStream& in_;
  std::string buf_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

}  // namespace

// ---- watching tasks ----

void Process::HandleErrors() {
  // Runs until the error queue yields nothing more. Errors after the first are still taken from
  // the queue, but HandleProcessEnd acts on one end only.
  for (;;) {
    auto next = client_->Errors().Take(base::Context::Background());
    if (!next || !*next) return;
    const Error err = **next;
    // When the exit was seen before the output failed, the exit is what ended
    // the agent; a child it left behind may hold the output open past it.
    bool exited = false;
    std::optional<Error> wait_err;
    {
      base::ReaderLock lock(wait_mu_);
      exited = wait_observed_;
      wait_err = wait_err_;
    }
    if (exited) {
      HandleProcessEnd([this, wait_err] { return ClassifyProcessExitError(wait_err); });
      continue;
    }
    HandleProcessEnd([this, err] { return ClassifyProcessIOError(err); });
  }
}

// Reaps the child and publishes its result. The result is recorded before HandleProcessEnd runs,
// so the diagnostics built there can include the exit state, and a stop blocked in
// AwaitProcessExit is released without waiting for the settlement of the end.
void Process::WaitForProcessExit() {
  // With no command there is nothing to wait for, yet the result is still recorded so that waiters
  // on wait_done_ are released.
  if (!cmd_) {
    RecordWaitResult(std::nullopt);
    return;
  }
  Status waited = cmd_->Wait();
  std::optional<Error> err;
  if (!waited) err = waited.error();
  if (managed_process_) {
    if (Status closed = managed_process_->Close(); !closed) {
      logger_.Warn("failed to close managed process tree after exit", {{"error", closed.error()}});
    }
  }
  RecordWaitResult(err);
  ReportExit();
  HandleProcessEnd([this, err] { return ClassifyProcessExitError(err); });
}

// Takes over the error pipe and feeds each line through redaction into the tail and the log. It
// ends at the end of the stream, at a read error, or at an overlong line; nothing after an
// overlong line is captured.
void Process::CaptureStderr() {
  FdInputStream in(std::move(pipes_->err));
  StderrScanner scanner(in);
  for (;;) {
    auto line = scanner.Next(stderr_ctx_);
    if (!line) {
      // CloseReaders cancels stderr_ctx_ during a stop, so a read that fails after that is
      // expected and does not count as a failed capture.
      if (!stderr_ctx_.Done()) {
        {
          base::WriterLock lock(stderr_mu_);
          stderr_capture_failed_ = true;
        }
        logger_.Warn("failed to read ACP process stderr",
                     {{"stderr_absence_reason", processrun::kAbsenceCaptureFailed}});
      }
      break;
    }
    if (!*line) break;
    const std::string redacted = secrets::RedactOperational(**line);
    // Blank lines are neither stored nor logged, so they do not push useful text out of the
    // bounded tail.
    if (base::TrimSpace(redacted).empty()) continue;
    if (RecordStderrLine(redacted)) {
      const secrets::DiagnosticExcerpt excerpt = secrets::SafeDiagnosticExcerpt(redacted, false);
      logger_.Warn("ACP process stderr",
                   {{"line", excerpt.text}, {"stderr_absence_reason", excerpt.absence_reason}});
    }
  }
  (void)in.Close();
}

std::string Process::StderrTailForTesting() const {
  base::ReaderLock lock(stderr_mu_);
  return stderr_tail_;
}

// Appends the line to the tail and tells the caller whether it may be logged. With logging
// suppressed the line is still stored, but StderrTailString and DiagnosticEvidence withhold the
// text.
bool Process::RecordStderrLine(std::string_view line) {
  const std::string redacted = secrets::RedactOperational(line);
  base::WriterLock lock(stderr_mu_);
  stderr_tail_ += redacted;
  stderr_tail_ += '\n';
  if (stderr_tail_.size() > kStderrTailBytes) {
    stderr_tail_truncated_ = true;
    // Drops the oldest bytes, so the tail can begin in the middle of a line. A tail of 8190 bytes
    // plus a 9-byte line and its line feed makes 8200, and the first 8 are erased. The truncated
    // flag stays set from then on.
    stderr_tail_.erase(0, stderr_tail_.size() - kStderrTailBytes);
  }
  return !stderr_logging_suppressed_;
}

std::string Process::StderrTailString() const {
  base::ReaderLock lock(stderr_mu_);
  if (stderr_logging_suppressed_) return {};
  return secrets::SafeDiagnosticExcerpt(stderr_tail_, stderr_tail_truncated_).text;
}

// The error, the observed flag and the exit state change together under the lock, and the signal
// fires only afterwards. A waiter woken by it therefore always reads a complete result, and does
// not run into a lock still held here.
void Process::RecordWaitResult(std::optional<Error> err) {
  std::shared_ptr<base::DoneSignal> done;
  {
    base::WriterLock lock(wait_mu_);
    wait_err_ = std::move(err);
    wait_observed_ = true;
    if (cmd_) observed_process_state_ = cmd_->ExitState();
    done = wait_done_;
  }
  if (done) done->Fire();
}

// The second value tells whether the exit was seen within the timeout; the first is meaningful
// only when it is true. A missing wait_done_ means there is no exit to wait for and counts as
// seen.
std::pair<std::optional<Error>, bool> Process::AwaitProcessExit(base::Duration timeout) {
  std::shared_ptr<base::DoneSignal> done;
  {
    base::ReaderLock lock(wait_mu_);
    done = wait_done_;
  }
  if (!done) return {std::nullopt, true};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout.ToChrono());
  const bool seen = done->Wait(ctx);
  cancel();
  if (!seen) return {std::nullopt, false};
  base::ReaderLock lock(wait_mu_);
  return {wait_err_, true};
}

bool Process::ProcessExited() const {
  base::ReaderLock lock(wait_mu_);
  return !wait_done_ || wait_done_->Fired();
}

// ---- the end handling ----

void Process::HandleProcessEnd(const std::function<std::optional<ClassifiedError>()>& classifier) {
  // The output watcher and the exit watcher can both report the same end; the first one in handles
  // it. Any return from this body uses up the flag, including the early ones, so a later report is
  // ignored. The classifier is passed as a function so that it runs after the output has settled.
  std::call_once(process_end_once_, [&] {
    const std::string s = State();
    // StopSequence sets the stopping state before it signals the child, so an end that it causes
    // is not reported as unexpected.
    if (s == kStateStopping || s == kStateStopped) return;
    ClosePromptCapabilities();
    const auto deadline = CancellationDeadline();
    auto [settle_ctx, settle_cancel] = base::WithDeadline(ctx_, deadline);
    // Output already received may still be in processing when the end is noticed. Joining it first
    // lets those responses finish before the error is set and the client stopped; the deadline
    // bounds the wait.
    Status joined = JoinProcessOutput(settle_ctx);
    if (!joined) {
      // Here the process's own context ended the wait, not the deadline, so nothing is reported.
      // Only a join that failed while ctx_ was still live leads to quarantine.
      if (ctx_.Done()) {
        settle_cancel();
        return;
      }
      Quarantine();
      EmitClassifiedError(ClassifyProcessError(
          base::Wrap(joined.error(), "ACP process output settlement is unconfirmed"), kStageProcessIO,
          ""));
      // Handed to another task so that this body can return. The stop sequence waits for the tasks
      // in wg_, and a watcher that belongs to them would be waiting for itself.
      aux_.Go([this] { (void)Stop(); });
      settle_cancel();
      return;
    }
    // The state is read again because the join can take time, during which a stop may have begun
    // or another path may have set a classified error; that first error is kept.
    const std::string now = State();
    if (now == kStateStopping || now == kStateStopped || CurrentClassifiedError()) {
      settle_cancel();
      return;
    }
    std::optional<ClassifiedError> classified = classifier();
    if (classified) {
      SetError(classified->ToError());
      EmitClassifiedError(classified);
    }
    cancel_();
    client_->Stop();
    const auto evidence = base::Encode(DiagnosticEvidence());
    logger_.Warn("ACP process ended unexpectedly",
                 {{"process_diagnostics", evidence ? *evidence : std::string()},
                  {"stage", kStageProcessIO},
                  {"state", now},
                  {"error", classified ? classified->Error() : std::string()}});
    settle_cancel();
  });
}

Status Process::JoinProcessOutput(const base::Context& ctx) {
  // Reading has to end first: while it goes on, further responses could still be routed and the
  // list of owners would be incomplete. Both waits share the one context, so its deadline covers
  // the sum and not each owner.
  if (!client_->ReadDone().Wait(ctx)) return base::Unexpected(*ctx.Err());
  for (const auto& owner : client_->RoutedResponseOwners()) {
    if (!owner->Wait(ctx)) return base::Unexpected(*ctx.Err());
  }
  return base::Ok();
}

std::optional<ClassifiedError> Process::ClassifyProcessIOError(const Error& err) const {
  // A bare end-of-file says little to a reader of the error, so it is replaced by a cause that
  // names the disconnect; other errors pass through unchanged.
  const Error cause = base::Is(err, base::ErrEOF()) ? Error("ACP process disconnected") : err;
  return ClassifyProcessError(cause, kStageProcessIO, "ACP process disconnected unexpectedly");
}

std::optional<ClassifiedError> Process::ClassifyProcessExitError(
    const std::optional<Error>& err) const {
  return ClassifyProcessError(err ? *err : Error("ACP process exited"), kStageProcessIO,
                              "ACP process exited unexpectedly");
}

std::optional<ClassifiedError> Process::ClassifyProcessError(const std::optional<Error>& err,
                                                             std::string_view stage,
                                                             std::string_view user_message) const {
  return ClassifyWithAuth(err, stage, true, user_message);
}

std::optional<ClassifiedError> Process::ClassifyWithAuth(const std::optional<Error>& err,
                                                         std::string_view stage, bool with_auth,
                                                         std::string_view user_message) const {
  std::optional<ClassifiedError> c =
      ClassifyError(err, stage, with_auth ? AuthMethods() : std::nullopt, user_message);
  if (!c) return c;
  // Overrides the general classification for this provider only, turning its refusal into an
  // authentication issue the user can act on.
  if (base::TrimSpace(provider_name_) == "github-copilot-cli" && CopilotRefusedSignIn(*err)) {
    c->recovery.kind = std::string(kRecoveryAuthenticate);
    c->recovery.user_actionable = true;
    c->normalized.issue_kind = "authentication_required";
    c->normalized.display_summary = "Authentication required";
  }
  c->normalized.diagnostics = DiagnosticEvidence();
  return c;
}

// ---- diagnostics ----

runnerproto::WireProcessDiagnostics Process::DiagnosticEvidence() const {
  // Starts from absence reasons, so a field that no later step fills still says why it is empty.
  // stderr_mu_ and wait_mu_ are taken one after the other and never nested, which leaves no lock
  // order to keep between them.
  runnerproto::WireProcessDiagnostics out;
  out.native_child.absence_reason = std::string(processrun::kAbsenceNotExposed);
  out.native_child.exit_absence_reason = std::string(processrun::kAbsenceNotObserved);
  out.native_child.stderr_excerpt.absence_reason = std::string(processrun::kAbsenceNotExposed);
  secrets::DiagnosticExcerpt excerpt;
  {
    base::ReaderLock lock(stderr_mu_);
    excerpt = secrets::SafeDiagnosticExcerpt(stderr_tail_, stderr_tail_truncated_);
    if (stderr_logging_suppressed_) {
      excerpt = secrets::DiagnosticExcerpt{"", false, std::string(processrun::kAbsenceWithheldSensitive)};
    }
    // Comes last, so a failed capture replaces the withheld reason too; the excerpt text is left
    // as the steps above made it.
    if (stderr_capture_failed_) excerpt.absence_reason = std::string(processrun::kAbsenceCaptureFailed);
  }
  std::int64_t pid = 0;
  std::optional<platform::ExitStatus> state;
  {
    base::ReaderLock lock(wait_mu_);
    pid = observed_pid_;
    if (wait_observed_) state = observed_process_state_;
    // A failed observation outranks everything, then the final copy saved by
    // FinishNativeObservation, then a live read of the directory. With none of them, the initial
    // absence reasons remain.
    if (native_observation_failed_) {
      out.native_child = {};
      out.native_child.absence_reason = std::string(processrun::kAbsenceCaptureFailed);
      out.native_child.exit_absence_reason = std::string(processrun::kAbsenceNotObserved);
      out.native_child.stderr_excerpt.absence_reason = std::string(processrun::kAbsenceCaptureFailed);
    } else if (native_observation_final_) {
      out.native_child = *native_observation_final_;
    } else if (!native_observation_directory_.empty()) {
      out.native_child = processrun::ReadNativeObservation(native_observation_directory_);
    }
  }
  out.process = processrun::ObserveProcess(pid, state, excerpt);
  return out;
}

void Process::LogSessionStartupFailure(std::string_view message, base::Time start,
                                       std::vector<logging::Attr> extra) const {
  std::vector<logging::Attr> attrs;
  attrs.push_back(logging::Int64("duration_ms", base::Time::Now().Sub(start).Milliseconds()));
  attrs.push_back(logging::String("provider", provider_name_));
  attrs.push_back(logging::String("chat_id", chat_id_));
  {
    base::ReaderLock lock(auth_methods_mu_);
    attrs.push_back(logging::String("agent_info_name", agent_info_ ? agent_info_->name : ""));
    attrs.push_back(logging::String("agent_info_version", agent_info_ ? agent_info_->version : ""));
  }
  // Also empty when stderr logging is suppressed, so stderr_tail_present being false does not
  // prove that the agent wrote nothing.
  const std::string tail = StderrTailString();
  attrs.push_back(logging::Bool("stderr_tail_present", !tail.empty()));
  if (!tail.empty()) attrs.push_back(logging::String("stderr_tail", tail));
  const runnerproto::WireProcessDiagnostics evidence = DiagnosticEvidence();
  const auto encoded = base::Encode(evidence);
  attrs.push_back(logging::String("process_diagnostics", encoded ? *encoded : std::string()));
  attrs.push_back(logging::Bool("stderr_truncated", evidence.process.stderr_excerpt.truncated));
  attrs.push_back(
      logging::String("stderr_absence_reason", evidence.process.stderr_excerpt.absence_reason));
  for (logging::Attr& a : extra) attrs.push_back(std::move(a));
  logger_.LogAttrs(logging::Level::kWarn, message, std::move(attrs));
}

// Saves the last observation before its directory is removed. The writer lock covers both steps,
// so DiagnosticEvidence, which reads the directory under the same lock, cannot meet a half-removed
// one. The path is cleared even if removal fails, which makes a second call return at once and
// keep the saved copy.
void Process::FinishNativeObservation() {
  base::WriterLock lock(wait_mu_);
  if (native_observation_directory_.empty()) return;
  native_observation_final_ = processrun::ReadNativeObservation(native_observation_directory_);
  if (!platform::DefaultFileSystem().RemoveAll(native_observation_directory_)) {
    logger_.Warn("native observation cleanup failed",
                 {{"reason", processrun::kAbsenceCaptureFailed}});
  }
  native_observation_directory_.clear();
}

processrun::ProcessObservation Process::NativeObservationForTesting() const {
  return DiagnosticEvidence().native_child;
}

// ---- the stop sequence ----

void Process::CloseReaders() {
  stderr_cancel_();
  if (pipes_) pipes_->out.Reset();
}

// Signals the child, waits for its exit, then joins readers and tasks before releasing what they
// use. If closing the managed process fails, the state stays at stopping and the error is
// returned, so a later call runs the sequence again instead of returning early.
Status Process::StopSequence() {
  if (State() == kStateStopped) return base::Ok();
  SetState(kStateStopping);
  std::shared_ptr<CapabilityHandler> handler = RevokeCapabilities();
  // The cleanup runs beside the signalling so that a slow handler does not delay the child's end;
  // it is awaited further down. The signal is shared, so both sides keep it alive.
  auto cleaned = std::make_shared<base::DoneSignal>();
  aux_.Go([handler, cleaned] {
    if (handler) handler->Cleanup();
    cleaned->Fire();
  });
  cancel_();
  const int pid = cmd_ ? cmd_->Pid() : 0;
  if (!ProcessExited() && pid > 0) {
    // A plain child leads its own group: both signals go to the group.
    Status first = managed_process_ ? managed_process_->Terminate() : group_->Terminate();
    // Falls back to killing the child directly when the terminate signal could not be delivered.
    if (!first) (void)cmd_->Kill();
  }
  auto [exit_err, seen] = AwaitProcessExit(kStopSignalWait);
  if (seen) {
    logger_.Info("process stopped", {{"error", exit_err}});
  } else {
    Status second = managed_process_ ? managed_process_->Kill() : group_->Kill();
    if (!second) logger_.Warn("failed to kill process tree", {{"error", second.error()}});
    std::tie(exit_err, seen) = AwaitProcessExit(kStopSignalWait);
    if (seen) {
      logger_.Info("process stopped", {{"error", exit_err}});
    } else {
      logger_.Warn("timed out waiting for process exit");
      std::shared_ptr<base::DoneSignal> done;
      {
        base::ReaderLock lock(wait_mu_);
        done = wait_done_;
      }
      // Has no time limit: the steps below rely on the exit having been recorded, so the sequence
      // does not go on without it.
      if (done) done->Wait(base::Context::Background());
    }
  }
  Status closed = base::Ok();
  if (managed_process_) closed = managed_process_->Close();
  if (group_) (void)group_->Close();
  if (client_) {
    client_->Stop();
    client_->ReadDone().Wait(base::Context::Background());
  }
  CloseReaders();
  wg_.Wait();
  cleaned->Wait(base::Context::Background());
  // Closed only after the client's reading, the wg_ tasks and the capability cleanup have
  // finished, as these may still produce events. The once flag lets the sequence be repeated
  // without closing twice.
  std::call_once(close_once_, [this] { events_->Close(); });
  {
    base::WriterLock lock(debug_mu_);
    if (debug_buffer_) debug_buffer_->Clear();
    startup_debug_carryover_.clear();
    startup_debug_carryover_bytes_ = 0;
  }
  FinishNativeObservation();
  if (!closed) return base::Unexpected(base::Wrap(closed.error(), "retire managed process tree"));
  SetState(kStateStopped);
  return base::Ok();
}

// ---- debug capture ----

void Process::SetDebugEnabled(bool on, const std::optional<config::SystemConfig>& sys) {
  base::WriterLock lock(debug_mu_);
  SetDebugEnabledLocked(on, sys);
}

// The caller must hold debug_mu_ for writing. Turning capture off also discards the carried
// startup messages; turning it on again while a buffer exists keeps that buffer with its messages
// and its original limits.
void Process::SetDebugEnabledLocked(bool on, const std::optional<config::SystemConfig>& sys) {
  if (!on) {
    debug_buffer_.reset();
    startup_debug_carryover_.clear();
    startup_debug_carryover_bytes_ = 0;
    if (client_) client_->SetDebugCallback(nullptr);
    return;
  }
  if (!debug_buffer_) {
    std::int64_t max_size = 1000, max_bytes = 0;
    if (sys) {
      max_size = sys->acp.debug_buffer_size;
      max_bytes = sys->acp.debug_buffer_max_bytes;
    }
    debug_buffer_ = std::make_shared<DebugBuffer>(max_size, max_bytes);
  }
  if (client_) {
    // The client keeps this callback, so it holds only a weak reference and does not prolong the
    // life of the Process. The buffer pointer is copied under the lock and used outside it; if
    // capture is switched off meanwhile, the copy keeps the buffer valid until Add returns.
    client_->SetDebugCallback([weak = weak_from_this()](DebugDirection d, std::string_view text) {
      auto self = weak.lock();
      if (!self) return;
      std::shared_ptr<DebugBuffer> buf;
      {
        base::ReaderLock lock(self->debug_mu_);
        buf = self->debug_buffer_;
      }
      if (buf) buf->Add(DebugDirectionText(d), self->id_, text);
    });
  }
}

bool Process::DebugEnabled() const {
  base::ReaderLock lock(debug_mu_);
  return debug_buffer_ != nullptr;
}

std::function<void()> Process::SubscribeDebugMessages(DebugSubscriber cb) {
  base::ReaderLock lock(debug_mu_);
  // With capture off the caller still gets a callable that does nothing, so the result can be
  // invoked without a check.
  if (!debug_buffer_) return [] {};
  return debug_buffer_->Subscribe(std::move(cb));
}

// Replaces any earlier carryover instead of adding to it. Only the data of each message is
// counted: two messages with 3 and 5 bytes of data give 8.
void Process::SetStartupDebugCarryover(const std::vector<DebugMessage>& messages) {
  base::WriterLock lock(debug_mu_);
  startup_debug_carryover_ = messages;
  startup_debug_carryover_bytes_ = 0;
  for (const DebugMessage& m : messages) {
    startup_debug_carryover_bytes_ += static_cast<std::int64_t>(m.data.size());
  }
}

std::vector<DebugMessage> Process::GetDebugMessages() const {
  base::ReaderLock lock(debug_mu_);
  // Carried messages come before those of the live buffer, and they are returned even when there
  // is no buffer.
  std::vector<DebugMessage> out = startup_debug_carryover_;
  if (debug_buffer_) {
    for (DebugMessage& m : debug_buffer_->GetAll()) out.push_back(std::move(m));
  }
  return out;
}

std::int64_t Process::DebugMessageCount() const {
  base::ReaderLock lock(debug_mu_);
  return static_cast<std::int64_t>(startup_debug_carryover_.size()) +
         (debug_buffer_ ? debug_buffer_->Len() : 0);
}

std::int64_t Process::DebugBufferBytes() const {
  base::ReaderLock lock(debug_mu_);
  return startup_debug_carryover_bytes_ + (debug_buffer_ ? debug_buffer_->TotalBytes() : 0);
}

}  // namespace kelvara::acp
