// The forwarder against real apps on the loopback interface (the Node.js
// peer tests/peers/preview_app.js), driven by raw HTTP/1.1 requests.
#include "runnertool/previewops/server.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/url.h"
#include "platform/websocket_client.h"
#include "runnertool/previewops/loopback_testing.h"

namespace kelvara::previewops {
namespace {

using namespace loopbacktest;

// Makes the lookup of the Runner's ports fail, which leads to the 503 branch in Handle.
class FailingSource final : public SocketSource {
 public:
  base::Result<SocketTable> Read() override { return std::unexpected(base::Error("read /proc/net/tcp: denied")); }
  std::map<std::uint64_t, PortProcess> Processes(const base::Context&, const std::set<std::uint64_t>&) override {
    return {};
  }
};

// Reports one listening socket on the given port. The row carries the id 1 and the second list
// holds 1 too, and the test below expects that port to be refused as the Runner's.
class HoldingSource final : public SocketSource {
 public:
  explicit HoldingSource(int port) : port_(port) {}
  base::Result<SocketTable> Read() override {
    return SocketTable{{{"127.0.0.1", static_cast<std::uint16_t>(port_), kListenState, 1}}, {1}};
  }
  std::map<std::uint64_t, PortProcess> Processes(const base::Context&, const std::set<std::uint64_t>&) override {
    return {};
  }

