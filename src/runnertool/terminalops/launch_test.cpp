#include "runnertool/terminalops/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace kelvara::terminalops {
namespace {

using ::testing::ElementsAre;

TEST(DefaultShellTest, FollowsEachPlatformsRules) {
  struct Case {
    std::string name;
    std::string goos;
    std::map<std::string, std::string> env;
    // What the login shell helper returns; an empty text plays the part of an unknown shell.
    std::string login;
    std::vector<std::string> on_path;  // names the lookup finds, as "/found/<name>"
    std::vector<std::string> existing;  // paths the stat finds
    std::string want;
  };
  // Several cases also offer a later source, so that they prove the order: the first has a login
  // shell and bash available, yet SHELL wins. The WINDIR case has cmd.exe on the path, but the
  // file under E:\Win is found first, its trailing backslash removed before joining.
  const std::vector<Case> cases = {
      {"SHELL", "linux", {{"SHELL", " /bin/zsh "}}, "/bin/fish", {"bash"}, {}, "/bin/zsh"},
      {"nologin SHELL falls to the login shell", "linux", {{"SHELL", "/usr/sbin/nologin"}}, "/bin/fish", {}, {},
       "/bin/fish"},
      {"a false login shell falls to bash", "linux", {{"SHELL", ""}}, "/bin/false", {"bash"}, {}, "/found/bash"},
      {"nothing left but sh", "linux", {}, "", {}, {}, "/bin/sh"},
      {"a drive-absolute COMSPEC unchecked", "windows", {{"COMSPEC", "D:\\tools\\cmd.exe"}}, "", {}, {},
       "D:\\tools\\cmd.exe"},
      {"a UNC COMSPEC", "windows", {{"COMSPEC", "\\\\host\\share\\cmd.exe"}}, "", {}, {},
       "\\\\host\\share\\cmd.exe"},
      {"a bare COMSPEC is looked up", "windows", {{"COMSPEC", "pwsh.exe"}}, "", {"pwsh.exe"}, {}, "/found/pwsh.exe"},
      {"SystemRoot without cmd.exe tries WINDIR", "windows", {{"SystemRoot", "C:\\Empty"}, {"WINDIR", "E:\\Win\\"}},
       "", {"cmd.exe"}, {"E:\\Win\\System32\\cmd.exe"}, "E:\\Win\\System32\\cmd.exe"},
      {"cmd.exe on the path", "windows", {}, "", {"cmd.exe"}, {}, "/found/cmd.exe"},
      {"the fixed fallback", "windows", {}, "", {}, {}, "C:\\Windows\\System32\\cmd.exe"},
  };
  for (const Case& c : cases) {
    // An unset variable reads as an empty text, which the shell rules treat like a blank one.
    auto getenv = [&](std::string_view name) {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::string() : it->second;
    };
    LookFunc look = [&](std::string_view name) -> base::Result<std::string> {
      for (const auto& n : c.on_path) {
        // The "/found/" prefix shows that a result came from the lookup and was not copied from a
        // variable.
        if (n == name) return "/found/" + n;
      }
      return base::Unexpected("not found");
    };
    StatFunc stat = [&](std::string_view path) -> base::Status {
      for (const auto& p : c.existing) {
        // Paths are compared exactly, so a candidate joined with a doubled backslash would not be
        // found.
        if (p == path) return base::Ok();
      }
      return base::Unexpected("missing");
    };
    EXPECT_EQ(GetDefaultShellForPlatform(c.goos, getenv, [&] { return c.login; }, look, stat), c.want) << c.name;
  }
  // Absent helpers are skipped.
  EXPECT_EQ(GetDefaultShellForPlatform("linux", [](std::string_view) { return ""; }, nullptr, nullptr, nullptr),
            "/bin/sh");
}

TEST(ShellArgsTest, LoginShellExceptPlainShAndWindows) {
  EXPECT_THAT(TerminalShellArgs("linux", "/bin/bash"), ElementsAre("-l"));
  // Shows that the exception is for the exact path "/bin/sh", not for each program named sh.
  EXPECT_THAT(TerminalShellArgs("linux", "/usr/bin/sh"), ElementsAre("-l"));
  EXPECT_TRUE(TerminalShellArgs("linux", "/bin/sh").empty());
  EXPECT_TRUE(TerminalShellArgs("windows", "C:\\Windows\\System32\\cmd.exe").empty());
  EXPECT_FALSE(AcceptsSessions(" "));
  EXPECT_FALSE(AcceptsSessions("/sbin/nologin"));
  // Guards against matching "false" as a mere prefix of the last element.
  EXPECT_TRUE(AcceptsSessions("/bin/falsehood"));
}

TEST(LoginShellTest, ReadsTheUsersPasswdLine) {
  // Four lines carry id 1000: the first has four fields and the second eight, so both are skipped.
  // The third has seven and wins, its carriage return removed, and the last would match too but
  // comes later.
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/bash\n"
      "short:x:1000:1000\n"
      "extra:x:1000:1000:a:b:c:d\n"
      "me:x:1000:1000:Me,,,:/home/me:/usr/bin/zsh\r\n"
      "later:x:1000:1000::/home/l:/bin/sh\n";
  EXPECT_EQ(LoginShellFromPasswd(passwd, 1000), "/usr/bin/zsh");
  EXPECT_EQ(LoginShellFromPasswd(passwd, 0), "/bin/bash");
  EXPECT_EQ(LoginShellFromPasswd(passwd, 4242), "");
  // The 70000-byte line is over the 65536 limit and stops the search, so user 7 is not found on
  // the line after it.
  const std::string huge = std::string(70000, 'x') + "\n" + "me:x:7:7::/h:/bin/ksh\n";
  EXPECT_EQ(LoginShellFromPasswd(huge, 7), "");
  // A long line below the limit is merely skipped, and the last line is read although no newline
  // ends it.
  EXPECT_EQ(LoginShellFromPasswd(std::string(1000, 'y') + "\nme:x:7:7::/h:/bin/ksh", 7), "/bin/ksh");
}

TEST(TerminalEnvTest, BuildsTheSixSteps) {
  struct Case {
    std::string name;
    std::string goos;
    std::vector<std::string> base;
    std::map<std::string, std::string> request;
    std::string chat;
    std::vector<std::string> want;
  };
  // The replaced names show where a later value lands: TERM=dumb stays in second place, where the
  // base had TERM=x, and LANG=C.UTF-8 takes the place of the empty LANG. "Home" and "HOME" differ
  // in case and remain two variables. The runner token and runner id appear in no expected list,
  // whether they came from the base or from the request.
  const std::vector<Case> cases = {
      {"linux",
       "linux",
       {"PATH=/bin", "KELVARA_RUNNER_TOKEN=t"},
       {},
       "c",
       {"PATH=/bin", "TERM=xterm-256color", "COLORTERM=truecolor", "SHELL=/bin/bash", "LANG=C.UTF-8",
        "KELVARA_TERMINAL=1", "KELVARA_WORKSPACE_ID=w", "KELVARA_CHAT_ID=c"}},
      {"darwin's locale", "darwin", {}, {}, "", {"TERM=xterm-256color", "COLORTERM=truecolor", "SHELL=/bin/bash",
        "LANG=en_US.UTF-8", "KELVARA_TERMINAL=1", "KELVARA_WORKSPACE_ID=w"}},
      {"a locale already set", "linux", {"LC_ALL=de_DE.UTF-8"}, {}, "", {"LC_ALL=de_DE.UTF-8", "TERM=xterm-256color",
        "COLORTERM=truecolor", "SHELL=/bin/bash", "KELVARA_TERMINAL=1", "KELVARA_WORKSPACE_ID=w"}},
      {"an empty locale is none", "linux", {"LANG="}, {{"LC_CTYPE", ""}}, "", {"LANG=C.UTF-8",
        "TERM=xterm-256color", "COLORTERM=truecolor", "SHELL=/bin/bash", "KELVARA_TERMINAL=1",
        "KELVARA_WORKSPACE_ID=w", "LC_CTYPE="}},
      {"windows gets no terminal variables", "windows", {"Path=C:\\"}, {{"path", "D:\\"}, {" ", "x"}}, "c",
       // Names compare exactly on this platform, so both spellings stay.
       {"Path=C:\\", "KELVARA_TERMINAL=1", "KELVARA_WORKSPACE_ID=w", "KELVARA_CHAT_ID=c", "path=D:\\"}},
      {"request variables replace in place, private ones never pass", "linux", {"Home=/a", "TERM=x"},
       {{"HOME", "/b"}, {"TERM", "dumb"}, {"KELVARA_RUNNER_ID", "r"}}, "", {"Home=/a", "TERM=dumb",
        "COLORTERM=truecolor", "SHELL=/bin/bash", "LANG=C.UTF-8", "KELVARA_TERMINAL=1", "KELVARA_WORKSPACE_ID=w",
        "HOME=/b"}},
  };
  for (const Case& c : cases) {
    // The session id is a single space in each case, so KELVARA_SESSION_ID is expected nowhere.
    // The shell is also fixed, and the Windows case shows that it is not passed on as SHELL there.
    EXPECT_EQ(BuildTerminalEnv(c.base, c.goos, "/bin/bash", c.request, "w", " ", c.chat), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kelvara::terminalops
