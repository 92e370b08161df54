// The system configuration: time-outs, buffer sizes and limits of the
// runner's services, read from "kelvara-server.yaml".
//
// Every integer is a signed 64-bit number and every time-out is in whole
// seconds. A record built by the loader holds the defaults for every key the
// files left out or wrote as zero; a default-constructed record is all zero.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kelvara::config {

// "http": read by no part of the runner; accepted and validated.
struct HTTPConfig {
  int64_t read_timeout = 0;
  int64_t idle_timeout = 0;
};

// "acp.jsonrpc": an agent connection's buffers when the streaming section
// gives none.
struct JSONRPCConfig {
  int64_t incoming_buffer = 0;
  int64_t error_buffer = 0;
};

// "acp": the agent manager's and agent process's limits.
struct ACPConfig {
  int64_t initialize_timeout = 0;
  int64_t session_startup_idle_timeout = 0;
  int64_t capability_request_timeout = 0;
  int64_t permission_request_timeout = 0;
  int64_t terminal_wait_timeout = 0;
  int64_t terminal_output_max_bytes = 0;
  int64_t prompt_timeout = 0;
  int64_t prompt_idle_timeout = 0;
  int64_t prompt_absolute_timeout = 0;
  // 0 or less turns the idle reaper off; an explicit 0 survives defaulting.
  int64_t idle_timeout = 0;
  int64_t event_buffer_size = 0;
  int64_t debug_buffer_size = 0;
  int64_t debug_buffer_max_bytes = 0;
  int64_t debug_message_buffer = 0;
  JSONRPCConfig jsonrpc;
};

// "streaming": buffer sizes; every key must be >= 0.
struct StreamingConfig {
  int64_t turn_inbox_buffer_size = 0;
  int64_t turn_downstream_buffer_size = 0;
  int64_t workspace_subscriber_buffer = 0;
  int64_t turn_subscriber_buffer = 0;
  int64_t acp_event_buffer_size = 0;
  int64_t jsonrpc_incoming_buffer = 0;
  int64_t jsonrpc_error_buffer = 0;
};

// "permissions": read by no part.
struct PermsConfig {
  int64_t request_timeout = 0;
};

// "mcp": read by no part.
struct MCPConfig {
  int64_t max_file_size = 0;
  int64_t max_output_size = 0;
  int64_t max_search_results = 0;
  int64_t max_list_results = 0;
  int64_t command_timeout = 0;
  int64_t approval_timeout = 0;
  int64_t tool_request_timeout = 0;
};

// "external_api": read by no part.
struct ExtAPIConfig {
  int64_t models_dev_timeout = 0;
};

// "auth_session": read by no part.
struct AuthSessionConfig {
  std::string browser_cookie_name;
  int64_t browser_cookie_max_age = 0;
};

// "latency_diagnostics": read by no part.
struct LatencyDiagnosticsConfig {
  bool enabled = false;
  int64_t max_spans = 0;
  int64_t max_age_seconds = 0;
  double sentry_sample_rate = 0;
};

// "source_control.github": read by no part; never defaulted.
struct GitHubAppConfig {
  std::string app_id;
  std::string client_id;
  std::string client_secret;
  std::string private_key_path;
  std::string callback_url;
};

// "source_control": read by no part; never defaulted.
struct SourceControlConfig {
  GitHubAppConfig github;
  std::string app_base_url;
  std::string state_secret;
};

// The decoded configuration file.
struct SystemConfig {
  int64_t version = 0;
  HTTPConfig http;
  ACPConfig acp;
  StreamingConfig streaming;
  PermsConfig permissions;
  MCPConfig mcp;
  ExtAPIConfig external_api;
  AuthSessionConfig auth_session;
  LatencyDiagnosticsConfig latency_diagnostics;
  SourceControlConfig source_control;
};

// A fresh record with every key at its default and "source_control" empty.
SystemConfig DefaultSystemConfig();

// Gives every integer key that is 0 its default, an empty cookie name its
// default, a false `enabled` true and a zero sample rate 0.01. Leaves the
// version and "source_control" alone.
void ApplyDefaults(SystemConfig& config);

// Checks the keys in a fixed order and returns the first failure, such as
// "acp.event_buffer_size must be > 0, got -1". A version of 0 becomes 1.
base::Status Validate(SystemConfig& config);

}  // namespace kelvara::config
