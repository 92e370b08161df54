#include "sourcecontrol/gitnetwork/operation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "logging/capturing_handler_testing.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "resources/workspacegit/git_program.h"
#include "resources/workspacegit/test_util.h"

namespace kelvara::gitnetwork {
namespace {

using workspacegit::TempDir;

const Limits kDefaultLimits = Default().limits();

base::Context Ended() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  return ctx;
}

TEST(ClassifyTest, FirstMatchingRuleDecides) {
  const std::string unavailable = "The repository operation could not be completed.";
  const struct {
    std::string text;
    bool outcome_unknown;
    bool caller_done;
    bool derived_done;
    std::string code;
    bool transient;
    std::string message;
  } cases[] = {
      {"! [rejected] main -> main (non-fast-forward)", true, false, false, "source_remote_changed", false,
       "The remote branch has commits your branch does not have. Fetch and rebase before pushing."},
      {"hint: Updates were rejected ... (fetch first)\nremote: Repository not found", false, false, false,
       "source_remote_changed", false,
       "The remote branch has commits your branch does not have. Fetch and rebase before pushing."},
      {"fatal: Authentication failed for 'https://github.com/o/r/'", true, true, true,
       "source_repository_forbidden", false,
       "Your Git host account cannot perform this repository operation."},
      {"fatal: could not read Username for 'https://github.com': terminal prompts disabled", false, false,
       false, "source_repository_forbidden", false,
       "Your Git host account cannot perform this repository operation."},
      {"The requested URL returned error: 403", false, false, false, "source_repository_forbidden", false,
       "Your Git host account cannot perform this repository operation."},
      {"warning: Could not find remote branch dev to clone.\nfatal: Remote branch dev not found in upstream "
       "origin",
       true, false, false, "source_ref_not_found", false, "The selected repository reference was not found."},
      {"fatal: the remote end hung up unexpectedly", true, false, false, "source_operation_outcome_unknown",
       false, "The remote operation could not be confirmed. Check your Git host before trying again."},
      {"", true, true, false, "source_operation_outcome_unknown", false,
       "The remote operation could not be confirmed. Check your Git host before trying again."},
      {"fatal: write error: No space left on device", false, true, true, "sandbox_storage_exhausted", false,
       "The sandbox has insufficient storage for this repository operation."},
      {"Disk quota exceeded", false, false, false, "sandbox_storage_exhausted", false,
       "The sandbox has insufficient storage for this repository operation."},
      {"error: RPC failed; curl 18 transfer closed with outstanding read data", false, false, true,
       "source_clone_timeout", false,
       "The repository operation did not finish within 1h0m0s and was stopped."},
      {"early EOF", false, true, true, "source_clone_timeout", false,
       "The repository operation was stopped before it finished."},
      {"error: RPC failed; curl 28 Operation too slow", false, false, false, "source_clone_timeout", true,
       "The repository transfer stayed below 1024 bytes a second for 2m0s and was stopped."},
      {"fatal: unable to access: Could not resolve host: github.com", false, false, false,
       "source_unreachable", true, "The source host could not be reached."},
      {"Failed to connect to github.com port 443", false, false, false, "source_unreachable", true,
       "The source host could not be reached."},
      {"The requested URL returned error: 502", false, false, false, "source_unavailable", true, unavailable},
      {"error: RPC failed; HTTP 504 curl 22", false, false, false, "source_unavailable", true, unavailable},
      {"fetch-pack: unexpected disconnect while reading sideband packet", false, false, false,
       "source_unavailable", true, unavailable},
      {"GnuTLS recv failure: The TLS connection was non-properly terminated", false, false, false,
       "source_unavailable", true, unavailable},
      {"fatal: not a git repository", false, false, false, "source_unavailable", false, unavailable},
      {"The requested URL returned error: 404", false, false, false, "source_unavailable", false,
       unavailable},
  };
  for (const auto& c : cases) {
    const base::Context caller = c.caller_done ? Ended() : base::Context::Background();
    const base::Context derived = c.derived_done ? Ended() : base::Context::Background();
    const base::Error err = Classify(caller, derived, c.outcome_unknown, c.text, kDefaultLimits);
    const Error* detail = base::As<Error>(err);
    ASSERT_NE(detail, nullptr) << c.text;
    EXPECT_EQ(detail->code, c.code) << c.text;
    EXPECT_EQ(ErrorAccess::Transient(*detail), c.transient) << c.text;
    EXPECT_EQ(err.Text(), c.message) << c.text;
    EXPECT_EQ(detail->message, c.message) << c.text;
  }
}

TEST(GitPhaseTest, ReadsTheLastDecidingProgressLine) {
  const struct {
    std::string text;
    std::string phase;
  } cases[] = {
      {"", "connecting"},
      {"Cloning into 'repo'...\n", "connecting"},
      {"Cloning into 'repo'...\nremote: Enumerating objects: 5, done.\n", "remote_preparing"},
      {"remote: Counting objects: 100% (5/5)\rReceiving objects:  40% (2/5)\r", "receiving_objects"},
      {"Receiving objects: 100% (5/5), done.\nResolving deltas:  50% (1/2)\r", "resolving_deltas"},
      {"Resolving deltas: 100% (2/2), done.\n", "checkout_blob_fetch"},
      {"Resolving deltas: 100% (2/2), done.\nUpdating files:  10% (1/10)\r", "checkout"},
      {"Checking out files: 3% (3/100)\r\n\n", "checkout"},
      {"Receiving objects: 1%\nremote: Total 3\nfrom promisor remote\nCloning into 'x'",
       "checkout_blob_fetch"},
      // Lines after "Cloning into" decide; one before it never does.
      {"Receiving objects: 10%\nCloning into 'again'...\n", "connecting"},
      {"Receiving objects: 10%\nfatal: early EOF\n", "receiving_objects"},
      {"   Resolving deltas: 3%   \r   \r", "resolving_deltas"},
  };
  for (const auto& c : cases) EXPECT_EQ(GitPhase(c.text), c.phase) << c.text;
}

TEST(TailWriterTest, KeepsOnlyTheLastBytes) {
  const struct {
    std::vector<std::string> chunks;
    std::string tail;
  } cases[] = {
      {{}, ""},
      {{"ab", "cd"}, "abcd"},
      {{"abc", "def"}, "bcdef"},
      {{"abcdef"}, "bcdef"},
      {{"xy", "abcde"}, "abcde"},
      {{"abcd", "e", "fgh"}, "defgh"},
  };
  for (const auto& c : cases) {
    TailWriter writer(5);
    for (const std::string& chunk : c.chunks) writer.Write(chunk);
    EXPECT_EQ(writer.String(), c.tail);
  }
}

TEST(SubcommandTest, SkipsOptionsAndConfigurationValues) {
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"clone", "--progress"}, "clone"},
      {{"-c", "rebase.autoSquash=false", "rebase", "x"}, "rebase"},
      {{"-c", "remote.origin.url=u", "-c", "remote.origin.promisor=true", "fetch"}, "fetch"},
      {{"--no-pager", "log"}, "log"},
      {{"-c"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Subcommand(c.args), c.want);
}

