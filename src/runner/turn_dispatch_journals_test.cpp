/*
 * Takes the first-use creation of the journals through its outcomes: a blank root, a usable root,
 * both slots already filled, and an error from either open. The tests look at the concrete type
 * behind each slot and at the file journals' roots. The file cases work in a temporary folder.
 */
#include "runner/turn_dispatch_journals.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/test_util.h"
#include "runner/turn_journal_file.h"

namespace kelvara::runner {
namespace {

TEST(InitializeTurnDispatchJournal, BlankRootGivesMemoryJournals) {
  std::shared_ptr<TurnDispatchReceiptJournal> receipts;
  std::shared_ptr<TurnSelectionApplyJournal> selections;
  // A space and a tab instead of an empty string, so the case depends on the trimming.
  ASSERT_TRUE(InitializeTurnDispatchJournal(" \t", receipts, selections).has_value());
  EXPECT_NE(dynamic_cast<MemoryTurnDispatchReceiptJournal*>(receipts.get()), nullptr);
  EXPECT_NE(dynamic_cast<MemoryTurnSelectionApplyJournal*>(selections.get()), nullptr);
}

TEST(InitializeTurnDispatchJournal, StateRootGivesFileJournalsOnce) {
  platform::TempFolder dir;
  std::shared_ptr<TurnDispatchReceiptJournal> receipts;
  std::shared_ptr<TurnSelectionApplyJournal> selections;
  ASSERT_TRUE(InitializeTurnDispatchJournal(dir / "state", receipts, selections).has_value());
  auto* file_receipts = dynamic_cast<FileTurnDispatchReceiptJournal*>(receipts.get());
  auto* file_selections = dynamic_cast<FileTurnSelectionApplyJournal*>(selections.get());
  ASSERT_NE(file_receipts, nullptr);
  ASSERT_NE(file_selections, nullptr);
  EXPECT_EQ(file_receipts->Root(), dir / "state");
  // The apply journal sits in its own folder below the state root; the error test blocks exactly
  // that path.
  EXPECT_EQ(file_selections->Root(), dir / "state/apply");

  // Both present: nothing happens, even for another root.
  const auto* kept_receipts = receipts.get();
  const auto* kept_selections = selections.get();
  // A blank root would install memory journals if the early return did not fire, so unchanged
  // pointers show that it did.
  ASSERT_TRUE(InitializeTurnDispatchJournal("", receipts, selections).has_value());
  EXPECT_EQ(receipts.get(), kept_receipts);
  EXPECT_EQ(selections.get(), kept_selections);
}

TEST(InitializeTurnDispatchJournal, OpeningErrorsAreReturnedAndRetried) {
  platform::TempFolder dir;
  auto& fs = platform::DefaultFileSystem();
  const std::string root = dir / "state";
  std::shared_ptr<TurnDispatchReceiptJournal> receipts;
  std::shared_ptr<TurnSelectionApplyJournal> selections;

  // A misnamed receipt stops the receipt journal: nothing is installed.
  ASSERT_TRUE(fs.MkdirAll(root, 0700));
  ASSERT_TRUE(fs.WriteFile(root + "/x.json", "{}", 0600));
  auto failed = InitializeTurnDispatchJournal(root, receipts, selections);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "prior runner turn dispatch receipt version is invalid");
  EXPECT_EQ(receipts, nullptr);
  EXPECT_EQ(selections, nullptr);
  // Cleared so that the next call gets past the receipt journal and fails in the second open.
  ASSERT_TRUE(fs.Remove(root + "/x.json"));

  // A file where the apply folder belongs: the receipt journal stays.
  ASSERT_TRUE(fs.WriteFile(root + "/apply", "", 0600));
  failed = InitializeTurnDispatchJournal(root, receipts, selections);
  ASSERT_FALSE(failed.has_value());
  // Searching backwards from position 0 can match only a prefix, which leaves the rest of the
  // message open.
  EXPECT_EQ(failed.error().Text().rfind("create runner turn selection apply root: ", 0), 0u)
      << failed.error().Text();
  EXPECT_NE(receipts, nullptr);
  EXPECT_EQ(selections, nullptr);

  ASSERT_TRUE(fs.Remove(root + "/apply"));
  // The receipt slot is already filled here, so this also shows that one journal alone does not
  // trigger the early return.
  ASSERT_TRUE(InitializeTurnDispatchJournal(root, receipts, selections).has_value());
  EXPECT_NE(selections, nullptr);
}

}  // namespace
}  // namespace kelvara::runner
