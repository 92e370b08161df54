// `kelvara runner serve` admitting dispatched turns durably: the hello's
// turn words, the life of a turn that cannot run in this build, the chat
// held until the engine acknowledges, conflicts, revocation, and receipts
// answered from the journal after a restart with the same home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_digest.h"
#include "base/json_value.h"
#include "blackbox/harness.h"
#include "platform/file_system.h"
#include "platform/loopback_http_server_testing.h"
#include "platform/websocket_client_test_peer.h"
#include "runner/engine_emulator_testing.h"

namespace kelvara::blackbox {
namespace {

using runner::EngineEmulator;
using ::testing::HasSubstr;

// Drives a running `kelvara runner serve` through the engine emulator and checks how it admits,
// refuses, settles and remembers dispatched turns. Serve() starts the runner and waits until it
// answers, and Call() sends a request under a new id and waits for its answer. Wait() stores
// messages that do not match in seen_, so a notification that overtakes an answer can still be
// fetched. Stop() ends the runner but leaves home_, and with it the journal, for a second Serve().
// A failed turn keeps its receipt and its chat until it is acknowledged.
constexpr std::string_view kInstanceID = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// Has the form that Outcome() gives to a failed request, so it can be compared with Call()
// directly.
constexpr std::string_view kBusy = "error The previous execution in this chat has not released its resources.";

const std::string kPeersUnavailable = platform::TestPeer::Unavailable();

// The key is a fixed text that Stop() searches for in the runner's stderr. `extra` is raw JSON
// members without a leading comma, and the other arguments are pasted in unescaped, so they must
// not contain quotes or backslashes.
std::string Dispatch(std::string_view turn, std::string_view digest, std::string_view chat,
                     std::string_view extra = "") {
  std::string p = R"({"turn_id":")" + std::string(turn) + R"(","dispatch_digest":")" + std::string(digest) +
                  R"(","chat_id":")" + std::string(chat) + R"(","byok_key":"sk-secret-key")";
  if (!extra.empty()) p += "," + std::string(extra);
  return p + "}";
}

// The identity of a dispatch is turn and digest together. With `revoke` a status request also bars
// that pair if the runner does not know it yet.
std::string Ids(std::string_view turn, std::string_view digest, bool revoke = false) {
  return R"({"turn_id":")" + std::string(turn) + R"(","dispatch_digest":")" + std::string(digest) + R"(")" +
         (revoke ? R"(,"revoke_if_absent":true})" : "}");
}

class TurnDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kPeersUnavailable.empty()) GTEST_SKIP() << kPeersUnavailable;
    // The engine belongs to the fixture and not to Serve(), so a runner started again dials the
    // same emulator.
    ASSERT_TRUE(engine_.Start());
  }
  void TearDown() override { Stop(); }

  // Starts a dial-in runner, or with `device` a device runner with an
  // admission in its engine URL.
  void Serve(bool device = false) {
    // Fixed so that Admission() can name the same process instance.
    std::vector<std::string> env = {"KELVARA_RUNNER_PROCESS_INSTANCE_ID=" + std::string(kInstanceID)};
    if (device) env.push_back("KELVARA_RUNNER_PLACE=device");
    // The admission and generation in the query are the ones that Admission() repeats in its
    // scope.
    const std::string url =
        device ? engine_.URL("environment_id=env-1&sandbox_generation_id=gen-1&runner_admission_id=adm-1") : engine_.URL();
    serve_ = std::make_unique<BackgroundKelvara>(
        std::vector<std::string>{"runner", "serve", "--engine-url", url, "--runner-id", "runner-1"}, env, home_.path());
    hello_ = Wait([](const base::JsonValue& m) { return EngineEmulator::Str(m, "method") == "runner/hello"; });
    ASSERT_TRUE(hello_) << serve_->Stderr();
    // Answered once the hello is done, so the runner is past its dial.
    ASSERT_THAT(Call("turn/dispatch/status", Ids("ready", "d")), HasSubstr("not_found"));
  }
  void Stop() {
    // There is no runner after a skip, or when a test has already called Stop() before TearDown
    // does.
    if (!serve_) return;
    auto status = serve_->Terminate();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->String() << "\n" << serve_->Stderr();
    // Checked for each runner that is stopped, so no test may make the runner log the key from its
    // dispatch.
    EXPECT_THAT(serve_->Stderr(), ::testing::Not(HasSubstr("sk-secret-key")));
    serve_.reset();
    // Drops what the old runner sent, so that its messages cannot answer a wait meant for the next
    // one. The request ids run on and are not reused.
    seen_.clear();
  }

  void Request(int id, std::string_view method, std::string_view params) {
    engine_.Cmd(R"({"cmd":"request","id":)" + std::to_string(id) + R"(,"method":)" +
                base::Encode(std::string(method)).value() + R"(,"params":)" + std::string(params) + "}");
  }
  // The first message the runner sent (earlier ones included) that `match`
  // takes; it is consumed.
  template <typename Match>
  std::optional<base::JsonValue> Wait(Match match) {
    for (;;) {
      // Searches from the oldest message on, so of several matching ones the first to arrive is
      // taken.
      for (auto it = seen_.begin(); it != seen_.end(); ++it) {
        if (match(*it)) {
          // Copied before the erase, which makes the iterator and the element it points to
          // invalid.
          base::JsonValue m = *it;
          seen_.erase(it);
          return m;
        }
      }
      auto v = engine_.Next();
      // The emulator has nothing more to give, so the caller gets an empty value instead of
      // waiting again.
      if (!v) return std::nullopt;
      // Events that carry no message, such as a lost link, are passed over. A wait can therefore
      // reach across a redial, as the outbox test needs.
      if (EngineEmulator::Str(*v, "event") == "message" && v->Find("msg") != nullptr) seen_.push_back(*v->Find("msg"));
    }
  }
  // The result JSON of request `id`, or "error <message>".
  std::string Outcome(int id) {
    // Answers have no method, so a request from the runner that happens to carry the same id is
    // not mistaken for one.
    auto m = Wait([id](const base::JsonValue& msg) {
      return msg.Find("method") == nullptr && EngineEmulator::JSON(msg.Find("id")) == std::to_string(id);
    });
    if (!m) return "no answer";
    if (const base::JsonValue* err = m->Find("error")) return "error " + EngineEmulator::Str(*err, "message");
    return EngineEmulator::JSON(m->Find("result"));
  }
  // Sends one request and blocks for its answer. Notifications that arrive meanwhile stay in seen_
  // for Notification().
  std::string Call(std::string_view method, std::string_view params) {
    int id = ++next_id_;
    Request(id, method, params);
    return Outcome(id);
  }
  // Consumes one message for each call, so calling it again waits for the next one of that method.
  std::optional<base::JsonValue> Notification(std::string_view method) {
    return Wait([method](const base::JsonValue& m) { return EngineEmulator::Str(m, "method") == method; });
  }

  TempDir home_;
  EngineEmulator engine_;
  std::unique_ptr<BackgroundKelvara> serve_;
  // The hello message itself, already taken out of the emulator's event.
  std::optional<base::JsonValue> hello_;
  std::vector<base::JsonValue> seen_;
  int next_id_ = 0;
};

TEST_F(TurnDispatch, HelloOffersTheTurnWords) {
  Serve();
  const base::JsonValue* caps = hello_->Find("params")->Find("capabilities");
  ASSERT_NE(caps, nullptr);
  // Compared as text, so adding, dropping or reordering a word needs a change here.
  EXPECT_EQ(EngineEmulator::JSON(caps->Find("turn")),
            R"(["dispatch_receipt.v1","dispatch_receipt_ack.v1","attach.v1","execution_owner.v1","dispatch_revoke.v1",)"
            R"("llm_attachment_paths.v1"])");
  // The direct-model tool executor brings the product-tool capabilities.
  EXPECT_EQ(EngineEmulator::JSON(caps->Find("mcp")), R"(["kelvara_tools.v2","evaluate.v1"])");
}

