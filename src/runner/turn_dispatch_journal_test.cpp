/*
 * Checks the turn dispatch receipt journal by driving turns through Admit, Update, Revoke and
 * Acknowledge and comparing each answer with what Read or the raw file then shows. The shared
 * rules run once against files and once against memory. The file journal is then opened over a
 * file system that records calls and fails or pauses a chosen one, and a second journal on the
 * same root stands for a restarted runner. An owner bound before writing stamps its launch id into
 * the files, and a later owner uses that id to settle unfinished work. The closing tests cover the
 * functions that derive the state root.
 */
#include "runner/turn_dispatch_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/filepath.h"
#include "base/json_digest.h"
#include "base/task.h"
#include "base/unicode.h"
#include "platform/child_process.h"
#include "platform/context_fd.h"
#include "platform/environment.h"
#include "platform/fault_file_system.h"
#include "platform/process.h"
#include "platform/test_util.h"
#include "runner/turn_journal_file.h"
#include "runner/turn_journal_testing.h"

namespace kelvara::runner {
namespace {

using platform::FaultInjectingFileSystem;
using platform::FsOp;
using runnerproto::TurnDispatchReceipt;
using runnerproto::WireInt64;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tests compare accepted_at as text, so the nine fractional digits would expose any rounding or
// reformatting on the way through the journal.
constexpr std::string_view kAt = "2024-05-01T10:00:00.123456789Z";
// Passed to repeated calls: an answer that still holds kAt shows that the stored receipt was kept,
// one that holds this value shows a new admission.
constexpr std::string_view kLaterAt = "2024-05-01T10:05:00Z";

// Builds an expected receipt in one expression. The defaults, with empty error, empty kind and no
// duration, fit accepted and running receipts. An absent duration is not the same as WireInt64(0),
// which is a valid measured value.
TurnDispatchReceipt Receipt(std::string turn_id, std::string digest, std::string state,
                            std::string accepted_at, std::string error = "",
                            std::string failure_kind = "",
                            std::optional<WireInt64> duration = std::nullopt) {
  TurnDispatchReceipt r;
  r.turn_id = std::move(turn_id);
  r.dispatch_digest = std::move(digest);
  r.state = std::move(state);
  r.accepted_at = std::move(accepted_at);
  r.error = std::move(error);
  r.failure_kind = std::move(failure_kind);
  r.execution_duration_ms = duration;
  return r;
}

// Folds success and failure into one string, so a single comparison checks both the outcome and
// the message, and a failing test prints the real error.
std::string Text(const base::Status& s) { return s ? "ok" : s.error().Text(); }
// Looks at the status alone. A failed answer can still carry a receipt, so receipt and admitted
// need their own checks.
std::string Text(const TurnDispatchReceiptAnswer& a) { return Text(a.status); }

using FakeOwner = FakeTurnJournalOwner;

// Puts turn `id` into the named state through the journal's own operations.
void Seed(TurnDispatchReceiptJournal& journal, std::string_view id, std::string_view state) {
  // "revoked" is a name used by these tests, not a stored state: Revoke stores state "failed" with
  // kind "dispatch_revoked". Its digest is "d-old", while the other seeds use "d1".
  if (state == "revoked") {
    ASSERT_TRUE(journal.Revoke(id, "d-old", kAt).ok());
    return;
  }
  // Each remaining state starts from an admission, and "accepted" matches none of the branches
  // below and stays as admitted. A failed ASSERT returns from Seed only, so the calling test
  // carries on.
  ASSERT_TRUE(journal.Admit(id, "d1", kAt).ok());
  if (state == "running") {
    ASSERT_EQ(Text(journal.Update(id, "running", "", "", std::nullopt)), "ok");
  } else if (state == "completed") {
    // The duration 7 is part of the stored outcome. Tests that repeat a completed update must pass
    // 7 again to be taken as the same outcome.
    ASSERT_EQ(Text(journal.Update(id, "completed", "", "", WireInt64(7))), "ok");
  } else if (state == "failed") {
    // Goes straight from accepted to failed, which the transition rules allow without a running
    // step. Repeats must match this error text, this kind and the duration 3.
    ASSERT_EQ(Text(journal.Update(id, "failed", "turn execution failed", "runner_execution_failed",
                                  WireInt64(3))),
              "ok");
  }
}

// ---------------------------------------------------------------------------
// Rules shared by the file and the memory journal.

struct JournalKind {
  // Becomes the last part of the test name, so a failure shows which journal broke the rule.
  const char* name;
  // True selects the journal on disk, false the one in memory.
  bool file;
};

// Runs each TEST_P body once per journal kind. The bodies use only the common interface, so a rule
// added here has to hold for both implementations.
class ReceiptJournalTest : public ::testing::TestWithParam<JournalKind> {
 protected:
  // Each test gets its own empty journal. No owner is bound, so these rules are checked without
  // gates or launch ids.
  void SetUp() override {
    if (GetParam().file) {
      auto journal = NewFileTurnDispatchReceiptJournal(dir_ / "state");
      ASSERT_TRUE(journal.has_value()) << journal.error().Text();
      journal_ = *journal;
    } else {
      journal_ = std::make_shared<MemoryTurnDispatchReceiptJournal>();
    }
  }

