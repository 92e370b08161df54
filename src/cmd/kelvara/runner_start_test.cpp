/*
 * Tests the runner-start command and its enrollment helpers: the helpers as plain functions over
 * temporary folders, the command end to end against a scripted HTTP peer. The fixture prepares the
 * folders and dependencies, and each test adds the enrollment and routes it needs, so leaving one
 * out is itself a case. Serving tests run the command on a task, wait for a piece of its output as
 * proof of how far it got, then cancel the context or end its input. They read the exit status
 * only after joining the task. Many expectations compare the whole output, so wording and order
 * count.
 */
#include "cmd/kelvara/runner_start.h"

#include <gtest/gtest.h>

#include "base/filepath.h"
#include "base/sync.h"
#include "base/task.h"
#include "cmd/kelvara/cli_http_peer.h"
#include "cmd/kelvara/watched_writer.h"
#include "cmd/kelvara/folder_lock.h"
#include "cmd/kelvara/test_services.h"
#include "device/enrollment.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/test_util.h"

namespace kelvara::cmd {
namespace {

using namespace std::chrono_literals;

TEST(SameServerTest, Cases) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Case is ignored for scheme and host but not for the path, so "/base" and "/Base" differ. Outer
  // slashes are dropped first: "/base///" and "//base" both become "base". A port counts as part
  // of the host. An address that lacks a host or cannot be parsed matches nothing, not even
  // itself.
  const Case cases[] = {
      {"https://kv.test", "https://kv.test", true},
      {"https://kv.test", "HTTPS://KV.Test", true},
      {"https://kv.test/base", "https://kv.test/base///", true},
      {"https://kv.test/base", "https://kv.test//base", true},
      {"https://kv.test/base", "https://kv.test/Base", false},
      {"https://kv.test", "http://kv.test", false},
      {"https://kv.test:8443", "https://kv.test", false},
      {"kv.test", "kv.test", false},  // no host
      {"https://kv.test", "%zz", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameServer(c.a, c.b), c.same) << c.a << " " << c.b;
}

// Runs before and after an enrollment is saved in the same folder. A missing enrollment and one
// for another server share the code "not_enrolled"; only the text tells them apart.
TEST(EnrollmentForTest, EnrolledAndNot) {
  platform::TempFolder folder;
  auto none = EnrollmentFor(folder.path(), "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(FailureCode(none.error()), "not_enrolled");
  EXPECT_EQ(none.error().Text(),
            "This machine is not enrolled with kelvara. Run kelvara login --server https://<your kelvara address> first.");
  EXPECT_EQ(EnrollmentFor(folder.path(), " https://kv.test// ").error().Text(),
            "This machine is not enrolled with kelvara. Run kelvara login --server https://kv.test first.");

  ASSERT_TRUE(device::SaveEnrollment(folder.path(), {.server = "https://kv.test", .device_id = "dev1", .device_name = "", .account_name = ""}).has_value());
  EXPECT_EQ(EnrollmentFor(folder.path(), "")->device_id, "dev1");
  // Matching goes through the same loose comparison as SameServer, after blanks and trailing
  // slashes are removed.
  EXPECT_EQ(EnrollmentFor(folder.path(), " HTTPS://KV.TEST/// ")->device_id, "dev1");
  auto other = EnrollmentFor(folder.path(), "https://other.test/");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(FailureCode(other.error()), "not_enrolled");
  EXPECT_EQ(other.error().Text(),
            "This machine is enrolled with https://kv.test, not https://other.test. Run kelvara login --server "
            "https://other.test first.");
}

TEST(ServedFolderTest, ResolvesLinksAndRefusesOthers) {
  platform::TempFolder tmp;
  auto& fs = platform::DefaultFileSystem();
  ASSERT_TRUE(fs.Mkdir(tmp / "real", 0700).has_value());
  ASSERT_TRUE(fs.Symlink(tmp / "real", tmp / "link").has_value());
  ASSERT_TRUE(fs.WriteFile(tmp / "file", "", 0600).has_value());
  // The temporary folder may itself lie beneath a link, so the expected path is resolved too
  // instead of being put together from tmp.
  const std::string real = *fs.EvalSymlinks(tmp / "real");
  EXPECT_EQ(*ServedFolder(tmp / "link"), real);
  EXPECT_EQ(*ServedFolder(tmp / "real/"), real);
  // A plain file and a missing path fail alike, and the message quotes the word as it was given,
  // not a resolved path.
  for (const std::string& bad : {tmp / "file", tmp / "missing"}) {
    auto served = ServedFolder(bad);
    ASSERT_FALSE(served.has_value());
    EXPECT_EQ(FailureCode(served.error()), "not_a_folder");
    EXPECT_EQ(served.error().Text(), bad + " is not a folder on this machine");
  }
  // Blank means the current folder, which depends on where the tests run, so only its being
  // absolute is checked.
  EXPECT_TRUE(base::filepath::IsAbs(*ServedFolder("  ")));
}

// An empty list still yields one newline. Otherwise the label stands on the first line only, later
// lines are indented by its 12 columns, and a blank line closes the block. A record without a
// version leaves it out, and the missing agent's message replaces its name and state.
TEST(MachineAgentsSentenceTest, Lines) {
  EXPECT_EQ(MachineAgentsSentence({}), "\n");
  EXPECT_EQ(MachineAgentsSentence({base::RawJSON(R"({"name":"Codex","state":"ready","version":"0.5"})"),
                                   base::RawJSON(R"({"name":"Claude Code","state":"ready"})"),
                                   base::RawJSON(R"({"name":"Grok","state":"missing","message":"Grok Build is not installed."})")}),
            "Agents      Codex 0.5 \u00b7 ready\n"
            "            Claude Code \u00b7 ready\n"
            "            Grok Build is not installed.\n\n");
}

using cmdtest::WatchedWriter;

// Gives each test its own peer, folders and dependencies. The machine starts out not enrolled and
// the peer has no routes; Enroll and Routes add them.
class RunnerStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test goes on without a server
    // address.
    if (const std::string why = cmdtest::HTTPPeer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    server_ = peer_.Start();
    ASSERT_FALSE(server_.empty());
    auto& fs = platform::DefaultFileSystem();
    ASSERT_TRUE(fs.Mkdir(tmp_ / "device", 0700).has_value());
    ASSERT_TRUE(fs.Mkdir(tmp_ / "project", 0700).has_value());
    // The command registers and prints the resolved path, so expectations and locks must use that
    // form.
    project_ = *fs.EvalSymlinks(tmp_ / "project");
    deps_.device_folder = [this]() -> base::Result<std::string> { return tmp_ / "device"; };
    deps_.check_agents = [](const base::Context&) -> base::Result<std::vector<base::RawJSON>> {
      return std::vector<base::RawJSON>{base::RawJSON(R"({"provider":"codex","name":"Codex","state":"ready","version":"1.2"})")};
    };
    deps_.update_notice = [](const base::Context&) { return std::string("26.1.3-abcdef0"); };
    // Tests can call this too and so open the same records as the command, to prepare or inspect
    // them.
    deps_.records = [this](std::string_view served) { return FolderRunnerRecordsIn(tmp_ / "data", served); };
    deps_.socket.first_dial_wait = 10ms;
    deps_.socket.max_dial_wait = 20ms;
  }

  // Needs the address from SetUp, since the enrolled server is where the command sends its
  // requests.
  void Enroll() {
    ASSERT_TRUE(device::SaveEnrollment(tmp_ / "device", {.server = server_, .device_id = "dev1", .device_name = "", .account_name = ""}).has_value());
  }
  void Routes() {
    peer_.Route("POST", "/api/devices/dev1/folders", 200,
                R"({"project_id":"prj1","project_name":"Shop","workspace_id":"ws1","workspace_name":"Acme","created":true})");
    // Fails on purpose: a test that serves with an agents check also shows that a refused agents
    // report does not stop the command.
    peer_.Route("POST", "/api/devices/dev1/agents", 500, R"({"message":"agents are down"})");
  }

  // Passes no standard input, so a test that needs one must call the command itself.
  int Run(const base::Context& ctx, Words words) {
    return KelvaraRunnerStartExit(ctx, words, Stdio{nullptr, out_, err_}, deps_);
  }

  cmdtest::HTTPPeer peer_;
  std::string server_;
  platform::TempFolder tmp_;
  std::string project_;
  RunnerStartDeps deps_;
  // Both writers keep their text across several runs within one test, so later checks see earlier
  // output as well.
  std::shared_ptr<WatchedWriter> out_ = std::make_shared<WatchedWriter>();
  std::shared_ptr<WatchedWriter> err_ = std::make_shared<WatchedWriter>();
};

// Nothing is enrolled here, yet the status is 2 and not 1: the words are checked before the
// enrollment.
TEST_F(RunnerStartTest, UsageErrors) {
  EXPECT_EQ(Run(base::Context::Background(), {"a", "b"}), 2);
  EXPECT_EQ(out_->Text(), "");
  EXPECT_EQ(err_->Text(), "");
  // The value is case-sensitive, so "App" is refused although "app" is accepted.
  EXPECT_EQ(Run(base::Context::Background(), {"--served-by", "App"}), 2);
  EXPECT_EQ(err_->Text(), "--served-by is app or terminal.\n");
  EXPECT_EQ(Run(base::Context::Background(), {"--nope"}), 2);
  EXPECT_EQ(out_->Text(), "");
}

// With --json the failure is a single event on standard output; with the app as its runner it is
// text on the error stream. Both end with 1 instead of starting a login.
TEST_F(RunnerStartTest, NotEnrolledInJSONNeverEnrols) {
  EXPECT_EQ(Run(base::Context::Background(), {"--json", "--server", server_, project_}), 1);
  EXPECT_EQ(out_->Text(),
            R"({"code":"not_enrolled","event":"error","message":"This machine is not enrolled with kelvara. Run kelvara login --server )" +
                server_ + R"( first."})" "\n");
  // The same with the app as its runner, in human text.
  EXPECT_EQ(Run(base::Context::Background(), {"--served-by=app", "--server", server_, project_}), 1);
  EXPECT_TRUE(err_->Text().starts_with("This machine is not enrolled")) << err_->Text();
}

