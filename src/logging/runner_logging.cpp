/*
 * Builds the runner's log outputs and shuts them down again. Standard error is set up first, so
 * that problems with the optional file can be reported there, and each failure falls back to the
 * outputs that already work. With a file, one logger fans records out to a text handler and a JSON
 * handler, each feeding its own bounded AsyncWriter. Lost records are summed up by
 * EncodeRunnerLossRecord. Close drains the file before standard error, because a failed file drain
 * is reported there.
 */
#include "logging/runner_logging.h"

#include <chrono>
#include <cmath>
#include <map>
#include <utility>

#include "base/context.h"
#include "base/filepath.h"
#include "base/unicode.h"
#include "logging/fail_safe_handler.h"
#include "logging/fanout_handler.h"
#include "logging/format_handler.h"
#include "base/json_writer.h"
#include "logging/json_format.h"
#include "logging/rotating_file_writer.h"
#include "logging/stderr_writer.h"
#include "platform/process.h"

namespace kelvara::logging {
namespace {

// Each writer gets its own allowance in Close, so a slow file drain does not use up standard
// error's time.
constexpr std::chrono::seconds kDrainTimeout(2);

// The trimmed value of a variable that is set and not blank.
std::optional<std::string> NonBlank(const LookupEnv& lookup, std::string_view name) {
  // Calling an empty std::function throws, so a missing lookup is treated as if the variable were
  // unset.
  if (!lookup) return std::nullopt;
  const std::optional<std::string> value = lookup(name);
  if (!value) return std::nullopt;
  const std::string_view trimmed = base::TrimSpace(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// JSON has no form for NaN or infinity, so one such number makes the value unencodable, however
// deeply groups nest it. The loop also runs for the remaining kinds, so it relies on group_value()
// being callable on them.
bool Encodable(const Value& v) {
  if (v.kind() == Value::Kind::kFloat64) return std::isfinite(v.float64_value());
  for (const Attr& member : v.group_value()) {
    if (!Encodable(member.value)) return false;
  }
  return true;
}

}  // namespace

std::string RunnerRelease(std::string_view executable_path) {
  if (executable_path.empty()) return "";
  const std::string dir = base::filepath::Dir(executable_path);
  // For "/opt/kelvara/releases/r42/kelvara", dir ends in "r42" and the folder above it is
  // "releases", so the result is "r42". The comparison is case-sensitive.
  if (base::filepath::Base(base::filepath::Dir(dir)) != "releases") return "";
  return base::filepath::Base(dir);
}

std::vector<Attr> RunnerLogAttributes(std::string_view executable_path,
                                      const LookupEnv& lookup) {
  std::vector<Attr> attrs;
  attrs.push_back(String("service", "kelvara-runner"));
  attrs.push_back(Int64("runner_os_pid", platform::ProcessID()));
  if (std::string release = RunnerRelease(executable_path); !release.empty()) {
    attrs.push_back(String("runner_release", std::move(release)));
  }
  // The table's order is the order of the attributes in each record.
  static constexpr std::pair<std::string_view, std::string_view> kFromEnv[] = {
      {"runner_id", "KELVARA_RUNNER_ID"},
      {"runner_process_instance_id", "KELVARA_RUNNER_PROCESS_INSTANCE_ID"},
      {"sandbox_id", "E2B_SANDBOX_ID"},
  };
  for (const auto& [key, variable] : kFromEnv) {
    if (auto value = NonBlank(lookup, variable)) {
      attrs.push_back(String(std::string(key), std::move(*value)));
    }
  }
  return attrs;
}

std::string EncodeRunnerLossRecord(std::string_view sink_name,
                                   const std::vector<Attr>& attrs,
                                   const WriteLoss& loss, const base::Time& now) {
  // The map sorts the keys and holds each one once, so the output order does not depend on the
  // order of these assignments.
  std::map<std::string, Value> fields;
  fields["dropped_bytes"] = Value::Uint64(loss.dropped_bytes);
  fields["dropped_records"] = Value::Uint64(loss.dropped_records);
  fields["event"] = Value::String("runner_log_sink_loss");
  fields["level"] = Value::String("WARN");
  fields["sink"] = Value::String(std::string(sink_name));
  fields["time"] = Value::String(now.UTC().FormatRFC3339Nano());
  fields["write_failures"] = Value::Uint64(loss.write_failures);
  // Attributes are merged last, so one that shares a key with a fixed field replaces it: an
  // attribute named "level" would override "WARN".
  for (const Attr& a : attrs) fields[a.key] = a.value;

  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!Encodable(value)) {
      // The partly built object is dropped and a constant line returned, so the result is one
      // complete JSON line either way.
      return "{\"level\":\"ERROR\",\"event\":\"runner_log_loss_encoding_failed\"}\n";
    }
    if (!first) out.push_back(',');
    first = false;
    base::AppendJsonString(out, key);
    out.push_back(':');
    AppendJSONValue(out, value);
  }
  out.append("}\n");
  return out;
}

base::Result<std::shared_ptr<AsyncWriter>> RunnerAsyncLogWriter(
    std::string sink_name, std::shared_ptr<Writer> sink,
    std::shared_ptr<Closer> closer, std::vector<Attr> attrs,
    AsyncWriter::FailureCallback on_failure) {
  // The callback owns its copies of the name and attributes, since it can run long after this
  // function returns. The time is taken when the loss is reported, not when the writer is made.
  auto report = [sink_name = std::move(sink_name),
                 attrs = std::move(attrs)](const WriteLoss& loss) {
    return EncodeRunnerLossRecord(sink_name, attrs, loss, base::Time::Now());
  };
  return NewAsyncWriter(std::move(sink), std::move(closer), kRunnerLogMaxRecords,
                          kRunnerLogMaxBytes, std::move(report), std::move(on_failure));
}

RunnerLogging NewRunnerLogging(std::shared_ptr<Writer> stderr_out, LookupEnv lookup) {
  const HandlerOptions info{Level::kInfo};
  if (stderr_out == nullptr) stderr_out = StderrWriter();
  const std::string executable = platform::ExecutablePath().value_or("");
  std::vector<Attr> attrs = RunnerLogAttributes(executable, lookup);

  // stderr_out is copied, not moved, because the fallback below still needs it. The null closer
  // means that this writer is given nothing to close.
  auto stderr_writer =
      RunnerAsyncLogWriter("stderr", stderr_out, nullptr, attrs, nullptr);
  if (!stderr_writer) {
    // The fallback writes straight to stderr_out, without a queue and without attrs. Both writers
    // are null, so Close() has nothing to drain.
    return RunnerLogging(Logger(NewTextHandler(std::move(stderr_out), info)),
                         nullptr, nullptr);
  }
  // text carries no attributes of its own. stderr_logger adds them for itself and the fan-out
  // logger adds them for both outputs; starting that one from stderr_logger's handler would add
  // them twice.
  const HandlerPtr text = NewTextHandler(*stderr_writer, info);
  const Logger stderr_logger = Logger(text).With(attrs);

  const std::optional<std::string> path = NonBlank(lookup, "KELVARA_RUNNER_LOG_PATH");
  if (!path) return RunnerLogging(stderr_logger, *stderr_writer, nullptr);

  auto file = OpenRotatingFile(*path, kRunnerLogFileMaxSizeBytes, kRunnerLogFileMaxBackups);
  if (!file) {
    stderr_logger.Error("runner log file unavailable",
                        {{"path", *path}, {"error", file.error()}});
    return RunnerLogging(stderr_logger, *stderr_writer, nullptr);
  }
  // Reports about the file go to standard error only, never to the file.
  auto on_failure = [stderr_logger](const base::Error& err) {
    stderr_logger.Error("runner structured log sink unavailable",
                        {{"event", "runner_log_sink_unavailable"},
                         {"sink", "jsonl"},
                         {"error", err}});
  };
  // The same object serves as sink and closer, so closing the async writer also closes the file.
  auto file_writer = RunnerAsyncLogWriter("jsonl", *file, *file, attrs, on_failure);
  if (!file_writer) {
    stderr_logger.Error("runner async log file unavailable",
                        {{"error", file_writer.error()}});
    // No async writer took over the file, so it is closed here.
    if (auto st = (*file)->Close(); !st) {
      stderr_logger.Error("runner log file close failed", {{"error", st.error()}});
    }
    return RunnerLogging(stderr_logger, *stderr_writer, nullptr);
  }

  // Handler errors are reported through stderr_logger and not the combined logger, which would
  // send the report back into the output that just failed.
  const HandlerPtr json = NewFailSafeHandler(
      NewJSONHandler(*file_writer, info),
      [stderr_logger, path = *path](const base::Error& err) {
        stderr_logger.Error("runner structured log write failed",
                            {{"path", path}, {"error", err}});
      });
  const Logger logger = Logger(NewFanoutHandler({text, json})).With(std::move(attrs));
  logger.Info("runner structured logging initialized",
              {{"log_path", *path},
               {"max_size_bytes", kRunnerLogFileMaxSizeBytes},
               {"max_backups", kRunnerLogFileMaxBackups}});
  return RunnerLogging(logger, *stderr_writer, *file_writer);
}

void RunnerLogging::Close() {
  // Null writers are skipped, so a default-made or fallback RunnerLogging can be closed too.
  if (file_writer_) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDrainTimeout);
    const base::Status st = file_writer_->Close(ctx);
    cancel();
    if (!st && stderr_writer_) {
      // A new handler on the same writer makes this line JSON among the text records, and without
      // the runner attributes.
      Logger(NewJSONHandler(stderr_writer_, {Level::kDebug}))
          .Warn("runner file log drain incomplete",
                {{"event", "runner_log_drain_incomplete"}, {"error", st.error()}});
    }
  }
  // This writer closes last so that the warning above can still be queued and drained.
  if (stderr_writer_) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDrainTimeout);
    (void)stderr_writer_->Close(ctx);
    cancel();
  }
}

}  // namespace kelvara::logging
