// "turn/apply" and steering on a Client linked to the engine emulator, with
// the scripted agent turn runner and file journals below a temporary
// folder: operation counts, conflicts and resumption, the missing applier,
// a resumption across a restart, and the steering refusals.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "platform/file_system.h"
#include "platform/test_util.h"
#include "runner/client.h"
#include "runner/request_routing.h"
#include "runner/runner_testing.h"
#include "runner/selection_apply.h"
#include "runnerproto/turn_steering.h"

namespace kelvara::runner {
namespace {

namespace rp = runnerproto;
using Snapshot = rp::ACPSessionStateSnapshot;
using Engine = EngineEmulator;

// Given to each client as its process instance id; the steering test expects it back as the
// instance the runner is told about.
constexpr std::string_view kInstanceID = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr std::string_view kConflict = "runner turn dispatch digest conflict";

// Turn id and digest are the same for every request built here, so the tests vary only what they
// pass in: mode, values and chat.
rp::TurnSelectionApplyRequest Selection(std::string_view mode, std::map<std::string, std::string> values,
                                        std::string_view chat = "c") {
  rp::TurnSelectionApplyRequest r;
  r.turn_id = "t1";
  r.dispatch_digest = "d1";
  r.chat_id = std::string(chat);
  r.selected_mode_id = std::string(mode);
  r.selected_config_values = std::move(values);
  return r;
}

// What one apply saw and did.
struct ApplyLog {
  // Starts at -1, a count no request can produce, so a test can tell an applier that never ran
  // from one that saw zero operations.
  std::int64_t operation_count = -1;
  std::vector<std::int64_t> applied;
};

// An applier that applies every operation its progress asks for and fails
// with "session lost" when it reaches `fail_before` (after that operation's
// Before when `begun`); each answer carries the next sequence number.
ScriptedACPSessionRunner::Fn<base::Result<Snapshot>(const base::Context&, const rp::TurnSelectionApplyRequest&,
                                                    TurnSelectionApplyProgress&)>
Applier(ApplyLog& log, std::int64_t fail_before = -1, bool begun = false) {
  // Behind a shared pointer because the lambda is not mutable and its copies must go on counting
  // together. A new Applier starts again at 0, so its first snapshot has number 1.
  auto seq = std::make_shared<std::int64_t>(0);
  return [&log, fail_before, begun, seq](const base::Context&, const rp::TurnSelectionApplyRequest& req,
                                         TurnSelectionApplyProgress& progress) -> base::Result<Snapshot> {
    // Cleared on each run, so the log describes the latest apply alone. It is captured by
    // reference and must outlive every call.
    log = ApplyLog{};
    // Reads the count from the admitted record rather than from the request, which shows what the
    // journal stored.
    log.operation_count = dynamic_cast<JournalTurnSelectionApplyProgress&>(progress).Record().operation_count;
    for (std::int64_t i = 0; i < TurnSelectionOperationCount(req); ++i) {
      // Asks about every index instead of starting at a stored position, so a resumed run skips
      // just what the journal reports as done.
      if (!progress.ShouldApply(i)) continue;
      // Fails before the operation is announced, so the journal knows nothing of it. With `begun`
      // the failure comes after Before, which leaves an operation that was started but not
      // confirmed.
      if (i == fail_before && !begun) return base::Unexpected("session lost");
      KV_RETURN_IF_ERROR(progress.Before(i));
      if (i == fail_before) return base::Unexpected("session lost");
      log.applied.push_back(i);
      // The confirmation comes after the operation is logged. Reporting it earlier could make a
      // resumed apply skip work that never happened.
      KV_RETURN_IF_ERROR(progress.After(i));
    }
    Snapshot s;
    s.chat_id = req.chat_id;
    s.seq = rp::WireInt64(++*seq);
    return s;
  };
}

// Every client in a test shares one state folder, and that is what lets a second client stand for
// the same runner after a restart. The clients are kept until TearDown closes them, while the
// engine emulator comes from the base fixture.
class SelectionApplyTest : public EngineEmulatorTest {
 protected:
  void TearDown() override {
    // The result is dropped; the restart test has by then closed its first client itself.
    for (auto& c : clients_) (void)c->Close();
  }
  Client& Dial(std::shared_ptr<ACPTurnRunner> runner) {
    std::vector<DialOption> options = {WithTurnDispatchStateRoot(state_.path()),
                                       WithRunnerProcessInstanceID(std::string(kInstanceID))};
    // A null runner leaves the option out, which gives a client without any agent turn runner.
    if (runner) options.push_back(WithACPTurnRunner(std::move(runner)));
    auto c = Client::Dial(base::Context::Background(),
                          engine_.URL("environment_id=env-1&sandbox_generation_id=gen-1&runner_admission_id=adm-1"),
                          "runner-1", nullptr, std::move(options));
    EXPECT_TRUE(c) << c.error().Text();
    // Waits for the greeting to arrive, so the link is up before a test sends anything over it.
    EXPECT_TRUE(engine_.WaitFor("message", "runner/hello"));
    clients_.push_back(*c);
    // Refers to the client and not to the vector's slot, so it stays valid when a later Dial makes
    // the vector grow.
    return *clients_.back();
  }
  // Sends the request in encoded form under its method name, so the tests go through the request
  // handling for "turn/apply" and not straight to ApplyTurnSelectionRequest.
  static base::Result<rp::TurnSelectionApplyResult> Apply(Client& c, const rp::TurnSelectionApplyRequest& req) {
    auto raw = CallRow(c, "turn/apply", base::Encode(req).value());
    if (!raw) return base::Unexpected(raw.error());
    return base::Decode<rp::TurnSelectionApplyResult>(raw->text, base::DecodeMode::kLenient);
  }
  // Lists the "apply" folder below the client's state root. The status of the read is dropped,
  // because a folder that was never created counts as no records.
  static std::vector<platform::DirEntry> ApplyRecords(const Client& c) {
    std::vector<platform::DirEntry> entries;
    (void)platform::DefaultFileSystem().ReadDirInto(c.turn_dispatch_state_root() + "/apply", entries);
    return entries;
  }

