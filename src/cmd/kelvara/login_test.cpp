/*
 * Runs the whole login command against a local HTTP peer with scripted answers, and checks the
 * output, the requests, the waits and the stored enrollment. The fixture replaces sleep and clock
 * with one counter, so minutes of polling pass at once and expiry is exact. Routes must be set
 * before a login runs. Fixture state lasts through a test, so a test with several logins resets
 * what it compares.
 */
#include "cmd/kelvara/login.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/base64.h"
#include "cmd/kelvara/cli_http_peer.h"
#include "cmd/kelvara/test_services.h"
#include "device/enrollment.h"
#include "device/installation_key.h"
#include "platform/test_util.h"

namespace kelvara::cmd {
namespace {

constexpr std::string_view kCode =
    R"({"device_code":"dc-1","user_code":"WXYZ-1234","verification_uri_complete":"https://app.test/device?code=WXYZ-1234","expires_in":600,"interval":5})";
constexpr std::string_view kGrant =
    R"({"device_id":"dev_1","device_name":"box","account_name":"Acme","approved_by":"ana@acme.test"})";

// Holds the peer, a temporary device folder and the recorded effects. The lambdas in deps_ capture
// `this`, so they read the members as they are at the time of the call.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a usable peer the tests are skipped, not failed.
    if (const std::string why = cmdtest::HTTPPeer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    server_ = peer_.Start();
    ASSERT_FALSE(server_.empty());
    deps_.device_folder = [this]() -> base::Result<std::string> { return folder_.path(); };
    deps_.machine_name = [] { return std::string("box"); };
    deps_.open_browser = [this](std::string_view url) {
      opened_.emplace_back(url);
      return base::Ok();
    };
    // Records the wait in whole seconds and moves the clock by the same amount, which is how the
    // deadline comes nearer. stop_after_ is compared with all waits recorded so far in the test,
    // not just those of the current login; -1 turns it off.
    deps_.enroll.sleep = [this](const base::Context&, std::chrono::nanoseconds d) -> base::Status {
      if (stop_after_ >= 0 && static_cast<int>(slept_.size()) == stop_after_) {
        return base::Unexpected(base::ErrContextCanceled());
      }
      slept_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      clock_ += d;
      return base::Ok();
    };
    deps_.enroll.now = [this] { return std::chrono::steady_clock::time_point(clock_); };
  }

  void Code(std::string_view body = kCode) {
    peer_.Route("POST", "/api/device-authorizations", 200, std::string(body));
  }
  // Tests add several answers for this one path and rely on getting them in the order added, with
  // the last one served again when nothing follows.
  void Poll(int status, std::string body) {
    peer_.Route("POST", "/api/device-authorizations/token", status, std::move(body));
  }
  int Login(Words words, std::map<std::string, std::string, std::less<>> env = {}) {
    // The spaces and slashes make ordinary logins go through the address clean-up too. A test that
    // sets KELVARA_SERVER itself, even to an empty text, keeps its own value.
    if (!env.contains("KELVARA_SERVER")) env["KELVARA_SERVER"] = " " + server_ + "// ";
    return KelvaraLoginExit(words, io_.stdio(), cmdtest::MapLookup(std::move(env)), deps_);
  }

