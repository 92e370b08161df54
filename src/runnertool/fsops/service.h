// The file service: the engine's stat, list, read, raw read, write and
// search requests on a workspace folder, each through its own confined view
// of that folder. Only writes need a capability lease.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runnertool/capabilityguard/guard.h"
#include "logging/logger.h"
#include "runnerproto/fs_messages.h"
#include "runnerservices/services.h"

namespace kelvara::fsops {

// The most entries one folder gives a listing, and the running total of
// listed entries at which a listing stops opening further folders.
struct ListBounds {
  int folder_entries = 2000;
  int reply_entries = 10000;
};

class Service;
// Applied to a new service by New, in order, after the defaults.
using Option = std::function<void(Service&)>;

// A service guarding "fs.write", with the default bounds and the process
// logger current now.
std::shared_ptr<Service> New(const std::vector<Option>& options = {});

// Read-only after New; called from many request tasks at once.
class Service final : public runnerservices::FileService {
 public:
  base::Result<runnerproto::FSListResponse> List(const base::Context& ctx,
                                                 const runnerproto::FSListRequest& req) override;
  base::Result<runnerproto::FSRawReadResponse> RawRead(const base::Context& ctx,
                                                       const runnerproto::FSRawReadRequest& req) override;
  base::Result<runnerproto::FSReadResponse> Read(const base::Context& ctx,
                                                 const runnerproto::FSReadRequest& req) override;
  base::Result<runnerproto::FSSearchResponse> Search(const base::Context& ctx,
                                                     const runnerproto::FSSearchRequest& req) override;
  base::Result<runnerproto::FSStatResponse> Stat(const base::Context& ctx,
                                                 const runnerproto::FSStatRequest& req) override;
  base::Result<runnerproto::FSWriteResponse> Write(const base::Context& ctx,
                                                   const runnerproto::FSWriteRequest& req) override;

 private:
  friend std::shared_ptr<Service> New(const std::vector<Option>& options);
  Service();

  capabilityguard::Guard guard_;
  ListBounds list_bounds_;
  logging::Logger logger_;
};

}  // namespace kelvara::fsops
