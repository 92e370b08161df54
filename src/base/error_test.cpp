/*
 * Checks how error values behave when wrapped, joined and searched, which texts operating system
 * codes produce, and how KV_ASSIGN_OR_RETURN passes a failure on. The tests build small chains and
 * look both at the printed text and at what Is() and As<T>() find beneath the outermost error.
 * Half and Quarter supply a two-step calculation that can fail at either step.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kelvara::base {
namespace {

struct RpcDetail {
  int code;
};

TEST(ErrorTest, WrapJoinAndIs) {
  Error leaf("boom");
  Error wrapped = Wrap(Wrap(leaf, "decode fs/list"), "runner client");
  EXPECT_EQ(wrapped.Text(), "runner client: decode fs/list: boom");
  EXPECT_TRUE(Is(wrapped, leaf));
  EXPECT_FALSE(Is(wrapped, Error("boom")));  // identity, not text

  // The sentinel sits one wrap down in the second cause, so Is() has to get past the unrelated
  // first branch to reach it.
  Error joined = Join({Error("a"), Wrap(ErrContextCanceled(), "b")});
  EXPECT_EQ(joined.Text(), "a\nb: context canceled");
  EXPECT_TRUE(Is(joined, ErrContextCanceled()));
  EXPECT_FALSE(Is(joined, ErrContextDeadlineExceeded()));

  EXPECT_TRUE(JoinStatus({}).has_value());
  EXPECT_EQ(JoinStatus({Error("x")}).error().Text(), "x");
}

TEST(ErrorTest, DetailsAreFoundThroughTheChain) {
  Error rpc = Error::WithDetail("rpc failed", RpcDetail{-32602});
  Error outer = Wrap(rpc, "call");
  ASSERT_NE(As<RpcDetail>(outer), nullptr);
  EXPECT_EQ(As<RpcDetail>(outer)->code, -32602);
  EXPECT_EQ(As<PathError>(outer), nullptr);
}

TEST(ErrorTest, OperatingSystemTexts) {
  struct Case {
    int code;
    const char* text;
    // Null when no sentinel is checked for the code, as for ENOTDIR.
    const Error* sentinel;
  };
  const Case cases[] = {
      {ENOENT, "open /x: no such file or directory", &ErrNotExist()},
      {EEXIST, "open /x: file exists", &ErrExist()},
      {EACCES, "open /x: permission denied", &ErrPermission()},
      {ENOTDIR, "open /x: not a directory", nullptr},
  };
  for (const Case& c : cases) {
    Error e = PathErrnoError("open", "/x", c.code);
    EXPECT_EQ(e.Text(), c.text);
    ASSERT_NE(As<Errno>(e), nullptr);
    EXPECT_EQ(As<Errno>(e)->code, c.code);
    EXPECT_EQ(As<PathError>(e)->path, "/x");
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(Is(e, *c.sentinel)) << c.text;
    }
  }
  EXPECT_EQ(LinkErrnoError("rename", "a", "b", ENOENT).Text(),
            "rename a b: no such file or directory");
}

Result<int> Half(int n) {
  if (n % 2 != 0) return Unexpected("odd");
  return n / 2;
}

// Quarter(8) goes 8, 4, 2. Quarter(6) passes the first step with 3 and returns the error of the
// second, as 3 is odd.
Result<int> Quarter(int n) {
  KV_ASSIGN_OR_RETURN(int half, Half(n));
  KV_ASSIGN_OR_RETURN(int quarter, Half(half));
  return quarter;
}

TEST(ErrorTest, PropagationMacros) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(6).error().Text(), "odd");
}

}  // namespace
}  // namespace kelvara::base