  platform::TempFolder state_;
  std::vector<std::shared_ptr<Client>> clients_;
};

// Follows one journal record through its life: cut short after operation 0, refused to requests
// that do not match it, resumed by one that does, and finally completed. Each step depends on what
// the step before left in the journal.
TEST_F(SelectionApplyTest, AdmissionCountsOperationsAndResumesOnlyTheSameTurnDigestChatAndCount) {
  auto runner = std::make_shared<ScriptedACPSessionRunner>();
  ApplyLog log;
  runner->apply = Applier(log, /*fail_before=*/1);
  Client& c = Dial(runner);

  // One mode and two values make three operations. Operation 0 is confirmed, and the applier fails
  // on reaching operation 1 without having begun it.
  auto first = Apply(c, Selection("plan", {{"model", "big"}, {"effort", "high"}}));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "session lost");
  EXPECT_EQ(log.operation_count, 3);
  EXPECT_EQ(log.applied, (std::vector<std::int64_t>{0}));

  struct Case {
    std::string_view name;
    rp::TurnSelectionApplyRequest req;
    std::string_view want;
  };
  // The stored record has turn "t1", digest "d1", chat "c" and count 3. The first two rows give
  // counts of 2 and 4, and the third keeps the count but changes the chat.
  const Case refused[] = {
      {"fewer operations", Selection("plan", {{"model", "big"}}), kConflict},
      {"more operations", Selection("plan", {{"a", "1"}, {"b", "2"}, {"c", "3"}}), kConflict},
      {"another chat", Selection("plan", {{"model", "big"}, {"effort", "high"}}, "c2"), kConflict},
  };
  for (const Case& k : refused) {
    auto got = Apply(c, k.req);
    ASSERT_FALSE(got) << k.name;
    EXPECT_EQ(got.error().Text(), k.want) << k.name;
  }

