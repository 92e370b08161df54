// The structured evaluation tool `evaluate`: typed questions about a piece
// of evidence, put to the outside evaluation service Brellmor under the
// engine's authorisation, with every answer checked before it is returned.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/http_client.h"
#include "runnerproto/callbacks.h"

namespace kelvara::sorvel {

// Where the evaluation service answers when nothing else is configured.
inline constexpr std::string_view kDefaultServiceURL = "https://api.brellmor.com";

// The moments at which the engine is asked: before each request to the
// service, and before a good result is handed back.
inline constexpr std::string_view kPhaseBeforeRequest = "before_request";
inline constexpr std::string_view kPhaseBeforeResult = "before_result";

// The engine's permission for one evaluation call. Abstract so that the
// catalogue can answer it with engine callbacks and tests with a script.
// Both operations may block; they run under the evaluation's context.
class Authority {
 public:
  virtual ~Authority() = default;
  // Fails when the engine does not allow the evaluation to go on in `phase`.
  virtual base::Status Authorize(const base::Context& ctx, std::string_view phase) = 0;
  // Tells the engine that the service refused the credential.
  virtual base::Status ReportRejection(const base::Context& ctx) = 0;
};

// What one evaluation produced: the checked answers, or a structured error
// {"error":{"code",...}} with `is_error` set. Either way a JSON text.
struct Result {
  std::string document;
  bool is_error = false;

  // The result as an MCP tool result: one text block holding the document,
  // the document as structured content, and the error flag.
  runnerproto::RemoteMCPToolCallResult MCP() const;
};

// Runs evaluations against one service address. Holds nothing but its
// client and address, so any number of calls may run at once.
class Evaluator {
 public:
  // `client` should follow no redirect and have no time-out of its own:
  // every call is bounded by its own 30 s deadline. `service_url` is the
  // service's base address, "/v1/quarnet" is appended to it.
  Evaluator(std::shared_ptr<const platform::HTTPClient> client, std::string service_url);

  // An evaluator with a client of its own that never follows a redirect.
  static std::shared_ptr<const Evaluator> New(
      std::string service_url = std::string(kDefaultServiceURL));

  // Evaluates the tool's raw arguments with the service model `model_id`,
  // sending `key` as the bearer credential. Never fails: every outcome is a
  // Result. Nothing is sent without an authority, a model id and a usable
  // key, or when the engine refuses the "before_request" authorisation.
  Result Evaluate(const base::Context& ctx, std::string_view arguments, Authority* authority,
                  std::string_view model_id, std::string_view key) const;

  const std::string& ServiceURL() const { return service_url_; }

 private:
  std::shared_ptr<const platform::HTTPClient> client_;
  std::string service_url_;
};

}  // namespace kelvara::sorvel