// Each row goes through the whole life of a turn that cannot run: accepted, failed, asked for
// again, blocking its chat, acknowledged. The rows share "chat-1", so the second is accepted only
// if the first one's acknowledgement freed the chat.
TEST_F(TurnDispatch, ATurnThatCannotRunFailsAndHoldsItsChatUntilAcknowledged) {
  Serve();
  struct Case {
    std::string extra;
    std::string error;
  };
  // Three ways to fail after admission: no adapter at all, an adapter with an unsupported
  // protocol, and an agent turn where no agent runner is configured.
  const std::vector<Case> cases = {
      {"", "direct-model dispatch is missing the LLM adapter spec"},
      {R"("llm_adapter":{"provider":"acme","protocol":"cohere","base_url":"http://127.0.0.1:9"})",
       "unsupported protocol: cohere"},
      {R"("provider_family":"acp")", "runner client: ACP runner is not configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The row's index, taken from its address, gives "turn-0", "turn-1" and "turn-2". This works
    // because `c` is a reference into `cases`; a copy would have an unrelated address.
    const std::string turn = "turn-" + std::to_string(&c - cases.data());
    const std::string accepted = Call("turn/dispatch", Dispatch(turn, "d1", "chat-1", c.extra));
    // Admission does not look at whether the turn can run; the cause arrives later with the
    // lifecycle notification.
    EXPECT_THAT(accepted, HasSubstr(R"("state":"accepted")"));
    auto lifecycle = Notification("turn/lifecycle");
    ASSERT_TRUE(lifecycle);
    const base::JsonValue* params = lifecycle->Find("params");
    EXPECT_EQ(EngineEmulator::Str(*params, "status"), "failed");
    // The notification names the real cause, while the receipt checked below says just "turn
    // execution failed".
    EXPECT_EQ(EngineEmulator::Str(*params, "error"), c.error);
    // The duration is a JSON string, hence the inner quotes.
    EXPECT_EQ(EngineEmulator::JSON(params->Find("execution_duration_ms")), R"("0")");
    auto log = Notification("runner/log");
    ASSERT_TRUE(log);
    EXPECT_EQ(EngineEmulator::Str(*log->Find("params"), "event"), "runner_turn_failed");
    EXPECT_THAT(EngineEmulator::JSON(log->Find("params")), HasSubstr("runner_failed"));

    const std::string failed = Call("turn/dispatch/status", Ids(turn, "d1"));
    EXPECT_THAT(failed, HasSubstr(R"("state":"failed")"));
    EXPECT_THAT(failed, HasSubstr(R"("error":"turn execution failed")"));
    // A failure kind marks a dispatch that was revoked, as in the revocation test; an ordinary
    // failure must not carry one.
    EXPECT_THAT(failed, ::testing::Not(HasSubstr("failure_kind")));
    // Sending a settled dispatch again must return the stored receipt word for word instead of a
    // new "accepted".
    EXPECT_EQ(Call("turn/dispatch", Dispatch(turn, "d1", "chat-1", c.extra)), failed);
    // Another turn in the same chat is refused, although the first has already failed, because it
    // is not yet acknowledged.
    EXPECT_EQ(Call("turn/dispatch", Dispatch("other", "d1", "chat-1")), kBusy);
    EXPECT_EQ(Call("turn/dispatch/acknowledge", Ids(turn, "d1")),
              R"({"acknowledged":true,"dispatch_digest":"d1","turn_id":")" + turn + R"("})");
  }
  // The turn refused in each round is accepted now with the same digest, so the refusals left
  // nothing behind that bars it.
  EXPECT_THAT(Call("turn/dispatch", Dispatch("other", "d1", "chat-1")), HasSubstr(R"("state":"accepted")"));
}

TEST_F(TurnDispatch, ADirectModelTurnRunsTheModelsToolCallsAndCompletes) {
  TempDir work;
  // The file's name is the proof that the tool really looked into this folder: it has to come back
  // in the tool result.
  ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(work / "hello.txt", "hi", 0644));
  // An OpenAI-compatible model: a tool call first, then, once it sees the
  // tool's answer, a text.
  platform::testing::LoopbackHTTPServer model([](platform::testing::LoopbackConn& c,
                                                 const platform::testing::LoopbackRequest& r) {
    if (!c.WriteStreamHead(200, "text/event-stream")) return;
    // The handler keeps no state and goes by the request: the first one has no message with the
    // role "tool", the second brings the tool's answer.
    if (r.body.find(R"("role":"tool")") == std::string::npos) {
      // Server-sent events end with a blank line, hence the "\n\n" after each one. The call is
      // sent first and its finish reason, with the usage, in an event of its own.
      c.Write(R"(data: {"id":"m1","choices":[{"delta":{"tool_calls":[{"index":0,"id":"call-1","function":)"
              R"({"name":"list_files","arguments":"{}"}}]}}]})" "\n\n");
      c.Write(R"(data: {"id":"m1","choices":[{"delta":{},"finish_reason":"tool_calls"}],)"
              R"("usage":{"prompt_tokens":12,"completion_tokens":7}})" "\n\n");
    } else {
      c.Write(R"(data: {"id":"m2","choices":[{"delta":{"content":"done"}}]})" "\n\n");
      c.Write(R"(data: {"id":"m2","choices":[{"delta":{},"finish_reason":"stop"}],)"
              R"("usage":{"prompt_tokens":20,"completion_tokens":3}})" "\n\n");
    }
    // Both streams end with this marker, as is usual for an OpenAI-compatible stream.
    c.Write("data: [DONE]\n\n");
  });
  Serve();
  const std::string extra = R"("llm_adapter":{"provider":"openai","protocol":"openai","base_url":")" +
                            model.URL("/v1") + R"("},"model":"gpt-4o","working_dir":)" +
                            base::Encode(work.path()).value() +
                            R"(,"messages":[{"role":"user","content":"what is here?"}])";
  EXPECT_THAT(Call("turn/dispatch", Dispatch("direct-1", "d1", "chat-1", extra)), HasSubstr(R"("state":"accepted")"));
  // Waits for the end of the turn first. Updates that came before it are stored in seen_ and read
  // by the loop below in the order of arrival.
  auto lifecycle = Notification("turn/lifecycle");
  ASSERT_TRUE(lifecycle);
  EXPECT_EQ(EngineEmulator::Str(*lifecycle->Find("params"), "status"), "completed")
      << EngineEmulator::JSON(lifecycle->Find("params"));
  std::vector<std::string> updates;
  while (auto u = Wait([](const base::JsonValue& m) { return EngineEmulator::Str(m, "method") == "turn/update"; })) {
    const base::JsonValue* p = u->Find("params");
    std::string type = EngineEmulator::Str(*p, "type");
    if (type == "tool_call") type += " " + EngineEmulator::Str(*p, "tool_name");
    // Reduces the result to whether it names the file; " ?" makes a wrong result visible in the
    // comparison.
    if (type == "tool_result") type += EngineEmulator::Str(*p, "tool_result").find("hello.txt") != std::string::npos ? " hello.txt" : " ?";
    if (type == "token") type += " " + EngineEmulator::Str(*p, "token");
    updates.push_back(type);
    // The text is the last update of interest. Without the break the loop would wait for another
    // one until the emulator gives up.
    if (type == "token done") break;
  }
  EXPECT_EQ(updates, (std::vector<std::string>{"tool_call list_files", "tool_result hello.txt", "usage_update",
                                               "token done"}));
  auto requests = model.Requests();
  // One request per answer of the model: the tool call, then the text. Fatal because the first is
  // indexed below.
  ASSERT_EQ(requests.size(), 2u);
  // The tools are offered with the first request, even though this model calls a different one.
  EXPECT_THAT(requests[0].body, HasSubstr(R"("name":"read_file")"));
  EXPECT_THAT(requests[0].body, ::testing::Not(HasSubstr("human_approval")));
}

