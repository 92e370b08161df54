// The chat runners of a served folder: one child `runner serve --acp` per
// chat the service asks for over the folder socket, watched until it exits,
// its exit recorded and the exit reporter woken.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/task.h"
#include "cmd/kelvara/command_output.h"
#include "cmd/kelvara/runner_records.h"
#include "platform/process_tree.h"

namespace kelvara::cmd {

// The admission of one chat runner, as the service sends it.
struct ChatRunnerStart {
  std::string runner_id;
  std::string session_id;
  std::string sandbox_generation_id;
  std::string runner_admission_id;
  std::string sandbox_id;
  std::string process_key;
  std::string runner_process_instance_id;
  std::string token;
  static constexpr auto JsonFields() {
    using T = ChatRunnerStart;
    return base::JsonRecord(
        "main.chatRunnerStart", base::JsonField("runner_id", &T::runner_id),
        base::JsonField("session_id", &T::session_id),
        base::JsonField("sandbox_generation_id", &T::sandbox_generation_id),
        base::JsonField("runner_admission_id", &T::runner_admission_id),
        base::JsonField("sandbox_id", &T::sandbox_id), base::JsonField("process_key", &T::process_key),
        base::JsonField("runner_process_instance_id", &T::runner_process_instance_id),
        base::JsonField("token", &T::token));
  }
};

// A child runner's command, not started.
struct ChatRunnerCommand {
  std::string path;
  std::vector<std::string> argv;  // argv[0] included
  std::string dir;
  std::vector<std::string> env;  // NAME=value
};

// The command of a chat runner: `<executable> runner serve --acp` in the
// served folder, with the parent's environment minus every "KELVARA_" entry
// and the seven variables that make it a device runner. Fails with "kelvara
// asked to start a chat's Runner without its whole admission", "kelvara
// asked to start a chat's Runner with an invalid process identity", or
// "<server> is not a kelvara address".
base::Result<ChatRunnerCommand> MakeChatRunnerCommand(std::string_view executable,
                                                      std::string_view server,
                                                      std::string_view folder,
                                                      std::string_view log_path,
                                                      const ChatRunnerStart& start,
                                                      const std::vector<std::string>& environ);

// The exit reporter's wake queue: one pending wake at most, never waited on
// by its senders.
using WakeQueue = base::BoundedQueue<bool>;

// What the runners need of the world; the defaults are the real ones.
struct ChatRunnerDeps {
  std::function<base::Result<std::string>()> executable;  // this program's path
  std::function<base::Result<std::string>()> logs_dir;    // made with mode 0700 before use
  std::function<std::vector<std::string>()> environ;      // the process environment
};
ChatRunnerDeps DefaultChatRunnerDeps();

// The served folder's chat runners. Start and Stop come from the socket's
// reader one request at a time; the waiters and stop timers run on tasks of
// their own. `mu_` guards `running_` and each entry's `stopping`; events
// are told under it (the output's own lock is the only one taken inside).
class FolderRunners {
 public:
  FolderRunners(std::string server, std::string folder, const CommandOutput& out,
                RunnerRecords records, ChatRunnerDeps deps = DefaultChatRunnerDeps());
  // Waits for every waiter and stop timer; call StopAll first.
  ~FolderRunners();
  FolderRunners(const FolderRunners&) = delete;
  FolderRunners& operator=(const FolderRunners&) = delete;

  // "start" with a runner starts it (a failure is told as "runner_failed"),
  // "stop" stops the admission; anything else does nothing.
  void Handle(std::string_view id, std::string_view kind, const std::optional<ChatRunnerStart>& runner,
              std::string_view admission);
  // Starts the child unless the admission already runs.
  base::Status Start(const ChatRunnerStart& start);
  // Asks the admission's tree to stop and kills it after 10 s; for an
  // admission not running here, records its exit.
  void Stop(std::string_view admission);
  // Stops every child and returns when all have exited.
  void StopAll();
  // Returns when every child started so far has exited and been told.
  void WaitChildren();
  // Records the exit and wakes the exit reporter.
  void RecordExit(std::string_view admission);

  WakeQueue& ExitedRunner() { return exited_runner_; }
  const RunnerRecords& Records() const { return records_; }
  std::size_t Running() const;

 private:
  struct Child;
  void Wait(std::shared_ptr<Child> child);

  const std::string server_;
  const std::string folder_;
  const CommandOutput& out_;
  const RunnerRecords records_;
  const ChatRunnerDeps deps_;
  WakeQueue exited_runner_{1};
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Child>, std::less<>> running_ KV_GUARDED_BY(mu_);
  base::TaskGroup exited_;  // the child waiters
  base::TaskGroup timers_;  // the stop timers
};

}  // namespace kelvara::cmd
