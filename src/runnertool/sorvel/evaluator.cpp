/*
 * Runs one evaluation from raw arguments to checked answer. Evaluate parses the arguments, adds
 * the model id, asks the authority, posts the body with Send and has ParseResponse check a 200
 * answer, then asks the authority again before handing the document back. Failures travel as
 * ToolError values and become an error document at the point of return. One 30 s deadline spans
 * the authority calls, both possible requests and the wait between them.
 */
#include "runnertool/sorvel/evaluator.h"

#include <utility>

#include "base/unicode.h"
#include "base/url.h"
#include "runnerproto/wire_text.h"
#include "runnertool/sorvel/evaluation_internal.h"

namespace kelvara::sorvel {
namespace {

using namespace std::chrono_literals;

constexpr auto kCallLimit = 30s;
// The limit is inclusive: a delay of exactly 2 s is waited out, one of 3 s ends the evaluation
// with the failure of the first answer.
constexpr auto kLongestRetryDelay = 2s;
constexpr std::size_t kMaxKeyBytes = 8192;
constexpr int kAttempts = 2;

struct TextContent {
  std::string type;
  std::string text;
  static constexpr auto JsonFields() {
    return base::JsonRecord("sorvel.textContent", base::JsonField("type", &TextContent::type),
                            base::JsonField("text", &TextContent::text));
  }
};

// A key is sent as a bearer token: no white space, no control character.
bool UsableKey(std::string_view key) {
  // The limit counts bytes, so a key of 8192 bytes passes and one of 8193 does not.
  if (key.empty() || key.size() > kMaxKeyBytes || runnerproto::HasControlCharacter(key)) {
    return false;
  }
  while (!key.empty()) {
    // Decoded as code points, not bytes, to catch white space outside ASCII such as the no-break
    // space, bytes C2 A0.
    base::DecodedRune d = base::DecodeRune(key);
    if (base::IsSpace(d.rune)) return false;
    key.remove_prefix(d.width);
  }
  return true;
}

std::optional<ToolError> CheckAuthority(const base::Context& ctx, Authority& authority,
                                        std::string_view phase) {
  if (auto failure = ContextFailure(ctx)) return failure;
  base::Status allowed = authority.Authorize(ctx, phase);
  // Authorize may block until the deadline. Checking the context again, before its status, reports
  // that as a timeout and not as a refusal.
  if (auto failure = ContextFailure(ctx)) return failure;
  if (!allowed) return Failure(kCodeAuthorizationUnavailable);
  return std::nullopt;
}

// What came back from one request: the status with its Retry-After
// header, and for a 200 the body read.
struct Answer {
  int status = 0;
  std::optional<std::string> retry_after;
  std::string body;
  bool read_failed = false;
};

// Ends a transfer once the status shows the body will not be read.
const base::Error& ErrBodyUnread() {
  static const base::Error err("sorvel: answer body left unread");
  return err;
}

Checked<Answer> Send(const base::Context& ctx, const platform::HTTPClient& client,
                     const std::string& url, const std::string& body, std::string_view key) {
  if (auto parsed = base::ParseURL(url); !parsed || parsed->host.empty()) {
    return std::unexpected(Failure(kCodeInvalidInput));
  }
  platform::HTTPRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + std::string(key)},
                     {"Content-Type", "application/json"}};
  request.body = body;
  // One byte over the limit lets ParseResponse tell a body that is too long from one of exactly 4
  // MiB.
  request.max_body_bytes = kMaxAnswerBytes + 1;

  Answer answer;
  platform::HTTPStreamHandler handler;
  handler.on_response = [&answer](const platform::HTTPResponse& response) -> base::Status {
    answer.status = response.status_code;
    for (const auto& [name, value] : response.headers) {
      if (platform::CanonicalHeaderKey(name) == "Retry-After") {
        answer.retry_after = value;
        break;
      }
    }
    // Failing here stops the transfer, so Do reports an error although a response arrived; the
    // status already stored tells the two cases apart below.
    if (answer.status != 200) return base::Unexpected(ErrBodyUnread());
    return base::Ok();
  };
  handler.on_data = [&answer](std::string_view data) -> base::Status {
    answer.body.append(data);
    return base::Ok();
  };
  base::Result<platform::HTTPResponse> done = client.Do(ctx, request, handler);
  if (done) return answer;
  // Still 0 means that no response came at all. The context is looked at first, so a call cut off
  // by its deadline is not blamed on the service.
  if (answer.status == 0) {
    if (auto failure = ContextFailure(ctx)) return std::unexpected(*failure);
    return std::unexpected(Failure(kCodeUpstreamUnavailable));
  }
  if (answer.status == 200) answer.read_failed = true;
  return answer;
}

}  // namespace

