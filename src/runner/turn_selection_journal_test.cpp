/*
 * Checks the turn selection apply journal twice over: one parameterized fixture runs the shared
 * rules against the file and the memory journal, and a second fixture covers what just the file
 * journal has. The usual path is Admit, then Before and After for each index, then Complete, with
 * Acknowledge removing the record at whatever point it has reached. A repeated Admit with the same
 * ids and count returns the stored record unchanged, so the tests use it to read a turn's progress
 * back. The file tests also look past the journal at the bytes, modes and folder entries on disk,
 * inject a failing file system step, and swap the launch id of a fake owner to act as a later
 * lifetime.
 */
#include "runner/turn_selection_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "platform/fault_file_system.h"
#include "platform/test_util.h"
#include "runner/runtime_owner_platform.h"
#include "runner/turn_dispatch_journal.h"
#include "runner/turn_journal_file.h"
#include "runner/turn_journal_testing.h"

namespace kelvara::runner {
namespace {

using platform::FaultInjectingFileSystem;
using platform::FsOp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Success becomes "ok" and failure the error's text, so one EXPECT_EQ covers both outcomes and
// prints the actual error when it does not match.
std::string Text(const base::Status& s) { return s ? "ok" : s.error().Text(); }
// Drops the value of a successful result; tests that need the value dereference the result
// separately.
template <typename T>
std::string Text(const base::Result<T>& r) {
  return r ? "ok" : r.error().Text();
}

// Builds the expected record for the ids t1, d1 and c1 without validating it, so the validation
// table can also use it for impossible states such as next 3 of 2. The lifetime stays empty, so
// whole-record equality holds only against records written with no owner bound.
TurnSelectionApplyRecord Record(std::int64_t count, std::int64_t next, bool ambiguous,
                                bool completed) {
  TurnSelectionApplyRecord r = NewTurnSelectionApplyRecord("t1", "d1", "c1", count);
  r.next_operation = next;
  r.ambiguous = ambiguous;
  r.completed = completed;
  return r;
}

using FakeOwner = FakeTurnJournalOwner;

// ---------------------------------------------------------------------------
// Rules shared by the file and the memory journal.

struct JournalKind {
  // Becomes part of the generated test name, so it must be unique among the kinds and made of
  // characters googletest accepts there.
  const char* name;
  bool file;
};

// Each TEST_P body runs once per kind with its own folder and journal, so no record carries over
// from one test to the next.
class SelectionJournalTest : public ::testing::TestWithParam<JournalKind> {
 protected:
  void SetUp() override {
    if (GetParam().file) {
      // No owner is bound here, which keeps lifetime_id empty and lets both kinds be compared with
      // the same expected records.
      auto journal = NewFileTurnSelectionApplyJournal(dir_.path());
      // A fatal failure in SetUp makes googletest skip the test body, so no test goes on to use a
      // null journal_.
      ASSERT_TRUE(journal.has_value()) << journal.error().Text();
      journal_ = *journal;
    } else {
      journal_ = std::make_shared<MemoryTurnSelectionApplyJournal>();
    }
  }

  // Runs operations [0, count) through a progress made from a fresh Admit,
  // stopping after Before of `crash_at` as if the runner died there.
  // Returns the indices the applier performed.
  std::vector<std::int64_t> Apply(std::int64_t count, std::int64_t crash_at = -1) {
    // The ids are fixed, so a second Apply in the same test with the same count is handed the
    // record the first one left and resumes from it.
    auto admitted = journal_->Admit("t1", "d1", "c1", count);
    EXPECT_TRUE(admitted.has_value()) << admitted.error().Text();
    // EXPECT does not stop the function, and ASSERT cannot be used where a value is returned, so a
    // fallback record keeps the progress constructible after a failed Admit.
    JournalTurnSelectionApplyProgress progress(journal_, admitted.value_or(Record(1, 0, false, false)));
    std::vector<std::int64_t> performed;
    for (std::int64_t i = 0; i < count; ++i) {
      // Skips confirmed operations but not the interrupted one: with next_operation 2, indices 0
      // and 1 are below it and skipped, while 2 is performed again even though it was already
      // begun.
      if (!progress.ShouldApply(i)) continue;
      EXPECT_EQ(Text(progress.Before(i)), "ok");
      performed.push_back(i);
      // Returning between Before and After leaves the stored record ambiguous at this index. The
      // default of -1 never matches, as i starts at 0.
      if (i == crash_at) return performed;
      EXPECT_EQ(Text(progress.After(i)), "ok");
      // After must move the progress's own copy as well as the journal; otherwise the copy would
      // still offer the operation just confirmed.
      EXPECT_FALSE(progress.ShouldApply(i));
    }
    // Reached even when every operation was skipped, so a repeated apply relies on Complete
    // succeeding on a record that is already completed.
    EXPECT_EQ(Text(journal_->Complete("t1", "d1")), "ok");
    return performed;
  }

