// The runner records of a served folder: which chat runners were started
// and which exited without the service having taken the exit yet, so that
// every exit reaches the service even across restarts of the command.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/kelvara/command_output.h"
#include "device/client.h"
#include "platform/file_system.h"

namespace kelvara::cmd {

// Whether `id` can name a record: ^[A-Za-z0-9_-]{1,128}$.
bool RecordableAdmission(std::string_view id);

// "kelvara named a chat's Runner with an admission that cannot be
// recorded: %q".
base::Error UnrecordableAdmission(std::string_view id);

// One served folder's records: "<admission>.running" holds the child's pid,
// an empty "<admission>.exited" an exit not yet taken by the service. Each
// operation touches only its own admission's files, so the records may be
// used from several tasks at once.
class RunnerRecords {
 public:
  explicit RunnerRecords(std::string dir, platform::FileSystem& fs = platform::DefaultFileSystem())
      : dir_(std::move(dir)), fs_(&fs) {}

  const std::string& Dir() const { return dir_; }

  // The record file of the admission with that suffix, or
  // UnrecordableAdmission.
  base::Result<std::string> Path(std::string_view admission, std::string_view suffix) const;
  base::Status Running(std::string_view admission, int pid) const;
  // Writes ".exited", then removes ".running" (a missing one is fine).
  base::Status Exited(std::string_view admission) const;
  // Removes ".exited" (a missing one is fine).
  base::Status Reported(std::string_view admission) const;
  // The admissions with an ".exited" record, in no particular order.
  base::Result<std::vector<std::string>> PendingExits() const;
  // The ".running" records with their pid (0 when not a positive number).
  base::Result<std::map<std::string, int>> LeftRunning() const;
  // Every admission with a record of that suffix, mapped to its content.
  base::Result<std::map<std::string, std::string>> Named(std::string_view suffix) const;
  // Counts every runner left running by an earlier command as exited.
  base::Status RetireLeftRunning() const;

 private:
  std::string dir_;
  platform::FileSystem* fs_;
};

// Writes `text` to path + ".tmp" (0600) and renames it over `path`.
base::Status WriteRecord(platform::FileSystem& fs, std::string_view path, std::string_view text);

// The records folder of the served folder below `data_dir`:
// "<data_dir>/runner/folders/<first 8 bytes of its sha256, hex>", made with
// mode 0700 ("create the folder's Runner records: %w").
base::Result<RunnerRecords> FolderRunnerRecordsIn(std::string_view data_dir,
                                                  std::string_view served_folder,
                                                  platform::FileSystem& fs = platform::DefaultFileSystem());
// The same below the "production" data folder, whatever the process's own
// environment; its failure is returned unchanged.
base::Result<RunnerRecords> FolderRunnerRecords(std::string_view served_folder);

// Sends the pending exits to the service, one request each; a transport
// error or a gateway answer ends the pass and leaves the rest for later. A
// refused exit is warned about and counts as taken.
void ReportExits(const base::Context& ctx, std::string_view device_id, std::string_view project_id,
                 const RunnerRecords& records, const CommandOutput& out,
                 const device::Client& client);

}  // namespace kelvara::cmd
