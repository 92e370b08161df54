// Test support for the forwarder against real apps on the loopback
// interface: raw HTTP/1.1 exchanges and a fixture running the server.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/capturing_handler_testing.h"
#include "platform/websocket_client_test_peer.h"
#include "runnertool/previewops/server.h"

namespace kelvara::previewops::loopbacktest {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A status of 0 means that the raw text held no complete header.
struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string Header(const std::string& name) const {
    // With a repeated name this gives just one of the values; a test that cares about repeats has
    // to look in `headers`.
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

inline std::string Lower(std::string s) {
  // tolower is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline Reply ParseReply(const std::string& raw) {
  Reply r;
  auto end = raw.find("\r\n\r\n");
  // The status is taken from fixed positions: "HTTP/1.1 " is 9 characters and the code 3, so fewer
  // than 12 cannot hold one.
  if (raw.size() < 12 || end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  std::size_t at = raw.find("\r\n") + 2;
  // `end` is also where the last header line stops, so after that line `at` is end + 2 and the
  // loop ends; with no headers it starts there.
  while (at < end) {
    auto eol = raw.find("\r\n", at);
    auto line = raw.substr(at, eol - at);
    auto colon = line.find(':');
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace(Lower(line.substr(0, colon)), value);
    at = eol + 2;
  }
  std::string body = raw.substr(end + 4);
  if (Lower(r.Header("transfer-encoding")) == "chunked") {
    std::string out;
    std::size_t pos = 0;
    // For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, the data is taken from 3, and pos
    // moves to 1 + 2 + 5 + 2 = 10, the final "0". A body cut off before its last chunk yields what
    // had arrived.
    for (;;) {
      auto eol = body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      auto size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
      if (size == 0) break;
      out += body.substr(eol + 2, size);
      pos = eol + 2 + size + 2;
    }
    body = out;
  }
  r.body = body;
  return r;
}

// Sends `request` as it stands and reads until the forwarder closes.
// With half_close the sending side is shut down after the request.
inline std::string Exchange(int port, const std::string& request, bool half_close = false) {
  net::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
  net::write(sock, net::buffer(request));
  if (half_close) sock.shutdown(tcp::socket::shutdown_send);
  std::string raw;
  boost::system::error_code ec;
  // Reading goes on to the end of the connection, so the request must be one after which the
  // forwarder closes, or this blocks. The end itself is reported as an error, which is why `ec` is
  // not checked.
  net::read(sock, net::dynamic_buffer(raw), ec);
  return raw;
}

// `headers` holds whole lines, each ending in "\r\n"; the blank line is added here. "Connection:
// close" is what lets Exchange finish.
inline Reply Get(int fwd, const std::string& path, const std::string& headers) {
  return ParseReply(Exchange(fwd, "GET " + path + " HTTP/1.1\r\nHost: gateway\r\nConnection: close\r\n" + headers + "\r\n"));
}

// A port that nothing listens on (bound, then released).
inline int ClosedPort() {
  net::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  int port = acc.local_endpoint().port();
  acc.close();
  return port;
}

inline bool HasIPv6Loopback() {
  net::io_context ioc;
  boost::system::error_code ec;
  tcp::acceptor acc(ioc);
  acc.open(tcp::v6(), ec);
  // Opening an IPv6 socket can succeed on a machine that has no ::1 address, so binding is tried
  // too.
  if (!ec) acc.bind(tcp::endpoint(net::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

// A test may call StartForwarder once at most: assigning to a thread that is still joinable
// terminates the process.
class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = platform::TestPeer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp and in tests that started no forwarder.
    if (server_ == nullptr) return;
    (void)server_->Close();
    // Joining comes after Close, since Serve occupies this thread, and before the members are
    // destroyed, since the thread uses server_.
    serving_.join();
  }

  // Starts the forwarder on 127.0.0.1; answers its port.
  int StartForwarder(std::shared_ptr<SocketSource> source = nullptr) {
    ServerOptions o;
    o.address = "127.0.0.1";
    o.runner_ports = std::make_shared<RunnerPortCache>(std::move(source));
    o.logger = logging::Logger(logs_);
    auto server = Server::Listen(std::move(o));
    EXPECT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
    serving_ = std::thread([this] { (void)server_->Serve(); });
    return server_->Port();
  }

  int StartApp(platform::TestPeer& app, const std::vector<std::string>& args = {}) {
    int port = app.StartListening("preview_app.js", args);
    EXPECT_GT(port, 0);
    return port;
  }

  bool Logged(std::string_view message) const {
    for (const auto& m : logs_->Messages()) {
      // The whole message has to match, not a part of it.
      if (m == message) return true;
    }
    return false;
  }

  std::shared_ptr<logging::logtest::CapturingHandler> logs_ = std::make_shared<logging::logtest::CapturingHandler>();
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

}  // namespace kelvara::previewops::loopbacktest
