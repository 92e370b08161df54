#include <re2/re2.h>

#include "sourcecontrol/gitnetwork/network.h"
#include "sourcecontrol/gitnetwork/operation.h"

namespace kelvara::gitnetwork {

using base::Result;
using base::Unexpected;

namespace {

constexpr std::string_view kGitHubHost = "github.com";
constexpr std::string_view kGitLabHost = "gitlab.com";
constexpr std::size_t kMinGitLabSegments = 2;
constexpr std::size_t kMaxGitLabSegments = 20;

const RE2& Pattern(const char* pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  return *new RE2(pattern, options);
}

const RE2& GitHubPath() {
  static const RE2& re = Pattern(R"(^/[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+(?:\.git)?$)");
  return re;
}
const RE2& GitLabSegment() {
  static const RE2& re = Pattern(R"(^[A-Za-z0-9_][A-Za-z0-9_.-]*$)");
  return re;
}
const RE2& BranchName() {
  static const RE2& re = Pattern(R"(^[A-Za-z0-9_][A-Za-z0-9_./-]{0,199}$)");
  return re;
}

base::Error InvalidURL() {
  return ErrorAccess::Make("invalid_repo_url",
                           "A credential-free HTTPS repository URL on a supported Git host is required.");
}

bool ValidGitLabPath(std::string_view path) {
  if (!path.starts_with("/")) return false;
  path.remove_prefix(1);
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (segments.size() < kMinGitLabSegments || segments.size() > kMaxGitLabSegments) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::string_view segment = segments[i];
    if (segment.ends_with(".git")) {
      if (i + 1 != segments.size()) return false;
      segment.remove_suffix(4);
    }
    if (!RE2::FullMatch(segment, GitLabSegment())) return false;
  }
  return true;
}

}  // namespace

Result<base::URL> ParseTarget(std::string_view raw) {
  // A percent sign anywhere is refused: in the path it is an escape, and
  // user information, query and fragment are refused anyway.
  if (raw.find_first_of("%?#") != std::string_view::npos) return Unexpected(InvalidURL());
  Result<base::URL> url = base::ParseURL(raw);
  if (!url || url->scheme != "https" || url->user.has_value() || !url->raw_query.empty() ||
      url->force_query || !url->fragment.empty() || !url->opaque.empty() || !url->raw_path.empty()) {
    return Unexpected(InvalidURL());
  }
  if (url->host == kGitHubHost) {
    if (!RE2::FullMatch(url->path, GitHubPath()) || url->path.find("/../") != std::string::npos) {
      return Unexpected(InvalidURL());
    }
  } else if (url->host != kGitLabHost || !ValidGitLabPath(url->path)) {
    return Unexpected(InvalidURL());
  }
  return url;
}

base::Status ValidateTarget(std::string_view raw) {
  KV_RETURN_IF_ERROR(ParseTarget(raw));
  return base::Ok();
}

base::Status ValidateBranch(std::string_view branch) {
  bool refused = !RE2::FullMatch(branch, BranchName()) || branch == "HEAD" || branch.starts_with("refs/") ||
                 branch.find("..") != std::string_view::npos || branch.find("//") != std::string_view::npos ||
                 branch.ends_with(".") || branch.ends_with("/");
  for (std::size_t start = 0; !refused;) {
    const std::size_t slash = branch.find('/', start);
    const std::string_view segment =
        branch.substr(start, slash == std::string_view::npos ? slash : slash - start);
    refused = segment.starts_with(".") || segment.ends_with(".lock");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (refused) return Unexpected(ErrorAccess::Make("invalid_source_ref", "A valid branch name is required."));
  return base::Ok();
}

namespace {

// The error of the chain that carries the detail, depth first as As does.
const base::Error* FindNetworkError(const base::Error& err) {
  if (err.DetailAs<Error>() != nullptr) return &err;
  for (const base::Error& cause : err.Causes()) {
    if (const base::Error* found = FindNetworkError(cause)) return found;
  }
  return nullptr;
}

}  // namespace

base::Error SafeError(const base::Error& err) {
  const base::Error* found = FindNetworkError(err);
  return found != nullptr ? *found : base::Error("repository operation unavailable");
}

std::string Code(const base::Error& err) {
  const Error* detail = base::As<Error>(err);
  return detail == nullptr ? "source_unavailable" : detail->code;
}

TargetPolicy ProductionTargetPolicy() { return TargetPolicy{ValidateTarget, "https"}; }

NetworkOption WithTargetPolicy(TargetPolicy policy) {
  return [policy = std::move(policy)](Network& network) { network.policy_ = policy; };
}

Network Default(std::vector<NetworkOption> options) {
  Network network;
  network.limits_ = Limits{1024, 120 * base::kSecond, base::kHour};
  network.policy_ = ProductionTargetPolicy();
  for (const NetworkOption& option : options) {
    if (option) option(network);
  }
  return network;
}

}  // namespace kelvara::gitnetwork
