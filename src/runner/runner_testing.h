// Shared test doubles for the runner's tests: a complete execution scope
// and services that answer "unused" to everything a test does not drive.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/websocket_client_test_peer.h"
#include "runner/client_services.h"
#include "runner/method_table.h"
#include "runner/engine_emulator_testing.h"
#include "runner/scope_testing.h"
#include "runnerproto/execution_scope.h"

namespace kelvara::runner {

// A test against the engine emulator, started before each test; skipped
// when the test peers are missing.
class EngineEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = platform::TestPeer::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(engine_.Start());
  }

  EngineEmulator engine_;
};

// Runs `method`'s row of the method table for `client` as the router runs
// a request of it, with `params` (JSON text; empty for none) and no
// connection.
inline base::Result<base::RawJSON> CallRow(Client& client, std::string_view method, std::string params = "",
                                           const base::Context& ctx = base::Context::Background()) {
  base::RPCRequest req;
  req.method = std::string(method);
  req.params = base::RawJSON(std::move(params));
  req.id = base::RPCID::Number(1);
  const MethodRow* row = FindMethodRow(method);
  if (row == nullptr || row->handler == nullptr) return base::Unexpected("no row for " + req.method);
  return row->handler(*row, MethodCall{client, ctx, req});
}

// A terminal service that opens and closes nothing; input, resizes and
// shutdown succeed. Tests override what they observe.
class UnusedTerminals : public TerminalService {
 public:
  base::Result<runnerproto::TerminalCloseResponse> Close(const base::Context&,
                                                         const runnerproto::TerminalCloseRequest&) override {
    return base::Unexpected("unused");
  }
  base::Status Input(const base::Context&, const runnerproto::TerminalInput&) override { return base::Ok(); }
  base::Result<runnerproto::TerminalOpenResponse> Open(const base::Context&, const runnerproto::TerminalOpenRequest&,
                                                       EmitFunc) override {
    return base::Unexpected("unused");
  }
  base::Status Resize(const base::Context&, const runnerproto::TerminalResize&) override { return base::Ok(); }
  base::Status Shutdown(const base::Context&) override { return base::Ok(); }
};

// A watch service that starts and stops nothing; shutdown succeeds.
class UnusedWatches : public WatchService {
 public:
  base::Status Shutdown(const base::Context&) override { return base::Ok(); }
  base::Result<runnerproto::WatchStartResponse> Start(const base::Context&, const runnerproto::WatchStartRequest&,
                                                      EmitFunc) override {
    return base::Unexpected("unused");
  }
  base::Result<runnerproto::WatchStopResponse> Stop(const base::Context&, const runnerproto::WatchStopRequest&) override {
    return base::Unexpected("unused");
  }
};

// An agent turn runner that handles no provider and runs nothing; the
// debug and runtime settings are accepted.
class UnusedACPRunner : public ACPTurnRunner {
 public:
  base::Result<runnerproto::ACPSessionStateSnapshot> ConnectSession(const base::Context&,
                                                                    const runnerproto::ConnectACPSessionRequest&,
                                                                    CallbackPort&, EmitFunc) override {
    return base::Unexpected("unused");
  }
  base::Result<runnerproto::ACPSessionStateSnapshot> GetSessionState(const base::Context&, std::string_view) override {
    return base::Unexpected("unused");
  }
  bool HandlesProvider(std::string_view) override { return false; }
  base::Status RunTurn(const base::Context&, const runnerproto::DispatchTurn&, CallbackPort&, EmitFunc) override {
    return base::Unexpected("unused");
  }
  base::Status SetDebugEnabled(const base::Context&, bool, EmitFunc) override { return base::Ok(); }
  base::Status SetRuntimeConfig(const base::Context&, const runnerproto::SetACPRuntimeConfigRequest&,
                                EmitFunc) override {
    return base::Ok();
  }
  base::Result<runnerproto::ACPSessionStateSnapshot> SetSessionConfigOption(const base::Context&, std::string_view,
                                                                            std::string_view,
                                                                            std::string_view) override {
    return base::Unexpected("unused");
  }
  base::Result<runnerproto::ACPSessionStateSnapshot> SetSessionMode(const base::Context&, std::string_view,
                                                                    std::string_view) override {
    return base::Unexpected("unused");
  }
  base::Result<runnerproto::StopACPProcessResponse> StopProcess(const base::Context&,
                                                                const runnerproto::StopACPProcessRequest&) override {
    return base::Unexpected("unused");
  }
};

