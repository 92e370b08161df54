/*
 * Decides which shell a terminal runs, with which arguments and in which environment. The shell is
 * found by trying sources in a fixed order until one is usable, with a fixed path at the end. The
 * environment is built as one list in which position is priority, and ChildEnvironment settles
 * repeated names at the end. Apart from CurrentLoginShell, which reads the password file and the
 * user id, the functions here work from their arguments and the helpers passed in.
 */
#include "runnertool/terminalops/launch.h"

#include <utility>

#include "base/filepath.h"
#include "base/unicode.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "processrun/child_environment.h"

namespace kelvara::terminalops {
namespace {

constexpr std::size_t kMaxPasswdLine = 64 * 1024;

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Go's filepath.Join on Windows for these fixed tails.
std::string WindowsJoin(std::string_view dir, std::string_view tail) {
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.remove_suffix(1);
  return std::string(dir) + "\\" + std::string(tail);
}

std::string WindowsShell(const std::function<std::string(std::string_view)>& getenv, const LookFunc& look,
                         const StatFunc& stat) {
  if (std::string comspec = Trimmed(getenv("COMSPEC")); !comspec.empty()) {
    // An absolute path is taken without asking stat. Other values need a successful lookup; if
    // that fails, the search goes on with the system directories.
    if (IsWindowsAbsolutePath(comspec)) return comspec;
    if (look) {
      if (auto found = look(comspec)) return *found;
    }
  }
  for (std::string_view name : {"SystemRoot", "WINDIR"}) {
    std::string root = Trimmed(getenv(name));
    // Without stat a candidate could not be confirmed, so both directories are passed over.
    if (root.empty() || !stat) continue;
    std::string candidate = WindowsJoin(root, "System32\\cmd.exe");
    if (stat(candidate)) return candidate;
  }
  if (look) {
    if (auto found = look("cmd.exe")) return *found;
  }
  return "C:\\Windows\\System32\\cmd.exe";
}

}  // namespace

bool IsWindowsAbsolutePath(std::string_view path) {
  // The size check must come first, as it makes reading path[2] valid. "C:cmd.exe" is not
  // absolute, because no separator follows the colon.
  if (path.size() > 2 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) return true;
  return path.starts_with("\\\\");
}

bool AcceptsSessions(std::string_view shell) {
  if (base::TrimSpace(shell).empty()) return false;
  // Only the last element counts: "/sbin/nologin" is refused, while "/bin/falsehood" is accepted.
  const std::string last = base::filepath::Base(shell);
  return last != "nologin" && last != "false";
}

std::string GetDefaultShellForPlatform(std::string_view goos,
                                       const std::function<std::string(std::string_view)>& getenv,
                                       const std::function<std::string()>& login_shell, const LookFunc& look,
                                       const StatFunc& stat) {
  if (goos == "windows") return WindowsShell(getenv, look, stat);
  // Trimmed before the check, so the returned path carries no surrounding spaces. An unset or
  // blank SHELL falls through to the login shell.
  if (std::string shell = Trimmed(getenv("SHELL")); AcceptsSessions(shell)) return shell;
  if (login_shell) {
    if (std::string shell = Trimmed(login_shell()); AcceptsSessions(shell)) return shell;
  }
  if (look) {
    if (auto found = look("bash")) return *found;
  }
  return "/bin/sh";
}

std::vector<std::string> TerminalShellArgs(std::string_view goos, std::string_view shell) {
  // The match is exact: "/usr/bin/sh" still gets "-l".
  if (goos == "windows" || shell == "/bin/sh") return {};
  return {"-l"};
}

std::string LoginShellFromPasswd(std::string_view passwd, int uid) {
  const std::string id = std::to_string(uid);
  while (!passwd.empty()) {
    const std::size_t nl = passwd.find('\n');
    std::string_view line = passwd.substr(0, nl);
    // A line of 65536 bytes or more ends the whole search, even if a matching line follows.
    if (line.size() >= kMaxPasswdLine) return "";
    // The rest is advanced before the line is examined, so a line that is skipped cannot be met
    // again. A last line without a newline leaves nothing.
    passwd = nl == std::string_view::npos ? std::string_view() : passwd.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view> fields;
    // Empty fields are kept, because they count towards the seven: "me:x:7:7::/h:/bin/ksh" has an
    // empty fifth field and still matches.
    for (std::size_t start = 0;;) {
      const std::size_t colon = line.find(':', start);
      fields.push_back(line.substr(start, colon == std::string_view::npos ? colon : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    // The id is compared as text, so "07" does not match user 7.
    if (fields.size() == 7 && fields[2] == id) return std::string(fields[6]);
  }
  return "";
}

std::string CurrentLoginShell() {
  auto content = platform::DefaultFileSystem().ReadFile("/etc/passwd");
  if (!content) return "";
  return LoginShellFromPasswd(*content, platform::UserID());
}

bool LocaleConfigured(const std::vector<std::string>& base, const std::map<std::string, std::string>& request) {
  // std::less<> lets find below take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> values;
  for (const std::string& entry : base) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    values[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Applied after the base entries, so an empty LC_ALL in the request hides a value set in the
  // base.
  for (const auto& [name, value] : request) values[Trimmed(name)] = value;
  for (std::string_view name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    auto it = values.find(name);
    if (it != values.end() && !it->second.empty()) return true;
  }
  return false;
}

std::string Utf8Locale(std::string_view goos) { return goos == "darwin" ? "en_US.UTF-8" : "C.UTF-8"; }

std::vector<std::string> BuildTerminalEnv(const std::vector<std::string>& base, std::string_view goos,
                                          std::string_view shell,
                                          const std::map<std::string, std::string>& request,
                                          std::string_view workspace_id, std::string_view session_id,
                                          std::string_view chat_id) {
  std::vector<std::string> env = base;
  if (goos != "windows") {
    env.push_back("TERM=xterm-256color");
    env.push_back("COLORTERM=truecolor");
    env.push_back("SHELL=" + std::string(shell));
    // An empty "LANG=" in the base does not count as a locale, so the LANG added here replaces it.
    if (!LocaleConfigured(base, request)) env.push_back("LANG=" + Utf8Locale(goos));
  }
  env.push_back("KELVARA_TERMINAL=1");
  const std::pair<std::string_view, std::string_view> ids[] = {
      {"KELVARA_WORKSPACE_ID", workspace_id}, {"KELVARA_SESSION_ID", session_id}, {"KELVARA_CHAT_ID", chat_id}};
  for (const auto& [name, value] : ids) {
    // Trimming only decides whether the id is blank; the value itself is passed on unchanged.
    if (!base::TrimSpace(value).empty()) env.push_back(std::string(name) + "=" + std::string(value));
  }
  // Added last so that the request wins over the values above, for example TERM=dumb over
  // xterm-256color.
  for (const auto& [name, value] : request) {
    std::string key = Trimmed(name);
    if (key.empty()) continue;
    env.push_back(key + "=" + value);
  }
  return processrun::ChildEnvironment(env);
}

}  // namespace kelvara::terminalops
