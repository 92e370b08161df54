// Internal to workspacefs: the open and read steps that the confined view
// and the unconfined helpers share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/file_system.h"
#include "resources/workspacefs/scoped_fs.h"

namespace kelvara::workspacefs::internal {

using StatFunc = std::function<base::Result<platform::FileInfo>(std::string_view name)>;
using OpenFunc = std::function<base::Result<std::unique_ptr<platform::File>>(
    std::string_view name, int flags, uint32_t perm)>;

// Stats the name, opens it non-blocking (so a pipe swapped in cannot hang
// the open) and stats the open file; anything without content is refused
// with ErrNotRegularFile, before and after opening.
base::Result<std::unique_ptr<platform::File>> OpenWithContent(std::string_view name, int flags,
                                                              uint32_t perm, const StatFunc& stat,
                                                              const OpenFunc& open);

// Reads to the end, or to one byte past `limit` when limit >= 0, in
// bounded chunks; a context that ends stops the read at the next chunk and
// its error is returned instead of the data.
base::Result<LimitedContent> ReadAll(const base::Context& ctx, platform::File& file, int64_t limit);

}  // namespace kelvara::workspacefs::internal
