/*
 * Finds the system configuration and builds one record from it. Load walks the candidate paths
 * that NewSystemConfigLoader fixed and settles on the first where the file or its overlay can be
 * read; an invalid file ends the load with an error, and later candidates are not tried.
 * ExplicitValues carries the few values whose written zero or false must outlive ApplyDefaults:
 * DecodeLayer fills it, Overlay merges it across the layers, and Restore puts it back before
 * Validate.
 */
#include "config/loader.h"

#include "base/expand.h"
#include "base/filepath.h"
#include "base/unicode.h"
#include "config/yaml_layer.h"
#include "paths/environment.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace kelvara::config {
namespace {

constexpr std::string_view kFileName = "kelvara-server.yaml";

// The data environment's file, else the production one (both need the home
// folder).
std::optional<std::string> EnvironmentFile() {
  if (base::Result<paths::Environment> env = paths::Resolve()) {
    if (base::Result<std::string> file = env->SystemConfigFile()) return *file;
  }
  if (base::Result<std::string> file =
          paths::Environment(paths::kProduction).SystemConfigFile()) {
    return *file;
  }
  return std::nullopt;
}

// Far above any real configuration.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// The file's text; nullopt when it cannot be read (missing, a folder,
// refused). The working folder may be a served project, so only a regular
// file of at most 1 MiB is read: a FIFO there must not hang start-up, nor a
// link to /dev/zero exhaust memory. Anything else is an invalid file.
base::Result<std::optional<std::string>> ReadConfigFile(const std::string& path) {
  // Non-blocking, since opening a FIFO for reading would otherwise wait for a writer. The type is
  // then taken from the open handle, so it belongs to the very file that is read.
  auto file = platform::DefaultFileSystem().OpenFile(path, platform::kReadOnly | platform::kNonBlock, 0);
  if (!file) return std::nullopt;
  base::Result<platform::FileInfo> info = (*file)->Stat();
  if (!info || info->IsDir()) return std::nullopt;
  if (!info->IsRegular()) return base::Unexpected("not a regular file");
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    base::Result<std::size_t> n = (*file)->Read(buf);
    if (!n) return std::nullopt;
    // An empty file gives an empty text, not nullopt, so Load still counts it as found.
    if (*n == 0) return text;
    // Counts the bytes really read, not a size from Stat, and checks before the append: 1048576
    // bytes pass, one more is refused.
    if (text.size() + *n > kMaxFileBytes) return base::Unexpected("larger than 1 MiB");
    text.append(buf, *n);
  }
}

std::string ExpandEnvironment(std::string_view text) {
  const platform::Environment& env = platform::ProcessEnvironment();
  // Works on the raw text before YAML parsing, so a variable may supply a key as well as a value.
  return base::Expand(text, [&env](std::string_view name) { return env.Get(name); });
}

// Puts written values back over the defaults: a written idle time-out of 0 stays 0 and does not
// end as 600.
void Restore(const ExplicitValues& written, SystemConfig& config) {
  if (written.acp_idle_timeout) config.acp.idle_timeout = *written.acp_idle_timeout;
  if (written.latency_enabled) {
    config.latency_diagnostics.enabled = *written.latency_enabled;
  }
  if (written.latency_sentry_sample_rate) {
    config.latency_diagnostics.sentry_sample_rate = *written.latency_sentry_sample_rate;
  }
}

// The later layer wins only where it wrote something: an idle time-out of 300 in the file stays
// when the overlay is silent and becomes 0 when the overlay writes 0.
void Overlay(const ExplicitValues& layer, ExplicitValues& all) {
  if (layer.acp_idle_timeout) all.acp_idle_timeout = layer.acp_idle_timeout;
  if (layer.latency_enabled) all.latency_enabled = layer.latency_enabled;
  if (layer.latency_sentry_sample_rate) {
    all.latency_sentry_sample_rate = layer.latency_sentry_sample_rate;
  }
}

base::Error Invalid(const std::string& path, const base::Error& cause) {
  return base::Wrap(cause, "invalid config at " + path);
}

}  // namespace

std::optional<std::string> OverlayPath(std::string_view path) {
  std::string_view trimmed = base::TrimSpace(path);
  constexpr std::string_view kYaml = ".yaml";
  if (!trimmed.ends_with(kYaml)) return std::nullopt;
  trimmed.remove_suffix(kYaml.size());
  return std::string(trimmed) + ".local.yaml";
}

base::Result<SystemConfig> ConfigLoader::Load() const {
  for (const std::string& path : search_paths_) {
    base::Result<std::optional<std::string>> read = ReadConfigFile(path);
    if (!read) return base::Unexpected(Invalid(path, read.error()));
    std::optional<std::string> file = std::move(*read);
    std::optional<std::string> overlay_path = OverlayPath(path);
    std::optional<std::string> overlay;
    if (overlay_path) {
      read = ReadConfigFile(*overlay_path);
      if (!read) return base::Unexpected(Invalid(*overlay_path, read.error()));
      overlay = std::move(*read);
    }
    if (!file && !overlay) continue;

    SystemConfig config;
    ExplicitValues written;
    // The file comes first, as the overlay is decoded over the same record. The path pointer is
    // null only when there is no overlay text, and such a layer is skipped before its path is
    // used.
    const std::pair<const std::string*, const std::optional<std::string>*> layers[] = {
        {&path, &file}, {overlay_path ? &*overlay_path : nullptr, &overlay}};
    for (const auto& [layer_path, text] : layers) {
      // An empty layer is not decoded, yet it has already made this candidate the chosen one.
      if (!text->has_value() || (*text)->empty()) continue;
      ExplicitValues layer_written;
      base::Status decoded =
          DecodeLayer(ExpandEnvironment(**text), config, layer_written);
      if (!decoded) return base::Unexpected(Invalid(*layer_path, decoded.error()));
      Overlay(layer_written, written);
    }
    ApplyDefaults(config);
    Restore(written, config);
    // Runs on the restored values, so a written rate of 1.5 is judged as written. The error names
    // the candidate even when the overlay supplied the value.
    if (base::Status valid = Validate(config); !valid) {
      return base::Unexpected(Invalid(path, valid.error()));
    }
    return config;
  }
  return Defaults();
}

ConfigLoader NewSystemConfigLoader() {
  std::vector<std::string> paths;
  paths.push_back("./" + std::string(kFileName));
  if (std::optional<std::string> file = EnvironmentFile()) paths.push_back(*file);
  if (base::Result<std::string> exe = platform::ExecutablePath()) {
    paths.push_back(base::filepath::Join({base::filepath::Dir(*exe), kFileName}));
  }
  paths.push_back("/etc/kelvara/" + std::string(kFileName));
  return ConfigLoader(std::move(paths));
}

}  // namespace kelvara::config
