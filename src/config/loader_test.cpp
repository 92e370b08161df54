/*
 * Tests the choice of candidates, the layering of file and overlay, and the exact error texts
 * against real files. The fixture moves HOME and the working folder into a temporary tree, so a
 * test places a candidate by writing into work_ or home_ and then calls Loader().Load().
 * Environment variables and the working folder belong to the whole process, so these tests must
 * not run side by side in one process. The places beside the test binary and under /etc are not
 * redirected; tests that expect the defaults from no file need them to be empty.
 */
#include "config/loader.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/filepath.h"
#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/test_util.h"
#include "platform/user_dirs.h"

namespace kelvara::config {
namespace {

using platform::ScopedVariable;

using platform::DefaultFileSystem;

// Each test runs with a temporary home folder and a temporary working
// folder, KELVARA_ENV unset.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = DefaultFileSystem().MkdirTemp("", "kelvara-config-*");
    ASSERT_TRUE(root) << root.error().Text();
    root_ = *root;
    home_ = root_ + "/home";
    work_ = root_ + "/work";
    ASSERT_TRUE(DefaultFileSystem().MkdirAll(home_ + "/.kelvara", 0700));
    ASSERT_TRUE(DefaultFileSystem().Mkdir(work_, 0700));
    // Set here and not at its declaration, since the folder's name is known only once MkdirTemp
    // has made it.
    home_var_.emplace("HOME", home_);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(work_);
  }
  void TearDown() override {
    // Leaves the temporary working folder before it is deleted, so the process is not left
    // standing in a folder that is gone.
    std::filesystem::current_path(old_cwd_);
    (void)DefaultFileSystem().RemoveAll(root_);
  }

  void Write(const std::string& path, std::string_view text) {
    ASSERT_TRUE(DefaultFileSystem().WriteFile(path, text, 0600)) << path;
  }
  std::string HomeFile() const { return home_ + "/.kelvara/kelvara-server.yaml"; }

  // A loader fixes its candidates when it is made, so each call makes a new one; a test must set
  // KELVARA_ENV and HOME before calling this.
  ConfigLoader Loader() const { return NewSystemConfigLoader(); }

  ScopedVariable env_var_{"KELVARA_ENV", std::nullopt};
  std::optional<ScopedVariable> home_var_;
  std::string root_, home_, work_;
  std::filesystem::path old_cwd_;
};

// Compares the paths only, so none of the files has to exist. The rows show that blanks around the
// environment's name are ignored, that the unknown name staging falls back to the production
// folder, and that an empty HOME drops the second candidate and leaves three.
TEST_F(LoaderTest, SearchPaths) {
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe);
  const std::string beside_exe = base::filepath::Dir(*exe) + "/kelvara-server.yaml";
  const std::string etc = "/etc/kelvara/kelvara-server.yaml";
  struct Case {
    std::optional<std::string_view> env;
    std::string home;
    std::vector<std::string> want;
  } cases[] = {
      {std::nullopt, home_,
       {"./kelvara-server.yaml", HomeFile(), beside_exe, etc}},
      {" test ", home_,
       {"./kelvara-server.yaml", home_ + "/.kelvara-test/kelvara-server.yaml", beside_exe,
        etc}},
      {"development", home_,
       {"./kelvara-server.yaml", home_ + "/.kelvara-dev/kelvara-server.yaml", beside_exe,
        etc}},
      {"staging", home_, {"./kelvara-server.yaml", HomeFile(), beside_exe, etc}},
      {"test", "", {"./kelvara-server.yaml", beside_exe, etc}},
  };
  for (const Case& c : cases) {
    // Both variables are set before the loader is made, and hide the fixture's values for this
    // round only.
    ScopedVariable env("KELVARA_ENV", c.env);
    ScopedVariable home("HOME", c.home);
    EXPECT_EQ(NewSystemConfigLoader().SearchPaths(), c.want) << c.env.value_or("<unset>");
  }
}

TEST_F(LoaderTest, OverlayPaths) {
  EXPECT_EQ(OverlayPath("./kelvara-server.yaml"), "./kelvara-server.local.yaml");
  EXPECT_EQ(OverlayPath("  /etc/x.yaml \n"), "/etc/x.local.yaml");
  EXPECT_EQ(OverlayPath("/etc/x.yml"), std::nullopt);
}

TEST_F(LoaderTest, NoFileGivesTheDefaults) {
  base::Result<SystemConfig> got = Loader().Load();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->acp.idle_timeout, 600);
  EXPECT_EQ(got->version, 1);
}