TEST(OperationTest, ProductionCommandLineAndEnvironment) {
  auto op = NewOperation(kDefaultLimits, "https", {});
  ASSERT_TRUE(op) << op.error().Text();
  const std::string dir = op->dir;
  EXPECT_TRUE(dir.find("/kelvara-git-operation-") != std::string::npos) << dir;
  EXPECT_TRUE(platform::DefaultFileSystem().Stat(dir).has_value());

  const std::vector<std::string> settings = {
      "credential.helper=",
      "credential.interactive=false",
      "http.extraHeader=",
      "http.followRedirects=false",
      "http.proxy=",
      "http.sslVerify=true",
      "core.hooksPath=/dev/null",
      "core.fsmonitor=false",
      "protocol.allow=never",
      "protocol.https.allow=always",
      "submodule.recurse=false",
      "fetch.recurseSubmodules=false",
      "fetch.unpackLimit=1",
      "gc.auto=0",
      "maintenance.auto=false",
      "http.lowSpeedLimit=1024",
      "http.lowSpeedTime=120",
  };
  std::vector<std::string> want;
  for (const std::string& s : settings) {
    want.push_back("-c");
    want.push_back(s);
  }
  want.push_back("status");
  EXPECT_EQ(op->CommandLine({"status"}), want);

  std::vector<std::string> env;
  const std::string path = platform::ProcessEnvironment().Get("PATH");
  if (!path.empty()) env.push_back("PATH=" + path);
  env.insert(env.end(),
             {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_SYSTEM=/dev/null", "GIT_CONFIG_GLOBAL=/dev/null",
              "GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=/dev/null", "SSH_ASKPASS=/dev/null",
              "GIT_ALLOW_PROTOCOL=https", "GIT_PROTOCOL_FROM_USER=0", "GIT_LFS_SKIP_SMUDGE=1", "LC_ALL=C",
              "XDG_CONFIG_HOME=" + dir, "CURL_HOME=" + dir, "HOME=" + dir});
  EXPECT_EQ(op->env, env);

  // Copies share the folder; it goes with the last one.
  { Operation copy = *op; }
  EXPECT_TRUE(platform::DefaultFileSystem().Stat(dir).has_value());
  op = base::Unexpected(base::Error("dropped"));
  EXPECT_FALSE(platform::DefaultFileSystem().Stat(dir).has_value());
}

