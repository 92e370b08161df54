// `kelvara runner serve` from the outside: its start-up refusals, the one
// dial of a dial-in runner, the back-off of a device runner and its log
// file, against the loopback engine emulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_value.h"
#include "base/time.h"
#include "blackbox/harness.h"
#include "build_info.h"
#include "platform/file_system.h"
#include "platform/websocket_client_test_peer.h"
#include "runner/engine_emulator_testing.h"

namespace kelvara::blackbox {
namespace {

using runner::EngineEmulator;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the kelvara executable as a child process and judges it by exit status, stdout, stderr and
// the log file it writes. The RunnerServe tests need no engine and expect status 1 with a message.
// The RunnerServeLink tests give the child a temporary home; they either dial port 1 on the
// loopback, where the dial is expected to fail, or start an EngineEmulator. With the emulator the
// order matters: the test waits until the runner has connected and is ready or has sent its hello,
// and then ends the link by command.
constexpr std::string_view kInstanceID = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// Just enough flags to get past the "--engine-url and --runner-id are required" refusal. Tests
// vary the rest through the URL's query and the environment.
std::vector<std::string> ServeArgs(const std::string& url, const std::string& runner_id = "runner-1") {
  return {"runner", "serve", "--engine-url", url, "--runner-id", runner_id};
}

// One row of the refusal table. The test compares the whole of stdout, so `error` must be the full
// message, without the "kelvara runner: " prefix and the newline, which the loop adds.
struct RefusalCase {
  std::string name;
  std::vector<std::string> args;
  // NAME=value entries. An empty value differs from an absent one: an empty
  // KELVARA_RUNNER_PROCESS_INSTANCE_ID is refused as invalid, while rows that leave it out get as
  // far as later checks.
  std::vector<std::string> env;
  std::string error;
};

// The rows also pin the order of the checks, since one command line can break several rules and
// the first is reported. The row without `ephemeral` lacks a template too, and the row without a
// template lacks an owner too. A row aimed at a late check must therefore satisfy the earlier
// ones.
TEST(RunnerServe, StartUpRefusalsReachStdoutOnRequest) {
  // Nothing needs to listen here, because each row expects its refusal before a dial. Were a
  // refusal lost, stdout would no longer match.
  const std::string dial_in = "ws://127.0.0.1:1/internal/runner/connect";
  // The query is already open, so a row adds to it with "&", while rows built on `dial_in` start
  // theirs with "?".
  const std::string activation = dial_in + "?activation_generation=4&ephemeral=1";
  // Expected for an activation, for an admission id without a device place, and for a device
  // runner that has both. A device runner with an admission id alone does start, as the back-off
  // test below relies on.
  const std::string owner_refused = "runtime_owner_unconfirmed: predecessor ownership cannot be established";
  // In the second row `--acp` takes no value, so "a" is the first plain word; flag parsing stops
  // there and "--runner-id" "r" are reported as words too. In the last row the commit with a
  // leading space is not taken for another source, yet the identity counts as incomplete.
  const std::vector<RefusalCase> cases = {
      {"stray word", {"runner", "serve", "stray"}, {}, R"(kelvara runner serve takes no arguments, only flags: ["stray"])"},
      {"words after the flags", {"runner", "serve", "--acp", "a", "--runner-id", "r"}, {},
       R"(kelvara runner serve takes no arguments, only flags: ["a" "--runner-id" "r"])"},
      {"nothing given", {"runner", "serve"}, {}, "--engine-url and --runner-id are required"},
      {"no runner id", {"runner", "serve", "--engine-url", dial_in}, {}, "--engine-url and --runner-id are required"},
      {"blank flags and environment", {"runner", "serve", "--engine-url", " ", "--runner-id", " "},
       {"KELVARA_ENGINE_WS_URL= ", "KELVARA_RUNNER_ID="}, "--engine-url and --runner-id are required"},
      {"URL from the environment, no id", {"runner", "serve"}, {"KELVARA_ENGINE_WS_URL=" + dial_in},
       "--engine-url and --runner-id are required"},
      {"generation zero", ServeArgs(dial_in + "?activation_generation=0"), {},
       "activation_generation must be a positive integer"},
      {"negative generation", ServeArgs(dial_in + "?activation_generation=-3"), {},
       "activation_generation must be a positive integer"},
      {"generation not a number", {"runner", "serve", "--runner-id", "r"},
       {"KELVARA_ENGINE_WS_URL=" + dial_in + "?activation_generation=two"},
       "activation_generation must be a positive integer"},
      {"invalid process instance id", ServeArgs(dial_in), {"KELVARA_RUNNER_PROCESS_INSTANCE_ID=not-an-id"},
       "KELVARA_RUNNER_PROCESS_INSTANCE_ID is invalid"},
      {"empty process instance id", ServeArgs(dial_in), {"KELVARA_RUNNER_PROCESS_INSTANCE_ID="},
       "KELVARA_RUNNER_PROCESS_INSTANCE_ID is invalid"},
      {"activation without ephemeral", ServeArgs(dial_in + "?activation_generation=4"), {},
       "activation Runner requires an ephemeral Engine URL"},
      {"activation without template", ServeArgs(activation), {},
       "activation Runner requires a canonical KELVARA_RUNTIME_TEMPLATE_REF"},
      {"activation with a template holding a space", ServeArgs(activation), {"KELVARA_RUNTIME_TEMPLATE_REF=a b"},
       "activation Runner requires a canonical KELVARA_RUNTIME_TEMPLATE_REF"},
      {"activation runner needs an owner", ServeArgs(activation),
       {"KELVARA_RUNTIME_TEMPLATE_REF=tmpl-1", "KELVARA_RUNNER_PROCESS_INSTANCE_ID=" + std::string(kInstanceID)},
       owner_refused},
      {"managed sandbox needs an owner", ServeArgs(dial_in + "?runner_admission_id=adm-1"), {}, owner_refused},
      {"activation device runner needs an owner", ServeArgs(activation + "&runner_admission_id=adm-1"),
       {"KELVARA_RUNNER_PLACE=device", "KELVARA_RUNTIME_TEMPLATE_REF=tmpl-1"}, owner_refused},
      {"conformance without output", {"runner", "serve", "--managed-runtime-conformance"}, {},
       "--conformance-output is required"},
      {"conformance of another source", {"runner", "serve", "--managed-runtime-conformance",
                                         "--conformance-output", "/tmp/x.json", "--conformance-source-sha", "feed"},
       {}, std::string("this Runner was built from ") + buildinfo::kCommit + ", not the requested feed"},
      {"conformance needs its whole identity", {"runner", "serve", "--managed-runtime-conformance",
                                                "--conformance-output", "/tmp/x.json",
                                                "--conformance-source-sha", std::string(" ") + buildinfo::kCommit}, {},
       "managed runtime conformance identity is incomplete"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.env;
    env.push_back("KELVARA_RUNNER_STDOUT_ERRORS=1");
    const RunResult r = RunKelvara(c.args, {.env = env});
    // A fatal check inside the loop ends the whole test, so later rows are not run once a child
    // fails to exit; the EXPECT checks below let the loop go on.
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    // Equality rather than a substring: the refusal must be the one thing on stdout, so that a
    // caller can read it without parsing logs.
    EXPECT_EQ(r.out, "kelvara runner: " + c.error + "\n");
    // The same words are expected to be absent when a dial-in runner ends normally, so they mark a
    // failed end.
    EXPECT_THAT(r.err, HasSubstr("runner stopped"));
  }
}

// The counterpart of the table's first row: same stray word and status, but without
// KELVARA_RUNNER_STDOUT_ERRORS the message must appear on stderr alone.
TEST(RunnerServe, RefusalStaysOffStdoutWithoutTheVariable) {
  const RunResult r = RunKelvara({"runner", "serve", "stray"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("takes no arguments"));
}

// The message names the flag with one dash although two were typed, as does the flag list. The
// list must stay off stdout even with the variable set, hence the exact comparison there.
TEST(RunnerServe, UnknownFlagPrintsTheFlagListOnStderr) {
  const RunResult r = RunKelvara({"runner", "serve", "--bogus"}, {.env = {"KELVARA_RUNNER_STDOUT_ERRORS=1"}});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "kelvara runner: flag provided but not defined: -bogus\n");
  EXPECT_THAT(r.err, HasSubstr("flag provided but not defined: -bogus\nUsage of kelvara runner serve:\n"));
  EXPECT_THAT(r.err, HasSubstr("  -engine-url string\n    \tEngine WS URL, e.g. ws://127.0.0.1:"));
  EXPECT_THAT(r.err, HasSubstr("  -trust-all-paths\n"));
}

// The JSON records of a log file, one a line.
std::vector<base::JsonValue> LogRecords(const std::string& path) {
  std::vector<base::JsonValue> records;
  std::string text = ReadFile(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline still counts. For "a\nb", of size 3, the first round ends at 1
    // and the second finds no newline, so `end` is 3 and `start` becomes 4, which stops the loop.
    if (end == std::string::npos) end = text.size();
    auto v = base::Decode<base::JsonValue>(std::string_view(text).substr(start, end - start),
                                           base::DecodeMode::kLenient);
    // A line that does not decode fails the test but is left out of the result. ASSERT cannot be
    // used here, because it needs a function that returns void.
    EXPECT_TRUE(v) << text.substr(start, end - start);
    if (v) records.push_back(*v);
    start = end + 1;
  }
  return records;
}

// Exact match on "msg". The order of the file is kept, so neighbours in the result can be compared
// by time.
std::vector<base::JsonValue> WithMessage(const std::vector<base::JsonValue>& records, std::string_view msg) {
  std::vector<base::JsonValue> out;
  for (const base::JsonValue& r : records) {
    if (EngineEmulator::Str(r, "msg") == msg) out.push_back(r);
  }
  return out;
}

// A time that does not parse fails the test; the default value just lets the caller carry on.
base::Time RecordTime(const base::JsonValue& r) {
  auto t = base::ParseRFC3339(EngineEmulator::Str(r, "time"));
  EXPECT_TRUE(t);
  return t.value_or(base::Time());
}

// Gives -1 for a missing or non-numeric field. The values expected below are positive, so -1
// cannot pass for one of them.
double Number(const base::JsonValue& r, std::string_view key) {
  const base::JsonValue* v = r.Find(key);
  return v != nullptr && v->IsNumber() ? v->AsDouble() : -1;
}

// Asked before any test starts a child: once the harness's reaper runs,
// the shell that Unavailable() starts may lose its exit status to it.
const std::string kPeersUnavailable = platform::TestPeer::Unavailable();

// A skip in SetUp keeps the test body from running, so the tests need no check of their own.
class RunnerServeLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kPeersUnavailable.empty()) GTEST_SKIP() << kPeersUnavailable;
  }
  TempDir home_;
};

