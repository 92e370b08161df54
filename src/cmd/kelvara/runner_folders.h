// `kelvara runner folders`: the folders of this machine the service knows
// as projects, with whether each is online and what serves it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "cmd/kelvara/device_api.h"
#include "cmd/kelvara/services.h"
#include "platform/http_client.h"

namespace kelvara::cmd {

// The human text of the "folders" event.
std::string FoldersSentence(const std::vector<ListedFolder>& rows);

struct RunnerFoldersDeps {
  std::function<base::Result<std::string>()> device_folder;
  // The device API's HTTP client; null makes one with a 30 s limit.
  std::shared_ptr<platform::HTTPClient> http;
};
RunnerFoldersDeps DefaultRunnerFoldersDeps();

int KelvaraRunnerFoldersExit(const base::Context& ctx, const Words& words, const Stdio& stdio,
                             const RunnerFoldersDeps& deps);

}  // namespace kelvara::cmd