  cmdtest::HTTPPeer peer_;
  std::string server_;
  platform::TempFolder folder_;
  LoginDeps deps_;
  cmdtest::RecordedStdio io_;
  std::vector<std::string> opened_;
  std::vector<long long> slept_;
  std::chrono::nanoseconds clock_{0};
  int stop_after_ = -1;
};

TEST_F(LoginTest, JSONFlowPollsUntilApprovedAndSavesTheEnrollment) {
  Code();
  Poll(400, R"({"error":"authorization_pending"})");
  Poll(400, R"({"error":"slow_down"})");
  Poll(400, R"({"error":"slow_down"})");
  Poll(200, std::string(kGrant));
  ASSERT_EQ(Login({"--json"}), 0) << io_.err->Text();
  // The server's interval is 5 s. The pending answer leaves it alone, and each slow_down adds 5 s
  // to the wait after it.
  EXPECT_EQ(slept_, (std::vector<long long>{5, 5, 10, 15}));
  // With --json the browser must stay closed, although no SSH variable is set.
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(io_.err->Text(), "");
  EXPECT_EQ(io_.out->Text(),
            "{\"event\":\"code\",\"expires_in\":600,\"user_code\":\"WXYZ-1234\","
            "\"verification_uri_complete\":\"https://app.test/device?code=WXYZ-1234\"}\n"
            "{\"account_name\":\"Acme\",\"approved_by\":\"ana@acme.test\",\"device_id\":\"dev_1\","
            "\"device_name\":\"box\",\"event\":\"enrolled\",\"server\":\"" +
                server_ + "\"}\n");
  auto saved = device::LoadEnrollment(folder_.path());
  ASSERT_TRUE(saved && *saved);
  // The stored server is the cleaned address, without the spaces and slashes that Login added.
  EXPECT_EQ(**saved, (device::Enrollment{server_, "dev_1", "box", "Acme"}));

  // Requests come back in the order they were made, so the first is the request for a code and the
  // next one is the first poll.
  const base::JsonValue begin = peer_.NextRequest();
  auto body = base::JsonValue::Parse(begin.Find("body")->AsString());
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->Find("name")->AsString(), "box");
  EXPECT_EQ(body->Find("platform")->AsString(), ThisPlatform());
  // Loading again must give the key that the login used, which shows that it was stored in the
  // folder.
  auto key = device::LoadOrCreateKey(folder_.path());
  ASSERT_TRUE(key.has_value());
  const std::string public_key = body->Find("public_key")->AsString();
  EXPECT_EQ(public_key, base::Base64RawURLEncode(key->PublicKey()));
  const std::string signature = body->Find("signature")->AsString();
  // 64 bytes of signature make 86 base64url characters without padding.
  EXPECT_EQ(signature.size(), 86u);
  // The signed text is spelled out here and not taken from the code under test, so a change to its
  // wording or order fails this check.
  EXPECT_TRUE(device::VerifySignature(
      key->PublicKey(),
      "kelvara-device-authorization-v1\n" + public_key + "\nbox\n" + std::string(ThisPlatform()),
      base::Base64RawURLDecode(signature).value_or("")));
  EXPECT_EQ(peer_.NextRequest().Find("body")->AsString(), R"({"device_code":"dc-1"})");
}

TEST_F(LoginTest, PollEndings) {
  struct Case {
    std::string answer;
    int status;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {R"({"error":"access_denied"})", 400, "access_denied", "The login was denied in the browser."},
      {R"({"error":"expired_token"})", 400, "expired_token",
       "The code expired before anyone approved it. Run kelvara login again."},
      {R"({"error":"device_limit"})", 400, "device_limit",
       "The server answered the login with device_limit."},
      {R"({"message":"Bad request."})", 400, "failed", "Bad request."},
      {R"({"error":"revoked"})", 401, "not_enrolled", "kelvara refused the request (HTTP 401)."},
      {R"({"device_name":"x"})", 200, "failed",
       "The server approved the login without naming this machine's device."},
  };
  Code();
  // All answers are queued before the first login. Each ending is final, so a login uses up
  // exactly one; a login that polled twice would shift the answers of the cases after it.
  for (const Case& c : cases) Poll(c.status, c.answer);
  for (const Case& c : cases) {
    io_ = cmdtest::RecordedStdio();
    EXPECT_EQ(Login({"--json"}), 1);
    // The doubled braces are fmt's escape for single ones.
    EXPECT_NE(io_.out->Text().find(fmt::format(R"({{"code":"{}","event":"error","message":"{}"}})",
                                               c.code, c.message)),
              std::string::npos)
        << io_.out->Text();
  }
  // None of these endings may leave an enrollment behind.
  EXPECT_FALSE(device::LoadEnrollment(folder_.path()).value_or(std::nullopt).has_value());
}