TEST_F(RunnerStartTest, ServesUntilInterruptedThroughALink) {
  Enroll();
  Routes();
  ASSERT_TRUE(platform::DefaultFileSystem().Symlink(project_, tmp_ / "via-link").has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int status = -1;
  base::TaskGroup task;
  // The task gets its own copy of the context but writes `status` by reference, so it must be
  // joined before that is read.
  task.Go([&, ctx = ctx] { status = Run(ctx, {"--name", " Shop ", tmp_ / "via-link"}); });
  // Once this appears the folder is registered and locked, which the checks below rely on.
  ASSERT_TRUE(out_->WaitFor("Connected."));
  const base::JsonValue registration = peer_.NextRequest();
  EXPECT_EQ(registration.Find("url")->AsString(), "/api/devices/dev1/folders");
  // The path sent is the link's target, not the word given, while the name goes out with its
  // blanks untouched.
  EXPECT_EQ(registration.Find("body")->AsString(), R"({"path":")" + project_ + R"(","name":" Shop "})");
  // Held while serving: the lock tells a second command who serves it.
  auto second = LockFolder(tmp_ / "device", project_, "app");
  // Finding the folder taken is not an error: the call succeeds and names the holder.
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->holder.has_value());
  EXPECT_EQ(second->holder->served_by, "terminal");
  // The command runs inside the test process, so the recorded process is this one.
  EXPECT_EQ(second->holder->pid, platform::ProcessID());
  cancel();
  task.Wait();
  // An interrupt is the normal way to end, hence 0.
  EXPECT_EQ(status, 0);
  // Names come from the registration answer: "Shop" without blanks is its project_name, and "new"
  // reflects its "created":true.
  EXPECT_EQ(out_->Text(), "Workspace   Acme\nProject     Shop (new \u00b7 private)\nFolder      " + project_ +
                              "\n\nAgents      Codex 1.2 \u00b7 ready\n\n"
                              "A newer kelvara is out (26.1.3-abcdef0). Run kelvara update.\n"
                              "Connected. Chats in \u201cShop\u201d run in this folder. Ctrl-C stops the Runner.\n"
                              "Stopped. Chats in \u201cShop\u201d wait until the Runner starts again.\n");
  EXPECT_EQ(err_->Text(), "kelvara could not record this machine's agents: agents are down\n");
  // Released on return.
  auto after = LockFolder(tmp_ / "device", project_, "app");
  ASSERT_TRUE(after.has_value());
  // `release` is set only when the lock was obtained, so this proves the command gave it up.
  EXPECT_TRUE(after->release);
  after->release();
}

