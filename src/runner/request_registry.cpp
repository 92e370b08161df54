/*
 * Keeps the running requests by id so that one, those of a turn, or all of them can be ended. Open
 * supplies the parent context, Reserve derives a child from it for each request, and the request's
 * owner calls release when done. Cancelling ends a context but leaves the entry in place, so the
 * id stays taken until release.
 */
#include "runner/request_registry.h"

#include <utility>
#include <vector>

namespace kelvara::runner {

void RequestRegistry::Open(const base::Context& base) {
  base::MutexLock lock(mu_);
  // A context that is still live is kept, so requests already derived from it go on.
  if (ctx_.Done() || !ctx_.CanEnd()) {
    auto [ctx, cancel] = base::WithCancel(base);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  closing_ = false;
}

base::Context RequestRegistry::RequestContext() const {
  base::MutexLock lock(mu_);
  return ctx_;
}

base::Result<RequestRegistry::Reserved> RequestRegistry::Reserve(const base::RPCID& id,
                                                                 std::optional<TurnIdentity> execution) {
  base::MutexLock lock(mu_);
  if (closing_) return base::Unexpected(base::ErrContextCanceled());
  if (requests_.contains(id)) return base::Unexpected("duplicate active request ID");
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto entry = std::make_shared<Entry>();
  entry->cancel = cancel;
  entry->execution = std::move(execution);
  requests_[id] = entry;
  // Comparing the entry, and not just the id, makes a late second call harmless: if id 7 was
  // released and reserved again, the old release finds a different entry and leaves it alone.
  std::function<void()> release = [this, id, entry] {
    entry->cancel();
    base::MutexLock relock(mu_);
    auto it = requests_.find(id);
    if (it != requests_.end() && it->second == entry) requests_.erase(it);
  };
  return Reserved{ctx, std::move(release)};
}

base::Result<base::Context> RequestRegistry::Admit(const base::RPCID& id) const {
  base::MutexLock lock(mu_);
  if (closing_) return base::Unexpected(base::ErrContextCanceled());
  if (requests_.contains(id)) return base::Unexpected("duplicate active request ID");
  // This is the shared context and not a child, so Cancel cannot reach a request that was merely
  // admitted.
  return ctx_;
}

void RequestRegistry::Cancel(const base::RPCID& id) {
  base::CancelFunc cancel;
  {
    base::MutexLock lock(mu_);
    auto it = requests_.find(id);
    if (it == requests_.end()) return;
    cancel = it->second->cancel;
  }
  cancel();
}

void RequestRegistry::CancelForTurn(std::string_view turn_id) {
  std::vector<base::CancelFunc> cancels;
  {
    base::MutexLock lock(mu_);
    for (const auto& [id, entry] : requests_) {
      if (entry->execution && entry->execution->turn_id == turn_id) cancels.push_back(entry->cancel);
    }
  }
  for (const base::CancelFunc& cancel : cancels) cancel();
}

void RequestRegistry::Stop() {
  base::MutexLock lock(mu_);
  if (closing_) return;
  closing_ = true;
  cancel_();
}

bool RequestRegistry::HasRequestForTurnLocked(std::string_view turn_id) const {
  for (const auto& [id, entry] : requests_) {
    if (entry->execution && entry->execution->turn_id == turn_id) return true;
  }
  return false;
}

// Follows the order of the ids and keeps repeats, so two requests with the same digest give it
// twice.
std::vector<std::string> RequestRegistry::DigestsForTurnLocked(std::string_view turn_id) const {
  std::vector<std::string> digests;
  for (const auto& [id, entry] : requests_) {
    if (entry->execution && entry->execution->turn_id == turn_id) digests.push_back(entry->execution->digest);
  }
  return digests;
}

}  // namespace kelvara::runner
