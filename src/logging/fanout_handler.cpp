/*
 * Sends a record to a fixed list of handlers and gathers what goes wrong. The list has no nulls,
 * because the factory strips them before construction, and the loops rely on that. Deriving maps
 * the list one to one into a new fan-out.
 */
#include "logging/fanout_handler.h"

#include <utility>

namespace kelvara::logging {
namespace {

class FanoutHandler final : public Handler {
 public:
  explicit FanoutHandler(std::vector<HandlerPtr> handlers)
      : handlers_(std::move(handlers)) {}

  bool Enabled(Level level) const override {
    for (const HandlerPtr& h : handlers_) {
      if (h->Enabled(level)) return true;
    }
    return false;
  }

  base::Status Handle(const Record& record) const override {
    std::vector<base::Error> errs;
    for (const HandlerPtr& h : handlers_) {
      // An enabled fan-out means only that some output wants the level, so each is asked again;
      // otherwise a debug record would reach an output set to info.
      if (!h->Enabled(record.level)) continue;
      // Handlers take the record as const, so none sees another's additions.
      if (auto st = h->Handle(record); !st) errs.push_back(st.error());
    }
    return base::JoinStatus(errs);
  }

  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    std::vector<HandlerPtr> derived;
    derived.reserve(handlers_.size());
    // Passed as a copy, since every handler needs the full list.
    for (const HandlerPtr& h : handlers_) derived.push_back(h->WithAttrs(attrs));
    return std::make_shared<FanoutHandler>(std::move(derived));
  }

  HandlerPtr WithGroup(std::string name) const override {
    std::vector<HandlerPtr> derived;
    derived.reserve(handlers_.size());
    for (const HandlerPtr& h : handlers_) derived.push_back(h->WithGroup(name));
    return std::make_shared<FanoutHandler>(std::move(derived));
  }

 private:
  const std::vector<HandlerPtr> handlers_;
};

}  // namespace

HandlerPtr NewFanoutHandler(std::vector<HandlerPtr> handlers) {
  std::erase(handlers, nullptr);
  return std::make_shared<FanoutHandler>(std::move(handlers));
}

}  // namespace kelvara::logging
