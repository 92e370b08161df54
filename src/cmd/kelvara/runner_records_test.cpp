/*
 * Checks the on-disk records a folder keeps of its chat Runners, and the pass that reports their
 * exits. The tests drive a RunnerRecords over a temporary folder and compare its answers with the
 * raw files, where a .running file holds a pid and an empty .exited file marks an exit still to be
 * reported. A record goes from Running to Exited to Reported, and RetireLeftRunning makes the
 * middle move for records left running. The ReportExitsTest fixture adds an HTTP peer and captured
 * output, so a pass can be judged by the records it leaves and the text it prints.
 */
#include "cmd/kelvara/runner_records.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/quote.h"
#include "cmd/kelvara/cli_http_peer.h"
#include "cmd/kelvara/test_services.h"
#include "platform/file_system.h"
#include "platform/test_util.h"

namespace kelvara::cmd {
namespace {

platform::FileSystem& FS() { return platform::DefaultFileSystem(); }

// ASSERT_TRUE needs a function that returns void. A failed write marks the test as failed but
// returns from Put alone, so the caller runs on.
void Put(const platform::TempFolder& dir, std::string_view name, std::string_view content) {
  ASSERT_TRUE(FS().WriteFile(dir / name, content, 0600).has_value());
}

// Lstat looks at the name itself, so a link to nowhere would still count as present.
bool Exists(const std::string& path) { return FS().Lstat(path).has_value(); }

// Takes a copy to sort, so that comparisons don't depend on the order in which the folder is
// listed.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(RunnerRecordsTest, RecordsFolderIsKeyedByTheServedPath) {
  platform::TempFolder data;
  auto records = FolderRunnerRecordsIn(data.path(), "/srv/x");
  ASSERT_TRUE(records.has_value()) << records.error().Text();
  EXPECT_EQ(records->Dir(), data.path() + "/runner/folders/c0fdb79966bef2dd");
  auto info = FS().Stat(records->Dir());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Perm(), 0700u);

  // A regular file stands where the data folder should be, so the records folder cannot be created
  // below it and the error prefix can be checked.
  ASSERT_TRUE(FS().WriteFile(data / "blocked", "", 0600).has_value());
  auto blocked = FolderRunnerRecordsIn(data / "blocked", "/srv/x");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().Text().starts_with("create the folder's Runner records: "));
}

TEST(RunnerRecordsTest, AdmissionPattern) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {"adm_1-X", true},      {std::string(128, 'a'), true}, {std::string(129, 'a'), false},
      {"", false},            {"a.b", false},                {"../x", false},
      {"a b", false},         {"é", false},
  };
  platform::TempFolder dir;
  RunnerRecords records(dir.path());
  for (const Case& c : cases) {
    EXPECT_EQ(RecordableAdmission(c.id), c.ok) << c.id;
    auto path = records.Path(c.id, ".running");
    EXPECT_EQ(path.has_value(), c.ok) << c.id;
    if (!c.ok) {
      EXPECT_EQ(path.error().Text(),
                "kelvara named a chat's Runner with an admission that cannot be recorded: " +
                    base::Quote(c.id));
      EXPECT_FALSE(records.Running(c.id, 5).has_value());
    }
  }
  // The refused Running calls must leave nothing behind, and Path alone creates no file.
  EXPECT_TRUE(FS().ReadDir(dir.path())->empty());
}

TEST(RunnerRecordsTest, RunningExitedReported) {
  platform::TempFolder dir;
  RunnerRecords records(dir.path());
  ASSERT_TRUE(records.Running("a1", 4242).has_value());
  // The pid is stored as bare decimal text, without a line feed.
  EXPECT_EQ(*FS().ReadFile(dir / "a1.running"), "4242");
  EXPECT_EQ(FS().Stat(dir / "a1.running")->Perm(), 0600u);
  EXPECT_EQ(records.LeftRunning()->at("a1"), 4242);

  ASSERT_TRUE(records.Exited("a1").has_value());
  EXPECT_FALSE(Exists(dir / "a1.running"));
  EXPECT_EQ(*FS().ReadFile(dir / "a1.exited"), "");
  // An exit without a running record is fine.
  ASSERT_TRUE(records.Exited("a2").has_value());
  EXPECT_EQ(Sorted(*records.PendingExits()), (std::vector<std::string>{"a1", "a2"}));

  // Reporting the same exit twice succeeds, so a repeat after the record has gone is harmless.
  ASSERT_TRUE(records.Reported("a1").has_value());
  ASSERT_TRUE(records.Reported("a1").has_value());
  EXPECT_EQ(*records.PendingExits(), std::vector<std::string>{"a2"});
  EXPECT_FALSE(Exists(dir / "a1.exited.tmp"));
}

TEST(RunnerRecordsTest, ListingSkipsForeignNames) {
  platform::TempFolder dir;
  Put(dir, "ok.exited", "");
  // None of the names below may appear in the listing: a temporary file, an id with a dot, an id
  // one character too long, an empty id and another suffix.
  Put(dir, "ok.exited.tmp", "");
  Put(dir, "dotted.name.exited", "");
  Put(dir, std::string(129, 'b') + ".exited", "");
  Put(dir, ".exited", "");
  Put(dir, "other.txt", "");
  RunnerRecords records(dir.path());
  EXPECT_EQ(*records.PendingExits(), std::vector<std::string>{"ok"});
}

