// `kelvara runner start`: serves one folder of this machine as a project of
// the service until it is stopped, and the enrollment checks it shares with
// `kelvara runner folders`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_raw.h"
#include "cmd/kelvara/chat_runners.h"
#include "cmd/kelvara/command_output.h"
#include "cmd/kelvara/folder_socket.h"
#include "cmd/kelvara/login.h"
#include "cmd/kelvara/runner_records.h"
#include "cmd/kelvara/services.h"
#include "device/enrollment.h"

namespace kelvara::cmd {

// The served folder for the positional word ("." when blank): absolute,
// links resolved and cleaned. A CommandFailure "not_a_folder" unless it is
// an existing folder.
base::Result<std::string> ServedFolder(std::string_view word);

// Whether two server addresses name the same service: same scheme and host
// (case-insensitive), same path without leading and trailing "/".
bool SameServer(std::string_view a, std::string_view b);

// The enrollment in the device folder, for `server` when one is given
// (trimmed, trailing "/" removed). A CommandFailure "not_enrolled" when the
// machine is not enrolled, or enrolled with another server.
base::Result<device::Enrollment> EnrollmentFor(std::string_view device_folder, std::string_view server);

// The human text of the "agents" event: one line per agent check record.
std::string MachineAgentsSentence(const std::vector<base::RawJSON>& agents);

// Checks this machine's agent programs; each record as the agents'
// component encodes it.
using AgentsCheck = std::function<base::Result<std::vector<base::RawJSON>>(const base::Context&)>;

// "the device agents check is not configured": what runner start warns
// about while no agents check is wired in.
base::Error AgentsCheckNotConfigured();

// What the command needs besides its words; the defaults are the real ones.
struct RunnerStartDeps {
  std::function<base::Result<std::string>()> device_folder;
  AgentsCheck check_agents;  // empty: not configured
  // A newer release's version, or "".
  std::function<std::string(const base::Context&)> update_notice;
  std::function<base::Result<RunnerRecords>(std::string_view served_folder)> records;
  ChatRunnerDeps runners;
  FolderSocketTiming socket;
  EnrollDeps enroll;
  // The device API's HTTP client; null makes one with a 30 s limit.
  std::shared_ptr<platform::HTTPClient> http;
};
RunnerStartDeps DefaultRunnerStartDeps();

// The signed client of the enrolled machine, with a 30 s limit unless
// `http` is given.
device::Client DeviceClientFor(const device::Enrollment& enrollment, const device::PrivateKey& key,
                               std::shared_ptr<platform::HTTPClient> http);

int KelvaraRunnerStartExit(const base::Context& ctx, const Words& words, const Stdio& stdio,
                           const RunnerStartDeps& deps);

}  // namespace kelvara::cmd
