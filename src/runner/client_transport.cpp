#include "runner/client.h"

#include <algorithm>
#include <cctype>
#include <tuple>
#include <utility>

#include "base/filepath.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/time.h"
#include "base/unicode.h"
#include "base/url.h"
#include "build_info.h"
#include "logging/logger.h"
#include "paths/environment.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "runner/client_internal.h"
#include "runner/method_table.h"
#include "runner/sandbox_command.h"
#include "runner/turn_dispatch_journals.h"
#include "runnerproto/runner_process_identity.h"
#include "runnerproto/runner_resources.h"

namespace kelvara::runner {
namespace {

using client_internal::Millis;
using client_internal::PlaceIDs;

std::vector<logging::Attr> TraceAttrs(const ConnectionTrace& t) {
  return {logging::String("runner_id", t.runner_id), logging::String("generation_id", t.generation_id),
          logging::String("admission_id", t.admission_id),
          logging::String("process_instance_id", t.process_id),
          logging::Uint64("transport_seq", t.sequence)};
}

// The engine may ask for any positive interval; beyond what the clock can
// hold (about 292 years) the next tick simply never comes.
std::chrono::nanoseconds HeartbeatPeriod(std::chrono::seconds interval) {
  constexpr auto kMax = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
  return std::chrono::nanoseconds(std::min(interval, kMax));
}

std::chrono::steady_clock::time_point TickAfter(std::chrono::steady_clock::time_point from,
                                                std::chrono::nanoseconds period) {
  if (period >= std::chrono::steady_clock::time_point::max() - from) {
    return std::chrono::steady_clock::time_point::max();
  }
  return from + period;
}

}  // namespace

base::Status Client::Connect(const base::Context& ctx) {
  ConnectionTrace trace = ConnectionTraceSnapshot(true);

  platform::WebSocketDialOptions wopts;
  wopts.bearer_token = config_.connect_token;
  wopts.handshake_timeout = std::chrono::seconds(45);
  wopts.write_timeout = std::chrono::nanoseconds::zero();  // the observing stream limits writes
  wopts.enable_compression = true;
  auto finish_dial = trace.Start("websocket_dial");
  auto ws = platform::DialWebSocket(ctx, dial_url(), wopts);
  if (!ws) {
    finish_dial(ws.error());
    if (const auto* resp = base::As<platform::WebSocketHandshakeResponse>(ws.error())) {
      return base::Unexpected(base::Wrap(ws.error(), "runner dial").Text() + ": " + resp->status);
    }
    return base::Unexpected(base::Wrap(ws.error(), "runner dial"));
  }
  finish_dial(std::nullopt);
  std::shared_ptr<platform::WebSocketConn> conn(std::move(*ws));
  std::string remote_addr = conn->RemoteAddr();
  std::string server_header = platform::HeaderValue(conn->Response().headers, "Server");
  std::string cf_ray = platform::HeaderValue(conn->Response().headers, "Cf-Ray");
  {
    auto attrs = TraceAttrs(trace);
    attrs.push_back(logging::String("event", "runner_transport_connected"));
    attrs.push_back(logging::String("remote_addr", remote_addr));
    attrs.push_back(logging::String("server_header", server_header));
    attrs.push_back(logging::String("cf_ray", cf_ray));
    logging::Default().LogAttrs(logging::Level::kInfo, "runner transport connected", std::move(attrs));
  }
  requests_.Open(base_ctx_);
  session_delivery_.Reset();

  auto stream = std::make_shared<RunnerRPCObjectStream>(
      std::make_unique<SizedCompressionStream>(NewWebSocketMessageConn(conn)),
      [conn](std::chrono::nanoseconds timeout) -> base::Status {
        conn->SetWriteTimeout(timeout);
        return base::Ok();
      },
      std::chrono::seconds(5));
  // The JSON-RPC connection owns the stream through this shared holder.
  struct SharedStream : base::ObjectStream {
    std::shared_ptr<RunnerRPCObjectStream> s;
    base::Status WriteObject(std::string_view json) override { return s->WriteObject(json); }
    void QueueObject(std::string json, WriteDone done) override { s->QueueObject(std::move(json), std::move(done)); }
    base::Result<std::string> ReadObject() override { return s->ReadObject(); }
    base::Status Close() override { return s->Close(); }
    void SetReceiveHook(ReceiveHook take) override { s->SetReceiveHook(std::move(take)); }
  };
  auto holder = std::make_shared<SharedStream>();
  holder->s = stream;
  base::RPCConnOptions ropts;
  ropts.on_send = [this](base::RPCRequest* req, base::RPCResponse* resp) { turn_timing_.BeforeSend(req, resp); };
  ropts.answers_inline = [](const base::RPCRequest& req) { return AnswersInline(req.method); };
  Client* self = this;
  std::shared_ptr<base::RPCConn> rpc = base::RPCConn::Start(
      base_ctx_, holder,
      [self](const base::Context& hctx, base::RPCConn& rc, const base::RPCRequest& req) {
        self->Handle(hctx, rc, req);
      },
      std::move(ropts));

  auto reporter = std::make_shared<ResourceReporter>();
  auto cleanup = std::make_shared<base::Signal>();
  {
    base::MutexLock lock(rpc_mu_);
    rpc_ = rpc;
    slot_.Replace(rpc);
    stream_ = stream;
    resource_reporter_ = reporter;
    transport_cleanup_ = cleanup;
  }
  auto resource_done = std::make_shared<base::Signal>();
  auto [tctx, tcancel] = base::WithCancel(base_ctx_);
  transport_tasks_.Go([self, rpc, reporter, tctx = tctx, resource_done] {
    self->RunResourceTask(rpc, reporter, tctx);
    resource_done->Fire();
  });
  transport_tasks_.Go([self, trace, rpc, stream, resource_done, tcancel = tcancel, cleanup, remote_addr,
                       server_header, cf_ray] {
    self->RunCleanupTask(trace, rpc, stream, resource_done, tcancel, cleanup, remote_addr, server_header,
                         cf_ray);
  });

  std::int64_t interval = 0;
  if (auto st = SendHello(trace, rpc, &interval); !st) {
    auto finish_close = trace.Start("hello_failure_close");
    auto closed = rpc->Close();
    finish_close(closed ? std::nullopt : std::optional<base::Error>(closed.error()));
    return st;
  }
  slot_.MarkReady(rpc);
  // Not the whole hello again: its capability report installs the gateway
  // certificate, once per connection.
  StartHeartbeat(trace, rpc, PlaceIDs(dial_url()).first, std::chrono::seconds(interval));
  StartPreviewPortReports(rpc);
  trace.Record("ready", "completed", std::chrono::nanoseconds::zero(), std::nullopt);
  return base::Ok();
}

base::Status Client::SendHello(const ConnectionTrace& trace, const std::shared_ptr<base::RPCConn>& rpc,
                               std::int64_t* interval_seconds) {
  auto finish = trace.Start("hello");
  auto result = [&]() -> base::Status {
    auto params = base::Encode(RunnerHelloRequest());
    if (!params) return base::Unexpected(base::Wrap(params.error(), "runner dial: runner/hello"));
    auto [hctx, hcancel] = base::WithTimeout(base_ctx_, config_.hello_timeout);
    auto raw = rpc->Call(hctx, runnerproto::kMethodRunnerHello, base::RawJSON(*params));
    hcancel();
    if (!raw) return base::Unexpected(base::Wrap(raw.error(), "runner dial: runner/hello"));
    auto resp = base::Decode<runnerproto::RunnerHelloResponse>(raw->text, base::DecodeMode::kLenient);
    if (!resp) return base::Unexpected(base::Wrap(resp.error(), "runner dial: runner/hello"));
    if (!resp->protocol.IsProtocolOne()) {
      return base::Unexpected("runner dial: runner/hello negotiated unsupported protocol " +
                                          std::to_string(resp->protocol.major) + "." +
                                          std::to_string(resp->protocol.minor));
    }
    if (resp->heartbeat_interval_seconds <= 0) {
      return base::Unexpected("runner dial: runner/hello returned invalid heartbeat interval " +
                                          std::to_string(resp->heartbeat_interval_seconds));
    }
    *interval_seconds = resp->heartbeat_interval_seconds;
    return base::Ok();
  }();
  finish(result ? std::nullopt : std::optional<base::Error>(result.error()));
  return result;
}

void Client::StartHeartbeat(const ConnectionTrace& trace, std::shared_ptr<base::RPCConn> rpc,
                            std::string environment_id, std::chrono::seconds interval) {
  base::Context ctx = requests_.RequestContext();
  heartbeat_wg_.Go([this, trace, rpc, environment_id, period = HeartbeatPeriod(interval), ctx] {
    auto next = TickAfter(std::chrono::steady_clock::now(), period);
    std::int64_t sequence = 0;
    for (;;) {
      if (ctx.WaitUntil(next) || rpc->Disconnected()) return;
      auto scheduled_delay = std::chrono::steady_clock::now() - next;
      runnerproto::RunnerHeartbeat hb;
      hb.runner_id = runner_id_;
      hb.environment_id = environment_id;
      hb.protocol = {1, 0};
      hb.sequence = sequence++;
      hb.sent_at = base::Time::Now().Add(-base::Duration(scheduled_delay)).UTC();
      hb.health = std::string(runnerproto::kRunnerHealthOK);
      auto started = std::chrono::steady_clock::now();
      base::Status st = base::Ok();
      if (auto params = base::Encode(hb); params) {
        st = rpc->Notify(runnerproto::kMethodRunnerHeartbeat, base::RawJSON(*params));
      } else {
        st = base::Unexpected(params.error());
      }
      auto took = std::chrono::steady_clock::now() - started;
      if (!st) {
        auto attrs = TraceAttrs(trace);
        attrs.push_back(logging::String("event", "runner_heartbeat_send_failed"));
        attrs.push_back(logging::String("failure_code", "transport_write_failed"));
        attrs.push_back(logging::Int64("duration_ms", Millis(took)));
        attrs.push_back(logging::Int64("scheduled_delay_ms", Millis(scheduled_delay)));
        logging::Default().LogAttrs(logging::Level::kWarn, "runner heartbeat send failed", std::move(attrs));
        auto finish = trace.Start("heartbeat_failure_close");
        auto closed = rpc->Close();
        finish(closed ? std::nullopt : std::optional<base::Error>(closed.error()));
        if (!closed) {
          auto cattrs = TraceAttrs(trace);
          cattrs.push_back(logging::String("event", "runner_rpc_close_failed"));
          cattrs.push_back(logging::String("failure_code", "transport_close_failed"));
          logging::Default().LogAttrs(logging::Level::kWarn, "runner RPC close failed after heartbeat failure",
                                      std::move(cattrs));
        }
        return;
      }
      if (scheduled_delay >= period || took >= period) {
        auto attrs = TraceAttrs(trace);
        attrs.push_back(logging::String("event", "runner_heartbeat_delayed"));
        attrs.push_back(logging::Int64("duration_ms", Millis(took)));
        attrs.push_back(logging::Int64("scheduled_delay_ms", Millis(scheduled_delay)));
        logging::Default().LogAttrs(logging::Level::kWarn, "runner heartbeat delayed", std::move(attrs));
      }
      next = TickAfter(next, period);
    }
  });
}

void Client::RunResourceTask(std::shared_ptr<base::RPCConn> rpc, std::shared_ptr<ResourceReporter> reporter,
                             base::Context transport_ctx) {
  auto next = std::chrono::steady_clock::now() + kResourceReportInterval;
  reporter->Run(
      transport_ctx,
      [&] {
        if (transport_ctx.WaitUntil(next)) return false;
        next += kResourceReportInterval;
        return true;
      },
      [&] { return rpc->Disconnected(); },
      [&](const runnerproto::RunnerResources& report) -> base::Status {
        auto params = base::Encode(report);
        if (!params) return base::Unexpected(params.error());
        return rpc->Notify(runnerproto::kMethodRunnerResources, base::RawJSON(*params));
      });
}

void Client::StartPreviewPortReports(const std::shared_ptr<base::RPCConn>& rpc) {
  if (!config_.preview_service || !config_.preview_service->Available()) return;
  base::Context parent = requests_.RequestContext();
  auto [pctx, pcancel] = base::WithCancel(parent);
  preview_reports_wg_.Go([rpc, pctx = pctx, pcancel = pcancel] {
    rpc->DisconnectNotify().Wait(pctx);
    pcancel();
  });
  preview_reports_wg_.Go([this, rpc, pctx = pctx, pcancel = pcancel] {
    (void)config_.preview_service->ObservePorts(pctx, [&](const runnerproto::PreviewPortsListResponse& ports) {
      auto params = base::Encode(ports);
      base::Status st = params ? rpc->Notify(runnerproto::kMethodPreviewPortsChanged, base::RawJSON(*params))
                               : base::Status(base::Unexpected(params.error()));
      if (!st && !pctx.Done()) {
        logging::Default().Warn("runner preview port report failed",
                                {{"event", "runner_preview_ports_report_failed"},
                                 {"failure_code", "transport_write_failed"},
                                 {"error", st.error()}});
      }
    });
    pcancel();
  });
}

void Client::RunCleanupTask(ConnectionTrace trace, std::shared_ptr<base::RPCConn> rpc,
                            std::shared_ptr<RunnerRPCObjectStream> stream,
                            std::shared_ptr<base::Signal> resource_done, base::CancelFunc end_resources,
                            std::shared_ptr<base::Signal> cleanup, std::string remote_addr,
                            std::string server_header, std::string cf_ray) {
  rpc->DisconnectNotify().Wait();
  end_resources();
  resource_done->Wait();

  TransportEnd end = stream->End(std::chrono::steady_clock::now());
  if (end.closed_by_runner) {
    logging::Default().Debug("runner transport closed",
                             {{"remote_addr", remote_addr}, {"transport_age_ms", Millis(end.transport_age)}});
  } else {
    auto attrs = TraceAttrs(trace);
    attrs.push_back(logging::String("event", "runner_transport_lost"));
    attrs.push_back(logging::String("error", end.cause ? end.cause->Text() : std::string()));
    attrs.push_back(logging::String("remote_addr", remote_addr));
    attrs.push_back(logging::String("server_header", server_header));
    attrs.push_back(logging::String("cf_ray", cf_ray));
    attrs.push_back(logging::Int64("transport_age_ms", Millis(end.transport_age)));
    attrs.push_back(logging::Int64("last_write_age_ms", Millis(end.last_write_age)));
    if (end.close_code != 0) attrs.push_back(logging::Int64("close_code", end.close_code));
    logging::Default().LogAttrs(logging::Level::kWarn, "runner transport lost", std::move(attrs));
  }

  auto finish_all = trace.Start("transport_cleanup");
  slot_.MarkNotReady(rpc);
  {
    auto finish = trace.Start("detach_turn_outboxes");
    outboxes_->DetachAll();
    finish(std::nullopt);
  }
  {
    auto finish = trace.Start("control_requests");
    StopControlRequests();
    finish(std::nullopt);
  }
  {
    auto finish = trace.Start("session_delivery");
    StopSessionMessageDelivery();
    finish(std::nullopt);
  }
  if (config_.terminal_service) {
    auto finish = trace.Start("terminals");
    auto st = config_.terminal_service->Shutdown(base::Context::Background());
    if (!st) {
      logging::Default().Warn("runner terminal shutdown incomplete",
                              {{"event", "runner.terminal_shutdown_incomplete"}, {"error", st.error()}});
    }
    finish(st ? std::nullopt : std::optional<base::Error>(st.error()));
  }
  if (config_.watch_service) {
    auto finish = trace.Start("watches");
    auto st = config_.watch_service->Shutdown(base::Context::Background());
    if (!st) {
      logging::Default().Warn("runner watch shutdown incomplete",
                              {{"event", "runner.watch_shutdown_incomplete"}, {"error", st.error()}});
    }
    finish(st ? std::nullopt : std::optional<base::Error>(st.error()));
  }
  finish_all(std::nullopt);
  cleanup->Fire();
}

}  // namespace kelvara::runner
