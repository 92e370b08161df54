#include "base/context.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

#include "base/task.h"

namespace kelvara::base {
namespace context_internal {

using Clock = std::chrono::steady_clock;

// A callback waiting for a context to end (OnDone, AfterFunc).
struct Registration {
  enum class Phase { kPending, kRunning, kFinished, kStopped };

  explicit Registration(std::function<void()> fn) : f(std::move(fn)) {}

  Mutex mu;
  CondVar cv;  // signalled when phase leaves kRunning
  Phase phase KV_GUARDED_BY(mu) = Phase::kPending;
  std::function<void()> f KV_GUARDED_BY(mu);
};

// What a cancel state ends along with itself: a child state or a callback
// (exactly one of the two is set).
struct Listener {
  std::shared_ptr<State> child;
  std::shared_ptr<Registration> reg;
};

// The cancellation state of a WithCancel/WithDeadline context, shared by the
// context nodes below it up to the next cancellable one.
//
// Lock order: no two of these mutexes (nor the timer service's) are ever
// held together; everything that crosses states runs between locks.
struct State {
  State(uint64_t state_id, std::weak_ptr<State> parent_state,
        std::optional<Clock::time_point> effective_deadline, bool timer)
      : id(state_id),
        parent(std::move(parent_state)),
        deadline(effective_deadline),
        own_timer(timer) {}
  ~State();

  const uint64_t id;
  // Where this state is registered; weak so that parents do not leak.
  const std::weak_ptr<State> parent;
  const std::optional<Clock::time_point> deadline;
  // True when `deadline` is this state's own, served by the timer service.
  const bool own_timer;

  Mutex mu;
  CondVar cv;  // signalled when done becomes true
  // Set once, under mu, after err and cause; read without the lock.
  std::atomic<bool> done{false};
  // Written once before done is set, immutable afterwards.
  std::optional<Error> err;
  std::optional<Error> cause;
  // Keyed by registration id; ids grow, so insertion is at the end.
  std::map<uint64_t, Listener> listeners KV_GUARDED_BY(mu);
};

// Children nobody else holds are taken apart here, not by recursion, so
// that dropping a deep chain that was never cancelled keeps the stack flat.
State::~State() {
  std::vector<std::shared_ptr<State>> orphans;
  auto adopt = [&orphans](std::map<uint64_t, Listener>& from) {
    for (auto& entry : from) {
      std::shared_ptr<State>& child = entry.second.child;
      if (child && child.use_count() == 1) orphans.push_back(std::move(child));
    }
  };
  {
    MutexLock lock(mu);
    adopt(listeners);
  }
  while (!orphans.empty()) {
    std::shared_ptr<State> s = std::move(orphans.back());
    orphans.pop_back();
    std::map<uint64_t, Listener> taken;
    {
      MutexLock lock(s->mu);
      taken.swap(s->listeners);
    }
    adopt(taken);
  }
}

// A node of the context tree. Immutable once built.
struct Node {
  Node() = default;
  // Unlinks parents nobody else holds one by one (no recursion).
  ~Node() {
    std::shared_ptr<const Node> p = std::move(parent);
    while (p && p.use_count() == 1) {
      std::shared_ptr<const Node> next = std::move(const_cast<Node&>(*p).parent);
      p = std::move(next);
    }
  }

