/*
 * Tests signal handling with real signals raised in the test process, and the context-aware
 * descriptor helpers with pipes and poll(2). The first test goes through a whole life of a
 * SignalContext: install, signal, stop and install again.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include "platform/context_fd.h"
#include "platform/fd.h"
#include "platform/process_test_util.h"

namespace kelvara::platform {
namespace {

TEST(SignalContextTest, SigtermCancelsTheContextUntilStopped) {
  auto sc = SignalContext::Install(base::Context::Background());
  ASSERT_TRUE(sc.has_value()) << sc.error().Text();
  EXPECT_EQ(SignalContext::Install(base::Context::Background()).error().Text(),
            "signal context: already installed");
  EXPECT_FALSE((*sc)->context().Done());
  ASSERT_EQ(::raise(SIGTERM), 0);  // would end the test without the handler
  // The handler has run when raise returns, but the cancel comes from the watcher thread, so the
  // test has to wait for it.
  ASSERT_TRUE((*sc)->context().WaitFor(kSafety));
  EXPECT_TRUE((*sc)->context().Err()->SameAs(base::ErrContextCanceled()));
  EXPECT_EQ((*sc)->Received(), SIGTERM);
  ASSERT_EQ(::raise(SIGINT), 0);  // still captured until Stop()
  (*sc)->Stop();
  struct sigaction now = {};
  ::sigaction(SIGINT, nullptr, &now);
  // Holds as long as SIGINT had its default action before Install, since Stop puts back what it
  // found.
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  // Destruction calls Stop a second time, which must do nothing.
  sc->reset();
  auto again = SignalContext::Install(base::Context::Background());
  EXPECT_TRUE(again.has_value());
}

TEST(SignalsTest, IgnoredSigpipeTurnsIntoEpipe) {
  IgnoreSigpipe();
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe.has_value());
  // With the only read end closed, a write raises SIGPIPE, which would end the test were it not
  // ignored.
  pipe->read.Reset();
  base::Status s = WriteAll(pipe->write.Get(), "x");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "broken pipe");
}

TEST(ContextFdTest, ReadableOnceTheContextEnds) {
  auto never = ContextFd::Make(base::Context::Background());
  ASSERT_TRUE(never.has_value());
  EXPECT_EQ(never->Get(), -1);  // nothing to make for a context that cannot end

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto cfd = ContextFd::Make(ctx);
  ASSERT_TRUE(cfd.has_value());
  struct pollfd p = {cfd->Get(), POLLIN, 0};
  // A timeout of 0 asks for the present state without waiting; after the cancel, poll gets up to 5
  // seconds.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  cancel();
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
}

TEST(ContextFdTest, ReadWithContextStopsPromptly) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe.has_value());
  ASSERT_TRUE(WriteAll(pipe->write.Get(), "ab"));
  char buf[8];
  // Takes both bytes, so the pipe is empty and the next read can end only by its deadline.
  EXPECT_EQ(*ReadWithContext(base::Context::Background(), pipe->read.Get(), buf), 2u);

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(10));
  auto n = ReadWithContext(ctx, pipe->read.Get(), buf);
  cancel();
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().SameAs(base::ErrContextDeadlineExceeded()));
  pipe->write.Reset();
  // An empty pipe with no writer left reads as end of file, 0 bytes, not as an error.
  EXPECT_EQ(*ReadWithContext(base::Context::Background(), pipe->read.Get(), buf), 0u);
}

}  // namespace
}  // namespace kelvara::platform
