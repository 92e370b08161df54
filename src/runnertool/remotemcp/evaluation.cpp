/*
 * Lets a catalogue run "evaluate" through the evaluator here while the engine keeps the say over
 * each run. WithEvaluation first scans the product tools, then compares what it found with the
 * settings, and only then builds a new catalogue holding a runner. Each call on that runner draws
 * a random call id and creates a short-lived authority, which the evaluator uses to ask the engine
 * for permission and to report a rejection. The evaluator is shared between calls, while the call
 * id and the authority belong to one call.
 */
#include "runnertool/remotemcp/evaluation.h"

#include <openssl/rand.h>

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "runnerproto/callbacks.h"
#include "runnertool/remotemcp/execution_metadata.h"

namespace kelvara::remotemcp {
namespace {

constexpr std::string_view kEvaluateTool = "evaluate";
constexpr std::string_view kEvaluateCapability = "evaluate.v1";
constexpr std::string_view kRunnerExecution = "runner";
constexpr std::string_view kBrellmor = "brellmor";

// The engine side of one evaluation: every authorisation and report of it
// names the same call id.
class EvaluationAuthority final : public sorvel::Authority {
 public:
  // The callback is kept by reference and must outlive this object; the other arguments are taken
  // by value and moved in, so every message carries the same values.
  EvaluationAuthority(runnerservices::CallbackPort& callback, runnerproto::ExecutionScope scope,
                      std::string call_id, std::string digest,
                      runnerproto::SorvelAssistance assistance)
      : callback_(callback),
        scope_(std::move(scope)),
        call_id_(std::move(call_id)),
        digest_(std::move(digest)),
        assistance_(std::move(assistance)) {}

  // A failed callback returns its own error, whereas an engine that answers without authorising
  // gives the fixed error below. Only an explicit yes returns Ok.
  base::Status Authorize(const base::Context& ctx, std::string_view phase) override {
    runnerproto::AuthorizeEvaluationRequest request{scope_, call_id_, digest_, std::string(phase),
                                                    assistance_};
    runnerproto::AuthorizeEvaluationResult answer;
    KV_RETURN_IF_ERROR(
        callback_.Call(ctx, runnerproto::kMethodToolAuthorizeEvaluation, request, &answer));
    if (!answer.authorized) return base::Unexpected("decision authorization unavailable");
    return base::Ok();
  }

  // Sends the fixed code "authorization_rejected" under the call id already used for the
  // authorisations, so the engine can tie the report to them. The status returned is that of the
  // callback alone.
  base::Status ReportRejection(const base::Context& ctx) override {
    runnerproto::ReportEvaluationFailureRequest request{scope_, call_id_, digest_, assistance_,
                                                        "authorization_rejected"};
    runnerproto::ReportEvaluationFailureResult answer;
    return callback_.Call(ctx, runnerproto::kMethodToolReportEvaluationFailure, request, &answer);
  }

 private:
  runnerservices::CallbackPort& callback_;
  runnerproto::ExecutionScope scope_;
  std::string call_id_;
  std::string digest_;
  runnerproto::SorvelAssistance assistance_;
};

// 16 random bytes as 32 lowercase hexadecimal characters.
base::Result<std::string> NewCallID() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes returns 1 on success; on any other value the buffer can't be relied on for a unique
  // id, so the evaluation stops before the engine is asked.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return base::Unexpected("remotemcp: read random bytes for the evaluation call id");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xA7 gives "a" and then "7", and a byte below 16 keeps its leading
    // zero, so the length is 32 for any input.
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xF]);
  }
  return id;
}

// Runs "evaluate" with the catalogue's settings under a fresh authority.
class SorvelEvaluationRunner final : public EvaluationRunner {
 public:
  explicit SorvelEvaluationRunner(std::shared_ptr<const sorvel::Evaluator> evaluator)
      : evaluator_(std::move(evaluator)) {}

