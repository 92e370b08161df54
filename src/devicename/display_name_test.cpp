/*
 * Checks how a display name is chosen, mostly through tables of inputs and expected names. The
 * choice runs on fakes that answer from maps, where a missing entry is an error, so a table row
 * lists just the sources that work. Two tests use the real system instead: one asks for this
 * machine's own name, the other needs `sh` in /usr/bin or /bin.
 */
#include "devicename/display_name.h"

#include <gtest/gtest.h>

#include <map>

namespace kelvara::devicename {
namespace {

TEST(StripNetworkSuffixTest, Table) {
  // The two rows with two suffixes show that one is cut, whichever stands last. "box-local" stays
  // whole because the dot is part of the suffix, and a name that is nothing but a suffix becomes
  // empty.
  const std::pair<std::string, std::string> cases[] = {
      {"anas-laptop.local", "anas-laptop"},
      {"Anas-Laptop.LOCAL", "Anas-Laptop"},
      {"  box.lan \n", "box"},
      {"box.lan.local", "box.lan"},
      {"box.local.lan", "box.local"},
      {"box.home", "box"},
      {"box.localdomain", "box"},
      {"box.Internal", "box"},
      {"box.example.com", "box.example.com"},
      {"box-local", "box-local"},
      {".local", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StripNetworkSuffix(in), want) << in;
}

TEST(PrettyHostnameTest, Table) {
  // The rows ending in "Later" show that an empty first value still ends the search. The line of
  // 70000 characters is over the limit of 65536, so the key after it is not reached.
  const std::pair<std::string, std::string> cases[] = {
      {"PRETTY_HOSTNAME=Ana's Laptop\n", "Ana's Laptop"},
      {"ICON_NAME=computer\n  PRETTY_HOSTNAME=\"Ana’s Laptop\"  \nCHASSIS=laptop\n", "Ana’s Laptop"},
      {"PRETTY_HOSTNAME='\"  quoted twice \"'\r\n", "quoted twice"},
      {"PRETTY_HOSTNAME=\nPRETTY_HOSTNAME=Later\n", ""},
      {"PRETTY_HOSTNAME=\"\"\nPRETTY_HOSTNAME=Later\n", ""},
      {"# PRETTY_HOSTNAME=commented\nPRETTY_HOSTNAME=Real", "Real"},
      {"pretty_hostname=lower\n", ""},
      {"HOSTNAME=x\n", ""},
      {"", ""},
      {std::string(70000, 'x') + "\nPRETTY_HOSTNAME=After a long line\n", ""},
  };
  // Prints at most 60 characters of the input, so the very long row cannot flood a failure
  // message.
  for (const auto& [in, want] : cases) EXPECT_EQ(PrettyHostnameFromMachineInfo(in), want) << in.substr(0, 60);
}

// The functions handed out capture `this`, so the object must outlive them and stay where it is.
// They look at the fields when called, not when made.
struct Fakes {
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> commands;  // "scutil --get ComputerName" -> output
  // nullopt makes the host name reader fail.
  std::optional<std::string> host = "host.local";
  std::vector<std::string> ran;

  CommandRunner Run() {
    return [this](std::string_view program, const std::vector<std::string>& args) -> base::Result<std::string> {
      std::string line(program);
      for (const std::string& a : args) line += " " + a;
      // Recorded before the lookup, so commands that fail are listed too.
      ran.push_back(line);
      auto it = commands.find(line);
      if (it == commands.end()) return base::Unexpected(base::Error("exit status 1"));
      return it->second;
    };
  }
  FileReader Read() {
    return [this](std::string_view path) -> base::Result<std::string> {
      auto it = files.find(std::string(path));
      if (it == files.end()) return base::Unexpected(base::Error("open: no such file or directory"));
      return it->second;
    };
  }
  HostnameReader Host() {
    return [this]() -> base::Result<std::string> {
      if (!host) return base::Unexpected(base::Error("uname: failed"));
      return *host;
    };
  }
};

TEST(ResolveTest, PerOperatingSystem) {
  struct Case {
    std::string name;
    std::string goos;
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> commands;
    std::optional<std::string> host;
    std::string want;
  };
  const std::string info = "/test/machine-info";
  // A blank ComputerName must lead on to LocalHostName. The windows row offers a file and a
  // command that would both answer, to show that neither is used there.
  const Case cases[] = {
      {"linux pretty", "linux", {{info, "PRETTY_HOSTNAME=Ana's Box\n"}}, {}, "h.lan", "Ana's Box"},
      {"linux empty pretty", "linux", {{info, "PRETTY_HOSTNAME=\n"}}, {}, "h.lan", "h"},
      {"linux no file", "linux", {}, {}, "h.LOCAL", "h"},
      {"linux no host", "linux", {}, {}, std::nullopt, ""},
      {"darwin computer name", "darwin", {}, {{"scutil --get ComputerName", " Ana’s Mac \n"}}, "h", "Ana’s Mac"},
      {"darwin local host name", "darwin", {}, {{"scutil --get ComputerName", "  \n"},
                                                {"scutil --get LocalHostName", "anas-mac\n"}}, "h", "anas-mac"},
      {"darwin neither", "darwin", {}, {}, "mac.local", "mac"},
      {"windows", "windows", {{info, "PRETTY_HOSTNAME=ignored\n"}}, {{"scutil --get ComputerName", "x"}},
       "DESKTOP-1.home", "DESKTOP-1"},
  };
  for (const Case& tc : cases) {
    Fakes f;
    f.files = tc.files;
    f.commands = tc.commands;
    f.host = tc.host;
    EXPECT_EQ(Resolve(tc.goos, f.Run(), f.Read(), f.Host(), info), tc.want) << tc.name;
    // Just darwin may start a program.
    if (tc.goos != "darwin") {
      EXPECT_TRUE(f.ran.empty()) << tc.name;
    }
  }
  // With no functions at all the result is empty, not a call through an empty std::function.
  EXPECT_EQ(Resolve("linux", nullptr, nullptr, nullptr), "");
}

TEST(ResolveTest, ThisMachineHasAName) {
  // The host name is always there on a test machine; the result is whatever
  // the machine is called, never with a network suffix.
  std::string name = ThisMachineName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(StripNetworkSuffix(name), name);
}

TEST(RunCommandTest, AnswersStandardOutputOrTheRunError) {
  // `sh` is found through this PATH, and GREETING can reach the child only through this list.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "GREETING=hello there"};
  // "oops" goes to standard error and must not show up in the output.
  base::Result<std::string> out = RunCommand("sh", {"-c", "printf '%s' \"$GREETING\"; echo oops >&2"}, env);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, "hello there");
  out = RunCommand("sh", {"-c", "exit 3"}, env);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "exit status 3");
  // This fails in the PATH lookup, before a child is started.
  out = RunCommand("kelvara-no-such-program", {}, env);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "exec: \"kelvara-no-such-program\": executable file not found in $PATH");
}

}  // namespace
}  // namespace kelvara::devicename
