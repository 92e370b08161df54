// The plain execution scope that binds an agent process to one turn. It is
// not the wire ExecutionScope of the engine link and has no JSON form; the
// two are never converted into each other implicitly.
#pragma once

#include <string>

#include "base/error.h"

namespace kelvara::runtimescope {

// "runtime scope: incomplete execution scope": the one error of Validate,
// whichever field is missing.
const base::Error& ErrIncompleteExecutionScope();

struct ExecutionScope {
  std::string account_id;
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
  std::string turn_id;
  std::string provider_type;
  std::string provider_name;
  std::string acp_session_id;

  bool operator==(const ExecutionScope&) const = default;

  // True when all eight fields are empty: no turn is bound.
  bool Empty() const { return *this == ExecutionScope{}; }

  // Every field but acp_session_id must be non-blank after trimming
  // surrounding white space; else ErrIncompleteExecutionScope().
  base::Status Validate() const;
};

}  // namespace kelvara::runtimescope
