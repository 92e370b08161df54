/*
 * Checks that a scope is complete enough to name a turn, stopping at the first blank field and
 * answering with one shared error object.
 */
#include "runtime/runtimescope/execution_scope.h"

#include "base/unicode.h"

namespace kelvara::runtimescope {

const base::Error& ErrIncompleteExecutionScope() {
  // Built on first use, which the language makes thread-safe.
  static const base::Error err("runtime scope: incomplete execution scope");
  return err;
}

base::Status ExecutionScope::Validate() const {
  for (const std::string* field :
       {&account_id, &workspace_id, &root_chat_id, &chat_id, &turn_id, &provider_type, &provider_name}) {
    if (base::TrimSpace(*field).empty()) return base::Unexpected(ErrIncompleteExecutionScope());
  }
  return base::Ok();
}

}  // namespace kelvara::runtimescope
