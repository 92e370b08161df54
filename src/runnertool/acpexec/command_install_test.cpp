/*
 * Drives the link install, and the chat environment built on it, against a temporary cache folder,
 * with the executable path and process id pinned so that results can be compared exactly.
 * Successful installs are inspected on the real file system. Failing ones go through a
 * fault-injecting wrapper around that same file system, so a test can break one operation and
 * still look at what was left on disk. The chat test adds a real bridge and a capturing logger,
 * because a failed install shows there only as a warning and an empty environment.
 */
#include "runnertool/acpexec/command_install.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "logging/capturing_handler_testing.h"
#include "platform/fault_file_system.h"
#include "platform/test_util.h"
#include "runnerproto/kelvara_tools.h"

namespace kelvara::acpexec {
namespace {

using platform::FsOp;

// GoogleTest builds a new fixture for each test, so no test sees a link that another one placed.
class CommandInstallTest : public ::testing::Test {
 protected:
  CommandInstallSystem System(platform::FileSystem* fs = nullptr) {
    CommandInstallSystem s;
    s.fs = fs;
    // The lambda reads the fixture's folder when called, so the returned system must not outlive
    // the test.
    s.cache_dir = [this]() -> base::Result<std::string> { return cache_.path(); };
    s.executable = []() -> base::Result<std::string> { return std::string("/opt/runner/kelvara-runner"); };
    // The install's temporary link is named after the link plus this id. Pinning it gives
    // "kelvara.4242", a name the tests can plant beforehand and look for afterwards.
    s.process_id = 4242;
    return s;
  }
  std::string Folder() const { return cache_.path() + "/kelvara/bin"; }
  std::string Link() const { return Folder() + "/kelvara"; }
  platform::FileSystem& fs() { return platform::DefaultFileSystem(); }

