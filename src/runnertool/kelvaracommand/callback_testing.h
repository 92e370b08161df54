// A scripted engine for tests: records each callback and answers it with
// the result JSON its script returns.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "base/thread_annotations.h"
#include "runnerservices/callback_port.h"

namespace kelvara::kelvaracommand::testing {

class ScriptedEngine final : public runnerservices::CallbackPort {
 public:
  struct Sent {
    std::string method;
    std::string params;  // as encoded
  };
  // (context, method, params JSON) -> result JSON, or the call's error.
  using Script = std::function<base::Result<std::string>(const base::Context&, std::string_view,
                                                         const std::string&)>;

  explicit ScriptedEngine(Script script) : script_(std::move(script)) {}
  // Answers every call with `result`.
  explicit ScriptedEngine(std::string result)
      : script_([result = std::move(result)](const base::Context&, std::string_view,
                                             const std::string&) -> base::Result<std::string> {
          return result;
        }) {}

  base::Status Call(const base::Context& ctx, std::string_view method,
                    const runnerservices::CallbackParams& params,
                    const runnerservices::CallbackResult& result) override {
    KV_ASSIGN_OR_RETURN(std::string encoded, params.Encode());
    {
      base::MutexLock lock(mu_);
      sent_.push_back({std::string(method), encoded});
    }
    KV_ASSIGN_OR_RETURN(std::string answer, script_(ctx, method, encoded));
    return result.Decode(answer);
  }

  std::vector<Sent> SentCalls() const {
    base::MutexLock lock(mu_);
    return sent_;
  }

 private:
  Script script_;
  mutable base::Mutex mu_;
  std::vector<Sent> sent_ KV_GUARDED_BY(mu_);
};

}  // namespace kelvara::kelvaracommand::testing
