// Per-user folders and program search as Go's os and os/exec find them on
// Unix, read from the program's Environment (environment.h).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/environment.h"

namespace kelvara::platform {

// $HOME; "$HOME is not defined" when it is empty. There is no fallback to
// the password database (Go has none either).
base::Result<std::string> UserHomeDir(const Environment& env = ProcessEnvironment());

// $XDG_CONFIG_HOME when set, else $HOME/.config. Go's errors: "path in
// $XDG_CONFIG_HOME is relative", "neither $XDG_CONFIG_HOME nor $HOME are
// defined".
base::Result<std::string> UserConfigDir(const Environment& env = ProcessEnvironment());

// $XDG_CACHE_HOME when set, else $HOME/.cache, with the same errors for
// XDG_CACHE_HOME.
base::Result<std::string> UserCacheDir(const Environment& env = ProcessEnvironment());

// Detail of Go's *exec.Error: `exec: "<name>": <cause>`.
struct ExecError {
  std::string name;
};

// "executable file not found in $PATH"; LookPath's not-found error wraps it.
const base::Error& ErrExecNotFound();

// Go's exec.LookPath with POSIX rules, searching `path_list` (a PATH value).
// A name holding "/" is checked as it is; otherwise each absolute element of
// the list is tried in order. Empty and relative elements are skipped: the
// current folder is never searched. A candidate must be a file (not a
// folder) that this process may execute. Errors read `exec: "git":
// executable file not found in $PATH` (wrapping ErrExecNotFound()) or, for
// a name with a slash, `exec: "./x": stat ./x: no such file or directory`.
base::Result<std::string> LookPathIn(std::string_view name, std::string_view path_list);
// LookPathIn with $PATH of `env`.
base::Result<std::string> LookPath(std::string_view name,
                                   const Environment& env = ProcessEnvironment());

}  // namespace kelvara::platform
