// `kelvara login`: enrolls this machine with the service through the device
// authorization flow, and the pieces runner start shares with it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cmd/kelvara/command_output.h"
#include "cmd/kelvara/device_api.h"
#include "cmd/kelvara/services.h"
#include "cmd/kelvara/stdio.h"
#include "device/private_key.h"
#include "platform/http_client.h"

namespace kelvara::cmd {

// "<os>/<arch>" of this build, as Go names them ("linux/amd64").
std::string_view ThisPlatform();

// The address trimmed and without trailing "/"; a CommandFailure
// "invalid_server" unless it is an http or https URL with a host.
base::Result<std::string> ServerAddress(std::string_view typed);

// Whether `address` is an http or https URL with a host.
bool WebPage(std::string_view address);

// Waits `d`, or answers the context's error as soon as it ends.
base::Status SleepContext(const base::Context& ctx, std::chrono::nanoseconds d);

// Starts the system's handler for the address without waiting for it.
base::Status OpenBrowser(std::string_view address);

// An answer read: status and at most 1 MiB of the body.
struct PostedAnswer {
  int status = 0;
  std::string body;
};

// POSTs the JSON text. Fails with "kelvara could not be reached: %v" or
// "The server's answer was cut short: %v".
base::Result<PostedAnswer> PostJSON(const platform::HTTPClient& client, std::string_view url,
                                    std::string body);

base::Result<DeviceLogin> BeginDeviceLogin(const platform::HTTPClient& client,
                                           std::string_view server, const device::PrivateKey& key,
                                           std::string_view name);

// The grant (and an empty word) once approved, else the service's error
// word ("authorization_pending", "slow_down", ...).
struct PollResult {
  DeviceGrant grant = {};
  std::string error_code = {};
};
base::Result<PollResult> PollDeviceLogin(const platform::HTTPClient& client,
                                         std::string_view server, std::string_view device_code);

// The human text shown with the "code" event.
using CodeText = std::function<std::string(const DeviceLogin&)>;

// What the flow needs of the world; the defaults are the real ones.
struct EnrollDeps {
  std::function<base::Status(const base::Context&, std::chrono::nanoseconds)> sleep = SleepContext;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  // The client of the two requests; null makes one with a 30 s limit.
  std::shared_ptr<platform::HTTPClient> http;
};

// Requests a code, shows it, polls until approved and saves the enrollment.
base::Result<DeviceGrant> EnrollMachine(const base::Context& ctx, std::string_view device_folder,
                                        const CommandOutput& out, std::string_view server,
                                        std::string_view name, std::string_view command_name,
                                        const CodeText& code_text, const EnrollDeps& deps = {});

// The event "enrolled".
void TellEnrolled(const CommandOutput& out, std::string_view server, std::string_view trailing,
                  const DeviceGrant& grant);

// What `kelvara login` needs besides its words; the defaults are the real
// ones.
struct LoginDeps {
  std::function<base::Result<std::string>()> device_folder;
  std::function<std::string()> machine_name;
  std::function<base::Status(std::string_view)> open_browser = OpenBrowser;
  std::string default_server;
  EnrollDeps enroll;
};
LoginDeps DefaultLoginDeps();

int KelvaraLoginExit(const Words& words, const Stdio& stdio, const LookupEnv& lookup,
                     const LoginDeps& deps);

}  // namespace kelvara::cmd
