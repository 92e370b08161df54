#include "cmd/kelvara/native_runner.h"

namespace kelvara::cmd {
namespace {

class BuiltinRunner final : public NativeRunner {
 public:
  std::vector<std::string> ChildEnvironment(const std::vector<std::string>&) const override {
    return {};
  }
  base::Result<std::optional<platform::ExitStatus>> RunNativeCommand(
      const NativeCommand&, std::string_view) const override {
    return base::Unexpected(ErrNativeRunnerUnavailable());
  }
};

}  // namespace

const base::Error& ErrNativeRunnerUnavailable() {
  static const base::Error err("the native program runner is not available in this build");
  return err;
}

std::shared_ptr<const NativeRunner> BuiltinNativeRunner() {
  static const auto runner = std::make_shared<const BuiltinRunner>();
  return runner;
}

}  // namespace kelvara::cmd
