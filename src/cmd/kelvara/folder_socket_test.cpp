/*
 * Runs ServeFolder against an HTTP and WebSocket peer and checks what the user is told, what
 * reaches the peer and the final status. Each test scripts the peer's answers, adjusts the timing,
 * calls Serve and then waits on output or peer events instead of sleeping. Scripted answers for a
 * path are used in the order they were added.
 */
#include "cmd/kelvara/folder_socket.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sync.h"
#include "base/task.h"
#include "cmd/kelvara/cli_http_peer.h"
#include "cmd/kelvara/watched_writer.h"
#include "platform/test_util.h"

namespace kelvara::cmd {
namespace {

using namespace std::chrono_literals;

using cmdtest::WatchedWriter;

constexpr std::string_view kConnect = "/api/devices/dev1/folders/prj1/connect";

class FolderSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips the test where the peer cannot run, giving the reason.
    if (const std::string why = cmdtest::HTTPPeer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    server_ = peer_.Start();
    ASSERT_FALSE(server_.empty());
    auto key = device::PrivateKey::Generate();
    ASSERT_TRUE(key.has_value());
    client_.server = server_;
    client_.device_id = "dev1";
    client_.key = *key;
    ASSERT_TRUE(platform::DefaultFileSystem().MkdirAll(tmp_ / "records", 0700).has_value());
    // Short redial waits, so the retries in these tests take milliseconds: 10 ms, then 20 ms from
    // there on.
    timing_.first_dial_wait = 10ms;
    timing_.max_dial_wait = 20ms;
  }

  // ServeFolder uses this fixture's members from another thread, so it must have ended before they
  // are destroyed.
  void TearDown() override { Stop(); }

  // Runs ServeFolder on a task until Stop().
  void Serve(std::string served_by = "terminal", bool json = false) {
    out_ = std::make_unique<CommandOutput>(stdout_, stderr_, json);
    runners_ = std::make_unique<FolderRunners>(server_, tmp_.path(), *out_, RunnerRecords(tmp_ / "records"));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // ctx and served_by are copied into the task because Serve returns while it runs. Timing and
    // routes have to be set before Serve, as the task reads them from its start.
    tasks_.Go([this, ctx = ctx, served_by] {
      status_ = ServeFolder(ctx, "dev1", served_by, *runners_, *out_, client_,
                            EnsuredFolder{.project_id = "prj1", .project_name = "Shop", .workspace_id = "", .workspace_name = "", .created = false}, timing_);
      done_.Fire();
    });
  }
  // Cancels first, then waits, then stops the runners, so that no request can still reach them. A
  // test may call it itself; TearDown then runs it a second time.
  void Stop() {
    cancel_();
    tasks_.Wait();
    if (runners_) runners_->StopAll();
  }

