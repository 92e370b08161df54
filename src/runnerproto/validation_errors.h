// Typed validation errors of usage and model records. Each holds only its
// reason (never on the wire); callers tell them apart with base::As<T>.
#pragma once

#include <string>

#include "base/error.h"

namespace kelvara::runnerproto {

struct InvalidCompactionError {
  std::string reason;
};
struct InvalidModelUsageError {
  std::string reason;
};
struct InvalidNativeModelIDError {
  std::string reason;
};
struct InvalidRunningUsageError {
  std::string reason;
};
struct InvalidSubagentUsageError {
  std::string reason;
};

// Errors reading "invalid compaction: <reason>" and so on, carrying the
// typed detail.
base::Error MakeInvalidCompactionError(std::string reason);
base::Error MakeInvalidModelUsageError(std::string reason);
base::Error MakeInvalidNativeModelIDError(std::string reason);
base::Error MakeInvalidRunningUsageError(std::string reason);
base::Error MakeInvalidSubagentUsageError(std::string reason);

}  // namespace kelvara::runnerproto