// The second half has only an overlay in the test environment's folder. The production file with 5
// is still there, so getting 6 shows that KELVARA_ENV swaps the candidate and does not add one.
TEST_F(LoaderTest, EnvironmentFile) {
  Write(HomeFile(), "acp:\n  initialize_timeout: 5\n");
  base::Result<SystemConfig> got = Loader().Load();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->acp.initialize_timeout, 5);

  ASSERT_TRUE(DefaultFileSystem().Mkdir(home_ + "/.kelvara-test", 0700));
  Write(home_ + "/.kelvara-test/kelvara-server.local.yaml", "acp:\n  initialize_timeout: 6\n");
  ScopedVariable env("KELVARA_ENV", "test");
  got = Loader().Load();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->acp.initialize_timeout, 6);
}

// The file in the home folder has version 2, which validation refuses, so success alone shows that
// it was not used. The empty file stops the search and leaves the default of 60.
TEST_F(LoaderTest, EmptyWorkingFolderFileIsChosen) {
  Write(work_ + "/kelvara-server.yaml", "");
  Write(HomeFile(), "version: 2\n");
  base::Result<SystemConfig> got = Loader().Load();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->acp.initialize_timeout, 60);
}

// The 30 is the default, not the 9 of the home file: candidates are never merged with each other,
// only a file with its own overlay.
TEST_F(LoaderTest, OverlayAloneIsChosen) {
  Write(work_ + "/kelvara-server.local.yaml", "acp:\n  initialize_timeout: 7\n");
  Write(HomeFile(), "acp:\n  capability_request_timeout: 9\n");
  base::Result<SystemConfig> got = Loader().Load();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->acp.initialize_timeout, 7);
  EXPECT_EQ(got->acp.capability_request_timeout, 30);
}

// A folder under the file's name counts as unreadable, so the search goes on. A FIFO or a device
// there is an error instead, as the next test shows.
TEST_F(LoaderTest, UnreadableCandidateIsPassedOver) {
  ASSERT_TRUE(DefaultFileSystem().Mkdir(work_ + "/kelvara-server.yaml", 0700));
  Write(HomeFile(), "acp:\n  initialize_timeout: 5\n");
  base::Result<SystemConfig> got = Loader().Load();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->acp.initialize_timeout, 5);
}

// The working folder may be a served project: what it names must neither
// hang the start nor fill memory, and makes the file invalid.
TEST_F(LoaderTest, OnlyRegularFilesOfAtMostOneMiBAreRead) {
  // A valid later candidate: if a bad file were merely passed over, Load would succeed with 5 and
  // the cases below would fail.
  Write(HomeFile(), "acp:\n  initialize_timeout: 5\n");
  const std::string file = work_ + "/kelvara-server.yaml";
  const std::string overlay = work_ + "/kelvara-server.local.yaml";
  // Runs the mkfifo program, found on a fixed path whatever PATH holds, and waits for it, so the
  // FIFO exists before Load looks. A failed ASSERT leaves only this lambda, not the test.
  auto mkfifo = [](const std::string& path) {
    auto exe = platform::LookPathIn("mkfifo", "/usr/bin:/bin");
    ASSERT_TRUE(exe) << exe.error().Text();
    platform::SpawnOptions options;
    options.path = *exe;
    options.argv = {"mkfifo", path};
    auto child = platform::Process::Spawn(options);
    ASSERT_TRUE(child) << child.error().Text();
    auto status = (*child)->Wait(base::Context::Background());
    ASSERT_TRUE(status && status->Success());
  };
  // The FIFO cases would hang rather than fail if the open waited for a writer. The oversized text
  // has 2 + 1048576 + 1 = 1048579 bytes, three over the limit.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string want;
  } cases[] = {
      {"a FIFO", [&] { mkfifo(file); }, "invalid config at ./kelvara-server.yaml: not a regular file"},
      {"a link to a device", [&] { ASSERT_TRUE(DefaultFileSystem().Symlink("/dev/zero", file)); },
       "invalid config at ./kelvara-server.yaml: not a regular file"},
      {"an overlay FIFO", [&] { mkfifo(overlay); },
       "invalid config at ./kelvara-server.local.yaml: not a regular file"},
      {"over 1 MiB", [&] { Write(file, "# " + std::string(1 << 20, 'x') + "\n"); },
       "invalid config at ./kelvara-server.yaml: larger than 1 MiB"},
  };
  // Both files are removed at the end of each round, so a case meets only what its own make
  // created.
  for (const Case& c : cases) {
    c.make();
    base::Result<SystemConfig> got = Loader().Load();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
    (void)DefaultFileSystem().Remove(file);
    (void)DefaultFileSystem().Remove(overlay);
  }
  // Exactly 1 MiB is still read.
  Write(file, "#" + std::string((1 << 20) - 2, 'x') + "\n");
  // The text is one comment line of 1 + 1048574 + 1 = 1048576 bytes, which decodes to no settings
  // at all; the time-out then comes from the defaults and not from the home file.
  base::Result<SystemConfig> got = Loader().Load();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_NE(got->acp.initialize_timeout, 5) << "the working folder's file was chosen";
}

