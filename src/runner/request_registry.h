// The registry of the engine requests that run as tasks of their own: each
// under its JSON-RPC id with the context that ends it and the turn it acts
// for, all derived from one request context that ends when the connection's
// control requests stop.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/jsonrpc.h"
#include "base/sync.h"

namespace kelvara::runner {

// Thread-safe. mu_ is the Client's request lock: taken before the turn lock
// where both are held (dispatch revocation and acknowledgement).
class RequestRegistry {
 public:
  // The turn a registered request acts for.
  struct TurnIdentity {
    std::string turn_id;
    std::string digest;
  };
  // A registered request's context and the function that ends it and
  // removes the registration (safe to call more than once).
  struct Reserved {
    base::Context ctx;
    std::function<void()> release;
  };

  // Opens the registry for a new connection: a fresh request context
  // derived from `base` when there is none that can still end; the closing
  // flag cleared.
  void Open(const base::Context& base) KV_EXCLUDES(mu_);
  // The request context (what per-connection tasks derive theirs from).
  base::Context RequestContext() const KV_EXCLUDES(mu_);
  // reserveControlRequest: fails with the cancellation error while closing
  // and with "duplicate active request ID" for a registered id.
  base::Result<Reserved> Reserve(const base::RPCID& id, std::optional<TurnIdentity> execution) KV_EXCLUDES(mu_);
  // The request context for a request answered before the next one is
  // read, which needs no registration: fails as Reserve does.
  base::Result<base::Context> Admit(const base::RPCID& id) const KV_EXCLUDES(mu_);
  // Ends the request registered under `id`, if any.
  void Cancel(const base::RPCID& id) KV_EXCLUDES(mu_);
  // Ends every request acting for `turn_id` (compared exactly).
  void CancelForTurn(std::string_view turn_id) KV_EXCLUDES(mu_);
  // stopControlRequests: marks the registry closing and ends the request
  // context (every registered request ends). Idempotent until Open.
  void Stop() KV_EXCLUDES(mu_);

  base::Mutex& Mu() const KV_THREAD_ANNOTATION_(lock_returned(mu_)) { return mu_; }
  // Whether a registered request acts for `turn_id`.
  bool HasRequestForTurnLocked(std::string_view turn_id) const KV_REQUIRES(mu_);
  // The digests of the registered requests acting for `turn_id`.
  std::vector<std::string> DigestsForTurnLocked(std::string_view turn_id) const KV_REQUIRES(mu_);

 private:
  struct Entry {
    base::CancelFunc cancel;
    std::optional<TurnIdentity> execution;
  };

  mutable base::Mutex mu_;
  base::Context ctx_ KV_GUARDED_BY(mu_);
  base::CancelFunc cancel_ KV_GUARDED_BY(mu_);
  bool closing_ KV_GUARDED_BY(mu_) = false;
  std::map<base::RPCID, std::shared_ptr<Entry>> requests_ KV_GUARDED_BY(mu_);
};

}  // namespace kelvara::runner
