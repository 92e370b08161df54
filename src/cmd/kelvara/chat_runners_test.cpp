/*
 * Checks the runner command as plain data, then drives FolderRunners with real child processes.
 * The fixture puts a shell script in place of the executable, and the runner id in the admission
 * decides whether that script exits at once or sleeps until stopped. Results are read from three
 * sides: the events told on the recorded output, the records folder and the wake queue. Tests call
 * WaitChildren or StopAll before reading the outcome of a child, because exits are handled on
 * waiter tasks.
 */
#include "cmd/kelvara/chat_runners.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json_value.h"
#include "cmd/kelvara/test_services.h"
#include "platform/file_system.h"
#include "platform/test_util.h"

namespace kelvara::cmd {
namespace {

// 43 characters pass the identity check; the refusals below try 44, and 42 followed by "=".
const std::string kInstance(43, 'A');

// A whole, valid admission. The runner id steers the child script, while the admission names the
// record and the log file.
ChatRunnerStart Admission(std::string runner_id = "r1", std::string admission = "adm1") {
  return ChatRunnerStart{.runner_id = std::move(runner_id),
                         .session_id = "s1",
                         .sandbox_generation_id = "g1",
                         .runner_admission_id = std::move(admission),
                         .sandbox_id = "sb1",
                         .process_key = "pk1",
                         .runner_process_instance_id = kInstance,
                         .token = "tok"};
}

TEST(ChatRunnerCommandTest, AddressArgumentsAndEnvironment) {
  // The server carries spaces and a trailing slash to show both are trimmed. Of the four inherited
  // entries only KELVARA_SERVER has the exact prefix that is removed.
  auto cmd = MakeChatRunnerCommand("/bin/kelvara", " https://kv.test/base/ ", "/srv/p", "/l/runner-adm1.jsonl",
                                   Admission(), {"PATH=/bin", "KELVARA_SERVER=https://x", "kelvara_x=1", "KELVARA=2"});
  ASSERT_TRUE(cmd.has_value()) << cmd.error().Text();
  EXPECT_EQ(cmd->path, "/bin/kelvara");
  EXPECT_EQ(cmd->argv, (std::vector<std::string>{"/bin/kelvara", "runner", "serve", "--acp"}));
  EXPECT_EQ(cmd->dir, "/srv/p");
  // The whole list is compared, so order counts: inherited entries first, then the seven set for
  // the child, with the query sorted by key.
  EXPECT_EQ(cmd->env,
            (std::vector<std::string>{
                "PATH=/bin", "kelvara_x=1", "KELVARA=2",
                "KELVARA_ENGINE_WS_URL=wss://kv.test/base/internal/runner/connect?process_key=pk1&"
                "runner_admission_id=adm1&runner_id=r1&runner_process_instance_id=" + kInstance +
                    "&sandbox_generation_id=g1&sandbox_id=sb1&session_id=s1",
                "KELVARA_RUNNER_ID=r1", "KELVARA_RUNNER_PROCESS_INSTANCE_ID=" + kInstance,
                "KELVARA_RUNNER_PROCESS_KEY=pk1", "KELVARA_RUNNER_TOKEN=tok", "KELVARA_RUNNER_PLACE=device",
                "KELVARA_RUNNER_LOG_PATH=/l/runner-adm1.jsonl"}));

  // With no inherited environment the engine address is the first entry. Plain http has to become
  // ws, and the port has to survive.
  auto plain = MakeChatRunnerCommand("/k", "http://127.0.0.1:9", "/", "/l", Admission(), {});
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->env[0].starts_with("KELVARA_ENGINE_WS_URL=ws://127.0.0.1:9/internal/runner/connect?"))
      << plain->env[0];
}

TEST(ChatRunnerCommandTest, Refusals) {
  const std::string whole = "kelvara asked to start a chat's Runner without its whole admission";
  const std::string identity = "kelvara asked to start a chat's Runner with an invalid process identity";
  struct Case {
    std::string name;
    std::function<void(ChatRunnerStart&)> edit;
    std::string server;
    std::string error;
  };
  // Each edit spoils one field of a valid admission, so the error can have no other cause. The NUL
  // case gives its length so that the string does not end at the NUL. The last case keeps the
  // admission whole and expects the address back with its spaces.
  const Case cases[] = {
      {"token with line feed", [](ChatRunnerStart& s) { s.token = "a\nb"; }, "http://h", whole},
      {"empty sandbox", [](ChatRunnerStart& s) { s.sandbox_id = ""; }, "http://h", whole},
      {"blank runner", [](ChatRunnerStart& s) { s.runner_id = " \t"; }, "http://h", whole},
      {"nul in key", [](ChatRunnerStart& s) { s.process_key = std::string("a\0b", 3); }, "http://h", whole},
      {"carriage return", [](ChatRunnerStart& s) { s.session_id = "a\r"; }, "http://h", whole},
      {"44 characters", [](ChatRunnerStart& s) { s.runner_process_instance_id = std::string(44, 'A'); },
       "http://h", identity},
      {"padded", [](ChatRunnerStart& s) { s.runner_process_instance_id = std::string(42, 'A') + "="; },
       "http://h", identity},
      {"other scheme", [](ChatRunnerStart&) {}, " ftp://h ", " ftp://h  is not a kelvara address"},
  };
  for (const Case& c : cases) {
    ChatRunnerStart s = Admission();
    c.edit(s);
    auto cmd = MakeChatRunnerCommand("/k", c.server, "/", "/l", s, {});
    ASSERT_FALSE(cmd.has_value()) << c.name;
    EXPECT_EQ(cmd.error().Text(), c.error) << c.name;
  }
}

// A stand-in runner: "exit3" ends at once with status 3, anything else
// runs until it is stopped.
constexpr std::string_view kChildScript =
    "#!/bin/sh\ncase \"$KELVARA_RUNNER_ID\" in exit3) exit 3;; esac\nexec sleep 600\n";

// Gives each test its own temporary folder for script, records and logs, and an output that writes
// JSON events.
class FolderRunnersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& fs = platform::DefaultFileSystem();
    // The script is spawned directly, so it needs the execute bits.
    ASSERT_TRUE(fs.WriteFile(tmp_ / "runner.sh", kChildScript, 0755).has_value());
    // Only the records folder is made here; the logs folder is left out so that Start has to
    // create it.
    ASSERT_TRUE(fs.MkdirAll(tmp_ / "records", 0700).has_value());
    deps_.executable = [this]() -> base::Result<std::string> { return tmp_ / "runner.sh"; };
    deps_.logs_dir = [this]() -> base::Result<std::string> { return tmp_ / "logs"; };
    // The child gets no other inherited variable; PATH lets the script find sleep.
    deps_.environ = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; };
  }

  // The address is only passed on in the child's environment, and the script does not connect to
  // it. The result refers to out_, so it must be destroyed before the fixture.
  std::unique_ptr<FolderRunners> Make() {
    return std::make_unique<FolderRunners>("http://127.0.0.1:1", tmp_.path(), out_,
                                           RunnerRecords(tmp_ / "records"), deps_);
  }

  // The JSON events told so far.
  std::vector<base::JsonValue> Events() {
    std::vector<base::JsonValue> events;
    const std::string text = io_.out->Text();
    std::size_t at = 0;
    // Every event is one line of JSON; `at` moves past the line feed to the start of the next.
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      auto v = base::JsonValue::Parse(text.substr(at, end - at));
      EXPECT_TRUE(v.has_value());
      if (v) events.push_back(*v);
      at = end + 1;
    }
    return events;
  }
  // A missing or non-string field reads as "", so a comparison with real text fails instead of
  // crashing on a null pointer.
  static std::string Str(const base::JsonValue& v, std::string_view key) {
    const base::JsonValue* f = v.Find(key);
    return f != nullptr && f->IsString() ? f->AsString() : "";
  }
  // A missing field gives -1, because 0 is a real count of running children.
  static double Num(const base::JsonValue& v, std::string_view key) {
    const base::JsonValue* f = v.Find(key);
    return f != nullptr ? f->AsDouble() : -1;
  }

  platform::TempFolder tmp_;
  ChatRunnerDeps deps_;
  cmdtest::RecordedStdio io_;
  // Built from the streams of io_, so it must be declared after it. The last argument selects JSON
  // events; HumanTextOfAnExit passes false for plain text.
  CommandOutput out_{io_.out, io_.err, true};
};

