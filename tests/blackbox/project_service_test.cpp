// `kelvara runner serve` answering the environment and project requests of
// the engine emulator: capabilities, probes, and tracked materialisations
// whose journal outlives a restart of the runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_digest.h"
#include "base/json_value.h"
#include "base/time.h"
#include "blackbox/harness.h"
#include "platform/child_process.h"
#include "platform/file_system.h"
#include "platform/websocket_client_test_peer.h"
#include "runner/engine_emulator_testing.h"

namespace kelvara::blackbox {
namespace {

using runner::EngineEmulator;
using ::testing::HasSubstr;

// Starts a real runner process against an engine emulator, sends it one request at a time and
// compares the JSON answers, and the files left on disk, with exact text. The fixture starts the
// emulator first because the runner is given its URL, then waits for the runner's hello before a
// test may call it. Free functions build the parameters and the matching digest, and the fixture
// turns answers into short strings to compare. The home folder belongs to the fixture and not to
// the process, which lets a test stop the runner, start another and find the same journal.
constexpr std::string_view kInstanceID = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr std::string_view kScope = R"({"workspace_id":"ws","workspace_project_id":"p1","runner_id":"runner-1","chat_id":"chat"})";
// Sent in the parameters and hashed in the digest, so both must use this one value. The round
// brackets matter: `{64, 'e'}` would make a string of two characters.
const std::string kFingerprint(64, 'e');
// Evaluated once, before main runs. Empty means the tests can run; other text becomes the message
// of each skipped test.
const std::string kPeersUnavailable = platform::TestPeer::Unavailable();

platform::FileSystem& Fs() { return platform::DefaultFileSystem(); }

// The JSON form of a string, with its quotes: /tmp/a becomes "/tmp/a". It serves both to build
// requests and to state expected values, since Field returns JSON text too.
std::string Quoted(const std::string& s) { return base::Encode(s).value(); }

// Runs the real git in `dir`, reading no user or system configuration.
void Git(const std::string& dir, std::vector<std::string> args) {
  platform::SpawnOptions spawn;
  spawn.path = "/usr/bin/git";
  spawn.argv = {"git"};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  // This list gives the names and emails a commit needs, because no configuration supplies them.
  spawn.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir, "GIT_CONFIG_NOSYSTEM=1",
                                       "GIT_CONFIG_GLOBAL=/dev/null", "GIT_AUTHOR_NAME=A", "GIT_AUTHOR_EMAIL=a@b.c",
                                       "GIT_COMMITTER_NAME=A", "GIT_COMMITTER_EMAIL=a@b.c"};
  spawn.dir = dir;
  auto child = platform::Process::Spawn(spawn);
  // A failed assertion returns from this helper only. The failure is recorded, but the calling
  // test goes on to its next line.
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  auto status = (*child)->Wait(base::Context::Background());
  ASSERT_TRUE(status.has_value() && status->Success()) << "git failed in " << dir;
}

// The request digest of a materialisation: SHA-256 of its identity's JSON.
std::string Digest(const std::string& source, const std::string& workdir) {
  // The hash covers these exact bytes, so key order, spacing and the spelling of `source` all
  // count. The lease and the operation ID are not part of the identity.
  return base::Sha256Hex(R"({"scope":)" + std::string(kScope) + R"(,"source":)" + source + R"(,"target":{"workdir":)" +
                         Quoted(workdir) + R"(},"source_fingerprint":")" + kFingerprint +
                         R"(","setup_policy_version":"v1"})");
}

// Params of a materialisation; tracked when `operation_id` is given, with
// the digest of its identity unless `digest` replaces it.
std::string Materialization(const std::string& source, const std::string& workdir, const std::string& operation_id = "",
                            std::optional<std::string> digest = std::nullopt) {
  // The lease repeats the request's scope and expires one hour from now. Two calls for one
  // identity therefore differ in text but carry the same digest.
  std::string p = R"({"scope":)" + std::string(kScope) +
                  R"(,"lease":{"lease_id":"l-1","capabilities":["project.materialize"],"scope":)" + std::string(kScope) +
                  R"(,"expires_at":")" + base::Time::Now().Add(base::kHour).FormatRFC3339Nano() + R"("},"source":)" +
                  source + R"(,"target":{"workdir":)" + Quoted(workdir) + "}";
  // The four tracking fields go in together or not at all. A replaced digest changes only
  // request_digest, leaving the rest of the request valid.
  if (!operation_id.empty()) {
    p += R"(,"operation_id":)" + Quoted(operation_id) + R"(,"request_digest":")" +
         digest.value_or(Digest(source, workdir)) + R"(","source_fingerprint":")" + kFingerprint +
         R"(","setup_policy_version":"v1")";
  }
  return p + "}";
}