  // Declared before journal_, so it is destroyed after it and the journal is released while its
  // folder object still exists.
  platform::TempFolder dir_;
  std::shared_ptr<TurnDispatchReceiptJournal> journal_;
};

// The last argument turns the kind into a suffix, giving names that end in /File and /Memory
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Kinds, ReceiptJournalTest,
                         ::testing::Values(JournalKind{"File", true}, JournalKind{"Memory", false}),
                         [](const auto& p) { return std::string(p.param.name); });

// Admission is idempotent for the same turn and digest: the first call creates the receipt, and a
// repeat returns it unchanged with admitted false, which tells the caller not to start the turn
// again.
TEST_P(ReceiptJournalTest, AdmitRecordsOnceAndAnswersTheStoredReceipt) {
  TurnDispatchReceiptAnswer first = journal_->Admit("t1", "d1", kAt);
  ASSERT_EQ(Text(first), "ok");
  EXPECT_TRUE(first.admitted);
  EXPECT_EQ(first.receipt, Receipt("t1", "d1", "accepted", std::string(kAt)));

  // Moves the receipt on before the repeat. A wrongly renewed admission would answer "accepted",
  // so "running" proves that the stored receipt was returned.
  ASSERT_EQ(Text(journal_->Update("t1", "running", "", "", std::nullopt)), "ok");
  TurnDispatchReceiptAnswer again = journal_->Admit("t1", "d1", kLaterAt);
  ASSERT_EQ(Text(again), "ok");
  EXPECT_FALSE(again.admitted);
  EXPECT_EQ(again.receipt.state, "running");
  EXPECT_EQ(again.receipt.accepted_at, kAt);

  auto read = journal_->Read("t1");
  // Read has two layers: the outer value says that the lookup worked, the inner one that a receipt
  // exists. An unknown turn such as "t2" is therefore a success with nothing inside, not an error.
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, again.receipt);
  auto none = journal_->Read("t2");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// A second digest for a known turn is a conflict in any state but one: a revoked turn may be
// admitted again under a new digest, which replaces the revocation.
TEST_P(ReceiptJournalTest, AdmitUnderAnotherDigest) {
  struct Case {
    const char* stored;
    bool admitted;
  };
  const Case cases[] = {
      {"accepted", false}, {"running", false}, {"completed", false},
      {"failed", false},   {"revoked", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string id = std::string("turn-") + c.stored;
    // Seed stores "d1", or "d-old" for the revoked row, so "d-new" differs from the stored digest
    // in all five rows.
    Seed(*journal_, id, c.stored);
    TurnDispatchReceiptAnswer answer = journal_->Admit(id, "d-new", kLaterAt);
    if (!c.admitted) {
      EXPECT_EQ(Text(answer), "runner turn dispatch digest conflict");
      EXPECT_TRUE(base::Is(answer.status.error(), ErrTurnDispatchDigestConflict()));
      // A conflict answers with an empty receipt, so a caller must not read the stored state from
      // it.
      EXPECT_EQ(answer.receipt, TurnDispatchReceipt{});
      continue;
    }
    ASSERT_EQ(Text(answer), "ok");
    EXPECT_TRUE(answer.admitted);
    // The whole receipt is compared, which shows that the revocation's error and failure kind are
    // gone and that accepted_at is the new time.
    EXPECT_EQ(answer.receipt,
              Receipt(id, "d-new", "accepted", std::string(kLaterAt)));
  }
}

// Revoking an unknown turn leaves a record behind, so that a dispatch with the same digest
// arriving later is turned away instead of run.
TEST_P(ReceiptJournalTest, RevocationIsKeptUnderItsOwnDigest) {
  TurnDispatchReceiptAnswer revoked = journal_->Revoke("t1", "d1", kAt);
  ASSERT_EQ(Text(revoked), "ok");
  EXPECT_EQ(revoked.receipt, Receipt("t1", "d1", "failed", std::string(kAt),
                                     "turn dispatch revoked before admission", "dispatch_revoked"));
  // The stored state is plain "failed", so code that must tell a revocation from a failed
  // execution needs this predicate and not the state alone.
  EXPECT_TRUE(IsRevokedTurnDispatchReceipt(revoked.receipt));

  // Same digest: the revocation is the answer and nothing is admitted.
  TurnDispatchReceiptAnswer admit = journal_->Admit("t1", "d1", kLaterAt);
  ASSERT_EQ(Text(admit), "ok");
  EXPECT_FALSE(admit.admitted);
  EXPECT_EQ(admit.receipt, revoked.receipt);

  // A second revocation, of any digest, answers what is stored.
  TurnDispatchReceiptAnswer again = journal_->Revoke("t1", "d2", kLaterAt);
  ASSERT_EQ(Text(again), "ok");
  // Still digest "d1" and time kAt: the second call's "d2" and kLaterAt are dropped.
  EXPECT_EQ(again.receipt, revoked.receipt);
}

// Covers three groups of rules: which state may follow which, which fields a state may carry, and
// when a repeated terminal update counts as the same outcome. A refusal must leave the stored
// receipt as it was.
TEST_P(ReceiptJournalTest, UpdateFollowsTheTransitions) {
  struct Case {
    const char* stored;
    const char* state;
    const char* error_text;
    const char* kind;
    // No value means that the caller gives no duration. Zero is accepted for a completed turn, -1
    // is refused, and a running turn may not have one at all.
    std::optional<WireInt64> duration;
    const char* want;  // "ok" or the error text
  };
  // In the terminal rows the new values are compared with what Seed stored. For "completed" that
  // is duration 7, so 7 answers ok and 8 is a different outcome. For "failed" the error text
  // counts too: the last row has the right kind and duration but an empty error, and is refused.
  const Case cases[] = {
      {"accepted", "running", "", "", std::nullopt, "ok"},
      {"accepted", "completed", "", "", WireInt64(0), "ok"},
      {"accepted", "failed", "turn execution failed", " runner_shutdown ", std::nullopt, "ok"},
      {"accepted", "accepted", "", "", std::nullopt, "ok"},
      {"running", "completed", "", "", WireInt64(12), "ok"},
      {"running", "accepted", "", "", std::nullopt,
       R"(runner turn dispatch receipt cannot transition from "running" to "accepted")"},
      {"accepted", "bogus", "", "", std::nullopt,
       R"(runner turn dispatch receipt cannot transition from "accepted" to "bogus")"},
      {"accepted", "running", "boom", "", std::nullopt,
       R"(runner turn dispatch receipt error is invalid for state "running")"},
      {"running", "completed", "", "runner_shutdown", std::nullopt,
       R"(turn dispatch receipt failure_kind is invalid for state "completed")"},
      {"running", "failed", "", "no_such_kind", std::nullopt,
       R"(turn dispatch receipt has invalid failure_kind "no_such_kind")"},
      {"running", "completed", "", "", WireInt64(-1),
       "turn dispatch receipt execution duration is invalid"},
      {"running", "running", "", "", WireInt64(1),
       "turn dispatch receipt execution duration is invalid"},
      {"completed", "completed", "", "", WireInt64(7), "ok"},
      {"completed", "completed", "", "", WireInt64(8),
       "runner turn dispatch receipt is already terminal with a different outcome"},
      {"completed", "failed", "", "", WireInt64(7),
       "runner turn dispatch receipt is already terminal with a different outcome"},
      {"failed", "failed", "turn execution failed", " runner_execution_failed ", WireInt64(3),
       "ok"},
      {"failed", "failed", "", "runner_execution_failed", WireInt64(3),
       "runner turn dispatch receipt is already terminal with a different outcome"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " -> " + c.state + " " + c.error_text + c.kind);
    // A new turn for each row, since a row that succeeds changes its receipt and would alter the
    // starting state of the next.
    const std::string id = "turn-" + std::to_string(n++);
    Seed(*journal_, id, c.stored);
    auto before = journal_->Read(id);
    ASSERT_TRUE(before.has_value() && before->has_value());
    TurnDispatchReceiptAnswer answer = journal_->Update(id, c.state, c.error_text, c.kind,
                                                        c.duration);
    EXPECT_EQ(Text(answer), c.want);
    auto after = journal_->Read(id);
    ASSERT_TRUE(after.has_value() && after->has_value());
    if (std::string_view(c.want) != "ok") {
      // Compares entire receipts, so a refused update that changed only the error, kind or
      // duration would be caught too.
      EXPECT_EQ(**after, **before) << "a refused update changes nothing";
      continue;
    }
    // The answer must equal what a separate Read finds, so a caller may use it without reading
    // again.
    EXPECT_EQ(answer.receipt, **after);
    EXPECT_EQ(after->value().state, c.state);
    // Kinds are stored trimmed: " runner_shutdown " is kept as "runner_shutdown", and the padded "
    // runner_execution_failed " matches the stored kind of a failed turn.
    EXPECT_EQ(after->value().failure_kind, base::TrimSpace(c.kind));
    // Seed admitted at kAt, and an update has no time argument, so the admission time has to
    // survive each transition.
    EXPECT_EQ(after->value().accepted_at, kAt);
  }
}

// Update does not create receipts; a turn has to be admitted or revoked first.
TEST_P(ReceiptJournalTest, UpdateWithoutReceipt) {
  TurnDispatchReceiptAnswer answer = journal_->Update("nope", "running", "", "", std::nullopt);
  ASSERT_FALSE(answer.ok());
  // Checks the identity of the error as well as its text, since callers can test for it with
  // base::Is.
  EXPECT_TRUE(base::Is(answer.status.error(), ErrTurnDispatchReceiptNotFound()));
  EXPECT_EQ(Text(answer), "runner turn dispatch receipt not found");
}

// Acknowledging removes a finished receipt once its outcome has been taken over. Unfinished
// receipts are refused, because removing one would let the same turn be admitted a second time.
TEST_P(ReceiptJournalTest, Acknowledge) {
  struct Case {
    const char* stored;  // "" for none
    const char* digest;
    const char* want;
    // Whether Read finds nothing afterwards, which holds for the first row too, where no receipt
    // existed.
    bool removed;
  };
  // An absent receipt answers ok, so an acknowledgement can be repeated. Digests are compared
  // without surrounding white space, so " d1 " matches "d1". A revocation is removed under any
  // digest here: it was stored with "d-old" and goes with "d-other".
  const Case cases[] = {
      {"", "d1", "ok", true},
      {"accepted", "d1", "runner turn dispatch receipt is not terminal", false},
      {"running", "d1", "runner turn dispatch receipt is not terminal", false},
      {"completed", "d1", "ok", true},
      {"completed", " d1 ", "ok", true},
      {"failed", "d1", "ok", true},
      {"completed", "d2", "runner turn dispatch digest conflict", false},
      {"revoked", "d-other", "ok", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " acknowledged with " + c.digest);
    const std::string id = "turn-" + std::to_string(n++);
    if (*c.stored != '\0') Seed(*journal_, id, c.stored);
    EXPECT_EQ(Text(journal_->Acknowledge(id, c.digest)), c.want);
    auto read = journal_->Read(id);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(!read->has_value(), c.removed);
  }
}

// Only accepted and running receipts count. "a" and "b" give 2, while "c", "d" and "e" are
// terminal, the revoked one because it is stored as failed.
TEST_P(ReceiptJournalTest, WorkInFlightCountsUnfinishedReceipts) {
  Seed(*journal_, "a", "accepted");
  Seed(*journal_, "b", "running");
  Seed(*journal_, "c", "completed");
  Seed(*journal_, "d", "failed");
  Seed(*journal_, "e", "revoked");
  auto count = journal_->WorkInFlight();
  ASSERT_TRUE(count.has_value()) << count.error().Text();
  EXPECT_EQ(*count, 2);
}

// ---------------------------------------------------------------------------
// Receipt validation and transitions as functions.

TEST(ValidateDurableTurnDispatchReceipt, ChecksInOrder) {
  struct Case {
    TurnDispatchReceipt receipt;
    const char* want;
  };
  const std::string at(kAt);
  // The third row has an empty digest, an unknown state and no time, yet reports the identity, so
  // identity is checked first. A blank turn id counts as missing, and a time with a leading space
  // or without a clock part is refused. "not_found" is not a state that may be stored.
  const Case cases[] = {
      {Receipt("t", "d", "accepted", at), "ok"},
      {Receipt(" ", "d", "accepted", at), "runner turn dispatch receipt identity is invalid"},
      {Receipt("t", "", "bogus", ""), "runner turn dispatch receipt identity is invalid"},
      {Receipt("t", "d", "accepted", ""), "runner turn dispatch receipt accepted_at is invalid"},
      {Receipt("t", "d", "accepted", " " + at),
       "runner turn dispatch receipt accepted_at is invalid"},
      {Receipt("t", "d", "accepted", "2024-05-01"),
       "runner turn dispatch receipt accepted_at is invalid"},
      {Receipt("t", "d", "not_found", at), "runner turn dispatch receipt state is invalid"},
      {Receipt("t", "d", "completed", at, "x"),
       R"(runner turn dispatch receipt error is invalid for state "completed")"},
      {Receipt("t", "d", "failed", at, "turn execution failed", "turn_stopped", WireInt64(0)),
       "ok"},
      {Receipt("t", "d", "failed", at, "", "nonsense"),
       R"(turn dispatch receipt has invalid failure_kind "nonsense")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.receipt.turn_id + "/" + c.receipt.state + "/" + c.receipt.accepted_at);
    EXPECT_EQ(Text(ValidateDurableTurnDispatchReceipt(c.receipt)), c.want);
  }
}

// Tries all 16 pairs of the four states. Nine pass, the five in the table and the four that stay
// in place, and seven are refused, among them each way back to "accepted".
TEST(ValidateTurnDispatchStateTransition, AllowsExactlyTheTable) {
  const std::vector<std::string> states = {"accepted", "running", "completed", "failed"};
  const std::set<std::pair<std::string, std::string>> allowed = {
      {"accepted", "running"}, {"accepted", "completed"}, {"accepted", "failed"},
      {"running", "completed"}, {"running", "failed"}};
  for (const std::string& from : states) {
    for (const std::string& to : states) {
      // Staying in place is allowed even for terminal states. Whether a repeated terminal update
      // has the same outcome is not decided by this function, which sees only the two state names.
      const bool want = from == to || allowed.contains({from, to});
      EXPECT_EQ(ValidateTurnDispatchStateTransition(from, to).has_value(), want)
          << from << " -> " << to;
    }
  }
}

// ---------------------------------------------------------------------------
// The file journal.

class FileReceiptJournalTest : public ::testing::Test {
 protected:
  // Names the folder without creating it, so a test can prepare its contents or mode before the
  // journal opens it.
  std::string Root() const { return dir_ / "state"; }

  // May be called again on the same root to act as a restarted runner. A failure is recorded with
  // EXPECT, because ASSERT cannot be used in a function that returns a value, and the caller then
  // receives null.
  std::shared_ptr<FileTurnDispatchReceiptJournal> Open(platform::FileSystem& fs) {
    auto journal = NewFileTurnDispatchReceiptJournal(Root(), fs);
    EXPECT_TRUE(journal.has_value()) << journal.error().Text();
    return journal.value_or(nullptr);
  }
  // Goes through fault_ by default, so the journal's calls are recorded and can be made to fail.
  std::shared_ptr<FileTurnDispatchReceiptJournal> Open() { return Open(fault_); }

  // Path of the turn's receipt. The name is computed from the turn id, so tests can find or plant
  // a file without asking the journal.
  std::string FileOf(std::string_view turn_id) const {
    return base::filepath::Join({Root(), TurnJournalFileName(turn_id)});
  }

  // Lists the root through the real file system. The listing neither shows up in the recorded
  // calls nor uses up an armed failure.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    auto entries = platform::DefaultFileSystem().ReadDir(Root());
    EXPECT_TRUE(entries.has_value());
    for (const auto& e : entries.value_or(std::vector<platform::DirEntry>{})) {
      names.push_back(e.name);
    }
    return names;
  }

  // Counts the recorded calls of one kind. Call ClearCalls first to leave out those made by
  // opening and seeding.
  int Count(FsOp op) const {
    int n = 0;
    for (const auto& [call, path] : fault_.Calls()) n += call == op ? 1 : 0;
    return n;
  }

  // Puts content into the root behind the journal's back, for damaged or foreign files. Creates
  // the root when needed, since some tests plant files before any journal has opened it.
  void WriteRaw(std::string_view name, std::string_view content) {
    ASSERT_TRUE(platform::DefaultFileSystem().MkdirAll(Root(), 0700).has_value());
    ASSERT_TRUE(platform::DefaultFileSystem()
                    .WriteFile(base::filepath::Join({Root(), name}), content, 0600)
                    .has_value());
  }

  platform::TempFolder dir_;
  // Passes calls on to the real file system unless a failure or hook is set. As a fixture member
  // it outlives the journals, which are locals of the test bodies.
  FaultInjectingFileSystem fault_{platform::DefaultFileSystem()};
};

TEST_F(FileReceiptJournalTest, FileFormFoldersAndModes) {
  auto& fs = platform::DefaultFileSystem();
  // An existing root with a wider mode is narrowed when the journal opens.
  ASSERT_TRUE(fs.MkdirAll(Root(), 0755).has_value());
  // The mode given when creating a folder is reduced by the process umask, so chmod makes sure
  // that the root really starts at 0755.
  ASSERT_TRUE(fs.Chmod(Root(), 0755).has_value());
  auto journal = Open();
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->Root(), Root());
  ASSERT_TRUE(journal->Admit("t1", "d1", kAt).ok());

  // The folder is open to its owner only and so is each receipt file, even though the root existed
  // with a wider mode.
  EXPECT_EQ(fs.Stat(Root())->Perm(), 0700u);
  EXPECT_EQ(fs.Stat(FileOf("t1"))->Perm(), 0600u);
  EXPECT_EQ(TurnJournalFileName("t1"), base::Sha256Hex("t1") + ".json");
  // Pins the exact bytes, as later runners must read files written by earlier ones. Empty error,
  // empty kind, absent duration and, with no owner bound, the lifetime id are left out instead of
  // being written empty.
  EXPECT_EQ(*fs.ReadFile(FileOf("t1")),
            R"({"version":1,"receipt":{"turn_id":"t1","dispatch_digest":"d1",)"
            R"("state":"accepted","accepted_at":"2024-05-01T10:00:00.123456789Z"}})");
  ASSERT_EQ(Text(journal->Update("t1", "failed", "turn execution failed", "turn_stopped",
                                 WireInt64(42))),
            "ok");
  // The duration is written as a JSON string, "42", not as a number.
  EXPECT_EQ(*fs.ReadFile(FileOf("t1")),
            R"({"version":1,"receipt":{"turn_id":"t1","dispatch_digest":"d1",)"
            R"("state":"failed","accepted_at":"2024-05-01T10:00:00.123456789Z",)"
            R"("error":"turn execution failed","failure_kind":"turn_stopped",)"
            R"("execution_duration_ms":"42"}})");
  // Two writes leave one file: the update replaced the receipt under the same name and left no
  // temporary file behind.
  EXPECT_THAT(Names(), ::testing::ElementsAre(TurnJournalFileName("t1")));
}

TEST_F(FileReceiptJournalTest, RootIsRequiredAndCleaned) {
  // A root of white space only is refused, not taken as the current folder.
  auto blank = NewFileTurnDispatchReceiptJournal("  \t");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Text(), "runner turn dispatch state root is required");

