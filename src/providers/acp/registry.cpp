/*
 * Keeps the map from chat id to agent process. Register refuses a chat that already has an entry,
 * and UnregisterIfCurrent erases only when the caller names the very process stored, so a late
 * stop of an old process can't remove its successor. Lookups share the lock and changes take it
 * alone; log lines are written after it is released.
 */
#include "providers/acp/registry.h"

#include "providers/acp/process.h"

namespace kelvara::acp {

std::shared_ptr<Process> Registry::Get(std::string_view chat_id) const {
  base::ReaderLock lock(mu_);
  auto it = processes_.find(chat_id);
  return it == processes_.end() ? nullptr : it->second;
}

base::Status Registry::Register(const std::shared_ptr<Process>& process) {
  {
    base::WriterLock lock(mu_);
    auto it = processes_.find(process->ChatID());
    if (it != processes_.end()) {
      return base::Unexpected("process already exists for chat " + process->ChatID() +
                              " (process_id: " + it->second->ID() + ")");
    }
    processes_.emplace(process->ChatID(), process);
  }
  logger_.Info("process registered", {{"chat_id", process->ChatID()},
                                      {"process_id", process->ID()},
                                      {"provider", process->ProviderName()}});
  return base::Ok();
}

std::shared_ptr<Process> Registry::UnregisterIfCurrent(std::string_view chat_id,
                                                       std::string_view process_id,
                                                       const std::shared_ptr<Process>& process) {
  {
    base::WriterLock lock(mu_);
    auto it = processes_.find(chat_id);
    // Null is ruled out before the id is read through the pointer.
    if (it == processes_.end() || !process || it->second != process || process->ID() != process_id) {
      return nullptr;
    }
    processes_.erase(it);
  }
  logger_.Info("process unregistered by exact process fence",
               {{"chat_id", std::string(chat_id)}, {"process_id", std::string(process_id)}});
  return process;
}

// Copies the pointers under the lock, so callers can walk the result while entries come and go.
// The order is that of the chat ids.
std::vector<std::shared_ptr<Process>> Registry::List() const {
  base::ReaderLock lock(mu_);
  std::vector<std::shared_ptr<Process>> out;
  out.reserve(processes_.size());
  for (const auto& [id, p] : processes_) out.push_back(p);
  return out;
}

}  // namespace kelvara::acp
