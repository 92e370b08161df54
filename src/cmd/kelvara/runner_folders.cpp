/*
 * Fetches the folders the server has for this device and prints them as one JSON event or as a
 * padded table. The command parses its words first, then ListFolders goes from the local
 * enrollment and key to a single GET and checks the answer. The rows then take two forms, RowValue
 * for programs and FoldersSentence for people, both read from the same decoded list.
 */
#include "cmd/kelvara/runner_folders.h"

#include <sstream>

#include "base/flag.h"
#include "base/json.h"
#include "base/json_value.h"
#include "cmd/kelvara/command_output.h"
#include "cmd/kelvara/runner_start.h"
#include "device/folder.h"
#include "device/installation_key.h"

namespace kelvara::cmd {

namespace {

// An absent served_by stays in the object as an explicit null, so a reader finds the same keys in
// each row.
base::JsonValue RowValue(const ListedFolder& row) {
  return base::JsonValue(base::JsonValue::Object{
      {"project_id", row.project_id},
      {"workspace_id", row.workspace_id},
      {"path", row.path},
      {"online", row.online},
      {"served_by", row.served_by ? base::JsonValue(*row.served_by) : base::JsonValue(nullptr)}});
}

base::Result<FolderList> ListFolders(const base::Context& ctx, const RunnerFoldersDeps& deps,
                                     std::string_view server) {
  KV_ASSIGN_OR_RETURN(const std::string folder, deps.device_folder());
  // The enrollment is matched against `server` before the key is loaded and the request sent, so a
  // mismatch ends the listing here.
  KV_ASSIGN_OR_RETURN(const device::Enrollment enrollment, EnrollmentFor(folder, server));
  KV_ASSIGN_OR_RETURN(const device::PrivateKey key, device::LoadOrCreateKey(folder));
  const device::Client client = DeviceClientFor(enrollment, key, deps.http);
  KV_ASSIGN_OR_RETURN(const device::DeviceResponse answer,
                      client.Get(ctx, DeviceFoldersPath(enrollment.device_id)));
  if (answer.status_code != 200) return base::Unexpected(ServerFailure(answer.status_code, answer.body));
  auto list = base::Decode<FolderList>(answer.body, base::DecodeMode::kLenient);
  // A lenient decode can succeed on an answer without folders, so presence is checked here: a
  // missing or null list is an error, while [] passes and means that no folder is served.
  if (!list || list->device_id.empty() || !list->folders) {
    return base::Unexpected("kelvara answered with something other than this machine's folders.");
  }
  return *list;
}

}  // namespace

std::string FoldersSentence(const std::vector<ListedFolder>& rows) {
  if (rows.empty()) return "This machine serves no folder yet. Run kelvara runner start in one.\n";
  std::size_t width = 0;
  for (const ListedFolder& row : rows) width = std::max(width, row.path.size());
  std::string text;
  for (const ListedFolder& row : rows) {
    text += row.path;
    // The column is as wide as the longest path in bytes, and the padding
    // counts characters.
    std::size_t chars = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "/é" is 3 bytes but
    // 2 characters. Beside "/abcd" the width is 5, and "/é" gets 3 spaces of padding before the 3
    // that separate the columns.
    for (unsigned char c : row.path) chars += (c & 0xC0) != 0x80;
    text.append(width > chars ? width - chars : 0, ' ');
    text += "   ";
    // Offline is tested first, so it hides whatever served_by says.
    if (!row.online) {
      text += "offline";
    } else if (row.served_by && *row.served_by == "app") {
      text += "served by the kelvara app";
    } else {
      text += "served from a terminal";
    }
    text += "\n";
  }
  return text;
}

RunnerFoldersDeps DefaultRunnerFoldersDeps() {
  return RunnerFoldersDeps{.device_folder = [] { return device::Folder(); }, .http = nullptr};
}

int KelvaraRunnerFoldersExit(const base::Context& ctx, const Words& words, const Stdio& stdio,
                             const RunnerFoldersDeps& deps) {
  base::FlagSet flags("kelvara runner folders");
  std::ostringstream flag_output;
  flags.SetOutput(&flag_output);
  const std::string* server =
      flags.String("server", "", "list them only on a machine enrolled with this kelvara server");
  const bool* json =
      flags.Bool("json", false, "tell what happens as one JSON object a line, for a program to read");
  // Parse fills in what `server` and `json` point to, so both are read only after it.
  const base::Status parsed = flags.Parse(words);
  (void)WriteString(stdio.err, flag_output.str());
  // A stray word such as a folder path also ends with 2, before any request; 1 is for a listing
  // that failed.
  if (!parsed || flags.NArg() != 0) return 2;

  const CommandOutput out(stdio.out, stdio.err, *json);
  auto list = ListFolders(ctx, deps, *server);
  if (!list) return out.Failed(1, list.error());
  base::JsonValue::Array rows;
  for (const ListedFolder& row : *list->folders) rows.push_back(RowValue(row));
  out.Tell("folders", {{"device_id", list->device_id}, {"folders", std::move(rows)}},
           FoldersSentence(*list->folders), false);
  return 0;
}

}  // namespace kelvara::cmd
