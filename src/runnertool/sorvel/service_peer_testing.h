// Test support: the evaluation service played by tests/peers/sorvel_peer.js
// on 127.0.0.1, answering each request as the test queued it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_value.h"
#include "platform/websocket_client_test_peer.h"

namespace kelvara::sorvel::testing {

// What the peer saw of one request.
struct SeenRequest {
  std::string method, url, authorization, content_type, body;
};

class ServicePeer {
 public:
  // Why the peer cannot run here, or "".
  static std::string Unavailable() { return platform::TestPeer::Unavailable(); }

  // Starts the peer; false when it does not listen.
  bool Start() {
    int port = peer_.StartListening("sorvel_peer.js");
    url_ = "http://127.0.0.1:" + std::to_string(port);
    return port > 0;
  }
  const std::string& URL() const { return url_; }

  // Queues the answer to the next request.
  void Queue(int status, std::string_view body = "", base::JsonValue::Object headers = {}) {
    base::JsonValue::Object answer{{"status", base::JsonValue(status)},
                                   {"body", base::JsonValue(body)},
                                   {"headers", base::JsonValue(std::move(headers))}};
    QueueRaw(base::JsonValue(std::move(answer)).Encode().value());
  }
  void QueueRaw(const std::string& line) {
    peer_.Send(line);
    EXPECT_TRUE(ReadUntil("QUEUED"));
  }

  // Every request the peer has seen since the last call.
  std::vector<SeenRequest> Requests() {
    peer_.Send(R"({"report":true})");
    EXPECT_TRUE(ReadUntil("REPORTED"));
    return std::exchange(seen_, {});
  }

  // Reads the peer's lines up to one that starts with `event`, keeping the
  // requests it reports on the way.
  bool ReadUntil(std::string_view event) {
    for (;;) {
      std::optional<std::string> line = peer_.NextLine();
      if (!line) return false;
      if (line->starts_with("REQUEST ")) {
        base::JsonValue v = base::JsonValue::Parse(std::string_view(*line).substr(8)).value();
        seen_.push_back(SeenRequest{v.Find("method")->AsString(), v.Find("url")->AsString(),
                                    v.Find("authorization")->AsString(),
                                    v.Find("content_type")->AsString(),
                                    v.Find("body")->AsString()});
      }
      if (line->starts_with(event)) return true;
    }
  }

 private:
  platform::TestPeer peer_;
  std::string url_;
  std::vector<SeenRequest> seen_;
};

}  // namespace kelvara::sorvel::testing