// Every folder named "apply" below `root`.
std::vector<std::string> ApplyFolders(const std::string& root) {
  std::vector<std::string> found;
  std::vector<platform::DirEntry> entries;
  // A folder that cannot be read counts as having no matches, so the caller has to check that
  // something was found.
  if (!platform::DefaultFileSystem().ReadDirInto(root, entries)) return found;
  for (const platform::DirEntry& e : entries) {
    if (e.type != platform::FileType::kDirectory) continue;
    const std::string path = root + "/" + e.name;
    if (e.name == "apply") found.push_back(path);
    // A folder named "apply" is itself searched as well, so nested ones are listed too.
    for (std::string& below : ApplyFolders(path)) found.push_back(std::move(below));
  }
  return found;
}

TEST_F(TurnDispatch, SessionSelectionAndSteeringRequestsAreRefusedWithoutAnAgentRunner) {
  Serve();
  constexpr std::string_view kNotConfigured = "error runner client: ACP runner is not configured";
  // The digest covers the message as a list of one text block, although the request sends the
  // plain string "go on"; the runner must bring the string into that form before comparing.
  const std::string steer_digest = base::DigestJSON(base::JsonValue(base::JsonValue::Array{
                                                        base::JsonValue::Object{{"type", "text"}, {"text", "go on"}}}))
                                       .value();
  auto steer = [](std::string_view digest) {
    return R"({"attempt_id":"s1","turn_id":"t1","dispatch_digest":"d1","content_digest":")" + std::string(digest) +
           R"(","content":"go on"})";
  };
  struct Case {
    std::string_view method;
    std::string params;
    std::string want;
  };
  // Several rows pin which check comes first. A turn id with a trailing space is refused as an
  // identity before the missing agent runner matters. turn/apply without a selection is invalid,
  // while with one it is unavailable. A steer whose digest is 64 times "f" conflicts with its
  // content, while the right digest gets as far as the missing receipt, and an empty provider
  // session id is a conflict too.
  const std::vector<Case> cases = {
      {"session/connect", R"({"chat_id":"c","snapshot_authority_id":"a1","provider":"claude"})",
       std::string(kNotConfigured)},
      {"session/connect", R"({"chat_id":"c","execution":{"turn_id":"t1 ","dispatch_digest":"d1"}})",
       "error runner chat execution identity is invalid"},
      {"session/state/get", R"({"chat_id":"c","snapshot_authority_id":"a2"})", std::string(kNotConfigured)},
      {"session/mode/set", R"({"chat_id":"c","mode_id":"plan","snapshot_authority_id":"a3"})",
       std::string(kNotConfigured)},
      {"session/config/set", R"({"chat_id":"c","config_id":"m","value":"v","snapshot_authority_id":"a4"})",
       std::string(kNotConfigured)},
      {"session/debug/set", R"({"enabled":true})", std::string(kNotConfigured)},
      {"session/runtime-config/set", R"({"debug_enabled":false})", std::string(kNotConfigured)},
      {"session/process/stop", R"({"chat_id":"c"})", std::string(kNotConfigured)},
      {"turn/apply", R"({"turn_id":"t1","dispatch_digest":"d1","chat_id":"c","selected_mode_id":"plan"})",
       "error runner client: ACP turn selection apply is unavailable"},
      {"turn/apply", R"({"turn_id":"t1","dispatch_digest":"d1","chat_id":"c"})",
       "error runner client: invalid turn/apply params"},
      {"turn/steer", steer(steer_digest), "error steering_receipt_unavailable"},
      {"turn/steer", steer(std::string(64, 'f')), "error steering_identity_conflict"},
      {"turn/steer/status",
       R"({"attempt_id":"s1","turn_id":"t1","dispatch_digest":"d1","content_digest":")" + steer_digest +
           R"(","runner_process_instance_id":"i","provider_session_id":""})",
       "error steering_identity_conflict"},
      {"turn/steer/status",
       R"({"attempt_id":"s1","turn_id":"t1","dispatch_digest":"d1","content_digest":")" + steer_digest +
           R"(","runner_process_instance_id":"i","provider_session_id":"p"})",
       "error steering_receipt_unavailable"},
  };
  // Not fatal, so one wrong answer does not hide the rows after it.
  for (const Case& c : cases) EXPECT_EQ(Call(c.method, c.params), c.want) << c.method << " " << c.params;

  // The refused apply wrote no selection record; the chat is still free.
  const std::vector<std::string> folders = ApplyFolders(home_.path());
  // Without this the loop below would pass with nothing checked if the folder were moved or
  // renamed.
  ASSERT_FALSE(folders.empty());
  for (const std::string& folder : folders) {
    std::vector<platform::DirEntry> entries;
    ASSERT_TRUE(platform::DefaultFileSystem().ReadDirInto(folder, entries));
    EXPECT_TRUE(entries.empty()) << folder;
  }
  // Uses chat "c", the one named in the refused requests, so a hold left by one of them would show
  // here.
  EXPECT_THAT(Call("turn/dispatch", Dispatch("t-free", "d1", "c")), HasSubstr(R"("state":"accepted")"));
}

