/*
 * Turns model requests and answers into records, masks their text, sends them to the process-wide
 * logger and appends them as JSON lines to a rotating file. LogRequest and LogResponse stamp and
 * mask their own copy, then pass it to WriteRecord, which serves both outputs. The file lives in
 * one Sink shared by the process: until Configure opens it, and after Close, records reach the
 * process log only. NewRequest copies conversation text unmasked, so masking depends on the record
 * going through LogRequest.
 */
#include "runner/llmdebug/llm_debug.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <set>

#include "base/filepath.h"
#include "base/sync.h"
#include "base/time.h"
#include "base/unicode.h"
#include "logging/logger.h"
#include "logging/rotating_file_writer.h"
#include "paths/environment.h"

namespace kelvara::llmdebug {

KV_JSON_DEFINE(Attachment);
KV_JSON_DEFINE(Message);
KV_JSON_DEFINE(RecordHead);
KV_JSON_DEFINE(Request);
KV_JSON_DEFINE(Response);

namespace {

constexpr std::string_view kFileName = "kelvara-llm-debug.log.jsonl";
constexpr std::int64_t kMaxFileBytes = 50 * 1024 * 1024;
constexpr int kBackups = 5;

// The lock covers the pointer and each use of the writer, so a line cannot overlap a close or a
// reopen. A null writer means that file logging is off.
struct Sink {
  base::Mutex mu;
  std::shared_ptr<logging::RotatingFileWriter> writer KV_GUARDED_BY(mu);
};

Sink& TheSink() {
  // Allocated once and never deleted, so a record logged during static destruction still finds a
  // live mutex.
  static Sink* sink = new Sink();
  return *sink;
}

// Does nothing when no file is open, so repeated closing is harmless. The reset leaves the null
// writer that WriteRecord tests for.
void CloseLocked(Sink& s) KV_REQUIRES(s.mu) {
  if (s.writer) (void)s.writer->Close();
  s.writer.reset();
}

struct Redactors {
  RE2 bearer;
  RE2 query;
  RE2 vendor_key;
};

RE2::Options Quiet() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// Compiled once, on first use. The bearer pattern ignores case and stops at whitespace, a comma or
// a semicolon. The query pattern is case-sensitive, needs ? or & before the name and captures
// everything up to the equals sign as group 1. The vendor pattern needs at least 12 characters
// after the separator.
const Redactors& TheRedactors() {
  // Vendor keys: OpenAI-style secret keys, the five GitHub token kinds,
  // E2B keys.
  static const Redactors* r = new Redactors{
      RE2(R"re((?i)\bBearer\s+[^\s,;]+)re", Quiet()),
      RE2(R"re(([?&](?:token|key|secret|password|authorization)=)[^&#\s]+)re", Quiet()),
      RE2(R"re(\b(?:sk|ghp|gho|ghu|ghs|ghr|e2b)[-_][A-Za-z0-9_-]{12,}\b)re", Quiet()),
  };
  return *r;
}

std::string Now() { return base::Time::Now().UTC().FormatRFC3339Nano(); }

// A value that cannot be encoded becomes an empty attribute, so the process-log line still goes
// out.
template <typename T>
std::string EncodedText(const T& v) {
  auto e = base::Encode(v);
  return e ? *e : std::string();
}

// The attributes a record's process-log line starts with.
std::vector<logging::Attr> HeadAttrs(const RecordHead& h) {
  return {logging::String("type", h.type),           logging::Int64("round", h.round),
          logging::String("chat_id", h.chat_id),     logging::String("session_id", h.session_id),
          logging::String("turn_id", h.turn_id),     logging::String("provider_name", h.provider_name),
          logging::String("model", h.model)};
}

// The process log comes first and needs neither the file nor the encoded line, so a record reaches
// it even when file logging is off or encoding fails. Encoding also happens before the lock is
// taken, which keeps other threads' wait short.
template <typename T>
void WriteRecord(std::string_view message, const T& record, std::vector<logging::Attr> more) {
  std::vector<logging::Attr> attrs = HeadAttrs(record.head);
  for (logging::Attr& a : more) attrs.push_back(std::move(a));
  logging::Default().LogAttrs(logging::Level::kInfo, message, std::move(attrs));
  auto line = base::Encode(record);
  if (!line) {
    logging::Default().Warn("llm debug encode failed", {{"error", line.error()}});
    return;
  }
  // Added before the lock so that the record and its line end go out in a single Write.
  line->push_back('\n');
  Sink& s = TheSink();
  base::MutexLock lock(s.mu);
  if (!s.writer) return;
  if (auto w = s.writer->Write(*line); !w) logging::Default().Warn("llm debug write failed", {{"error", w.error()}});
}

}  // namespace

std::string ResolveLogPath(const platform::EnvLookup& lookup) {
  // A null lookup, an unset variable and a blank value all become empty text, so a blank log path
  // falls through to KELVARA_ENV.
  auto get = [&](std::string_view key) {
    std::optional<std::string> v = lookup ? lookup(key) : std::nullopt;
    return std::string(base::TrimSpace(v.value_or("")));
  };
  // With "/var/log/k/runner.jsonl" the directory is "/var/log/k", which gives
  // "/var/log/k/kelvara-llm-debug.log.jsonl".
  if (std::string log = get("KELVARA_RUNNER_LOG_PATH"); !log.empty()) {
    return base::filepath::Join({base::filepath::Dir(log), kFileName});
  }
  const std::string env = get("KELVARA_ENV");
  if (env.empty()) return std::string();
  auto file = paths::Environment(env).LLMDebugLogFile();
  return file ? *file : std::string();
}

// The old file is closed before the new one is tried, so a failed open leaves file logging off
// instead of carrying on in the old file. Holding the lock throughout keeps records from being
// written halfway through the switch.
base::Status Configure(std::string_view path) {
  const std::string_view trimmed = base::TrimSpace(path);
  Sink& s = TheSink();
  base::MutexLock lock(s.mu);
  CloseLocked(s);
  if (trimmed.empty()) return base::Ok();
  KV_ASSIGN_OR_RETURN(s.writer, logging::OpenRotatingFile(trimmed, kMaxFileBytes, kBackups));
  return base::Ok();
}

void Close() {
  Sink& s = TheSink();
  base::MutexLock lock(s.mu);
  CloseLocked(s);
}

Request NewRequest(std::int64_t round, const std::vector<llm::Message>& conversation,
                   const std::vector<llm::Tool>& tools, const TurnIdentity& turn) {
  Request r;
  r.head.round = round;
  r.head.chat_id = turn.chat_id;
  r.head.session_id = turn.session_id;
  r.head.turn_id = turn.turn_id;
  r.head.provider_type = turn.provider_type;
  r.head.provider_name = turn.provider_name;
  r.head.model = turn.model;
  r.workspace_path = turn.workspace_path;
  // Only the first message can supply the system prompt, and it also stays in the message list
  // below.
  if (!conversation.empty() && conversation.front().role == "system") r.system_prompt = conversation.front().content;
  // The set drops duplicates and sorts: "read", " read ", "" and "edit" become "edit", "read".
  std::set<std::string> names;
  for (const llm::Tool& t : tools) {
    if (std::string_view n = base::TrimSpace(t.name); !n.empty()) names.emplace(n);
  }
  if (!names.empty()) r.tools = std::vector<std::string>(names.begin(), names.end());
  // Makes the list present even for an empty conversation, which is then logged as an empty list
  // and not as null.
  r.messages.emplace();
  for (const llm::Message& m : conversation) {
    Message out{.role = m.role,
                .content = m.content,
                .tool_call_id = m.tool_call_id,
                .name = m.name,
                .tool_calls = m.tool_calls,
                .tool_result = m.tool_result};
    for (const llm::Attachment& a : m.attachments) {
      out.attachments.push_back(
          {.name = a.name, .mime_type = a.mime_type, .bytes = static_cast<std::int64_t>(a.data ? a.data->size() : 0)});
    }
    r.messages->push_back(std::move(out));
  }
  return r;
}

// Takes the record by value, so masking leaves a caller's own copy unchanged. It must finish
// before WriteRecord, which feeds both outputs from the same record.
void LogRequest(Request r) {
  if (r.head.timestamp.empty()) r.head.timestamp = Now();
  if (r.messages) {
    for (Message& m : *r.messages) {
      m.content = RedactString(m.content);
      if (m.tool_result) {
        m.tool_result->result = RedactString(m.tool_result->result);
        m.tool_result->error = RedactString(m.tool_result->error);
      }
    }
  }
  r.system_prompt = RedactString(r.system_prompt);
  WriteRecord("llm request", r,
              {logging::String("system_prompt", r.system_prompt),
               logging::String("tools", r.tools ? EncodedText(*r.tools) : "null"),
               logging::String("messages", r.messages ? EncodedText(*r.messages) : "null")});
}

void LogResponse(Response r) {
  if (r.head.timestamp.empty()) r.head.timestamp = Now();
  r.content = RedactString(r.content);
  r.error = RedactString(r.error);
  WriteRecord("llm response", r,
              {logging::String("content", r.content),
               logging::String("tool_calls", r.tool_calls.empty() ? "null" : EncodedText(r.tool_calls)),
               logging::Int64("input_tokens", r.input_tokens), logging::Int64("output_tokens", r.output_tokens),
               logging::String("error", r.error)});
}

std::string RedactString(std::string_view text) {
  if (text.empty()) return std::string();
  const Redactors& re = TheRedactors();
  std::string s(text);
  RE2::GlobalReplace(&s, re.bearer, "Bearer [redacted]");
  // Group 1 puts the parameter name back: "?token=abc&page=2" becomes "?token=[redacted]&page=2".
  RE2::GlobalReplace(&s, re.query, R"(\1[redacted])");
  RE2::GlobalReplace(&s, re.vendor_key, "[redacted]");
  return s;
}

}  // namespace kelvara::llmdebug
