/*
 * Renders a JSON-RPC error object as an error value and sorts one line of agent output into a
 * request or a response.
 */
#include "providers/acp/message.h"

namespace kelvara::acp {

std::string RPCError::Text() const {
  std::string text = "RPC error " + std::to_string(code) + ": " + message;
  if (!data.empty()) text += " (data: " + data.text + ")";
  return text;
}

base::Error MakeRPCError(RPCError err) {
  // Text() has to run first, because the return below moves err away.
  std::string text = err.Text();
  return base::Error::WithDetail(std::move(text), std::move(err));
}

base::Result<IncomingMessage> ParseMessage(std::string_view line) {
  KV_ASSIGN_OR_RETURN(base::JsonDocument doc, base::JsonDocument::Parse(line));
  const base::JsonNodeRef root = doc.Root();
  if (root.Kind() != base::JsonKind::kObject) {
    return base::Unexpected("message is not a JSON object");
  }
  // The keys are scanned to the end before a choice is made, so their order does not matter:
  // {"method":"x","error":{}} is decoded as a response.
  bool has_result_or_error = false, has_method = false;
  for (const auto& m : root.Members()) {
    if (m.key == "result" || m.key == "error") has_result_or_error = true;
    if (m.key == "method") has_method = true;
  }
  IncomingMessage msg;
  if (has_result_or_error) {
    Response resp;
    KV_RETURN_IF_ERROR(base::DecodeNode(root, resp));
    msg.response = std::move(resp);
  } else if (has_method) {
    Request req;
    KV_RETURN_IF_ERROR(base::DecodeNode(root, req));
    msg.request = std::move(req);
  } else {
    return base::Unexpected("message is neither a request nor a response");
  }
  return msg;
}

}  // namespace kelvara::acp
