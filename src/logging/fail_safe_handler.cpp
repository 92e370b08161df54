/*
 * Wraps one handler so that its failures end in a callback and the caller gets success. Both the
 * wrapped handler and the callback may be missing, and both are fixed at construction. Deriving
 * builds a new wrapper around the derived inner handler.
 */
#include "logging/fail_safe_handler.h"

#include <utility>

namespace kelvara::logging {
namespace {

class FailSafeHandler final : public Handler {
 public:
  FailSafeHandler(HandlerPtr handler, std::function<void(const base::Error&)> report)
      : handler_(std::move(handler)), report_(std::move(report)) {}

  bool Enabled(Level level) const override {
    return handler_ != nullptr && handler_->Enabled(level);
  }

  base::Status Handle(const Record& record) const override {
    if (handler_ == nullptr) return base::Ok();
    // Without a callback the error is dropped; calling an empty std::function would throw.
    if (auto st = handler_->Handle(record); !st && report_) report_(st.error());
    return base::Ok();
  }

  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    // A null inner handler stays null in the derived wrapper, which is therefore disabled too.
    return std::make_shared<FailSafeHandler>(
        handler_ ? handler_->WithAttrs(std::move(attrs)) : nullptr, report_);
  }

  HandlerPtr WithGroup(std::string name) const override {
    return std::make_shared<FailSafeHandler>(
        handler_ ? handler_->WithGroup(std::move(name)) : nullptr, report_);
  }

 private:
  const HandlerPtr handler_;
  const std::function<void(const base::Error&)> report_;
};

}  // namespace

HandlerPtr NewFailSafeHandler(HandlerPtr handler,
                              std::function<void(const base::Error&)> report) {
  return std::make_shared<FailSafeHandler>(std::move(handler), std::move(report));
}

}  // namespace kelvara::logging
