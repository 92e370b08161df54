#include "cmd/kelvara/command_dispatch.h"

#include <gtest/gtest.h>

#include "cmd/kelvara/test_services.h"

namespace kelvara::cmd {
namespace {

TEST(CommandsAddress, TrimsAndDropsTrailingSlashes) {
  struct Case {
    std::optional<std::string> value;
    std::string address;  // empty: refused
  };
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
    if (c.value) env["KELVARA_TOOLS_URL"] = *c.value;
    auto address = CommandsAddress(cmdtest::MapLookup(env));
    if (c.address.empty()) {
      ASSERT_FALSE(address);
      EXPECT_EQ(address.error().Text(),
                "The kelvara command works inside a kelvara chat: it reaches the chat's "
                "commands through KELVARA_TOOLS_URL, which this shell does not have.");
    } else {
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
  for (const Case& c : {Case{false, 0, ""}, Case{true, 1, ""},
                        Case{base::Unexpected("no route"), 2, "no route\n"}}) {
    Services services = DefaultServices();
    Words seen;
    services.commands.chat = [&](const std::string& address,
                                 const std::shared_ptr<platform::HTTPClient>&, const Words& words,
                                 const Stdio&) {
      EXPECT_EQ(address, "http://127.0.0.1:7");
      seen = words;
      return c.answer;
    };
    cmdtest::RecordedStdio io;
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
