// The journal work of one tracked materialisation (the status read, the
// "started" record and the "succeeded" record) beside two bare
// write+fsync+rename cycles, its floor; and the probe of a repository
// beside its git commands run directly. Files go to $KELVARA_BENCH_DIR or
// the temporary folder.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "durablefile/rename.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/child_process.h"
#include "runnertool/projectops/internal.h"

namespace kelvara::projectops {
namespace {

platform::FileSystem& Fs() { return platform::DefaultFileSystem(); }

// One git command spawned straight from the platform layer, its output
// dropped: true when it succeeded.
bool Git(const std::string& dir, std::vector<std::string> args) {
  platform::SpawnOptions spawn;
  spawn.path = "/usr/bin/git";
  spawn.argv = {"git"};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.dir = dir;
  spawn.out = platform::Stdio::Null();
  spawn.err = platform::Stdio::Null();
  auto child = platform::Process::Spawn(spawn);
  if (!child) return false;
  auto status = (*child)->Wait(base::Context::Background());
  return status && status->Success();
}

// A fresh folder for one benchmark, removed afterwards.
class BenchDir {
 public:
  BenchDir() {
    // No user or system git configuration takes part.
    (void)platform::ProcessEnvironment().Set("GIT_CONFIG_GLOBAL", "/dev/null");
    (void)platform::ProcessEnvironment().Set("GIT_CONFIG_NOSYSTEM", "1");
    path_ = Fs().MkdirTemp(platform::ProcessEnvironment().Get("KELVARA_BENCH_DIR"), "kelvara-project-bench-*").value_or("");
  }
  ~BenchDir() {
    if (!path_.empty()) (void)Fs().RemoveAll(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

runnerproto::ProjectMaterializeRequest TrackedRequest(const std::string& workdir, int n) {
  runnerproto::ProjectMaterializeRequest req;
  req.scope.runner_id = "runner-1";
  req.scope.workspace_project_id = "p1";
  req.source.kind = "empty_directory";
  req.target.workdir = workdir;
  req.operation_id = "op-" + std::to_string(n);
  req.source_fingerprint = std::string(64, 'f');
  req.setup_policy_version = "v1";
  req.request_digest = runnerproto::ProjectMaterializationRequestDigest(req).value_or("");
  return req;
}

void BM_TrackedJournalWork(benchmark::State& state) {
  BenchDir dir;
  const JournalPlace place{dir.path() + "/journal", ""};
  const Journal journal(place, Fs());
  runnerproto::ProjectMaterializeResponse done;
  done.result.ok = true;
  done.workdir = dir.path() + "/w";
  done.project.workdir = done.workdir;
  done.project.kind = "folder";
  done.completed_at = base::Time::Now();
  int n = 0;
  for (auto _ : state) {
    const auto req = TrackedRequest(done.workdir, n++);
    auto status = journal.Read(req.scope, req.operation_id, req.request_digest);
    benchmark::DoNotOptimize(status);
    if (!journal.Write(req, "started", nullptr, "", "") || !journal.Write(req, "succeeded", &done, "", "")) {
      state.SkipWithError("journal write failed");
      break;
    }
  }
}
BENCHMARK(BM_TrackedJournalWork)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: two temporary files written, synced and durably renamed.
void BM_TwoBareDurableWrites(benchmark::State& state) {
  BenchDir dir;
  const std::string text(600, 'x');
  int n = 0;
  for (auto _ : state) {
    const std::string target = dir.path() + "/f" + std::to_string(n++);
    for (int i = 0; i < 2; ++i) {
      auto tmp = Fs().CreateTemp(dir.path(), ".bench-*.tmp", 0600);
      if (!tmp || !(*tmp)->Write(text) || !(*tmp)->Sync() || !(*tmp)->Close() ||
          !durablefile::Rename(Fs(), (*tmp)->Name(), target)) {
        state.SkipWithError("write failed");
        return;
      }
    }
  }
}
BENCHMARK(BM_TwoBareDurableWrites)->Unit(benchmark::kMillisecond)->UseRealTime();

class BenchRepo : public BenchDir {
 public:
  BenchRepo() {
    (void)Git(path(), {"init", "-q", "-b", "main"});
    (void)Git(path(), {"-c", "user.name=B", "-c", "user.email=b@example.com", "commit", "-q", "--allow-empty", "-m", "one"});
  }
};

void BM_ProbeRepository(benchmark::State& state) {
  BenchRepo repo;
  for (auto _ : state) {
    auto probe = ProbeFolder(base::Context::Background(), "p1", repo.path());
    if (!probe.result.ok) {
      state.SkipWithError(probe.result.error.c_str());
      break;
    }
    benchmark::DoNotOptimize(probe);
  }
}
BENCHMARK(BM_ProbeRepository)->Unit(benchmark::kMillisecond)->UseRealTime();

// The probe's three questions asked of git directly.
void BM_ProbeGitCommandsDirectly(benchmark::State& state) {
  BenchRepo repo;
  for (auto _ : state) {
    if (!Git(repo.path(), {"rev-parse", "--is-inside-work-tree"}) ||
        !Git(repo.path(), {"rev-parse", "--show-toplevel"}) ||
        !Git(repo.path(), {"symbolic-ref", "--short", "-q", "HEAD"})) {
      state.SkipWithError("git failed");
      break;
    }
  }
}
BENCHMARK(BM_ProbeGitCommandsDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvara::projectops
