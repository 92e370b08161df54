// The forwarder's connections to the apps: kept ones are used again, and
// a request whose browser leaves before the answer ends at the app too.
#include <gtest/gtest.h>

#include <string>

#include "runnertool/previewops/loopback_testing.h"

namespace kelvara::previewops {
namespace {

using namespace loopbacktest;

TEST_F(ForwarderTest, UsesTheAppConnectionAgain) {
  platform::TestPeer app;
  int port = StartApp(app);
  int fwd = StartForwarder();
  const std::string headers = "X-Kelvara-Preview-Port: " + std::to_string(port) + "\r\n";
  // Each browser connection ends after its answer; the app's stays.
  for (int i = 0; i < 3; ++i) {
    auto r = Get(fwd, "/echo", headers);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"connection\":1}"), std::string::npos) << r.body;
  }
  // A kept connection the app ended is not used for the next request,
  // whether the forwarder notices before sending it or only after.
  for (int i = 0; i < 5; ++i) {
    auto closing = Get(fwd, "/close", headers);
    EXPECT_EQ(closing.status, 200);
    EXPECT_EQ(closing.body, "closing");
    auto next = Get(fwd, "/echo", headers);
    EXPECT_EQ(next.status, 200) << next.body;
  }
}

TEST_F(ForwarderTest, SendsAgainARequestThatAKeptConnectionDropped) {
  platform::TestPeer app;
  int port = StartApp(app);
  int fwd = StartForwarder();
  const std::string headers = "X-Kelvara-Preview-Port: " + std::to_string(port) + "\r\n";
  ASSERT_EQ(Get(fwd, "/drop-next", headers).body, "dropping");
  // The kept connection takes the request and ends unanswered; a bodyless
  // GET goes again on a new connection.
  auto r = Get(fwd, "/echo", headers);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"connection\":2}"), std::string::npos) << r.body;
  EXPECT_EQ(app.WaitFor("DROPPED").value_or(""), "DROPPED /echo");
}

TEST_F(ForwarderTest, BrowserLeavingBeforeTheAnswerEndsTheAppRequest) {
  platform::TestPeer app;
  int port = StartApp(app);
  int fwd = StartForwarder();
  const std::string request =
      "GET /hang HTTP/1.1\r\nHost: g\r\nX-Kelvara-Preview-Port: " + std::to_string(port) + "\r\n\r\n";
  for (bool half_close : {true, false}) {
    net::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(fwd)));
    net::write(sock, net::buffer(request));
    ASSERT_EQ(app.WaitFor("REQUEST").value_or(""), "REQUEST /hang");
    if (half_close) {
      // It still reads: the answer is a bodiless 502.
      sock.shutdown(tcp::socket::shutdown_send);
      std::string raw;
      boost::system::error_code ec;
      net::read(sock, net::dynamic_buffer(raw), ec);
      auto r = ParseReply(raw);
      EXPECT_EQ(r.status, 502);
      EXPECT_EQ(r.body, "");
    } else {
      sock.close();
    }
    EXPECT_EQ(app.WaitFor("CLOSED").value_or(""), "CLOSED /hang") << "half close: " << half_close;
  }
  EXPECT_TRUE(Logged("preview request ended by the browser"));
}

}  // namespace
}  // namespace kelvara::previewops
