// Runs one command to completion inside a process tree of its own.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process_tree.h"
#include "processrun/command.h"

namespace kelvara::processrun {

// Runs `name` (looked up in PATH when it holds no "/") with `args` in `dir`
// and waits for it; the tree is terminated as soon as ctx ends, and again
// after the child exited (ending descendants it left behind), and closed on
// return. `env` empty means the runner's own environment; it is filtered
// with ChildEnvironment as the base list. `managed_start` also requires an
// absolute executable. A writer left empty discards its stream.
//
// Returns ctx's error at once when it has ended (nothing started), the
// start error as it is, "configure process tree: %w", "bind process tree:
// %w", ctx's error when the child exited cleanly but ctx had ended, else
// the wait's outcome (Command::Wait: an ExitError for a failed child).
base::Status Run(const base::Context& ctx, OutputWriter stdout_writer, OutputWriter stderr_writer,
                 bool managed_start, std::string name, std::vector<std::string> args,
                 std::string dir, std::vector<std::string> env,
                 platform::TreeOptions tree_options = {});

}  // namespace kelvara::processrun
