/*
 * Validates path text and derives folder names without touching the disk. RequiredAbsolutePath
 * hands back either a cleaned absolute path or a ready refusal. RepositoryName reduces a remote
 * URL to its last segment and ends with IsSingleSegment, so its result is either empty or a single
 * folder name to join under a root.
 */
#include <string>

#include "base/filepath.h"
#include "base/unicode.h"
#include "base/url.h"
#include "runnertool/projectops/internal.h"

namespace kelvara::projectops {

namespace {

std::string_view WithoutTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::variant<std::string, runnerproto::OperationResult> RequiredAbsolutePath(std::string_view path,
                                                                             std::string_view label) {
  const std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return Refusal(std::string(label) + " is required", "path_required");
  if (path.find('\0') != std::string_view::npos) {
    return Refusal(std::string(label) + " contains invalid NUL byte", "invalid_path");
  }
  std::string cleaned = base::filepath::Clean(trimmed);
  if (!base::filepath::IsAbs(cleaned)) {
    return Refusal(std::string(label) + " must be absolute: " + std::string(path), "path_escape");
  }
  return cleaned;
}

bool IsSingleSegment(std::string_view name) {
  // The explicit length 3 keeps the NUL in the search set; without it the literal would end before
  // that character.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) ==
                                                                std::string_view::npos;
}

std::string RepositoryName(std::string_view url) {
  const std::string_view trimmed = WithoutTrailingSlashes(base::TrimSpace(url));
  std::string path;
  base::Result<base::URL> parsed = base::ParseURL(trimmed);
  if (parsed && !parsed->scheme.empty() && !parsed->host.empty()) {
    path = std::string(WithoutTrailingSlashes(parsed->path));
  } else {
    // Without both scheme and host the text is read as host:path, so host:team/app.git leaves
    // team/app.git and the name app.
    const std::size_t colon = trimmed.rfind(':');
    path = std::string(colon == std::string_view::npos ? trimmed : trimmed.substr(colon + 1));
  }
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (name.size() >= 4 && name.ends_with(".git")) name.resize(name.size() - 4);
  // A last segment of just .git has shrunk to nothing by now, and CloneTarget refuses the empty
  // name.
  return IsSingleSegment(name) ? name : "";
}

}  // namespace kelvara::projectops
