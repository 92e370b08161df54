// The live agent process of each chat: at most one per chat id, removed
// only through the exact-process fence.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "logging/logger.h"

namespace kelvara::acp {

class Process;

// Each operation holds the lock for its own map access only.
class Registry {
 public:
  explicit Registry(logging::Logger logger) : logger_(std::move(logger)) {}

  std::shared_ptr<Process> Get(std::string_view chat_id) const;
  // "process already exists for chat %s (process_id: %s)" when the chat
  // has a process, whichever it is.
  base::Status Register(const std::shared_ptr<Process>& process);
  // Removes the chat's entry only when it is `process` itself with the id
  // `process_id`; returns it, else nullptr.
  std::shared_ptr<Process> UnregisterIfCurrent(std::string_view chat_id, std::string_view process_id,
                                               const std::shared_ptr<Process>& process);
  std::vector<std::shared_ptr<Process>> List() const;
  const logging::Logger& Logger() const { return logger_; }

 private:
  mutable base::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Process>, std::less<>> processes_ KV_GUARDED_BY(mu_);
  const logging::Logger logger_;
};

}  // namespace kelvara::acp
