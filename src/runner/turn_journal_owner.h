// What the durable turn journals need of the runtime owner that binds them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvara::runner {

// The runtime owner of one runtime lifetime, as the file journals see it.
// Abstract because the owner lives above the journals (it opens them and
// hands them to its Client) and because tests stand in for it. A journal
// holds a plain pointer to its owner: the owner outlives the journals it
// binds.
//
// Lock order: a journal's mutex is taken before the owner's write gate and
// before the owner's own lock (inside LifetimeRetired).
class TurnJournalOwner {
 public:
  // Ends a hold of the write gate. Called exactly once.
  using ReleaseFunc = std::function<void()>;

  virtual ~TurnJournalOwner() = default;

  // Takes the write gate (a shared hold) before a journal file is written or
  // a journal folder is flushed. Fails with "runtime_owner_closed" once the
  // owner is closed; the journal then writes nothing. May block while the
  // owner fences writes.
  virtual base::Result<ReleaseFunc> BeginJournalWrite() = 0;

  // The launch id of this owner's lifetime, written as "lifetime_id".
  virtual std::string LaunchID() const = 0;

  // Confirms that `lifetime_id`, found in a receipt left accepted or
  // running, belongs to a predecessor of this owner; its error stops the
  // receipt journal's start-up pass.
  virtual base::Status ValidatePredecessor(std::string_view lifetime_id) = 0;

  // Whether the lifetime that wrote an unfinished journal record is known
  // to be retired (its work then no longer counts as in flight).
  virtual base::Result<bool> LifetimeRetired(std::string_view lifetime_id) = 0;
};

}  // namespace kelvara::runner
