// git/diffs of 32 files of which one is a 1 GiB working file (sparse, in
// $KELVARA_BENCH_DIR or the temporary folder): time per request and the
// process's peak resident memory, which stays near the 4 MiB answer budget
// rather than the file's size.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "processrun/command.h"
#include "runnertool/gitops/service.h"

namespace kelvara::gitops {
namespace {

constexpr int kFiles = 32;

base::Status RunIn(const std::string& dir, const std::string& program, std::vector<std::string> args) {
  processrun::Command cmd(program, std::move(args));
  cmd.dir = dir;
  cmd.stdout_stream = processrun::CommandStream::Null();
  cmd.stderr_stream = processrun::CommandStream::Null();
  KV_RETURN_IF_ERROR(cmd.Start());
  return cmd.Wait();
}

// VmHWM of /proc/self/status, in KiB.
double PeakRssKiB() {
  auto status = platform::DefaultFileSystem().ReadFile("/proc/self/status");
  if (!status) return 0;
  const auto at = status->find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::stod(status->substr(at + 6));
}

// 31 committed files of 64 KiB changed in the working tree, and one
// untracked file of 1 GiB that takes no disk space.
std::string MakeRepository(std::string& error) {
  auto& env = platform::ProcessEnvironment();
  (void)env.Set("GIT_CONFIG_GLOBAL", "/dev/null");
  (void)env.Set("GIT_CONFIG_NOSYSTEM", "1");
  auto dir = platform::DefaultFileSystem().MkdirTemp(env.Get("KELVARA_BENCH_DIR"), "kelvara-diffs-bench-*");
  if (!dir) {
    error = dir.error().Text();
    return "";
  }
  std::string text;
  for (int i = 0; text.size() < 64 * 1024; ++i) text += "line " + std::to_string(i) + "\n";
  for (int i = 0; i + 1 < kFiles; ++i) {
    (void)platform::DefaultFileSystem().WriteFile(*dir + "/f" + std::to_string(i) + ".txt", text, 0644);
  }
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"init", "-q", "-b", "main"},
           {"add", "."},
           {"-c", "user.name=B", "-c", "user.email=b@example.com", "commit", "-q", "-m", "files"}}) {
    if (base::Status ran = RunIn(*dir, "/usr/bin/git", args); !ran) error = ran.error().Text();
  }
  for (int i = 0; i + 1 < kFiles; ++i) {
    (void)platform::DefaultFileSystem().WriteFile(*dir + "/f" + std::to_string(i) + ".txt", "changed\n" + text, 0644);
  }
  if (base::Status ran = RunIn(*dir, "/usr/bin/truncate", {"-s", "1G", *dir + "/huge.bin"}); !ran) {
    error = ran.error().Text();
  }
  return *dir;
}

void BM_DiffsWithAOneGiBFile(benchmark::State& state) {
  std::string error;
  const std::string dir = MakeRepository(error);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  runnerproto::GitDiffsRequest req;
  req.project.workdir_hint = dir;
  req.files.emplace();
  for (int i = 0; i + 1 < kFiles; ++i) req.files->push_back({"f" + std::to_string(i) + ".txt", false});
  req.files->push_back({"huge.bin", false});
  const double before = PeakRssKiB();
  std::size_t answered = 0;
  for (auto _ : state) {
    auto resp = New()->Diffs(base::Context::Background(), req);
    if (!resp || !resp->result.ok) {
      state.SkipWithError("git/diffs failed");
      break;
    }
    answered = resp->diffs->size();
  }
  state.counters["files_answered"] = static_cast<double>(answered);
  state.counters["peak_rss_mib"] = PeakRssKiB() / 1024;
  state.counters["peak_rss_before_mib"] = before / 1024;
  (void)platform::DefaultFileSystem().RemoveAll(dir);
}
BENCHMARK(BM_DiffsWithAOneGiBFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kelvara::gitops