TEST_F(TurnDispatch, RevocationConflictsAndRestart) {
  Serve();
  // The turn is unknown at this point, so the request records a revocation instead of answering
  // "not_found".
  const std::string revoked = Call("turn/dispatch/status", Ids("t", "d1", true));
  EXPECT_THAT(revoked, HasSubstr(R"("failure_kind":"dispatch_revoked")"));
  EXPECT_THAT(revoked, HasSubstr(R"("error":"turn dispatch revoked before admission")"));
  // The dispatch that arrives late gets the revocation's receipt unchanged and is not admitted.
  EXPECT_EQ(Call("turn/dispatch", Dispatch("t", "d1", "chat-1")), revoked);
  // The revocation holds for the pair "t" and "d1"; the same turn with "d2" is a new dispatch.
  EXPECT_THAT(Call("turn/dispatch", Dispatch("t", "d2", "chat-1")), HasSubstr(R"("state":"accepted")"));
  // Waits for the turn to fail, so that the receipt read below is settled and can be compared
  // after the restart.
  ASSERT_TRUE(Notification("turn/lifecycle"));
  // A dispatch with a third digest is an error, while a status request for it gets a receipt that
  // shows the digest held, "d2", together with the conflict.
  EXPECT_EQ(Call("turn/dispatch", Dispatch("t", "d3", "chat-1")), "error runner turn dispatch digest conflict");
  const std::string conflict = Call("turn/dispatch/status", Ids("t", "d3"));
  EXPECT_THAT(conflict, HasSubstr(R"("dispatch_digest":"d2")"));
  EXPECT_THAT(conflict, HasSubstr(R"("error":"runner turn dispatch digest conflict")"));
  const std::string settled = Call("turn/dispatch/status", Ids("t", "d2"));
  EXPECT_THAT(settled, HasSubstr(R"("state":"failed")"));

  // The new process shares just home_ with the old one, so equal answers below must come from what
  // was written there.
  Stop();
  Serve();
  EXPECT_EQ(Call("turn/dispatch/status", Ids("t", "d2")), settled);
  // After the restart too, a repeated dispatch gets the old receipt and is not accepted anew.
  EXPECT_EQ(Call("turn/dispatch", Dispatch("t", "d2", "chat-1")), settled);
  EXPECT_EQ(Call("turn/dispatch/status", Ids("t", "d3")), conflict);
  EXPECT_EQ(Call("turn/dispatch/acknowledge", Ids("t", "d2")),
            R"({"acknowledged":true,"dispatch_digest":"d2","turn_id":"t"})");
  // The acknowledgement drops the receipt, so from here on the runner no longer knows this pair.
  EXPECT_THAT(Call("turn/dispatch/status", Ids("t", "d2")), HasSubstr(R"("state":"not_found")"));
}

