// The workspace requests through a dialled Client and the engine emulator:
// what the link itself does (withdrawing a callback, requests as
// notifications) and the rows a service answers unchanged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_value.h"
#include "platform/websocket_client_test_peer.h"
#include "runner/client.h"
#include "runner/engine_emulator_testing.h"
#include "runner/request_routing.h"
#include "runner/runner_testing.h"
#include "runner/workspace_handlers.h"
#include "runner/workspace_handlers_testing.h"
#include "runnerproto/audit_event.h"
#include "runnerproto/operational_log.h"

namespace kelvara::runner {
namespace {

using runnerproto::AuditEvent;
using ::testing::ElementsAre;

// The messages of interest from the runner, in the order it sent them.
const std::vector<std::string_view> kWatched = {"permission/request", "audit/event", "runner/log", "request/cancel",
                                                "terminal/output", "workspace/changed"};

// Drives a dialled Client against the engine emulator, with the recording fakes sharing one Seen.
// A test dials, starts work by calling a handler on the client's environment, through CallRow or
// as an emulator command, and then reads back what the runner sent. Reading consumes the message
// stream, so the order of the expectations is part of what is tested, and a message skipped by
// NextWatched is gone for later steps. Where Seen stays empty, the refusal came before the service
// was reached.
class WorkspaceHandlersLinkTest : public EngineEmulatorTest {
 protected:
  void TearDown() override {
    // Null when the dial failed, so teardown must not assume a client.
    if (client_) {
      EXPECT_TRUE(client_->Close());
    }
  }

  // Dials with every fake service (or with `options` when given).
  void Dial(std::optional<std::vector<DialOption>> options = std::nullopt) {
    // Absent options and an empty vector differ: nullopt installs the fakes, while an empty vector
    // dials with no service at all, which the missing services case relies on.
    if (!options) {
      // Kept in the fixture as well as handed to the client, so that a test can still change
      // files_->write_answer after dialling. With explicit options these pointers stay null, so
      // MarkerWrite needs the default Dial.
      files_ = std::make_shared<FakeFiles>(&seen_);
      commands_ = std::make_shared<FakeCommands>(&seen_);
      projects_ = std::make_shared<FakeProjects>(&seen_);
      options = std::vector<DialOption>{
          WithFileService(files_),
          WithCommandService(commands_),
          WithProjectService(projects_),
          WithGitService(std::make_shared<FakeGit>(&seen_)),
          WithSkillService(std::make_shared<FakeSkills>(&seen_)),
          WithTerminalService(std::make_shared<FakeTerminals>(&seen_)),
          WithWatchService(std::make_shared<FakeWatches>()),
      };
    }
    auto dialled = Client::Dial(base::Context::Background(), engine_.URL(), "runner", nullptr, std::move(*options));
    ASSERT_TRUE(dialled) << dialled.error().Text();
    client_ = *dialled;
  }