// Pins the order of steps: register, lock, then check agents. The "folder" event is therefore
// printed before the refusal, and nothing about agents follows.
TEST_F(RunnerStartTest, FolderServedElsewhereIsRefusedAfterRegistering) {
  Enroll();
  Routes();
  auto held = LockFolder(tmp_ / "device", project_, "app");
  ASSERT_TRUE(held.has_value() && held->release);
  EXPECT_EQ(Run(base::Context::Background(), {"--json", project_}), 1);
  const std::string text = out_->Text();
  EXPECT_NE(text.find(R"("event":"folder")"), std::string::npos);
  EXPECT_NE(text.find(R"({"code":"already_served","event":"error","message":"This folder is already served by the kelvara app (process )" +
                      std::to_string(platform::ProcessID()) + R"().","pid":)" + std::to_string(platform::ProcessID()) +
                      R"(,"served_by":"app"})"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("agents"), std::string::npos);
  held->release();
}

// A successful status is not enough: an answer without the project's id ends the command with 1. A
// 401 is reported as "not_enrolled" with the service's own message.
TEST_F(RunnerStartTest, UnusableRegistrationAnswer) {
  Enroll();
  peer_.Route("POST", "/api/devices/dev1/folders", 200, R"({"project_name":"x"})");
  EXPECT_EQ(Run(base::Context::Background(), {project_}), 1);
  EXPECT_EQ(err_->Text(), "kelvara answered with something other than the folder's project.\n");
  // `replace` makes this answer take the place of the route added above for the same path.
  peer_.Route(cmdtest::PeerRoute{.method = "POST", .path = "/api/devices/dev1/folders", .status = 401,
                                 .body = R"({"message":"Log in again."})", .replace = true});
  EXPECT_EQ(Run(base::Context::Background(), {"--json", project_}), 1);
  EXPECT_NE(out_->Text().find(R"({"code":"not_enrolled","event":"error","message":"Log in again."})"), std::string::npos);
}