  platform::TempFolder cache_;
};

TEST_F(CommandInstallTest, PlacesAndKeepsTheLink) {
  auto folder = InstallKelvaraCommand("/opt/runner/kelvara-runner", System());
  ASSERT_TRUE(folder.has_value()) << folder.error().Text();
  EXPECT_EQ(*folder, Folder());
  EXPECT_EQ(fs().ReadLink(Link()).value(), "/opt/runner/kelvara-runner");
  EXPECT_EQ(fs().Stat(Folder())->mode & 0777, 0755u);

  // A correct link is left alone: nothing is removed, linked or renamed.
  platform::FaultInjectingFileSystem watched(fs());
  ASSERT_TRUE(InstallKelvaraCommand("/opt/runner/kelvara-runner", System(&watched)).has_value());
  for (const auto& [op, path] : watched.Calls()) {
    EXPECT_TRUE(op == FsOp::kMkdirAll || op == FsOp::kReadLink) << path;
  }
  // Lstat looks at the link itself. Stat would follow it to an executable that need not exist
  // here, and would report a leftover link as missing.
  EXPECT_FALSE(fs().Lstat(Link() + ".4242").has_value());
}

TEST_F(CommandInstallTest, ReplacesWhatIsThere) {
  struct Case {
    std::string name;
    std::function<void(const std::string& link)> plant;
  };
  // The first two cases occupy the final name, the third the temporary one. Creating a symbolic
  // link fails on an existing name, so the install has to clear "kelvara.4242" before it can link.
  const Case cases[] = {
      {"link elsewhere", [this](const std::string& link) { ASSERT_TRUE(fs().Symlink("/old/runner", link)); }},
      {"plain file", [this](const std::string& link) { ASSERT_TRUE(fs().WriteFile(link, "x", 0644)); }},
      {"leftover temporary link",
       [this](const std::string& link) { ASSERT_TRUE(fs().Symlink("/stale", link + ".4242")); }},
  };
  for (const auto& c : cases) {
    // The previous case left a correct link in place, and planting over it would fail because the
    // name is taken.
    ASSERT_TRUE(fs().RemoveAll(cache_.path() + "/kelvara"));
    ASSERT_TRUE(fs().MkdirAll(Folder(), 0755));
    c.plant(Link());
    ASSERT_TRUE(InstallKelvaraCommand("/opt/runner/kelvara-runner", System()).has_value()) << c.name;
    EXPECT_EQ(fs().ReadLink(Link()).value_or(""), "/opt/runner/kelvara-runner") << c.name;
    EXPECT_FALSE(fs().Lstat(Link() + ".4242").has_value()) << c.name;
  }
}

TEST_F(CommandInstallTest, Failures) {
  platform::FaultInjectingFileSystem faulty(fs());
  // One wrapper serves the whole test. Each fault is spent by the install that follows it, so the
  // next install gets past that step and meets only its own fault.
  faulty.FailOnce(FsOp::kSymlink, EPERM);
  auto linked = InstallKelvaraCommand("/x", System(&faulty));
  ASSERT_FALSE(linked.has_value());
  EXPECT_TRUE(linked.error().Text().starts_with("acpexec: link the kelvara command: symlink"))
      << linked.error().Text();

  faulty.FailOnce(FsOp::kRename, EACCES);
  auto renamed = InstallKelvaraCommand("/x", System(&faulty));
  ASSERT_FALSE(renamed.has_value());
  EXPECT_TRUE(renamed.error().Text().starts_with("acpexec: install the kelvara command: rename"))
      << renamed.error().Text();
  // The symlink had succeeded before the rename failed, so the temporary link existed and the
  // install had to remove it on its way out.
  EXPECT_FALSE(fs().Lstat(Link() + ".4242").has_value());

  faulty.FailOnce(FsOp::kMkdirAll, EACCES);
  EXPECT_TRUE(InstallKelvaraCommand("/x", System(&faulty))
                  .error()
                  .Text()
                  .starts_with("acpexec: create the kelvara command folder: "));

  // A cache folder of nothing but spaces counts as none. There is no underlying error to append,
  // so the message ends right after the colon and space.
  auto blank = System();
  blank.cache_dir = []() -> base::Result<std::string> { return std::string("  "); };
  EXPECT_EQ(InstallKelvaraCommand("/x", blank).error().Text(),
            "acpexec: no cache folder for the kelvara command: ");
  blank.cache_dir = []() -> base::Result<std::string> { return base::Unexpected("no $HOME"); };
  EXPECT_EQ(InstallKelvaraCommand("/x", blank).error().Text(),
            "acpexec: no cache folder for the kelvara command: no $HOME");
}

remotemcp::CataloguePtr NativeCatalogue(std::string_view tools_json) {
  auto tools = base::Decode<runnerproto::KelvaraTools>(tools_json).value();
  // The digest is computed from the decoded tools, which spares the JSON fixtures from carrying
  // one. Only the available state gets it.
  if (tools.state == "available") tools.catalogue_digest = runnerproto::DigestKelvaraTools(tools).value();
  return remotemcp::NewNativeCatalogue(std::nullopt, tools).value();
}

TEST_F(CommandInstallTest, ChatEnvironment) {
  auto capture = std::make_shared<logging::logtest::CapturingHandler>();
  logging::Logger logger(capture);
  EXPECT_TRUE(ChatCommandEnvironment(logger, "chat-1", nullptr, System()).variables.empty());

  struct Case {
    std::string_view tools;
    bool kelvara_tools;
  };
  // The flag is true only for available tools with at least one definition. The variable and the
  // folder are expected in all three cases, since the command routes do not depend on there being
  // tools.
  const Case cases[] = {
      {R"({"state":"available","definitions":[{"name":"post","inputSchema":{}}]})", true},
      {R"({"state":"available","definitions":[]})", false},
      {R"({"state":"unavailable","reason":"off"})", false},
  };
  for (const auto& c : cases) {
    auto bridge = remotemcp::Bridge::New(NativeCatalogue(c.tools)).value();
    auto env = ChatCommandEnvironment(logger, "chat-1", bridge.get(), System());
    ASSERT_EQ(env.variables.size(), 1u) << c.tools;
    EXPECT_EQ(env.variables[0], "KELVARA_TOOLS_URL=" + bridge->BaseURL() + bridge->Prefix() + "cli");
    EXPECT_EQ(env.path, std::vector<std::string>{Folder()});
    EXPECT_EQ(env.kelvara_tools, c.kelvara_tools) << c.tools;
  }
  // This also covers the call without a bridge above: having none is a normal state and logs
  // nothing.
  EXPECT_TRUE(capture->Records().empty());

  auto bridge = remotemcp::Bridge::New(NativeCatalogue(cases[0].tools)).value();
  platform::FaultInjectingFileSystem faulty(fs());
  // The cases above left a correct link, which an install keeps without calling Symlink. Unless it
  // is removed, the injected fault would never fire.
  ASSERT_TRUE(fs().RemoveAll(cache_.path() + "/kelvara"));
  faulty.FailOnce(FsOp::kSymlink, EPERM);
  auto env = ChatCommandEnvironment(logger, "chat-9", bridge.get(), System(&faulty));
  EXPECT_TRUE(env.variables.empty());
  EXPECT_TRUE(env.path.empty());
  EXPECT_FALSE(env.kelvara_tools);
  auto records = capture->Records();
  // The capture was empty before this call, so the single record belongs to chat-9.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::kWarn);
  EXPECT_EQ(records[0].message, "the kelvara command is unavailable to this chat's agent");
  ASSERT_EQ(records[0].attrs.size(), 3u);
  EXPECT_EQ(records[0].attrs[0].key, "event");
  EXPECT_EQ(records[0].attrs[1].key, "chat_id");
  EXPECT_EQ(records[0].attrs[2].key, "error");
}

}  // namespace
}  // namespace kelvara::acpexec
