// The engine emulator (tests/engine/engine.js) driven from in-process
// tests: start it, script it with JSON commands, read its reports.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_value.h"
#include "platform/websocket_client_test_peer.h"

namespace kelvara::runner {

// Drives tests/engine/engine.js and reads its JSON reports.
class EngineEmulator {
 public:
  // `args` go to the engine script (--no-deflate: refuse compression).
  bool Start(const std::vector<std::string>& args = {}) {
    if (!peer_.Start("../engine/engine.js", args)) return false;
    auto line = Next();
    if (!line || Str(*line, "event") != "listening") return false;
    port_ = static_cast<int>(line->Find("port")->AsDouble());
    return true;
  }
  std::string URL(std::string_view query = "environment_id=env-1&sandbox_generation_id=gen-1") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/runner?" + std::string(query);
  }
  void Cmd(std::string_view json) { peer_.Send(json); }

  std::optional<base::JsonValue> Next() {
    auto line = peer_.NextLine();
    if (!line) return std::nullopt;
    auto v = base::Decode<base::JsonValue>(*line, base::DecodeMode::kLenient);
    if (!v) return std::nullopt;
    return *v;
  }
  // The next report of `event` (and, for messages, of `method`).
  std::optional<base::JsonValue> WaitFor(std::string_view event, std::string_view method = "") {
    for (;;) {
      auto v = Next();
      if (!v) return std::nullopt;
      if (Str(*v, "event") != event) continue;
      if (!method.empty()) {
        const base::JsonValue* msg = v->Find("msg");
        if (msg == nullptr || Str(*msg, "method") != method) continue;
      }
      return v;
    }
  }

  static std::string Str(const base::JsonValue& v, std::string_view key) {
    const base::JsonValue* f = v.IsObject() ? v.Find(key) : nullptr;
    return f != nullptr && f->IsString() ? f->AsString() : "";
  }
  static std::string JSON(const base::JsonValue* v) { return v == nullptr ? "" : v->Encode().value_or(""); }

 private:
  platform::TestPeer peer_;
  int port_ = 0;
};

}  // namespace kelvara::runner
