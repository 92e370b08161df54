// The process environment as one owned, locked object.
//
// Variables change at run time (certificate paths, GIT_CONFIG_GLOBAL) while
// other threads start children, and setenv(3) is not safe then. So the
// program's environment lives here: ProcessEnvironment() is a snapshot of
// environ taken when the program starts, every read and change goes
// through it, and children get their environment from List(). The C
// library's environ is never changed after start; a C library that calls
// getenv() sees the start-time values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace kelvara::platform {

// An ordered list of NAME=value entries with Go's os semantics: the first
// entry of a name wins and later duplicates are dropped, Set replaces the
// value in place (keeping its position) or appends, entries without "=" are
// kept and listed but never found. Safe for concurrent use; mu_ guards all.
class Environment {
 public:
  Environment() = default;
  explicit Environment(const std::vector<std::string>& entries);
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // The value, or "" when unset (Go's os.Getenv).
  std::string Get(std::string_view name) const;
  // The value, or nullopt when unset: unset is not the same as empty (Go's
  // os.LookupEnv).
  std::optional<std::string> Lookup(std::string_view name) const;
  // Fails with "setenv: invalid argument" for an empty name, or a name
  // holding "=" or NUL, or a value holding NUL.
  base::Status Set(std::string_view name, std::string_view value);
  // Removing an unset name succeeds.
  void Unset(std::string_view name);
  // Every entry, in order (Go's os.Environ).
  std::vector<std::string> List() const;

 private:
  mutable base::Mutex mu_;
  // Removed entries leave "" behind so positions in index_ stay valid.
  std::vector<std::string> entries_ KV_GUARDED_BY(mu_);
  std::unordered_map<std::string, std::size_t> index_ KV_GUARDED_BY(mu_);
};

// The program's environment, snapshot of environ at start. Lives for the
// whole program.
Environment& ProcessEnvironment();

}  // namespace kelvara::platform