// The emulator and both folders last for the whole test, while the runner in `serve_` can be
// replaced. Stop must come before a second Start.
class ProjectService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body, but TearDown still runs, with `serve_` null.
    if (!kPeersUnavailable.empty()) GTEST_SKIP() << kPeersUnavailable;
    // Paths in answers are compared as text, so symbolic links are resolved up front; a temporary
    // folder reached through a link could otherwise be spelled in two ways.
    work_ = *Fs().EvalSymlinks(work_dir_.path());
    ASSERT_TRUE(engine_.Start());
    Start();
  }
  void Start() {
    serve_ = std::make_unique<BackgroundKelvara>(
        std::vector<std::string>{"runner", "serve", "--engine-url", engine_.URL(), "--runner-id", "runner-1"},
        std::vector<std::string>{"KELVARA_RUNNER_PROCESS_INSTANCE_ID=" + std::string(kInstanceID)}, home_.path());
    // Each start replaces the hello of the one before, and no request is sent until it has
    // arrived.
    hello_ = engine_.WaitFor("message", "runner/hello");
    ASSERT_TRUE(hello_) << serve_->Stderr();
  }
  void Stop() {
    auto status = serve_->Terminate();
    ASSERT_TRUE(status);
    // Being told to terminate must count as a clean end: a non-zero status or death by a signal
    // fails the test.
    EXPECT_TRUE(status->Success()) << status->String() << "\n" << serve_->Stderr();
    // Tells TearDown that nothing is left to stop.
    serve_.reset();
  }
  void TearDown() override {
    if (serve_) Stop();
  }

  // The result of one request, or "error <message>".
  base::JsonValue Call(std::string_view method, const std::string& params) {
    // The counter runs on across a restart, so no ID is used twice in one test.
    const std::string id = std::to_string(++last_id_);
    engine_.Cmd(R"({"cmd":"request","id":)" + id + R"(,"method":")" + std::string(method) + R"(","params":)" + params +
                "}");
    for (;;) {
      auto v = engine_.Next();
      // The end of the link becomes an ordinary string value, so the caller's comparison fails
      // with readable text instead of waiting on.
      if (!v || EngineEmulator::Str(*v, "event") == "closed") return base::JsonValue("no answer");
      const base::JsonValue* msg = v->Find("msg");
      // Passes over events without a message, the runner's own requests and notifications (they
      // have a method) and answers to other IDs. IDs are compared as JSON text, so the number 3
      // matches and the string "3" does not.
      if (msg == nullptr || msg->Find("method") != nullptr || EngineEmulator::JSON(msg->Find("id")) != id) continue;
      if (const base::JsonValue* err = msg->Find("error")) return base::JsonValue("error " + EngineEmulator::Str(*err, "message"));
      return *msg->Find("result");
    }
  }
  static std::string Field(const base::JsonValue& v, std::string_view key) {
    // Call reports errors as a bare string; returning that whole string makes a failed comparison
    // show the error.
    return v.IsObject() ? EngineEmulator::JSON(v.Find(key)) : EngineEmulator::JSON(&v);
  }
  static std::string Text(const base::JsonValue& v) { return EngineEmulator::JSON(&v); }
  static std::string Outcome(const base::JsonValue& v) {
    // The code is plain and the message keeps its JSON quotes, as in: path_escape "project workdir
    // must be absolute: relative".
    return Field(v, "ok") == "true" ? "ok" : EngineEmulator::Str(v, "error_code") + " " + Field(v, "error");
  }

  TempDir home_;
  TempDir work_dir_;
  std::string work_;
  EngineEmulator engine_;
  std::optional<base::JsonValue> hello_;
  // Null when the test is skipped and between Stop and Start. Declared after the emulator and the
  // folders, so it is destroyed before them.
  std::unique_ptr<BackgroundKelvara> serve_;
  int last_id_ = 0;
};

TEST_F(ProjectService, CapabilitiesAndProbes) {
  const base::JsonValue* caps = hello_->Find("msg")->Find("params")->Find("capabilities");
  ASSERT_NE(caps, nullptr);
  // The hello lists these abilities without a prefix; environment/capabilities names the same
  // three with "project." in front.
  EXPECT_EQ(EngineEmulator::JSON(caps->Find("project")), R"(["probe","materialize","materialization_recovery.v1"])");

  EXPECT_EQ(Text(Call("environment/capabilities", "{}")),
            R"({"capabilities":["project.probe","project.materialize","project.materialization_recovery.v1",)"
            R"("git.read","git.write","fs.read","fs.search","fs.write","command.run","diagnostics.read",)"
            R"("terminal.open","terminal.input"],"environment_ready":true,"ok":true,"protocol":{"major":1,"minor":0},)"
            R"("runner_bootstrap_ready":true})");

  auto probe = [&](const std::string& dir) {
    return Call("project/probe", R"({"project":{"workspace_project_id":"p1","workdir_hint":)" + Quoted(dir) + "}}");
  };
  // A plain folder is a success too: can_git is false, and the branch and repo_root keys are
  // absent.
  const base::JsonValue folder = probe(work_);
  EXPECT_EQ(Field(folder, "ok"), "true");
  EXPECT_EQ(Field(folder, "project"), R"({"can_files":true,"can_git":false,"can_terminal":true,"is_repo":false,)"
                                      R"("kind":"folder","workdir":)" + Quoted(work_) + R"(,"workspace_project_id":"p1"})");

  const std::string repo = work_ + "/repo";
  ASSERT_TRUE(Fs().MkdirAll(repo, 0755));
  // Naming the branch keeps the expected "main" independent of git's default.
  Git(repo, {"init", "-q", "-b", "main"});
  Git(repo, {"commit", "-q", "--allow-empty", "-m", "first"});
  EXPECT_EQ(Field(probe(repo), "project"),
            R"({"branch":"main","can_files":true,"can_git":true,"can_terminal":true,"is_repo":true,)"
            R"("kind":"git_repo","repo_root":)" + Quoted(repo) + R"(,"workdir":)" + Quoted(repo) +
                R"(,"workspace_project_id":"p1"})");
  EXPECT_EQ(Outcome(probe("relative")), R"(path_escape "project workdir must be absolute: relative")");
}