TEST_F(LoginTest, ShortIntervalExpiryAndStop) {
  Code(R"({"device_code":"d","user_code":"u","verification_uri_complete":"https://a.test/x","expires_in":2,"interval":0})");
  Poll(400, R"({"error":"authorization_pending"})");
  EXPECT_EQ(Login({"--no-browser"}), 1);
  // Interval 0 is raised to 1 s. At 1 s and 2 s the 2 s lifetime is not yet exceeded, so the third
  // wait is the last.
  EXPECT_EQ(slept_, (std::vector<long long>{1, 1, 1}));
  EXPECT_EQ(io_.err->Text(), "The code expired before anyone approved it. Run kelvara login again.\n");
  EXPECT_EQ(io_.out->Text(),
            "Open https://a.test/x and confirm the code\n\n    u\n\nWaiting for approval\u2026\n");

  io_ = cmdtest::RecordedStdio();
  // slept_ still holds the three waits of the first login, so the very first wait of this one is
  // refused.
  stop_after_ = 3;
  EXPECT_EQ(Login({"--no-browser"}), 1);
  EXPECT_EQ(io_.err->Text(), "Stopped before anyone approved the code.\n");
}

// Checks both sides of the decision: the environment, and the kind of address that the server
// sent.
TEST_F(LoginTest, BrowserOpensOnlyOutsideSSHForWebPages) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string page;
    bool opened;
  };
  // An empty SSH_TTY counts as no session. The last two pages are refused for their scheme and for
  // their missing host, yet the login itself still succeeds.
  const Case cases[] = {
      {{}, "https://app.test/d", true},
      {{{"SSH_TTY", ""}}, "https://app.test/d", true},
      {{{"SSH_TTY", "/dev/pts/1"}}, "https://app.test/d", false},
      {{{"SSH_CONNECTION", "1 2 3 4"}}, "https://app.test/d", false},
      {{}, "file:///etc/passwd", false},
      {{}, "https:///nohost", false},
  };
  // One approval serves the logins of all the cases.
  Poll(200, std::string(kGrant));
  for (const Case& c : cases) {
    // Each case needs its own page, so the route is replaced and not queued behind the previous
    // one. Its expires_in of 0 also shows that a login without a local deadline can finish.
    peer_.Route(cmdtest::PeerRoute{
        .method = "POST", .path = "/api/device-authorizations",
        .body = fmt::format(R"({{"device_code":"d","user_code":"U-1","verification_uri_complete":"{}","expires_in":0,"interval":1}})",
                            c.page),
        .replace = true});
    opened_.clear();
    io_ = cmdtest::RecordedStdio();
    ASSERT_EQ(Login({}, c.env), 0) << io_.err->Text();
    // The size shows both that the browser was left alone and that it was not opened twice.
    EXPECT_EQ(opened_.size(), c.opened ? 1u : 0u) << c.page;
    const std::string text = io_.out->Text();
    EXPECT_TRUE(text.starts_with(c.opened ? "Opened " + c.page +
                                                " in your browser. Approve the code there:\n\n    U-1\n"
                                          : "Open " + c.page + " and confirm the code\n\n    U-1\n"))
        << text;
    EXPECT_TRUE(text.ends_with("Approved by ana@acme.test. This machine is enrolled as \u201cbox\u201d "
                               "in Acme.\n"))
        << text;
  }
}

TEST_F(LoginTest, ServerChoiceAndUsageErrors) {
  struct Case {
    Words words;
    std::map<std::string, std::string, std::less<>> env;
    std::string default_server;
    int status;
    std::string err;
  };
  // A blank KELVARA_SERVER is given where no server may be found, since Login would fill in the
  // peer otherwise. In the ftp case Login does fill it in, so the failure shows that the flag wins
  // over the environment. A leftover word gives status 2 without a message.
  const Case cases[] = {
      {{}, {{"KELVARA_SERVER", " "}}, "", 2,
       "Name your kelvara server: kelvara login --server https://<your kelvara address>\n"},
      {{"--server", "ftp://x"}, {}, "", 2,
       "A kelvara server is an https:// address, such as https://kelvara.example.com.\n"},
      {{}, {{"KELVARA_SERVER", "kelvara.test"}}, "", 2,
       "A kelvara server is an https:// address, such as https://kelvara.example.com.\n"},
      {{"extra"}, {}, "", 2, ""},
  };
  for (const Case& c : cases) {
    io_ = cmdtest::RecordedStdio();
    deps_.default_server = c.default_server;
    EXPECT_EQ(Login(c.words, c.env), c.status);
    EXPECT_EQ(io_.err->Text(), c.err);
  }
  io_ = cmdtest::RecordedStdio();
  EXPECT_EQ(Login({"--bogus"}), 2);
  // The message names the flag with one dash although two were typed.
  EXPECT_NE(io_.err->Text().find("flag provided but not defined: -bogus"), std::string::npos);

  // Without --server or KELVARA_SERVER the recorded server is used.
  ASSERT_TRUE(device::SaveEnrollment(folder_.path(), {server_ + "/", "old", "n", "a"}));
  Code();
  Poll(200, std::string(kGrant));
  io_ = cmdtest::RecordedStdio();
  // A different default shows that the saved server is preferred to it; a login sent there would
  // not reach the peer.
  deps_.default_server = "https://elsewhere.test";
  // The empty value keeps Login from supplying the peer's address, so the enrollment is the only
  // source of it.
  EXPECT_EQ(Login({"--json"}, {{"KELVARA_SERVER", ""}}), 0) << io_.out->Text();
  // The enrollment was saved with a trailing slash, and the new login stores the address without
  // it.
  EXPECT_EQ(device::LoadEnrollment(folder_.path()).value()->server, server_);
}

}  // namespace
}  // namespace kelvara::cmd
