// The command service: runs one shell command line in a project folder for
// the engine's "command/run" and answers with its exit code and output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runnerproto/command_messages.h"
#include "runnerservices/services.h"
#include "runnertool/capabilityguard/guard.h"

namespace kelvara::commandops {

inline constexpr std::string_view kCapability = "command.run";
inline constexpr std::int64_t kDefaultTimeoutSeconds = 60;
inline constexpr std::int64_t kMaxTimeoutSeconds = 600;
inline constexpr std::int64_t kDefaultOutputLimit = 1 << 20;
// How long the output is still read after the interpreter ended or was
// killed: a descendant holding the pipes (`server &`) cannot hold the
// answer back for longer.
inline constexpr std::chrono::milliseconds kOutputGrace{500};

// The interpreter: bash from the PATH search, else /bin/sh.
std::string Interpreter();

// Runs commands through the interpreter with "-c" and the line as one
// argument, in a process group of its own, with empty standard input and
// the runner's environment without its private variables. Keeps no state
// between runs, so any number run at once.
class Service final : public runnerservices::CommandService {
 public:
  // Every outcome but the caller's cancellation is an answered response;
  // a cancelled caller gets its context's error and no response.
  base::Result<runnerproto::CommandRunResponse> Run(const base::Context& ctx,
                                                    const runnerproto::CommandRunRequest& req) override;

 private:
  friend std::shared_ptr<Service> New(const std::vector<std::function<void(Service&)>>& options);
  Service();

  capabilityguard::Guard guard_;
};

// A function applied to a new service by New (none is offered yet).
using Option = std::function<void(Service&)>;

// A service whose guard serves exactly "command.run".
std::shared_ptr<Service> New(const std::vector<Option>& options = {});

}  // namespace kelvara::commandops
