/*
 * Turns start and stop requests into child processes, one per admission, and records how each
 * ends. Handle passes a start to Start, which builds the command from the admission, spawns a
 * process tree, notes its pid, enters it in running_ and gives it to a waiter task. That task runs
 * Wait, the one place where an entry leaves running_: it blocks until the exit, records it, fires
 * done and tells the result. Stop marks the entry, asks the tree to end and arms a kill timer,
 * leaving removal to the waiter.
 */
#include "cmd/kelvara/chat_runners.h"

#include <fmt/format.h>

#include <chrono>

#include "base/filepath.h"
#include "base/unicode.h"
#include "base/url.h"
#include "paths/environment.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "runnerproto/runner_process_identity.h"

namespace kelvara::cmd {

namespace {

// How long a stop request may take before the timer in Stop kills the tree.
constexpr std::chrono::seconds kStopGrace{10};

// Refuses blank values and values holding NUL, CR or LF; a tab inside a value passes. Several
// fields end up in NAME=value entries, which a NUL would cut short. The explicit length 3 keeps
// the leading NUL in the set, since a plain literal would be read as empty.
bool WholeField(std::string_view v) {
  return !base::TrimSpace(v).empty() && v.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

base::Result<std::string> EngineAddress(std::string_view server, const ChatRunnerStart& s) {
  std::string_view trimmed = base::TrimSpace(server);
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  KV_ASSIGN_OR_RETURN(base::URL u, base::ParseURL(std::string(trimmed) + "/internal/runner/connect"));
  if (u.scheme == "http") {
    u.scheme = "ws";
  } else if (u.scheme == "https") {
    u.scheme = "wss";
  } else {
    // Quotes the server as it was given, surrounding spaces included.
    return base::Unexpected(fmt::format("{} is not a kelvara address", server));
  }
  base::Values q;
  q.Set("runner_id", s.runner_id);
  q.Set("session_id", s.session_id);
  q.Set("sandbox_generation_id", s.sandbox_generation_id);
  q.Set("runner_admission_id", s.runner_admission_id);
  q.Set("sandbox_id", s.sandbox_id);
  q.Set("process_key", s.process_key);
  q.Set("runner_process_instance_id", s.runner_process_instance_id);
  // Encode orders the parameters by key, so process_key comes first whatever the order of the Set
  // calls.
  u.raw_query = q.Encode();
  u.force_query = false;
  return u.String();
}

}  // namespace

base::Result<ChatRunnerCommand> MakeChatRunnerCommand(std::string_view executable,
                                                      std::string_view server,
                                                      std::string_view folder,
                                                      std::string_view log_path,
                                                      const ChatRunnerStart& s,
                                                      const std::vector<std::string>& environ) {
  // The fields are checked before the identity and the address, so a blank token is reported even
  // when the server is wrong too. The process instance id is left to the stricter check below.
  for (const std::string* field : {&s.runner_id, &s.session_id, &s.sandbox_generation_id,
                                   &s.runner_admission_id, &s.sandbox_id, &s.process_key, &s.token}) {
    if (!WholeField(*field)) {
      return base::Unexpected("kelvara asked to start a chat's Runner without its whole admission");
    }
  }
  if (!runnerproto::IsRunnerProcessInstanceID(s.runner_process_instance_id)) {
    return base::Unexpected("kelvara asked to start a chat's Runner with an invalid process identity");
  }
  KV_ASSIGN_OR_RETURN(const std::string engine, EngineAddress(server, s));
  ChatRunnerCommand cmd{.path = std::string(executable),
                        .argv = {std::string(executable), "runner", "serve", "--acp"},
                        .dir = std::string(folder),
                        .env = {}};
  for (const std::string& entry : environ) {
    // The match is on case and underscore: "KELVARA_SERVER=x" is dropped, while "KELVARA=2" and
    // "kelvara_x=1" are kept. Dropping the parent's entries leaves one value for each variable
    // appended below.
    if (!entry.starts_with("KELVARA_")) cmd.env.push_back(entry);
  }
  cmd.env.push_back("KELVARA_ENGINE_WS_URL=" + engine);
  cmd.env.push_back("KELVARA_RUNNER_ID=" + s.runner_id);
  cmd.env.push_back("KELVARA_RUNNER_PROCESS_INSTANCE_ID=" + s.runner_process_instance_id);
  cmd.env.push_back("KELVARA_RUNNER_PROCESS_KEY=" + s.process_key);
  cmd.env.push_back("KELVARA_RUNNER_TOKEN=" + s.token);
  cmd.env.push_back("KELVARA_RUNNER_PLACE=device");
  cmd.env.push_back("KELVARA_RUNNER_LOG_PATH=" + std::string(log_path));
  return cmd;
}

// Start calls these functions anew each time, so a child gets the environment as it is at that
// moment.
ChatRunnerDeps DefaultChatRunnerDeps() {
  return ChatRunnerDeps{
      .executable = platform::ExecutablePath,
      .logs_dir = [] { return paths::Environment(paths::kProduction).LogsDir(); },
      .environ = [] { return platform::ProcessEnvironment().List(); },
  };
}

// One started child. `stopping` is guarded by the runners' mu_.
struct FolderRunners::Child {
  std::string admission;
  std::string log_path;
  // Shared by the waiter and the stop timer, which both reach it through the Child they hold.
  std::shared_ptr<platform::ProcessTree> tree;
  base::Signal done;  // fired once the child exited and its exit was recorded
  bool stopping = false;
};

FolderRunners::FolderRunners(std::string server, std::string folder, const CommandOutput& out,
                             RunnerRecords records, ChatRunnerDeps deps)
    : server_(std::move(server)),
      folder_(std::move(folder)),
      out_(out),
      records_(std::move(records)),
      deps_(std::move(deps)) {}

FolderRunners::~FolderRunners() {
  // Waiters go first: once they are done every `done` has fired, so the timers return without
  // sitting out their grace. A child nobody stopped keeps this blocked until it ends by itself.
  exited_.Wait();
  timers_.Wait();
}

void FolderRunners::Handle(std::string_view, std::string_view kind,
                           const std::optional<ChatRunnerStart>& runner, std::string_view admission) {
  if (kind == "start" && runner) {
    if (base::Status st = Start(*runner); !st) {
      const std::string& text = st.error().Text();
      out_.Tell("runner_failed", {{"message", text}},
                fmt::format("A chat\u2019s Runner could not start: {}\n", text), true);
    }
  } else if (kind == "stop") {
    Stop(admission);
  }
}

base::Status FolderRunners::Start(const ChatRunnerStart& start) {
  base::MutexLock lock(mu_);
  const std::string& admission = start.runner_admission_id;
  if (running_.contains(admission)) return base::Ok();
  KV_ASSIGN_OR_RETURN(const std::string executable, deps_.executable());
  KV_ASSIGN_OR_RETURN(const std::string logs, deps_.logs_dir());
  KV_RETURN_IF_ERROR(platform::DefaultFileSystem().MkdirAll(logs, 0700));
  std::string log_path = base::filepath::Join({logs, "runner-" + admission + ".jsonl"});
  KV_ASSIGN_OR_RETURN(const ChatRunnerCommand cmd,
                      MakeChatRunnerCommand(executable, server_, folder_, log_path, start, deps_.environ()));
  // Must come before the spawn, or a child could run whose exit can never be recorded.
  if (!RecordableAdmission(admission)) return base::Unexpected(UnrecordableAdmission(admission));

  KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::ProcessTree> tree, platform::ProcessTree::Create());
  platform::SpawnOptions options{.path = cmd.path,
                                 .argv = cmd.argv,
                                 .env = cmd.env,
                                 .dir = cmd.dir,
                                 .in = platform::Stdio::Null(),
                                 .out = platform::Stdio::Null(),
                                 .err = platform::Stdio::Null()};
  // A failure here returns before anything is recorded or entered in running_, so the same
  // admission can be tried again.
  KV_RETURN_IF_ERROR(tree->Start(options));