  // The root is trimmed and then cleaned as text: "/x/../state/" becomes "/state", although no
  // folder "x" exists.
  auto journal = NewFileTurnDispatchReceiptJournal(" " + dir_.path() + "/x/../state/ ");
  ASSERT_TRUE(journal.has_value()) << journal.error().Text();
  EXPECT_EQ((*journal)->Root(), Root());

  // A file where the folder should be.
  ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(dir_ / "plain", "", 0600).has_value());
  auto refused = NewFileTurnDispatchReceiptJournal(dir_ / "plain");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Text(), StartsWith("create runner turn dispatch state root: "));
}

// The file name comes from the trimmed turn id, while the receipt keeps the id exactly as given.
// Comparing the two therefore has to ignore surrounding white space.
TEST_F(FileReceiptJournalTest, TurnIdWithWhiteSpaceNamesTheSameFile) {
  auto journal = Open();
  ASSERT_TRUE(journal->Admit(" t1\t", "d1", kAt).ok());
  EXPECT_EQ(Names(), std::vector<std::string>{TurnJournalFileName("t1")});
  auto read = journal->Read("t1");
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(read->value().turn_id, " t1\t");
  // Finds the receipt stored for " t1\t" and takes it as the same turn, not as a foreign receipt
  // under the wrong name.
  EXPECT_EQ(Text(journal->Admit("t1", "d1", kAt)), "ok");
}

