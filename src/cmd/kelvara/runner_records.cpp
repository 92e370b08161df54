/*
 * Keeps the state of chat runners as small files in one folder per served folder, with nothing but
 * the folder's path held in memory. An admission moves from Running to Exited to Reported, and
 * each step leaves a file that a later command can pick up. RetireLeftRunning turns what an
 * earlier command left behind into exits, and ReportExits posts the pending exits and clears those
 * that were answered.
 */
#include "cmd/kelvara/runner_records.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/filepath.h"
#include "base/json_digest.h"
#include "base/quote.h"
#include "base/strconv.h"
#include "base/unicode.h"
#include "cmd/kelvara/device_api.h"
#include "paths/environment.h"

namespace kelvara::cmd {

namespace {

constexpr std::string_view kRunningSuffix = ".running";
constexpr std::string_view kExitedSuffix = ".exited";

// Accepting a missing file lets Exited and Reported be repeated for the same admission without
// failing.
base::Status RemoveIfPresent(platform::FileSystem& fs, std::string_view path) {
  base::Status st = fs.Remove(path);
  if (!st && base::Is(st.error(), base::ErrNotExist())) return base::Ok();
  return st;
}

void Warn(const CommandOutput& out, const std::string& message, std::string human) {
  out.Tell("warning", {{"message", message}}, human, true);
}

}  // namespace

// The id becomes part of a file name. Without '/' or '.' it cannot lead out of the records folder,
// nor can it contain one of the suffixes that Named cuts off.
bool RecordableAdmission(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

base::Error UnrecordableAdmission(std::string_view id) {
  return base::Error(
      "kelvara named a chat's Runner with an admission that cannot be recorded: " + base::Quote(id));
}

base::Result<std::string> RunnerRecords::Path(std::string_view admission,
                                              std::string_view suffix) const {
  if (!RecordableAdmission(admission)) return base::Unexpected(UnrecordableAdmission(admission));
  return base::filepath::Join({dir_, std::string(admission) + std::string(suffix)});
}

base::Status WriteRecord(platform::FileSystem& fs, std::string_view path, std::string_view text) {
  // The text goes to a neighbouring name first, so a failed write leaves the existing record as it
  // was. A leftover "abc.running.tmp" ends with neither suffix, so Named passes over it.
  const std::string tmp = std::string(path) + ".tmp";
  KV_RETURN_IF_ERROR(fs.WriteFile(tmp, text, 0600));
  return fs.Rename(tmp, path);
}

base::Status RunnerRecords::Running(std::string_view admission, int pid) const {
  KV_ASSIGN_OR_RETURN(const std::string path, Path(admission, kRunningSuffix));
  return WriteRecord(*fs_, path, std::to_string(pid));
}

base::Status RunnerRecords::Exited(std::string_view admission) const {
  KV_ASSIGN_OR_RETURN(const std::string exited, Path(admission, kExitedSuffix));
  // The exit is written before the running record goes. A stop between the two steps leaves both
  // files, and RetireLeftRunning then completes the removal; in the reverse order the exit could
  // be lost.
  KV_RETURN_IF_ERROR(WriteRecord(*fs_, exited, ""));
  KV_ASSIGN_OR_RETURN(const std::string running, Path(admission, kRunningSuffix));
  return RemoveIfPresent(*fs_, running);
}

base::Status RunnerRecords::Reported(std::string_view admission) const {
  KV_ASSIGN_OR_RETURN(const std::string exited, Path(admission, kExitedSuffix));
  return RemoveIfPresent(*fs_, exited);
}

base::Result<std::map<std::string, std::string>> RunnerRecords::Named(std::string_view suffix) const {
  KV_ASSIGN_OR_RETURN(const std::vector<platform::DirEntry> entries, fs_->ReadDir(dir_));
  std::map<std::string, std::string> named;
  for (const platform::DirEntry& entry : entries) {
    const std::string_view name = entry.name;
    if (!name.ends_with(suffix)) continue;
    // "abc.exited" has 10 characters and the suffix 7, which leaves "abc". A file named just
    // ".exited" leaves an empty id and is skipped below, like other names that are no valid
    // admission.
    const std::string_view admission = name.substr(0, name.size() - suffix.size());
    if (!RecordableAdmission(admission)) continue;
    KV_ASSIGN_OR_RETURN(std::string content, fs_->ReadFile(base::filepath::Join({dir_, name})));
    named.emplace(std::string(admission), std::move(content));
  }
  return named;
}

base::Result<std::vector<std::string>> RunnerRecords::PendingExits() const {
  KV_ASSIGN_OR_RETURN(const auto named, Named(kExitedSuffix));
  std::vector<std::string> admissions;
  for (const auto& [admission, content] : named) admissions.push_back(admission);
  return admissions;
}

base::Result<std::map<std::string, int>> RunnerRecords::LeftRunning() const {
  KV_ASSIGN_OR_RETURN(const auto named, Named(kRunningSuffix));
  std::map<std::string, int> pids;
  for (const auto& [admission, content] : named) {
    auto pid = base::ParseInt(base::TrimSpace(content), 10, 32);
    // The 32-bit limit keeps the cast to int in range. "4242" gives 4242 and "-5" gives 0; the
    // admission stays in the map either way, so RetireLeftRunning still retires it.
    pids[admission] = pid && *pid > 0 ? static_cast<int>(*pid) : 0;
  }
  return pids;
}

base::Status RunnerRecords::RetireLeftRunning() const {
  KV_ASSIGN_OR_RETURN(const auto left, LeftRunning());
  // The pid is not consulted, so each running record counts as exited. Call this before the
  // current command records runners of its own, or they are retired too. A failure ends the loop,
  // and a repeated call goes on with the records still marked running.
  for (const auto& [admission, pid] : left) KV_RETURN_IF_ERROR(Exited(admission));
  return base::Ok();
}

base::Result<RunnerRecords> FolderRunnerRecordsIn(std::string_view data_dir,
                                                  std::string_view served_folder,
                                                  platform::FileSystem& fs) {
  // 16 hex digits are the first 8 bytes of the hash. The path is hashed as given, so "/srv/a" and
  // "/srv/a/" get different record folders.
  const std::string key = base::Sha256Hex(served_folder).substr(0, 16);
  std::string dir = base::filepath::Join({data_dir, "runner", "folders", key});
  if (base::Status st = fs.MkdirAll(dir, 0700); !st) {
    return base::Unexpected(base::Wrap(st.error(), "create the folder's Runner records"));
  }
  return RunnerRecords(std::move(dir), fs);
}

base::Result<RunnerRecords> FolderRunnerRecords(std::string_view served_folder) {
  KV_ASSIGN_OR_RETURN(const std::string data_dir, paths::Environment(paths::kProduction).DataDir());
  return FolderRunnerRecordsIn(data_dir, served_folder);
}

void ReportExits(const base::Context& ctx, std::string_view device_id, std::string_view project_id,
                 const RunnerRecords& records, const CommandOutput& out,
                 const device::Client& client) {
  auto pending = records.PendingExits();
  if (!pending) {
    const std::string& text = pending.error().Text();
    Warn(out, text, fmt::format("Could not read this folder's Runner records: {}\n", text));
    return;
  }
  const std::string path = RunnerExitsPath(device_id, project_id);
  for (const std::string& admission : *pending) {
    auto answer = client.Post(ctx, path, RunnerExitReport{.runner_admission_id = admission});
    // Leaving without touching the record keeps this exit and the ones after it pending for the
    // next pass.
    if (!answer || RunnerExitRetryLater(answer->status_code)) return;
    // A refusal is only warned about and falls through to Reported, since otherwise the same exit
    // would be sent and refused on each pass.
    if (answer->status_code != 200) {
      const std::string message = "kelvara did not take a chat Runner's exit: " +
                                  device::Refusal(answer->status_code, answer->body);
      Warn(out, message, message + "\n");
    }
    // The record is removed only after the answer, so a stop in between can send an exit twice but
    // does not lose it. If the removal fails, the exit stays pending and the loop goes on.
    if (base::Status st = records.Reported(admission); !st) {
      const std::string& text = st.error().Text();
      Warn(out, text, fmt::format("Could not update this folder's Runner records: {}\n", text));
    }
  }
}

}  // namespace kelvara::cmd
