/*
 * Decides whether a failure kind fits a receipt's state, leaving the list lookup to
 * IsTurnFailureKind.
 */
#include "runnerproto/turn_failure.h"

#include "runnerproto/turn_receipt.h"

namespace kelvara::runnerproto {

bool TurnFailureKindAllowed(std::string_view state, std::string_view kind) {
  if (kind.empty()) return true;
  return state == kTurnDispatchFailed && IsTurnFailureKind(kind);
}

}  // namespace kelvara::runnerproto