// An earlier write may have renamed its file and then failed to flush the folder. Answering a
// repeat without flushing would confirm a receipt that a power loss could still undo, so these
// paths sync the folder though they write no file.
TEST_F(FileReceiptJournalTest, AnswersFromTheStoredReceiptWriteNothingButFlushTheFolder) {
  auto journal = Open();
  ASSERT_TRUE(journal->Admit("t1", "d1", kAt).ok());
  ASSERT_EQ(Text(journal->Update("t1", "completed", "", "", WireInt64(5))), "ok");

  // The three ways to be answered from an existing receipt: the same admission, a late revocation
  // and the same terminal update. Each can run many times without changing the file.
  const std::vector<std::function<base::Status()>> repeats = {
      [&] { return journal->Admit("t1", "d1", kLaterAt).status; },
      [&] { return journal->Revoke("t1", "d9", kLaterAt).status; },
      [&] { return journal->Update("t1", "completed", "", "", WireInt64(5)).status; },
  };
  for (std::size_t i = 0; i < repeats.size(); ++i) {
    SCOPED_TRACE(i);
    // Drops the calls made by the setup and by the previous round, so that the counts below belong
    // to this one operation.
    fault_.ClearCalls();
    ASSERT_EQ(Text(repeats[i]()), "ok");
    EXPECT_EQ(Count(FsOp::kCreateTemp), 0);
    EXPECT_EQ(Count(FsOp::kRename), 0);
    EXPECT_EQ(Count(FsOp::kSyncDir), 1);

    // A failed flush is reported beside the stored receipt.
    fault_.FailOnce(FsOp::kSyncDir, EIO);
    base::Status failed = repeats[i]();
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().Text(), StartsWith("sync " + Root()));
  }
  fault_.FailOnce(FsOp::kSyncDir, EIO);
  TurnDispatchReceiptAnswer answer = journal->Admit("t1", "d1", kLaterAt);
  EXPECT_FALSE(answer.ok());
  // Status and receipt are both filled in: the caller learns the stored state and also that its
  // durability is not confirmed.
  EXPECT_EQ(answer.receipt.state, "completed");
}