// The rows differ in the token: "tok-1" must arrive as "Bearer tok-1", while an empty token must
// give an empty authorization and not a bare "Bearer ".
TEST_F(RunnerServeLink, DialInRunnerExitsZeroWhenItsOneLinkEnds) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string authorization;
  };
  const std::vector<Case> cases = {
      {"with a connect token", {"KELVARA_RUNNER_TOKEN=tok-1"}, "Bearer tok-1"},
      {"with an empty token", {"KELVARA_RUNNER_TOKEN="}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new emulator for each row, so an event left over from the first row cannot satisfy a wait
    // in the second.
    EngineEmulator engine;
    ASSERT_TRUE(engine.Start());
    BackgroundKelvara kelvara(ServeArgs(engine.URL()), c.env, home_.path());
    auto connected = engine.WaitFor("connected");
    ASSERT_TRUE(connected);
    EXPECT_EQ(EngineEmulator::Str(*connected, "authorization"), c.authorization);
    auto hello = engine.WaitFor("message", "runner/hello");
    ASSERT_TRUE(hello);
    // The emulator's event wraps the runner's message in "msg", so the hello's own parameters lie
    // two levels down.
    const base::JsonValue* params = hello->Find("msg")->Find("params");
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(EngineEmulator::Str(*params, "runner_id"), "runner-1");
    // No id is passed in the environment here, so the runner supplies its own and the test can
    // check nothing but its length.
    EXPECT_EQ(EngineEmulator::Str(*params, "runner_process_instance_id").size(), 43u);
    // The hash is computed from the executable under test, so a rebuild needs no change here.
    EXPECT_EQ(EngineEmulator::Str(*params, "runtime_bundle_sha256"), FileSha256Hex(KelvaraPath()));
    EXPECT_EQ(EngineEmulator::Str(*params, "runtime_source_sha"), buildinfo::kCommit);
    // Receipts are kept in files, so the hello offers durable turn dispatch.
    const std::string capabilities = EngineEmulator::JSON(params->Find("capabilities"));
    // The list is compared as text, so order and spelling count. A new turn word has to be added
    // here and in turn_dispatch_test.cpp.
    EXPECT_THAT(capabilities, HasSubstr(R"("turn":["dispatch_receipt.v1","dispatch_receipt_ack.v1","attach.v1","execution_owner.v1","dispatch_revoke.v1","llm_attachment_paths.v1"])"));
    EXPECT_THAT(capabilities, HasSubstr("sandbox_processes.v1"));
    // Previews are a managed sandbox's; a dial-in runner offers none.
    EXPECT_THAT(capabilities, Not(HasSubstr("preview")));

    // 1000 is WebSocket's code for a normal closure. The test sends no signal after it, so the
    // runner has to end by itself instead of dialling again.
    engine.Cmd(R"({"cmd":"close","code":1000})");
    auto status = kelvara.Wait();
    ASSERT_TRUE(status) << kelvara.Stderr();
    EXPECT_TRUE(status->Success()) << status->String() << "\n" << kelvara.Stderr();
    EXPECT_THAT(kelvara.Stderr(), Not(HasSubstr("runner stopped")));
  }
}

