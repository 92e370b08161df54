// The git identity service behind a real Client on the engine emulator:
// the engine's "runtime/git-identity/configure" is answered by the service
// and the identity lands in the runner's global git configuration. The
// service sets GIT_CONFIG_GLOBAL for the whole process, so this test has an
// executable of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/test_util.h"
#include "runner/client.h"
#include "runner/runner_testing.h"
#include "runnertool/gitidentity/service.h"

namespace kelvara::runner {
namespace {

// Goes both into the dial option and into the request's scope, so the two agree.
constexpr std::string_view kInstanceID = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// Gives each test an engine emulator, a home folder of its own and a call helper that waits for
// the matching answer. The member order matters: dir_ comes first because home_ takes its path,
// and it is destroyed last.
class GitIdentityLink : public EngineEmulatorTest {
 protected:
  // Sends the request and returns its result JSON, or "error <message>".
  std::string Call(int id, std::string_view method, const std::string& params) {
    // The method is encoded as a JSON string, while params must already be JSON and goes in as it
    // is.
    engine_.Cmd(R"({"cmd":"request","id":)" + std::to_string(id) + R"(,"method":)" +
                base::Encode(std::string(method)).value() + R"(,"params":)" + params + "}");
    for (;;) {
      auto m = engine_.WaitFor("message");
      // Returned as text, so a missing answer fails the caller's comparison instead of looping on.
      if (!m) return "no answer";
      const base::JsonValue* msg = m->Find("msg");
      // Messages with a method are the client's own calls, not answers, and are dropped along with
      // answers to other ids. Ids are compared as JSON text, so id 1 matches "1".
      if (msg->Find("method") != nullptr || EngineEmulator::JSON(msg->Find("id")) != std::to_string(id)) continue;
      if (const base::JsonValue* err = msg->Find("error")) return "error " + EngineEmulator::Str(*err, "message");
      return EngineEmulator::JSON(msg->Find("result"));
    }
  }

  platform::TempFolder dir_;
  platform::ScopedVariable home_{"HOME", dir_.path()};
  platform::ScopedVariable global_{"GIT_CONFIG_GLOBAL",
                                   platform::ProcessEnvironment().Lookup("GIT_CONFIG_GLOBAL")};
  // Makes git skip the system-wide configuration, so the machine's own settings cannot affect the
  // result.
  platform::ScopedVariable no_system_{"GIT_CONFIG_NOSYSTEM", "1"};
};

TEST_F(GitIdentityLink, ConfigureThroughTheLink) {
  // The request names this folder as its workdir, so it has to exist as a repository beforehand.
  ASSERT_TRUE(platform::RunShell("git init -q '" + (dir_ / "repo") + "'"));
  auto service = gitidentity::New();
  ASSERT_TRUE(service) << service.error().Text();
  std::vector<DialOption> options{WithGitIdentityService(*service),
                                  WithRunnerProcessInstanceID(std::string(kInstanceID))};
  auto client = Client::Dial(base::Context::Background(),
                             engine_.URL("environment_id=env-1&sandbox_generation_id=gen-1&runner_admission_id=adm-1"),
                             "runner", nullptr, std::move(options));
  ASSERT_TRUE(client) << client.error().Text();
  // The hello shows that the client is connected before the first request is sent.
  ASSERT_TRUE(engine_.WaitFor("message", "runner/hello"));

  // Repeats the runner name, admission and generation given to Dial above, so the request is
  // addressed to this very runner.
  const std::string scope = R"({"runner_id":"runner","admission_id":"adm-1","generation_id":"gen-1",)"
                            R"("runner_process_instance_id":")" + std::string(kInstanceID) + R"("})";
  // Name and email are encoded, so quotes in them would not break the JSON. The two closing braces
  // end the identity and the params.
  auto params = [&](std::string_view name, std::string_view email) {
    return R"({"scope":)" + scope + R"(,"workdir":)" + base::Encode(dir_ / "repo").value() +
           R"(,"identity":{"name":)" + base::Encode(std::string(name)).value() + R"(,"email":)" +
           base::Encode(std::string(email)).value() + "}}";
  };
  EXPECT_EQ(Call(1, "runtime/git-identity/configure", params("Sandbox User", "sandbox@example.com")),
            R"({"ok":true})");
  // HOME points at the temporary folder, so this is the global file git would use there.
  auto global = platform::DefaultFileSystem().ReadFile(dir_ / ".gitconfig");
  ASSERT_TRUE(global) << global.error().Text();
  EXPECT_NE(global->find("name = Sandbox User"), std::string::npos) << *global;
  // With this setting git refuses to guess an identity from the user and host names.
  EXPECT_NE(global->find("useConfigOnly = true"), std::string::npos) << *global;

  // An address at a bare host name is refused. The refusal comes as a result with ok false, not as
  // a protocol error, which Call would return with "error " in front.
  EXPECT_EQ(Call(2, "runtime/git-identity/configure", params("Sandbox User", "sandbox@localhost")),
            R"({"error":"Choose a valid Git commit name and email, and an absolute project directory.",)"
            R"("error_code":"git_identity_invalid","ok":false})");
  // The link is still in order after a refused request, and closing it succeeds.
  EXPECT_TRUE((*client)->Close());
}

}  // namespace
}  // namespace kelvara::runner