// A file that cannot be trusted blocks its own turn instead of being treated as absent, since
// absence would let the turn be admitted and run again.
TEST_F(FileReceiptJournalTest, DamagedFileFailsEveryOperationOnItsTurn) {
  auto journal = Open();
  ASSERT_TRUE(journal->Admit("t1", "d1", kAt).ok());
  ASSERT_TRUE(journal->Admit("t2", "d2", kAt).ok());
  WriteRaw(TurnJournalFileName("t1"), "{not json");
  // Another turn's receipt under this turn's name.
  auto& fs = platform::DefaultFileSystem();
  // Well-formed content with the wrong owner: the receipt names "t2" but lies under the file name
  // of "t3". Decoding succeeds, and the identity check has to catch it.
  WriteRaw(TurnJournalFileName("t3"), *fs.ReadFile(FileOf("t2")));

  auto damaged = journal->Read("t1");
  ASSERT_FALSE(damaged.has_value());
  EXPECT_THAT(damaged.error().Text(), StartsWith("decode runner turn dispatch receipt: "));
  EXPECT_THAT(Text(journal->Admit("t1", "d1", kAt)),
              StartsWith("decode runner turn dispatch receipt: "));
  EXPECT_THAT(Text(journal->Acknowledge("t1", "d1")),
              StartsWith("decode runner turn dispatch receipt: "));
  EXPECT_EQ(Text(journal->Update("t3", "running", "", "", std::nullopt)),
            "runner turn dispatch receipt identity is invalid");
  EXPECT_EQ(Text(journal->Revoke("t3", "d2", kAt)),
            "runner turn dispatch receipt identity is invalid");
  EXPECT_EQ(*fs.ReadFile(FileOf("t1")), "{not json") << "never repaired";
  // One unreadable receipt makes the whole count unavailable, because leaving it out could report
  // less work than there is.
  EXPECT_TRUE(base::Is(journal->WorkInFlight().error(), ErrRuntimeWorkCensusUnavailable()));

  // Opening reads the receipts already in the root, so the damage that an open journal met turn by
  // turn stops a new one at once.
  auto reopened = NewFileTurnDispatchReceiptJournal(Root());
  ASSERT_FALSE(reopened.has_value());
}