  // Same count, other values: the stored record resumes at operation 1.
  runner->apply = Applier(log);
  // No mode but three values, so again 0 + 3 = 3 operations. Turn, digest, chat and count match,
  // and that is all the admission compares; operation 0 is not repeated although its meaning has
  // changed.
  auto resumed = Apply(c, Selection("", {{"x", "1"}, {"y", "2"}, {"z", "3"}}));
  ASSERT_TRUE(resumed) << resumed.error().Text();
  EXPECT_EQ(log.applied, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(resumed->turn_id, "t1");
  EXPECT_EQ(resumed->final_snapshot.seq.value, 1);

  // Completed: a repeat applies nothing and answers a new snapshot.
  auto repeat = Apply(c, Selection("plan", {{"model", "big"}, {"effort", "high"}}));
  ASSERT_TRUE(repeat) << repeat.error().Text();
  // The applier did run, since it cleared the log and made a snapshot, but ShouldApply refused all
  // three indexes.
  EXPECT_TRUE(log.applied.empty());
  EXPECT_EQ(repeat->final_snapshot.seq.value, 2);
}

// The missing applier must be noticed before anything is reserved or written, so each row checks
// both the journal folder and the chat.
TEST_F(SelectionApplyTest, WithoutAnApplierNothingIsRecorded) {
  struct Case {
    std::string_view name;
    std::shared_ptr<ACPTurnRunner> runner;
  };
  // The two ways to lack an applier: a null pointer, and a runner object that does not implement
  // the applier interface.
  const Case cases[] = {
      {"no agent turn runner", nullptr},
      {"a runner without the capability", std::make_shared<ScriptedACPTurnRunner>()},
  };
  for (const Case& k : cases) {
    Client& c = Dial(k.runner);
    auto got = Apply(c, Selection("plan", {}));
    ASSERT_FALSE(got) << k.name;
    EXPECT_EQ(got.error().Text(), "runner client: ACP turn selection apply is unavailable") << k.name;
    EXPECT_TRUE(ApplyRecords(c).empty()) << k.name;
    // The chat was never reserved: a set-up without identity gets it.
    auto setup = c.Turns().BeginChatSetup(base::Context::Background(), "c", "", "");
    ASSERT_TRUE(setup) << k.name;
    // Gives the chat back, so that this probe leaves nothing reserved.
    setup->release();
  }
}

// Differs from the first test in two ways: operation 1 fails after its Before, and the repeat
// comes from a new client that knows of the earlier apply only through the files in the shared
// state folder.
TEST_F(SelectionApplyTest, AnInterruptedApplyResumesAfterARestart) {
  const auto selection = Selection("plan", {{"model", "big"}, {"effort", "high"}});
  ApplyLog first_log;
  {
    auto runner = std::make_shared<ScriptedACPSessionRunner>();
    runner->apply = Applier(first_log, /*fail_before=*/1, /*begun=*/true);
    Client& first = Dial(runner);
    auto got = Apply(first, selection);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "session lost");
    // The failed apply must leave its record behind, as it is all the second client has to resume
    // from.
    EXPECT_EQ(ApplyRecords(first).size(), 1u);
    // Closed before the second client is dialled, so the two do not work on the same state folder
    // at once.
    ASSERT_TRUE(first.Close());
  }
  EXPECT_EQ(first_log.applied, (std::vector<std::int64_t>{0}));

