/*
 * Runs the identity check over a table of accepted texts and near misses in length, padding,
 * alphabet and trailing bits.
 */
#include "runnerproto/runner_process_identity.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"

namespace kelvara::runnerproto {
namespace {

TEST(IsRunnerProcessInstanceIDTest, Table) {
  std::string bytes(32, '\0');
  // Cut to 8 bits, this gives 11, 48, 85 and so on: 32 different bytes, some of them above 127.
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<char>(i * 37 + 11);
  const std::string good = base::Base64RawURLEncode(bytes);
  ASSERT_EQ(good.size(), 43u);
  // 32 zero bytes: the last character holds 4 data bits and 2 unused ones.
  const std::string zeros(43, 'A');

  struct Case {
    std::string name;
    std::string text;
    bool want;
  };
  // In base64url A is 0, B is 1, D is 3 and E is 4. As the last character, B and D set the two
  // unused low bits and are refused, while E sets only a data bit and is accepted.
  const Case cases[] = {
      {"canonical", good, true},
      {"all zero bytes", zeros, true},
      {"last char with an unused bit set", zeros.substr(0, 42) + "B", false},
      {"last char with both unused bits set", zeros.substr(0, 42) + "D", false},
      {"next canonical last char", zeros.substr(0, 42) + "E", true},
      {"padded", base::Base64URLEncode(bytes), false},
      {"padding inside 43", zeros.substr(0, 42) + "=", false},
      {"42 characters", zeros.substr(0, 42), false},
      {"44 characters", zeros + "A", false},
      {"standard alphabet +", "+" + zeros.substr(1), false},
      {"standard alphabet /", "/" + zeros.substr(1), false},
      {"url alphabet - and _", "-_" + zeros.substr(2), true},
      {"newline inside", zeros.substr(0, 20) + "\n" + zeros.substr(21), false},
      {"surrounding space", " " + zeros.substr(1), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRunnerProcessInstanceID(c.text), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kelvara::runnerproto