// Repeats the runner id, admission, generation and process instance that Serve(true) gives the
// runner. `preparation` names the block, and the test lifts it under the same name.
std::string Admission(std::string_view preparation) {
  return R"({"schema_version":1,"scope":{"runner_id":"runner-1","admission_id":"adm-1","generation_id":"gen-1",)"
         R"("runner_process_instance_id":")" +
         std::string(kInstanceID) + R"("},"preparation_id":")" + std::string(preparation) + R"("})";
}

TEST_F(TurnDispatch, BlockedWorkAdmitsOnlyKnownDispatches) {
  Serve(true);
  const std::string known = Call("turn/dispatch", Dispatch("t1", "d1", "chat-1"));
  ASSERT_THAT(known, HasSubstr(R"("state":"accepted")"));
  // Waits for the failure, so that sending the dispatch again below finds a settled receipt.
  ASSERT_TRUE(Notification("turn/lifecycle"));
  const std::string blocked = Call("runtime/block_new_work", Admission("prep-1"));
  EXPECT_THAT(blocked, HasSubstr(R"("new_work_blocked":true)"));
  // The failed turn still holds its chat until acknowledged.
  EXPECT_THAT(blocked, HasSubstr(R"("turns":1)"));
  // A dispatch admitted before the block is still answered from its receipt.
  EXPECT_THAT(Call("turn/dispatch", Dispatch("t1", "d1", "chat-1")), HasSubstr(R"("state":"failed")"));
  // Uses a chat of its own, so the refusal cannot be due to the chat that "t1" still holds.
  EXPECT_EQ(Call("turn/dispatch", Dispatch("t2", "d2", "chat-2")), "error runtime_new_work_blocked");
  // The refusal left no receipt, which is why the same dispatch can be accepted once the block is
  // lifted.
  EXPECT_THAT(Call("turn/dispatch/status", Ids("t2", "d2")), HasSubstr("not_found"));
  EXPECT_THAT(Call("runtime/allow_new_work", Admission("prep-1")), HasSubstr(R"("new_work_blocked":false)"));
  EXPECT_THAT(Call("turn/dispatch", Dispatch("t2", "d2", "chat-2")), HasSubstr(R"("state":"accepted")"));
}