// Each row writes a file and an overlay and checks the merged record. Together they show where a
// written zero counts as a value and where it gives way to the default.
TEST_F(LoaderTest, LayersAndExplicitValues) {
  struct Case {
    const char* name;
    std::string file, overlay;
    std::function<void(const SystemConfig&)> check;
  } cases[] = {
      {"overlay turns the reaper off", "acp:\n  idle_timeout: 300\n  initialize_timeout: 0\n",
       "acp:\n  idle_timeout: 0\n",
       [](const SystemConfig& c) {
         // The two zeros end differently: the idle time-out is among the explicit values that
         // Restore puts back, while the initialize time-out is not and takes its default of 60.
         EXPECT_EQ(c.acp.idle_timeout, 0);
         EXPECT_EQ(c.acp.initialize_timeout, 60);
       }},
      {"file value kept where the overlay is silent", "acp:\n  idle_timeout: 300\n",
       "acp:\n  prompt_idle_timeout: 5\n",
       [](const SystemConfig& c) {
         // The overlay changes only the keys it names, so the 300 from the file survives beside
         // the 5 from the overlay.
         EXPECT_EQ(c.acp.idle_timeout, 300);
         EXPECT_EQ(c.acp.prompt_idle_timeout, 5);
       }},
      {"explicit false and zero rate survive",
       "latency_diagnostics:\n  enabled: false\n  sentry_sample_rate: 0\n", "",
       [](const SystemConfig& c) {
         // Without ExplicitValues, these could not be told from omitted keys, whose defaults are
         // true and 0.01 as the next row shows.
         EXPECT_FALSE(c.latency_diagnostics.enabled);
         EXPECT_EQ(c.latency_diagnostics.sentry_sample_rate, 0);
       }},
      {"omitted values take their defaults", "latency_diagnostics: {}\n", "",
       [](const SystemConfig& c) {
         EXPECT_TRUE(c.latency_diagnostics.enabled);
         EXPECT_EQ(c.latency_diagnostics.sentry_sample_rate, 0.01);
         EXPECT_EQ(c.latency_diagnostics.max_spans, 2000);
         EXPECT_EQ(c.acp.permission_request_timeout, 0);
       }},
      {"zero event buffer takes its default", "acp:\n  event_buffer_size: 0\n", "",
       [](const SystemConfig& c) { EXPECT_EQ(c.acp.event_buffer_size, 2048); }},
      {"no version passes", "http:\n  read_timeout: 1\n", "",
       [](const SystemConfig& c) { EXPECT_EQ(c.version, 1); }},
      {"unset variable in braces becomes empty",
       "auth_session:\n  browser_cookie_name: ${KELVARA_CONFIG_TEST_UNSET}\n", "",
       [](const SystemConfig& c) {
         // The unset variable expands to nothing, the key is left without a value, and the default
         // name is used.
         EXPECT_EQ(c.auth_session.browser_cookie_name, "kelvara_refresh");
       }},
      {"variables are expanded before parsing",
       "acp:\n  idle_timeout: $KELVARA_CONFIG_TEST_IDLE\n  ${KELVARA_CONFIG_TEST_KEY}: 9\n", "",
       [](const SystemConfig& c) {
         // After expansion the text reads "idle_timeout: 42" and "prompt_timeout: 9"; the second
         // variable supplied the key itself.
         EXPECT_EQ(c.acp.idle_timeout, 42);
         EXPECT_EQ(c.acp.prompt_timeout, 9);
       }},
  };
  ScopedVariable idle("KELVARA_CONFIG_TEST_IDLE", "42");
  ScopedVariable key("KELVARA_CONFIG_TEST_KEY", "prompt_timeout");
  ScopedVariable unset("KELVARA_CONFIG_TEST_UNSET", std::nullopt);
  for (const Case& c : cases) {
    // Both files are written in every round, with an empty text where a row has none, so nothing
    // is left over from the row before.
    Write(work_ + "/kelvara-server.yaml", c.file);
    Write(work_ + "/kelvara-server.local.yaml", c.overlay);
    base::Result<SystemConfig> got = Loader().Load();
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    SCOPED_TRACE(c.name);
    c.check(*got);
  }
}