TEST_F(ProjectService, TrackedMaterialisationOutlivesARestart) {
  const std::string source = R"({"kind":"empty_directory"})";
  const std::string workdir = work_ + "/made";
  // Built once and sent three times, so the repeats are identical down to the lease's expiry.
  const std::string params = Materialization(source, workdir, "op-1");
  const base::JsonValue first = Call("project/materialize", params);
  ASSERT_EQ(Outcome(first), "ok") << EngineEmulator::JSON(&first);
  EXPECT_EQ(Field(first, "workdir"), Quoted(workdir));
  const base::JsonValue again = Call("project/materialize", params);
  // An equal completion time shows that the repeat returned the recorded result instead of doing
  // the work again.
  EXPECT_EQ(Field(again, "completed_at"), Field(first, "completed_at"));

  const std::string folder = home_.path() + "/.cache/kelvara-runner/materializations";
  // The journal file is named after the hash of the operation ID, not the ID itself. Folder and
  // file are open to their owner only.
  const std::string file = folder + "/" + base::Sha256Hex("op-1") + ".json";
  EXPECT_EQ(Fs().Stat(folder)->Perm(), 0700u);
  EXPECT_EQ(Fs().Stat(file)->Perm(), 0600u);
  EXPECT_THAT(ReadFile(file), HasSubstr(R"({"version":2,"state":"succeeded","operation_id":"op-1",)"));

  Stop();
  // Removing the folder between the two runs makes a repeated materialisation visible: it would
  // bring the folder back.
  ASSERT_TRUE(Fs().Remove(workdir));
  Start();
  const base::JsonValue after = Call("project/materialize", params);
  EXPECT_EQ(Outcome(after), "ok");
  // The new process answers from the journal, with the old completion time, and leaves the removed
  // folder absent.
  EXPECT_EQ(Field(after, "completed_at"), Field(first, "completed_at"));
  EXPECT_FALSE(Fs().Lstat(workdir).has_value());

  const base::JsonValue status =
      Call("project/materialization/status", R"({"scope":)" + std::string(kScope) +
                                                 R"(,"operation_id":"op-1","request_digest":")" +
                                                 Digest(source, workdir) + R"("})");
  EXPECT_EQ(Field(status, "state"), R"("succeeded")");
  EXPECT_EQ(Field(*status.Find("result"), "completed_at"), Field(first, "completed_at"));
}

TEST_F(ProjectService, RefusalsNeedNoNetwork) {
  // An operation nobody recorded is a successful answer with found false, not an error.
  EXPECT_EQ(Text(Call("project/materialization/status",
                                      R"({"scope":)" + std::string(kScope) + R"(,"operation_id":"never","request_digest":")" +
                                          std::string(64, 'a') + R"("})")),
            R"({"found":false,"ok":true})");
  const std::string source = R"({"kind":"empty_directory"})";
  // The length of 64 is right here; only the upper-case letter makes the digest invalid.
  EXPECT_EQ(Outcome(Call("project/materialize", Materialization(source, work_ + "/u", "op-2", std::string(64, 'A')))),
            R"(materialization_identity_invalid "materialization request_digest must be 64 lowercase hexadecimal characters")");
  EXPECT_FALSE(Fs().Lstat(work_ + "/u").has_value());

  // No operation ID is passed, so this request and the next are untracked.
  const base::JsonValue file_url =
      Call("project/materialize", Materialization(R"({"kind":"git_clone","repo_url":"file:///srv/app.git"})", work_ + "/f"));
  EXPECT_EQ(Outcome(file_url), R"(invalid_repo_url "repo_url must be a credential-free remote git URL")");
  const base::JsonValue foreign = Call(
      "project/materialize", Materialization(R"({"kind":"git_clone","repo_url":"https://example.com/team/app.git"})", work_ + "/h"));
  EXPECT_EQ(Field(foreign, "error_code"), R"("invalid_repo_url")") << EngineEmulator::JSON(&foreign);
  EXPECT_FALSE(Fs().Lstat(work_ + "/h").has_value());
}

}  // namespace
}  // namespace kelvara::blackbox
