/*
 * Compares each observation in its encoded JSON form, so the table also pins the order of the keys
 * and which fields are left out when they are not set.
 */
#include "processrun/process_observation.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kelvara::processrun {
namespace {

platform::ExitStatus Exited(int code) { return {true, code, 0, false}; }
// The -1 is a code ObserveProcess would not report even for an exited child, so it cannot pass for
// a real exit code.
platform::ExitStatus Signalled(int signal) { return {false, -1, signal, false}; }

TEST(ObserveProcessTest, Table) {
  // The absence reason is empty, and the expected strings hold no key for it.
  const secrets::DiagnosticExcerpt excerpt{"ENOENT", true, ""};
  struct Case {
    const char* name;
    std::int64_t pid;
    std::optional<platform::ExitStatus> state;
    std::string want;
  };
  const Case cases[] = {
      {"running", 42, std::nullopt,
       R"({"pid":42,"exit_absence_reason":"not_observed","stderr":{"text":"ENOENT","truncated":true}})"},
      {"exit 3", 42, Exited(3), R"({"pid":42,"exit_code":3,"stderr":{"text":"ENOENT","truncated":true}})"},
      {"exit 0", 7, Exited(0), R"({"pid":7,"exit_code":0,"stderr":{"text":"ENOENT","truncated":true}})"},
      {"killed", 42, Signalled(9),
       R"({"pid":42,"signal":"SIGKILL","stderr":{"text":"ENOENT","truncated":true}})"},
      {"no pid", 0, std::nullopt,
       R"({"exit_absence_reason":"not_observed","stderr":{"text":"ENOENT","truncated":true}})"},
      {"negative pid", -1, Exited(1), R"({"exit_code":1,"stderr":{"text":"ENOENT","truncated":true}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*base::Encode(ObserveProcess(c.pid, c.state, excerpt)), c.want) << c.name;
  }
}

TEST(ObserveProcessTest, AbsenceReasons) {
  for (std::string_view r : {"", "not_exposed", "not_observed", "capture_failed", "withheld_sensitive"}) {
    EXPECT_TRUE(IsKnownAbsenceReason(r)) << r;
  }
  // Any text outside the set is refused; only the empty string stands for "no reason given".
  EXPECT_FALSE(IsKnownAbsenceReason("gone"));
}

}  // namespace
}  // namespace kelvara::processrun