 private:
  int port_;
};

// No app is started here, so these answers come from the forwarder's own checks.
TEST_F(ForwarderTest, RefusesBadHeadersAndUnpreviewablePorts) {
  int fwd = StartForwarder();
  // The port the forwarder itself listens on, known only after the start, for the last case.
  const std::string own = std::to_string(fwd);
  struct Case {
    std::string headers;
    int status;
    std::string body;
  };
  // The line break at the end is the one WriteText adds to its message.
  const std::string bad_port = "X-Kelvara-Preview-Port must name one port from 1 to 65535.\n";
  const std::string bad_host = "X-Kelvara-Preview-Host must be a host name with an optional port.\n";
  // 0 and 65536 lie just outside the range, and "+80" has a sign. A header sent twice is refused
  // even with equal values and different letter case. The host cases use a valid port, so the 400
  // comes from the host. "049983" is read as 49983, which shows in the answer's text.
  const Case cases[] = {
      {"", 400, bad_port},
      {"X-Kelvara-Preview-Port: 0\r\n", 400, bad_port},
      {"X-Kelvara-Preview-Port: 65536\r\n", 400, bad_port},
      {"X-Kelvara-Preview-Port: +80\r\n", 400, bad_port},
      {"X-Kelvara-Preview-Port: 80\r\nx-kelvara-preview-port: 80\r\n", 400, bad_port},
      {"X-Kelvara-Preview-Port: 3000\r\nX-Kelvara-Preview-Host: a..b\r\n", 400, bad_host},
      {"X-Kelvara-Preview-Port: 3000\r\nX-Kelvara-Preview-Host: [::1]:443\r\n", 400, bad_host},
      {"X-Kelvara-Preview-Port: 3000\r\nX-Kelvara-Preview-Host: a.dev\r\nX-Kelvara-Preview-Host: a.dev\r\n", 400,
       bad_host},
      {"X-Kelvara-Preview-Port: 49999\r\n", 403, "Port 49999 is not available for previews.\n"},
      {"X-Kelvara-Preview-Port: 049983\r\n", 403, "Port 49983 is not available for previews.\n"},
      {"X-Kelvara-Preview-Port: " + own + "\r\n", 403, "Port " + own + " is not available for previews.\n"},
  };
  for (const auto& c : cases) {
    auto r = Get(fwd, "/", c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers;
    EXPECT_EQ(r.body, c.body) << c.headers;
    // Refusals share these headers whatever their status, because all of them go through
    // WriteText.
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("cache-control"), "no-store");
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
  }
  EXPECT_TRUE(Logged("preview forwarder refused a port"));
}

TEST_F(ForwarderTest, UnreadableSocketTableAnswers503) {
  // The source is read when a request comes, so the forwarder starts normally and the failure
  // shows in the answer.
  int fwd = StartForwarder(std::make_shared<FailingSource>());
  auto r = Get(fwd, "/", "X-Kelvara-Preview-Port: 3000\r\n");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body,
            "Port 3000 cannot be previewed right now: the sandbox's listening ports could not be read.\n");
  EXPECT_TRUE(Logged("preview forwarder could not read the Runner's ports"));
}

TEST_F(ForwarderTest, RunnersOwnPortIsRefusedBeforeAnyDial) {
  // The app really listens on the port, so the 403 cannot come from a port with nothing behind it.
  platform::TestPeer app;
  int port = StartApp(app);
  int fwd = StartForwarder(std::make_shared<HoldingSource>(port));
  auto refused = Get(fwd, "/refused", "X-Kelvara-Preview-Port: " + std::to_string(port) + "\r\n");
  EXPECT_EQ(refused.status, 403);
  // The app's first request is one sent to it directly, not the refused one.
  auto direct = ParseReply(Exchange(port, "GET /direct HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(direct.status, 200);
  EXPECT_NE(direct.body.find("\"url\":\"/direct\""), std::string::npos);
  // Takes the app's first REQUEST line. Had the refused request reached the app, this would read
  // "REQUEST /refused".
  auto line = app.WaitFor("REQUEST");
  // Stops the test here, since the next line reads the optional's value.
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "REQUEST /direct");
}

TEST_F(ForwarderTest, AppSeesTheRequestAsTheForwarderSendsIt) {
  platform::TestPeer app;
  int port = StartApp(app);
  int fwd = StartForwarder();
  const std::string p = std::to_string(port);
  // Mixes headers the forwarder must take out, in several letter cases, with one it must pass on.
  auto r = Get(fwd, "/echo?a=1&b=two",
               "X-Kelvara-Preview-Port: " + p +
                   "\r\nX-Kelvara-Preview-Host: my-app.preview-host.dev:443\r\n"
                   "X-KELVARA-PREVIEW-EXTRA: 1\r\nE2B-Sandbox: 2\r\nX-Forwarded-For: 1.2.3.4\r\n"
                   "X-Forwarded-Host: evil.example\r\nForwarded: for=1.2.3.4\r\nX-Custom: keep\r\n");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto& b = r.body;
  EXPECT_NE(b.find("\"url\":\"/echo?a=1&b=two\""), std::string::npos) << b;
  // The app sees its own loopback address as the host, not the one the client sent.
  EXPECT_NE(b.find("\"host\":\"localhost:" + p + "\""), std::string::npos) << b;
  // The value comes from X-Kelvara-Preview-Host; the X-Forwarded-Host sent along with it is
  // replaced.
  EXPECT_NE(b.find("\"x-forwarded-host\":\"my-app.preview-host.dev:443\""), std::string::npos) << b;
  EXPECT_NE(b.find("\"x-forwarded-proto\":\"https\""), std::string::npos) << b;
  EXPECT_NE(b.find("\"x-custom\":\"keep\""), std::string::npos) << b;
  // Names are searched as parts of the echoed text, so "x-kelvara-preview" covers the port, host
  // and extra headers at once. "forwarded" keeps its quotes, or it would also match the wanted
  // x-forwarded-host.
  for (auto gone : {"x-kelvara-preview", "e2b-", "x-forwarded-for", "\"forwarded\"", "evil.example"}) {
    EXPECT_EQ(b.find(gone), std::string::npos) << gone << " in " << b;
  }

  // With no preview host given, no x-forwarded-host is made up.
  auto plain = Get(fwd, "/echo", "X-Kelvara-Preview-Port: " + p + "\r\n");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body.find("x-forwarded-host"), std::string::npos) << plain.body;
}

TEST_F(ForwarderTest, RedirectsToTheAppAreTurnedToThePreviewHost) {
  platform::TestPeer app;
  int port = StartApp(app);
  int fwd = StartForwarder();
  const std::string p = std::to_string(port);
  const std::string headers = "X-Kelvara-Preview-Port: " + p + "\r\nX-Kelvara-Preview-Host: my-app.preview.dev\r\n";
  struct Case {
    std::string to;
    std::string want;
  };
  // Just the first value changes, as both its host and its port are the app's. The second has
  // another port, the third another host, and the fourth has no host at all.
  const Case cases[] = {
      {"http://localhost:" + p + "/login", "https://my-app.preview.dev/login"},
      {"http://localhost:1/login", "http://localhost:1/login"},
      {"http://example.com:" + p + "/login", "http://example.com:" + p + "/login"},
      {"/login", "/login"},
  };
  for (const auto& c : cases) {
    // Escaped because the target stands inside a query value, where characters such as "&" or "%"
    // would change its meaning.
    auto r = Get(fwd, "/redirect?to=" + base::QueryEscape(c.to), headers);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.Header("location"), c.want) << c.to;
  }
  // Without a preview host the value passes unchanged.
  auto r = Get(fwd, "/redirect?to=" + base::QueryEscape("http://localhost:" + p + "/login"),
               "X-Kelvara-Preview-Port: " + p + "\r\n");
  EXPECT_EQ(r.Header("location"), "http://localhost:" + p + "/login");
}

