#include "runner/linked_context.h"

#include <utility>

namespace kelvara::runner {

LinkedContext::LinkedContext(const base::Context& parent,
                             std::optional<std::chrono::steady_clock::time_point> deadline,
                             const base::Context* also, const base::Signal* signal) {
  auto [ctx, cancel] = deadline ? base::WithDeadline(parent, *deadline) : base::WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  if (also != nullptr && also->CanEnd()) {
    // Runs on the thread that ends `also`; cancelling is short and takes
    // no lock of the caller's.
    stop_also_ = base::OnDone(*also, [cancel = cancel_] { cancel(); });
  }
  if (signal != nullptr) {
    watcher_.Go([signal, ctx = ctx_, cancel = cancel_] {
      if (signal->Wait(ctx)) cancel();
    });
  }
}

LinkedContext::~LinkedContext() {
  if (stop_also_) stop_also_();
  cancel_();
  watcher_.Wait();
}

}  // namespace kelvara::runner