// An agent turn runner whose turns a test scripts: `run` answers RunTurn
// (none: emits a completed lifecycle), `release` answers AwaitTurnRelease
// when set (else the release is confirmed at once), and cancellations of
// steering are counted. Set the functions before the first turn.
class ScriptedACPTurnRunner : public UnusedACPRunner, public ACPTurnRelease, public SteeringCanceller {
 public:
  using RunFunc = std::function<base::Status(const base::Context&, const runnerproto::DispatchTurn&, EmitFunc)>;
  using ReleaseFunc = std::function<base::Status(const base::Context&, std::string_view turn_id)>;

  bool HandlesProvider(std::string_view provider) override { return provider == handled; }
  base::Status RunTurn(const base::Context& ctx, const runnerproto::DispatchTurn& dispatch, CallbackPort&,
                       EmitFunc emit) override {
    runs.fetch_add(1);
    if (run) return run(ctx, dispatch, std::move(emit));
    runnerproto::TurnLifecycle done;
    done.turn_id = dispatch.turn_id;
    done.status = "completed";
    return emit(done);
  }
  base::Status AwaitTurnRelease(const base::Context& ctx, std::string_view turn_id, std::string_view) override {
    return release ? release(ctx, turn_id) : base::Ok();
  }
  void CancelSteeringTurn(std::string_view) override { steering_cancels.fetch_add(1); }

  std::string handled = "scripted";
  RunFunc run;
  ReleaseFunc release;
  std::atomic<int> runs{0};
  std::atomic<int> steering_cancels{0};
};

