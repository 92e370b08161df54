#include "base/wait_first.h"

#include <algorithm>
#include <optional>

namespace kelvara::base {

void WaitWaker::Wake() {
  MutexLock lock(mu_);
  woken_ = true;
  cv_.Signal();
}

void WaitWaker::Sleep() {
  MutexLock lock(mu_);
  cv_.Wait(mu_, [this]() KV_NO_THREAD_SAFETY_ANALYSIS { return woken_; });
  woken_ = false;
}

void WakerList::Remove(WaitWaker* w) {
  auto it = std::find(wakers_.begin(), wakers_.end(), w);
  if (it != wakers_.end()) wakers_.erase(it);
}

void WakerList::WakeAll() {
  for (WaitWaker* w : wakers_) w->Wake();
}

namespace {

bool CaseReady(const Waitable* source, const Context* ctx) {
  return source != nullptr ? source->ReadyNow() : ctx->Done();
}

}  // namespace

std::size_t WaitFirst(std::initializer_list<WaitCase> cases) {
  auto first_ready = [&]() -> std::optional<std::size_t> {
    std::size_t i = 0;
    for (const WaitCase& c : cases) {
      if (CaseReady(c.source_, c.ctx_)) return i;
      ++i;
    }
    return std::nullopt;
  };
  if (auto i = first_ready()) return *i;

  WaitWaker waker;
  std::vector<std::function<bool()>> stops;
  for (const WaitCase& c : cases) {
    if (c.source_ != nullptr) {
      c.source_->Attach(&waker);
    } else if (c.ctx_->CanEnd()) {
      // Waking takes only the waker's leaf mutex, so it may run on the
      // thread that ends the context.
      stops.push_back(OnDone(*c.ctx_, [&waker] { waker.Wake(); }));
    }
  }
  std::optional<std::size_t> ready;
  while (!(ready = first_ready())) waker.Sleep();
  for (auto& stop : stops) stop();
  for (const WaitCase& c : cases) {
    if (c.source_ != nullptr) c.source_->Detach(&waker);
  }
  return *ready;
}

void DoneSignal::Fire() {
  MutexLock lock(mu_);
  if (fired_) return;
  fired_ = true;
  cv_.SignalAll();
  wakers_.WakeAll();
}

bool DoneSignal::Fired() const {
  MutexLock lock(mu_);
  return fired_;
}

bool DoneSignal::Wait(const Context& ctx) const {
  MutexLock lock(mu_);
  auto fired = [this]() KV_NO_THREAD_SAFETY_ANALYSIS { return fired_; };
  // This mutex is never held while a context is ended.
  return context_internal::WaitConditionImpl(ctx, mu_, cv_, fired, true);
}

void DoneSignal::Attach(WaitWaker* w) const {
  MutexLock lock(mu_);
  wakers_.Add(w);
}

void DoneSignal::Detach(WaitWaker* w) const {
  MutexLock lock(mu_);
  wakers_.Remove(w);
}

}  // namespace kelvara::base
