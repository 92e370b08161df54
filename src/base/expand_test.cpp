#include "base/expand.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace kelvara::base {
namespace {

TEST(ExpandTest, MatchesGoOsExpand) {
  // The mapping Go's own tests use, plus a few names of our own.
  const std::map<std::string, std::string, std::less<>> vars = {
      {"*", "all the args"}, {"#", "NARGS"},   {"$", "PID"},
      {"1", "ARGUMENT1"},    {"HOME", "/usr/gopher"},
      {"H", "(Value of H)"}, {"home_1", "/usr/foo"},
      {"_", "underscore"},   {"a b", "spaced"},
  };
  auto mapping = [&](std::string_view name) -> std::string {
    auto it = vars.find(name);
    return it == vars.end() ? "" : it->second;
  };
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"$*", "all the args"},
      {"$$", "PID"},
      {"${*}", "all the args"},
      {"$1", "ARGUMENT1"},
      {"${1}", "ARGUMENT1"},
      {"now is the time", "now is the time"},
      {"$HOME", "/usr/gopher"},
      {"$home_1", "/usr/foo"},
      {"${HOME}", "/usr/gopher"},
      {"${H}OME", "(Value of H)OME"},
      {"A$$$#$1$H$home_1*B", "APIDNARGSARGUMENT1(Value of H)/usr/foo*B"},
      {"start$+middle$^end$", "start$+middle$^end$"},
      {"mixed$|bag$$$", "mixed$|bagPID$"},
      {"$", "$"},
      {"$}", "$}"},
      {"${", ""},   // invalid syntax; eat up the characters
      {"${}", ""},  // invalid syntax; eat up the characters
      {"${abc", "abc"},  // unclosed: only "${" is dropped
      {"x${}y", "xy"},
      {"$12", "ARGUMENT12"},  // one-character special name, then "2"
      {"${a b}", "spaced"},
      {"$UNSET.", "."},
      {"$_", "underscore"},
      {"${HOME}${HOME}", "/usr/gopher/usr/gopher"},
      {"$-", ""},
      {"\xC3\xA9$HOME", "\xC3\xA9/usr/gopher"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Expand(c.in, mapping), c.want) << c.in;
  }
}

}  // namespace
}  // namespace kelvara::base
