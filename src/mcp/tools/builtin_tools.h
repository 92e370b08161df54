// The ten built-in tools of a direct-model turn: their definitions as
// offered to a model and their registration.
#pragma once

#include <memory>

#include "base/error.h"
#include "mcp/registry.h"
#include "mcp/tools/path_validator.h"
#include "mcp/tools/pending_requests.h"

namespace kelvara::tools {

// Registers read_file, write_file, edit_file, list_files, search_files,
// execute_command, human_approval, options_selector, fetch_url and
// web_search, in that order. The file tools and execute_command use
// `validator`; the two frontend tools `pending` and `notifier` (may be
// null); web_search the search provider chosen now from the environment.
// The first failing registration ends it with that error unchanged; the
// tools registered before stay.
base::Status RegisterAllTools(mcp::ToolRegistry& registry,
                              std::shared_ptr<const PathValidator> validator,
                              std::shared_ptr<PendingRequestStore> pending,
                              std::shared_ptr<FrontendNotifier> notifier);

}  // namespace kelvara::tools