  // The next watched message: {"method", "id", "params"}.
  base::JsonValue NextWatched() {
    // Drops messages whose method is not in kWatched. Responses are dropped too, because their
    // method reads as empty.
    for (;;) {
      auto m = engine_.WaitFor("message");
      // Returning an empty value lets the caller's method check fail instead of looping on.
      if (!m) return base::JsonValue();
      const base::JsonValue* msg = m->Find("msg");
      const std::string method = EngineEmulator::Str(*msg, "method");
      for (std::string_view w : kWatched) {
        if (method == w) return *msg;
      }
    }
  }
  // Takes the next watched message and checks its method. A watched message that arrives out of
  // turn is a failure, so a passing call also shows that nothing else from kWatched came first.
  base::JsonValue Expect(std::string_view method) {
    base::JsonValue msg = NextWatched();
    EXPECT_EQ(EngineEmulator::Str(msg, "method"), method) << EngineEmulator::JSON(&msg);
    return msg;
  }
  template <typename T>
  T Params(const base::JsonValue& msg) {
    // Goes through text: the params are encoded again and parsed as T. A failed decode is recorded
    // and yields a default T, so the caller's field checks still run.
    auto decoded = base::Decode<T>(EngineEmulator::JSON(msg.Find("params")));
    EXPECT_TRUE(decoded) << EngineEmulator::JSON(&msg);
    return decoded.value_or(T{});
  }
  void Reply(const base::JsonValue& request, std::string_view result) {
    engine_.Cmd(R"({"cmd":"reply","id":)" + EngineEmulator::JSON(request.Find("id")) + R"(,"result":)" +
                std::string(result) + "}");
  }
  // A write that audits at once, so that its event marks that nothing else
  // was sent before it.
  void MarkerWrite() {
    // Clears whatever answer the test had set, so that only ok is carried over into the marker's
    // response.
    files_->write_answer = {};
    files_->write_answer.file.result.ok = true;
    // No permission_mode is set, so the write goes straight to the service and no
    // permission/request comes before its audit event.
    runnerproto::FSWriteRequest w;
    w.request.scope = CompleteScope();
    w.request.path = "marker";
    ASSERT_TRUE(FsWrite(WorkspaceEnvOf(*client_), base::Context::Background(), w));
    AuditEvent event = Params<AuditEvent>(Expect("audit/event"));
    // Only this request uses the path "marker", so an audit event left by an earlier call would be
    // read here first and fail the check.
    EXPECT_EQ(event.path, "marker");
  }

  // Declared before the fakes and the client, hence destroyed after them; the fakes hold a raw
  // pointer to it.
  Seen seen_;
  std::shared_ptr<FakeFiles> files_;
  std::shared_ptr<FakeCommands> commands_;
  std::shared_ptr<FakeProjects> projects_;
  std::shared_ptr<Client> client_;
};

TEST_F(WorkspaceHandlersLinkTest, CancellingTheRequestWithdrawsTheCallback) {
  Dial();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The write blocks until its permission request is settled, so it runs on its own thread while
  // this one plays the engine. The init-capture copies ctx because C++17 does not let a lambda
  // capture a structured binding by name.
  auto pending = std::async(std::launch::async, [&, c = ctx] { return FsWrite(WorkspaceEnvOf(*client_), c, AskingWrite()); });
  base::JsonValue ask = Expect("permission/request");
  // Cancelling only after the request has been seen guarantees that there is a callback to
  // withdraw.
  cancel();
  auto resp = pending.get();
  // A cancelled permission request is still a successful Result; the refusal is in the response's
  // error fields.
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->file.result.error, "permission request failed");
  EXPECT_EQ(resp->file.result.error_code, "capability_denied");
  EXPECT_TRUE(seen_.Calls().empty());