  std::shared_ptr<const Node> parent;
  std::shared_ptr<State> state;  // nullptr: can never end
  const void* key = nullptr;     // set on value nodes only
  std::shared_ptr<const void> value;
};

struct Access {
  static const std::shared_ptr<State>& StateOf(const Context& ctx) {
    static const std::shared_ptr<State> none;
    return ctx.node_ ? ctx.node_->state : none;
  }
  static const std::shared_ptr<const Node>& NodeOf(const Context& ctx) {
    return ctx.node_;
  }
  static Context MakeContext(std::shared_ptr<const Node> node) {
    return Context(std::move(node));
  }
  static CancelFunc MakeCancel(std::shared_ptr<State> state) {
    return CancelFunc(std::move(state));
  }
};

namespace {

uint64_t NextId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// False (with the state's error and cause) when `state` has already ended.
bool AddListener(State& state, uint64_t id, Listener listener, Error* err,
                 Error* cause) {
  MutexLock lock(state.mu);
  if (state.done.load(std::memory_order_relaxed)) {
    *err = *state.err;
    *cause = *state.cause;
    return false;
  }
  state.listeners.emplace_hint(state.listeners.end(), id, std::move(listener));
  return true;
}

void RemoveListener(State& state, uint64_t id) {
  Listener removed;  // destroyed after the lock is released
  {
    MutexLock lock(state.mu);
    auto it = state.listeners.find(id);
    if (it == state.listeners.end()) return;
    removed = std::move(it->second);
    state.listeners.erase(it);
  }
}

void EndTree(std::shared_ptr<State> root, const Error& err, const Error& cause);

// One thread that ends deadline contexts when their time comes.
class TimerService {
 public:
  void Add(Clock::time_point when, uint64_t id, std::shared_ptr<State> state) {
    MutexLock lock(mu_);
    const Key key{when, id};
    const bool earliest = timers_.empty() || key < timers_.begin()->first;
    timers_.emplace(key, std::move(state));
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    } else if (earliest) {
      cv_.Signal();
    }
  }

  void Remove(Clock::time_point when, uint64_t id) {
    std::shared_ptr<State> removed;  // destroyed after the lock is released
    MutexLock lock(mu_);
    auto it = timers_.find(Key{when, id});
    if (it == timers_.end()) return;
    removed = std::move(it->second);
    timers_.erase(it);
  }

