/*
 * Runs Client against a local peer that reports back, as JSON, what it received. SetUp creates a
 * new key, gives the peer the public half and the device id, and points client_ at the peer's port
 * with a fixed clock. Tests decode the answer with Report and pass it to ExpectSigned, which
 * checks the signature a second time on this side. Failure tests work on copies of client_ with a
 * changed server, so the fixture's own client stays usable. The last test covers Refusal alone and
 * needs no peer.
 */
#include "device/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/task.h"
#include "device/request_proof.h"
#include "platform/websocket_client_test_peer.h"

namespace kelvara::device {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the peer saw of one request.
struct PeerReport {
  // The peer's own verdict on the signature; `reason` is printed when it is false.
  bool verified = false;
  std::string reason;
  std::string method;
  // The path and query as they arrived, without scheme or host.
  std::string url;
  std::string content_type;
  std::string authorization;
  std::string body;
  std::string extensions;
  // Names in lower case; the WebSocket test requires this to be present before reading it.
  std::optional<std::vector<std::string>> header_names;

  static constexpr auto JsonFields() {
    using T = PeerReport;
    return base::JsonRecord("device.PeerReport", base::JsonField("verified", &T::verified),
                            base::JsonField("reason", &T::reason), base::JsonField("method", &T::method),
                            base::JsonField("url", &T::url), base::JsonField("content_type", &T::content_type),
                            base::JsonField("authorization", &T::authorization),
                            base::JsonField("body", &T::body), base::JsonField("extensions", &T::extensions),
                            base::JsonField("header_names", &T::header_names));
  }
};

struct Payload {
  std::string path;
  std::string name;
  static constexpr auto JsonFields() {
    using T = Payload;
    return base::JsonRecord("device.Payload", base::JsonField("path", &T::path), base::JsonField("name", &T::name));
  }
};

// Fixed, so the start of the Authorization header can be compared exactly.
constexpr int64_t kNow = 1700000000;

class DeviceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip inside SetUp also keeps the test body from running.
    if (std::string why = platform::TestPeer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    base::Result<PrivateKey> key = PrivateKey::Generate();
    ASSERT_TRUE(key.has_value());
    // The peer must be listening before the client is set up, because the server address needs its
    // port.
    port_ = peer_.StartListening("device_peer.js", {"--public-key=" + base::Base64RawURLEncode(key->PublicKey()),
                                                    "--device=dev-1"});
    ASSERT_NE(port_, 0);
    client_.server = "http://127.0.0.1:" + std::to_string(port_);
    client_.device_id = "dev-1";
    client_.key = *key;
    platform::HTTPClientOptions options;
    // Finds no variables, so a proxy configured on the machine cannot take requests meant for
    // 127.0.0.1.
    options.env = [](std::string_view) { return std::nullopt; };
    client_.http = std::make_shared<platform::HTTPClient>(options);
    // The nanoseconds are there to be dropped: the header must carry whole seconds only.
    client_.now = [] { return base::Time::FromUnix(kNow, 123456789); };
  }

  // A body that does not decode marks the test as failed and yields a default report, whose
  // `verified` is false.
  PeerReport Report(const std::string& body) {
    base::Result<PeerReport> r = base::Decode<PeerReport>(body);
    EXPECT_TRUE(r.has_value()) << body;
    return r.value_or(PeerReport{});
  }

  // Checks the header the peer saw with OpenSSL here too: the same proof
  // rebuilt from what arrived must carry the signature.
  void ExpectSigned(const PeerReport& r) {
    EXPECT_TRUE(r.verified) << r.reason;
    // The header reads "KelvaraDevice dev-1.1700000000." followed by the nonce, a dot and the
    // signature.
    const std::string prefix = "KelvaraDevice dev-1." + std::to_string(kNow) + ".";
    ASSERT_THAT(r.authorization, StartsWith(prefix));
    std::string rest = r.authorization.substr(prefix.size());
    // 22 characters of nonce, one dot and 86 of signature make 109. The length has to be settled
    // first, since the fixed offsets below rely on it. A failed ASSERT leaves only this helper;
    // the calling test goes on.
    ASSERT_EQ(rest.size(), 22u + 1 + 86);
    std::string nonce = rest.substr(0, 22);
    // Offset 23 skips the nonce and its dot. 86 characters of unpadded base64 decode to 64 bytes.
    base::Result<std::string> sig = base::Base64RawURLDecode(rest.substr(23));
    ASSERT_TRUE(sig.has_value());
    // Method, URL and body come from the report and not from the request as built, so a byte
    // altered on the way would break the signature.
    EXPECT_TRUE(VerifySignature(client_.key.PublicKey(),
                                RequestProof("dev-1", r.method, r.url, kNow, nonce, r.body), *sig));
  }

