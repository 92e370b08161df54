// The in-memory fixture of the workspace handlers' tests: every fake
// service, a scripted callback port and the messages sent, kept in order.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "runner/workspace_handlers.h"
#include "runner/workspace_handlers_testing.h"
#include "runnerproto/permission.h"

namespace kelvara::runner {

// The engine's side of the callbacks: each call is recorded with its params
// and answered by `answer` (the JSON result, or an error).
class ScriptedPort final : public CallbackPort {
 public:
  std::function<base::Result<std::string>(const base::Context&)> answer = [](const base::Context&) {
    return base::Result<std::string>(base::Unexpected("no answer scripted"));
  };

  base::Status Call(const base::Context& ctx, std::string_view method, const CallbackParams& params,
                    const CallbackResult& result) override {
    {
      base::MutexLock lock(mu_);
      methods_.push_back(std::string(method));
      if (const auto* payload = params.Get<runnerproto::PermissionRequestPayload>()) payloads_.push_back(*payload);
    }
    KV_ASSIGN_OR_RETURN(std::string json, answer(ctx));
    return result.Decode(json);
  }

  std::vector<std::string> Methods() {
    base::MutexLock lock(mu_);
    return methods_;
  }
  runnerproto::PermissionRequestPayload LastPayload() {
    base::MutexLock lock(mu_);
    return payloads_.empty() ? runnerproto::PermissionRequestPayload{} : payloads_.back();
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> methods_ KV_GUARDED_BY(mu_);
  std::vector<runnerproto::PermissionRequestPayload> payloads_ KV_GUARDED_BY(mu_);
};

class WorkspaceHandlersTest : public ::testing::Test {
 protected:
  WorkspaceHandlersTest()
      : files_(std::make_shared<FakeFiles>(&seen_)),
        commands_(std::make_shared<FakeCommands>(&seen_)),
        projects_(std::make_shared<FakeProjects>(&seen_)),
        env_{.files = files_,
             .git = std::make_shared<FakeGit>(&seen_),
             .commands = commands_,
             .projects = projects_,
             .skills = std::make_shared<FakeSkills>(&seen_),
             .terminals = std::make_shared<FakeTerminals>(&seen_),
             .watches = std::make_shared<FakeWatches>(),
             .callbacks = port_,
             .emit = [this](const Message& message, std::string_view) { Record(message); }} {}

  // Keeps a sent message as its method and JSON, as the engine would see it.
  void Record(const Message& message) {
    auto method = MethodFor(message);
    auto json = EncodeMessage(message);
    ASSERT_TRUE(method && json) << MessageTypeName(message);
    base::MutexLock lock(mu_);
    sent_.push_back({std::string(*method), *json});
  }

  // Answers every permission request with `json`.
  void Answer(std::string json) {
    port_.answer = [json = std::move(json)](const base::Context&) { return base::Result<std::string>(json); };
  }

  struct Sent {
    std::string method;
    std::string json;
  };

  // The next message sent, which must be of `method`.
  Sent Expect(std::string_view method) {
    base::MutexLock lock(mu_);
    if (sent_.empty()) {
      ADD_FAILURE() << "nothing sent, expected " << method;
      return {};
    }
    Sent next = std::move(sent_.front());
    sent_.pop_front();
    EXPECT_EQ(next.method, method) << next.json;
    return next;
  }
  template <typename T>
  static T Params(const Sent& sent) {
    auto decoded = base::Decode<T>(sent.json);
    EXPECT_TRUE(decoded) << sent.json;
    return decoded.value_or(T{});
  }
  void ExpectNothingSent() {
    base::MutexLock lock(mu_);
    EXPECT_TRUE(sent_.empty()) << sent_.size() << " unexpected, first " << sent_.front().json;
  }

  Seen seen_;
  ScriptedPort port_;
  std::shared_ptr<FakeFiles> files_;
  std::shared_ptr<FakeCommands> commands_;
  std::shared_ptr<FakeProjects> projects_;
  WorkspaceEnv env_;
  base::Mutex mu_;
  std::deque<Sent> sent_ KV_GUARDED_BY(mu_);
};

}  // namespace kelvara::runner
