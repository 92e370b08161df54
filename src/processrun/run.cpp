/*
 * Starts one command in a fresh process tree, waits for it and ends what is left of the tree
 * before returning. The cancel hook and the context callback hold the tree weakly, so neither
 * keeps it alive. The callback is registered only after a successful start, and the tree is
 * terminated after the wait and before it is closed.
 */
#include "processrun/run.h"

#include <atomic>
#include <memory>
#include <utility>

#include "processrun/child_environment.h"
#include "processrun/managed_process.h"

namespace kelvara::processrun {

using base::Status;
using base::Unexpected;

namespace {

CommandStream StreamFor(OutputWriter writer) {
  return writer ? CommandStream::Writer(std::move(writer)) : CommandStream::Null();
}

}  // namespace

Status Run(const base::Context& ctx, OutputWriter stdout_writer, OutputWriter stderr_writer,
           bool managed_start, std::string name, std::vector<std::string> args, std::string dir,
           std::vector<std::string> env, platform::TreeOptions tree_options) {
  if (auto err = ctx.Err()) return Unexpected(*err);
  Command cmd = Command::WithContext(ctx, std::move(name), std::move(args));
  cmd.dir = std::move(dir);
  cmd.env = ChildEnvironment(env.empty() ? RunnerEnvironment() : env);

  auto created = platform::ProcessTree::Create(tree_options);
  if (!created) return Unexpected(base::Wrap(created.error(), "configure process tree"));
  std::shared_ptr<platform::ProcessTree> tree = std::move(*created);
  // Declared after `tree`, so it is destroyed first and its reference still holds when Close runs,
  // on failed starts too.
  struct CloseTree {
    platform::ProcessTree& tree;
    ~CloseTree() { (void)tree.Close(); }
  } close_tree{*tree};

  std::weak_ptr<platform::ProcessTree> weak = tree;
  cmd.cancel = [weak]() -> Status {
    if (auto t = weak.lock()) return t->Terminate();
    return base::Ok();
  };
  cmd.wait_delay = kManagedWaitDelay;
  cmd.stdout_stream = StreamFor(std::move(stdout_writer));
  cmd.stderr_stream = StreamFor(std::move(stderr_writer));

  Status started = base::Ok();
  if (managed_start) {
    started = ValidateManagedCommand(&cmd);
    if (started) {
      FilterCommandEnvironment(cmd);
      started = cmd.StartIn(tree);
    }
  } else {
    started = cmd.StartIn(tree);
  }
  if (!started) {
    if (started.error().SameAs(platform::ErrTreeShutDown())) {
      (void)tree->Terminate();
      return Unexpected(base::Wrap(ErrBindCanceled(), "bind process tree"));
    }
    return started;
  }

  // Shared with the callback, which can then write to the flag however late it runs.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto stop = base::AfterFunc(ctx, [weak, fired] {
    fired->store(true);
    if (auto t = weak.lock()) (void)t->Terminate();
  });
  Status waited = cmd.Wait();
  const bool callback_ran = !stop() || fired->load();
  // Descendants the child left behind end here, whichever came first.
  (void)tree->Terminate();
  // Only a clean wait is replaced by the context's error. A child that exited with 3 after the
  // context ended keeps its own error.
  if (waited && callback_ran) {
    if (auto err = ctx.Err()) return Unexpected(*err);
  }
  return waited;
}

}  // namespace kelvara::processrun
