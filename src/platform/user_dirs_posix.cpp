/*
 * Answers where a user's home, config and cache folders are from environment variables alone, and
 * finds a program by testing candidates on disk. The two XDG folders share one routine that
 * differs only in variable and suffix. The program search builds candidate paths and passes each
 * to a single check, whose empty result means "can be run". Failures come back as error values.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/quote.h"
#include "base/filepath.h"
#include "platform/user_dirs.h"

namespace kelvara::platform {
namespace {

base::Result<std::string> XdgDir(const Environment& env, const char* var, const char* home_suffix) {
  std::string dir = env.Get(var);
  if (dir.empty()) {
    dir = env.Get("HOME");
    if (dir.empty()) {
      return base::Unexpected(std::string("neither $") + var + " nor $HOME are defined");
    }
    return dir + home_suffix;
  }
  if (dir[0] != '/') return base::Unexpected(std::string("path in $") + var + " is relative");
  return dir;
}

// Builds the text before `cause` is moved into the wrapped list, so the cause stays both readable
// and matchable.
base::Error ExecErrorOf(std::string_view name, base::Error cause) {
  std::string text = "exec: " + base::Quote(name) + ": " + cause.Text();
  return base::Error::WithDetail(std::move(text), ExecError{std::string(name)}, {std::move(cause)});
}

// Go's findExecutable: a file, not a folder, that eaccess allows to run.
std::optional<base::Error> FindExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return base::PathErrnoError("stat", file, errno);
  if (S_ISDIR(st.st_mode)) return base::ErrnoError(EISDIR);
  if (::eaccess(file.c_str(), X_OK) == 0) return std::nullopt;
  const int err = errno;
  // Other codes, such as EACCES, are a real refusal. ENOSYS and EPERM mean the call itself was
  // blocked, so the mode decides: 0744 & 0111 is 0100 and passes, 0644 gives 0 and fails.
  if (err != ENOSYS && err != EPERM) return base::ErrnoError(err);
  // Seccomp-filtered containers: decide by the permission bits.
  if (st.st_mode & 0111) return std::nullopt;
  return base::ErrPermission();
}

}  // namespace

base::Result<std::string> UserHomeDir(const Environment& env) {
  std::string home = env.Get("HOME");
  if (home.empty()) return base::Unexpected("$HOME is not defined");
  return home;
}

base::Result<std::string> UserConfigDir(const Environment& env) {
  return XdgDir(env, "XDG_CONFIG_HOME", "/.config");
}

base::Result<std::string> UserCacheDir(const Environment& env) {
  return XdgDir(env, "XDG_CACHE_HOME", "/.cache");
}

const base::Error& ErrExecNotFound() {
  static const base::Error* e = new base::Error("executable file not found in $PATH");
  return *e;
}

base::Result<std::string> LookPathIn(std::string_view name, std::string_view path_list) {
  if (name.find('/') != std::string_view::npos) {
    const std::string file(name);
    if (auto err = FindExecutable(file)) return base::Unexpected(ExecErrorOf(name, *err));
    return file;
  }
  std::size_t start = 0;
  // `<=` lets an empty list or a trailing ':' yield one last empty element, which is skipped.
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    const std::string_view dir = path_list.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = base::filepath::Clean(std::string(dir) + "/" + std::string(name));
    // The reason for a rejected candidate is dropped and the search goes on.
    if (!FindExecutable(candidate)) return candidate;
  }
  return base::Unexpected(ExecErrorOf(name, ErrExecNotFound()));
}

base::Result<std::string> LookPath(std::string_view name, const Environment& env) {
  return LookPathIn(name, env.Get("PATH"));
}

}  // namespace kelvara::platform
