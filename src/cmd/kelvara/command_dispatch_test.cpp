/*
 * Checks how the tools address is cleaned, which route a command line takes, and the exit status
 * and output that follow. The chat client is replaced by a lambda in Services that records the
 * call and returns a chosen answer, so the tests pass a null HTTP client. The environment is a map
 * and the streams are recorded for comparison.
 */
#include "cmd/kelvara/command_dispatch.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "build_info.h"

#include "cmd/kelvara/test_services.h"

namespace kelvara::cmd {
namespace {

TEST(CommandsAddress, TrimsAndDropsTrailingSlashes) {
  struct Case {
    std::optional<std::string> value;
    std::string address;  // empty: refused
  };
  // The third row pins the order of the cleaning: the space uncovered by dropping the last slash
  // stays, and so does the slash before it. Slashes alone, blanks and an unset variable all end in
  // the same refusal.
  const Case cases[] = {
      {"http://127.0.0.1:7/tools", "http://127.0.0.1:7/tools"},
      {" http://127.0.0.1:7/tools// \n", "http://127.0.0.1:7/tools"},
      {"http://h/a/ /", "http://h/a/ "},
      {"///", ""},
      {"  ", ""},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string, std::less<>> env;
    // A row without a value leaves the variable out of the map, which is different from setting it
    // to blanks.
    if (c.value) env["KELVARA_TOOLS_URL"] = *c.value;
    auto address = CommandsAddress(cmdtest::MapLookup(env));
    if (c.address.empty()) {
      ASSERT_FALSE(address);
      EXPECT_EQ(address.error().Text(),
                "The kelvara command works inside a kelvara chat: it reaches the chat's "
                "commands through KELVARA_TOOLS_URL, which this shell does not have.");
    } else {
      // The fallback text makes an unexpected refusal fail as a plain mismatch, without
      // dereferencing an empty result.
      EXPECT_EQ(address.value_or("<refused>"), c.address);
    }
  }
}

TEST(KelvaraCommandExit, ChatClientStatuses) {
  struct Case {
    base::Result<bool> answer;
    int status;
    std::string err;
  };
  // The three answers cover the three statuses: false gives 0, true gives 1 and an error gives 2.
  // Only the error adds a line to stderr here; for a refusal the dispatcher itself prints nothing.
  for (const Case& c : {Case{false, 0, ""}, Case{true, 1, ""},
                        Case{base::Unexpected("no route"), 2, "no route\n"}}) {
    Services services = DefaultServices();
    Words seen;
    // The lambda refers to locals of this iteration, so the services are built anew for each case.
    services.commands.chat = [&](const std::string& address,
                                 const std::shared_ptr<platform::HTTPClient>&, const Words& words,
                                 const Stdio&) {
      EXPECT_EQ(address, "http://127.0.0.1:7");
      seen = words;
      return c.answer;
    };
    cmdtest::RecordedStdio io;
    // "help rules" shares its first word with the local help, so it also shows that a second word
    // sends it to the chat. The trailing slash in the address must be gone when the lambda sees
    // it.
    EXPECT_EQ(KelvaraCommandExit({"help", "rules"}, io.stdio(),
                                 cmdtest::MapLookup({{"KELVARA_TOOLS_URL", "http://127.0.0.1:7/"}}),
                                 nullptr, services),
              c.status);
    EXPECT_EQ(seen, (Words{"help", "rules"}));
    EXPECT_EQ(io.err->Text(), c.err);
  }
}

}  // namespace
}  // namespace kelvara::cmd

namespace kelvara::cmd {
namespace {

// Without tools_url the variable is unset. reaches_chat defaults to false, so only rows that
// should call the chat client name it.
struct DispatchCase {
  Words words;
  std::optional<std::string> tools_url;
  int status;
  std::string out;
  std::string err;
  bool reaches_chat = false;
};

TEST(KelvaraCommandExit, FirstWordDispatch) {
  const std::string version = fmt::format("kelvara {}\n", buildinfo::kVersion);
  const std::string no_chat =
      "The kelvara command works inside a kelvara chat: it reaches the chat's commands through "
      "KELVARA_TOOLS_URL, which this shell does not have.\n";
  // The same words appear with and without an address: "help rules" and the empty line reach the
  // chat only when one is set. An address of blanks behaves like none, and extra words after
  // --help or --version change nothing.
  const DispatchCase cases[] = {
      {{"help"}, std::nullopt, 0, std::string(kUsageText), ""},
      {{"--help", "whatever"}, std::nullopt, 0, std::string(kUsageText), ""},
      {{"-h"}, std::nullopt, 0, std::string(kUsageText), ""},
      {{"--version", "--json", "x"}, std::nullopt, 0, version, ""},
      {{}, std::nullopt, 2, "", std::string(kUsageText)},
      {{}, " \t", 2, "", std::string(kUsageText)},
      {{"chat", "send"}, std::nullopt, 2, "", no_chat},
      {{"help", "rules"}, std::nullopt, 2, "", no_chat},
      {{"help", "rules"}, "http://127.0.0.1:9/t", 0, "", "", true},
      {{}, "http://127.0.0.1:9/t", 0, "", "", true},
  };
  for (const DispatchCase& c : cases) {
    Services services = DefaultServices();
    bool reached = false;
    services.commands.chat = [&](const std::string&, const std::shared_ptr<platform::HTTPClient>&,
                                 const Words&, const Stdio&) -> base::Result<bool> {
      reached = true;
      return false;
    };
    std::map<std::string, std::string, std::less<>> env;
    if (c.tools_url) env["KELVARA_TOOLS_URL"] = *c.tools_url;
    cmdtest::RecordedStdio io;
    EXPECT_EQ(KelvaraCommandExit(c.words, io.stdio(), cmdtest::MapLookup(env), nullptr, services),
              c.status);
    EXPECT_EQ(io.out->Text(), c.out);
    EXPECT_EQ(io.err->Text(), c.err);
    // The status alone cannot tell the routes apart, since local help and a successful chat call
    // both return 0.
    EXPECT_EQ(reached, c.reaches_chat);
  }
}

TEST(UsageText, SecondColumnStartsAtCharacter36) {
  const std::string text(kUsageText);
  EXPECT_TRUE(text.ends_with("kelvara --version; each takes --help.\n"));
  // The leading line feed ties the match to the start of a line, so the spaces are counted from
  // the first column.
  EXPECT_NE(text.find("\n  kelvara                          List what"), std::string::npos);
  // The prefix is 35 characters long, which puts the description at character 36; the continuation
  // line below must be indented by the same 35.
  EXPECT_EQ(std::string("  kelvara                          ").size(), 35u);
  EXPECT_NE(text.find("\n" + std::string(35, ' ') + "--json - from stdin"), std::string::npos);
  EXPECT_NE(text.find("  Example: kelvara chat send \"Check the parser\" --to chat_2\n"),
            std::string::npos);
}

}  // namespace
}  // namespace kelvara::cmd
