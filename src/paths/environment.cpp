/*
 * Turns the KELVARA_ENV value into an Environment and builds that environment's folder and file
 * paths. Both Resolve() and DataDir() validate names through LayoutOf(), and the other path
 * functions go through DataDir(), so an unknown name or a missing home folder fails there and the
 * error passes up unchanged.
 */
#include "paths/environment.h"

#include <optional>

#include "base/filepath.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "platform/environment.h"
#include "platform/user_dirs.h"

namespace kelvara::paths {
namespace {

constexpr std::string_view kEnvVariable = "KELVARA_ENV";

struct Layout {
  std::string_view data_folder;
  std::string_view debug_log_file;
};

// The single table of accepted names. The match is exact, so "Test" gives nullopt, and a new
// environment needs its row here.
std::optional<Layout> LayoutOf(std::string_view name) {
  if (name == kProduction) return Layout{".kelvara", "kelvara-llm-debug.log.jsonl"};
  if (name == kDevelopment) {
    return Layout{".kelvara-dev", "kelvara-llm-debug.dev.log.jsonl"};
  }
  if (name == kTest) return Layout{".kelvara-test", "kelvara-llm-debug.test.log.jsonl"};
  return std::nullopt;
}

// Wraps the sentinel so that base::Is still matches it while the text carries the detail.
base::Error Unrecognized(std::string_view detail) {
  return base::Error::Wrapped(ErrEnvUnrecognized().Text() + ": " + std::string(detail),
                              {ErrEnvUnrecognized()});
}

}  // namespace

const base::Error& ErrEnvNotSet() {
  // Allocated once and never deleted, so the reference stays valid even during static destruction.
  static const base::Error* e = new base::Error(
      "KELVARA_ENV is not set (expected one of: production, development, test)");
  return *e;
}

const base::Error& ErrEnvUnrecognized() {
  static const base::Error* e = new base::Error(
      "KELVARA_ENV has an unrecognized value (expected one of: production, "
      "development, test)");
  return *e;
}

base::Result<Environment> Resolve() {
  const std::string raw = platform::ProcessEnvironment().Get(kEnvVariable);
  // A view into raw, which must therefore outlive it; Environment copies the text on return.
  const std::string_view value = base::TrimSpace(raw);
  if (value.empty()) return base::Unexpected(ErrEnvNotSet());
  if (!LayoutOf(value)) return base::Unexpected(Unrecognized("got " + base::Quote(value)));
  return Environment(value);
}

base::Result<std::string> Environment::DataDir() const {
  std::optional<Layout> layout = LayoutOf(name_);
  if (!layout) return base::Unexpected(Unrecognized(base::Quote(name_)));
  base::Result<std::string> home = platform::UserHomeDir();
  if (!home) return base::Unexpected(base::Wrap(home.error(), "resolve home directory"));
  return base::filepath::Join({*home, layout->data_folder});
}

base::Result<std::string> Environment::LogsDir() const {
  KV_ASSIGN_OR_RETURN(std::string data, DataDir());
  return base::filepath::Join({data, "logs"});
}

base::Result<std::string> Environment::LLMDebugLogFile() const {
  KV_ASSIGN_OR_RETURN(std::string logs, LogsDir());
  // Dereferencing without a check is sound because LogsDir() has already failed for a name
  // LayoutOf() does not know.
  return base::filepath::Join({logs, LayoutOf(name_)->debug_log_file});
}

base::Result<std::string> Environment::SystemConfigFile() const {
  KV_ASSIGN_OR_RETURN(std::string data, DataDir());
  return base::filepath::Join({data, "kelvara-server.yaml"});
}

}  // namespace kelvara::paths
