// git/status of a repository of 10 000 files with a few staged, changed and
// untracked ones (in $KELVARA_BENCH_DIR or the temporary folder): the
// service, beside the same git commands run one after another by a shell
// script (the floor), and beside one bare porcelain status for scale.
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

// Both outputs are discarded, so the benchmarks don't time the handling of git's text. The result
// is the error from starting the program or else what waiting for it reports.
base::Status RunIn(const std::string& dir, const std::string& program, std::vector<std::string> args) {
  processrun::Command cmd(program, std::move(args));
  cmd.dir = dir;
  cmd.stdout_stream = processrun::CommandStream::Null();
  cmd.stderr_stream = processrun::CommandStream::Null();
  KV_RETURN_IF_ERROR(cmd.Start());
  return cmd.Wait();
}

// The repository, made once for every benchmark of the run.
class BenchRepo {
 public:
  // A constructor has no result to return, so a failure is kept in error_, and each benchmark
  // tests it before its loop.
  BenchRepo() {
    // Set ahead of the first git run, so that the user's and the machine's git settings don't
    // influence the timings.
    auto& env = platform::ProcessEnvironment();
    (void)env.Set("GIT_CONFIG_GLOBAL", "/dev/null");
    (void)env.Set("GIT_CONFIG_NOSYSTEM", "1");
    auto dir = platform::DefaultFileSystem().MkdirTemp(env.Get("KELVARA_BENCH_DIR"), "kelvara-status-bench-*");
    if (!dir) {
      error_ = dir.error().Text();
      return;
    }
    path_ = *dir;
    auto& fs = platform::DefaultFileSystem();
    // 100 folders of 100 files make the 10 000 files.
    for (int d = 0; d < 100; ++d) {
      const std::string folder = path_ + "/d" + std::to_string(d);
      (void)fs.MkdirAll(folder, 0755);
      for (int f = 0; f < 100; ++f) (void)fs.WriteFile(folder + "/f" + std::to_string(f) + ".txt", "line\n", 0644);
    }
    Step({"init", "-q", "-b", "main"});
    // The commit below needs an identity, and with the global settings switched off it has to come
    // from the repository itself.
    Step({"config", "user.name", "Bench"});
    Step({"config", "user.email", "bench@example.com"});
    Step({"add", "."});
    Step({"commit", "-q", "-m", "files"});
    // Three files of each sort: those in d1 become staged through the later "add", those in d2
    // stay changed only in the working tree, and the new ones at the top stay untracked. That
    // makes nine entries.
    for (int i = 0; i < 3; ++i) {
      (void)fs.WriteFile(path_ + "/d1/f" + std::to_string(i) + ".txt", "staged\nline\n", 0644);
      (void)fs.WriteFile(path_ + "/d2/f" + std::to_string(i) + ".txt", "changed\n", 0644);
      (void)fs.WriteFile(path_ + "/new" + std::to_string(i) + ".txt", "a\nb\nc\n", 0644);
    }
    Step({"add", "d1"});
  }
  ~BenchRepo() {
    if (!path_.empty()) (void)platform::DefaultFileSystem().RemoveAll(path_);
  }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  // After the first failure the remaining steps do nothing, so error_ keeps the original cause and
  // not one that follows from it.
  void Step(std::vector<std::string> args) {
    if (!error_.empty()) return;
    if (base::Status st = RunIn(path_, "/usr/bin/git", std::move(args)); !st) error_ = st.error().Text();
  }
  std::string path_;
  std::string error_;
};

// The repository is built at the first call, which is the error test ahead of a timed loop, so its
// setup is not part of a measurement.
BenchRepo& Repo() {
  static BenchRepo* repo = new BenchRepo();
  return *repo;
}

void BM_ServiceStatus(benchmark::State& state) {
  if (!Repo().error().empty()) return state.SkipWithError(Repo().error().c_str());
  auto service = New();
  runnerproto::GitStatusRequest req;
  req.project.workdir_hint = Repo().path();
  req.include_identity = state.range(0) != 0;
  for (auto _ : state) {
    auto resp = service->Status(base::Context::Background(), req);
    // Both levels are tested because most failures arrive in the outcome of a valid response.
    // Without the second test a quick failure would be timed as a status.
    if (!resp || !resp->result.ok) return state.SkipWithError("status failed");
    benchmark::DoNotOptimize(resp->files_changed);
  }
}
// Registered with identity off only, to match the script below, which has no identity command.
// Real time is used because the work is done in child processes, whose CPU time this process's
// clock leaves out.
BENCHMARK(BM_ServiceStatus)->Arg(0)->ArgName("identity")->Unit(benchmark::kMillisecond)->UseRealTime();

// The commands the snapshot runs for this repository (no upstream, no
// remote-tracking refs), with the read mode's leading arguments.
void BM_ScriptOfTheSameCommands(benchmark::State& state) {
  if (!Repo().error().empty()) return state.SkipWithError(Repo().error().c_str());
  // The g function puts the shared leading arguments before each command. The branch is fixed to
  // the "main" that the setup created, and the final cat stands for reading the three untracked
  // files to count their lines. The list has to follow the snapshot's commands, or the comparison
  // loses its meaning.
  const std::string script =
      "export LC_ALL=C GIT_OPTIONAL_LOCKS=0; "
      "g() { git -c core.fsmonitor=false --literal-pathspecs -c diff.autoRefreshIndex=false \"$@\"; }; "
      "g rev-parse --is-inside-work-tree; g rev-parse --show-prefix; "
      "g rev-parse --abbrev-ref --verify --quiet HEAD; g rev-parse --verify --quiet HEAD; "
      "g symbolic-ref --quiet HEAD; g for-each-ref '--format=%(upstream:short)' refs/heads/main; "
      "g rev-parse --absolute-git-dir; g rev-parse --verify --quiet HEAD; "
      "g for-each-ref --count=1 '--format=%(refname)' refs/remotes; "
      "g status --porcelain=v2 -z -uall; g diff --cached --numstat; g diff --numstat; "
      "cat new0.txt new1.txt new2.txt";
  for (auto _ : state) {
    if (base::Status st = RunIn(Repo().path(), "/bin/sh", {"-c", script}); !st) {
      return state.SkipWithError(st.error().Text().c_str());
    }
  }
}
BENCHMARK(BM_ScriptOfTheSameCommands)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs the script's status command alone, without its leading options. The distance to the other
// two is then mostly the further git processes and the line counting.
void BM_BarePorcelainStatus(benchmark::State& state) {
  if (!Repo().error().empty()) return state.SkipWithError(Repo().error().c_str());
  for (auto _ : state) {
    if (base::Status st = RunIn(Repo().path(), "/usr/bin/git", {"status", "--porcelain=v2", "-z", "-uall"}); !st) {
      return state.SkipWithError(st.error().Text().c_str());
    }
  }
}
BENCHMARK(BM_BarePorcelainStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvara::gitops