TEST_F(FileReceiptJournalTest, StartUpPass) {
  // Carries an extra "unknown" member, which shows that the decoder accepts fields it does not
  // know.
  const std::string good =
      R"({"version":1,"receipt":{"turn_id":"t1","dispatch_digest":"d1","state":"running",)"
      R"("accepted_at":"2024-05-01T10:00:00Z"},"unknown":true})";
  struct Case {
    const char* name;
    // Fills the root before the journal opens, so the result comes from the start-up pass alone.
    std::function<void()> setup;
    const char* want;  // "ok" or a prefix of the error
  };
  // The first row mixes a valid receipt with entries to be passed over, including a folder whose
  // name ends in ".json". The others hold one bad file each. Both misnamed rows use valid content,
  // so the mismatch between name and turn id is the only thing left to refuse.
  const Case cases[] = {
      {"stray temporary files and folders are skipped",
       [&] {
         WriteRaw(TurnJournalFileName("t1"), good);
         WriteRaw(".turn-dispatch-123.tmp", "{half");
         WriteRaw("notes.txt", "x");
         ASSERT_TRUE(platform::DefaultFileSystem().MkdirAll(Root() + "/apply", 0700));
         ASSERT_TRUE(platform::DefaultFileSystem().MkdirAll(Root() + "/folder.json", 0700));
       },
       "ok"},
      {"a .json misnamed", [&] { WriteRaw("receipt.json", good); },
       "prior runner turn dispatch receipt identity is invalid"},
      {"a .json of another turn", [&] { WriteRaw(TurnJournalFileName("t2"), good); },
       "prior runner turn dispatch receipt identity is invalid"},
      {"undecodable", [&] { WriteRaw(TurnJournalFileName("t1"), "{"); },
       "decode prior runner turn dispatch receipt: "},
      {"version",
       [&] {
         WriteRaw(TurnJournalFileName("t1"),
                  R"({"version":2,"receipt":{"turn_id":"t1","dispatch_digest":"d1",)"
                  R"("state":"running","accepted_at":"2024-05-01T10:00:00Z"}})");
       },
       "prior runner turn dispatch receipt version is invalid"},
      {"invalid receipt",
       [&] {
         WriteRaw(TurnJournalFileName("t1"),
                  R"({"version":1,"receipt":{"turn_id":"t1","dispatch_digest":"d1",)"
                  R"("state":"running"}})");
       },
       "runner turn dispatch receipt accepted_at is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One bad file is enough to refuse the root, so leftovers of the previous row would decide
    // this one.
    ASSERT_TRUE(platform::DefaultFileSystem().RemoveAll(Root()).has_value());
    c.setup();
    auto journal = NewFileTurnDispatchReceiptJournal(Root());
    if (std::string_view(c.want) == "ok") {
      ASSERT_TRUE(journal.has_value()) << journal.error().Text();
      // Without an owner an unfinished receipt of an earlier process stays.
      auto read = (*journal)->Read("t1");
      ASSERT_TRUE(read.has_value() && read->has_value());
      EXPECT_EQ(read->value().state, "running");
      // The bytes are the same, unknown member included, so the start-up pass did not rewrite the
      // file.
      EXPECT_EQ(*platform::DefaultFileSystem().ReadFile(FileOf("t1")), good);
    } else {
      ASSERT_FALSE(journal.has_value());
      EXPECT_THAT(journal.error().Text(), StartsWith(c.want));
    }
  }
}

// After a restart nobody can finish the earlier runner's turns. Binding the new owner marks them
// failed, so they don't remain accepted or running for good.
TEST_F(FileReceiptJournalTest, OwnerFencesReceiptsOfItsPredecessor) {
  {
    auto earlier = Open();
    FakeOwner first;
    first.launch_id = "launch-1";
    // Bound before seeding, so that the files carry "launch-1" as their lifetime, which the later
    // owner needs to judge them.
    ASSERT_EQ(Text(earlier->BindOwner(&first)), "ok");
    Seed(*earlier, "accepted", "accepted");
    Seed(*earlier, "running", "running");
    Seed(*earlier, "done", "completed");
    EXPECT_THAT(*platform::DefaultFileSystem().ReadFile(FileOf("running")),
                HasSubstr(R"("lifetime_id":"launch-1")"));
  }
  // Opening alone changes nothing, as the next read shows; fencing waits until an owner is bound.
  auto journal = Open();
  auto still = journal->Read("running");
  ASSERT_TRUE(still.has_value() && still->has_value());
  EXPECT_EQ(still->value().state, "running");

  FakeOwner owner;
  ASSERT_EQ(Text(journal->BindOwner(&owner)), "ok");
  EXPECT_EQ(owner.gates_taken, 0) << "the start-up pass takes no gate";
  // Both unfinished states end in the same failure, with accepted_at kept from the original
  // admission.
  for (const char* id : {"accepted", "running"}) {
    SCOPED_TRACE(id);
    auto read = journal->Read(id);
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(read->value().state, "failed");
    EXPECT_EQ(read->value().error, "runner_restarted_during_turn");
    EXPECT_EQ(read->value().failure_kind, "runner_authority_fenced");
    EXPECT_EQ(read->value().accepted_at, kAt);
    // The fenced receipt keeps the lifetime of the launch that admitted it, though the new owner's
    // pass rewrote it.
    EXPECT_THAT(*platform::DefaultFileSystem().ReadFile(FileOf(id)),
                HasSubstr(R"("lifetime_id":"launch-1")"));
  }
  // Finished receipts pass through untouched, so an outcome that was not yet acknowledged is still
  // there after the restart.
  auto done = journal->Read("done");
  EXPECT_EQ(done->value().state, "completed");
  EXPECT_EQ(done->value().execution_duration_ms, WireInt64(7));

  // New writes carry the owner's launch id and hold the gate while they run.
  Seed(*journal, "new", "accepted");
  EXPECT_THAT(*platform::DefaultFileSystem().ReadFile(FileOf("new")),
              HasSubstr(R"("lifetime_id":"launch-2")"));
  // Some gate was taken for the write and none is still held, so each one taken was given back.
  EXPECT_GT(owner.gates_taken, 0);
  EXPECT_EQ(owner.gates_held, 0);
}

// Without a recorded lifetime the owner cannot tell whether the writer is gone. Binding then
// fails, and the receipt stays "running" instead of being failed while its turn may still be
// active.
TEST_F(FileReceiptJournalTest, OwnerThatCannotProveThePredecessorStopsThePass) {
  {
    auto earlier = Open();
    Seed(*earlier, "t1", "running");  // written without an owner: no lifetime
  }
  auto journal = Open();
  FakeOwner owner;
  EXPECT_EQ(Text(journal->BindOwner(&owner)),
            "runtime_owner_unconfirmed: predecessor ownership cannot be established");
  EXPECT_EQ(journal->Read("t1")->value().state, "running");
}

TEST_F(FileReceiptJournalTest, ClosedOwnerRefusesWritesButReadsAnswer) {
  auto journal = Open();
  FakeOwner owner;
  ASSERT_EQ(Text(journal->BindOwner(&owner)), "ok");
  // Seeded while the owner is still open; the same call after closing would be refused.
  Seed(*journal, "t1", "completed");
  owner.closed = true;
  EXPECT_EQ(Text(journal->Admit("t2", "d1", kAt)), "runtime_owner_closed");
  // Refused although this repeat would only return the stored receipt: the owner is asked before
  // the journal looks for an answer.
  EXPECT_EQ(Text(journal->Admit("t1", "d1", kAt)), "runtime_owner_closed");
  EXPECT_EQ(Text(journal->Acknowledge("t1", "d1")), "runtime_owner_closed");
  EXPECT_EQ(Text(journal->Revoke("t3", "d1", kAt)), "runtime_owner_closed");
  // Reads work after closing, for a present and an absent receipt alike, and show that the refused
  // admission of "t2" left nothing behind.
  EXPECT_TRUE(journal->Read("t1")->has_value());
  EXPECT_FALSE(journal->Read("t2")->has_value());
}

TEST_F(FileReceiptJournalTest, WorkInFlightSkipsTemporaryFilesAndFailsOnStrangeEntries) {
  auto journal = Open();
  Seed(*journal, "a", "accepted");
  Seed(*journal, "b", "running");
  WriteRaw(".turn-dispatch-9.tmp", "{");
  ASSERT_TRUE(platform::DefaultFileSystem().MkdirAll(Root() + "/apply", 0700));
  // The temporary file and the folder "apply" are passed over, which leaves "a" and "b". The
  // fallback -1 keeps a failed count from looking like zero.
  EXPECT_EQ(journal->WorkInFlight().value_or(-1), 2);
  // Unlike the start-up pass, the count fails on a folder named like a receipt. Both entries end
  // in ".json", which sets them apart from those passed over above.
  for (const char* name : {"odd.json", "folder.json"}) {
    SCOPED_TRACE(name);
    if (std::string_view(name) == "odd.json") {
      WriteRaw(name, R"({"version":1})");
    } else {
      // Removes the first bad entry, so that the folder alone has to cause the second failure.
      ASSERT_TRUE(platform::DefaultFileSystem().Remove(Root() + "/odd.json"));
      ASSERT_TRUE(platform::DefaultFileSystem().MkdirAll(Root() + "/" + name, 0700));
    }
    auto failed = journal->WorkInFlight();
    ASSERT_FALSE(failed.has_value());
    // The caller gets one fixed text for either cause, without file names or decoding details.
    EXPECT_EQ(failed.error().Text(), "runtime_work_census_unavailable");
    EXPECT_TRUE(base::Is(failed.error(), ErrRuntimeWorkCensusUnavailable()));
  }
}

TEST_F(FileReceiptJournalTest, WorkInFlightAsksTheOwnerAboutLifetimes) {
  {
    auto earlier = Open();
    FakeOwner first;
    first.launch_id = "launch-1";
    ASSERT_EQ(Text(earlier->BindOwner(&first)), "ok");
    Seed(*earlier, "a", "running");
  }
  auto journal = Open();
  FakeOwner owner;
  // Retired lifetimes are those the owner knows to be over.
  owner.retired = {"launch-2"};
  ASSERT_EQ(Text(journal->BindOwner(&owner)), "ok");  // fences "a"
  Seed(*journal, "b", "running");                      // lifetime launch-2, retired
  Seed(*journal, "c", "accepted");
  owner.retired.clear();
  // "a" was fenced and is now terminal, so "b" and "c" remain, which gives 2.
  EXPECT_EQ(journal->WorkInFlight().value_or(-1), 2);
  owner.retired = {"launch-2"};
  // The files are the same as for the previous count. Only the owner's answer about "launch-2"
  // changed, and unfinished receipts of a retired lifetime no longer count.
  EXPECT_EQ(journal->WorkInFlight().value_or(-1), 0);
}

// Looking for a receipt and writing it have to act as one step. If two callers could both find it
// absent, both would be told to run the turn.
TEST_F(FileReceiptJournalTest, ConcurrentAdmissionsOfOneTurnAdmitItOnce) {
  auto journal = Open(platform::DefaultFileSystem());
  std::atomic<int> admitted{0};
  std::atomic<int> failed{0};
  {
    base::TaskGroup tasks;
    for (int i = 0; i < 8; ++i) {
      tasks.Go([&] {
        // All eight calls pass the same digest, so the losers are no conflict: they succeed and
        // get the stored receipt with admitted false.
        TurnDispatchReceiptAnswer answer = journal->Admit("t1", "d1", kAt);
        if (!answer.ok()) ++failed;
        if (answer.admitted) ++admitted;
      });
    }
  }
  // Read after the block that holds the task group has ended, not while tasks are being started.
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_EQ(Names(), std::vector<std::string>{TurnJournalFileName("t1")});
}

// A missing root means that there is no receipt to remove, which is the result the caller asked
// for. There is also no folder left to flush, so syncing it would turn this success into an error.
TEST_F(FileReceiptJournalTest, AcknowledgeWhenTheRootIsGone) {
  auto journal = Open();
  ASSERT_TRUE(platform::DefaultFileSystem().RemoveAll(Root()).has_value());
  fault_.ClearCalls();
  EXPECT_EQ(Text(journal->Acknowledge("t1", "d1")), "ok");
  EXPECT_EQ(Count(FsOp::kSyncDir), 0);
  // The next write creates the root again.
  ASSERT_TRUE(journal->Admit("t1", "d1", kAt).ok());
  // The folder made anew by the write gets the same narrow mode as one made when the journal
  // opens.
  EXPECT_EQ(platform::DefaultFileSystem().Stat(Root())->Perm(), 0700u);
}

// ---------------------------------------------------------------------------
// Crash safety: a failure at any step of the durable write leaves the old
// receipt or the new one, never neither and never a torn file.

TEST_F(FileReceiptJournalTest, FailedStepLeavesOldOrNewReceipt) {
  struct Case {
    const char* name;
    FsOp op;
    // Matching calls to let through before the failure. With kFileSync, 0 hits the first flush of
    // the temporary file and 1 the second, just before the rename.
    int skip;
    const char* want_prefix;
    const char* stored_state;  // what a restarted journal reads
  };
  // The rows follow the order of the durable write, and the rename is the dividing line. A failure
  // up to and including it leaves "accepted". After it the new receipt is already in place, so
  // "running" is found although Update reported an error.
  const Case cases[] = {
      {"create temp", FsOp::kCreateTemp, 0, "create runner turn dispatch receipt: ", "accepted"},
      {"chmod temp", FsOp::kFileChmod, 0, "protect runner turn dispatch receipt: ", "accepted"},
      {"write temp", FsOp::kFileWrite, 0, "write runner turn dispatch receipt: ", "accepted"},
      {"fsync temp", FsOp::kFileSync, 0, "sync runner turn dispatch receipt: ", "accepted"},
      {"close temp", FsOp::kFileClose, 0, "close runner turn dispatch receipt: ", "accepted"},
      {"fsync before rename", FsOp::kFileSync, 1, "publish runner turn dispatch receipt: ",
       "accepted"},
      {"rename", FsOp::kRename, 0, "publish runner turn dispatch receipt: rename ", "accepted"},
      {"folder sync after rename", FsOp::kSyncDir, 0, "publish runner turn dispatch receipt: ",
       "running"},
      {"final folder sync", FsOp::kSyncDir, 1, "sync runner turn dispatch state root: ",
       "running"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "turn-" + std::to_string(n++);
    auto journal = Open();
    ASSERT_TRUE(journal->Admit(id, "d1", kAt).ok());
    // Kept as bytes, so the later comparison also notices a rewrite that decodes to the same
    // receipt.
    const std::string before = *platform::DefaultFileSystem().ReadFile(FileOf(id));

    // Armed after the admission, whose own write passes through the same steps and would otherwise
    // meet the failure first.
    fault_.FailOnce(c.op, EIO, c.skip);
    TurnDispatchReceiptAnswer answer = journal->Update(id, "running", "", "", std::nullopt);
    ASSERT_FALSE(answer.ok());
    EXPECT_THAT(Text(answer), StartsWith(c.want_prefix));
    EXPECT_THAT(Text(answer), HasSubstr("input/output error"));
    // Makes sure that no injected failure reaches the retry at the end of the round.
    fault_.SetHook(nullptr);

    // What a restarted runner finds: exactly one receipt, whole.
    auto restarted = NewFileTurnDispatchReceiptJournal(Root());
    // Uses the real file system and reads the files of the earlier rows too, as they all share one
    // root.
    ASSERT_TRUE(restarted.has_value()) << restarted.error().Text();
    auto read = (*restarted)->Read(id);
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(read->value().state, c.stored_state);
    if (std::string_view(c.stored_state) == "accepted") {
      EXPECT_EQ(*platform::DefaultFileSystem().ReadFile(FileOf(id)), before);
    }
    // A failed write has to clean up after itself; only a killed process may leave a temporary
    // file.
    for (const std::string& name : Names()) {
      EXPECT_THAT(name, ::testing::EndsWith(".json")) << "temporary file left behind";
    }
    // The next attempt of the same outcome completes (or re-flushes).
    EXPECT_EQ(Text(journal->Update(id, "running", "", "", std::nullopt)), "ok");
  }
}

// The two steps of an acknowledgement fail differently. If the removal fails, the receipt stays.
// If the following folder sync fails, the receipt is gone but the caller still gets an error, as
// the removal may not survive a crash.
TEST_F(FileReceiptJournalTest, FailedAcknowledgeKeepsTheReceipt) {
  auto journal = Open();
  Seed(*journal, "t1", "completed");
  fault_.FailOnce(FsOp::kRemove, EIO);
  EXPECT_THAT(Text(journal->Acknowledge("t1", "d1")),
              StartsWith("remove runner turn dispatch receipt: "));
  EXPECT_TRUE(journal->Read("t1")->has_value());
  fault_.FailOnce(FsOp::kSyncDir, EIO);
  EXPECT_THAT(Text(journal->Acknowledge("t1", "d1")),
              StartsWith("sync runner turn dispatch state root: "));
  EXPECT_FALSE(journal->Read("t1")->has_value());
}

// ---------------------------------------------------------------------------
// Crash safety against a real kill: a child process updates a receipt and
// is SIGKILLed while its write is paused at a chosen step.

constexpr char kChildRootVar[] = "KELVARA_TEST_RECEIPT_CHILD_ROOT";
// "rename" pauses before the rename; any other value pauses before a folder sync.
constexpr char kChildStopVar[] = "KELVARA_TEST_RECEIPT_CHILD_STOP";
// Printed by the child and searched for by the parent, so it must not occur in the test
// framework's own output.
constexpr char kPausedLine[] = "journal-write-paused";

// Runs only when re-executed by KilledWriterLeavesOldOrNewReceipt.
TEST(ReceiptJournalChild, PauseInWrite) {
  // Set only by the parent test. In an ordinary run it is empty and the test skips itself.
  const std::string root = platform::ProcessEnvironment().Get(kChildRootVar);
  if (root.empty()) GTEST_SKIP() << "helper of KilledWriterLeavesOldOrNewReceipt";
  const FsOp stop_at =
      platform::ProcessEnvironment().Get(kChildStopVar) == "rename" ? FsOp::kRename : FsOp::kSyncDir;
  FaultInjectingFileSystem fs(platform::DefaultFileSystem());
  // The hook runs before the operation: 0 lets it proceed, an errno value makes it fail. Blocking
  // here holds the child at the exact point between two steps.
  fs.SetHook([&](FsOp op, std::string_view) {
    if (op != stop_at) return 0;
    std::fputs(kPausedLine, stdout);
    std::fputs("\n", stdout);
    // Output to a pipe is buffered in blocks, so without the flush the line would stay in the
    // child while both processes wait for each other.
    std::fflush(stdout);
    // Wait to be killed; end of input means the parent is gone.
    while (std::getchar() != EOF) {
    }
    // Reached when the parent has gone without killing the child: the step fails and the child can
    // end instead of waiting forever.
    return EIO;
  });
  // The parent has already made the root and admitted "t1", so the update below has a receipt to
  // replace.
  auto journal = NewFileTurnDispatchReceiptJournal(root, fs);
  ASSERT_TRUE(journal.has_value()) << journal.error().Text();
  (void)(*journal)->Update("t1", "running", "", "", std::nullopt);
}

// Unlike an injected error, SIGKILL gives the writer no chance to clean up. This shows that the
// order of the steps on disk protects the receipt, not the error handling.
TEST_F(FileReceiptJournalTest, KilledWriterLeavesOldOrNewReceipt) {
  struct Case {
    const char* stop;
    const char* stored_state;
    // True only before the rename, as the rename turns the temporary file into the receipt itself.
    bool temp_left;
  };
  const Case cases[] = {
      {"rename", "accepted", true},   // killed after the temporary write, before the rename
      {"syncdir", "running", false},  // killed after the rename, before the folder sync
  };
  // The child is this same test program, started again with a filter.
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe.has_value()) << exe.error().Text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop);
    ASSERT_TRUE(platform::DefaultFileSystem().RemoveAll(Root()).has_value());
    {
      // The block ends the parent's journal before the child opens the same root.
      auto journal = Open();
      ASSERT_TRUE(journal->Admit("t1", "d1", kAt).ok());
    }
    platform::SpawnOptions options;
    options.path = *exe;
    options.argv = {*exe, "--gtest_filter=ReceiptJournalChild.PauseInWrite"};
    // The child gets the parent's environment plus the two variables that tell it where to write
    // and where to stop.
    std::vector<std::string> env = platform::ProcessEnvironment().List();
    env.push_back(std::string(kChildRootVar) + "=" + Root());
    env.push_back(std::string(kChildStopVar) + "=" + c.stop);
    options.env = env;
    // Held open and never written to, which keeps the child blocked in its read until it is
    // killed.
    options.in = platform::Stdio::Piped();
    options.out = platform::Stdio::Piped();
    auto child = platform::Process::Spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error().Text();

    // Handshake: read the child's output until it reports the pause.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    // Collects all output, because the marker can be split between two reads, for example
    // "journal-wr" and then "ite-paused".
    std::string output;
    bool paused = false;
    while (!paused) {
      char buf[256];
      auto n = platform::ReadWithContext(ctx, (*child)->Stdout().Get(), buf);
      // Ends the wait on an error, on the time limit or when the child closes its output. paused
      // then stays false, and the assertion below prints what was read.
      if (!n || *n == 0) break;
      output.append(buf, *n);
      paused = output.find(kPausedLine) != std::string::npos;
    }
    cancel();
    ASSERT_TRUE(paused) << output;
    ASSERT_TRUE((*child)->Kill().has_value());
    auto status = (*child)->Wait(base::Context::Background());
    ASSERT_TRUE(status.has_value());
    // Proves that the signal ended the child; one that finished or failed by itself would make the
    // state on disk meaningless here.
    EXPECT_EQ(status->String(), "signal: killed");

    bool temp_seen = false;
    for (const std::string& name : Names()) {
      temp_seen = temp_seen || name.starts_with(".turn-dispatch-");
    }
    EXPECT_EQ(temp_seen, c.temp_left);
    // The stray temporary file does not stop the journal from opening.
    auto restarted = NewFileTurnDispatchReceiptJournal(Root());
    // In the first row the stray temporary file is still in the root, and opening has to pass over
    // it.
    ASSERT_TRUE(restarted.has_value()) << restarted.error().Text();
    auto read = (*restarted)->Read("t1");
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(read->value().state, c.stored_state);
  }
}

