/*
 * Implements two stacked object streams over a WebSocket: the lower one chooses compression by
 * message size, the upper one limits the time of writes and records how the transport ended. A
 * write passes down through the deadline, the compression choice and the socket, and its outcome
 * is folded into a mutex-guarded record on the way back. Queued writes report through a callback
 * that shares ownership of that record. Close marks an end started by the runner before it closes
 * the inner stream, and End copies the record out.
 */
#include "runner/message_streams.h"

#include <utility>

namespace kelvara::runner {
namespace {

class WebSocketMessageConn : public MessageConn {
 public:
  explicit WebSocketMessageConn(std::shared_ptr<platform::WebSocketConn> conn)
      : conn_(std::move(conn)) {}
  base::Status Close() override { return conn_->Close(); }
  void EnableWriteCompression(bool enable) override { conn_->EnableWriteCompression(enable); }
  base::Result<std::string> ReadJSON() override {
    KV_ASSIGN_OR_RETURN(platform::WebSocketMessage msg, conn_->ReadMessage());
    return std::move(msg.data);
  }
  base::Status WriteMessage(platform::WebSocketMessageType type, std::string_view data) override {
    return conn_->WriteMessage(type, data);
  }
  void QueueText(std::string data, bool compress, base::ObjectStream::WriteDone done) override {
    conn_->QueueMessage(platform::WebSocketMessageType::kText, std::move(data), compress, std::move(done));
  }
  void SetReceiveHook(base::ObjectStream::ReceiveHook take) override {
    // Unwraps the message so that the hook sees its payload alone; the hook's answer goes back to
    // the connection unchanged.
    conn_->SetReceiveHook([take = std::move(take)](platform::WebSocketMessage& msg) { return take(msg.data); });
  }

 private:
  std::shared_ptr<platform::WebSocketConn> conn_;
};

}  // namespace

std::unique_ptr<MessageConn> NewWebSocketMessageConn(std::shared_ptr<platform::WebSocketConn> conn) {
  return std::make_unique<WebSocketMessageConn>(std::move(conn));
}

base::Status SizedCompressionStream::WriteObject(std::string_view json) {
  // The switch applies to the next message, so it is set before every write: 1023 bytes turn it
  // off, 1024 turn it on.
  conn_->EnableWriteCompression(json.size() >= kCompressionThreshold);
  return conn_->WriteMessage(platform::WebSocketMessageType::kText, json);
}

void SizedCompressionStream::QueueObject(std::string json, WriteDone done) {
  // The choice travels with the message, so the queue needs no shared flag.
  bool compress = json.size() >= kCompressionThreshold;
  // The text is moved away here, so its size has to be read before this call.
  conn_->QueueText(std::move(json), compress, std::move(done));
}

void SizedCompressionStream::SetReceiveHook(ReceiveHook take) { conn_->SetReceiveHook(std::move(take)); }

base::Result<std::string> SizedCompressionStream::ReadObject() {
  base::Result<std::string> msg = conn_->ReadJSON();
  if (!msg) {
    const auto* close = base::As<platform::WebSocketCloseError>(msg.error());
    // Code and text must both match; a 1006 with another text, or this text under 1008, keeps its
    // close error. The replacement carries no close code, so End reports 0 for such an end.
    if (close != nullptr && close->code == 1006 && close->text == base::ErrUnexpectedEOF().Text()) {
      return base::Unexpected(base::ErrUnexpectedEOF());
    }
  }
  return msg;
}

base::Status SizedCompressionStream::Close() { return conn_->Close(); }

RunnerRPCObjectStream::RunnerRPCObjectStream(std::unique_ptr<base::ObjectStream> inner,
                                             SetWriteDeadlineFunc set_write_deadline,
                                             std::chrono::nanoseconds write_timeout,
                                             Clock::time_point opened)
    : inner_(std::move(inner)),
      set_write_deadline_(std::move(set_write_deadline)),
      write_timeout_(write_timeout),
      seen_(std::make_shared<Seen>(opened)) {}

base::Status RunnerRPCObjectStream::WriteObject(std::string_view json) {
  base::Status st;
  if (write_timeout_.count() > 0 && set_write_deadline_) {
    st = set_write_deadline_(write_timeout_);
    if (st) {
      st = inner_->WriteObject(json);
      // The limit is cleared even after a failed write, but the write's own error wins: a failure
      // to clear is returned only when the write succeeded.
      base::Status cleared = set_write_deadline_(std::chrono::nanoseconds::zero());
      if (st && !cleared) st = cleared;
    }
  } else {
    st = inner_->WriteObject(json);
  }
  seen_->Observe(st, true);
  return st;
}

void RunnerRPCObjectStream::QueueObject(std::string json, WriteDone done) {
  // The outcome is recorded before `done` runs, so a caller that reacts there already finds it in
  // End.
  WriteDone observed = [seen = seen_, done = std::move(done)](const base::Status& st) {
    seen->Observe(st, true);
    if (done) done(st);
  };
  if (write_timeout_.count() == 0 || !set_write_deadline_) {
    inner_->QueueObject(std::move(json), std::move(observed));
    return;
  }
  if (base::Status st = set_write_deadline_(write_timeout_); !st) {
    observed(st);  // nothing is written, as with WriteObject
    return;
  }
  // The limit is taken when the message is queued. It is left set: every
  // write through this stream sets its own, so clearing it would change
  // nothing but cost a call per message.
  inner_->QueueObject(std::move(json), std::move(observed));
}

void RunnerRPCObjectStream::SetReceiveHook(ReceiveHook take) { inner_->SetReceiveHook(std::move(take)); }

base::Result<std::string> RunnerRPCObjectStream::ReadObject() {
  base::Result<std::string> msg = inner_->ReadObject();
  seen_->Observe(msg ? base::Ok() : base::Status(base::Unexpected(msg.error())), false);
  return msg;
}

void RunnerRPCObjectStream::Seen::Observe(const base::Status& st, bool is_write) {
  base::MutexLock lock(mu);
  if (!st) {
    // The first failure stays the cause. After a runner close none is recorded, because reads are
    // expected to fail then.
    if (!cause && !closed_by_runner) cause = st.error();
    return;
  }
  // A failed write leaves the time alone, so the age counts from the last successful write, or
  // from the opening if there was none.
  if (is_write) last_write_at = Clock::now();
}

base::Status RunnerRPCObjectStream::Close() {
  {
    // Marking comes first so that failures provoked by the close are not taken for its cause. The
    // lock is released before the inner close, since a read or write failing meanwhile needs it in
    // Observe.
    base::MutexLock lock(seen_->mu);
    if (!seen_->cause) seen_->closed_by_runner = true;
  }
  return inner_->Close();
}

TransportEnd RunnerRPCObjectStream::End(Clock::time_point now) const {
  base::MutexLock lock(seen_->mu);
  TransportEnd end;
  end.cause = seen_->cause;
  end.closed_by_runner = seen_->closed_by_runner;
  if (seen_->cause) {
    if (const auto* close = base::As<platform::WebSocketCloseError>(*seen_->cause)) {
      end.close_code = close->code;
    }
  }
  // Opened 10 s ago with the last good write 2 s ago gives ages of 10 s and 2 s; without any good
  // write both are 10 s.
  end.transport_age = now - seen_->opened_at;
  end.last_write_age = now - seen_->last_write_at;
  return end;
}

}  // namespace kelvara::runner
