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
  std::function<base::Status()> QueueText(std::string data, bool compress) override {
    return conn_->QueueMessage(platform::WebSocketMessageType::kText, std::move(data), compress);
  }

 private:
  std::shared_ptr<platform::WebSocketConn> conn_;
};

}  // namespace

std::unique_ptr<MessageConn> NewWebSocketMessageConn(std::shared_ptr<platform::WebSocketConn> conn) {
  return std::make_unique<WebSocketMessageConn>(std::move(conn));
}

base::Status SizedCompressionStream::WriteObject(std::string_view json) {
  conn_->EnableWriteCompression(json.size() >= kCompressionThreshold);
  return conn_->WriteMessage(platform::WebSocketMessageType::kText, json);
}

std::function<base::Status()> SizedCompressionStream::QueueObject(std::string json) {
  // The choice travels with the message, so the queue needs no shared flag.
  bool compress = json.size() >= kCompressionThreshold;
  return conn_->QueueText(std::move(json), compress);
}

base::Result<std::string> SizedCompressionStream::ReadObject() {
  base::Result<std::string> msg = conn_->ReadJSON();
  if (!msg) {
    const auto* close = base::As<platform::WebSocketCloseError>(msg.error());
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
      opened_at_(opened),
      last_write_at_(opened) {}

base::Status RunnerRPCObjectStream::WriteObject(std::string_view json) {
  base::Status st;
  if (write_timeout_.count() > 0 && set_write_deadline_) {
    st = set_write_deadline_(write_timeout_);
    if (st) {
      st = inner_->WriteObject(json);
      base::Status cleared = set_write_deadline_(std::chrono::nanoseconds::zero());
      if (st && !cleared) st = cleared;
    }
  } else {
    st = inner_->WriteObject(json);
  }
  Observe(st, true);
  return st;
}

std::function<base::Status()> RunnerRPCObjectStream::QueueObject(std::string json) {
  std::function<base::Status()> written;
  if (write_timeout_.count() > 0 && set_write_deadline_) {
    base::Status st = set_write_deadline_(write_timeout_);
    if (st) {
      // The limit is taken when the message is queued, so it can be cleared
      // before the message is written.
      written = inner_->QueueObject(std::move(json));
      st = set_write_deadline_(std::chrono::nanoseconds::zero());
    }
    if (!st) {
      // A limit that could not be set or cleared fails the write, as
      // WriteObject does; a queued message is still waited for.
      return [this, written = std::move(written), st]() {
        base::Status result = st;
        if (written) {
          base::Status w = written();
          if (!w) result = w;
        }
        Observe(result, true);
        return result;
      };
    }
  } else {
    written = inner_->QueueObject(std::move(json));
  }
  return [this, written = std::move(written)]() {
    base::Status st = written();
    Observe(st, true);
    return st;
  };
}

base::Result<std::string> RunnerRPCObjectStream::ReadObject() {
  base::Result<std::string> msg = inner_->ReadObject();
  Observe(msg ? base::Ok() : base::Status(base::Unexpected(msg.error())), false);
  return msg;
}

void RunnerRPCObjectStream::Observe(const base::Status& st, bool is_write) {
  base::MutexLock lock(mu_);
  if (!st) {
    if (!cause_ && !closed_by_runner_) cause_ = st.error();
    return;
  }
  if (is_write) last_write_at_ = Clock::now();
}

base::Status RunnerRPCObjectStream::Close() {
  {
    base::MutexLock lock(mu_);
    if (!cause_) closed_by_runner_ = true;
  }
  return inner_->Close();
}

TransportEnd RunnerRPCObjectStream::End(Clock::time_point now) const {
  base::MutexLock lock(mu_);
  TransportEnd end;
  end.cause = cause_;
  end.closed_by_runner = closed_by_runner_;
  if (cause_) {
    if (const auto* close = base::As<platform::WebSocketCloseError>(*cause_)) {
      end.close_code = close->code;
    }
  }
  end.transport_age = now - opened_at_;
  end.last_write_age = now - last_write_at_;
  return end;
}

}  // namespace kelvara::runner
