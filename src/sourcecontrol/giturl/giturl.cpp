#include "sourcecontrol/giturl/giturl.h"

#include <re2/re2.h>

#include "base/unicode.h"
#include "base/url.h"

namespace kelvara::giturl {
namespace {

const RE2& ShortForm() {
  static const RE2* re = [] {
    RE2::Options options;
    options.set_log_errors(false);
    return new RE2(R"(^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+:.+)", options);
  }();
  return *re;
}

}  // namespace

bool IsCloneableRemote(std::string_view remote) {
  const std::string_view trimmed = base::TrimSpace(remote);
  if (trimmed.empty() || trimmed.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  if (RE2::PartialMatch(trimmed, ShortForm())) return true;
  base::Result<base::URL> url = base::ParseURL(trimmed);
  if (!url || url->scheme.empty() || url->host.empty() || url->user.has_value()) return false;
  return base::EqualFold(url->scheme, "ssh") || base::EqualFold(url->scheme, "https");
}

}  // namespace kelvara::giturl
