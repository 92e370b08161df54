// Device agents: on a device runner the agent programs the user installed
// and signed in to, found on PATH and started with the user's own sign-in;
// Claude Code and Codex are driven through a pinned ACP adapter.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "runnerservices/error_capabilities.h"

namespace kelvara::acpexec {

// A device-agent failure the user must act on. As an error its text is the
// message; the engine link reports it as "device_agent_unavailable".
class LocalAgentError final : public runnerservices::DeviceAgentUnavailable {
 public:
  explicit LocalAgentError(std::string message) : message_(std::move(message)) {}
  const std::string& Error() const { return message_; }
  std::string DeviceAgentMessage() const override { return message_; }

 private:
  std::string message_;
};

base::Error MakeLocalAgentError(std::string message);
// The LocalAgentError in the chain of `err`, or nullptr.
const LocalAgentError* FindLocalAgentError(const base::Error& err);

// One row of the device-agents table.
struct LocalAgent {
  std::string display;  // for users
  std::string program;  // the command sought on PATH
  std::string adapter;  // the pinned ACP adapter that drives it, or empty
  std::string hook;     // the variable through which the adapter finds it
  std::vector<std::string> args;  // for an agent that speaks ACP itself
};

// The row of an exact provider id (aliases are not keys), or nullptr.
const LocalAgent* FindLocalAgent(std::string_view provider_id);
// The provider ids of the table in byte order.
std::vector<std::string> LocalAgentProviderIDs();

// The marker of a device runner and its program finder.
struct LocalAgents {
  // Finds a command; absent, PATH is searched. Must be safe to call from
  // several tasks.
  std::function<base::Result<std::string>(std::string_view name)> look_path;

  base::Result<std::string> LookPath(std::string_view name) const;
};

// "Claude Code, Codex, Grok Build, Copilot CLI or Google Antigravity".
std::string LocalAgentNames();

// For a Windows command-script shim written by npm (.cmd, .bat): the native
// executable it starts, when it names one other than node.exe that exists;
// otherwise `path` unchanged.
std::string NpmShimProgram(const std::string& path);

// Whether a device runner's start failure is the agent asking for sign-in:
// then the user-facing LocalAgentError; otherwise `err` unchanged.
base::Error LocalAgentFailure(bool device_runner, std::string_view provider_id, base::Error err);

struct LocalAgentInfo {
  std::string name = {};
  std::string version = {};
  static constexpr auto JsonFields() {
    using T = LocalAgentInfo;
    return base::JsonRecord("acpexec.LocalAgentInfo", base::JsonField("name", &T::name),
                            base::JsonField("version", &T::version));
  }
};
KV_JSON_DECLARE(LocalAgentInfo);

struct LocalAgentModel {
  std::string value = {};
  std::string name = {};
  static constexpr auto JsonFields() {
    using T = LocalAgentModel;
    return base::JsonRecord("acpexec.LocalAgentModel", base::JsonField("value", &T::value),
                            base::JsonField("name", &T::name));
  }
};
KV_JSON_DECLARE(LocalAgentModel);

inline constexpr std::string_view kLocalAgentReady = "ready";
inline constexpr std::string_view kLocalAgentMissing = "missing";
inline constexpr std::string_view kLocalAgentFailed = "failed";
inline constexpr std::string_view kLocalAgentSignedOut = "signed_out";

// The check of one device agent, as `runner start` reports it.
struct LocalAgentCheck {
  std::string provider = {};
  std::string name = {};
  std::string state = {};
  std::string version = {};
  std::string message = {};
  std::optional<LocalAgentInfo> agent_info = {};
  std::vector<LocalAgentModel> models = {};
  std::string current_model = {};
  static constexpr auto JsonFields() {
    using T = LocalAgentCheck;
    return base::JsonRecord(
        "acpexec.LocalAgentCheck", base::JsonField("provider", &T::provider),
        base::JsonField("name", &T::name), base::JsonField("state", &T::state),
        base::JsonField("version", &T::version, base::kOmitEmpty),
        base::JsonField("message", &T::message, base::kOmitEmpty),
        base::JsonField("agent_info", &T::agent_info, base::kNullable),
        base::JsonField("models", &T::models, base::kOmitEmpty),
        base::JsonField("current_model", &T::current_model, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(LocalAgentCheck);

}  // namespace kelvara::acpexec
