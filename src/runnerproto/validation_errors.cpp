/*
 * Builds the typed validation errors through one template, so that the message and the detail come
 * from the same reason. Each public function only picks the detail type and its matching prefix.
 */
#include "runnerproto/validation_errors.h"

#include <utility>

namespace kelvara::runnerproto {

namespace {

template <typename Detail>
base::Error Make(std::string_view prefix, std::string reason) {
  std::string text(prefix);
  // Copies the reason, which must happen before the next line moves it into the detail; otherwise
  // the message could lose it.
  text += reason;
  return base::Error::WithDetail(std::move(text), Detail{std::move(reason)});
}

}  // namespace

base::Error MakeInvalidCompactionError(std::string reason) {
  return Make<InvalidCompactionError>("invalid compaction: ", std::move(reason));
}
base::Error MakeInvalidModelUsageError(std::string reason) {
  return Make<InvalidModelUsageError>("invalid model usage: ", std::move(reason));
}
base::Error MakeInvalidNativeModelIDError(std::string reason) {
  return Make<InvalidNativeModelIDError>("invalid native model ID: ", std::move(reason));
}
base::Error MakeInvalidRunningUsageError(std::string reason) {
  return Make<InvalidRunningUsageError>("invalid running usage: ", std::move(reason));
}
base::Error MakeInvalidSubagentUsageError(std::string reason) {
  return Make<InvalidSubagentUsageError>("invalid sub-agent usage: ", std::move(reason));
}

}  // namespace kelvara::runnerproto