// The contrast to the device runner below: one failed dial ends a dial-in runner with status 1.
// What follows "runner dial: " is not pinned, and the word "retrying" must not turn up.
TEST_F(RunnerServeLink, DialInRunnerWithAnUnreachableEngineFails) {
  const RunResult r = RunKelvara(ServeArgs("ws://127.0.0.1:1/internal/runner/connect"),
                                 {.env = {"KELVARA_RUNNER_STDOUT_ERRORS=1"}, .home = home_.path()});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, ::testing::StartsWith("kelvara runner: runner dial: "));
  EXPECT_THAT(r.err, Not(HasSubstr("retrying")));
}

TEST_F(RunnerServeLink, DeviceRunnerBacksOffAgainstAClosedPortUntilTerminated) {
  // Neither folder exists yet, so the runner has to create both levels itself.
  const std::string log_dir = home_ / "logs/nested";
  const std::string log_path = log_dir + "/runner.jsonl";
  {
    // The log path is passed with a space on either side, while the file is looked up below
    // without them, so the runner must trim the value.
    BackgroundKelvara kelvara(ServeArgs("ws://127.0.0.1:1/internal/runner/connect?runner_admission_id=adm-1"),
                              {"KELVARA_RUNNER_PLACE=device", "KELVARA_RUNNER_LOG_PATH= " + log_path + " "},
                              home_.path());
    // Seven failures have six waits between them: 250 + 500 + 1000 + 2000 + 4000 + 8000 ms, so
    // this takes at least 15.75 seconds.
    ASSERT_TRUE(kelvara.WaitForStderr("runner dial failed; retrying", 7)) << kelvara.Stderr();
    // Termination comes during a wait or a dial, and must still give a successful exit.
    auto status = kelvara.Terminate();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->String() << "\n" << kelvara.Stderr();
  }

  auto info = platform::DefaultFileSystem().Stat(log_path);
  ASSERT_TRUE(info) << info.error().Text();
  // The log file is for its owner alone, and so is the folder made for it, checked below.
  EXPECT_EQ(info->Perm(), 0600u);
  auto dir = platform::DefaultFileSystem().Stat(log_dir);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->Perm(), 0700u);

  const std::vector<base::JsonValue> records = LogRecords(log_path);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(EngineEmulator::Str(records.front(), "msg"), "runner structured logging initialized");
  EXPECT_EQ(EngineEmulator::Str(records.front(), "log_path"), log_path);
  // 10485760 is 10 * 1024 * 1024, so a log file may grow to 10 MiB.
  EXPECT_EQ(Number(records.front(), "max_size_bytes"), 10485760);
  EXPECT_EQ(Number(records.front(), "max_backups"), 5);
  EXPECT_EQ(EngineEmulator::Str(records.front(), "service"), "kelvara-runner");

  const std::vector<base::JsonValue> failures = WithMessage(records, "runner dial failed; retrying");
  // Fatal, because the loop indexes the first seven. There may be more, since the runner can fail
  // once again before it is terminated.
  ASSERT_GE(failures.size(), 7u);
  // The wait doubles from 250 ms up to a cap of 8 s. The second 8000 proves the cap: without it
  // the seventh wait would be 16000.
  const std::vector<double> want_ms = {250, 500, 1000, 2000, 4000, 8000, 8000};
  for (size_t i = 0; i < want_ms.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(EngineEmulator::Str(failures[i], "level"), "WARN");
    EXPECT_EQ(EngineEmulator::Str(failures[i], "phase"), "dial");
    // `retry_in` is logged in nanoseconds, so 250 ms is 250000000.
    EXPECT_EQ(Number(failures[i], "retry_in"), want_ms[i] * 1e6);
    // The last failure checked has no successor within the table, so seven waits give six gaps.
    // Just the lower bound is checked, as a busy machine can stretch a gap.
    if (i + 1 < want_ms.size()) {
      // The next attempt comes no earlier than the announced wait.
      const int64_t gap_ns = RecordTime(failures[i + 1]).UnixNano() - RecordTime(failures[i]).UnixNano();
      EXPECT_GE(gap_ns, static_cast<int64_t>(want_ms[i] * 1e6));
    }
  }
}

