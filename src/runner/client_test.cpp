#include "runner/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/json_value.h"
#include "base/sync.h"
#include "base/time.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/websocket_client_test_peer.h"
#include "runner/engine_emulator_testing.h"
#include "runner/runner_testing.h"
#include "runner/sandbox_command.h"

namespace kelvara::runner {
namespace {

using platform::TestPeer;

using Engine = EngineEmulator;

// A folder of its own for each test, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() : path_(platform::DefaultFileSystem().MkdirTemp("", "kelvara-client-*").value()) {}
  ~ScratchDir() { (void)platform::DefaultFileSystem().RemoveAll(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class ClientTest : public EngineEmulatorTest {
 protected:
  ScratchDir state_root_;
};

// Records the order of shutdowns across the fakes.
struct CallLog {
  base::Mutex mu;
  std::vector<std::string> calls;
  void Add(std::string c) {
    base::MutexLock lock(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> Get() {
    base::MutexLock lock(mu);
    return calls;
  }
};

class FakeTerminals : public UnusedTerminals {
 public:
  FakeTerminals(CallLog* log, std::optional<std::string> fail) : log_(log), fail_(std::move(fail)) {}
  base::Status Shutdown(const base::Context&) override {
    log_->Add("terminals");
    if (fail_) return base::Unexpected(*fail_);
    return base::Ok();
  }

 private:
  CallLog* log_;
  std::optional<std::string> fail_;
};

class FakeWatches : public UnusedWatches {
 public:
  FakeWatches(CallLog* log, std::optional<std::string> fail) : log_(log), fail_(std::move(fail)) {}
  base::Status Shutdown(const base::Context&) override {
    log_->Add("watches");
    if (fail_) return base::Unexpected(*fail_);
    return base::Ok();
  }

 private:
  CallLog* log_;
  std::optional<std::string> fail_;
};

class FakeCommands : public CommandService {
 public:
  base::Result<runnerproto::CommandRunResponse> Run(const base::Context&, const runnerproto::CommandRunRequest&) override {
    return base::Unexpected("unused");
  }
};

TEST_F(ClientTest, HelloCarriesIdentityAndCapabilitiesInOrder) {
  CallLog log;
  auto client = Client::Dial(base::Context::Background(), engine_.URL("environment_id=env-1&sandbox_id=sb-1&runner_id=other"),
                             " runner-1 ", nullptr,
                             {WithConnectToken("tok"), WithWatchService(std::make_shared<FakeWatches>(&log, std::nullopt)),
                              WithCommandService(std::make_shared<FakeCommands>()),
                              WithTurnDispatchStateRoot(state_root_.path()), WithRunnerHostProcessID(" 4242 "),
                              WithoutSandboxDiagnostics()});
  ASSERT_TRUE(client) << client.error().Text();

  auto connected = engine_.WaitFor("connected");
  ASSERT_TRUE(connected);
  EXPECT_EQ(Engine::Str(*connected, "authorization"), "Bearer tok");
  // The runner's own id replaces the one the URL carried.
  EXPECT_EQ(Engine::Str(*connected, "path"), "/runner?environment_id=env-1&runner_id=runner-1&sandbox_id=sb-1");

  auto hello = engine_.WaitFor("message", "runner/hello");
  ASSERT_TRUE(hello);
  EXPECT_FALSE(hello->Find("compressed")->AsBool());
  const base::JsonValue* params = hello->Find("msg")->Find("params");
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(Engine::Str(*params, "runner_id"), "runner-1");
  EXPECT_EQ(Engine::JSON(params->Find("protocol_version")), R"({"major":1,"minor":0})");
  EXPECT_EQ(Engine::Str(*params, "runner_host_process_id"), "4242");
  EXPECT_EQ(Engine::Str(*params, "environment_id"), "env-1");
  EXPECT_EQ(Engine::Str(*params, "sandbox_id"), "sb-1");
  EXPECT_EQ(params->Find("activation_generation"), nullptr);
  // Words keep the order the engine matches them in; with watches but no
  // file service the fs group holds only the watch words. (The emulator's
  // report is re-encoded with sorted keys; the group order is the record's.)
  EXPECT_EQ(Engine::JSON(params->Find("capabilities")),
            R"({"agent":["llm","acp"],"command":["run"],"fs":["watch","watch_changes.v1"],)"
            R"("turn":["dispatch_receipt.v1","dispatch_receipt_ack.v1","attach.v1","execution_owner.v1",)"
            R"("dispatch_revoke.v1"],"usage":["fields.v1","running.v1"]})");
  EXPECT_EQ(base::Encode((*client)->CapabilityReport()).value(),
            R"({"fs":["watch","watch_changes.v1"],"command":["run"],"agent":["llm","acp"],)"
            R"("turn":["dispatch_receipt.v1","dispatch_receipt_ack.v1","attach.v1","execution_owner.v1",)"
            R"("dispatch_revoke.v1"],"usage":["fields.v1","running.v1"]})");
  EXPECT_TRUE((*client)->Close());
}

TEST_F(ClientTest, CapabilitiesWithoutStateRootHaveNoTurnWords) {
  auto client = Client::Dial(base::Context::Background(), engine_.URL(), "r", nullptr,
                             {WithProcessLister(nullptr)});
  ASSERT_TRUE(client) << client.error().Text();
  runnerproto::RunnerCapabilityReport r = (*client)->CapabilityReport();
  EXPECT_TRUE(r.turn.empty());
  // Dial installs the runner's own process lister when none is given.
  EXPECT_THAT(r.diagnostics, ::testing::ElementsAre("sandbox_resources.v1", "sandbox_processes.v1"));
  EXPECT_TRUE((*client)->Close());
}

TEST_F(ClientTest, HelloAnswersThatEndTheDial) {
  struct Case {
    const char* hello_result;
    const char* error;
  } cases[] = {
      {R"({"protocol":{"major":1,"minor":1},"heartbeat_interval_seconds":1})",
       "runner dial: runner/hello negotiated unsupported protocol 1.1"},
      {R"({"protocol":{"major":2,"minor":0},"heartbeat_interval_seconds":1})",
       "runner dial: runner/hello negotiated unsupported protocol 2.0"},
      {R"({"protocol":{"major":1,"minor":0},"heartbeat_interval_seconds":0})",
       "runner dial: runner/hello returned invalid heartbeat interval 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hello_result);
    engine_.Cmd(std::string(R"({"cmd":"hello","mode":"answer","result":)") + c.hello_result + "}");
    ASSERT_TRUE(engine_.WaitFor("done"));
    auto client = Client::Dial(base::Context::Background(), engine_.URL(), "r", nullptr, {});
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Text(), c.error);
    // The runner closes the link it failed to greet.
    EXPECT_TRUE(engine_.WaitFor("closed"));
  }
}

TEST_F(ClientTest, HelloAnswerWithRuntimeConfigIsAccepted) {
  engine_.Cmd(R"({"cmd":"hello","mode":"answer","result":{"protocol":{"major":1,"minor":0},)"
              R"("heartbeat_interval_seconds":30,"runtime_config":{},"accepted_capabilities":["x"]}})");
  ASSERT_TRUE(engine_.WaitFor("done"));
  auto client = Client::Dial(base::Context::Background(), engine_.URL(), "r", nullptr, {});
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_TRUE((*client)->Close());
}

TEST_F(ClientTest, UnansweredHelloTimesOutAfterFiveSeconds) {
  engine_.Cmd(R"({"cmd":"hello","mode":"ignore"})");
  ASSERT_TRUE(engine_.WaitFor("done"));
  auto started = std::chrono::steady_clock::now();
  auto client = Client::Dial(base::Context::Background(), engine_.URL(), "r", nullptr, {});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "runner dial: runner/hello: context deadline exceeded");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(ClientTest, HeartbeatsCountFromZeroOnEveryTransport) {
  auto client = Client::Dial(base::Context::Background(), engine_.URL(), "runner-1", nullptr, {});
  ASSERT_TRUE(client) << client.error().Text();
  for (const char* seq : {"0", "1", "2"}) {
    auto hb = engine_.WaitFor("message", "runner/heartbeat");
    ASSERT_TRUE(hb);
    const base::JsonValue* p = hb->Find("msg")->Find("params");
    EXPECT_EQ(Engine::Str(*p, "sequence"), seq);
    EXPECT_EQ(Engine::Str(*p, "runner_id"), "runner-1");
    EXPECT_EQ(Engine::Str(*p, "environment_id"), "env-1");
    EXPECT_EQ(Engine::Str(*p, "health"), "ok");
    EXPECT_EQ(Engine::JSON(p->Find("protocol")), R"({"major":1,"minor":0})");
    EXPECT_TRUE(Engine::Str(*p, "sent_at").ends_with("Z"));
    auto sent_at = base::ParseRFC3339(Engine::Str(*p, "sent_at"));
    ASSERT_TRUE(sent_at);
    EXPECT_LT(std::abs(base::Time::Now().Unix() - sent_at->Unix()), 60) << "the tick's real time";
    EXPECT_EQ(hb->Find("msg")->Find("id"), nullptr);
    EXPECT_FALSE(hb->Find("compressed")->AsBool());
  }

  // After a drop and a redial the count starts again.
  engine_.Cmd(R"({"cmd":"drop"})");
  (*client)->Done()->Wait();
  ASSERT_TRUE((*client)->Redial(base::Context::Background()));
  auto hello = engine_.WaitFor("message", "runner/hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->Find("conn")->AsDouble(), 2);
  auto hb = engine_.WaitFor("message", "runner/heartbeat");
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->Find("conn")->AsDouble(), 2);
  EXPECT_EQ(Engine::Str(*hb->Find("msg")->Find("params"), "sequence"), "0");
  EXPECT_TRUE((*client)->Close());
}

TEST_F(ClientTest, LongHeartbeatIntervalsSendNothingEarlyAndKeepTheLink) {
  for (const char* interval : {"86400", "9223372036", "10000000000"}) {
    SCOPED_TRACE(interval);
    engine_.Cmd(std::string(R"({"cmd":"hello","mode":"answer","result":{"protocol":{"major":1,"minor":0},)") +
                R"("heartbeat_interval_seconds":)" + interval + "}}");
    ASSERT_TRUE(engine_.WaitFor("done"));
    auto client = Client::Dial(base::Context::Background(), engine_.URL(), "r", nullptr, {});
    ASSERT_TRUE(client) << client.error().Text();
    // A heartbeat due at once would reach the engine before this answer.
    engine_.Cmd(R"({"cmd":"request","id":"probe","method":"runner/clock","params":{}})");
    for (;;) {
      auto report = engine_.WaitFor("message");
      ASSERT_TRUE(report);
      const base::JsonValue* msg = report->Find("msg");
      EXPECT_NE(Engine::Str(*msg, "method"), "runner/heartbeat") << Engine::JSON(msg);
      if (Engine::Str(*msg, "id") == "probe") break;
    }
    EXPECT_FALSE((*client)->Done()->Fired());
    EXPECT_TRUE((*client)->Close());
  }
}

TEST_F(ClientTest, RedialRules) {
  std::string next_url = engine_.URL();
  base::Mutex mu;
  auto client = Client::Dial(base::Context::Background(), engine_.URL(), "r", nullptr,
                             {WithRedialEndpoint([&](const base::Context&) -> base::Result<std::string> {
                               base::MutexLock lock(mu);
                               return next_url;
                             })});
  ASSERT_TRUE(client) << client.error().Text();
  auto st = (*client)->Redial(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "runner redial: the current transport is still connected");

  auto done = (*client)->Done();
  engine_.Cmd(R"({"cmd":"close","code":1008,"reason":"policy"})");
  done->Wait();
  {
    base::MutexLock lock(mu);
    next_url = engine_.URL("environment_id=env-1&sandbox_generation_id=gen-2");
  }
  st = (*client)->Redial(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "runner redial: admission identity changed");
  {
    base::MutexLock lock(mu);
    next_url = engine_.URL("sandbox_generation_id=%20gen-1%20&environment_id=env-2");
  }
  ASSERT_TRUE((*client)->Redial(base::Context::Background()));
  EXPECT_FALSE((*client)->Done()->Fired());
  auto await = (*client)->AwaitTransport(base::Context::Background());
  ASSERT_TRUE(await);
  EXPECT_EQ(*await, (*client)->Transport());
  EXPECT_TRUE((*client)->Close());
  EXPECT_TRUE((*client)->Done()->Fired());
}

TEST_F(ClientTest, CloseShutsServicesDownAfterTheTransportCleanupAndJoinsFailures) {
  CallLog log;
  auto client = Client::Dial(base::Context::Background(), engine_.URL(), "r", nullptr,
                             {WithTerminalService(std::make_shared<FakeTerminals>(&log, "terminals stuck")),
                              WithWatchService(std::make_shared<FakeWatches>(&log, "watches stuck"))});
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE(engine_.WaitFor("message", "runner/hello"));
  auto st = (*client)->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "terminals stuck\nwatches stuck");
  // Once by the transport clean-up, then by Close itself.
  EXPECT_THAT(log.Get(), ::testing::ElementsAre("terminals", "watches", "terminals", "watches"));
  EXPECT_TRUE(engine_.WaitFor("closed"));
  // No usable transport is left: a callback waits until its own end.
  auto [short_ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  auto await = (*client)->AwaitTransport(short_ctx);
  cancel();
  ASSERT_FALSE(await);
  EXPECT_EQ(await.error().Text(), "context deadline exceeded");
}

TEST(ClientDialTest, ChecksBeforeAnyNetworkActivity) {
  struct Case {
    const char* url;
    std::vector<DialOption> options;
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back({"ws://127.0.0.1:1/", {WithRuntimeBundleSHA256(std::string(63, 'a') + "A")},
                   "runner dial: runtime bundle digest must be 64 lowercase hexadecimal characters"});
  cases.push_back({"ws://127.0.0.1:1/?ephemeral=%201%20", {WithRunnerProcessInstanceID("not valid")},
                   "runner dial: ephemeral Runner process identity is invalid"});
  cases.push_back({"ws://127.0.0.1:1/", {WithMeasuredRuntimeHelloIdentity({"abc", {}, ""})},
                   "runner dial: measured runtime hello identity is incomplete"});
  cases.push_back({"ws://127.0.0.1:1/",
                   {WithActivationHelloIdentity({"pid", 3, "tmpl", "", {}, ""})},
                   "runner dial: activation hello identity is incomplete"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto client = Client::Dial(base::Context::Background(), c.url, "r", nullptr, std::move(c.options));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Text(), c.error);
  }
}

TEST_F(ClientTest, LaterOptionsOverwriteEarlierOnes) {
  auto client = Client::Dial(base::Context::Background(), engine_.URL(), "r", nullptr,
                             {WithRunnerProcessInstanceID("first"), WithRunnerProcessInstanceID("  second "),
                              WithActivationHelloIdentity({" third ", 0, " tmpl ", "", {}, ""})});
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ((*client)->runner_process_instance_id(), "third");
  EXPECT_EQ((*client)->runtime_template_ref(), "tmpl");
  EXPECT_EQ((*client)->activation_generation(), 0);
  EXPECT_TRUE((*client)->Close());
}

TEST(GatewayCATest, InstallsOnlyCertificatesAndOnlyInASandbox) {
  const std::string cert = "  -----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string pem;
    bool accepted;
  } cases[] = {
      {cert, true},
      {"-----BEGIN CERTIFICATE-----\n-----BEGIN PRIVATE KEY-----\n", false},
      {"hello", false},
      {"  ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InstallSandboxGatewayCA(c.pem, GatewayCAEnvironment{}), c.accepted) << c.pem;
  }

  std::vector<std::string> ran;
  std::map<std::string, std::string, std::less<>> vars = {{"SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt"}};
  GatewayCAEnvironment env;
  env.e2b_sandbox = true;
  env.run = [&](std::string_view in, const std::vector<std::string>& argv) -> base::Status {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    ran.push_back(line + "<" + std::string(in) + ">");
    return base::Ok();
  };
  env.getenv = [&](std::string_view n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.setenv = [&](std::string_view n, std::string_view v) -> base::Status {
    vars[std::string(n)] = std::string(v);
    return base::Ok();
  };
  EXPECT_TRUE(InstallSandboxGatewayCA(cert, env));
  EXPECT_THAT(ran, ::testing::ElementsAre(
                       "sudo -n tee /usr/local/share/ca-certificates/kelvara-sandbox-gateway.crt "
                       "<-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n>",
                       "sudo -n update-ca-certificates <>"));
  EXPECT_EQ(vars["NODE_EXTRA_CA_CERTS"], "/usr/local/share/ca-certificates/kelvara-sandbox-gateway.crt");
  EXPECT_EQ(vars["REQUESTS_CA_BUNDLE"], "/etc/ssl/certs/ca-certificates.crt");
  // As the superuser the commands run without sudo; installing again
  // leaves the environment as it is.
  ran.clear();
  env.superuser = true;
  EXPECT_TRUE(InstallSandboxGatewayCA(cert, env));
  EXPECT_THAT(ran, ::testing::ElementsAre("tee /usr/local/share/ca-certificates/kelvara-sandbox-gateway.crt "
                                          "<-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n>",
                                          "update-ca-certificates <>"));
  env.superuser = false;

  // Another file already named stops the trust step.
  vars = {{"SSL_CERT_FILE", "/other.pem"}};
  EXPECT_FALSE(InstallSandboxGatewayCA(cert, env));
  EXPECT_FALSE(vars.contains("REQUESTS_CA_BUNDLE"));
  env.run = [](std::string_view, const std::vector<std::string>&) -> base::Status {
    return base::Unexpected("exit status 1");
  };
  EXPECT_FALSE(InstallSandboxGatewayCA(cert, env));
}

// The default installer works through this process: its effective user
// and real child processes. Only the runner is swapped for a recording one
// here, so nothing touches the machine's trust store.
TEST(GatewayCATest, ProcessEnvironmentUsesTheEffectiveUserAndChildProcesses) {
  GatewayCAEnvironment env = ProcessGatewayCAEnvironment();
  EXPECT_EQ(env.superuser, platform::RunsAsSuperuser());
  EXPECT_TRUE(env.run && env.getenv && env.setenv);
  EXPECT_EQ(env.e2b_sandbox, platform::ProcessEnvironment().Get("E2B_SANDBOX") == "true");
  std::vector<std::string> first_words;
  env.e2b_sandbox = true;
  env.run = [&](std::string_view, const std::vector<std::string>& argv) -> base::Status {
    first_words.push_back(argv.front());
    return base::Unexpected("recorded only");
  };
  EXPECT_FALSE(InstallSandboxGatewayCA("-----BEGIN CERTIFICATE-----\n", env));
  EXPECT_THAT(first_words, ::testing::ElementsAre(platform::RunsAsSuperuser() ? "tee" : "sudo"));
}

TEST(GatewayCATest, SandboxCommandsGetTheirInputAndReportTheirStandardError) {
  ScratchDir dir;
  const std::string file = dir.path() + "/written";
  ASSERT_TRUE(RunSandboxCommand("pem\n", {"sh", "-c", "cat > \"$0\"", file}));
  EXPECT_EQ(platform::DefaultFileSystem().ReadFile(file).value_or(""), "pem\n");
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  } cases[] = {
      {{"sh", "-c", "echo '  refused \n' >&2; exit 3"}, "exit status 3: refused"},
      {{"sh", "-c", "exit 1"}, "exit status 1"},
      {{}, "exec: no command"},
  };
  for (const Case& c : cases) {
    base::Status st = RunSandboxCommand("", c.argv);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
  }
}

TEST_F(ClientTest, GatewayCertificateIsInstalledOncePerConnection) {
  std::atomic<int> installs = 0;
  auto client = Client::Dial(base::Context::Background(), engine_.URL(), "r", nullptr,
                             {WithSandboxGatewayCA("pem"), WithGatewayCAInstaller([&](std::string_view pem) {
                               EXPECT_EQ(pem, "pem");
                               ++installs;
                               return true;
                             })});
  ASSERT_TRUE(client) << client.error().Text();
  auto hello = engine_.WaitFor("message", "runner/hello");
  ASSERT_TRUE(hello);
  EXPECT_THAT(Engine::JSON(hello->Find("msg")->Find("params")->Find("capabilities")),
              ::testing::HasSubstr("sandbox_gateway.v1"));
  EXPECT_EQ(installs, 1);
  engine_.Cmd(R"({"cmd":"drop"})");
  (*client)->Done()->Wait();
  ASSERT_TRUE((*client)->Redial(base::Context::Background()));
  EXPECT_EQ(installs, 2);
  EXPECT_TRUE((*client)->Close());
}

}  // namespace
}  // namespace kelvara::runner

namespace kelvara::runner {
namespace {

TEST_F(ClientTest, CallbackWaitsForTheNextTransportAndGetsItsAnswer) {
  auto client = Client::Dial(base::Context::Background(), engine_.URL(), "r", nullptr, {});
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE(engine_.WaitFor("message", "runner/hello"));
  engine_.Cmd(R"({"cmd":"drop"})");
  (*client)->Done()->Wait();

  struct Answer {
    std::string granted;
    static constexpr auto JsonFields() { return base::JsonRecord("Answer", base::JsonField("granted", &Answer::granted)); }
  };
  Answer answer;
  base::Status called = base::Ok();
  std::thread caller([&] {
    called = (*client)->Callbacks().Call(base::Context::Background(), "test/callback", CallbackParams(), &answer);
  });
  ASSERT_TRUE((*client)->Redial(base::Context::Background()));
  auto call = engine_.WaitFor("message", "test/callback");
  ASSERT_TRUE(call);
  std::string id = Engine::Str(*call->Find("msg"), "id");
  EXPECT_EQ(id.rfind("callback:", 0), 0u) << id;
  EXPECT_EQ(id.size(), 9u + 26u);
  engine_.Cmd(R"({"cmd":"reply","id":")" + id + R"(","result":{"granted":"yes"}})");
  caller.join();
  EXPECT_TRUE(called) << called.error().Text();
  EXPECT_EQ(answer.granted, "yes");
  EXPECT_TRUE((*client)->Close());
}

class FakePreview : public PreviewService {
 public:
  bool Available() override { return true; }
  base::Result<runnerproto::PreviewPortsListResponse> ListPorts(const base::Context&) override {
    return runnerproto::PreviewPortsListResponse{};
  }
  base::Status ObservePorts(const base::Context& ctx,
                            std::function<void(const runnerproto::PreviewPortsListResponse&)> report) override {
    report(runnerproto::PreviewPortsListResponse{});
    ctx.Wait();
    return base::Ok();
  }
};

TEST_F(ClientTest, PortReportsAndResourceReportsFollowTheHello) {
  auto client = Client::Dial(base::Context::Background(), engine_.URL(), "r", nullptr,
                             {WithPreviewService(std::make_shared<FakePreview>())});
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE(engine_.WaitFor("message", "preview/ports.changed"));

  runnerproto::SandboxResourcesConfigureRequest config;
  config.configuration_id = "cfg-1";
  config.revision = 1;
  config.enabled = true;
  config.workdir = "/";
  ASSERT_TRUE((*client)->CurrentResourceReporter()->Configure(std::chrono::steady_clock::now(), config));
  auto report = engine_.WaitFor("message", "runner/resources");
  ASSERT_TRUE(report);
  EXPECT_EQ(Engine::Str(*report->Find("msg")->Find("params"), "configuration_id"), "cfg-1");
  EXPECT_TRUE((*client)->Close());
}

TEST(ResourceReporterTest, ConfigurationRules) {
  auto config = [](std::string id, std::uint32_t revision, bool enabled, std::string workdir) {
    runnerproto::SandboxResourcesConfigureRequest r;
    r.configuration_id = std::move(id);
    r.revision = revision;
    r.enabled = enabled;
    r.workdir = std::move(workdir);
    return r;
  };
  struct Case {
    const char* name;
    runnerproto::SandboxResourcesConfigureRequest request;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"first", config("a", 2, true, "/w"), nullptr},
      {"same again", config("a", 2, true, "/w"), nullptr},
      {"same revision, changed", config("b", 2, true, "/w"), "stale resource configuration"},
      {"older revision", config("a", 1, true, "/w"), "stale resource configuration"},
      {"newer revision", config("c", 3, false, ""), nullptr},
      {"empty id", config("", 4, false, ""), "invalid resource configuration"},
      {"long id", config(std::string(129, 'x'), 4, false, ""), "invalid resource configuration"},
      {"128-byte id", config(std::string(128, 'x'), 4, false, ""), nullptr},
      {"revision 0", config("a", 0, false, ""), "invalid resource configuration"},
      {"relative workdir", config("a", 9, true, "w"), "invalid resource configuration"},
  };
  ResourceReporter reporter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = reporter.Configure(std::chrono::steady_clock::now(), c.request);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
  // The disabled revision 4 is in force: nothing to report.
  EXPECT_FALSE(reporter.Enabled());
}

// Each run (one per transport) numbers its samples from 1 again, even for
// the same configuration.
TEST(ResourceReporterTest, EveryRunStartsTheSequenceAgain) {
  runnerproto::SandboxResourcesConfigureRequest config;
  config.configuration_id = "cfg-1";
  config.revision = 1;
  config.enabled = true;
  config.workdir = "/";
  ResourceReporter reporter;
  ASSERT_TRUE(reporter.Configure(std::chrono::steady_clock::now(), config));
  for (int run = 0; run < 2; ++run) {
    int ticks = 0;
    std::vector<std::int64_t> sequences;
    reporter.Run(
        base::Context::Background(), [&] { return ticks++ < 2; }, [] { return false; },
        [&](const runnerproto::RunnerResources& report) {
          sequences.push_back(report.sample.sequence);
          return base::Ok();
        });
    EXPECT_EQ(sequences, (std::vector<std::int64_t>{1, 2})) << "run " << run;
  }
}

TEST_F(ClientTest, DialBindsTheProcessWorkAdmissionToItsScope) {
  auto admission = std::make_shared<RuntimeWorkAdmission>();
  ASSERT_TRUE(admission->Bind({"other", "", "", ""}));
  auto client = Client::Dial(base::Context::Background(), engine_.URL(), "r", nullptr,
                             {WithProcessWorkAdmission(admission)});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "runtime_preparation_stale");
}

TEST_F(ClientTest, StateRootIsTheRunnersOwnSubfolder) {
  auto client = Client::Dial(base::Context::Background(), engine_.URL(), "r", nullptr,
                             {WithTurnDispatchStateRoot(state_root_.path())});
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ((*client)->turn_dispatch_state_root(),
            TurnDispatchStateRootForRunner(state_root_.path(), engine_.URL(), "r"));
  EXPECT_NE((*client)->turn_dispatch_state_root(), state_root_.path());
  EXPECT_TRUE(platform::DefaultFileSystem().Stat((*client)->turn_dispatch_state_root()));
  EXPECT_TRUE((*client)->Close());
}

}  // namespace
}  // namespace kelvara::runner