// Compares the lifecycle notification seen before the link was lost with the one sent after
// turn/attach on the new link.
TEST_F(TurnDispatch, ADeviceRunnerReplaysItsOutboxAfterADroppedLink) {
  Serve(true);
  ASSERT_THAT(Call("turn/dispatch", Dispatch("t1", "d1", "chat-1")), HasSubstr(R"("state":"accepted")"));
  auto first = Notification("turn/lifecycle");
  ASSERT_TRUE(first);
  engine_.Cmd(R"({"cmd":"drop"})");
  // Clears out messages from the old link, so the lifecycle found below must have been sent after
  // the drop.
  seen_.clear();
  // The device runner dials again by itself; its new hello shows that the second link is in use
  // before the attach is sent.
  ASSERT_TRUE(Notification("runner/hello"));
  // An `after_seq` of "0" asks for the turn's messages from the beginning; like the duration
  // above, the number travels as a string.
  const std::string attached =
      Call("turn/attach", R"({"turn_id":"t1","dispatch_digest":"d1","after_seq":"0"})");
  EXPECT_THAT(attached, HasSubstr(R"("attached":true)"));
  auto replayed = Notification("turn/lifecycle");
  ASSERT_TRUE(replayed);
  // The replay must repeat the parameters exactly and not describe the failure anew.
  EXPECT_EQ(EngineEmulator::JSON(replayed->Find("params")), EngineEmulator::JSON(first->Find("params")));
}

}  // namespace
}  // namespace kelvara::blackbox
