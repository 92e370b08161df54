// Test support: the scripted HTTP server of tests/peers/cli_http_peer.js,
// standing in for the device API, the release server and a chat's command
// routes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_value.h"
#include "platform/websocket_client_test_peer.h"

namespace kelvara::cmd::cmdtest {

struct PeerRoute {
  std::string method = "GET";
  std::string path;
  int status = 200;
  std::string body = {};
  std::optional<std::string> body_base64 = std::nullopt;
  std::optional<std::map<std::string, std::string>> headers = std::nullopt;
  bool cut = false;
  bool replace = false;

  static constexpr auto JsonFields() {
    using T = PeerRoute;
    return base::JsonRecord("peerRoute", base::JsonField("method", &T::method),
                            base::JsonField("path", &T::path), base::JsonField("status", &T::status),
                            base::JsonField("body", &T::body),
                            base::JsonField("body_base64", &T::body_base64, base::kNullable),
                            base::JsonField("headers", &T::headers, base::kNullable),
                            base::JsonField("cut", &T::cut),
                            base::JsonField("replace", &T::replace));
  }
};

class HTTPPeer {
 public:
  // The server's base address ("http://127.0.0.1:N"), or "" (the test is
  // then skipped by the caller through Unavailable()).
  std::string Start() {
    const int port = peer_.StartListening("cli_http_peer.js");
    return port == 0 ? "" : "http://127.0.0.1:" + std::to_string(port);
  }
  static std::string Unavailable() { return platform::TestPeer::Unavailable(); }

  // Adds a route; returns once the server holds it.
  void Route(const PeerRoute& route) {
    auto text = base::Encode(route);
    ASSERT_TRUE(text.has_value());
    peer_.Send("ROUTE " + *text);
    ASSERT_TRUE(peer_.WaitFor("ROUTED").has_value());
  }
  void Route(std::string method, std::string path, int status, std::string body) {
    Route(PeerRoute{.method = std::move(method), .path = std::move(path), .status = status,
                    .body = std::move(body)});
  }

  // Sends a control line and waits for its answer word.
  void Control(const std::string& line, std::string_view answer) {
    peer_.Send(line);
    ASSERT_TRUE(peer_.WaitFor(std::string(answer)).has_value());
  }
  // The next line of the server starting with `prefix`, without it; empty
  // when none came.
  std::string Next(std::string_view prefix) {
    auto line = peer_.WaitFor(std::string(prefix));
    return line ? line->substr(prefix.size()) : "";
  }

  // The next request the server received: method, url, headers, body.
  base::JsonValue NextRequest() {
    auto line = peer_.WaitFor("REQUEST ");
    if (!line) return base::JsonValue();
    return base::JsonValue::Parse(line->substr(8)).value_or(base::JsonValue());
  }

 private:
  platform::TestPeer peer_;
};

}  // namespace kelvara::cmd::cmdtest