// Compares whole messages. Validation goes by its own order, not the file's: the bad http value is
// reported although the bad acp value is written above it. A validation error names the candidate
// even when the overlay holds the bad value, while a decoding error names the layer itself. The
// event buffer row uses -5 because 0 would take the default and pass.
TEST_F(LoaderTest, Failures) {
  const std::string at = "invalid config at ./kelvara-server.yaml: ";
  struct Case {
    const char* name;
    std::string file, overlay, want;
  } cases[] = {
      {"max spans", "latency_diagnostics:\n  max_spans: 50\n", "",
       at + "latency_diagnostics.max_spans must be between 100 and 10000, got 50"},
      {"max age", "latency_diagnostics:\n  max_age_seconds: 3601\n", "",
       at + "latency_diagnostics.max_age_seconds must be between 60 and 3600, got 3601"},
      {"sample rate", "latency_diagnostics:\n  sentry_sample_rate: 1.5\n", "",
       at + "latency_diagnostics.sentry_sample_rate must be between 0 and 1, got 1.5"},
      {"sample rate NaN", "latency_diagnostics:\n  sentry_sample_rate: .nan\n", "",
       at + "latency_diagnostics.sentry_sample_rate must be between 0 and 1, got NaN"},
      {"streaming key", "streaming:\n  turn_subscriber_buffer: -1\n", "",
       at + "streaming.turn_subscriber_buffer must be >= 0, got -1"},
      {"version", "version: 2\n", "", at + "unsupported config version: 2"},
      {"first failure in order", "acp:\n  debug_buffer_size: -2\nhttp:\n  idle_timeout: -1\n",
       "", at + "http.idle_timeout must be >= 0, got -1"},
      {"event buffer", "acp:\n  event_buffer_size: -5\n", "",
       at + "acp.event_buffer_size must be > 0, got -5"},
      {"validation names the chosen path", "", "acp:\n  debug_buffer_max_bytes: -1\n",
       at + "acp.debug_buffer_max_bytes must be >= 0, got -1"},
      {"decoding names the layer", "version: 1\n", "latency_diagnostics:\n  enabled: sure\n",
       "invalid config at ./kelvara-server.local.yaml: yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!str `sure` into bool"},
  };
  for (const Case& c : cases) {
    Write(work_ + "/kelvara-server.yaml", c.file);
    Write(work_ + "/kelvara-server.local.yaml", c.overlay);
    base::Result<SystemConfig> got = Loader().Load();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
}

// Pins a selection of default values, so changing one of them on purpose means changing it here
// too.
TEST_F(LoaderTest, DefaultsAreFreshRecords) {
  ConfigLoader loader = Loader();
  SystemConfig first = loader.Defaults();
  EXPECT_EQ(first.version, 1);
  EXPECT_EQ(first.http.read_timeout, 30);
  EXPECT_EQ(first.http.idle_timeout, 120);
  EXPECT_EQ(first.acp.session_startup_idle_timeout, 120);
  EXPECT_EQ(first.acp.terminal_output_max_bytes, 1048576);
  EXPECT_EQ(first.acp.debug_buffer_max_bytes, 52428800);
  EXPECT_EQ(first.acp.jsonrpc.incoming_buffer, 1000);
  EXPECT_EQ(first.acp.jsonrpc.error_buffer, 10);
  EXPECT_EQ(first.streaming.jsonrpc_error_buffer, 100000);
  EXPECT_EQ(first.mcp.max_file_size, 10485760);
  EXPECT_EQ(first.mcp.tool_request_timeout, 300);
  EXPECT_EQ(first.external_api.models_dev_timeout, 10);
  EXPECT_EQ(first.auth_session.browser_cookie_max_age, 315360000);
  EXPECT_EQ(first.latency_diagnostics.max_age_seconds, 1200);
  EXPECT_EQ(first.permissions.request_timeout, 0);
  EXPECT_EQ(first.source_control.github.client_id, "");
  // Changes the caller's record, then asks again: the 600 shows that Defaults hands out a separate
  // record each time.
  first.acp.idle_timeout = 1;
  EXPECT_EQ(loader.Defaults().acp.idle_timeout, 600);
}

}  // namespace
}  // namespace kelvara::config
