// The workspace watch service: at most one watch per watch id, each
// reporting its batches of changes as "workspace/changed" messages.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "fswatch/watch.h"
#include "logging/logger.h"
#include "runnerproto/watch_messages.h"
#include "runnerservices/services.h"

namespace kelvara::watchops {

class Service;
using Option = std::function<void(Service&)>;

// Starts the watches on `backend` instead of the event-driven back-end.
Option WithBackend(std::shared_ptr<fswatch::Backend> backend);

// Watches run under the service's own context, not the request's, so they
// outlive the request that started them; only Shutdown ends it. Start, Stop
// and Shutdown hold mu_ for the whole call (waits of up to 5 s included),
// so they never overlap; the change handlers run on the watch tasks and
// never take mu_.
class Service final : public runnerservices::WatchService {
 public:
  base::Result<runnerproto::WatchStartResponse> Start(const base::Context& ctx,
                                                      const runnerproto::WatchStartRequest& req,
                                                      runnerservices::EmitFunc emit) override;
  base::Result<runnerproto::WatchStopResponse> Stop(const base::Context& ctx,
                                                    const runnerproto::WatchStopRequest& req) override;
  // Stops every watch within one 5 s budget; what did not end is reported
  // as "watch_shutdown_incomplete: ..." and kept.
  base::Status Shutdown(const base::Context& ctx) override;

 private:
  friend std::shared_ptr<Service> New(std::vector<Option> options);
  friend Option WithBackend(std::shared_ptr<fswatch::Backend> backend);
  Service() = default;

  struct WatchEntry {
    std::shared_ptr<fswatch::WatchHandle> handle;
    runnerproto::ExecutionScope scope;
  };

  std::shared_ptr<fswatch::Backend> backend_;
  logging::Logger logger_;
  base::Mutex mu_;
  std::map<std::string, WatchEntry> watches_ KV_GUARDED_BY(mu_);
  std::optional<base::Context> run_ctx_ KV_GUARDED_BY(mu_);
  base::CancelFunc run_cancel_ KV_GUARDED_BY(mu_);
};

// A service with the process logger; the event-driven back-end at its
// defaults unless an option sets one.
std::shared_ptr<Service> New(std::vector<Option> options = {});

// The message for one batch: paths trimmed, blanks dropped, each path once
// (kinds merged), byte-sorted, at most 100 listed with the full count.
runnerproto::WorkspaceChanged WorkspaceChangedEvent(const std::string& watch_id,
                                                    const std::vector<fswatch::Change>& batch,
                                                    const runnerproto::ExecutionScope& scope);

}  // namespace kelvara::watchops