TEST(RunnerRecordsTest, LeftRunningReadsPidsAndRetires) {
  platform::TempFolder dir;
  // Whitespace around the pid is ignored, so this reads as 17. The three records below hold no
  // usable pid (text, a negative number, a number too large for int) and read as 0 instead of
  // failing the listing.
  Put(dir, "good.running", " 17\n");
  Put(dir, "junk.running", "not a pid");
  Put(dir, "negative.running", "-3");
  Put(dir, "big.running", "99999999999999999999");
  RunnerRecords records(dir.path());
  const auto left = records.LeftRunning();
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, (std::map<std::string, int>{{"big", 0}, {"good", 17}, {"junk", 0}, {"negative", 0}}));

  // Retiring turns all four records into pending exits, including those whose pid read as 0.
  ASSERT_TRUE(records.RetireLeftRunning().has_value());
  EXPECT_TRUE(records.LeftRunning()->empty());
  EXPECT_EQ(Sorted(*records.PendingExits()),
            (std::vector<std::string>{"big", "good", "junk", "negative"}));
}

TEST(RunnerRecordsTest, UnreadableRecordFailsTheListing) {
  platform::TempFolder dir;
  // A folder with a record's name can't be read as a file, and the listing fails as a whole
  // instead of skipping it. A missing records folder fails too.
  ASSERT_TRUE(FS().Mkdir(dir / "x.exited", 0700).has_value());
  RunnerRecords records(dir.path());
  EXPECT_FALSE(records.PendingExits().has_value());
  RunnerRecords missing(dir / "nowhere");
  EXPECT_FALSE(missing.PendingExits().has_value());
}

class ReportExitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Where the peer can't run, the tests are skipped with its reason instead of failing.
    if (const std::string why = cmdtest::HTTPPeer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    server_ = peer_.Start();
    ASSERT_FALSE(server_.empty());
    auto key = device::PrivateKey::Generate();
    ASSERT_TRUE(key.has_value());
    client_.server = server_;
    client_.device_id = "dev1";
    client_.key = *key;
  }

  static constexpr std::string_view kPath = "/api/devices/dev1/folders/prj1/runner-exits";

  void Report(const RunnerRecords& records) {
    const CommandOutput out(io_.out, io_.err, false);
    ReportExits(base::Context::Background(), "dev1", "prj1", records, out, client_);
  }

  cmdtest::HTTPPeer peer_;
  std::string server_;
  device::Client client_;
  cmdtest::RecordedStdio io_;
};

TEST_F(ReportExitsTest, TakenAndRefusedExitsLeaveTheRecords) {
  platform::TempFolder dir;
  RunnerRecords records(dir.path());
  ASSERT_TRUE(records.Exited("a1").has_value());
  // A 404 with a message settles the exit: the record goes, and the message is shown on the error
  // stream.
  peer_.Route("POST", std::string(kPath), 404, R"({"message":"no such runner"})");
  Report(records);
  const base::JsonValue request = peer_.NextRequest();
  EXPECT_EQ(request.Find("body")->AsString(), R"({"runner_admission_id":"a1"})");
  EXPECT_TRUE(records.PendingExits()->empty());
  EXPECT_EQ(io_.err->Text(), "kelvara did not take a chat Runner's exit: no such runner\n");
  EXPECT_EQ(io_.out->Text(), "");
}

TEST_F(ReportExitsTest, GatewayAnswerEndsThePass) {
  platform::TempFolder dir;
  RunnerRecords records(dir.path());
  ASSERT_TRUE(records.Exited("a1").has_value());
  ASSERT_TRUE(records.Exited("a2").has_value());
  // A 503 with an empty body settles nothing: both records stay for a later pass, and nothing is
  // printed.
  peer_.Route("POST", std::string(kPath), 503, "");
  Report(records);
  EXPECT_EQ(records.PendingExits()->size(), 2u);
  EXPECT_EQ(io_.err->Text(), "");
  // One request only: the pass stopped at the gateway answer.
  (void)peer_.NextRequest();
  // Replaces the 503 route, so that the second pass can deliver the two exits that were kept.
  peer_.Route(cmdtest::PeerRoute{.method = "POST", .path = std::string(kPath), .status = 200,
                                 .replace = true});
  Report(records);
  EXPECT_TRUE(records.PendingExits()->empty());
  const base::JsonValue second = peer_.NextRequest();
  EXPECT_EQ(second.Find("url")->AsString(), kPath);
}

TEST_F(ReportExitsTest, UnreadableRecordsAreWarned) {
  platform::TempFolder dir;
  RunnerRecords records(dir / "nowhere");
  Report(records);
  EXPECT_TRUE(io_.err->Text().starts_with("Could not read this folder's Runner records: open "))
      << io_.err->Text();
}

}  // namespace
}  // namespace kelvara::cmd
