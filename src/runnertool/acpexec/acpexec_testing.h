// Fakes of the turn runner's tests: the agent-start service, a recording
// callback port and a captured process-wide log.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/sync.h"
#include "logging/capturing_handler_testing.h"
#include "runner/callback_port.h"
#include "runnertool/acpexec/turn_hooks.h"

namespace kelvara::acpexec::testing {

// A managed start that launches the agent as it is and keeps its
// instructions.
class RecordingAgentStart final : public ManagedAgentStart {
 public:
  std::string instructions;
  // Hands `env` on unchanged, with an empty second argument and a callback that ignores its number
  // and succeeds. The status of `start` is returned as it is, so a failed launch reaches the
  // caller.
  base::Status WithAgentEnvironment(const std::vector<std::string>& env, const acp::AgentStartFunc& start) override {
    return start(env, {}, [](std::int64_t) { return base::Ok(); });
  }
  void SetLaunchInstructions(std::string text) override { instructions = std::move(text); }
};

// Opens and retires chat homes as told, resolves no provider and starts
// `managed_start` (none by default).
class FakeAgentStarts final : public AgentStarts {
 public:
  // Set by the test beforehand. The calls are still recorded when these hold an error, so a test
  // can check that an attempt was made.
  base::Status open_result = base::Ok();
  base::Status retire_result = base::Ok();
  std::vector<std::string> opened_roots;
  int retired = 0;
  // While this is null, StartManagedAgent succeeds with a null pointer, which is a different case
  // from failing with an error.
  std::shared_ptr<ManagedAgentStart> managed_start;
  int settled = 0;
  // These two hold the arguments of the latest SettleAgentStart only; `settled` tells how many
  // calls there were.
  std::shared_ptr<acp::Process> settled_process;
  std::optional<base::Error> settled_error;

  base::Status OpenAgentHomes(std::string_view root) override {
    opened_roots.emplace_back(root);
    return open_result;
  }
  base::Result<std::optional<acp::Provider>> ResolveProviderOverrideForStart(
      const base::Context&, std::string_view, const std::optional<runnerproto::ACPProviderSpec>&) override {
    // An empty optional inside a successful result: no override was found, and nothing went wrong.
    return std::optional<acp::Provider>();
  }
  bool ProviderHasLogin(const std::optional<runnerproto::ACPProviderSpec>&) override { return false; }
  base::Result<std::shared_ptr<ManagedAgentStart>> StartManagedAgent(
      std::string_view, const std::optional<runnerproto::ACPProviderSpec>&,
      const std::optional<acp::Provider>&) override {
    return managed_start;
  }
  void SettleAgentStart(const std::shared_ptr<ManagedAgentStart>&, const std::shared_ptr<acp::Process>& process,
                        const std::optional<base::Error>& err) override {
    ++settled;
    settled_process = process;
    settled_error = err;
  }
  void ReleaseAgentHomesForProcess(std::string_view, std::string_view) override {}
  base::Error LocalAgentFailure(std::string_view, base::Error err) override { return err; }
  runnerproto::TurnLifecycle ProviderStartFailedLifecycle(std::string_view turn_id,
                                                          const base::Error& err) override {
    runnerproto::TurnLifecycle lc;
    lc.turn_id = std::string(turn_id);
    lc.status = "failed";
    // An error with the text "no key" gives "acpexec: resolve provider runtime: no key".
    lc.error = "acpexec: resolve provider runtime: " + err.Text();
    return lc;
  }
  bool WritesManagedLogins() override { return false; }
  bool KeepsSavedSessions() override { return false; }
  base::Status RetireAll() override {
    ++retired;
    return retire_result;
  }
  // Counts the entries of `held_homes` that are not in `chat_ids`. With a, b and b held and only a
  // given, the result is 2, since duplicates count separately.
  std::size_t PendingHomes(const std::set<std::string>& chat_ids) override {
    std::size_t pending = 0;
    for (const std::string& chat : held_homes) pending += chat_ids.contains(chat) ? 0 : 1;
    return pending;
  }
  // Chats whose homes count as held for PendingHomes.
  std::vector<std::string> held_homes;
};

// Records each call's method and JSON params; answers with `answer`.
class RecordingPort final : public runner::CallbackPort {
 public:
  // A test replaces this to fail chosen methods or to act in the middle of a call.
  std::function<base::Status(const base::Context&, std::string_view method)> answer =
      [](const base::Context&, std::string_view) { return base::Ok(); };

  // The result argument is ignored, so a caller that expects a decoded reply gets none from this
  // fake.
  base::Status Call(const base::Context& ctx, std::string_view method, const runner::CallbackParams& params,
                    const runner::CallbackResult&) override {
    auto json = params.Encode();
    {
      base::MutexLock lock(mu_);
      calls_.push_back(std::string(method) + " " + json.value_or("<unencodable>"));
    }
    // Runs after the lock is released, so an answer may itself use Calls() or make another Call.
    // The call is already recorded by then, even if the answer fails.
    return answer(ctx, method);
  }
  std::vector<std::string> Calls() {
    // The copy is made under the lock, so the caller can go through it while other threads keep
    // recording.
    base::MutexLock lock(mu_);
    return calls_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> calls_ KV_GUARDED_BY(mu_);
};

// Installs a capturing process-wide logger for one scope.
class CapturedLog {
 public:
  // `handler_` is declared before `old_` and so is built first, which matters because the
  // initializer of `old_` already installs it.
  CapturedLog()
      : handler_(std::make_shared<logging::logtest::CapturingHandler>()),
        old_(logging::SetDefault(logging::Logger(handler_))) {}
  // Puts back the logger found at construction, so nested captures must end in reverse order.
  ~CapturedLog() { logging::SetDefault(old_); }
  // A copy would restore the old logger when it is destroyed and so end the capture early.
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  logging::Logger Logger() const { return logging::Logger(handler_); }
  // The reference is good only while this object, or another owner of the handler, lives.
  const logging::logtest::CapturingHandler& Handler() const { return *handler_; }
  std::vector<std::string> Messages() const { return handler_->Messages(); }
  // The string (or error text) of `key` in each record with `message`.
  std::vector<std::string> Values(std::string_view message, std::string_view key) const {
    std::vector<std::string> out;
    for (const auto& r : handler_->Records()) {
      if (r.message != message) continue;
      for (const auto& a : r.attrs) {
        if (a.key != key) continue;
        // Values of other kinds are skipped, so the result can be shorter than the number of
        // matching records; a key repeated in one record adds one string for each occurrence.
        if (a.value.kind() == logging::Value::Kind::kString) out.push_back(a.value.string_value());
        if (a.value.kind() == logging::Value::Kind::kError) out.push_back(a.value.error_value().Text());
      }
    }
    return out;
  }

 private:
  std::shared_ptr<logging::logtest::CapturingHandler> handler_;
  logging::Logger old_;
};

}  // namespace kelvara::acpexec::testing
