// The interfaces through which the runner client reaches the turn runners
// and factories of the other subsystems (the services that answer workspace
// requests are in runnerservices). Each is installed on the Client before
// its first connection and read without a lock after.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "providers/llm/adapter.h"
#include "runner/callback_port.h"
#include "runner/runner_message.h"
#include "runner/turn_selection_journal.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/kelvara_tools.h"
#include "runnerproto/remote_mcp_bundle.h"
#include "runnerproto/runtime_inventory.h"
#include "runnerproto/session_control.h"
#include "runnerproto/session_state.h"
#include "runnerproto/turn_dispatch.h"
#include "runnerproto/turn_selection.h"
#include "runnerproto/turn_steering.h"
#include "runnerservices/services.h"

namespace kelvara::runner {

using LLMAdapter = llm::Adapter;  // the model adapter of a direct-model turn

// The services, defined below the runner (see runnerservices/services.h).
using runnerservices::AttachmentStore;
using runnerservices::CommandService;
using runnerservices::EmitFunc;
using runnerservices::FileService;
using runnerservices::GitIdentityService;
using runnerservices::GitService;
using runnerservices::PreviewService;
using runnerservices::ProcessLister;
using runnerservices::ProcessRootReporter;
using runnerservices::ProjectMaterializationRecoveryService;
using runnerservices::ProjectService;
using runnerservices::RuntimeWorkObserver;
using runnerservices::SkillService;
using runnerservices::TerminalService;
using runnerservices::WatchService;

// The agent turn runner. Its optional companions below are looked for on
// the same object (dynamic_cast) at the moment of use.
class ACPTurnRunner {
 public:
  virtual ~ACPTurnRunner() = default;
  virtual base::Result<runnerproto::ACPSessionStateSnapshot> ConnectSession(
      const base::Context&, const runnerproto::ConnectACPSessionRequest&, CallbackPort& callback, EmitFunc emit) = 0;
  virtual base::Result<runnerproto::ACPSessionStateSnapshot> GetSessionState(const base::Context&, std::string_view chat_id) = 0;
  virtual bool HandlesProvider(std::string_view provider) = 0;
  virtual base::Status RunTurn(const base::Context&, const runnerproto::DispatchTurn&, CallbackPort& callback, EmitFunc emit) = 0;
  virtual base::Status SetDebugEnabled(const base::Context&, bool enabled, EmitFunc emit) = 0;
  virtual base::Status SetRuntimeConfig(const base::Context&, const runnerproto::SetACPRuntimeConfigRequest&, EmitFunc emit) = 0;
  virtual base::Result<runnerproto::ACPSessionStateSnapshot> SetSessionConfigOption(
      const base::Context&, std::string_view chat_id, std::string_view config_id, std::string_view value) = 0;
  virtual base::Result<runnerproto::ACPSessionStateSnapshot> SetSessionMode(
      const base::Context&, std::string_view chat_id, std::string_view mode_id) = 0;
  virtual base::Result<runnerproto::StopACPProcessResponse> StopProcess(const base::Context&, const runnerproto::StopACPProcessRequest&) = 0;
};

class ACPTurnSteering {
 public:
  virtual ~ACPTurnSteering() = default;
  virtual base::Status AcknowledgeSteering(std::string_view turn_id, std::string_view dispatch_digest) = 0;
  virtual base::Result<runnerproto::TurnSteerReceipt> SteerTurn(const base::Context&, const runnerproto::TurnSteerRequest&) = 0;
  virtual base::Result<runnerproto::TurnSteerStatusResponse> SteeringStatus(
      const runnerproto::TurnSteerStatusRequest&, std::string_view runner_process_instance_id) = 0;
  virtual base::Status ValidateSteeringAcknowledgement(std::string_view turn_id, std::string_view dispatch_digest) = 0;
};

class ACPTurnRelease {
 public:
  virtual ~ACPTurnRelease() = default;
  // Returns when the agent process has released the turn.
  virtual base::Status AwaitTurnRelease(const base::Context&, std::string_view turn_id, std::string_view dispatch_digest) = 0;
};

class ACPTurnSelectionApplier {
 public:
  virtual ~ACPTurnSelectionApplier() = default;
  virtual base::Result<runnerproto::ACPSessionStateSnapshot> ApplyTurnSelection(
      const base::Context&, const runnerproto::TurnSelectionApplyRequest&, TurnSelectionApplyProgress& progress) = 0;
};

class ManagedLoginRunner {
 public:
  virtual ~ManagedLoginRunner() = default;
  virtual bool WritesManagedLogins() = 0;
};

class SavedSessionsRunner {
 public:
  virtual ~SavedSessionsRunner() = default;
  virtual bool KeepsSavedSessions() = 0;
};

// Whether agents get the native product tools.
class NativeKelvaraToolsSwitch {
 public:
  virtual ~NativeKelvaraToolsSwitch() = default;
  virtual bool NativeKelvaraToolsEnabled() = 0;
};

// Ends steering of a turn that is being cancelled.
class SteeringCanceller {
 public:
  virtual ~SteeringCanceller() = default;
  virtual void CancelSteeringTurn(std::string_view turn_id) = 0;
};

// One reserved place in a chat's ordered session delivery; the first of
// Discard and Publish takes effect, once.
class ACPSessionEventCapture {
 public:
  virtual ~ACPSessionEventCapture() = default;
  virtual void Discard() = 0;
  virtual base::Status Publish(std::vector<Message> messages) = 0;
};
using ACPSessionEventCaptureFactory = std::function<std::shared_ptr<ACPSessionEventCapture>(std::string_view chat_id)>;

class ACPSessionEventCaptureConfigurer {
 public:
  virtual ~ACPSessionEventCaptureConfigurer() = default;
  virtual void SetSessionEventCaptureFactory(ACPSessionEventCaptureFactory factory) = 0;
};

// The tool side of a direct-model turn. Execute returns the text for the
// model, or an error whose text the model sees as the tool's error. Both
// operations may be called from several tasks at once.
class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  virtual base::Result<std::string> Execute(const base::Context&, std::string_view tool_call_id,
                                            std::string_view tool_name, const base::RawJSON& arguments) = 0;
  // The tools offered to the model, the same list on every call.
  virtual std::vector<llm::Tool> Tools() = 0;
};