// ---------------------------------------------------------------------------
// State roots.

TEST(TurnDispatchStateRootForRunner, OneFolderPerEngineIdentityAndRunner) {
  // Each call through this helper passes a root that needs trimming and cleaning, so all the
  // comparisons also cover " /state/x/../root/ " becoming "/state/root".
  auto root = [](std::string_view url, std::string_view runner = "runner-a") {
    return TurnDispatchStateRootForRunner(" /state/x/../root/ ", url, runner);
  };
  // The folder name is a SHA-256 over identity, a zero byte and runner id. The separator keeps
  // pairs apart that would join to the same text, such as "ab" with "c" and "a" with "bc".
  auto expect = [](std::string_view identity, std::string_view runner) {
    std::string material(identity);
    material.push_back('\0');
    material.append(runner);
    return "/state/root/runner-" + base::Sha256Hex(material);
  };

  EXPECT_EQ(root("wss://engine.example/ws"), expect("wss://engine.example/ws", "runner-a"));
  // The runner id is trimmed before hashing, so padding doesn't move a runner to another folder
  // and away from its receipts.
  EXPECT_EQ(root("wss://engine.example/ws", " runner-a "),
            expect("wss://engine.example/ws", "runner-a"));
  // User information, fragment and query do not matter...
  EXPECT_EQ(root(" wss://user:pw@engine.example/ws?token=1&sandbox_generation_id=g#frag "),
            root("wss://engine.example/ws"));
  // An admission id without a generation id does not make a managed sandbox, so it is dropped like
  // the rest of the query.
  EXPECT_EQ(root("wss://engine.example/ws?runner_admission_id=a"), root("wss://engine.example/ws"));
  EXPECT_EQ(root("wss://engine.example/ws?"), root("wss://engine.example/ws"));
  // ...host and path do.
  EXPECT_NE(root("wss://engine.example/other"), root("wss://engine.example/ws"));
  // The port belongs to the host part and separates two engines on one machine.
  EXPECT_NE(root("wss://engine.example:444/ws"), root("wss://engine.example/ws"));
  EXPECT_NE(root("wss://engine.example/ws", "runner-b"), root("wss://engine.example/ws"));

  // A managed sandbox is known by its generation alone.
  EXPECT_EQ(root("wss://a.example/ws?sandbox_generation_id=%20g1%20&runner_admission_id=x"),
            expect("managed-sandbox:g1", "runner-a"));
  // Host, path, parameter order and admission id all differ from the call above, yet the folder is
  // the same, because only the generation "g1" enters the identity.
  EXPECT_EQ(root("wss://b.example/other?runner_admission_id=y&sandbox_generation_id=g1"),
            expect("managed-sandbox:g1", "runner-a"));
  // "%20" decodes to a blank admission id, which counts as missing. Both parameters need a value
  // before the managed form applies.
  EXPECT_NE(root("wss://a.example/ws?sandbox_generation_id=g1&runner_admission_id=%20"),
            expect("managed-sandbox:g1", "runner-a"));

  // A text that is not a URL is its own identity.
  EXPECT_EQ(root(" :bad url "), expect(":bad url", "runner-a"));

  // No runner id or no root: the cleaned root itself.
  EXPECT_EQ(root("wss://engine.example/ws", "  "), "/state/root");
  // An empty root cleans to ".", and no runner folder is added below it even though URL and runner
  // id are given.
  EXPECT_EQ(TurnDispatchStateRootForRunner("", "wss://e/ws", "r"), ".");
  EXPECT_EQ(TurnDispatchStateRootForRunner(" . ", "wss://e/ws", "r"), ".");
}

