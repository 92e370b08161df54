#include "cmd/kelvara/retire_process.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvara::cmd {
namespace {

TEST(ValidProcessWitness, Rules) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"a", true},
      {std::string(512, 'x'), true},
      {std::string(513, 'x'), false},
      {"", false},
      {" a", false},
      {"a ", false},
      {"a\u00a0", false},  // Unicode white space counts
      {"a b", true},
      {"a\nb", false},
      {"a\rb", false},
      {std::string("a\0b", 3), false},
      {"a\tb", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidProcessWitness(c.text), c.valid) << "witness of " << c.text.size() << " bytes";
  }
}

}  // namespace
}  // namespace kelvara::cmd
