// What a new terminal starts: the shell, its arguments and its
// environment. Pure functions of their inputs, so the rules of both
// platforms are tested here; `goos` names the platform ("windows", "linux",
// "darwin", ...).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvara::terminalops {

// A search-path lookup of a program; a stat telling whether a path exists.
using LookFunc = std::function<base::Result<std::string>(std::string_view name)>;
using StatFunc = std::function<base::Status(std::string_view path)>;

// The shell for the platform. Windows: COMSPEC (taken unchecked when
// absolute, else looked up), SystemRoot or WINDIR with System32\cmd.exe
// when it exists, cmd.exe on the search path, C:\Windows\System32\cmd.exe.
// Elsewhere: SHELL, the login shell, bash on the search path, "/bin/sh";
// the first two only when they accept sessions. `login_shell`, `look` and
// `stat` may be empty. Never fails.
std::string GetDefaultShellForPlatform(std::string_view goos,
                                       const std::function<std::string(std::string_view)>& getenv,
                                       const std::function<std::string()>& login_shell, const LookFunc& look,
                                       const StatFunc& stat);

// False for a blank path and a path whose last element is "nologin" or
// "false".
bool AcceptsSessions(std::string_view shell);

// None on Windows and for exactly "/bin/sh"; else {"-l"}.
std::vector<std::string> TerminalShellArgs(std::string_view goos, std::string_view shell);

// Longer than two characters with ':' second and '\' or '/' third, or
// beginning with two backslashes.
bool IsWindowsAbsolutePath(std::string_view path);

// The seventh field of the first line of `passwd` that has exactly seven
// ":"-separated fields and `uid` (decimal) as its third; "" when none. A
// line longer than 64 KiB ends the search, as it would end a line scanner.
std::string LoginShellFromPasswd(std::string_view passwd, int uid);
// The current user's login shell from "/etc/passwd", "" when unknown.
std::string CurrentLoginShell();

// True when LC_ALL, LC_CTYPE or LANG has a non-empty value in the base
// entries overlaid by the request's variables (names trimmed).
bool LocaleConfigured(const std::vector<std::string>& base, const std::map<std::string, std::string>& request);
// "en_US.UTF-8" on "darwin", else "C.UTF-8".
std::string Utf8Locale(std::string_view goos);

// The shell's environment: the base list; outside Windows TERM, COLORTERM,
// SHELL and (unless a locale is set) LANG; KELVARA_TERMINAL=1; the
// non-blank workspace, session and chat ids; the request's variables
// (blank names skipped); all through ChildEnvironment, so a later name
// replaces an earlier one in its place and private variables never pass.
std::vector<std::string> BuildTerminalEnv(const std::vector<std::string>& base, std::string_view goos,
                                          std::string_view shell,
                                          const std::map<std::string, std::string>& request,
                                          std::string_view workspace_id, std::string_view session_id,
                                          std::string_view chat_id);

}  // namespace kelvara::terminalops