  // The child already runs, so a failed record is only a warning. Writing it before the waiter
  // exists keeps the running record ahead of the exit record.
  if (base::Status st = records_.Running(admission, tree->Pid()); !st) {
    const std::string& text = st.error().Text();
    out_.Tell("warning", {{"message", text}},
              fmt::format("Could not record a chat\u2019s Runner: {}\n", text), true);
  }
  auto child = std::make_shared<Child>();
  child->admission = admission;
  child->log_path = std::move(log_path);
  child->tree = std::move(tree);
  running_.emplace(admission, child);
  const std::size_t count = running_.size();
  out_.Tell("runner_started", {{"running", static_cast<int>(count)}},
            fmt::format("Started a chat\u2019s Runner ({} running).\n", count), false);
  // mu_ is still held, so even a child that ends at once cannot have its exit told before
  // "runner_started".
  exited_.Go([this, child] { Wait(child); });
  return base::Ok();
}

void FolderRunners::Wait(std::shared_ptr<Child> child) {
  auto status = child->tree->Wait(base::Context::Background());
  (void)child->tree->Close();
  // Recorded before `done` fires and before the entry goes, so whoever sees the child gone or
  // returns from WaitChildren finds the attempt to record it finished. mu_ is not held during the
  // write.
  RecordExit(child->admission);
  child->done.Fire();
  base::MutexLock lock(mu_);
  if (auto it = running_.find(child->admission); it != running_.end() && it->second == child) {
    running_.erase(it);
  }
  const std::size_t count = running_.size();
  // A requested stop is told as such whatever the exit status, since a terminated process seldom
  // ends with a clean one.
  if (child->stopping) {
    out_.Tell("runner_stopped", {{"running", static_cast<int>(count)}},
              fmt::format("Stopped a chat\u2019s Runner ({} running).\n", count), false);
    return;
  }
  const std::string how = status ? status->String() : status.error().Text();
  out_.Tell("runner_exited", {{"message", how}, {"log", child->log_path}},
            fmt::format("A chat\u2019s Runner exited ({}); kelvara starts it again when the chat needs "
                        "it. Its log: {}\n",
                        how, child->log_path),
            true);
}

void FolderRunners::RecordExit(std::string_view admission) {
  if (base::Status st = records_.Exited(admission); !st) {
    const std::string& text = st.error().Text();
    out_.Tell("warning", {{"message", text}},
              fmt::format("Could not record that a chat\u2019s Runner exited: {}\n", text), true);
    // Without a record there is nothing new to report, so the reporter is not woken.
    return;
  }
  (void)exited_runner_.TryOffer(true);
}

void FolderRunners::Stop(std::string_view admission) {
  std::shared_ptr<Child> child;
  {
    base::MutexLock lock(mu_);
    if (auto it = running_.find(admission); it != running_.end()) {
      child = it->second;
      // Set before the tree is asked to end, so the waiter cannot mistake this exit for one the
      // child made by itself.
      child->stopping = true;
    }
  }
  if (!child) {
    RecordExit(admission);
    return;
  }
  (void)child->tree->Terminate();
  // The task holds the Child, so the tree outlives its entry in running_. It ends early when
  // `done` fires.
  timers_.Go([child] {
    if (!child->done.WaitFor(kStopGrace)) (void)child->tree->Kill();
  });
}

void FolderRunners::StopAll() {
  // The names are copied because Stop takes mu_ itself. Stop does not wait, so the grace periods
  // overlap: three stubborn children take about 10 seconds, not 30.
  std::vector<std::string> admissions;
  {
    base::MutexLock lock(mu_);
    for (const auto& [admission, child] : running_) admissions.push_back(admission);
  }
  for (const std::string& admission : admissions) Stop(admission);
  WaitChildren();
}

void FolderRunners::WaitChildren() { exited_.Wait(); }

std::size_t FolderRunners::Running() const {
  base::MutexLock lock(mu_);
  return running_.size();
}

}  // namespace kelvara::cmd
