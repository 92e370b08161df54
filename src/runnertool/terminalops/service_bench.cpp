// Terminal output throughput and echo latency through the service, against
// a plain read loop on a pseudo-terminal running the same program.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/child_process.h"
#include "platform/file_system.h"
#include "platform/pty.h"
#include "runnertool/terminalops/service.h"

namespace kelvara::terminalops {
namespace {

// 64 << 20 is 67108864 bytes. The command line and both throughput rates use this one constant, so
// a new size stays consistent.
constexpr std::int64_t kOutputBytes = 64 << 20;
const std::string kProgram = "head -c " + std::to_string(kOutputBytes) + " /dev/zero";

// Counts output bytes and wakes a waiter at a target.
class Counter {
 public:
  // The callback holds a bare `this`, so the counter must outlive the terminal's last message.
  runnerservices::EmitFunc Emit() {
    return [this](const runnerservices::Message& m) {
      base::MutexLock lock(mu_);
      if (const auto* out = std::get_if<runnerproto::TerminalOutput>(&m)) bytes_ += out->data->size();
      if (std::holds_alternative<runnerproto::TerminalExit>(m)) exited_ = true;
      cv_.SignalAll();
      return base::Status();
    };
  }
  // `n` is compared with the total since construction, not since this call; a caller waiting for
  // new output adds to an earlier bytes().
  void AwaitBytes(std::size_t n) {
    base::MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() KV_REQUIRES(mu_) { return bytes_ >= n; });
  }
  void AwaitExit() {
    base::MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() KV_REQUIRES(mu_) { return exited_; });
  }
  std::size_t bytes() {
    base::MutexLock lock(mu_);
    return bytes_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::size_t bytes_ KV_GUARDED_BY(mu_) = 0;
  bool exited_ KV_GUARDED_BY(mu_) = false;
};

// The scope stays at its defaults and the lease copies it, so the request and its lease agree.
runnerproto::TerminalOpenRequest OpenRequest(const std::string& root, const std::string& id) {
  runnerproto::TerminalOpenRequest req;
  req.project.workdir_hint = root;
  req.terminal_id = id;
  req.lease = runnerproto::CapabilityLease{};
  req.lease->lease_id = "l";
  req.lease->capabilities = std::vector<std::string>{"terminal.open"};
  req.lease->scope = req.scope;
  req.lease->expires_at = base::Time::Now().Add(base::kHour);
  return req;
}

// The scope is left at its defaults to match the one OpenRequest opened with. Input only queues
// the text, so a caller sees the effect through its Counter.
void Type(Service& s, const std::string& id, std::string_view text) {
  runnerproto::TerminalInput in;
  in.terminal_id = id;
  in.data = std::vector<std::uint8_t>(text.begin(), text.end());
  (void)s.Input(base::Context::Background(), in);
}

void BM_ServiceOutputThroughput(benchmark::State& state) {
  auto root = platform::DefaultFileSystem().MkdirTemp("", "kelvara-term-bench-*");
  auto service = New({[](Settings& s) { s.shell = "/bin/sh"; }});
  int n = 0;
  for (auto _ : state) {
    Counter counter;
    const std::string id = "t" + std::to_string(n++);
    auto r = service->Open(base::Context::Background(), OpenRequest(*root, id), counter.Emit());
    if (!r || !r->result.ok) state.SkipWithError("open failed");
    // Raw mode passes the output through unchanged, and `exec` puts the program in the shell's
    // place, so the terminal ends with it. The prompt and the echoed command are counted as output
    // too, which is why the loop waits for the exit and not for a byte count.
    Type(*service, id, "stty raw -echo; exec " + kProgram + "\r");
    counter.AwaitExit();
  }
  state.SetBytesProcessed(state.iterations() * kOutputBytes);
  service.reset();
  (void)platform::DefaultFileSystem().RemoveAll(*root);
}

void BM_RawPtyOutputThroughput(benchmark::State& state) {
  for (auto _ : state) {
    auto pty = platform::Pty::Open();
    platform::SpawnOptions o;
    o.path = "/bin/sh";
    o.argv = {"/bin/sh", "-c", "stty raw -echo; exec " + kProgram};
    o.controlling_tty = (*pty)->Slave().Get();
    // The child now has its own slave descriptor. The parent's copy is closed next, because reads
    // on the master end only when no slave is left open.
    auto p = platform::Process::Spawn(o);
    (void)(*pty)->CloseSlave();
    // The same size as kReadChunk, so both throughput benchmarks read in equal pieces.
    std::vector<char> buf(32768);
    std::size_t total = 0;
    for (;;) {
      auto got = (*pty)->Read(buf);
      if (!got) break;
      total += *got;
    }
    (void)(*p)->Wait(base::Context::Background());
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * kOutputBytes);
}

void BM_ServiceEchoLatency(benchmark::State& state) {
  auto root = platform::DefaultFileSystem().MkdirTemp("", "kelvara-term-bench-*");
  auto service = New({[](Settings& s) { s.shell = "/bin/sh"; }});
  Counter counter;
  auto r = service->Open(base::Context::Background(), OpenRequest(*root, "echo"), counter.Emit());
  if (!r || !r->result.ok) state.SkipWithError("open failed");
  Type(*service, "echo", "stty raw -echo; exec cat\r");
  counter.AwaitBytes(1);
  for (auto _ : state) {
    // Taken before typing, so an echo that beats the wait still counts: with 40 bytes so far, the
    // wait is for 41.
    const std::size_t before = counter.bytes();
    Type(*service, "echo", "x");
    counter.AwaitBytes(before + 1);
  }
  // The counter was declared after the service and would be destroyed first, so the service and
  // its emitter must go here.
  service.reset();
  (void)platform::DefaultFileSystem().RemoveAll(*root);
}

void BM_RawPtyEchoLatency(benchmark::State& state) {
  auto pty = platform::Pty::Open();
  platform::SpawnOptions o;
  o.path = "/bin/sh";
  o.argv = {"/bin/sh", "-c", "stty raw -echo; exec cat"};
  o.controlling_tty = (*pty)->Slave().Get();
  auto p = platform::Process::Spawn(o);
  (void)(*pty)->CloseSlave();
  char buf[256];
  for (auto _ : state) {
    (void)(*pty)->Write("x");
    (void)(*pty)->Read(buf);
  }
  (void)(*p)->Kill();
  (void)(*p)->Wait(base::Context::Background());
}

// Real time is measured because the work happens in other threads and in the child, which this
// thread's CPU time would miss. Five iterations move 320 MiB.
BENCHMARK(BM_ServiceOutputThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RawPtyOutputThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ServiceEchoLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawPtyEchoLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace kelvara::terminalops
