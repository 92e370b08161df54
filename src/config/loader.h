// Finding, layering and checking the system configuration file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/system_config.h"

namespace kelvara::config {

// Reads "kelvara-server.yaml" from the first of its candidate places that
// holds it or its ".local.yaml" overlay. Holds only the candidate paths,
// fixed when it is made; each Load reads the files and the environment
// afresh. Thread-safe.
//
// The first candidate is relative to the working folder, which may be a
// project the runner serves: a file there replaces the user's own
// configuration (limits and time-outs only; no key grants a right).
class ConfigLoader {
 public:
  explicit ConfigLoader(std::vector<std::string> search_paths)
      : search_paths_(std::move(search_paths)) {}

  const std::vector<std::string>& SearchPaths() const { return search_paths_; }

  // The configuration of the first candidate whose file or overlay can be
  // read: the file, then the overlay, each expanded against the environment
  // and decoded over the one record, then defaults, then validation. With no
  // readable candidate, Defaults(). Fails with "invalid config at <path>:
  // <cause>" (the layer's own path for a decoding error or for a file that
  // is not a regular file of at most 1 MiB, the candidate's path for a
  // validation error); it never falls back to the defaults by itself.
  base::Result<SystemConfig> Load() const;

  // A fresh record holding every default.
  SystemConfig Defaults() const { return DefaultSystemConfig(); }

 private:
  std::vector<std::string> search_paths_;
};

// A loader with the candidates in this order: "./kelvara-server.yaml"; the
// file of the data environment (the production one when KELVARA_ENV does not
// resolve; left out without a home folder); "kelvara-server.yaml" beside the
// running executable (left out when it cannot be found);
// "/etc/kelvara/kelvara-server.yaml".
ConfigLoader NewSystemConfigLoader();

// The overlay of a candidate: the trimmed path with its ".yaml" ending
// replaced by ".local.yaml"; none for a path without that ending.
std::optional<std::string> OverlayPath(std::string_view path);

}  // namespace kelvara::config
