// The data environment (KELVARA_ENV) and the folders and files derived from
// it.
//
// Nothing here keeps state: each call reads the process environment and the
// home folder afresh, and nothing creates a folder. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvara::paths {

inline constexpr std::string_view kProduction = "production";
inline constexpr std::string_view kDevelopment = "development";
inline constexpr std::string_view kTest = "test";

// "KELVARA_ENV is not set (expected one of: production, development, test)".
const base::Error& ErrEnvNotSet();
// "KELVARA_ENV has an unrecognized value (expected one of: production,
// development, test)"; every refusal of a name wraps it.
const base::Error& ErrEnvUnrecognized();

// A data environment's name. Any text can be held; the folder functions
// refuse a name other than the three above.
class Environment {
 public:
  Environment() = default;
  explicit Environment(std::string_view name) : name_(name) {}

  const std::string& Name() const { return name_; }

  // The home folder joined with ".kelvara", ".kelvara-dev" or
  // ".kelvara-test". Fails with ErrEnvUnrecognized() followed by ": " and the
  // quoted name, or with "resolve home directory: <cause>".
  base::Result<std::string> DataDir() const;
  // DataDir() joined with "logs".
  base::Result<std::string> LogsDir() const;
  // The direct-model debug log file in LogsDir().
  base::Result<std::string> LLMDebugLogFile() const;
  // DataDir() joined with "kelvara-server.yaml".
  base::Result<std::string> SystemConfigFile() const;

  bool operator==(const Environment&) const = default;

 private:
  std::string name_;
};

// The environment named by KELVARA_ENV, trimmed of surrounding white space
// and compared case-sensitively. Fails with ErrEnvNotSet() when it is unset
// or blank, else with ErrEnvUnrecognized() followed by ": got " and the
// quoted value.
base::Result<Environment> Resolve();

}  // namespace kelvara::paths