TEST_F(FolderRunnersTest, StartRepeatAndStop) {
  auto runners = Make();
  ASSERT_TRUE(runners->Start(Admission()).has_value());
  ASSERT_TRUE(runners->Start(Admission()).has_value());  // already runs: nothing happens
  EXPECT_EQ(runners->Running(), 1u);
  auto pid = platform::DefaultFileSystem().ReadFile(tmp_ / "records/adm1.running");
  ASSERT_TRUE(pid.has_value());
  // The pid differs on each run, so the test only asks that something was written.
  EXPECT_NE(*pid, "");
  EXPECT_TRUE(platform::DefaultFileSystem().Stat(tmp_ / "logs")->IsDir());

  runners->Handle("req-2", "stop", std::nullopt, "adm1");
  // Stop returns before the child has ended; without this wait the count, records and events below
  // would be read too early.
  runners->WaitChildren();
  EXPECT_EQ(runners->Running(), 0u);
  EXPECT_EQ(*runners->Records().PendingExits(), std::vector<std::string>{"adm1"});
  EXPECT_TRUE(runners->ExitedRunner().TryTake().has_value());

  const auto events = Events();
  // Two events for three calls: the repeated Start told nothing.
  ASSERT_EQ(events.size(), 2u) << io_.out->Text();
  EXPECT_EQ(Str(events[0], "event"), "runner_started");
  EXPECT_EQ(Num(events[0], "running"), 1);
  EXPECT_EQ(Str(events[1], "event"), "runner_stopped");
  EXPECT_EQ(Num(events[1], "running"), 0);
}