TEST_F(RunnerStartTest, UnconfiguredAgentsCheckIsAWarning) {
  Enroll();
  Routes();
  deps_.check_agents = nullptr;
  deps_.update_notice = [](const base::Context&) { return std::string(); };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int status = -1;
  base::TaskGroup task;
  task.Go([&, ctx = ctx] { status = Run(ctx, {project_}); });
  ASSERT_TRUE(out_->WaitFor("Connected."));
  cancel();
  task.Wait();
  EXPECT_EQ(status, 0);
  // Exact equality also shows that no agents report was sent, since that route would answer 500
  // and add a second line.
  EXPECT_EQ(err_->Text(), "the device agents check is not configured\n");
  EXPECT_EQ(out_->Text().find("Agents"), std::string::npos);
}

// Standard input that ends when the test says so.
class ClosableInput final : public Reader {
 public:
  // Blocks until Close, then reports zero bytes, which means end of input.
  base::Result<std::size_t> Read(std::span<char>) override {
    closed_.Wait();
    return 0;
  }
  void Close() { closed_.Fire(); }

 private:
  base::Signal closed_;
};

// The background context is never cancelled, so the closing input is what ends the command.
TEST_F(RunnerStartTest, StopsWhenStandardInputCloses) {
  Enroll();
  Routes();
  auto in = std::make_shared<ClosableInput>();
  int status = -1;
  base::TaskGroup task;
  task.Go([&] {
    status = KelvaraRunnerStartExit(base::Context::Background(), {"--until-stdin-closes", "--json", project_},
                                    Stdio{in, out_, err_}, deps_);
  });
  ASSERT_TRUE(out_->WaitFor(R"("event":"connected")"));
  in->Close();
  task.Wait();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(out_->Text().ends_with(R"({"event":"stopped"})" "\n")) << out_->Text();
}

