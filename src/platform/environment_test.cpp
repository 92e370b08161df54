/*
 * Checks environment lookup, per-user folders, executable search and process facts against literal
 * expected values. The folder and search tests pass their variables or path list in as arguments,
 * so the outcome does not depend on the machine's own settings. The search test also builds a real
 * tree in a temporary folder, because permission bits and file types decide its results. Errors
 * are compared by full text, so a changed message fails here.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/process.h"
#include "platform/user_dirs.h"
#include "platform/test_util.h"

namespace kelvara::platform {
namespace {

using Entries = std::vector<std::string>;

TEST(EnvironmentTest, FollowsGoSemantics) {
  // The first of two equal names wins and the later one disappears from List(). "C=x=y" splits at
  // its first "=", giving "x=y". "junk" has no "=", so no lookup finds it, yet List() keeps it.
  Environment env(Entries{"A=1", "B=", "A=shadowed", "junk", "C=x=y"});
  EXPECT_EQ(env.Get("A"), "1");
  EXPECT_EQ(env.Lookup("B"), std::optional<std::string>(""));
  EXPECT_EQ(env.Lookup("Z"), std::nullopt);
  EXPECT_EQ(env.Get("C"), "x=y");
  EXPECT_EQ(env.Lookup("junk"), std::nullopt);
  EXPECT_EQ(env.Lookup(""), std::nullopt);
  EXPECT_EQ(env.List(), (Entries{"A=1", "B=", "junk", "C=x=y"}));

  ASSERT_TRUE(env.Set("A", "2"));  // replaced in place
  ASSERT_TRUE(env.Set("D", "4"));  // appended
  env.Unset("B");
  // Removing a name that is not there changes nothing.
  env.Unset("never");
  EXPECT_EQ(env.List(), (Entries{"A=2", "junk", "C=x=y", "D=4"}));
  ASSERT_TRUE(env.Set("B", "back"));
  // A name that was unset loses its old slot: B once stood second and now comes last.
  EXPECT_EQ(env.List().back(), "B=back");
}

TEST(EnvironmentTest, SetRefusesInvalidNamesAndValues) {
  Environment env;
  // The explicit length 3 keeps the NUL inside the view. Built from a plain C string, "A\0B" would
  // end at "A" and be a valid name.
  for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"", "x"},
                             {"A=B", "x"},
                             {std::string_view("A\0B", 3), "x"},
                             {"A", std::string_view("x\0y", 3)}}) {
    base::Status s = env.Set(name, value);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), "setenv: invalid argument");
  }
  EXPECT_TRUE(env.List().empty());
}

TEST(EnvironmentTest, ConcurrentSetAndListAreSafe) {
  Environment env;
  std::thread writer([&] {
    // i % 10 yields only K0 to K9, so a List() taken at any moment holds between 0 and 10 entries.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(env.Set("K" + std::to_string(i % 10), "v"));
  });
  // EXPECT rather than ASSERT: an early return here would destroy a joinable thread, which
  // terminates the program.
  for (int i = 0; i < 1000; ++i) EXPECT_LE(env.List().size(), 10u);
  writer.join();
}

TEST(EnvironmentTest, ProcessEnvironmentIsTheStartSnapshot) {
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(ProcessEnvironment().Get("PATH"), path);
}

TEST(UserDirsTest, FollowGo) {
  struct Case {
    Entries env;
    std::string home, config, cache;  // "!" prefix: the error text
  };
  // A set XDG variable wins even without HOME, an empty variable counts as unset, and a relative
  // value is an error instead of falling back to HOME.
  const Case cases[] = {
      {{"HOME=/h"}, "/h", "/h/.config", "/h/.cache"},
      {{"HOME=/h", "XDG_CONFIG_HOME=/c", "XDG_CACHE_HOME=/k"}, "/h", "/c", "/k"},
      {{"XDG_CONFIG_HOME=/c"}, "!$HOME is not defined", "/c",
       "!neither $XDG_CACHE_HOME nor $HOME are defined"},
      {{"HOME=", "XDG_CONFIG_HOME="}, "!$HOME is not defined",
       "!neither $XDG_CONFIG_HOME nor $HOME are defined",
       "!neither $XDG_CACHE_HOME nor $HOME are defined"},
      {{"HOME=/h", "XDG_CONFIG_HOME=rel", "XDG_CACHE_HOME=./k"}, "/h",
       "!path in $XDG_CONFIG_HOME is relative", "!path in $XDG_CACHE_HOME is relative"},
  };
  auto text = [](const base::Result<std::string>& r) {
    return r ? *r : "!" + r.error().Text();
  };
  for (const Case& c : cases) {
    Environment env(c.env);
    EXPECT_EQ(text(UserHomeDir(env)), c.home);
    EXPECT_EQ(text(UserConfigDir(env)), c.config);
    EXPECT_EQ(text(UserCacheDir(env)), c.cache);
  }
}

TEST(LookPathTest, SearchesOnlyAbsoluteElements) {
  TempFolder dir;
  FileSystem& fs = DefaultFileSystem();
  ASSERT_TRUE(fs.MkdirAll(dir / "bin", 0755));
  ASSERT_TRUE(fs.MkdirAll(dir / "other", 0755));
  ASSERT_TRUE(fs.WriteFile(dir / "bin/tool", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(fs.WriteFile(dir / "other/tool", "#!/bin/sh\n", 0755));
  // Two near misses: "plain" has no execute bit, and "folder" has one but is a directory.
  ASSERT_TRUE(fs.WriteFile(dir / "bin/plain", "", 0644));
  ASSERT_TRUE(fs.MkdirAll(dir / "bin/folder", 0755));

  EXPECT_EQ(LookPathIn("tool", dir / "bin" + ":" + dir / "other"), dir / "bin/tool");
  // The empty element and the relative "bin" are skipped, and the trailing slash of "other/" is
  // not doubled in the result.
  EXPECT_EQ(LookPathIn("tool", ":bin:" + dir / "other/"), dir / "other/tool");
  EXPECT_EQ(LookPathIn(dir / "bin/tool", ""), dir / "bin/tool");

  struct Case {
    std::string name, path_list, text;
  };
  // A bare name gets the same "not found" text whatever ruled out the candidates. A name with a
  // slash ignores the list and reports its own cause.
  const Case cases[] = {
      {"tool", "", "exec: \"tool\": executable file not found in $PATH"},
      {"tool", ".:bin", "exec: \"tool\": executable file not found in $PATH"},
      {"plain", dir / "bin", "exec: \"plain\": executable file not found in $PATH"},
      {"folder", dir / "bin", "exec: \"folder\": executable file not found in $PATH"},
      {"./nope", "/bin", "exec: \"./nope\": stat ./nope: no such file or directory"},
      {dir / "bin/folder", "", "exec: \"" + dir / "bin/folder" + "\": is a directory"},
  };
  for (const Case& c : cases) {
    auto got = LookPathIn(c.name, c.path_list);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.text);
  }
  EXPECT_TRUE(base::Is(LookPathIn("tool", "").error(), ErrExecNotFound()));
  const base::Error err = LookPathIn("tool", "").error();
  ASSERT_NE(base::As<ExecError>(err), nullptr);
  EXPECT_EQ(base::As<ExecError>(err)->name, "tool");
}

TEST(ProcessInfoTest, ExecutableAndHostName) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  // Tied to the name of the test binary, so renaming that target breaks this check.
  EXPECT_TRUE(exe->ends_with("/platform_environment_test")) << *exe;
  auto host = Hostname();
  ASSERT_TRUE(host.has_value());
  EXPECT_FALSE(host->empty());
  EXPECT_GT(ProcessID(), 0);
}

}  // namespace
}  // namespace kelvara::platform
