#include "secrets/patterns.h"

namespace kelvara::secrets {
namespace {

RE2::Options BaseOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

RE2::Options ByteOptions() {
  RE2::Options options = BaseOptions();
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

// GitHub: fine-grained personal access tokens, then the classic
// ghp/gho/ghu/ghs/ghr kinds; Slack: bot, app, user, refresh and session
// tokens.
constexpr char kVendorTokens[] =
    R"re((?i)\b(?:github_pat_[A-Za-z0-9_]+|gh[pousr]_[A-Za-z0-9._-]{16,}|xox[baprs]-[A-Za-z0-9-]+)\b)re";

// GitLab token kinds: personal, OAuth application secret, deploy, runner
// authentication and registration, CI/CD job, trigger, feed, incoming mail,
// Kubernetes agent, SCIM and feature-flag client tokens.
constexpr char kGitLabTokens[] =
    R"re((?i)\bgl(?:pat|oas|dt|rt|rtr|cbt|ptt|ft|imt|agent|soat|ffct)-[A-Za-z0-9._-]{16,})re";

constexpr char kDiagnosticKeyword[] =
    R"re((?i)\b(EACCES|ENOENT|ENOEXEC|ECONNREFUSED|ECONNRESET|ETIMEDOUT|ENOMEM|ENOSPC|EPIPE|EADDRINUSE|)re"
    R"re(SIGABRT|SIGSEGV|SIGKILL|SIGTERM|permission denied|operation not permitted|)re"
    R"re(no such file or directory|exec format error|cannot find module|module not found|)re"
    R"re(connection refused|connection reset|context deadline exceeded|timed out|)re"
    R"re(authentication_error|authentication required|invalid authentication credentials|)re"
    R"re(unauthorized|rate limit exceeded|out of memory|segmentation fault|HTTP 401|)re"
    R"re(failed to refresh token|token refresh failed|refresh_token_invalid|)re"
    R"re(refresh_token_expired|refresh_token_reused)\b)re";

Patterns* Compile() {
  const RE2::Options bytes = ByteOptions();
  const RE2::Options text = BaseOptions();
  return new Patterns{
      .query_param = RE2(
          R"re((?i)\b((?:access[_-]?token|refresh[_-]?token|api[_-]?key|client[_-]?secret|apikey|password)=)[^&\s,"'}]+)re",
          bytes),
      .env_assignment = RE2(
          R"re((?i)\b([A-Z0-9_]*(?:API_KEY|TOKEN|SECRET|PASSWORD|CREDENTIAL)[A-Z0-9_]*)=([^&\s,;]+))re",
          bytes),
      .url_userinfo = RE2(R"re((?i)(https?://)([^/\s@]+)@)re", bytes),
      .bearer = RE2(R"re((?i)\bBearer\s+[A-Za-z0-9._~+/=-]{8,})re", bytes),
      .vendor_tokens = RE2(kVendorTokens, bytes),
      .access_token_word = RE2(R"re((?i)\bx-access-token\b)re", bytes),
      .gitlab_tokens = RE2(kGitLabTokens, bytes),
      .secret_key = RE2(R"re((?i)(?:api[_-]?key|token|secret|password))re", text),
      .sensitive_line = RE2(
          R"re((?i)(?:jsonrpc|"(?:content|prompt|input|output|messages|attachment)"\s*:|)re"
          R"re(\b(?:prompt|challenge|attachment)\b|paste (?:this|the)|)re"
          R"re(https?://\S*(?:oauth|authorize|login)))re",
          text),
      .http_401 = RE2(
          R"re((?i)(?:(?:\bstatus(?:\s+code)?[\s:=]+|\bhttp[/\d.\s]+|)re"
          R"re((?:httpStatusCode|statusCode|status_code)["\s:]+)\b401\b|)re"
          R"re(\b401[\s:]+unauthorized\b))re",
          text),
      .diagnostic_keyword = RE2(kDiagnosticKeyword, text),
  };
}

}  // namespace

const Patterns& GetPatterns() {
  static const Patterns* patterns = Compile();
  return *patterns;
}

}  // namespace kelvara::secrets