TEST(DefaultTurnDispatchStateRoot, ProductionDataFolderOrTemporaryFolder) {
  auto& env = platform::ProcessEnvironment();
  // The environment belongs to the whole process, so both values are kept here and put back at the
  // end for the tests that follow.
  const std::optional<std::string> home = env.Lookup("HOME");
  const std::optional<std::string> kelvara_env = env.Lookup("KELVARA_ENV");
  ASSERT_TRUE(env.Set("HOME", "/home/someone").has_value());
  ASSERT_TRUE(env.Set("KELVARA_ENV", "test").has_value());
  EXPECT_EQ(DefaultTurnDispatchStateRoot(), "/home/someone/.kelvara/runner/turn-dispatch");
  env.Unset("HOME");
  // With no home folder known, the path falls back to the temporary folder, under different names
  // than below the home folder.
  EXPECT_EQ(DefaultTurnDispatchStateRoot(),
            base::filepath::Join({platform::TempDir(), "kelvara-runner", "turn-dispatch"}));
  // HOME is unset at this point, so there is nothing to undo if it was absent at the start.
  if (home) (void)env.Set("HOME", *home);
  if (kelvara_env) {
    (void)env.Set("KELVARA_ENV", *kelvara_env);
  } else {
    // A variable that was absent has to be absent again; setting it to an empty text would not be
    // the same.
    env.Unset("KELVARA_ENV");
  }
}

}  // namespace
}  // namespace kelvara::runner
