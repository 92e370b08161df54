// A context that ends with the first of several events, so that one wait
// covers a parent context, a time limit, another context and a one-shot
// signal without polling.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/context.h"
#include "base/task.h"

namespace kelvara::runner {

// Ends when `parent` ends, at `deadline` (if given), when `also` ends (if
// given) or when `signal` fires (if given). Watching a signal takes a task
// of its own until the context ends; the destructor ends the context and
// waits for that task. `also` and `signal` must outlive this object. Not
// copyable; Ctx() is safe to use from any thread.
class LinkedContext {
 public:
  LinkedContext(const base::Context& parent,
                std::optional<std::chrono::steady_clock::time_point> deadline,
                const base::Context* also, const base::Signal* signal);
  ~LinkedContext();
  LinkedContext(const LinkedContext&) = delete;
  LinkedContext& operator=(const LinkedContext&) = delete;

  const base::Context& Ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::function<bool()> stop_also_;
  base::TaskGroup watcher_;
};

}  // namespace kelvara::runner
