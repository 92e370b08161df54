// Test doubles for the engine link: an in-memory JSON-RPC connection whose
// far side the test plays as the engine, and an EngineLink over it.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/jsonrpc.h"
#include "base/sync.h"
#include "runner/engine_link.h"
#include "runner/transport_slot.h"

namespace kelvara::runner::linktest {

// One message as the runner wrote it.
struct WireMessage {
  std::string method;
  base::RawJSON params;
  std::optional<base::RPCID> id;
  base::RawJSON result;
  base::RawJSON error;

  static constexpr auto JsonFields() {
    using T = WireMessage;
    return base::JsonRecord("linktest.WireMessage", base::JsonField("method", &T::method),
                            base::JsonField("params", &T::params),
                            base::JsonField("id", &T::id, base::kNullable),
                            base::JsonField("result", &T::result),
                            base::JsonField("error", &T::error));
  }
};

// The far side of one in-memory stream. Thread-safe.
class Wire {
 public:
  // Queues a message for the runner's read loop.
  void Push(std::string json) {
    base::MutexLock lock(mu_);
    in_.push_back(std::move(json));
    cv_.SignalAll();
  }
  // The n-th message the runner wrote (0-based), waiting up to a generous
  // safety limit; an empty text when it never came.
  std::string Out(std::size_t n) {
    base::MutexLock lock(mu_);
    cv_.WaitFor(mu_, std::chrono::seconds(30),
                [&]() KV_REQUIRES(mu_) { return out_.size() > n; });
    return out_.size() > n ? out_[n] : std::string();
  }
  WireMessage OutMessage(std::size_t n) {
    return base::Decode<WireMessage>(Out(n)).value_or(WireMessage{});
  }
  std::size_t OutCount() {
    base::MutexLock lock(mu_);
    return out_.size();
  }
  std::vector<std::string> AllOut() {
    base::MutexLock lock(mu_);
    return out_;
  }
  // Makes every later write fail.
  void FailWrites() {
    base::MutexLock lock(mu_);
    fail_writes_ = true;
  }

  base::Status Write(std::string_view json) {
    base::MutexLock lock(mu_);
    if (fail_writes_ || closed_) return base::Unexpected("wire write failed");
    out_.emplace_back(json);
    cv_.SignalAll();
    return base::Ok();
  }
  base::Result<std::string> Read() {
    base::MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() KV_REQUIRES(mu_) { return !in_.empty() || closed_; });
    if (in_.empty()) return base::Unexpected("wire closed");
    std::string msg = std::move(in_.front());
    in_.pop_front();
    return msg;
  }
  base::Status Close() {
    base::MutexLock lock(mu_);
    closed_ = true;
    cv_.SignalAll();
    return base::Ok();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::string> in_ KV_GUARDED_BY(mu_);
  std::vector<std::string> out_ KV_GUARDED_BY(mu_);
  bool closed_ KV_GUARDED_BY(mu_) = false;
  bool fail_writes_ KV_GUARDED_BY(mu_) = false;
};

class WireStream : public base::ObjectStream {
 public:
  explicit WireStream(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
  base::Status WriteObject(std::string_view json) override { return wire_->Write(json); }
  base::Result<std::string> ReadObject() override { return wire_->Read(); }
  base::Status Close() override { return wire_->Close(); }

 private:
  std::shared_ptr<Wire> wire_;
};

// One engine connection: the runner's RPCConn over a Wire.
struct EngineConn {
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::shared_ptr<base::RPCConn> conn;

  explicit EngineConn(base::RPCConnOptions options = {}) {
    conn = base::RPCConn::Start(
        base::Context::Background(), std::make_shared<WireStream>(wire),
        [](const base::Context&, base::RPCConn&, const base::RPCRequest&) {}, std::move(options));
  }
  ~EngineConn() { Drop(); }
  // Ends the connection as a lost link would.
  void Drop() {
    (void)conn->Close();
    conn->DisconnectNotify().Wait();
  }
  // Answers the runner's request `id` with a result or an error object.
  void Answer(const base::RPCID& id, std::string_view result_json) {
    wire->Push(R"({"jsonrpc":"2.0","id":)" + base::Encode(id).value() + R"(,"result":)" +
               std::string(result_json) + "}");
  }
  void Refuse(const base::RPCID& id, std::int64_t code, std::string_view message) {
    wire->Push(R"({"jsonrpc":"2.0","id":)" + base::Encode(id).value() +
               R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
               base::Encode(std::string(message)).value() + "}}");
  }
};

// An EngineLink over a TransportSlot, with a base context the test ends.
class FakeLink : public EngineLink {
 public:
  FakeLink() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base_ctx_ = ctx;
    end_ = cancel;
  }
  ~FakeLink() override { end_(); }

  // A connection that completed its hello.
  void Connect(const std::shared_ptr<base::RPCConn>& conn) {
    slot_.Replace(conn);
    slot_.MarkReady(conn);
  }
  void Disconnect(const std::shared_ptr<base::RPCConn>& conn) { slot_.MarkNotReady(conn); }
  void EndBase() { end_(); }
  void SetAwaitLimit(std::chrono::nanoseconds limit) { limit_ = limit; }
  TransportSlot& Slot() { return slot_; }

  std::shared_ptr<base::RPCConn> Transport() const override { return slot_.Current(); }
  base::Result<std::shared_ptr<base::RPCConn>> AwaitTransport(
      const base::Context& ctx) const override {
    return slot_.Await(ctx, base_ctx_, limit_);
  }
  base::Context BaseContext() const override { return base_ctx_; }

 private:
  TransportSlot slot_;
  base::Context base_ctx_;
  base::CancelFunc end_;
  std::chrono::nanoseconds limit_ = kTransportWaitLimit;
};

}  // namespace kelvara::runner::linktest