// Shows that a link which became ready resets the back-off: five losses in a row must each cost
// the first wait of 250 ms and not 250, 500, 1000, 2000 and 4000.
TEST_F(RunnerServeLink, DeviceRunnerRedialsTheSameClient250msAfterEachLoss) {
  EngineEmulator engine;
  ASSERT_TRUE(engine.Start());
  const std::string log_path = home_ / "runner.jsonl";
  constexpr int kLosses = 5;
  {
    BackgroundKelvara kelvara(ServeArgs(engine.URL("runner_admission_id=adm-1&sandbox_generation_id=gen-1")),
                              {"KELVARA_RUNNER_PLACE=device", "KELVARA_RUNNER_LOG_PATH=" + log_path},
                              home_.path());
    // The runner says when a link is ready; dropping it earlier would fail
    // its hello, which rightly backs off further.
    constexpr std::string_view kReady = "stage=ready outcome=completed";
    // Takes the first connection's event, so that the waits in the loop stand for redials.
    ASSERT_TRUE(engine.WaitFor("connected")) << kelvara.Stderr();
    for (int i = 0; i < kLosses; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(kelvara.WaitForStderr(kReady, i + 1)) << kelvara.Stderr();
      // Read before the drop is sent, so the measured gap includes the whole wait and the lower
      // bound cannot fail through a late clock reading.
      const auto dropped = std::chrono::steady_clock::now();
      engine.Cmd(R"({"cmd":"drop"})");
      ASSERT_TRUE(engine.WaitFor("connected")) << kelvara.Stderr();
      const auto gap = std::chrono::steady_clock::now() - dropped;
      EXPECT_GE(gap, std::chrono::milliseconds(250));
      // Without the reset the fifth wait alone would be 4 s.
      EXPECT_LT(gap, std::chrono::seconds(2));
    }
    // The first link and five redials make six ready lines. Waiting for the sixth keeps Terminate
    // from cutting into the last redial and spoiling the count below.
    ASSERT_TRUE(kelvara.WaitForStderr(kReady, kLosses + 1)) << kelvara.Stderr();
    auto status = kelvara.Terminate();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->String() << "\n" << kelvara.Stderr();
    // Each redial must succeed at its first attempt; a failed one would have lengthened the next
    // wait.
    EXPECT_THAT(kelvara.Stderr(), Not(HasSubstr("runner dial failed")));
  }
  // One Client throughout: its transport count goes on across redials.
  const std::vector<base::JsonValue> connected =
      WithMessage(LogRecords(log_path), "runner transport connected");
  ASSERT_EQ(connected.size(), static_cast<size_t>(kLosses + 1));
  for (size_t i = 0; i < connected.size(); ++i) EXPECT_EQ(Number(connected[i], "transport_seq"), i + 1.0);
}

}  // namespace
}  // namespace kelvara::blackbox