  cmdtest::HTTPPeer peer_;
  std::string server_;
  device::Client client_;
  platform::TempFolder tmp_;
  FolderSocketTiming timing_;
  std::shared_ptr<WatchedWriter> stdout_ = std::make_shared<WatchedWriter>();
  std::shared_ptr<WatchedWriter> stderr_ = std::make_shared<WatchedWriter>();
  std::unique_ptr<CommandOutput> out_;
  std::unique_ptr<FolderRunners> runners_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;
  // Lets a test wait for ServeFolder to return on its own, without cancelling it.
  base::Signal done_;
  // -1 until ServeFolder has returned; read it only after Stop() or done_.Wait().
  int status_ = -1;
};

constexpr std::string_view kConnected = "Connected. Chats in \u201cShop\u201d run in this folder. Ctrl-C stops the Runner.\n";

TEST_F(FolderSocketTest, FailuresBeforeTheFirstConnectionAreToldOnce) {
  // Three dials: one cut off, one answered 503, one accepted. The first failure sets the told
  // flag, so the 503 passes in silence and "Trying again" appears once.
  peer_.Route(cmdtest::PeerRoute{.method = "WS", .path = std::string(kConnect), .cut = true});
  peer_.Route("WS", std::string(kConnect), 503, "");
  peer_.Route("WS", std::string(kConnect), 101, "");
  Serve();
  EXPECT_EQ(peer_.Next("UPGRADE "), R"({"url":"/api/devices/dev1/folders/prj1/connect"})");
  ASSERT_TRUE(stdout_->WaitFor("Connected.")) << stderr_->Text();
  // The success after those failures reads as a first connection, not as "Connected again."
  EXPECT_EQ(stdout_->Text(), kConnected);
  EXPECT_EQ(stderr_->Occurrences("Trying again"), 1) << stderr_->Text();
  EXPECT_TRUE(stderr_->Text().starts_with("kelvara could not be reached: ")) << stderr_->Text();

  // Ctrl-C while connected: a normal close, nothing more told.
  Stop();
  EXPECT_EQ(status_, 0);
  EXPECT_EQ(peer_.Next("WSCLOSED "), R"({"code":1000,"reason":"the folder's command stopped"})");
  EXPECT_EQ(stderr_->Occurrences("Trying again"), 1);
}

// When the gateway's answer is the first failure, its status is named to the user.
TEST_F(FolderSocketTest, GatewayAnswerAtDialIsNamed) {
  peer_.Route("WS", std::string(kConnect), 503, "");
  peer_.Route("WS", std::string(kConnect), 101, "");
  Serve();
  ASSERT_TRUE(stdout_->WaitFor("Connected."));
  EXPECT_EQ(stderr_->Text(), "kelvara is not answering for now (HTTP 503). Trying again\u2026\n");
}

TEST_F(FolderSocketTest, LostConnectionsAreRedialledAndToldAgain) {
  Serve("app");
  // No route is scripted here, and the peer accepts the upgrade all the same. Serving as "app"
  // adds the query parameter.
  EXPECT_EQ(peer_.Next("UPGRADE "), R"({"url":"/api/devices/dev1/folders/prj1/connect?served_by=app"})");
  ASSERT_TRUE(stdout_->WaitFor("Connected."));
  // A close frame with code 4000 and a reason, so the reason is quoted in the message.
  peer_.Control("WSCLOSE 4000 going away", "WSCLOSING");
  ASSERT_TRUE(stdout_->WaitFor("Connected again.\n"));
  EXPECT_EQ(stderr_->Text(), "kelvara closed the folder's connection: going away. Trying again\u2026\n");

  // A lost connection whose redial fails is told once until the next success.
  peer_.Route("WS", std::string(kConnect), 502, "");
  peer_.Route("WS", std::string(kConnect), 101, "");
  peer_.Control("WSDROP", "WSDROPPED");
  // Waits for the second occurrence, since the first is already in the output.
  ASSERT_TRUE(stdout_->WaitFor("Connected again.\n", 2));
  // One for the close and one for the drop; the 502 on the redial adds none.
  EXPECT_EQ(stderr_->Occurrences("Trying again"), 2) << stderr_->Text();
  EXPECT_NE(stderr_->Text().find("the connection to kelvara was lost: websocket: close 1006"), std::string::npos)
      << stderr_->Text();
}

TEST_F(FolderSocketTest, RequestsReachTheRunnersAndHeartbeatsGoOut) {
  // Short enough for a heartbeat to go out during the test.
  timing_.heartbeat = 20ms;
  peer_.Route("POST", "/api/devices/dev1/folders/prj1/runner-exits", 200, "{}");
  Serve();
  // The peer reports the message as a JSON string, hence the escaped quotes.
  EXPECT_EQ(peer_.Next("WSMSG "), R"("{\"kind\":\"heartbeat\"}")");
  // Ignored: not JSON, a heartbeat, an unknown kind, a start without runner.
  peer_.Control("WSSEND not json", "WSSENT");
  peer_.Control(R"(WSSEND {"id":"1","kind":"heartbeat"})", "WSSENT");
  // HoldFolderSocket drops the two messages above itself; this one and those after it go on to the
  // runners.
  peer_.Control(R"(WSSEND {"id":"2","kind":"restart"})", "WSSENT");
  peer_.Control(R"(WSSEND {"id":"3","kind":"start"})", "WSSENT");
  // A stop for an admission not running here is recorded and reported.
  peer_.Control(R"(WSSEND {"id":"4","kind":"stop","runner_admission_id":"adm9"})", "WSSENT");
  const std::string report = peer_.Next("REQUEST ");
  auto request = base::JsonValue::Parse(report);
  ASSERT_TRUE(request.has_value()) << report;
  // Exits left from before are sent at each dial too, so skip empty passes.
  EXPECT_EQ(request->Find("body")->AsString(), R"({"runner_admission_id":"adm9"})");
  // None of the ignored messages is reported to the user or costs the connection.
  EXPECT_EQ(stderr_->Text(), "");
  EXPECT_EQ(runners_->Running(), 0u);
}

TEST_F(FolderSocketTest, SilentServiceEndsTheConnectionAtTheReadDeadline) {
  timing_.read_deadline = 50ms;
  // With an hour between heartbeats none is sent during the test, so the read deadline alone ends
  // the connection.
  timing_.heartbeat = 1h;
  Serve();
  ASSERT_TRUE(stderr_->WaitFor("Trying again"));
  EXPECT_EQ(stderr_->Text(), "the connection to kelvara was lost: read: i/o timeout. Trying again\u2026\n");
  ASSERT_TRUE(stdout_->WaitFor("Connected again.\n"));
}

// A 404 is not a gateway answer, so the loop ends by itself and the test waits for done_ instead
// of calling Stop. In JSON mode the failure is one line on stdout, carrying the service's own code
// and message.
TEST_F(FolderSocketTest, RefusedOpeningEndsWithStatusOne) {
  peer_.Route("WS", std::string(kConnect), 404, R"({"error":"no_folder","message":"This folder is gone."})");
  Serve("terminal", true);
  done_.Wait();
  EXPECT_EQ(status_, 1);
  EXPECT_EQ(stdout_->Text(), R"({"code":"no_folder","event":"error","message":"This folder is gone."})" "\n");
}

}  // namespace
}  // namespace kelvara::cmd