// A stand-in chat runner that runs until it is stopped.
constexpr std::string_view kChildScript = "#!/bin/sh\nexec sleep 600\n";

// Covers a runner started over the socket and one left in the records by an earlier command; the
// exits of both must reach the service.
TEST_F(RunnerStartTest, InterruptStopsTheChatRunnersAndReportsTheirExits) {
  Enroll();
  Routes();
  peer_.Route("POST", "/api/devices/dev1/folders/prj1/runner-exits", 200, "{}");
  ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(tmp_ / "runner.sh", kChildScript, 0755).has_value());
  deps_.runners.executable = [this]() -> base::Result<std::string> { return tmp_ / "runner.sh"; };
  deps_.runners.logs_dir = [this]() -> base::Result<std::string> { return tmp_ / "logs"; };
  deps_.runners.environ = [] { return std::vector<std::string>{}; };
  // An earlier command's runner left running counts as exited.
  auto earlier = deps_.records(project_);
  ASSERT_TRUE(earlier.has_value());
  // Records old1 as running with no exit, the state a command leaves when it ends without cleaning
  // up.
  ASSERT_TRUE(earlier->Running("old1", 99999).has_value());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int status = -1;
  base::TaskGroup task;
  task.Go([&, ctx = ctx] { status = Run(ctx, {project_}); });
  ASSERT_TRUE(out_->WaitFor("Connected."));
  // Sent only after "Connected.", because the start request travels over the open socket.
  peer_.Control(std::string(R"(WSSEND {"id":"1","kind":"start","runner":{"runner_id":"r1","session_id":"s1",)"
                            R"("sandbox_generation_id":"g1","runner_admission_id":"adm1","sandbox_id":"sb1",)"
                            R"("process_key":"pk1","runner_process_instance_id":")") +
                    std::string(43, 'A') + R"(","token":"t"}})",
                "WSSENT");
  ASSERT_TRUE(out_->WaitFor("Started a chat\u2019s Runner (1 running).\n"));
  cancel();
  task.Wait();
  EXPECT_EQ(status, 0);
  // The chat's runner is stopped first, taking the count from 1 to 0, and only then does the
  // command announce its own end.
  EXPECT_TRUE(out_->Text().ends_with("Stopped a chat\u2019s Runner (0 running).\n"
                                     "Stopped. Chats in \u201cShop\u201d wait until the Runner starts again.\n"))
      << out_->Text();
  // Both exits were taken by the service before the command returned.
  EXPECT_TRUE(earlier->PendingExits()->empty());
  // Neither old1 nor r1 may stay listed, or a later command would count it as exited again.
  EXPECT_TRUE(earlier->LeftRunning()->empty());
}

}  // namespace
}  // namespace kelvara::cmd
