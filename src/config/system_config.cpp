/*
 * Fills a system configuration record with default values and checks its limits. ApplyDefaults
 * works in place and takes zero, an empty cookie name or a false flag to mean "not given".
 * Validate then walks the keys through small range helpers and stops at the first one that fails,
 * naming the key and the value. Defaults have to be applied first, because several keys refuse
 * zero: a blank record fails at acp.event_buffer_size, and latency max_spans must be at least 100.
 */
#include "config/system_config.h"

#include <string_view>

#include <fmt/format.h>

#include "base/float_format.h"

namespace kelvara::config {
namespace {

// Only zero is replaced. A negative value such as -1 is kept, so that Validate can still report
// it, and a zero that was really written is replaced like a missing one.
void Default(int64_t& value, int64_t fallback) {
  if (value == 0) value = fallback;
}

base::Status AtLeastZero(std::string_view key, int64_t value) {
  if (value < 0) {
    return base::Unexpected(fmt::format("{} must be >= 0, got {}", key, value));
  }
  return base::Ok();
}

base::Status AboveZero(std::string_view key, int64_t value) {
  if (value <= 0) {
    return base::Unexpected(fmt::format("{} must be > 0, got {}", key, value));
  }
  return base::Ok();
}

// Both ends are allowed: with 100 and 10000, the values 100 and 10000 pass while 99 and 10001
// fail.
base::Status Between(std::string_view key, int64_t value, int64_t low,
                     int64_t high) {
  if (value < low || value > high) {
    return base::Unexpected(fmt::format("{} must be between {} and {}, got {}",
                                        key, low, high, value));
  }
  return base::Ok();
}

}  // namespace

SystemConfig DefaultSystemConfig() {
  SystemConfig config;
  // ApplyDefaults does not touch the version, so without this line a fresh record would carry 0
  // until Validate ran.
  config.version = 1;
  ApplyDefaults(config);
  return config;
}

void ApplyDefaults(SystemConfig& config) {
  HTTPConfig& http = config.http;
  Default(http.read_timeout, 30);
  Default(http.idle_timeout, 120);

  // permission_request_timeout and the three prompt time-outs get no default here, so they stay 0
  // when left out.
  ACPConfig& acp = config.acp;
  Default(acp.initialize_timeout, 60);
  Default(acp.session_startup_idle_timeout, 120);
  Default(acp.capability_request_timeout, 30);
  Default(acp.terminal_wait_timeout, 300);
  Default(acp.terminal_output_max_bytes, 1048576);
  // A written 0 also becomes 600 here. Decoder::ACP notes the written value in ExplicitValues,
  // which is what tells an explicit 0 from a missing key.
  Default(acp.idle_timeout, 600);
  Default(acp.event_buffer_size, 2048);
  Default(acp.debug_buffer_size, 1000);
  // 50 MiB: 50 * 1024 * 1024 bytes.
  Default(acp.debug_buffer_max_bytes, 52428800);
  Default(acp.debug_message_buffer, 100);
  Default(acp.jsonrpc.incoming_buffer, 1000);
  Default(acp.jsonrpc.error_buffer, 10);

  StreamingConfig& streaming = config.streaming;
  Default(streaming.turn_inbox_buffer_size, 100000);
  Default(streaming.turn_downstream_buffer_size, 100000);
  Default(streaming.workspace_subscriber_buffer, 100000);
  Default(streaming.turn_subscriber_buffer, 100000);
  Default(streaming.acp_event_buffer_size, 100000);
  Default(streaming.jsonrpc_incoming_buffer, 100000);
  Default(streaming.jsonrpc_error_buffer, 100000);

  MCPConfig& mcp = config.mcp;
  Default(mcp.max_file_size, 10485760);
  Default(mcp.max_output_size, 1048576);
  Default(mcp.max_search_results, 100);
  Default(mcp.max_list_results, 1000);
  Default(mcp.command_timeout, 60);
  Default(mcp.approval_timeout, 300);
  Default(mcp.tool_request_timeout, 300);

  Default(config.external_api.models_dev_timeout, 10);

  AuthSessionConfig& auth = config.auth_session;
  if (auth.browser_cookie_name.empty()) {
    auth.browser_cookie_name = "kelvara_refresh";
  }
  Default(auth.browser_cookie_max_age, 315360000);

  LatencyDiagnosticsConfig& latency = config.latency_diagnostics;
  // A false flag cannot be told from a missing one, so it is true after this call in every case.
  // The same goes for a sample rate of 0, which becomes 0.01; Decoder::Latency notes both written
  // values separately.
  if (!latency.enabled) latency.enabled = true;
  Default(latency.max_spans, 2000);
  Default(latency.max_age_seconds, 1200);
  if (latency.sentry_sample_rate == 0) latency.sentry_sample_rate = 0.01;
}

base::Status Validate(SystemConfig& config) {
  // This write is the reason the record is taken by non-const reference.
  if (config.version == 0) config.version = 1;
  if (config.version != 1) {
    return base::Unexpected(
        fmt::format("unsupported config version: {}", config.version));
  }
  KV_RETURN_IF_ERROR(AtLeastZero("http.read_timeout", config.http.read_timeout));
  KV_RETURN_IF_ERROR(AtLeastZero("http.idle_timeout", config.http.idle_timeout));
  const ACPConfig& acp = config.acp;
  KV_RETURN_IF_ERROR(AboveZero("acp.event_buffer_size", acp.event_buffer_size));
  KV_RETURN_IF_ERROR(AboveZero("acp.debug_buffer_size", acp.debug_buffer_size));
  // Unlike the two sizes above, this limit may be 0.
  KV_RETURN_IF_ERROR(
      AtLeastZero("acp.debug_buffer_max_bytes", acp.debug_buffer_max_bytes));

  const StreamingConfig& s = config.streaming;
  // Pairing each value with its full key lets one loop name the failing key. The order of the rows
  // decides which failure is reported first.
  const std::pair<std::string_view, int64_t> streaming[] = {
      {"streaming.turn_inbox_buffer_size", s.turn_inbox_buffer_size},
      {"streaming.turn_downstream_buffer_size", s.turn_downstream_buffer_size},
      {"streaming.workspace_subscriber_buffer", s.workspace_subscriber_buffer},
      {"streaming.turn_subscriber_buffer", s.turn_subscriber_buffer},
      {"streaming.acp_event_buffer_size", s.acp_event_buffer_size},
      {"streaming.jsonrpc_incoming_buffer", s.jsonrpc_incoming_buffer},
      {"streaming.jsonrpc_error_buffer", s.jsonrpc_error_buffer},
  };
  for (const auto& [key, value] : streaming) {
    KV_RETURN_IF_ERROR(AtLeastZero(key, value));
  }

  const LatencyDiagnosticsConfig& latency = config.latency_diagnostics;
  KV_RETURN_IF_ERROR(Between("latency_diagnostics.max_spans",
                             latency.max_spans, 100, 10000));
  KV_RETURN_IF_ERROR(Between("latency_diagnostics.max_age_seconds",
                             latency.max_age_seconds, 60, 3600));
  // NaN is refused too: it is not a rate between 0 and 1.
  const double rate = latency.sentry_sample_rate;
  if (!(rate >= 0 && rate <= 1)) {
    return base::Unexpected(fmt::format(
        "latency_diagnostics.sentry_sample_rate must be between 0 and 1, got {}",
        base::FormatFloatG(rate)));
  }
  return base::Ok();
}

}  // namespace kelvara::config
