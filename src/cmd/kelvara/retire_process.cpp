#include "cmd/kelvara/retire_process.h"

#include "base/flag.h"
#include "base/unicode.h"

namespace kelvara::cmd {
namespace {

bool ValidBound(int64_t ms) { return ms >= kRetireBoundMinMs && ms <= kRetireBoundMaxMs; }

}  // namespace

bool ValidProcessWitness(std::string_view text) {
  if (text.empty() || text.size() > kProcessWitnessMaxBytes) return false;
  if (base::TrimSpace(text) != text) return false;
  return text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

int RetireProcessExit(const Words& words, logging::Writer* out) {
  base::FlagSet flags("retire-process");
  flags.SetOutput(nullptr);
  const int64_t* pid = flags.Int("pid", 0, "exact observed Runner host PID");
  const std::string* instance =
      flags.String("process-instance-id", "", "expected Runner process incarnation");
  const std::string* key = flags.String("process-key", "", "expected managed process key");
  const int64_t* grace = flags.Int("grace-ms", 30000, "graceful retirement observation bound");
  const int64_t* kill_wait =
      flags.Int("kill-wait-ms", 10000, "forced retirement observation bound");

  const bool valid = flags.Parse(words).has_value() && flags.NArg() == 0 && *pid >= 1 &&
                     ValidProcessWitness(*instance) && ValidProcessWitness(*key) &&
                     ValidBound(*grace) && ValidBound(*kill_wait);
  const RetireProcessResult result{
      .outcome = "refused",
      .reason = valid ? "signal_unavailable" : "invalid_request",
  };
  auto text = base::Encode(result);
  if (!text || !WriteString(out, *text + "\n")) return 1;
  const bool retired = result.outcome == "retired" || result.outcome == "already_exited";
  return retired ? 0 : 1;
}

}  // namespace kelvara::cmd
