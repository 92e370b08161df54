#include "logging/logger.h"

#include <utility>

#include "base/sync.h"
#include "logging/format_handler.h"
#include "logging/stderr_writer.h"

namespace kelvara::logging {
namespace {

// The process-wide handler. A plain mutex rather than std::atomic<shared_ptr>:
// the critical sections are a pointer copy, and the thread sanitizer
// understands it. Never destroyed: detached writer tasks may still log
// during exit.
struct DefaultSlot {
  base::Mutex mu;
  HandlerPtr handler KV_GUARDED_BY(mu) = NewTextHandler(StderrWriter());
};

DefaultSlot& Slot() {
  static auto* slot = new DefaultSlot;
  return *slot;
}

}  // namespace

void Logger::Emit(Level level, std::string_view msg,
                  std::initializer_list<Arg> args) const {
  Record record{base::Time::Now(), level, std::string(msg), ToAttrs(args)};
  (void)handler_->Handle(record);
}

void Logger::LogAttrs(Level level, std::string_view msg,
                      std::vector<Attr> attrs) const {
  if (!Enabled(level)) return;
  Record record{base::Time::Now(), level, std::string(msg), std::move(attrs)};
  (void)handler_->Handle(record);
}

Logger Logger::With(std::initializer_list<Arg> args) const {
  return With(ToAttrs(args));
}

Logger Logger::With(std::vector<Attr> attrs) const {
  if (handler_ == nullptr || attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(std::move(attrs)));
}

Logger Logger::WithGroup(std::string name) const {
  if (handler_ == nullptr || name.empty()) return *this;
  return Logger(handler_->WithGroup(std::move(name)));
}

Logger Default() {
  DefaultSlot& slot = Slot();
  base::MutexLock lock(slot.mu);
  return Logger(slot.handler);
}

Logger SetDefault(Logger logger) {
  DefaultSlot& slot = Slot();
  HandlerPtr previous;
  {
    base::MutexLock lock(slot.mu);
    previous = std::exchange(slot.handler, logger.handler());
  }
  return Logger(std::move(previous));
}

}  // namespace kelvara::logging
