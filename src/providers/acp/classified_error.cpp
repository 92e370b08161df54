/*
 * Turns an agent failure into a name, code, recovery hint and display summary. ClassifyError is
 * the centre: an error that already carries a ClassifiedError comes back as an adjusted copy;
 * otherwise name and recovery come from the JSON-RPC code or, for other errors, from phrases in
 * the text. Later steps may raise a recovery of "none" but leave a decided one alone, and the
 * presentation is chosen last because it reads the recovery. ToError packs the result as a detail,
 * so a later ClassifyError finds it again.
 */
#include "providers/acp/classified_error.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "providers/acp/message.h"

namespace kelvara::acp {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [text](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

struct CodeClass {
  std::string_view name;
  std::string_view recovery;
  bool actionable;
};

// Gives the starting point for an RPC error; a recovery of "none" may still be raised by
// ClassifyError. An unlisted code gets the name "other", but the caller keeps the number: -1 is
// reported as "other" with code -1.
CodeClass ClassOfCode(std::int64_t code) {
  switch (code) {
    case -32700: return {"parse_error", kRecoveryNone, false};
    case -32600: return {"invalid_request", kRecoveryNone, false};
    case -32601: return {"method_not_found", kRecoveryNone, false};
    case -32602: return {"invalid_params", kRecoveryNone, false};
    case -32603: return {"internal_error", kRecoveryNone, false};
    case -32002: return {"resource_not_found", kRecoveryNone, false};
    case -32000: return {"authentication_required", kRecoveryAuthenticate, true};
    default: return {"other", kRecoveryNone, false};
  }
}

struct Fallback {
  std::string_view name;
  std::int64_t code;
  std::string_view recovery;
  bool actionable;
};

// Matches against lower-cased text, so the phrases here must be lower case. A match also supplies
// code -32000, which gives a plain text error such as "HTTP 401 from upstream" the same name and
// code as the RPC one.
Fallback ClassifyFallbackMessage(std::string_view message) {
  const std::string lower = Lower(message);
  if (ContainsAny(lower, {"authentication required", "not authenticated", "sign in", "login required",
                          "unauthorized (401)", "http 401", "failed to refresh token",
                          "failed to authenticate"})) {
    return {"authentication_required", -32000, kRecoveryAuthenticate, true};
  }
  return {"other", 0, kRecoveryNone, false};
}

// The first match wins, so the order of the checks is the priority. "Session limit and rate limit
// reached" gives session_limit, and a rate limit is shown ahead of a sign-in problem. The broad
// word "process" is tried last, where it can't hide a more exact kind.
std::pair<std::string_view, std::string_view> ClassifyErrorPresentation(
    std::string_view name, std::string_view recovery, std::string_view stage,
    std::string_view message, const base::RawJSON& data) {
  const std::string msg = Lower(Trim(message));
  if (msg.find("session limit") != std::string::npos) return {"session_limit", "Session limit"};
  if (ExtractErrorKindFromRPCData(data) == "rate_limit" ||
      ContainsAny(msg, {"rate limit", "usage limit", "quota"})) {
    return {"rate_limit", "Rate limit"};
  }
  if (recovery == kRecoveryAuthenticate || name == "authentication_required") {
    return {"authentication_required", "Authentication required"};
  }
  if (recovery == kRecoverySelectModel || ContainsAny(msg, {"unsupported", "does not support"})) {
    return {"unsupported_configuration", "Unsupported ACP mode"};
  }
  if (stage == kStageProcessIO || ContainsAny(msg, {"disconnect", "process"})) {
    return {"process_disconnected", "ACP disconnected"};
  }
  return {"generic", "ACP issue"};
}

const ClassifiedError* FindClassified(const base::Error& err) { return base::As<ClassifiedError>(err); }

template <typename T>
std::optional<T> DecodeData(const base::RawJSON& data) {
  // Empty and undecodable data give the same nullopt, so the readers below treat malformed data as
  // absent and don't fail.
  if (data.empty()) return std::nullopt;
  auto v = base::Decode<T>(data.text);
  if (!v) return std::nullopt;
  return *v;
}

// Builds the identity that MergeAuthMethods compares, leaving out the id. Type "agent" and name
// "Browser" with nothing else give "agent|Browser|||[]|map[]". Absent arguments and an empty list
// give the same key. A new field that tells methods apart has to be added here, or such methods
// merge into one.
std::string AuthMethodKey(const AuthMethod& m) {
  std::string args = "[";
  if (m.args) {
    for (std::size_t i = 0; i < m.args->size(); ++i) args += (i ? " " : "") + (*m.args)[i];
  }
  args += "]";
  // Go's %v of a map: map[k:v k:v] in key order.
  std::string env = "map[";
  if (m.env) {
    bool first = true;
    for (const auto& [k, v] : *m.env) {
      env += (first ? "" : " ") + k + ":" + v;
      first = false;
    }
  }
  env += "]";
  return m.type + "|" + m.name + "|" + m.url + "|" + m.description + "|" + args + "|" + env;
}

}  // namespace

std::string ClassifiedError::Error() const {
  if (cause) return cause->Text();
  return normalized.message;
}

std::string ClassifiedError::MessageForUser() const {
  if (!Trim(user_message).empty()) return user_message;
  if (Trim(normalized.message).empty() && cause) return cause->Text();
  return normalized.message;
}

// The detail is a copy of this object, and the cause is passed along so that base::As still
// reaches an RPCError beneath it.
base::Error ClassifiedError::ToError() const {
  std::vector<base::Error> causes;
  if (cause) causes.push_back(*cause);
  return base::Error::WithDetail(Error(), *this, std::move(causes));
}

std::optional<std::vector<AuthMethod>> MergeAuthMethods(
    std::initializer_list<const std::optional<std::vector<AuthMethod>>*> lists) {
  std::vector<AuthMethod> out;
  std::vector<std::string> keys;
  for (const auto* list : lists) {
    if (list == nullptr) continue;
    // Normalising comes before the key is built, so two spellings of one method, such as a blank
    // type and "agent", compare as equal.
    auto normalized = NormalizeAuthMethods(*list);
    if (!normalized) continue;
    for (AuthMethod& m : *normalized) {
      std::string key = AuthMethodKey(m);
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
      keys.push_back(std::move(key));
      out.push_back(std::move(m));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string ExtractMessageFromRPCData(const base::RawJSON& data) {
  struct MessageData {
    std::string message, details;
    static constexpr auto JsonFields() {
      using T = MessageData;
      return base::JsonRecord("acp.rpcMessageData", base::JsonField("message", &T::message),
                              base::JsonField("details", &T::details));
    }
  };
  auto d = DecodeData<MessageData>(data);
  if (!d) return "";
  std::string msg = Trim(d->message);
  return msg.empty() ? Trim(d->details) : msg;
}

// The result is trimmed and lower-cased because callers compare it with lower-case literals: "
// Authentication_FAILED " becomes "authentication_failed".
std::string ExtractErrorKindFromRPCData(const base::RawJSON& data) {
  struct KindData {
    std::string error_kind;
    static constexpr auto JsonFields() {
      using T = KindData;
      return base::JsonRecord("acp.rpcKindData", base::JsonField("errorKind", &T::error_kind));
    }
  };
  auto d = DecodeData<KindData>(data);
  return d ? Lower(Trim(d->error_kind)) : "";
}

std::optional<std::vector<AuthMethod>> ExtractAuthMethodsFromRPCErrorData(const base::RawJSON& data) {
  struct AuthData {
    std::optional<std::vector<AuthMethod>> auth_methods;
    static constexpr auto JsonFields() {
      using T = AuthData;
      return base::JsonRecord("acp.rpcAuthData", base::JsonField("authMethods", &T::auth_methods));
    }
  };
  auto d = DecodeData<AuthData>(data);
  if (!d) return std::nullopt;
  return NormalizeAuthMethods(d->auth_methods);
}

// Makes the data readable as text. A JSON string yields its trimmed content without quotes, other
// JSON is compacted, so { "a" : 1 } becomes {"a":1}, and text that doesn't parse is returned
// trimmed.
std::string NormalizeRPCErrorData(const base::RawJSON& data) {
  if (data.empty()) return "";
  auto doc = base::JsonDocument::Parse(data.text);
  if (!doc) return Trim(data.text);
  if (doc->Root().Kind() == base::JsonKind::kString) return Trim(doc->Root().String());
  std::string compact;
  if (!base::AppendCompactJSON(compact, data.text)) return Trim(data.text);
  return Trim(compact);
}

bool IsUnsupportedModelError(std::string_view text) {
  return ContainsAny(Lower(text),
                     {"requested model is not supported", "model is not supported", "unsupported model"});
}

std::optional<ClassifiedError> ClassifyError(const std::optional<base::Error>& err,
                                             std::string_view stage,
                                             const std::optional<std::vector<AuthMethod>>& auth_methods,
                                             std::string_view user_message) {
  if (!err) return std::nullopt;
  if (const ClassifiedError* known = FindClassified(*err)) {
    ClassifiedError out = *known;
    if (out.normalized.stage.empty()) out.normalized.stage = std::string(stage);
    // The known methods go first, so on a duplicate the earlier entry and its id survive.
    out.auth_methods = MergeAuthMethods({&known->auth_methods, &auth_methods});
    if (!Trim(user_message).empty()) out.user_message = std::string(user_message);
    return out;
  }

  std::string message = Trim(err->Text());
  if (message.empty()) message = "ACP error";
  std::string name;
  std::int64_t code = 0;
  std::string recovery;
  bool actionable = false;
  std::string data_text;
  base::RawJSON data;
  std::optional<std::vector<AuthMethod>> methods = auth_methods;

  if (const RPCError* rpc = base::As<RPCError>(*err)) {
    const CodeClass c = ClassOfCode(rpc->code);
    name = std::string(c.name);
    recovery = std::string(c.recovery);
    actionable = c.actionable;
    code = rpc->code;
    data = rpc->data;
    // The message inside the data is preferred to the RPC error's own. If both are blank, the text
    // taken from err above stays, so message is not left empty.
    if (std::string m = ExtractMessageFromRPCData(data); !m.empty()) {
      message = std::move(m);
    } else if (std::string own = Trim(rpc->message); !own.empty()) {
      message = std::move(own);
    }
    data_text = NormalizeRPCErrorData(data);
    const auto from_data = ExtractAuthMethodsFromRPCErrorData(data);
    methods = MergeAuthMethods({&auth_methods, &from_data});
  } else {
    const Fallback f = ClassifyFallbackMessage(message);
    name = std::string(f.name);
    code = f.code;
    recovery = std::string(f.recovery);
    actionable = f.actionable;
  }
  // Raises the recovery but leaves name and code as they were: code -32603 stays "internal_error"
  // while the hint becomes "authenticate". For an error that is not an RPCError, data is empty
  // here and nothing matches.
  if (recovery == kRecoveryNone && ExtractErrorKindFromRPCData(data) == "authentication_failed") {
    recovery = std::string(kRecoveryAuthenticate);
    actionable = true;
  }
  // The text is consulted for these two vague names alone; an "invalid_params" error that mentions
  // "sign in" keeps "none". An internal error reading "Failed To Authenticate with vendor" becomes
  // actionable here.
  if (recovery == kRecoveryNone && (name == "internal_error" || name == "other")) {
    const Fallback f = ClassifyFallbackMessage(message);
    if (f.recovery == kRecoveryAuthenticate) {
      recovery = std::string(f.recovery);
      actionable = f.actionable;
    }
  }
  // Comes after the sign-in checks, so a message that fits both asks the user to authenticate
  // first.
  if (recovery == kRecoveryNone && IsUnsupportedModelError(message)) {
    recovery = std::string(kRecoverySelectModel);
    actionable = true;
  }
  // Sees the message and the errorKind, not data_text. With the message "agent disconnect" and the
  // string data "rate limit text", the issue is therefore process_disconnected, not rate_limit.
  const auto [issue, summary] = ClassifyErrorPresentation(name, recovery, stage, message, data);

  ClassifiedError out;
  out.cause = err;
  // The values are matched to fields by position, so reordering NormalizedError would misplace
  // these strings without a compile error. The trailing diagnostics field keeps its default of
  // nullopt.
  out.normalized = NormalizedError{name,         code, message, data_text, std::string(stage),
                                   std::string(issue), std::string(summary)};
  out.recovery = RecoveryHint{recovery, actionable};
  // Merging a single list still matters: it normalises and removes duplicates from the caller's
  // methods when the error was not an RPCError.
  out.auth_methods = MergeAuthMethods({&methods});
  out.user_message = std::string(user_message);
  return out;
}

}  // namespace kelvara::acp