  std::size_t SizeForTesting() {
    MutexLock lock(mu_);
    return timers_.size();
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  void Run() {
    mu_.Lock();
    for (;;) {
      if (timers_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto it = timers_.begin();
      if (it->first.first > Clock::now()) {
        cv_.WaitUntil(mu_, it->first.first);
        continue;
      }
      std::shared_ptr<State> due = std::move(it->second);
      timers_.erase(it);
      mu_.Unlock();
      EndTree(due, ErrContextDeadlineExceeded(), ErrContextDeadlineExceeded());
      due.reset();
      mu_.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;  // signalled when an earlier timer arrives
  std::map<Key, std::shared_ptr<State>> timers_ KV_GUARDED_BY(mu_);
  bool started_ KV_GUARDED_BY(mu_) = false;
};

TimerService& Timers() {
  // Never destroyed: contexts may end during static destruction.
  static TimerService* service = new TimerService;
  return *service;
}

// Releases an ended state from its parent and from the timer service.
void Detach(State& state) {
  if (state.own_timer) Timers().Remove(*state.deadline, state.id);
  if (std::shared_ptr<State> parent = state.parent.lock()) {
    RemoveListener(*parent, state.id);
  }
}

// A callback that throws ends the program (it would leave stop() waiting).
void RunRegistration(Registration& reg) noexcept {
  std::function<void()> f;
  {
    MutexLock lock(reg.mu);
    if (reg.phase != Registration::Phase::kPending) return;
    reg.phase = Registration::Phase::kRunning;
    f = std::move(reg.f);
    reg.f = nullptr;
  }
  f();
  f = nullptr;  // what f captured is gone before stop() may return
  MutexLock lock(reg.mu);
  reg.phase = Registration::Phase::kFinished;
  reg.cv.SignalAll();
}

// Marks `state` ended and takes its listeners; false when it already was.
bool MarkDone(State& state, const Error& err, const Error& cause,
              std::map<uint64_t, Listener>* listeners) {
  MutexLock lock(state.mu);
  if (state.done.load(std::memory_order_relaxed)) return false;
  state.err = err;
  state.cause = cause;
  state.done.store(true, std::memory_order_release);
  listeners->swap(state.listeners);
  state.cv.SignalAll();
  return true;
}

// Ends `root` and every state below it that is still live, iteratively so
// that deep trees do not deepen the stack.
void EndTree(std::shared_ptr<State> root, const Error& err, const Error& cause) {
  std::vector<std::shared_ptr<State>> work;
  work.push_back(std::move(root));
  while (!work.empty()) {
    std::shared_ptr<State> state = std::move(work.back());
    work.pop_back();
    std::map<uint64_t, Listener> listeners;
    if (!MarkDone(*state, err, cause, &listeners)) continue;
    Detach(*state);
    for (auto& [id, listener] : listeners) {
      if (listener.child) {
        work.push_back(std::move(listener.child));
      } else {
        RunRegistration(*listener.reg);
      }
    }
  }
}

std::pair<Context, CancelFunc> NewCancelContext(
    const Context& parent, std::optional<Clock::time_point> deadline) {
  const std::shared_ptr<State>& parent_state = Access::StateOf(parent);
  std::optional<Clock::time_point> effective;
  if (parent_state) effective = parent_state->deadline;
  bool own_timer = false;
  if (deadline && (!effective || *deadline < *effective)) {
    effective = deadline;
    own_timer = true;
  }
  auto state = std::make_shared<State>(NextId(), parent_state, effective,
                                       own_timer);
  auto node = std::make_shared<Node>();
  node->parent = Access::NodeOf(parent);
  node->state = state;

  if (parent_state) {
    Error err = ErrContextCanceled();
    Error cause = err;
    if (!AddListener(*parent_state, state->id, Listener{state, nullptr}, &err,
                     &cause)) {
      EndTree(state, err, cause);
    }
  }
  if (own_timer && !state->done.load(std::memory_order_acquire)) {
    if (*deadline <= Clock::now()) {
      EndTree(state, ErrContextDeadlineExceeded(), ErrContextDeadlineExceeded());
    } else {
      Timers().Add(*deadline, state->id, state);
      // The parent may have ended it meanwhile, before the timer was there
      // to be removed.
      if (state->done.load(std::memory_order_acquire)) {
        Timers().Remove(*deadline, state->id);
      }
    }
  }
  return {Access::MakeContext(std::move(node)),
          Access::MakeCancel(std::move(state))};
}

std::function<bool()> MakeStop(std::weak_ptr<State> state,
                               std::shared_ptr<Registration> reg, uint64_t id) {
  return [state = std::move(state), reg = std::move(reg), id]() -> bool {
    if (std::shared_ptr<State> s = state.lock()) RemoveListener(*s, id);
    std::function<void()> dropped;  // destroyed after the lock is released
    MutexLock lock(reg->mu);
    if (reg->phase == Registration::Phase::kPending) {
      reg->phase = Registration::Phase::kStopped;
      dropped = std::move(reg->f);
      reg->f = nullptr;
      return true;
    }
    reg->cv.Wait(reg->mu, [&reg]() KV_NO_THREAD_SAFETY_ANALYSIS {
      return reg->phase != Registration::Phase::kRunning;
    });
    return false;
  };
}

// Blocks forever: waiting on a context that can never end.
[[noreturn]] void WaitForever() {
  static Mutex* mu = new Mutex;
  static CondVar* cv = new CondVar;
  MutexLock lock(*mu);
  for (;;) cv->Wait(*mu);
}

}  // namespace

std::size_t PendingTimersForTesting() { return Timers().SizeForTesting(); }

struct CondWaker::Flight {
  Mutex mu;
  CondVar cv;  // signalled when finished becomes true
  bool finished KV_GUARDED_BY(mu) = false;
};

CondWaker::CondWaker(const Context& ctx, Mutex& mu, CondVar& cv,
                     bool on_ending_thread) {
  if (on_ending_thread) {
    stop_ = OnDone(ctx, [&mu, &cv] {
      MutexLock lock(mu);
      cv.SignalAll();
    });
    return;
  }
  flight_ = std::make_shared<Flight>();
  stop_ = OnDone(ctx, [flight = flight_, &mu, &cv] {
    RunOnPool([flight, &mu, &cv] {
      {
        MutexLock lock(mu);
        cv.SignalAll();
      }
      MutexLock lock(flight->mu);
      flight->finished = true;
      flight->cv.SignalAll();
    });
  });
}

CondWaker::~CondWaker() {
  // stop_() returns once a wake-up it could not prevent has run or has been
  // handed to its thread; that thread is waited for here.
  if (stop_() || flight_ == nullptr) return;
  Flight& f = *flight_;
  MutexLock lock(f.mu);
  f.cv.Wait(f.mu, [&f]() KV_NO_THREAD_SAFETY_ANALYSIS { return f.finished; });
}

}  // namespace context_internal

using context_internal::Access;
using context_internal::Clock;
using context_internal::State;

Context Context::Background() { return Context(); }

std::optional<Error> Context::Err() const {
  const State* s = Access::StateOf(*this).get();
  if (s == nullptr || !s->done.load(std::memory_order_acquire)) return std::nullopt;
  return s->err;
}

std::optional<Error> Context::Cause() const {
  const State* s = Access::StateOf(*this).get();
  if (s == nullptr || !s->done.load(std::memory_order_acquire)) return std::nullopt;
  return s->cause;
}

bool Context::Done() const {
  const State* s = Access::StateOf(*this).get();
  return s != nullptr && s->done.load(std::memory_order_acquire);
}

std::optional<Clock::time_point> Context::Deadline() const {
  const State* s = Access::StateOf(*this).get();
  if (s == nullptr) return std::nullopt;
  return s->deadline;
}

bool Context::CanEnd() const { return Access::StateOf(*this) != nullptr; }

void Context::Wait() const {
  State* s = Access::StateOf(*this).get();
  if (s == nullptr) context_internal::WaitForever();
  MutexLock lock(s->mu);
  s->cv.Wait(s->mu, [s] { return s->done.load(std::memory_order_acquire); });
}

bool Context::WaitUntil(Clock::time_point deadline) const {
  State* s = Access::StateOf(*this).get();
  if (s == nullptr) {
    std::this_thread::sleep_until(deadline);
    return false;
  }
  MutexLock lock(s->mu);
  return s->cv.WaitUntil(s->mu, deadline, [s] {
    return s->done.load(std::memory_order_acquire);
  });
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  return WaitUntil(CondVar::DeadlineAfter(timeout));
}

std::size_t Context::RegisteredForTesting() const {
  State* s = Access::StateOf(*this).get();
  if (s == nullptr) return 0;
  MutexLock lock(s->mu);
  return s->listeners.size();
}

const void* Context::FindValue(const void* key) const {
  for (const context_internal::Node* n = node_.get(); n != nullptr;
       n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

Context Context::MakeValue(const Context& parent, const void* key,
                           std::shared_ptr<const void> value) {
  auto node = std::make_shared<context_internal::Node>();
  node->parent = parent.node_;
  node->state = Access::StateOf(parent);
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

void CancelFunc::operator()() const { (*this)(ErrContextCanceled()); }

void CancelFunc::operator()(Error cause) const {
  if (state_) context_internal::EndTree(state_, ErrContextCanceled(), cause);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return context_internal::NewCancelContext(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Clock::time_point deadline) {
  return context_internal::NewCancelContext(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout) {
  return context_internal::NewCancelContext(parent,
                                            CondVar::DeadlineAfter(timeout));
}

Context WithoutCancel(const Context& parent) {
  const auto& parent_node = Access::NodeOf(parent);
  if (!parent_node) return Context();
  auto node = std::make_shared<context_internal::Node>();
  node->parent = parent_node;
  return Access::MakeContext(std::move(node));
}

std::function<bool()> OnDone(const Context& ctx, std::function<void()> f) {
  using context_internal::Registration;
  auto reg = std::make_shared<Registration>(std::move(f));
  const std::shared_ptr<State>& state = Access::StateOf(ctx);
  if (!state) return context_internal::MakeStop({}, std::move(reg), 0);
  const uint64_t id = context_internal::NextId();
  Error err = ErrContextCanceled();
  Error cause = err;
  if (!context_internal::AddListener(*state, id,
                                     context_internal::Listener{nullptr, reg},
                                     &err, &cause)) {
    context_internal::RunRegistration(*reg);
  }
  return context_internal::MakeStop(state, std::move(reg), id);
}

std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> f) {
  return OnDone(ctx, [f = std::move(f)]() mutable { RunOnPool(std::move(f)); });
}

}  // namespace kelvara::base
