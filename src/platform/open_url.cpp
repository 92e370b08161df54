/*
 * Checks the scheme, finds xdg-open and starts it detached from the caller's standard streams,
 * passing the address as its single argument.
 */
#include "platform/open_url.h"

#include "platform/child_process.h"
#include "platform/user_dirs.h"

namespace kelvara::platform {

base::Status OpenURL(std::string_view url, const std::optional<std::vector<std::string>>& env) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return base::Unexpected("open url: only http and https addresses can be opened");
  }
  // A given env also decides the lookup: its PATH is searched, not the program's own.
  base::Result<std::string> opener =
      env ? LookPath("xdg-open", Environment(*env)) : LookPath("xdg-open");
  if (!opener) return base::Unexpected(opener.error());
  SpawnOptions options;
  options.path = *opener;
  options.argv = {*opener, std::string(url)};
  options.env = env;
  options.in = options.out = options.err = Stdio::Null();
  KV_ASSIGN_OR_RETURN(std::unique_ptr<Process> process, Process::Spawn(options));
  process->Release();
  return base::Ok();
}

}  // namespace kelvara::platform