  platform::TestPeer peer_;
  int port_ = 0;
  Client client_;
};

TEST_F(DeviceClientTest, SignedRequestsAsTheServiceChecksThem) {
  struct Case {
    std::string method;
    std::string server_suffix;
    std::string path;
    std::string want_url;
  };
  // The paths must arrive unchanged: "/a/../b/./c" is not shortened and "%2F" is not decoded. A
  // server ending in "/" shows that Send joins without trimming, giving "//two".
  const Case cases[] = {
      {"GET", "", "/api/devices/dev-1/folders", "/api/devices/dev-1/folders"},
      {"GET", "", "/q?x=%2Fa&y=b+c&z=%C3%A9", "/q?x=%2Fa&y=b+c&z=%C3%A9"},
      {"GET", "", "/a/../b/./c", "/a/../b/./c"},
      {"GET", "/", "/two", "//two"},
      {"POST", "", "/api/devices/dev-1/folders", "/api/devices/dev-1/folders"},
  };
  std::set<std::string> nonces;
  for (const Case& tc : cases) {
    // Each case works on a copy, so a suffix does not pile up on the next one.
    Client c = client_;
    c.server += tc.server_suffix;
    base::Result<DeviceResponse> res = tc.method == "GET" ? c.Get(base::Context::Background(), tc.path)
                                                          : c.Post(base::Context::Background(), tc.path,
                                                                   Payload{"/home/a <b>", "b"});
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_EQ(res->status_code, 200);
    PeerReport r = Report(res->body);
    EXPECT_EQ(r.method, tc.method);
    EXPECT_EQ(r.url, tc.want_url);
    EXPECT_EQ(r.content_type, "application/json") << "also without a body";
    EXPECT_EQ(r.body, tc.method == "POST" ? R"({"path":"/home/a \u003cb\u003e","name":"b"})" : "");
    ExpectSigned(r);
    // The dot at index 19 ends "KelvaraDevice dev-1."; searching from 20 passes over the ten
    // digits of the time and stops at index 30. What is stored is therefore the nonce with the
    // signature.
    nonces.insert(r.authorization.substr(r.authorization.find('.', 20)));
  }
  EXPECT_EQ(nonces.size(), std::size(cases)) << "a fresh nonce every time";
}

TEST_F(DeviceClientTest, AnswersAreBoundedAndEveryStatusIsAnAnswer) {
  // The limit is 4 << 20 = 4194304 bytes, so 805696 of the 5000000 are dropped and the call still
  // succeeds.
  base::Result<DeviceResponse> res = client_.Get(base::Context::Background(), "/big/5000000");
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->body.size(), kMaxAnswerBody);
  // Exactly at the limit, nothing is lost.
  res = client_.Get(base::Context::Background(), "/big/" + std::to_string(kMaxAnswerBody));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body.size(), kMaxAnswerBody);

  // A 403 is still an answer and not an error; its body goes to Refusal for the sentence.
  res = client_.Get(base::Context::Background(), "/refuse/403");
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->status_code, 403);
  EXPECT_EQ(Refusal(res->status_code, res->body), "go away");
}

TEST_F(DeviceClientTest, TransportFailures) {
  base::Result<DeviceResponse> res = client_.Get(base::Context::Background(), "/cut");
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(), "kelvara's answer was cut short: unexpected EOF");

  Client gone = client_;
  // Nothing is expected to listen on port 1, so the connection fails before any answer.
  gone.server = "http://127.0.0.1:1";
  res = gone.Get(base::Context::Background(), "/x");
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().Text(), StartsWith("kelvara could not be reached: "));
  EXPECT_THAT(res.error().Text(), ::testing::Not(HasSubstr("Get \""))) << "the URL error's wrapper is gone";

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the request starts, so the context's error is the cause that remains after
  // the wrapper.
  cancel();
  res = client_.Get(ctx, "/x");
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(), "kelvara could not be reached: context canceled");
}