TEST(OperationTest, FailedCommandIsClassifiedAndLoggedRedacted) {
  TempDir bin;
  bin.Write(
      "git",
      "#!/bin/sh\n"
      "echo 'Cloning into target...' >&2\n"
      "echo \"fatal: unable to access 'https://x:ghp_abcdefghijklmnopqrstuvwxyz012345@github.com/o/r/': "
      "The requested URL returned error: 500\" >&2\n"
      "exit 128\n",
      0755);
  workspacegit::ScopedGitProgram fake(bin / "git");
  auto handler = std::make_shared<logging::logtest::CapturingHandler>();
  const logging::Logger previous = logging::SetDefault(logging::Logger(handler));

  auto op = NewOperation(kDefaultLimits, "https", {});
  ASSERT_TRUE(op);
  auto out = op->Run(base::Context::Background(), op->dir, {"-c", "x=y", "clone", "--", "u", "t"});
  logging::SetDefault(previous);

  ASSERT_FALSE(out);
  EXPECT_EQ(Code(out.error()), "source_unavailable");
  EXPECT_TRUE(ErrorAccess::Transient(*base::As<Error>(out.error())));
  EXPECT_EQ(out.error().Text(), "The repository operation could not be completed.");

  const auto records = handler->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "git network command failed");
  EXPECT_EQ(records[0].level, logging::Level::kWarn);
  std::vector<std::string> keys;
  for (const auto& attr : records[0].attrs) keys.push_back(attr.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"command", "code", "transient", "phase", "stderr_tail",
                                            "received_bytes"}));
  EXPECT_EQ(records[0].attrs[0].value.string_value(), "clone");
  EXPECT_EQ(records[0].attrs[1].value.string_value(), "source_unavailable");
  EXPECT_TRUE(records[0].attrs[2].value.bool_value());
  EXPECT_EQ(records[0].attrs[3].value.string_value(), "connecting");
  const std::string tail = records[0].attrs[4].value.string_value();
  EXPECT_EQ(tail.find("ghp_abcdefghijklmnop"), std::string::npos) << tail;
  EXPECT_NE(tail.find("returned error: 500"), std::string::npos) << tail;
  EXPECT_EQ(records[0].attrs[5].value.int64_value(), 0);
}

}  // namespace
}  // namespace kelvara::gitnetwork