TEST_F(ForwarderTest, StreamsRequestBodies) {
  platform::TestPeer app;
  int port = StartApp(app);
  int fwd = StartForwarder();
  const std::string head = "POST /body HTTP/1.1\r\nHost: g\r\nConnection: close\r\nX-Kelvara-Preview-Port: " +
                           std::to_string(port) + "\r\n";
  // The app answers with the number of body bytes it received, so a lost or doubled piece would
  // show as a number other than 300000.
  std::string body(300000, 'x');
  auto sized = ParseReply(Exchange(fwd, head + "Content-Length: 300000\r\n\r\n" + body));
  EXPECT_EQ(sized.status, 200);
  EXPECT_EQ(sized.body, "300000");
  auto chunked = ParseReply(
      Exchange(fwd, head + "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n"));
  // ParseReply takes the first answer in the raw bytes, which is the 100 and not the final one.
  EXPECT_EQ(chunked.status, 100);  // the interim answer first
  // Sends a request again and cuts off the interim answer: the text after its first empty line is
  // the final answer, whose body "5" counts "hello".
  auto final_at = [&] {
    auto raw = Exchange(fwd, head + "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    return ParseReply(raw.substr(raw.find("\r\n\r\n") + 4));
  }();
  EXPECT_EQ(final_at.status, 200);
  EXPECT_EQ(final_at.body, "5");
}

TEST_F(ForwarderTest, DeliveryFailuresAnswerPages) {
  platform::TestPeer closer;
  // This peer accepts connections and closes them, so dialing works but no answer follows.
  int closing = StartApp(closer, {"--accept-close"});
  int fwd = StartForwarder();

  // Here the dial itself fails, which gives a different page and log line from the peer that
  // accepts and closes.
  auto nothing = Get(fwd, "/", "X-Kelvara-Preview-Port: " + std::to_string(ClosedPort()) + "\r\n");
  EXPECT_EQ(nothing.status, 502);
  EXPECT_EQ(nothing.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(nothing.body.find("<title>Nothing is listening on port"), std::string::npos) << nothing.body;
  EXPECT_TRUE(Logged("preview forwarder found nothing listening"));

  auto silent = Get(fwd, "/", "X-Kelvara-Preview-Port: " + std::to_string(closing) + "\r\n");
  EXPECT_EQ(silent.status, 502);
  // The port in the title ties the page to this request; the words differ from those for a port
  // with no listener.
  EXPECT_NE(silent.body.find("<title>Port " + std::to_string(closing) + " did not answer</title>"), std::string::npos)
      << silent.body;
  EXPECT_TRUE(Logged("preview forwarder could not reach the app"));
}

// The header promises 1000 bytes and 11 arrive before the client ends its sending side. It still
// reads, so the bodiless 502 can be checked.
TEST_F(ForwarderTest, BrowserLeavingMidRequestGetsBodiless502) {
  platform::TestPeer app;
  int port = StartApp(app);
  int fwd = StartForwarder();
  auto raw = Exchange(fwd,
                      "POST /body HTTP/1.1\r\nHost: g\r\nX-Kelvara-Preview-Port: " + std::to_string(port) +
                          "\r\nContent-Length: 1000\r\n\r\nonly-a-part",
                      /*half_close=*/true);
  auto r = ParseReply(raw);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(Logged("preview request ended by the browser"));
}

TEST_F(ForwarderTest, FallsBackToIPv6Loopback) {
  // Machines without ::1 could not start the app this way, so the test is skipped there.
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  platform::TestPeer app;
  int port = StartApp(app, {"--host=::1"});
  int fwd = StartForwarder();
  auto r = Get(fwd, "/echo", "X-Kelvara-Preview-Port: " + std::to_string(port) + "\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"url\":\"/echo\""), std::string::npos);
}

// Covers the 101 path: after the switch, bytes must pass both ways through the tunnel unchanged.
TEST_F(ForwarderTest, CarriesWebSocketUpgrades) {
  platform::TestPeer app;
  int port = StartApp(app);
  int fwd = StartForwarder();
  platform::WebSocketDialOptions o;
  o.headers = {{"X-Kelvara-Preview-Port", std::to_string(port)}};
  // Answers that no variable is set, which keeps the dial independent of the machine's
  // environment.
  o.env = [](std::string_view) { return std::optional<std::string>(); };
  auto conn = platform::DialWebSocket(base::Context::Background(), "ws://127.0.0.1:" + std::to_string(fwd) + "/ws", o);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  // One short message and one of 100000 bytes, which is over 65535 and so needs the longest
  // WebSocket length form if sent as one frame.
  for (const std::string& text : std::vector<std::string>{"hello", std::string(100000, 'z')}) {
    ASSERT_TRUE((*conn)->WriteMessage(platform::WebSocketMessageType::kText, text).has_value());
    // Read before the next message is sent, so each echo is matched with its own text.
    auto echoed = (*conn)->ReadMessage();
    ASSERT_TRUE(echoed.has_value()) << echoed.error().Text();
    EXPECT_EQ(echoed->data, text);
  }
  (void)(*conn)->Close();
}

}  // namespace
}  // namespace kelvara::previewops