TEST_F(DeviceClientTest, DialOpensTheSignedWebSocket) {
  // Both spellings of the server must reach the same URL, because Dial removes one trailing slash.
  for (std::string suffix : {"", "/"}) {
    Client c = client_;
    c.server += suffix;
    DialResult d = c.Dial(base::Context::Background(), "/ws/folders/f1/connect?served_by=app");
    // The error's text is read only when the check fails, so an empty optional is not dereferenced
    // on success.
    ASSERT_FALSE(d.error.has_value()) << d.error->Text();
    ASSERT_NE(d.conn, nullptr);
    EXPECT_EQ(d.status_code, 101);
    EXPECT_FALSE(d.conn->CompressionNegotiated());
    // The peer's first message is its report on the opening request.
    base::Result<platform::WebSocketMessage> first = d.conn->ReadMessage();
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    PeerReport r = Report(first->data);
    EXPECT_EQ(r.url, "/ws/folders/f1/connect?served_by=app") << "one trailing slash of the server removed";
    EXPECT_EQ(r.extensions, "") << "no compression offered";
    ASSERT_TRUE(r.header_names.has_value());
    // The exact set, so an extra header such as content-type would fail the test.
    EXPECT_THAT(*r.header_names, ::testing::UnorderedElementsAre("authorization", "connection", "host",
                                                                 "sec-websocket-key", "sec-websocket-version",
                                                                 "upgrade"));
    ExpectSigned(r);
    // Sends one message and expects it back, which shows that the connection works both ways after
    // the opening.
    ASSERT_TRUE(d.conn->WriteMessage(platform::WebSocketMessageType::kText, R"({"kind":"heartbeat"})"));
    base::Result<platform::WebSocketMessage> echo = d.conn->ReadMessage();
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->data, R"({"kind":"heartbeat"})");
    (void)d.conn->Close();
  }
}

TEST_F(DeviceClientTest, DialRefusalsAndFailures) {
  // A refusal fills status, body and error together and leaves `conn` null.
  DialResult d = client_.Dial(base::Context::Background(), "/ws/refuse");
  EXPECT_EQ(d.conn, nullptr);
  EXPECT_EQ(d.status_code, 403);
  EXPECT_EQ(d.body, R"({"message":"not this folder"})");
  ASSERT_TRUE(d.error.has_value());
  EXPECT_TRUE(base::Is(*d.error, platform::ErrWebSocketBadHandshake()));
  EXPECT_EQ(Refusal(d.status_code, d.body), "not this folder");

  d = client_.Dial(base::Context::Background(), "/ws/bigrefuse");
  EXPECT_EQ(d.status_code, 403);
  // The kept part is 64 << 10 = 65536 bytes.
  EXPECT_EQ(d.body.size(), kMaxRefusalBody);
  EXPECT_FALSE(d.body.empty());
  EXPECT_EQ(d.body, std::string(d.body.size(), 'r'));

  Client wrong = client_;
  wrong.server = "ftp://127.0.0.1/";
  d = wrong.Dial(base::Context::Background(), "/ws/x");
  EXPECT_EQ(d.status_code, 0);
  ASSERT_TRUE(d.error.has_value());
  // The message shows the server as configured, with its final slash, although the slash was
  // trimmed for joining.
  EXPECT_EQ(d.error->Text(), "ftp://127.0.0.1/ is not a kelvara address");

  Client gone = client_;
  gone.server = "http://127.0.0.1:1";
  d = gone.Dial(base::Context::Background(), "/ws/x");
  EXPECT_EQ(d.status_code, 0);
  ASSERT_TRUE(d.error.has_value());
  EXPECT_THAT(d.error->Text(), StartsWith("kelvara could not be reached: "));

  // An opening that gets no answer ends with the context.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::TaskGroup group;
  // Dial blocks this thread, so the cancellation has to come from another task.
  group.Go([&, cancel = cancel] {
    // Waits until the peer has seen the upgrade request, so the cancel hits an opening in progress
    // and not one yet to begin.
    peer_.WaitFor("UPGRADE path=/ws/hang");
    cancel();
  });
  d = client_.Dial(ctx, "/ws/hang");
  // The task uses the fixture's peer and this function's locals, so it must finish before they go
  // away.
  group.Wait();
  EXPECT_EQ(d.status_code, 0);
  EXPECT_EQ(d.conn, nullptr);
  ASSERT_TRUE(d.error.has_value());
  EXPECT_THAT(d.error->Text(), StartsWith("kelvara could not be reached: "));
  // The cause must stay reachable through the wrapping, not just appear in the text.
  EXPECT_TRUE(base::Is(*d.error, base::ErrContextCanceled()));
}

TEST(RefusalTest, MessageOrTheHTTPSentence) {
  // The key is matched without regard to case. An empty message, a message of the wrong type and a
  // body without a JSON object all fall back to the sentence with the status.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"message":"This folder is served elsewhere."})", "This folder is served elsewhere."},
      {R"({"Message":"case-insensitive"})", "case-insensitive"},
      {R"({"message":""})", "kelvara refused the request (HTTP 409)."},
      {R"({"message":5})", "kelvara refused the request (HTTP 409)."},
      {"<html>bad gateway</html>", "kelvara refused the request (HTTP 409)."},
      {"", "kelvara refused the request (HTTP 409)."},
      {"null", "kelvara refused the request (HTTP 409)."},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(Refusal(409, body), want) << body;
}

}  // namespace
}  // namespace kelvara::device