// The scripted turn runner with the session operations, the selection
// applier and steering, each answered by the function a test sets (unset:
// "unused"; an unset apply applies every operation its progress asks for,
// counting them in `applied`, and answers an empty snapshot). Every call of
// a session operation, apply and steering is counted in `calls`. Set the
// functions before the first request. It reports no work of its own to the
// work census.
class ScriptedACPSessionRunner : public ScriptedACPTurnRunner,
                                 public ACPTurnSelectionApplier,
                                 public ACPTurnSteering,
                                 public RuntimeWorkObserver {
 public:
  using Snapshot = runnerproto::ACPSessionStateSnapshot;
  template <typename F>
  using Fn = std::function<F>;

  base::Result<Snapshot> ConnectSession(const base::Context& ctx, const runnerproto::ConnectACPSessionRequest& req,
                                        CallbackPort&, EmitFunc emit) override {
    calls.fetch_add(1);
    return connect ? connect(ctx, req, std::move(emit)) : Unused<Snapshot>();
  }
  base::Result<Snapshot> GetSessionState(const base::Context& ctx, std::string_view chat_id) override {
    calls.fetch_add(1);
    return state ? state(ctx, chat_id) : Unused<Snapshot>();
  }
  base::Result<Snapshot> SetSessionMode(const base::Context& ctx, std::string_view chat_id,
                                        std::string_view mode_id) override {
    calls.fetch_add(1);
    return mode ? mode(ctx, chat_id, mode_id) : Unused<Snapshot>();
  }
  base::Result<Snapshot> SetSessionConfigOption(const base::Context& ctx, std::string_view chat_id,
                                                std::string_view config_id, std::string_view value) override {
    calls.fetch_add(1);
    return config ? config(ctx, chat_id, config_id, value) : Unused<Snapshot>();
  }
  base::Status SetDebugEnabled(const base::Context& ctx, bool enabled, EmitFunc emit) override {
    calls.fetch_add(1);
    return debug ? debug(ctx, enabled, std::move(emit)) : base::Ok();
  }
  base::Status SetRuntimeConfig(const base::Context& ctx, const runnerproto::SetACPRuntimeConfigRequest& req,
                                EmitFunc emit) override {
    calls.fetch_add(1);
    return runtime_config ? runtime_config(ctx, req, std::move(emit)) : base::Ok();
  }
  base::Result<runnerproto::StopACPProcessResponse> StopProcess(const base::Context& ctx,
                                                                const runnerproto::StopACPProcessRequest& req) override {
    calls.fetch_add(1);
    return stop ? stop(ctx, req) : Unused<runnerproto::StopACPProcessResponse>();
  }
  base::Result<Snapshot> ApplyTurnSelection(const base::Context& ctx, const runnerproto::TurnSelectionApplyRequest& req,
                                            TurnSelectionApplyProgress& progress) override {
    calls.fetch_add(1);
    if (apply) return apply(ctx, req, progress);
    std::int64_t count =
        static_cast<std::int64_t>(req.selected_config_values.size()) + (req.selected_mode_id.empty() ? 0 : 1);
    for (std::int64_t i = 0; i < count; ++i) {
      if (!progress.ShouldApply(i)) continue;
      KV_RETURN_IF_ERROR(progress.Before(i));
      applied.fetch_add(1);
      KV_RETURN_IF_ERROR(progress.After(i));
    }
    return Snapshot{};
  }
  base::Result<runnerproto::TurnSteerReceipt> SteerTurn(const base::Context& ctx,
                                                        const runnerproto::TurnSteerRequest& req) override {
    calls.fetch_add(1);
    return steer ? steer(ctx, req) : Unused<runnerproto::TurnSteerReceipt>();
  }
  base::Result<runnerproto::TurnSteerStatusResponse> SteeringStatus(const runnerproto::TurnSteerStatusRequest& req,
                                                                    std::string_view instance_id) override {
    calls.fetch_add(1);
    return steer_status ? steer_status(req, instance_id) : Unused<runnerproto::TurnSteerStatusResponse>();
  }
  base::Status AcknowledgeSteering(std::string_view, std::string_view) override { return base::Ok(); }
  base::Status ValidateSteeringAcknowledgement(std::string_view, std::string_view) override { return base::Ok(); }
  base::Result<base::RawJSON> RuntimeWorkCensus() override { return base::RawJSON("{}"); }

  Fn<base::Result<Snapshot>(const base::Context&, const runnerproto::ConnectACPSessionRequest&, EmitFunc)> connect;
  Fn<base::Result<Snapshot>(const base::Context&, std::string_view)> state;
  Fn<base::Result<Snapshot>(const base::Context&, std::string_view, std::string_view)> mode;
  Fn<base::Result<Snapshot>(const base::Context&, std::string_view, std::string_view, std::string_view)> config;
  Fn<base::Status(const base::Context&, bool, EmitFunc)> debug;
  Fn<base::Status(const base::Context&, const runnerproto::SetACPRuntimeConfigRequest&, EmitFunc)> runtime_config;
  Fn<base::Result<runnerproto::StopACPProcessResponse>(const base::Context&, const runnerproto::StopACPProcessRequest&)>
      stop;
  Fn<base::Result<Snapshot>(const base::Context&, const runnerproto::TurnSelectionApplyRequest&,
                            TurnSelectionApplyProgress&)>
      apply;
  Fn<base::Result<runnerproto::TurnSteerReceipt>(const base::Context&, const runnerproto::TurnSteerRequest&)> steer;
  Fn<base::Result<runnerproto::TurnSteerStatusResponse>(const runnerproto::TurnSteerStatusRequest&, std::string_view)>
      steer_status;
  std::atomic<int> calls{0};
  std::atomic<int> applied{0};

 private:
  template <typename T>
  static base::Result<T> Unused() {
    return base::Unexpected("unused");
  }
};

}  // namespace kelvara::runner