  auto runner = std::make_shared<ScriptedACPSessionRunner>();
  ApplyLog log;
  runner->apply = Applier(log);
  Client& second = Dial(runner);
  auto got = Apply(second, selection);
  ASSERT_TRUE(got) << got.error().Text();
  // Operation 1 was begun and never confirmed: it is applied again.
  EXPECT_EQ(log.applied, (std::vector<std::int64_t>{1, 2}));
  // The request again has three operations; the count must equal the stored one for the record to
  // be resumed rather than refused.
  EXPECT_EQ(log.operation_count, 3);
}

// The details of a refusal as the applier would report them. Attached to an error, they let the
// error mapping name the option instead of passing on plain text.
struct RefusedOption final : TurnSelectionFailure {
  std::string TurnSelectionOptionID() const override { return "model"; }
  std::string TurnSelectionReason() const override { return "value_unavailable"; }
};

TEST_F(SelectionApplyTest, ARefusedOptionReachesTheEngineAsARejectionAndTheRecordStays) {
  auto runner = std::make_shared<ScriptedACPSessionRunner>();
  runner->apply = [](const base::Context&, const rp::TurnSelectionApplyRequest&,
                     TurnSelectionApplyProgress& progress) -> base::Result<Snapshot> {
    // Begins operation 0 and never confirms it, so the record stays open at that index.
    KV_RETURN_IF_ERROR(progress.Before(0));
    // The base error has its own text, "agent refused model"; the capability travels with it and
    // is what turns the answer into a rejection.
    return base::Unexpected(runnerservices::WithCapability<TurnSelectionFailure>(
        base::Error("agent refused model"), std::make_shared<RefusedOption>()));
  };
  Client& c = Dial(runner);
  const auto selection = Selection("", {{"model", "big"}});
  auto got = Apply(c, selection);
  ASSERT_FALSE(got);
  base::RPCErrorObject wire = ErrorToRPC(got.error());
  // The JSON-RPC code for an internal error. The kind of failure is therefore told by `data`,
  // which carries the rejection and the option id, and not by the code.
  EXPECT_EQ(wire.code, -32603);
  EXPECT_EQ(wire.message, "runner refused turn selection apply");
  EXPECT_NE(wire.data.text.find(R"("kind":"turn_selection_rejected")"), std::string::npos) << wire.data.text;
  EXPECT_NE(wire.data.text.find(R"("option_id":"model")"), std::string::npos) << wire.data.text;
  EXPECT_EQ(ApplyRecords(c).size(), 1u);

  // The identical repeat resumes at the operation that was begun.
  ApplyLog log;
  runner->apply = Applier(log);
  ASSERT_TRUE(Apply(c, selection));
  // Without a mode the single value is operation 0. It was begun but not confirmed, so it is
  // applied again.
  EXPECT_EQ(log.applied, (std::vector<std::int64_t>{0}));
}

// The steering requests through the link: refused identities never reach
// the runner; a valid steer reaches it also while new work is blocked.
TEST_F(SelectionApplyTest, SteeringRefusalsAndBlockedWork) {
  auto runner = std::make_shared<ScriptedACPSessionRunner>();
  // Written on a request task, read here after the answer came back
  // through the engine, which the race detector cannot see.
  base::Mutex steered_mu;
  std::vector<std::string> steered;
  // Notes the attempt and answers with a receipt that repeats the identity of the request, so the
  // accepted steer at the end can be traced to its attempt id.
  runner->steer = [&](const base::Context&, const rp::TurnSteerRequest& req) {
    base::MutexLock lock(steered_mu);
    steered.push_back(req.attempt_id);
    rp::TurnSteerReceipt r;
    r.attempt_id = req.attempt_id;
    r.turn_id = req.turn_id;
    r.dispatch_digest = req.dispatch_digest;
    r.content_digest = req.content_digest;
    r.outcome = "accepted";
    return r;
  };
  std::string instance_seen;
  // The instance is passed beside the request, which has an instance id of its own, so the test
  // can tell which of the two the runner is given.
  runner->steer_status = [&](const rp::TurnSteerStatusRequest& req, std::string_view instance) {
    instance_seen = instance;
    rp::TurnSteerStatusResponse r;
    r.request = req;
    r.state = "delivered";
    return r;
  };
  Client& c = Dial(runner);
  // Computed from the same text that the steer requests carry, so these pass the content check
  // unless a row changes the digest.
  const std::string digest = rp::DigestSteeringContent("more please", {}).value();
  // Written as raw JSON so that a wrong digest or a blank in an id goes out exactly as given.
  auto steer = [&](std::string_view attempt, std::string_view content_digest) {
    return R"({"attempt_id":")" + std::string(attempt) + R"(","turn_id":"t1","dispatch_digest":"d1",)" +
           R"("content_digest":")" + std::string(content_digest) + R"(","content":"more please"})";
  };
  const std::string status_params = R"({"attempt_id":"s1","turn_id":"t1","dispatch_digest":"d1","content_digest":")" +
                                    digest + R"(","runner_process_instance_id":"i","provider_session_id":" "})";

  struct Case {
    std::string_view method;
    std::string params;
  };
  // One flaw in each row: a digest that does not belong to the content, an attempt id with a
  // leading blank but the right digest, and a provider session id that is only a blank. All three
  // get the same answer.
  const Case refused[] = {
      {"turn/steer", steer("s0", std::string(64, '0'))},
      {"turn/steer", steer(" s0", digest)},
      {"turn/steer/status", status_params},
  };
  for (const Case& k : refused) {
    auto got = CallRow(c, k.method, k.params);
    ASSERT_FALSE(got) << k.params;
    EXPECT_EQ(got.error().Text(), "steering_identity_conflict") << k.params;
  }
  // The same error text could also have come from the runner; the count of zero shows that the
  // refusals were made before it.
  EXPECT_EQ(runner->calls.load(), 0);

  auto status = CallRow(c, "turn/steer/status",
                        R"({"attempt_id":"s1","turn_id":"t1","dispatch_digest":"d1","content_digest":")" + digest +
                            R"(","runner_process_instance_id":"i","provider_session_id":"p"})");
  ASSERT_TRUE(status) << status.error().Text();
  // The request said "i", but the runner is told the client's own process instance id.
  EXPECT_EQ(instance_seen, kInstanceID);

  // Repeats the four ids the client was dialled with: runner, admission and generation from Dial
  // and its URL, and the instance id from the options. The block request names them as its scope.
  const std::string scope = R"({"runner_id":"runner-1","admission_id":"adm-1","generation_id":"gen-1",)"
                            R"("runner_process_instance_id":")" +
                            std::string(kInstanceID) + R"("})";
  std::map<std::string, base::JsonValue> answers;
  // Collects answers until `count` are there or the engine has no more messages. A message with an
  // id and no method is an answer; others, such as the client's own requests, are skipped. The id
  // is the key because answers may arrive in any order.
  auto await = [&](std::size_t count) {
    while (answers.size() < count) {
      auto m = engine_.WaitFor("message");
      if (!m) return;
      const base::JsonValue* msg = m->Find("msg");
      if (msg->Find("id") != nullptr && msg->Find("method") == nullptr) answers[Engine::JSON(msg->Find("id"))] = *msg;
    }
  };
  engine_.Cmd(R"({"cmd":"request","id":1,"method":"runtime/block_new_work","params":{"schema_version":1,"scope":)" +
              scope + R"(,"preparation_id":"prep-1"}})");
  // The block must be confirmed before the next two requests go out, or they could be handled
  // while new work is still allowed.
  await(1);
  engine_.Cmd(R"({"cmd":"request","id":2,"method":"turn/steer","params":)" + steer("s2", digest) + "}");
  engine_.Cmd(R"({"cmd":"request","id":3,"method":"turn/apply","params":)" +
              base::Encode(Selection("plan", {})).value() + "}");
  await(3);
  // Must stop the test when an answer is missing, because `answers["3"]` on an absent key would
  // insert an empty value and the next lookups would work on that.
  ASSERT_EQ(answers.size(), 3u);
  ASSERT_EQ(answers["1"].Find("error"), nullptr) << Engine::JSON(&answers["1"]);
  ASSERT_NE(answers["2"].Find("result"), nullptr) << Engine::JSON(&answers["2"]);
  EXPECT_EQ(Engine::Str(*answers["2"].Find("result"), "outcome"), "accepted");
  // The request itself is valid, with one operation for the mode, so the block is the reason it
  // fails. The steer sent just before it was accepted under the same block.
  EXPECT_EQ(Engine::Str(*answers["3"].Find("error"), "message"), "runtime_new_work_blocked");
  base::MutexLock lock(steered_mu);
  // Only the last attempt reached the runner; neither refused "s0" request is in the list.
  EXPECT_EQ(steered, (std::vector<std::string>{"s2"}));
}

}  // namespace
}  // namespace kelvara::runner