// Offers no tools and returns an empty result.
class EmptyToolExecutor final : public ToolExecutor {
 public:
  base::Result<std::string> Execute(const base::Context&, std::string_view, std::string_view,
                                    const base::RawJSON&) override {
    return std::string();
  }
  std::vector<llm::Tool> Tools() override { return {}; }
};

// What a direct-model turn's tool executor is built from.
struct ToolExecutorRequest {
  std::shared_ptr<AttachmentStore> attachment_store;
  std::string working_dir;
  CallbackPort* callback = nullptr;
  std::string turn_id;
  std::string chat_id;
  std::optional<runnerproto::RemoteMCPBundle> remote_mcp;
  std::optional<runnerproto::KelvaraTools> kelvara_tools;
  std::optional<runnerproto::SorvelEvaluation> sorvel_evaluation;
  runnerproto::ExecutionScope scope;
};

using AdapterFactory = std::function<base::Result<std::shared_ptr<LLMAdapter>>(const runnerproto::DispatchTurn&)>;
using ToolExecutorFactory = std::function<base::Result<std::shared_ptr<ToolExecutor>>(const ToolExecutorRequest&)>;

// The errors of requests whose service is not configured.
const base::Error& ErrFileServiceNotConfigured();
const base::Error& ErrGitServiceNotConfigured();
const base::Error& ErrCommandServiceNotConfigured();
const base::Error& ErrProjectServiceNotConfigured();
const base::Error& ErrSkillServiceNotConfigured();
const base::Error& ErrTerminalServiceNotConfigured();
const base::Error& ErrWatchServiceNotConfigured();
const base::Error& ErrPreviewServiceNotConfigured();
const base::Error& ErrProcessListerNotConfigured();
const base::Error& ErrACPRunnerNotConfigured();

}  // namespace kelvara::runner
