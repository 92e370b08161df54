// The handlers of the built-in tools, one factory each; RegisterAllTools
// joins them with their definitions. Every handler decodes its arguments
// leniently and returns a text result or an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "mcp/registry.h"
#include "mcp/tools/path_validator.h"
#include "mcp/tools/pending_requests.h"

namespace kelvara::tools {

class SearchProvider;

mcp::ToolHandler ReadFileHandler(std::shared_ptr<const PathValidator> validator);
mcp::ToolHandler WriteFileHandler(std::shared_ptr<const PathValidator> validator);
mcp::ToolHandler EditFileHandler(std::shared_ptr<const PathValidator> validator);
mcp::ToolHandler ListFilesHandler(std::shared_ptr<const PathValidator> validator);
mcp::ToolHandler SearchFilesHandler(std::shared_ptr<const PathValidator> validator);
mcp::ToolHandler ExecuteCommandHandler(std::shared_ptr<const PathValidator> validator);
mcp::ToolHandler HumanApprovalHandler(std::shared_ptr<PendingRequestStore> pending,
                                      std::shared_ptr<FrontendNotifier> notifier);
mcp::ToolHandler OptionsSelectorHandler(std::shared_ptr<PendingRequestStore> pending,
                                        std::shared_ptr<FrontendNotifier> notifier);
mcp::ToolHandler FetchURLHandler();

// The bounds the handlers apply to their inputs.
int64_t CommandTimeoutSeconds(int64_t requested);        // 60 below 1, at most 600
std::chrono::seconds ApprovalTimeout(int64_t requested);  // 300 for <= 0, at least 10, at most a century
std::chrono::seconds FetchTimeout(int64_t requested);     // 30 below 1, at most 120
int64_t FetchSizeLimit(int64_t requested);                // 102400 below 1, at most 5 MiB
int64_t SearchResultCount(int64_t requested);             // 8 below 1, at most 20
mcp::ToolHandler WebSearchHandler(std::shared_ptr<const SearchProvider> provider);

}  // namespace kelvara::tools
