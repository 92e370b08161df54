// Shared by the files that make up Process.
#pragma once

#include "platform/fd.h"
#include "providers/acp/process.h"

namespace kelvara::acp {

// The parent's ends of the child's standard streams.
struct Process::Pipes {
  platform::Fd in;   // the child's standard input
  platform::Fd out;  // its standard output
  platform::Fd err;  // its standard error
  // Our copies of the ends handed to the child, closed once it started.
  platform::Fd out_writer;
  platform::Fd err_writer;

  void CloseParentWriters();
  void CloseAll();
};

}  // namespace kelvara::acp