runnerproto::RemoteMCPToolCallResult Result::MCP() const {
  runnerproto::RemoteMCPToolCallResult out;
  // The document goes in twice: as a string inside the text block and, unescaped, as structured
  // content, so it must be valid JSON itself.
  auto block = base::Encode(TextContent{"text", document});
  if (!block) {
    out.content = std::vector<base::RawJSON>{
        base::RawJSON("{\"type\":\"text\",\"text\":\"Unable to encode Sorvel result.\"}")};
    out.is_error = true;
    return out;
  }
  out.content = std::vector<base::RawJSON>{base::RawJSON(std::move(*block))};
  out.structured_content = base::RawJSON(document);
  out.is_error = is_error;
  return out;
}

std::optional<ToolError> ContextFailure(const base::Context& ctx) {
  std::optional<base::Error> err = ctx.Err();
  if (!err) return std::nullopt;
  if (base::Is(*err, base::ErrContextDeadlineExceeded())) return Failure(kCodeTimeout);
  return Failure(kCodeCancelled);
}

ToolError StatusFailure(int status) {
  if (status == 401 || status == 403) return Failure(kCodeAuthorizationRejected);
  if (status == 429) return Failure(kCodeRateLimited);
  // Takes in redirects too, since New's client does not follow them: 302 gives upstream_rejected,
  // while 529 falls through to upstream_unavailable.
  if (status < 500) return Failure(kCodeUpstreamRejected);
  return Failure(kCodeUpstreamUnavailable);
}

Evaluator::Evaluator(std::shared_ptr<const platform::HTTPClient> client, std::string service_url)
    : client_(std::move(client)), service_url_(std::move(service_url)) {}

std::shared_ptr<const Evaluator> Evaluator::New(std::string service_url) {
  platform::HTTPClientOptions options;
  options.follow_redirects = false;
  options.timeout = std::chrono::nanoseconds(0);
  return std::make_shared<const Evaluator>(
      std::make_shared<const platform::HTTPClient>(std::move(options)), std::move(service_url));
}

Result Evaluator::Evaluate(const base::Context& ctx, std::string_view arguments,
                           Authority* authority, std::string_view model_id,
                           std::string_view key) const {
  auto [call_ctx, cancel] = base::WithTimeout(ctx, kCallLimit);
  struct Release {
    base::CancelFunc cancel;
    ~Release() { cancel(); }
  } release{cancel};

  // Parsing precedes the context check, so malformed arguments give invalid_input even for a
  // cancelled call.
  Checked<Request> request = ParseRequest(arguments);
  if (!request) return ResultOf(request.error());
  if (auto failure = ContextFailure(call_ctx)) return ResultOf(*failure);
  if (authority == nullptr || base::TrimSpace(model_id).empty() || !UsableKey(key)) {
    return ResultOf(Failure(kCodeAuthorizationUnavailable));
  }
  // Encoded once for both attempts, so a retry sends the same bytes. The copy leaves request as
  // parsed for ParseResponse.
  base::JsonValue body = request->body;
  body.AsObject().insert_or_assign("model", base::JsonValue(model_id));
  base::Result<std::string> encoded = body.Encode();
  if (!encoded) return ResultOf(Failure(kCodeInvalidInput));
  const std::string url = service_url_ + "/v1/quarnet";

  // Ends only through a return; a second attempt that is refused again meets the kAttempts test
  // below.
  for (int attempt = 1;; ++attempt) {
    if (auto failure = CheckAuthority(call_ctx, *authority, kPhaseBeforeRequest)) {
      return ResultOf(*failure);
    }
    Checked<Answer> answer = Send(call_ctx, *client_, url, *encoded, key);
    if (!answer) return ResultOf(answer.error());
    if (auto failure = ContextFailure(call_ctx)) return ResultOf(*failure);

    if (answer->status == 200) {
      if (answer->read_failed) return ResultOf(Failure(kCodeUpstreamUnavailable));
      Checked<std::string> document = ParseResponse(answer->body, *request);
      if (!document) return ResultOf(document.error());
      if (auto failure = CheckAuthority(call_ctx, *authority, kPhaseBeforeResult)) {
        return ResultOf(*failure);
      }
      return Result{std::move(*document), false};
    }

    ToolError failure = StatusFailure(answer->status);
    // The report's own failure is ignored; the caller learns of the rejection either way.
    if (failure.code == kCodeAuthorizationRejected) {
      (void)authority->ReportRejection(call_ctx);
      return ResultOf(failure);
    }
    if (attempt == kAttempts || (answer->status != 429 && answer->status != 529)) {
      return ResultOf(failure);
    }
    std::chrono::nanoseconds delay =
        RetryDelay(answer->retry_after, std::chrono::system_clock::now());
    // The deadline is present because WithTimeout set it. With 1.5 s left and a delay of 2 s the
    // failure is returned at once instead of waiting into a certain timeout.
    auto left = *call_ctx.Deadline() - std::chrono::steady_clock::now();
    if (delay > kLongestRetryDelay || left <= delay) return ResultOf(failure);
    if (call_ctx.WaitFor(delay)) {
      return ResultOf(ContextFailure(call_ctx).value_or(Failure(kCodeCancelled)));
    }
  }
}

}  // namespace kelvara::sorvel
