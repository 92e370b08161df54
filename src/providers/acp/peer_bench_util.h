// Shared by the benchmarks that run the Node peers of tests/peers.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/fd.h"
#include "platform/signals.h"
#include "platform/user_dirs.h"

namespace kelvara::acp::bench {

struct Peers {
  std::string node;  // the node program
  std::string dir;   // tests/peers
};

// The peers, or nullopt after marking the benchmark skipped.
inline std::optional<Peers> FindPeers(benchmark::State& state) {
  const char* src = std::getenv("KELVARA_SOURCE_DIR");
  auto node = platform::LookPath("node");
  if (src == nullptr || !node) {
    state.SkipWithError("set KELVARA_SOURCE_DIR and install node");
    return std::nullopt;
  }
  platform::IgnoreSigpipe();
  return Peers{*node, std::string(src) + "/tests/peers"};
}

// Runs `node script args...` in the peers folder; its standard output, or
// nullopt when it did not start.
inline std::optional<std::string> RunPeer(const Peers& peers, const std::string& script,
                                          const std::vector<std::string>& args) {
  platform::SpawnOptions opts;
  opts.path = peers.node;
  opts.argv = {"node", script};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.dir = peers.dir;
  opts.out = platform::Stdio::Piped();
  auto child = platform::Process::Spawn(opts);
  if (!child) return std::nullopt;
  platform::Fd out = std::move((*child)->Stdout());
  auto text = platform::ReadToEnd(out.Get());
  (void)(*child)->Wait(base::Context::Background());
  return text ? *text : std::string();
}

}  // namespace kelvara::acp::bench
