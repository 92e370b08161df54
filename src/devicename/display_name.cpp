/*
 * Picks a name for the machine by trying sources in order and taking the first that gives a
 * non-empty one, with the host name as the last resort. The sources come in as functions, so the
 * choice itself does not touch the system; ThisMachineName plugs in the real ones. Only the host
 * name loses a network suffix. A separate function runs a child program and collects its output.
 */
#include "devicename/display_name.h"

#include <memory>

#include "base/unicode.h"
#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/fd.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/user_dirs.h"

namespace kelvara::devicename {
namespace {

// bufio.Scanner's default limit: a longer line stops the scan.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::string_view kPrettyKey = "PRETTY_HOSTNAME=";
constexpr std::string_view kSuffixes[] = {".local", ".lan", ".home", ".localdomain", ".internal"};

// Folds only the ASCII letters of `s`, so `suffix` must be in lower case, as in kSuffixes.
bool EndsWithFold(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  std::string_view tail = s.substr(s.size() - suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Removes whole runs of either quote character from both ends; they need not match or pair up.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string PrettyHostnameFromMachineInfo(std::string_view text) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() >= kMaxLine) return "";
    // Moves on before the `continue` below, which would otherwise see the same line forever.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::string_view trimmed = base::TrimSpace(line);
    if (!trimmed.starts_with(kPrettyKey)) continue;
    // The first key line decides even when its value is empty. The inner trim brings the quotes to
    // the ends; the outer one removes blanks that stood inside them.
    return std::string(base::TrimSpace(TrimQuotes(base::TrimSpace(trimmed.substr(kPrettyKey.size())))));
  }
  return "";
}

std::string StripNetworkSuffix(std::string_view name) {
  std::string_view trimmed = base::TrimSpace(name);
  // No suffix here ends with another, so their order does not change the result. Returning at the
  // first match turns "box.lan.local" into "box.lan".
  for (std::string_view suffix : kSuffixes) {
    if (EndsWithFold(trimmed, suffix)) return std::string(trimmed.substr(0, trimmed.size() - suffix.size()));
  }
  return std::string(trimmed);
}

std::string Resolve(std::string_view goos, const CommandRunner& run_command, const FileReader& read_file,
                    const HostnameReader& hostname, std::string_view machine_info_path) {
  if (goos == "linux" && read_file) {
    if (base::Result<std::string> info = read_file(machine_info_path)) {
      if (std::string pretty = PrettyHostnameFromMachineInfo(*info); !pretty.empty()) return pretty;
    }
  }
  if (goos == "darwin" && run_command) {
    for (const char* key : {"ComputerName", "LocalHostName"}) {
      if (base::Result<std::string> out = run_command("scutil", {"--get", key})) {
        if (std::string_view name = base::TrimSpace(*out); !name.empty()) return std::string(name);
      }
    }
  }
  if (!hostname) return "";
  base::Result<std::string> host = hostname();
  if (!host) return "";
  return StripNetworkSuffix(*host);
}

std::string ThisMachineName() {
  // The command runner may be null because the linux branch does not use it.
  return Resolve(
      "linux", nullptr,
      [](std::string_view path) { return platform::DefaultFileSystem().ReadFile(path); },
      [] { return platform::Hostname(); });
}

base::Result<std::string> RunCommand(std::string_view program, const std::vector<std::string>& args,
                                     const std::vector<std::string>& env) {
  // The first PATH entry counts; without one the list stays empty.
  std::string path_list;
  for (const std::string& entry : env) {
    if (entry.starts_with("PATH=")) {
      path_list = entry.substr(5);
      break;
    }
  }
  KV_ASSIGN_OR_RETURN(std::string path, platform::LookPathIn(program, path_list));
  platform::SpawnOptions options;
  options.path = path;
  options.argv = {std::string(program)};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = env;
  options.in = platform::Stdio::Null();
  options.out = platform::Stdio::Piped();
  options.err = platform::Stdio::Null();
  KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::Process> child, platform::Process::Spawn(options));
  // Reads to the end before waiting, since a child blocked on a full pipe would never exit. The
  // wait comes before the error checks so that it happens even after a failed read.
  base::Result<std::string> out = platform::ReadToEnd(child->Stdout().Get());
  base::Result<platform::ExitStatus> status = child->Wait(base::Context::Background());
  if (!out) return base::Unexpected(out.error());
  if (!status) return base::Unexpected(status.error());
  if (!status->Success()) return base::Unexpected(base::Error(status->String()));
  return out;
}

}  // namespace kelvara::devicename