TEST_F(FolderRunnersTest, ChildThatEndsByItselfIsToldWithItsStatus) {
  auto runners = Make();
  // The id "exit3" reaches the script as KELVARA_RUNNER_ID and makes it end with status 3. Nobody
  // calls Stop, so the exit is told as the child's own.
  ASSERT_TRUE(runners->Start(Admission("exit3", "adm3")).has_value());
  runners->WaitChildren();
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u) << io_.out->Text();
  EXPECT_EQ(Str(events[1], "event"), "runner_exited");
  EXPECT_EQ(Str(events[1], "message"), "exit status 3");
  EXPECT_EQ(Str(events[1], "log"), tmp_ / "logs/runner-adm3.jsonl");
  EXPECT_EQ(*runners->Records().PendingExits(), std::vector<std::string>{"adm3"});
}

TEST_F(FolderRunnersTest, HumanTextOfAnExit) {
  // Declared before the runners because they keep a reference to it and must be destroyed first.
  CommandOutput human(io_.out, io_.err, false);
  auto runners = std::make_unique<FolderRunners>("http://127.0.0.1:1", tmp_.path(), human,
                                                 RunnerRecords(tmp_ / "records"), deps_);
  ASSERT_TRUE(runners->Start(Admission("exit3", "adm3")).has_value());
  runners->WaitChildren();
  // In plain text the start goes to standard output and the unexpected exit to standard error, as
  // the last argument of Tell chooses.
  EXPECT_EQ(io_.out->Text(), "Started a chat\u2019s Runner (1 running).\n");
  EXPECT_EQ(io_.err->Text(),
            "A chat\u2019s Runner exited (exit status 3); kelvara starts it again when the chat needs it. "
            "Its log: " + (tmp_ / "logs/runner-adm3.jsonl") + "\n");
}

TEST_F(FolderRunnersTest, StopOfAnAdmissionNotRunningHere) {
  auto runners = Make();
  // No child has this admission, yet its exit is recorded and the reporter woken, as for a child
  // that ended here.
  runners->Stop("elsewhere");
  EXPECT_EQ(*runners->Records().PendingExits(), std::vector<std::string>{"elsewhere"});
  // Taking the wake empties the queue, so the size checked below comes from the next two stops
  // alone.
  EXPECT_TRUE(runners->ExitedRunner().TryTake().has_value());
  // A second wake finds the first pending and is dropped.
  runners->Stop("again");
  runners->Stop("more");
  EXPECT_EQ(runners->ExitedRunner().Size(), 1u);

  // An empty admission cannot be recorded, which gives a warning. It is the only event, as the
  // three earlier stops told nothing.
  runners->Handle("", "stop", std::nullopt, "");
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Str(events[0], "event"), "warning");
  EXPECT_EQ(Str(events[0], "message"),
            "kelvara named a chat's Runner with an admission that cannot be recorded: \"\"");
}

TEST_F(FolderRunnersTest, StartFailuresAreToldAndLeaveNothing) {
  auto runners = Make();
  // This admission passes the check for whole fields and is refused by the later check for
  // recordable names.
  runners->Handle("", "start", Admission("r1", "bad.admission"), "");
  ChatRunnerStart broken = Admission();
  broken.token = "";
  runners->Handle("", "start", broken, "");
  // A start without a runner and an unknown kind are both ignored, so only the two calls above
  // leave events.
  runners->Handle("", "start", std::nullopt, "adm1");
  runners->Handle("", "heartbeat", Admission(), "adm1");
  EXPECT_EQ(runners->Running(), 0u);
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u) << io_.out->Text();
  EXPECT_EQ(Str(events[0], "event"), "runner_failed");
  EXPECT_EQ(Str(events[0], "message"),
            "kelvara named a chat's Runner with an admission that cannot be recorded: \"bad.admission\"");
  EXPECT_EQ(Str(events[1], "message"), "kelvara asked to start a chat's Runner without its whole admission");
  // Both refusals come before the spawn, so there is no exit to report.
  EXPECT_TRUE(runners->Records().PendingExits()->empty());
}

TEST_F(FolderRunnersTest, StopAllWaitsForEveryChild) {
  auto runners = Make();
  // Both children sleep until stopped, so StopAll has to end them itself.
  ASSERT_TRUE(runners->Start(Admission("r1", "a1")).has_value());
  ASSERT_TRUE(runners->Start(Admission("r2", "a2")).has_value());
  runners->StopAll();
  EXPECT_EQ(runners->Running(), 0u);
  auto pending = *runners->Records().PendingExits();
  // The waiters may finish in either order; sorting keeps the comparison independent of that.
  std::sort(pending.begin(), pending.end());
  EXPECT_EQ(pending, (std::vector<std::string>{"a1", "a2"}));
  // With both exits recorded, no admission may still be listed as running.
  EXPECT_TRUE(runners->Records().LeftRunning()->empty());
}

}  // namespace
}  // namespace kelvara::cmd