  base::Result<runnerproto::RemoteMCPToolCallResult> Evaluate(
      const base::Context& ctx, runnerservices::CallbackPort& callback, const Catalogue& catalogue,
      std::string_view arguments, const runnerproto::ExecutionScope& scope) const override {
    const std::optional<runnerproto::SorvelEvaluation>& settings = catalogue.Evaluation();
    if (!settings.has_value()) return base::Unexpected("decision execution unavailable");
    KV_ASSIGN_OR_RETURN(std::string call_id, NewCallID());
    // Without product tools the digest is sent as an empty string rather than failing the call.
    std::string digest = catalogue.Native().has_value() ? catalogue.Native()->catalogue_digest : "";
    EvaluationAuthority authority(callback, scope, std::move(call_id), std::move(digest),
                                  settings->assistance);
    // The authority lives on this stack frame, so the pointer is good only until Evaluate returns.
    // Failures from here on are carried by the result that MCP() converts, not by the error side
    // of the return value.
    sorvel::Result result = evaluator_->Evaluate(ctx, arguments, &authority,
                                                 settings->assistance.model_id,
                                                 settings->placeholder);
    return result.MCP();
  }

 private:
  std::shared_ptr<const sorvel::Evaluator> evaluator_;
};

// Whether the product tools hold the runner-executed "evaluate"; refuses
// any other runner-executed definition.
base::Result<bool> FindEvaluateDefinition(const Catalogue& catalogue) {
  const std::optional<runnerproto::KelvaraTools>& native = catalogue.Native();
  if (!native.has_value() || native->state != runnerproto::kKelvaraToolsAvailable ||
      !native->definitions.has_value()) {
    // Tools that are unavailable or have no definitions count as not holding "evaluate", which is
    // not an error in itself; the caller still compares this with the settings.
    return false;
  }
  bool found = false;
  for (const base::RawJSON& definition : *native->definitions) {
    KV_ASSIGN_OR_RETURN(ExecutionMetadata meta, base::Decode<ExecutionMetadata>(definition.text));
    // The execution mark decides, not the name: a tool called "evaluate" without the runner mark
    // is passed over here.
    if (meta.meta.kelvara.execution != kRunnerExecution) continue;
    if (meta.meta.kelvara.capability != kEvaluateCapability || meta.name != kEvaluateTool) {
      return base::Unexpected("unsupported Runner tool capability");
    }
    // The loop goes on after a match, so an unsupported runner tool later in the list is still
    // refused.
    found = true;
  }
  return found;
}

// Text fields need only be non-empty, and the provider must match exactly, case included.
// Revisions start at 1: both 0 and -1 are refused.
bool Complete(const runnerproto::SorvelEvaluation& settings) {
  const runnerproto::SorvelAssistance& a = settings.assistance;
  return a.provider_ref == kBrellmor && !a.model_id.empty() && !a.credential_id.empty() &&
         !a.provider_connection_id.empty() && !a.sandbox_generation_id.empty() &&
         !a.authorization_revision.empty() && !settings.placeholder.empty() &&
         a.selection_revision > 0;
}

}  // namespace

base::Result<CataloguePtr> WithEvaluation(
    const CataloguePtr& catalogue, const std::optional<runnerproto::SorvelEvaluation>& settings,
    std::string_view service_url) {
  if (catalogue == nullptr) {
    if (settings.has_value()) return base::Unexpected("decision capability has no catalogue");
    return CataloguePtr();
  }
  // Scanning before looking at the settings means an unsupported runner tool is reported even when
  // no settings were given.
  KV_ASSIGN_OR_RETURN(bool found, FindEvaluateDefinition(*catalogue));
  if (found != settings.has_value()) {
    return base::Unexpected("decision definition and execution capability differ");
  }
  if (!settings.has_value()) return std::make_shared<const Catalogue>(*catalogue);
  if (!Complete(*settings)) return base::Unexpected("decision capability is incomplete");
  return catalogue->WithEvaluationRunner(
      *settings, std::make_shared<const SorvelEvaluationRunner>(
                     sorvel::Evaluator::New(std::string(service_url))));
}

}  // namespace kelvara::remotemcp
