/*
 * Tests the journal at three levels: the identity rules and the request digest alone, a real
 * Journal in a temporary folder, and the choice of the default folder. The journal tests compare
 * replies and files as JSON text, and some go round Journal::Write, putting altered records or
 * links in place by hand to see what Read answers. One test makes the file system calls of a write
 * fail in turn and looks at what is left on disk.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/json_digest.h"
#include "platform/fault_file_system.h"
#include "runnertool/projectops/test_util.h"

namespace kelvara::projectops {
namespace {

platform::FileSystem& Fs() { return platform::DefaultFileSystem(); }
const std::string kDigest(64, 'a');

// An empty error means no refusal is expected. The "neither" row has no refusal and is still
// untracked, which sets it apart from the half-filled rows.
TEST(Identity, ValidatesOperationIDAndDigest) {
  const std::string both = "materialization operation_id and request_digest are both required";
  const std::string hex = "materialization request_digest must be 64 lowercase hexadecimal characters";
  struct Case {
    std::string name, op, digest;
    bool tracked;
    std::string error;
  } cases[] = {
      {"neither", " ", "\t", false, ""},
      {"digest only", "", kDigest, false, both},
      {"id of 257 bytes", std::string(257, 'o'), kDigest, false, both},
      {"id of 256 bytes", std::string(256, 'o'), kDigest, true, ""},
      {"id only", "op-1", "", false, both},
      {"capital letters", "op-1", std::string(64, 'A'), false, hex},
      {"63 characters", "op-1", std::string(63, 'a'), false, hex},
      {"not hexadecimal", "op-1", std::string(63, 'a') + "g", false, hex},
      {"surrounding spaces", "  op-1 ", "  " + kDigest + "\n", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Identity id = CheckIdentity(c.op, c.digest);
    EXPECT_EQ(id.tracked, c.tracked);
    EXPECT_EQ(id.refusal ? id.refusal->error : "", c.error);
    if (id.refusal) { EXPECT_EQ(id.refusal->error_code, "materialization_identity_invalid"); }
    if (id.tracked) { EXPECT_EQ(id.request_digest, kDigest); }
  }
}

// The expected JSON is written by hand, so a change in field names, their order or what is left
// out changes the hash. operation_id and permission_mode are set on the request but absent from
// the text: they must not affect the digest.
TEST(Identity, AcceptsAnIndependentlyComputedDigest) {
  runnerproto::ProjectMaterializeRequest req = Request("empty_directory", "/srv/p");
  req.scope = {};
  req.scope.runner_id = "r1";
  req.source_fingerprint = kFingerprint;
  req.setup_policy_version = "v1";
  req.operation_id = "op-1";
  req.permission_mode = "ask";
  const std::string text = R"({"scope":{"runner_id":"r1"},"source":{"kind":"empty_directory"},)"
                           R"("target":{"workdir":"/srv/p"},"source_fingerprint":")" +
                           kFingerprint + R"(","setup_policy_version":"v1"})";
  EXPECT_EQ(runnerproto::ProjectMaterializationRequestDigest(req).value(), base::Sha256Hex(text));
}

class JournalTest : public ::testing::Test {
 protected:
  // The id "op-1" is repeated by the tests that write a file by hand or look it up by name.
  runnerproto::ProjectMaterializeRequest Req() const {
    return Tracked(Request("empty_directory", dir_ / "work"), "op-1");
  }
  // Meets what Read asks of a success: ok, a workdir and a completion time. The 123456000
  // nanoseconds appear in JSON as ".123456Z", so lost precision would show.
  runnerproto::ProjectMaterializeResponse Done() const {
    runnerproto::ProjectMaterializeResponse done;
    done.result.ok = true;
    done.result.duration_ms = 12;
    done.workdir = dir_ / "work";
    done.completed_at = base::Time::FromUnix(1700000000, 123456000);
    return done;
  }
  // Gives the reply as JSON, so that a field too many or too few shows up in the comparison.
  std::string Read(const runnerproto::ProjectMaterializeRequest& req) const {
    return Json(journal_.Read(req.scope, req.operation_id, req.request_digest));
  }
  // An unreadable file gives "missing", which matches no record and shows up plainly in a failure
  // message.
  std::string FileOf(const runnerproto::ProjectMaterializeRequest& req) const {
    return Fs().ReadFile(journal_.PathOf(req.operation_id)).value_or("missing");
  }
  // Lists the whole folder so that a leftover temporary file is seen. An unreadable folder gives
  // an empty list, which fails against the one expected name.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : Fs().ReadDir(place_.root).value_or(std::vector<platform::DirEntry>{})) {
      names.push_back(e.name);
    }
    return names;
  }

  TempDir dir_;
  JournalPlace place_ = PlaceIn(dir_);
  // Journal keeps a reference to the place, so place_ has to be declared before it and outlive it.
  Journal journal_{place_, Fs()};
};

// Having no record is an ok answer, while a blank identity is a refusal, so a caller can tell "did
// not run" from "asked wrongly".
TEST_F(JournalTest, StatusOfAnOperationThatNeverRan) {
  EXPECT_EQ(Read(Req()), R"({"ok":true,"found":false})");
  EXPECT_EQ(Json(journal_.Read(TestScope(), " ", "")),
            R"({"ok":false,"error":"materialization operation identity is required",)"
            R"("error_code":"materialization_identity_invalid","found":false})");
}

TEST_F(JournalTest, WritesOneCompactRecordPrivately) {
  const auto req = Req();
  runnerproto::ProjectMaterializeResponse done = Done();
  // These four values must not reach the file; the expected text below has none of them.
  done.result.error = "left out";
  done.result.error_code = "left_out";
  done.result.audit_id = "audit-1";
  done.project.remote_url = "https://example.com/secret.git";
  const base::Time before = base::Time::Now();
  ASSERT_TRUE(journal_.Write(req, "succeeded", &done, "", ""));

  const std::string text = FileOf(req);
  // The start of the record is spelt out because names and order are the stored format. The empty
  // failure_code and failure_message are missing from it, and updated_at is checked apart because
  // it depends on the clock.
  const std::string prefix =
      R"({"version":2,"state":"succeeded","operation_id":"op-1","request_digest":")" + req.request_digest +
      R"(","source_fingerprint":")" + kFingerprint + R"(","setup_policy_version":"setup-v1","scope":)" +
      Json(req.scope) +
      R"(,"result":{"ok":true,"duration_ms":"12","workdir":")" + done.workdir +
      R"(","repo":{"is_repo":false},"project":{"workdir":"","kind":"","is_repo":false,"can_files":false,)"
      R"("can_git":false,"can_terminal":false},"completed_at":"2023-11-14T22:13:20.123456Z"},"updated_at":")";
  ASSERT_EQ(text.substr(0, prefix.size()), prefix);
  // After the prefix come the time, a quote and a brace, hence the 2: a text of 500 characters
  // with a prefix of 470 leaves a stamp of 28.
  const std::string stamp = text.substr(prefix.size(), text.size() - prefix.size() - 2);
  EXPECT_EQ(text.substr(text.size() - 2), "\"}");
  EXPECT_TRUE(stamp.ends_with("Z")) << stamp;
  auto at = base::ParseRFC3339(stamp);
  ASSERT_TRUE(at.has_value()) << stamp;
  // The second of slack leaves room for a stamp that loses precision when written as text.
  EXPECT_GE(*at, before.Add(-base::kSecond));
  EXPECT_EQ(journal_.PathOf(" op-1 "), place_.root + "/" + base::Sha256Hex("op-1") + ".json");

  EXPECT_EQ(Fs().Stat(place_.root)->Perm(), 0700u);
  EXPECT_EQ(Fs().Stat(journal_.PathOf("op-1"))->Perm(), 0600u);
  // Only the final name may remain, so the temporary file is gone.
  EXPECT_EQ(Names(), std::vector<std::string>{base::Sha256Hex("op-1") + ".json"});

  auto status = journal_.Read(req.scope, req.operation_id, req.request_digest);
  ASSERT_TRUE(status.materialized.has_value()) << Json(status);
  EXPECT_EQ(status.materialized->completed_at, done.completed_at);
  EXPECT_EQ(status.materialized->result.audit_id, "");
}

// Records written by hand, each breaking one rule.
TEST_F(JournalTest, RecordValidity) {
  const auto req = Req();
  const std::string invalid =
      R"({"ok":false,"error":"materialization completion marker is invalid",)"
      R"("error_code":"materialization_marker_invalid","found":false})";
  // The three found cases mark the limits of the owner check: chat_id does not count and outer
  // spaces are ignored. The refused ones change a field that does count, or the version, id,
  // fingerprint, policy, state, digest or result.
  struct Case {
    std::string name;
    std::function<void(JournalRecord&)> change;
    std::string answer;  // empty: found
  } cases[] = {
      {"valid", [](JournalRecord&) {}, ""},
      {"scope of another chat", [](JournalRecord& r) { r.scope.chat_id = "chat-2"; }, ""},
      {"scope with spaces", [](JournalRecord& r) { r.scope.runner_id = " runner-1 "; }, ""},
      {"scope of another runner", [](JournalRecord& r) { r.scope.runner_id = "runner-2"; }, invalid},
      {"another environment", [](JournalRecord& r) { r.scope.environment_id = "env-2"; }, invalid},
      {"another project", [](JournalRecord& r) { r.scope.workspace_project_id = ""; }, invalid},
      {"version 1", [](JournalRecord& r) { r.version = 1; }, invalid},
      {"another operation", [](JournalRecord& r) { r.operation_id = "op-2"; }, invalid},
      {"capital fingerprint", [](JournalRecord& r) { r.source_fingerprint = std::string(64, 'F'); }, invalid},
      {"blank policy", [](JournalRecord& r) { r.setup_policy_version = " "; }, invalid},
      {"unknown state", [](JournalRecord& r) { r.state = "done"; }, invalid},
      {"another digest", [](JournalRecord& r) { r.request_digest = std::string(64, 'b'); },
       R"({"ok":false,"error":"materialization operation request digest does not match its completion marker",)"
       R"("error_code":"materialization_digest_mismatch","found":false})"},
      {"succeeded without result", [](JournalRecord& r) { r.state = "succeeded"; },
       R"({"ok":false,"error":"materialization completion journal is invalid",)"
       R"("error_code":"materialization_marker_invalid","found":false})"},
      {"succeeded without completion time",
       [this](JournalRecord& r) {
         // Done() is complete, so with only the time taken away the refusal must come from that
         // rule and not from a missing result.
         r.state = "succeeded";
         r.result = Done();
         r.result->completed_at = {};
       },
       R"({"ok":false,"error":"materialization completion journal is invalid",)"
       R"("error_code":"materialization_marker_invalid","found":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A started record needs no result, so this one is valid until a case changes it.
    JournalRecord record{2, "started", "op-1", req.request_digest, kFingerprint, "setup-v1", req.scope, {},
                         "", "", base::Time::Now()};
    c.change(record);
    ASSERT_TRUE(Fs().MkdirAll(place_.root, 0700));
    // Written directly, because Journal::Write would stamp version 2 and trim the values that some
    // cases set.
    ASSERT_TRUE(Fs().WriteFile(journal_.PathOf("op-1"), Json(record), 0600));
    const std::string answer = Read(req);
    if (c.answer.empty()) {
      EXPECT_NE(answer.find(R"("ok":true,"operation_id":"op-1")"), std::string::npos) << answer;
      EXPECT_NE(answer.find(R"("found":true,"state":"started")"), std::string::npos) << answer;
    } else {
      EXPECT_EQ(answer, c.answer);
    }
  }
  // Text that does not parse gets the same answer as a record that breaks a rule.
  ASSERT_TRUE(Fs().WriteFile(journal_.PathOf("op-1"), "{not json", 0600));
  EXPECT_EQ(Read(req), invalid);
}

// A failure at any step of a write leaves the old record or the new one,
// and never a temporary file.
TEST_F(JournalTest, EveryFailedWriteStepKeepsAWholeRecord) {
  // An undisturbed write first shows how many file system calls there are; then each call in turn
  // fails once, starting from a fresh "started" record.
  platform::FaultInjectingFileSystem faulty(Fs());
  const Journal journal(place_, faulty);
  const auto req = Req();
  const runnerproto::ProjectMaterializeResponse done = Done();
  ASSERT_TRUE(journal.Write(req, "started", nullptr, "", ""));
  const std::string started = FileOf(req);
  // Cleared so that the count covers the second write alone. That write finds the folder and an
  // old record in place, as the failing rounds do.
  faulty.ClearCalls();
  ASSERT_TRUE(journal.Write(req, "succeeded", &done, "", ""));
  const std::size_t steps = faulty.Calls().size();
  // Eight is the number of operations in must_fail below, so a write that skipped one of them
  // would be noticed.
  ASSERT_GE(steps, 8u);

  for (std::size_t step = 0; step < steps; ++step) {
    ASSERT_TRUE(journal.Write(req, "started", nullptr, "", ""));
    std::size_t seen = 0;
    platform::FsOp failed_op{};
    // Returning 0 lets a call through. Calls are counted from 0, and only the one numbered step
    // gets EIO: with step 2 the first two pass, the third fails, and later calls such as the
    // removal of the temporary file work again.
    faulty.SetHook([&](platform::FsOp op, std::string_view) {
      if (seen++ != step) return 0;
      failed_op = op;
      return EIO;
    });
    const base::Status wrote = journal.Write(req, "succeeded", &done, "", "");
    // The hook refers to this round's locals, and the next round's "started" write must succeed,
    // so it is taken off here.
    faulty.SetHook(nullptr);
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(static_cast<int>(failed_op)));
    const std::string now = FileOf(req);
    const bool is_new = now.find(R"("state":"succeeded")") != std::string::npos;
    // The first 60 characters cover the version and state but stop before updated_at, which
    // differs from round to round.
    EXPECT_TRUE(now.substr(0, 60) == started.substr(0, 60) || is_new) << now;
    using platform::FsOp;
    // Removing the temporary file is not listed, since Write ignores that result.
    const bool must_fail = failed_op == FsOp::kMkdirAll || failed_op == FsOp::kCreateTemp ||
                           failed_op == FsOp::kFileChmod || failed_op == FsOp::kFileWrite ||
                           failed_op == FsOp::kFileSync || failed_op == FsOp::kFileClose ||
                           failed_op == FsOp::kRename || failed_op == FsOp::kSyncDir;
    if (must_fail) { EXPECT_FALSE(wrote) << now; }
    // Checked one way only: success means the new record is there, but a failed write may leave
    // either record.
    if (wrote) { EXPECT_TRUE(is_new); }
    EXPECT_EQ(Names(), std::vector<std::string>{base::Sha256Hex("op-1") + ".json"});
  }
}

// In shared temporary space only folders of this user that no one else
// may write are trusted.
TEST_F(JournalTest, SharedSpaceNeedsPrivateFolders) {
  const JournalPlace shared{dir_ / "tmp/kelvara-runner/materializations", dir_ / "tmp"};
  const Journal journal(shared, Fs());
  const auto req = Req();
  // 01777 is the usual mode of a shared temporary folder. The base itself is open to others and is
  // not judged; only the two folders below it are.
  ASSERT_TRUE(Fs().MkdirAll(shared.shared_base, 01777));
  // A read makes no folders, so before the first write the missing folder reads as no record.
  EXPECT_EQ(Json(journal.Read(req.scope, req.operation_id, req.request_digest)), R"({"ok":true,"found":false})");
  ASSERT_TRUE(journal.Write(req, "started", nullptr, "", ""));
  EXPECT_EQ(Fs().Stat(dir_ / "tmp/kelvara-runner")->Perm(), 0700u);
  EXPECT_NE(Json(journal.Read(req.scope, req.operation_id, req.request_digest)).find(R"("found":true)"),
            std::string::npos);

  const std::string refused =
      "materialization journal folder " + (dir_ / "tmp/kelvara-runner") + " is not private to this user";
  // 0777 & 022 is 022, so the folder now fails the check. It still holds a good record, yet both
  // the read and the write are refused.
  ASSERT_TRUE(Fs().Chmod(dir_ / "tmp/kelvara-runner", 0777));
  EXPECT_EQ(Json(journal.Read(req.scope, req.operation_id, req.request_digest)),
            R"({"ok":false,"error":")" + refused + R"(","error_code":"materialization_marker_read_failed","found":false})");
  const base::Status wrote = journal.Write(req, "succeeded", nullptr, "", "");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().Text(), refused);

  // A planted link to a private folder is not the folder itself.
  ASSERT_TRUE(Fs().Chmod(dir_ / "tmp/kelvara-runner", 0700));
  // The folder has its private mode back and keeps its record; only the link in its place differs,
  // so the refusals below are due to the link.
  ASSERT_TRUE(Fs().Rename(dir_ / "tmp/kelvara-runner", dir_ / "elsewhere"));
  ASSERT_TRUE(Fs().Symlink(dir_ / "elsewhere", dir_ / "tmp/kelvara-runner"));
  EXPECT_NE(Json(journal.Read(req.scope, req.operation_id, req.request_digest))
                .find("materialization_marker_read_failed"),
            std::string::npos);
  EXPECT_FALSE(journal.Write(req, "succeeded", nullptr, "", ""));
  // Nothing is made through a planted link.
  ASSERT_TRUE(Fs().Remove(dir_ / "tmp/kelvara-runner"));
  ASSERT_TRUE(Fs().MkdirAll(dir_ / "planted", 0777));
  ASSERT_TRUE(Fs().Symlink(dir_ / "planted", dir_ / "tmp/kelvara-runner"));
  EXPECT_FALSE(journal.Write(req, "succeeded", nullptr, "", ""));
  // Mkdir finds the link's name taken and the check then stops at it, so the second level is not
  // made inside the linked folder.
  EXPECT_FALSE(Fs().Lstat(dir_ / "planted/materializations").has_value());
}

// XDG_CACHE_HOME goes before HOME, and HOME alone gives its .cache folder. A relative
// XDG_CACHE_HOME without HOME yields no cache folder, so the temporary folder is used and named as
// shared_base, which turns the folder checks on.
TEST(JournalPlace, CacheFolderElseTemporaryFolder) {
  platform::Environment cache({"XDG_CACHE_HOME=/c", "HOME=/h"});
  EXPECT_EQ(DefaultJournalPlace(cache).root, "/c/kelvara-runner/materializations");
  EXPECT_EQ(DefaultJournalPlace(cache).shared_base, "");
  platform::Environment home({"HOME=/h"});
  EXPECT_EQ(DefaultJournalPlace(home).root, "/h/.cache/kelvara-runner/materializations");
  platform::Environment none({"XDG_CACHE_HOME=relative"});
  const JournalPlace fallback = DefaultJournalPlace(none);
  EXPECT_EQ(fallback.shared_base, platform::TempDir());
  EXPECT_EQ(fallback.root, platform::TempDir() + "/kelvara-runner/materializations");
}

}  // namespace
}  // namespace kelvara::projectops