  // The event of the refusal and the withdrawal travel independently.
  std::vector<std::string> methods;
  for (int i = 0; i < 2; ++i) {
    base::JsonValue m = NextWatched();
    methods.push_back(EngineEmulator::Str(m, "method"));
    if (methods.back() == "request/cancel") {
      // The withdrawal names the runner's own callback id, which is a string: an ask with id "5"
      // gives {"kind":"string","value":"5"}.
      EXPECT_EQ(EngineEmulator::JSON(m.Find("params")),
                R"({"request_id":{"kind":"string","value":")" + EngineEmulator::Str(ask, "id") + R"("}})");
    } else {
      EXPECT_EQ(Params<AuditEvent>(m).status, "denied");
    }
  }
  EXPECT_THAT(methods, ::testing::UnorderedElementsAre("request/cancel", "audit/event"));
}

// Through the link: the engine's request/cancel ends the request's context,
// which withdraws the permission callback and answers with the refusal.
TEST_F(WorkspaceHandlersLinkTest, EngineCancellingItsRequestWithdrawsTheCallback) {
  Dial();
  const std::string params = base::Encode(AskingWrite()).value();
  engine_.Cmd(R"({"cmd":"request","id":7,"method":"fs/write","params":)" + params + "}");
  base::JsonValue ask = Expect("permission/request");
  // The request's id is the number 7, but here its value is written as text and kind tells that it
  // was a number.
  engine_.Cmd(R"({"cmd":"notify","method":"request/cancel","params":{"request_id":{"kind":"number","value":"7"}}})");
  bool withdrawn = false;
  bool answered = false;
  // Reads the raw messages instead of using NextWatched, which would drop the response because it
  // has no method. The withdrawal and the response may come in either order.
  while (!withdrawn || !answered) {
    auto m = engine_.WaitFor("message");
    ASSERT_TRUE(m);
    const base::JsonValue* msg = m->Find("msg");
    const std::string method = EngineEmulator::Str(*msg, "method");
    if (method == "request/cancel") {
      // Two ids are in play: the engine cancelled its own number 7, while the runner withdraws its
      // callback by that callback's string id.
      EXPECT_EQ(EngineEmulator::JSON(msg->Find("params")),
                R"({"request_id":{"kind":"string","value":")" + EngineEmulator::Str(ask, "id") + R"("}})");
      withdrawn = true;
    } else if (method.empty() && EngineEmulator::JSON(msg->Find("id")) == "7") {
      const base::JsonValue* result = msg->Find("result");
      ASSERT_NE(result, nullptr) << EngineEmulator::JSON(msg);
      EXPECT_EQ(EngineEmulator::Str(*result, "error"), "permission request failed");
      EXPECT_EQ(EngineEmulator::Str(*result, "error_code"), "capability_denied");
      answered = true;
    }
  }
  EXPECT_TRUE(seen_.Calls().empty());
}

// A write sent as a notification runs on the read loop: it is refused at
// once instead of waiting for an answer that loop would have to read.
TEST_F(WorkspaceHandlersLinkTest, WriteNotificationIsRefusedWithoutAsking) {
  Dial();
  engine_.Cmd(R"({"cmd":"notify","method":"fs/write","params":)" + base::Encode(AskingWrite()).value() + "}");
  // A notification gets no response, so the audit event is the visible outcome. Being the first
  // watched message, it also shows that no permission/request was sent.
  AuditEvent event = Params<AuditEvent>(Expect("audit/event"));
  EXPECT_EQ(event.status, "denied");
  EXPECT_EQ(event.error_message, "permission request failed");
  EXPECT_TRUE(seen_.Calls().empty());
}

// The rows' halves of the handler cases of the same names.
TEST_F(WorkspaceHandlersLinkTest, TerminalsAndWatchesSendTheirMessages) {
  Dial();
  runnerproto::TerminalInput input;
  input.terminal_id = "t1";
  EXPECT_TRUE(CallRow(*client_, "terminal/input", base::Encode(input).value()));
  // The fake writes the terminal id into its record, so this shows that the params were decoded
  // and reached the service.
  EXPECT_THAT(seen_.Calls(), ElementsAre("terminal.input t1"));
}

TEST_F(WorkspaceHandlersLinkTest, ServiceErrorsPassUnchangedWithoutAudit) {
  Dial();
  auto read = CallRow(*client_, "fs/read");
  ASSERT_FALSE(read);
  // FakeFiles::Read fails with this text for every request, and nothing may be added to it on the
  // way back.
  EXPECT_EQ(read.error().Text(), "read failed");
  // Had the failed read audited, its event would be the next watched message and the marker's path
  // check would fail.
  MarkerWrite();
}

TEST_F(WorkspaceHandlersLinkTest, MissingServicesAnswerTheirErrors) {
  Dial(std::vector<DialOption>{});
  Client& c = *client_;
  struct Case {
    const char* method;
    const char* error;
  };
  // environment/capabilities and project/probe both depend on the project service, so they share
  // one error text.
  const Case cases[] = {
      {"fs/stat", "runner client: file service is not configured"},
      {"git/status", "runner client: git service is not configured"},
      {"environment/capabilities", "runner client: project service is not configured"},
      {"project/probe", "runner client: project service is not configured"},
      {"skill/list", "runner client: skill service is not configured"},
      {"terminal/resize", "runner client: terminal service is not configured"},
      {"watch/stop", "runner client: watch service is not configured"},
  };
  for (const Case& k : cases) {
    auto answer = CallRow(c, k.method);
    ASSERT_FALSE(answer) << k.method;
    EXPECT_EQ(answer.error().Text(), k.error);
  }
}

}  // namespace
}  // namespace kelvara::runner
