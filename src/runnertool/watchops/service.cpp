/*
 * Keeps a table of file watches by id and turns their batches of changes into workspace messages.
 * A start creates a backend watch whose callback merges a batch and passes it to the caller's
 * emitter. The watches run under one shared context that outlives the requests, until Shutdown
 * cancels it. Start, Stop and Shutdown hold the same mutex throughout, waits included, and an
 * entry leaves the table only after its watch has ended.
 */
#include "runnertool/watchops/service.h"

#include <chrono>

#include "base/unicode.h"
#include "fswatch/fsnotify.h"

namespace kelvara::watchops {
namespace {

constexpr auto kWaitBudget = std::chrono::seconds(5);
constexpr std::size_t kMaxListedChanges = 100;

// The wait ends at the caller's deadline or after 5 s, whichever is sooner.
base::Status WaitForWatch(const base::Context& ctx, fswatch::WatchHandle& handle) {
  auto [wait_ctx, cancel] = base::WithTimeout(ctx, kWaitBudget);
  base::Status st = handle.Wait(wait_ctx);
  cancel();
  return st;
}

}  // namespace

Option WithBackend(std::shared_ptr<fswatch::Backend> backend) {
  return [backend = std::move(backend)](Service& s) { s.backend_ = backend; };
}

// Options run after the default logger is set and before the backend is chosen, so a null backend
// still leads to the fsnotify one.
std::shared_ptr<Service> New(std::vector<Option> options) {
  std::shared_ptr<Service> s(new Service());
  s->logger_ = logging::Default();
  for (const Option& option : options) option(*s);
  if (s->backend_ == nullptr) s->backend_ = fswatch::NewFsnotifyBackend();
  return s;
}

runnerproto::WorkspaceChanged WorkspaceChangedEvent(const std::string& watch_id,
                                                    const std::vector<fswatch::Change>& batch,
                                                    const runnerproto::ExecutionScope& scope) {
  fswatch::PendingChanges merged;
  for (const fswatch::Change& c : batch) {
    std::string path(base::TrimSpace(c.path));
    if (path.empty()) continue;
    merged.Add({std::move(path), c.kind});
  }
  runnerproto::WorkspaceChanged msg;
  msg.watch_id = watch_id;
  msg.scope = scope;
  // Counted before the cap: 250 merged changes give a count of 250, 100 listed and `truncated`
  // set, while exactly 100 are listed without it.
  msg.changed_path_count = static_cast<std::int64_t>(merged.Size());
  for (fswatch::Change& c : merged.Sorted()) {
    if (msg.changes.size() == kMaxListedChanges) {
      msg.truncated = true;
      break;
    }
    msg.changes.push_back({std::move(c.path), std::move(c.kind)});
  }
  return msg;
}

base::Result<runnerproto::WatchStartResponse> Service::Start(const base::Context& ctx,
                                                             const runnerproto::WatchStartRequest& req,
                                                             runnerservices::EmitFunc emit) {
  const std::string id(base::TrimSpace(req.watch_id));
  const std::string path(base::TrimSpace(req.path));
  if (id.empty() || path.empty()) return runnerproto::WatchStartResponse{false, "watch_id and path are required"};
  if (!emit) return runnerproto::WatchStartResponse{false, "emit callback is required"};

  base::MutexLock lock(mu_);
  // Shutdown cancels this context, so a later Start needs a new one. It derives from Background
  // because a watch outlives its request.
  if (!run_ctx_ || run_ctx_->Done()) {
    auto [run_ctx, cancel] = base::WithCancel(base::Context::Background());
    run_ctx_ = run_ctx;
    run_cancel_ = cancel;
  }
  // The old watch must end before its successor starts, or both could emit under one id. If the
  // wait fails, the entry stays and a retry can wait again.
  if (auto it = watches_.find(id); it != watches_.end()) {
    it->second.handle->Stop();
    KV_RETURN_IF_ERROR(WaitForWatch(ctx, *it->second.handle));
    watches_.erase(it);
  }
  // The callback works on its own copies and takes no lock, so a batch can finish while Stop holds
  // `mu_` and waits.
  auto handle = backend_->Start(*run_ctx_, path,
                                [id, scope = req.scope, emit = std::move(emit)](const std::vector<fswatch::Change>& batch) {
                                  (void)emit(runnerservices::Message(WorkspaceChangedEvent(id, batch, scope)));
                                });
  if (!handle) {
    logger_.Warn("watchops: start refused", {{"watch_id", id}, {"path", path}, {"error", handle.error()}});
    return runnerproto::WatchStartResponse{false, handle.error().Text()};
  }
  if (*handle == nullptr) return runnerproto::WatchStartResponse{false, "path is not watchable"};
  // Stored only after both checks, so Stop and Shutdown can use a handle without testing for null.
  watches_[id] = WatchEntry{std::move(*handle), req.scope};
  logger_.Info("watchops: watch started", {{"watch_id", id}, {"path", path}});
  return runnerproto::WatchStartResponse{true, ""};
}

base::Result<runnerproto::WatchStopResponse> Service::Stop(const base::Context& ctx,
                                                           const runnerproto::WatchStopRequest& req) {
  const std::string id(base::TrimSpace(req.watch_id));
  base::MutexLock lock(mu_);
  auto it = watches_.find(id);
  if (it == watches_.end()) return runnerproto::WatchStopResponse{false};
  it->second.handle->Stop();
  KV_RETURN_IF_ERROR(WaitForWatch(ctx, *it->second.handle));
  watches_.erase(it);
  logger_.Info("watchops: watch stopped", {{"watch_id", id}});
  return runnerproto::WatchStopResponse{true};
}

base::Status Service::Shutdown(const base::Context& ctx) {
  auto [wait_ctx, cancel] = base::WithTimeout(ctx, kWaitBudget);
  base::MutexLock lock(mu_);
  // All are told to stop before the first wait, so they wind down together within one shared 5 s
  // budget.
  for (auto& [id, entry] : watches_) entry.handle->Stop();
  if (run_ctx_) run_cancel_();
  std::vector<base::Error> failures;
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (auto st = it->second.handle->Wait(wait_ctx); !st) {
      failures.push_back(base::Wrap(st.error(), "watch_shutdown_incomplete"));
      ++it;
    } else {
      it = watches_.erase(it);
    }
  }
  cancel();
  // After a failure the cancelled context and the unfinished entries stay for another Shutdown.
  if (failures.empty()) {
    run_ctx_.reset();
    run_cancel_ = base::CancelFunc();
  }
  return base::JoinStatus(failures);
}

}  // namespace kelvara::watchops
