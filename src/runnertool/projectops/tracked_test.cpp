// Tracked materialisations: answers from the journal, a failed completion
// record, and one tracked operation at a time.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault_file_system.h"
#include "runnertool/projectops/fake_cloner_test_util.h"

namespace kelvara::projectops {
namespace {

TEST_F(ServiceTest, TrackedOperationsAnswerFromTheJournal) {
  auto req = Tracked(Request("empty_directory", dir_ / "w"), "op-1");
  const auto first = Materialize(req);
  ASSERT_EQ(Outcome(first), "ok");
  // With the folder gone a second run would be visible, because it would create the folder again.
  // The equal JSON, completion time included, shows that the answer is the recorded one.
  ASSERT_TRUE(Fs().Remove(dir_ / "w"));
  const auto again = Materialize(req);
  EXPECT_EQ(Json(again), Json(first));
  EXPECT_FALSE(dir_.Exists("w"));

  // A restarted service reads the same journal.
  service_ = Make();
  EXPECT_EQ(Json(Materialize(req)), Json(first));
  // The status is asked for with the scope, operation id and digest of the original request, and
  // it carries the full recorded response.
  runnerproto::ProjectMaterializationStatusRequest status{req.scope, req.operation_id, req.request_digest};
  auto known = service_->MaterializationStatus(Bg(), status).value();
  EXPECT_EQ(known.state, "succeeded");
  EXPECT_EQ(Json(*known.materialized), Json(first));

  // A changed source under the same id: the request's own digest no longer
  // fits, or a new digest does not fit the record.
  auto changed = req;
  changed.target.workdir = dir_ / "w2";
  EXPECT_EQ(Outcome(Materialize(changed)),
            "materialization_digest_mismatch: materialization request does not match request_digest");
  // The new digest is right for "w2", so the request now agrees with itself and is refused only by
  // the record of "op-1", which holds the digest for "w".
  changed = Tracked(changed, "op-1");
  EXPECT_EQ(Outcome(Materialize(changed)),
            "materialization_digest_mismatch: materialization operation request digest does not match its completion marker");

  // A failure is recorded and repeated.
  dir_.Write("file", "f");
  auto failing = Tracked(Request("empty_directory", dir_ / "file"), "op-2");
  EXPECT_EQ(Outcome(Materialize(failing)), "target_exists: target workdir already exists: " + (dir_ / "file"));
  // Without the file the same request would succeed if it ran. The old refusal comes back and
  // nothing is created: a caller who wants another try needs a new operation id.
  ASSERT_TRUE(Fs().Remove(dir_ / "file"));
  EXPECT_EQ(Outcome(Materialize(failing)), "target_exists: target workdir already exists: " + (dir_ / "file"));
  EXPECT_FALSE(dir_.Exists("file"));

  auto bad = req;
  bad.source_fingerprint = "abc";
  EXPECT_EQ(Outcome(Materialize(bad)), "materialization_identity_invalid: tracked materialization requires "
                                       "source_fingerprint and setup_policy_version");
  bad = req;
  // The length is right, so the upper case alone makes this digest invalid. The form is checked
  // before the match: the answer is identity_invalid, although this digest could not match the
  // request either.
  bad.request_digest = std::string(64, 'A');
  EXPECT_EQ(Outcome(Materialize(bad)),
            "materialization_identity_invalid: materialization request_digest must be 64 lowercase hexadecimal characters");
}

TEST_F(ServiceTest, AFailedCompletionWriteLeavesTheOperationStarted) {
  platform::FaultInjectingFileSystem faulty(Fs());
  fs_ = &faulty;
  // The fixture's file system is set first and the service made afterwards, because a service
  // keeps the one it was built with.
  service_ = Make();
  auto req = Tracked(Request("empty_directory", dir_ / "w"), "op-1");
  // One rename is let through before the failure. The first rename puts the "started" record in
  // place, the second would have put the completion record there.
  faulty.FailOnce(platform::FsOp::kRename, EIO, 1);
  const auto failed = Materialize(req);
  EXPECT_EQ(failed.result.error_code, "materialization_marker_write_failed");
  EXPECT_TRUE(failed.result.error.starts_with("write materialization completion marker: rename ")) << failed.result.error;
  // The answer claims no result although the folder was made, since without the completion record
  // a later repeat could not confirm it.
  EXPECT_TRUE(failed.workdir.empty());
  EXPECT_TRUE(failed.completed_at.IsZero());
  EXPECT_TRUE(dir_.Exists("w"));

  // The record still says "started", which does not tell whether the work was finished. The repeat
  // is therefore refused instead of being run a second time.
  EXPECT_EQ(Outcome(Materialize(req)), "materialization_in_progress: materialization operation has already started");
  runnerproto::ProjectMaterializationStatusRequest status{req.scope, req.operation_id, req.request_digest};
  const auto known = service_->MaterializationStatus(Bg(), status).value();
  EXPECT_TRUE(known.found);
  EXPECT_EQ(known.state, "started");

  // A started record that cannot be written refuses the operation.
  faulty.FailOnce(platform::FsOp::kCreateTemp, EIO);
  auto other = Tracked(Request("empty_directory", dir_ / "w2"), "op-2");
  EXPECT_EQ(Materialize(other).result.error_code, "materialization_journal_write_failed");
  // The record is written before the work, so a failure here leaves nothing behind on disk.
  EXPECT_FALSE(dir_.Exists("w2"));
}

// Holds one clone open inside the cloner while other requests arrive, then reads the order of
// events from the cloner's log.
TEST_F(ServiceTest, TrackedOperationsRunInTurn) {
  const std::string slow = "https://github.com/team/slow.git";
  cloner_->Block(slow);
  auto a = Request("git_clone", dir_ / "a");
  a.source.repo_url = slow;
  a = Tracked(a, "op-a");
  auto b = Request("git_clone", dir_ / "b");
  b.source.repo_url = "https://github.com/team/b.git";
  b = Tracked(b, "op-b");

  runnerproto::ProjectMaterializeResponse first, repeat, second;
  std::thread ta([&] { first = Materialize(a); });
  // Waits until the slow clone is running, and with it the journal lock is held. Without this the
  // other tracked threads could take the lock first and the order checked below would be left to
  // chance.
  cloner_->WaitEntered();
  std::thread tb([&] { second = Materialize(b); });
  // The same request as the running one. It waits for the lock and then finds the finished record,
  // so it gets the first answer without a clone of its own.
  std::thread trepeat([&] { repeat = Materialize(a); });

  // An untracked operation does not wait for the running one.
  auto untracked = Request("git_clone", dir_ / "u");
  untracked.source.repo_url = "https://github.com/team/u.git";
  // Runs on the main thread before the release below. If untracked requests took the lock, this
  // call would wait for a release that never comes.
  EXPECT_EQ(Outcome(Materialize(untracked)), "ok");

  cloner_->Release();
  ta.join();
  tb.join();
  trepeat.join();
  ASSERT_EQ(Outcome(first), "ok");
  EXPECT_EQ(Outcome(second), "ok");
  EXPECT_EQ(Json(repeat), Json(first));
  // The untracked clone ran beside the slow one; the tracked ones never did.
  const int slow_left = cloner_->At("leave " + slow);
  // Positions in the event log are compared, not times: the untracked clone entered before the
  // slow one left, the other tracked clone after it.
  EXPECT_LT(cloner_->At("enter https://github.com/team/u.git"), slow_left);
  EXPECT_GT(cloner_->At("enter https://github.com/team/b.git"), slow_left);
  // Four requests, three clones: the slow one, the tracked second and the untracked one. The
  // repeat added none.
  EXPECT_EQ(cloner_->Calls().size(), 3u);
}

}  // namespace
}  // namespace kelvara::projectops