  // Declared before journal_, so the fixture lets go of its journal before the folder beneath it
  // is destroyed.
  platform::TempFolder dir_;
  std::shared_ptr<TurnSelectionApplyJournal> journal_;
};

// The name generator gives the suffixes File and Memory in place of googletest's default numeric
// index.
INSTANTIATE_TEST_SUITE_P(Kinds, SelectionJournalTest,
                         ::testing::Values(JournalKind{"File", true}, JournalKind{"Memory", false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_P(SelectionJournalTest, AdmitStoresOnceAndAnswersTheStoredRecord) {
  // The padded ids must come back trimmed: the stored record equals one built from t1, d1 and c1.
  auto first = journal_->Admit(" t1 ", " d1 ", " c1 ", 3);
  ASSERT_EQ(Text(first), "ok");
  EXPECT_EQ(*first, Record(3, 0, false, false));

  // Moves the record off its initial state, so the next Admit can be told apart from one that
  // wrongly stored a new record.
  ASSERT_EQ(Text(journal_->Before("t1", "d1", 0)), "ok");
  auto again = journal_->Admit("t1", "d1", "c1", 3);
  ASSERT_EQ(Text(again), "ok");
  EXPECT_EQ(*again, Record(3, 0, true, false)) << "returned as stored, progress and all";

  struct Case {
    const char* digest;
    const char* chat;
    std::int64_t count;
  };
  // Each case differs from the stored record in exactly one of digest, chat id and count, so each
  // comparison is proved separately.
  for (const Case& c : {Case{"d2", "c1", 3}, Case{"d1", "c2", 3}, Case{"d1", "c1", 2}}) {
    SCOPED_TRACE(std::string(c.digest) + c.chat + std::to_string(c.count));
    auto refused = journal_->Admit("t1", c.digest, c.chat, c.count);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(base::Is(refused.error(), ErrTurnDispatchDigestConflict()));
  }
}

TEST_P(SelectionJournalTest, InvalidAdmissionStoresNothing) {
  // A count below 1 leaves nothing to apply; 0 is the boundary and -1 lies beyond it.
  for (std::int64_t count : {0, -1}) {
    EXPECT_EQ(Text(journal_->Admit("t1", "d1", "c1", count)),
              "runner turn selection apply journal record is invalid");
  }
  EXPECT_EQ(Text(journal_->Admit("t1", "d1", "", 1)),
            "runner turn selection apply journal record is invalid");
  // The fallback is -1 so that a failed census cannot pass for a count of zero.
  EXPECT_EQ(journal_->WorkInFlight().value_or(-1), 0);
  // Would be a digest conflict had one of the refused admissions left a record behind, since their
  // counts or chat id differ from this one.
  EXPECT_EQ(Text(journal_->Admit("t1", "d1", "c1", 1)), "ok");
}

TEST_P(SelectionJournalTest, Barriers) {
  constexpr char kBefore[] = "runner turn selection apply before barrier is out of order";
  constexpr char kAfter[] = "runner turn selection apply after barrier is out of order";
  constexpr char kComplete[] = "runner turn selection apply cannot complete before every operation";
  using Step = std::function<base::Status(TurnSelectionApplyJournal&)>;
  // The step factories defer the call, so a case can list its whole sequence as data and have it
  // run later against either kind of journal.
  auto before = [](std::int64_t i) -> Step {
    return [i](TurnSelectionApplyJournal& j) { return j.Before("t1", "d1", i); };
  };
  auto after = [](std::int64_t i) -> Step {
    return [i](TurnSelectionApplyJournal& j) { return j.After("t1", "d1", i); };
  };
  const Step complete = [](TurnSelectionApplyJournal& j) { return j.Complete("t1", "d1"); };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // the last one is checked
    const char* want;
  };
  // Every case starts from a fresh record of two operations. In the last one, two confirmed
  // operations leave next_operation at 2, which Before(2) still accepts because 2 is within [0,
  // 2]; After(2) would make it 3, and validation refuses that. Once the record is completed, the
  // same Before(2) is refused as out of order.
  const std::vector<Case> cases = {
      {"before out of order", {before(1)}, kBefore},
      {"after without before", {after(0)}, kAfter},
      {"before twice", {before(0), before(0)}, "ok"},
      {"after twice", {before(0), after(0), after(0)}, kAfter},
      {"after of another index", {before(0), after(1)}, kAfter},
      {"complete while ambiguous", {before(0), after(0), before(1), complete}, kComplete},
      {"complete before the last after", {before(0), after(0), complete}, kComplete},
      {"complete", {before(0), after(0), before(1), after(1), complete}, "ok"},
      {"complete twice", {before(0), after(0), before(1), after(1), complete, complete}, "ok"},
      {"before after completion",
       {before(0), after(0), before(1), after(1), complete, before(2)},
       kBefore},
      {"past the last operation", {before(0), after(0), before(1), after(1), before(2), after(2)},
       "runner turn selection apply journal record is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the record of the preceding case, so that each sequence begins at operation 0; for
    // the first case there is none to remove, which is also success.
    ASSERT_EQ(Text(journal_->Acknowledge("t1", "d1")), "ok");
    ASSERT_EQ(Text(journal_->Admit("t1", "d1", "c1", 2)), "ok");
    // Runs all steps but the last, which must succeed, as they only bring the record into the
    // state under test.
    for (std::size_t i = 0; i + 1 < c.steps.size(); ++i) {
      ASSERT_EQ(Text(c.steps[i](*journal_)), "ok") << "step " << i;
    }
    // Admit serves as a read here: ids and count match, so it returns the stored record without
    // changing it.
    auto stored_before = journal_->Admit("t1", "d1", "c1", 2);
    EXPECT_EQ(Text(c.steps.back()(*journal_)), c.want);
    // Compares the text through string_view; comparing the two char pointers would not compare
    // contents.
    if (std::string_view(c.want) != "ok") {
      EXPECT_EQ(*journal_->Admit("t1", "d1", "c1", 2), *stored_before) << "a refused step writes nothing";
    }
  }
}

TEST_P(SelectionJournalTest, StepsNeedTheRecordOfTheirDigest) {
  EXPECT_EQ(Text(journal_->Before("t1", "d1", 0)),
            "runner turn selection apply journal is missing");
  EXPECT_EQ(Text(journal_->After("t1", "d1", 0)), "runner turn selection apply journal is missing");
  EXPECT_EQ(Text(journal_->Complete("t1", "d1")), "runner turn selection apply journal is missing");
  ASSERT_EQ(Text(journal_->Admit("t1", "d1", "c1", 1)), "ok");
  // After and Complete would also be out of order here, as nothing has been begun, so getting the
  // conflict shows that the digest is checked before the step order. The refused Acknowledge must
  // leave the record for the Before below.
  for (const base::Status& s : {journal_->Before("t1", "d2", 0), journal_->After("t1", "d2", 0),
                                journal_->Complete("t1", "d2"), journal_->Acknowledge("t1", "d2")}) {
    EXPECT_EQ(Text(s), "runner turn dispatch digest conflict");
  }
  // Surrounding white space names the same record and digest.
  EXPECT_EQ(Text(journal_->Before(" t1\n", " d1 ", 0)), "ok");
}

TEST_P(SelectionJournalTest, AcknowledgeRemovesWhateverTheProgress) {
  EXPECT_EQ(Text(journal_->Acknowledge("t1", "d1")), "ok") << "no record";
  ASSERT_EQ(Text(journal_->Admit("t1", "d1", "c1", 2)), "ok");
  // Leaves operation 0 begun and unconfirmed, the state in which a removal might be expected to be
  // refused.
  ASSERT_EQ(Text(journal_->Before("t1", "d1", 0)), "ok");
  EXPECT_EQ(Text(journal_->Acknowledge(" t1 ", "d1")), "ok");
  EXPECT_EQ(Text(journal_->Before("t1", "d1", 0)), "runner turn selection apply journal is missing");
  // A new dispatch of the turn starts afresh.
  EXPECT_EQ(*journal_->Admit("t1", "d9", "c9", 1),
            NewTurnSelectionApplyRecord("t1", "d9", "c9", 1));
}

// The three turns stand for the three states: a is fresh, b is ambiguous and c is completed. Only
// c is left out, giving 2.
TEST_P(SelectionJournalTest, WorkInFlightCountsRecordsNotCompleted) {
  ASSERT_EQ(Text(journal_->Admit("a", "d", "c", 1)), "ok");
  ASSERT_EQ(Text(journal_->Admit("b", "d", "c", 1)), "ok");
  ASSERT_EQ(Text(journal_->Before("b", "d", 0)), "ok");
  ASSERT_EQ(Text(journal_->Admit("c", "d", "c", 1)), "ok");
  ASSERT_EQ(Text(journal_->Before("c", "d", 0)), "ok");
  ASSERT_EQ(Text(journal_->After("c", "d", 0)), "ok");
  ASSERT_EQ(Text(journal_->Complete("c", "d")), "ok");
  EXPECT_EQ(journal_->WorkInFlight().value_or(-1), 2);
}

TEST_P(SelectionJournalTest, ProgressSkipsWhatIsDoneAndRedoesTheInterruptedOperation) {
  // The first run confirms 0 and 1 and stops after Before(2), so the record is stored with
  // next_operation 2 and ambiguous set.
  EXPECT_THAT(Apply(4, /*crash_at=*/2), ::testing::ElementsAre(0, 1, 2));
  // The repeated apply redoes operation 2, which may or may not have taken
  // effect, and continues.
  EXPECT_THAT(Apply(4), ::testing::ElementsAre(2, 3));
  // A completed record makes the whole apply skip, and completes again.
  EXPECT_THAT(Apply(4), ::testing::ElementsAre());
  EXPECT_EQ(journal_->WorkInFlight().value_or(-1), 0);
}

TEST_P(SelectionJournalTest, ProgressStopsOnAJournalError) {
  auto admitted = journal_->Admit("t1", "d1", "c1", 2);
  ASSERT_TRUE(admitted.has_value());
  JournalTurnSelectionApplyProgress progress(journal_, *admitted);
  ASSERT_EQ(Text(journal_->Acknowledge("t1", "d1")), "ok");  // revoked meanwhile
  // ShouldApply consults only the progress's copy, so it still says yes after the record is gone;
  // the removal is noticed at Before, ahead of the operation itself.
  EXPECT_TRUE(progress.ShouldApply(0));
  EXPECT_EQ(Text(progress.Before(0)), "runner turn selection apply journal is missing");
  EXPECT_EQ(Text(progress.After(0)), "runner turn selection apply journal is missing");
  EXPECT_EQ(progress.Record().next_operation, 0) << "the copy moves only on success";
}

// ---------------------------------------------------------------------------
// Validation.

TEST(ValidateTurnSelectionApplyRecord, Table) {
  struct Case {
    const char* name;
    TurnSelectionApplyRecord record;
    bool valid;
  };
  // Starts from a valid record and changes one field, so a refusal can be put down to that field
  // alone.
  auto with = [](std::function<void(TurnSelectionApplyRecord&)> f) {
    TurnSelectionApplyRecord r = Record(2, 1, false, false);
    f(r);
    return r;
  };
  // Next 2 of 2 without completed is valid because it is the state between the last After and
  // Complete. Completed needs both next equal to the count and no ambiguity, so each is broken on
  // its own.
  const Case cases[] = {
      {"fresh", Record(2, 0, false, false), true},
      {"ambiguous", Record(2, 1, true, false), true},
      {"all done", Record(2, 2, false, false), true},
      {"completed", Record(2, 2, false, true), true},
      {"completed early", Record(2, 1, false, true), false},
      {"completed ambiguous", Record(2, 2, true, true), false},
      {"next past count", Record(2, 3, false, false), false},
      {"next negative", Record(2, -1, false, false), false},
      {"no operations", Record(0, 0, false, false), false},
      {"version 2", with([](auto& r) { r.version = 2; }), false},
      {"no turn", with([](auto& r) { r.turn_id.clear(); }), false},
      {"no digest", with([](auto& r) { r.dispatch_digest.clear(); }), false},
      {"no chat", with([](auto& r) { r.chat_id.clear(); }), false},
      {"any lifetime", with([](auto& r) { r.lifetime_id = "x"; }), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateTurnSelectionApplyRecord(c.record).has_value(), c.valid) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The file journal.

class FileSelectionJournalTest : public ::testing::Test {
 protected:
  std::string ApplyRoot() const { return dir_ / "apply"; }
  std::string FileOf(std::string_view turn_id) const {
    return base::filepath::Join({ApplyRoot(), TurnJournalFileName(turn_id)});
  }
  // The added slash checks that the state root is cleaned before "apply" is joined to it. The
  // journal keeps a reference to fault_, so it must not outlive the fixture.
  std::shared_ptr<FileTurnSelectionApplyJournal> Open() {
    auto journal = NewFileTurnSelectionApplyJournal(dir_.path() + "/", fault_);
    EXPECT_TRUE(journal.has_value()) << journal.error().Text();
    return journal.value_or(nullptr);
  }
  std::string Contents(std::string_view turn_id) const {
    return platform::DefaultFileSystem().ReadFile(FileOf(turn_id)).value_or("<none>");
  }

  platform::TempFolder dir_;
  FaultInjectingFileSystem fault_{platform::DefaultFileSystem()};
};

TEST_F(FileSelectionJournalTest, FileFormFolderAndModes) {
  auto& fs = platform::DefaultFileSystem();
  ASSERT_TRUE(fs.MkdirAll(ApplyRoot(), 0755));
  // The mode given to MkdirAll is subject to the umask; the explicit chmod makes it exactly 0755,
  // so the 0700 seen below must come from opening the journal.
  ASSERT_TRUE(fs.Chmod(ApplyRoot(), 0755));
  auto journal = Open();
  EXPECT_EQ(journal->Root(), ApplyRoot());
  EXPECT_EQ(fs.Stat(ApplyRoot())->Perm(), 0700u);
  ASSERT_EQ(Text(journal->Admit("t1", "d1", "c1", 2)), "ok");
  EXPECT_EQ(fs.Stat(FileOf("t1"))->Perm(), 0600u);
  // The exact text pins field names and order, which records already on disk depend on. There is
  // no lifetime_id because no owner is bound and an empty one is omitted.
  EXPECT_EQ(Contents("t1"),
            R"({"version":1,"turn_id":"t1","dispatch_digest":"d1","chat_id":"c1",)"
            R"("operation_count":2,"next_operation":0,"ambiguous":false,"completed":false})");
  ASSERT_EQ(Text(journal->Before("t1", "d1", 0)), "ok");
  EXPECT_THAT(Contents("t1"), HasSubstr(R"("next_operation":0,"ambiguous":true)"));

  // A plain file as the state root cannot hold the "apply" folder, so opening fails at the create
  // step.
  ASSERT_TRUE(fs.WriteFile(dir_ / "plain", "", 0600));
  auto refused = NewFileTurnSelectionApplyJournal(dir_ / "plain");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Text(), StartsWith("create runner turn selection apply root: "));
}

TEST_F(FileSelectionJournalTest, RecordsOutliveTheJournal) {
  {
    auto journal = Open();
    ASSERT_EQ(Text(journal->Admit("t1", "d1", "c1", 2)), "ok");
    ASSERT_EQ(Text(journal->Before("t1", "d1", 0)), "ok");
  }
  auto journal = Open();
  // The second journal has only the folder to go by, so the ambiguous mark must have reached the
  // file when Before returned.
  EXPECT_EQ(*journal->Admit("t1", "d1", "c1", 2), Record(2, 0, true, false));
}

TEST_F(FileSelectionJournalTest, DamagedRecordFailsEveryOperationOnItsTurn) {
  auto journal = Open();
  ASSERT_EQ(Text(journal->Admit("t1", "d1", "c1", 2)), "ok");
  // Well-formed JSON but not an object, so it fails while decoding and never gets as far as
  // validation.
  ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(FileOf("t1"), "[1]", 0600));
  for (const std::string& text :
       {Text(journal->Admit("t1", "d1", "c1", 2)), Text(journal->Before("t1", "d1", 0)),
        Text(journal->Acknowledge("t1", "d1"))}) {
    EXPECT_THAT(text, StartsWith("decode runner turn selection apply journal: "));
  }
  // Decodes, but without an operation count, which stays 0 and fails validation; hence a different
  // error from the one above.
  ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(
      FileOf("t1"), R"({"version":1,"turn_id":"t1","dispatch_digest":"d1","chat_id":"c1"})",
      0600));
  EXPECT_EQ(Text(journal->Complete("t1", "d1")),
            "runner turn selection apply journal record is invalid");
  // One bad record fails the whole census, so the caller is not given a count that silently leaves
  // it out.
  EXPECT_EQ(Text(journal->WorkInFlight()), "runtime_work_census_unavailable");
  // A record whose file name is not its own turn's fails the census too.
  ASSERT_TRUE(platform::DefaultFileSystem().Remove(FileOf("t1")));
  ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(
      FileOf("t2"), *base::Encode(NewTurnSelectionApplyRecord("t1", "d", "c", 1)), 0600));
  EXPECT_EQ(Text(journal->WorkInFlight()), "runtime_work_census_unavailable");
}

TEST_F(FileSelectionJournalTest, OwnerStampsItsLifetimeAndCannotChangeAnEarlierOne) {
  auto journal = Open();
  ASSERT_EQ(Text(journal->Admit("old", "d1", "c1", 2)), "ok");  // no owner: no lifetime
  FakeOwner owner;
  journal->SetOwner(&owner);
  // A record with no lifetime belongs to no predecessor, so the bound owner may change it, and
  // that write stamps the owner's launch id on it.
  ASSERT_EQ(Text(journal->Before("old", "d1", 0)), "ok");
  EXPECT_THAT(Contents("old"), HasSubstr(R"("lifetime_id":"launch-2")"));

  // The record now carries launch-2 while the owner answers launch-3, which makes it a
  // predecessor's record.
  owner.launch_id = "launch-3";  // as if a successor opened the folder
  base::Status changed = journal->After("old", "d1", 0);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(base::Is(changed.error(), ErrRuntimeOwnerUnconfirmed())) << changed.error().Text();
  EXPECT_EQ(Text(journal->Admit("old", "d1", "c1", 2)), "ok") << "admitted, not changed";
  // The earlier lifetime's record still counts as work, since the owner does not list that
  // lifetime as retired.
  EXPECT_EQ(journal->WorkInFlight().value_or(-1), 1);

  ASSERT_EQ(Text(journal->Admit("new", "d1", "c1", 1)), "ok");
  EXPECT_THAT(Contents("new"), HasSubstr(R"("lifetime_id":"launch-3")"));

  // A closed owner refuses changes of all three sorts tried here: a step, a new record and a
  // removal.
  owner.closed = true;
  EXPECT_EQ(Text(journal->Before("new", "d1", 0)), "runtime_owner_closed");
  EXPECT_EQ(Text(journal->Admit("other", "d1", "c1", 1)), "runtime_owner_closed");
  EXPECT_EQ(Text(journal->Acknowledge("new", "d1")), "runtime_owner_closed");
  owner.closed = false;
  // The owner is still launch-3 and the record launch-2: a predecessor's record may be removed
  // though it may not be changed.
  EXPECT_EQ(Text(journal->Acknowledge("old", "d1")), "ok");
  EXPECT_EQ(Contents("old"), "<none>");
}

TEST_F(FileSelectionJournalTest, WorkInFlightSkipsRetiredLifetimes) {
  auto journal = Open();
  FakeOwner owner;
  owner.launch_id = "retired";
  // The same launch id is current while "a" is written and also listed as retired, so "a" gets a
  // lifetime that the census must skip.
  owner.retired = {"retired"};
  journal->SetOwner(&owner);
  ASSERT_EQ(Text(journal->Admit("a", "d", "c", 1)), "ok");
  owner.launch_id = "live";
  ASSERT_EQ(Text(journal->Admit("b", "d", "c", 1)), "ok");
  // A leftover temporary file with broken JSON; the census must pass over it, as decoding it would
  // fail the whole count.
  ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(ApplyRoot() + "/.turn-selection-1.tmp",
                                                      "{", 0600));
  EXPECT_EQ(journal->WorkInFlight().value_or(-1), 1);
}

TEST_F(FileSelectionJournalTest, AcknowledgeWhenTheFolderIsGone) {
  auto journal = Open();
  ASSERT_TRUE(platform::DefaultFileSystem().RemoveAll(ApplyRoot()));
  // A missing folder means there is no record, so it counts as success just as a missing file
  // does.
  EXPECT_EQ(Text(journal->Acknowledge("t1", "d1")), "ok");
  ASSERT_EQ(Text(journal->Admit("t1", "d1", "c1", 1)), "ok") << "the folder is made again";
  EXPECT_EQ(platform::DefaultFileSystem().Stat(ApplyRoot())->Perm(), 0700u);
}

// A failure at any step of the durable write leaves the old record or the
// new one, never neither, and no temporary file.
TEST_F(FileSelectionJournalTest, FailedStepLeavesOldOrNewRecord) {
  struct Case {
    const char* name;
    FsOp op;
    // How many calls of this operation go through before the one that fails.
    int skip;
    bool new_record;  // whether the new record is in place afterwards
  };
  // The rename is the dividing line: a failure up to and including it keeps the old record, while
  // either of the two folder syncs comes after it, so Before reports an error although the new
  // record is in place.
  const Case cases[] = {
      {"create temp", FsOp::kCreateTemp, 0, false},
      {"chmod temp", FsOp::kFileChmod, 0, false},
      {"write temp", FsOp::kFileWrite, 0, false},
      {"fsync temp", FsOp::kFileSync, 0, false},
      {"close temp", FsOp::kFileClose, 0, false},
      {"rename", FsOp::kRename, 0, false},
      {"folder sync after rename", FsOp::kSyncDir, 0, true},
      {"final folder sync", FsOp::kSyncDir, 1, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A turn of its own for each case, so the records left by earlier cases cannot affect this
    // one.
    const std::string id = "turn-" + std::to_string(n++);
    auto journal = Open();
    ASSERT_EQ(Text(journal->Admit(id, "d1", "c1", 2)), "ok");
    const std::string before = platform::DefaultFileSystem().ReadFile(FileOf(id)).value_or("");

    // Armed only after Admit, whose own durable write would otherwise take the failure meant for
    // Before.
    fault_.FailOnce(c.op, EIO, c.skip);
    base::Status failed = journal->Before(id, "d1", 0);
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().Text(), HasSubstr("input/output error"));
    fault_.SetHook(nullptr);

    // Opens the folder afresh on the default file system, as a restarted runner would, so only
    // what is on disk decides the result.
    auto restarted = NewFileTurnSelectionApplyJournal(dir_.path());
    ASSERT_TRUE(restarted.has_value());
    auto stored = (*restarted)->Admit(id, "d1", "c1", 2);
    ASSERT_EQ(Text(stored), "ok");
    // Before changes just the ambiguous flag of this record, so the flag tells the old record from
    // the new one.
    EXPECT_EQ(stored->ambiguous, c.new_record);
    if (!c.new_record) {
      EXPECT_EQ(platform::DefaultFileSystem().ReadFile(FileOf(id)).value_or(""), before);
    }
    auto entries = platform::DefaultFileSystem().ReadDir(ApplyRoot());
    ASSERT_TRUE(entries.has_value());
    // The folder also holds the records of earlier cases; all of them end in .json, so another
    // ending gives away a temporary file.
    for (const auto& entry : *entries) {
      EXPECT_THAT(entry.name, ::testing::EndsWith(".json")) << "temporary file left behind";
    }
  }
}

TEST_F(FileSelectionJournalTest, FailedRemoveKeepsTheRecord) {
  auto journal = Open();
  ASSERT_EQ(Text(journal->Admit("t1", "d1", "c1", 1)), "ok");
  // The failure hits the removal of the record file, so Acknowledge must report it and not claim
  // success.
  fault_.FailOnce(FsOp::kRemove, EIO);
  EXPECT_THAT(Text(journal->Acknowledge("t1", "d1")),
              StartsWith("remove runner turn selection apply journal: "));
  EXPECT_EQ(Text(journal->Admit("t1", "d1", "c1", 1)), "ok");
  EXPECT_NE(Contents("t1"), "<none>");
}

}  // namespace
}  // namespace kelvara::runner
