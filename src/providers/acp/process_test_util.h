// Shared by the agent process tests: a log handler that keeps records and
// a process under test whose events are recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "base/task.h"
#include "platform/signals.h"
#include "providers/acp/process.h"

namespace kelvara::acp::test_util {

// Handle and the event callback append to mutex-guarded lists and signal a condition variable, so
// a test thread can block until a given record, event or state has shown up. The waits look at
// everything recorded since construction, not just at what arrives after the call. They return as
// soon as their condition holds, so only a failing wait lasts the full kSafety. The process gets a
// logger over the recording handler and its event subscription before a test can call Start, so
// startup output is captured too.
inline constexpr auto kSafety = std::chrono::seconds(30);

// Keeps every record, with the attributes of derived loggers, and lets a
// test wait for a record.
class RecordingHandler final : public logging::Handler,
                               public std::enable_shared_from_this<RecordingHandler> {
 public:
  // Held by pointer so that handlers derived through WithAttrs append to the same list; a test
  // that keeps the first handler also sees what derived loggers wrote.
  struct Shared {
    base::Mutex mu;
    base::CondVar cv;
    std::vector<logging::Record> records KV_GUARDED_BY(mu);
  };
  RecordingHandler() : shared_(std::make_shared<Shared>()) {}
  RecordingHandler(std::shared_ptr<Shared> s, std::vector<logging::Attr> a)
      : shared_(std::move(s)), attrs_(std::move(a)) {}

  bool Enabled(logging::Level) const override { return true; }
  base::Status Handle(const logging::Record& r) const override {
    logging::Record copy = r;
    // Handler attributes go before the record's own: a handler holding a=1 that gets a record with
    // b=2 stores a=1, b=2. With a repeated key, AttrText therefore looks at the handler's entry
    // first.
    copy.attrs.insert(copy.attrs.begin(), attrs_.begin(), attrs_.end());
    base::MutexLock lock(shared_->mu);
    shared_->records.push_back(std::move(copy));
    shared_->cv.SignalAll();
    return base::Ok();
  }
  logging::HandlerPtr WithAttrs(std::vector<logging::Attr> attrs) const override {
    // Builds a new handler rather than changing this one, so loggers already using this handler
    // don't gain the new attributes.
    std::vector<logging::Attr> all = attrs_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<RecordingHandler>(shared_, std::move(all));
  }
  // The group name is dropped, so keys stay unprefixed. shared_from_this needs a handler owned by
  // a shared_ptr; on a stack object it throws.
  logging::HandlerPtr WithGroup(std::string) const override { return shared_from_this(); }

  std::vector<logging::Record> With(std::string_view message) const {
    base::MutexLock lock(shared_->mu);
    std::vector<logging::Record> out;
    for (const auto& r : shared_->records) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  // Waits until `count` records with `message` arrived; false after kSafety.
  bool WaitFor(std::string_view message, std::size_t count = 1) const {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSafety);
    base::MutexLock lock(shared_->mu);
    // Thread safety analysis treats a lambda apart from its enclosing function and can't see the
    // lock taken above, hence the opt-out.
    const bool ok = base::WaitCondition(ctx, shared_->mu, shared_->cv, [&]() KV_NO_THREAD_SAFETY_ANALYSIS {
      std::size_t n = 0;
      for (const auto& r : shared_->records) n += r.message == message;
      return n >= count;
    });
    cancel();
    return ok;
  }
  std::string AllText() const {
    base::MutexLock lock(shared_->mu);
    std::string out;
    for (const auto& r : shared_->records) {
      out += r.message;
      for (const auto& a : r.attrs) {
        // The key is written for every kind of value, but only strings and errors add text after
        // it; a number under key pid gives " pid=".
        out += " " + a.key + "=";
        if (a.value.kind() == logging::Value::Kind::kString) out += a.value.string_value();
        if (a.value.kind() == logging::Value::Kind::kError) out += a.value.error_value().Text();
      }
      out += "\n";
    }
    return out;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::vector<logging::Attr> attrs_;
};

// Gives "<absent>" also when the key exists but holds neither a string nor an error; such an entry
// is passed over and the search goes on.
inline std::string AttrText(const logging::Record& r, std::string_view key) {
  for (const auto& a : r.attrs) {
    if (a.key != key) continue;
    if (a.value.kind() == logging::Value::Kind::kString) return a.value.string_value();
    if (a.value.kind() == logging::Value::Kind::kError) return a.value.error_value().Text();
  }
  return "<absent>";
}

// A process over `command args`, with its events and states recorded.
class AgentUnderTest {
 public:
  explicit AgentUnderTest(ProcessConfig config) : config_(std::move(config)) {
    // Without this, writing to the pipe of an agent that has exited could kill the whole test
    // program instead of returning an error.
    platform::IgnoreSigpipe();
    if (config_.id.empty()) config_.id = "acp_1";
    if (config_.chat_id.empty()) config_.chat_id = "chat-1";
    // Replaces any logger the caller set, and must come before NewProcess, which receives this
    // config.
    config_.logger = logging::Logger(logs_);
    proc_ = Process::NewProcess(config_);
    unsubscribe_ = proc_->SubscribeEvents([this](const ACPEvent& ev) {
      base::MutexLock lock(mu_);
      events_.push_back(ev);
      cv_.SignalAll();
      if (ev.type == ACPEventType::kError) error_seen_.Fire();
    });
  }
  // The callback captures this, and mu_, cv_ and events_ are declared after proc_, so they would
  // be destroyed before it. Unsubscribing and dropping the reference here comes ahead of that. A
  // pointer obtained from shared() still keeps the process alive.
  ~AgentUnderTest() {
    unsubscribe_();
    proc_.reset();
  }
  base::Status Start() { return proc_->Start(config_); }
  Process& proc() { return *proc_; }
  std::shared_ptr<Process> shared() { return proc_; }
  RecordingHandler& logs() { return *logs_; }
  bool WaitError() { return error_seen_.WaitFor(kSafety); }
  // Returns a copy, so callers can loop over it without the lock while new events are being
  // appended.
  std::vector<ACPEvent> Events() {
    base::MutexLock lock(mu_);
    return events_;
  }
  // Waits until `count` events of `type` were recorded; false after kSafety.
  bool WaitEvent(ACPEventType type, std::size_t count = 1) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSafety);
    base::MutexLock lock(mu_);
    const bool ok = base::WaitCondition(ctx, mu_, cv_, [&]() KV_NO_THREAD_SAFETY_ANALYSIS {
      std::size_t n = 0;
      for (const auto& ev : events_) n += ev.type == type;
      return n >= count;
    });
    cancel();
    return ok;
  }
  // Waits until the recorded states include `state`; false after kSafety.
  bool WaitState(std::string_view state) {
    // A state that was entered and already left still counts, so true doesn't mean the process is
    // in it now.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSafety);
    base::MutexLock lock(mu_);
    const bool ok = base::WaitCondition(ctx, mu_, cv_, [&]() KV_NO_THREAD_SAFETY_ANALYSIS {
      for (const auto& ev : events_) {
        if (ev.process_state && ev.process_state->state == state) return true;
      }
      return false;
    });
    cancel();
    return ok;
  }
  // The events of the given types, in order.
  std::vector<ACPEvent> EventsOf(std::initializer_list<ACPEventType> types) {
    std::vector<ACPEvent> out;
    for (const auto& ev : Events()) {
      // A type listed twice yields each matching event twice.
      for (ACPEventType t : types) {
        if (ev.type == t) out.push_back(ev);
      }
    }
    return out;
  }
  std::vector<std::string> States() {
    std::vector<std::string> out;
    for (const auto& ev : Events()) {
      if (ev.process_state) out.push_back(ev.process_state->state);
    }
    return out;
  }
  int ErrorEvents() {
    int n = 0;
    for (const auto& ev : Events()) n += ev.type == ACPEventType::kError;
    return n;
  }

 private:
  ProcessConfig config_;
  std::shared_ptr<RecordingHandler> logs_ = std::make_shared<RecordingHandler>();
  std::shared_ptr<Process> proc_;
  std::function<void()> unsubscribe_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<ACPEvent> events_ KV_GUARDED_BY(mu_);
  base::Signal error_seen_;
};

}  // namespace kelvara::acp::test_util
