// The one decision whether an engine lease lets a guarded workspace
// operation run. Pure: it reads no file, keeps no history and logs nothing.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "runnerproto/capability_lease.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/operation_result.h"

namespace kelvara::capabilityguard {

// What an operation asks: its capability word, the request's scope and
// lease (may be absent), and whether a lease is needed when none is given.
struct CheckRequest {
  std::string capability;
  runnerproto::ExecutionScope scope;
  const runnerproto::CapabilityLease* lease = nullptr;
  bool required = false;
};

// Decides leases for the capability words it serves. Immutable after New,
// so one guard is shared by all of a service's requests without a lock; the
// clock must be safe to call from several threads.
class Guard;

// A function applied to a new guard by New (WithClock is the one offered).
using Option = std::function<void(Guard&)>;

// A guard serving the given words, each trimmed; blank words are dropped.
// The clock is the current time unless an option replaces it.
Guard New(const std::vector<std::string>& capabilities, const std::vector<Option>& options = {});

// Replaces the clock (tests fix it).
Option WithClock(std::function<base::Time()> now);

class Guard {
 public:
  // OK, or the refusal to answer the engine with unchanged.
  runnerproto::OperationResult Check(const CheckRequest& req) const;

 private:
  Guard() = default;
  friend Guard New(const std::vector<std::string>&, const std::vector<Option>&);
  friend Option WithClock(std::function<base::Time()> now);
  friend runnerproto::OperationResult Check(const Guard* guard, const CheckRequest& req);

  bool Supports(std::string_view capability) const;

  std::set<std::string, std::less<>> supported_;
  std::function<base::Time()> now_;
};

// Check on a guard that may be absent: an absent guard supports nothing.
runnerproto::OperationResult Check(const Guard* guard, const CheckRequest& req);

}  // namespace kelvara::capabilityguard
