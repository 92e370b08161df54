/*
 * Checks both ends of the observation file: the exact text that the writer publishes and what the
 * reader makes of good, odd and broken folders. Writer cases use a fixed start time, which makes
 * the file name and the JSON predictable to the last character. Reader cases put hand-made files
 * into fresh folders, so they can contain records that the writer would not produce. Refused input
 * is compared with the complete "absent" observation and not just with its reason.
 */
#include "processrun/native_observation.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "platform/test_util.h"

namespace kelvara::processrun {
namespace {

using platform::TempFolder;

const base::Time kStarted = base::Time::FromDate(2026, 1, 2, 3, 4, 5, 6);

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = platform::DefaultFileSystem().ReadDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) out.push_back(e.name);
  return out;
}

std::string Read(const std::string& path) { return *platform::DefaultFileSystem().ReadFile(path); }

TEST(NativeObservationFileNameTest, SortableUtcStartTime) {
  EXPECT_EQ(NativeObservationFileName(kStarted), "20260102T030405.000000006.json");
  // 05:04:05 at two hours east of UTC (2 * 3600 seconds) is 03:04:05 UTC. Without the conversion,
  // runs started under different offsets would not sort by time.
  const base::Time east = base::Time::FromDate(2026, 1, 2, 5, 4, 5, 123456789, 2 * 3600);
  EXPECT_EQ(NativeObservationFileName(east), "20260102T030405.123456789.json");
}

TEST(NativeObservationWriterTest, RecordsFollowTheRun) {
  TempFolder dir;
  NativeObservationWriter w(dir.path(), kStarted);
  w.RecordStart(42);
  const std::string record = dir / "20260102T030405.000000006.json";
  // Compares the whole text, so it also fixes the order of the keys and the omission of unset
  // fields: before the exit there is no exit code, only the reason for its absence.
  EXPECT_EQ(Read(record),
            R"({"schema_version":1,"started_at":"2026-01-02T03:04:05.000000006Z","pid":42,)"
            R"("exit_absence_reason":"not_observed","stderr":{"truncated":false,"absence_reason":"not_observed"}})");
  ASSERT_TRUE(w.Write("fatal: EPIPE\n"));
  platform::ExitStatus exited{true, 3, 0, false};
  w.RecordExit(exited, false);
  // The same file now holds the later state. With exit code 3 known, the exit reason is gone.
  // "fatal:" was withheld from the excerpt, which the reason says, while the keyword stays.
  EXPECT_EQ(Read(record),
            R"({"schema_version":1,"started_at":"2026-01-02T03:04:05.000000006Z","pid":42,)"
            R"("exit_code":3,"stderr":{"text":"EPIPE","truncated":false,"absence_reason":"withheld_sensitive"}})");
  // One record, and no temporary file left behind.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"20260102T030405.000000006.json"});
}

TEST(NativeObservationWriterTest, TailKeepsTheLast8192Bytes) {
  TempFolder dir;
  NativeObservationWriter w(dir.path(), kStarted);
  // 9993 bytes and the 7 of "\nEPIPE\n" make 10000. The first write already drops 1801 bytes and
  // the second another 7, so the keyword remains as a line of its own at the end of the tail.
  std::string noise(10000 - 7, 'x');
  ASSERT_TRUE(w.Write(noise));
  ASSERT_TRUE(w.Write("\nEPIPE\n"));
  ProcessObservation o = ReadNativeObservation(dir.path());
  EXPECT_TRUE(o.stderr_excerpt.truncated);
  EXPECT_EQ(o.stderr_excerpt.text, "EPIPE");
}

TEST(NativeObservationWriterTest, CaptureFailureMarksTheExcerpt) {
  TempFolder dir;
  NativeObservationWriter w(dir.path(), kStarted);
  w.RecordStart(7);
  // The child exited with 0, yet its output was not read to the end. The exit code is kept and
  // only the excerpt is marked.
  w.RecordExit(platform::ExitStatus{true, 0, 0, false}, true);
  ProcessObservation o = ReadNativeObservation(dir.path());
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.stderr_excerpt.absence_reason, "capture_failed");
  EXPECT_TRUE(o.stderr_excerpt.truncated);
}

// An empty folder name turns publishing off, and Write still reports success, so callers need no
// special case.
TEST(NativeObservationWriterTest, NoFolderNoRecord) {
  NativeObservationWriter w("", kStarted);
  w.RecordStart(1);
  EXPECT_TRUE(w.Write("x"));
}

// The expected JSON of a run without a usable record: the given reason appears for the excerpt and
// for the observation, while the exit reason is fixed.
std::string Absent(std::string_view reason) {
  return R"({"exit_absence_reason":"not_observed","stderr":{"truncated":false,"absence_reason":")" +
         std::string(reason) + R"("},"absence_reason":")" + std::string(reason) + R"("})";
}

TEST(ReadNativeObservationTest, FolderStates) {
  EXPECT_EQ(*base::Encode(ReadNativeObservation("")), Absent("not_exposed"));
  EXPECT_EQ(*base::Encode(ReadNativeObservation("/nonexistent/observations")), Absent("capture_failed"));

  TempFolder dir;
  // Neither entry counts as a record: the first has the temporary prefix and no ".json" ending,
  // the second has the ending but is a folder. The result is therefore "not_observed" and not
  // "capture_failed".
  ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(dir / ".native-observation-123", "{}", 0600));
  ASSERT_TRUE(platform::DefaultFileSystem().Mkdir(dir / "folder.json", 0700));
  EXPECT_EQ(*base::Encode(ReadNativeObservation(dir.path())), Absent("not_observed"));
}

TEST(ReadNativeObservationTest, NewestRunWins) {
  TempFolder dir;
  NativeObservationWriter older(dir.path(), kStarted);
  older.RecordStart(1);
  // One second later gives a name with 030406 in place of 030405. That name decides which run is
  // read, not the file's modification time or the order of the listing.
  NativeObservationWriter newer(dir.path(), kStarted.Add(base::kSecond));
  newer.RecordStart(2);
  EXPECT_EQ(ReadNativeObservation(dir.path()).pid, 2);
}

TEST(ReadNativeObservationTest, Records) {
  // Left without its closing brace on purpose: each case that uses it adds further fields and the
  // brace.
  const std::string head = R"({"schema_version":1,"started_at":"2026-01-02T03:04:05Z")";
  struct Case {
    const char* name;
    std::string record;
    std::string want;  // the observation's JSON; "" for the capture_failed result
  };
  // Cases with an expected JSON show what reading changes in an accepted record: a missing exit or
  // excerpt gets a reason, and the text is filtered again, so "token abc ENOENT" comes back as
  // "ENOENT" marked as withheld. Cases with an empty `want` are refused, either by the strict
  // decoding (an extra key, broken JSON) or by the checks on values (schema 2, pid 0, a code
  // together with a signal).
  const Case cases[] = {
      {"exit", head + R"(,"pid":9,"exit_code":3,"stderr":{"text":"ENOENT","truncated":true}})",
       R"({"pid":9,"exit_code":3,"stderr":{"text":"ENOENT","truncated":true}})"},
      {"no exit says not observed", head + R"(,"pid":9,"stderr":{"truncated":false}})",
       R"({"pid":9,"exit_absence_reason":"not_observed","stderr":{"truncated":false,"absence_reason":"not_observed"}})"},
      {"a signal", head + R"(,"pid":9,"signal":"SIGTERM","stderr":{"truncated":false}})",
       R"({"pid":9,"signal":"SIGTERM","stderr":{"truncated":false,"absence_reason":"not_observed"}})"},
      {"text is made safe again", head + R"(,"stderr":{"text":"token abc ENOENT","truncated":false}})",
       R"({"exit_absence_reason":"not_observed","stderr":{"text":"ENOENT","truncated":false,"absence_reason":"withheld_sensitive"}})"},
      {"a stored withheld reason stays", head + R"(,"stderr":{"text":"ENOENT","truncated":false,"absence_reason":"withheld_sensitive"}})",
       R"({"exit_absence_reason":"not_observed","stderr":{"text":"ENOENT","truncated":false,"absence_reason":"withheld_sensitive"}})"},
      {"a stored capture failure stays", head + R"(,"exit_code":0,"stderr":{"truncated":true,"absence_reason":"capture_failed"}})",
       R"({"exit_code":0,"stderr":{"truncated":true,"absence_reason":"capture_failed"}})"},
      {"extra key", head + R"(,"stderr":{"truncated":false},"extra":1})", ""},
      {"extra key in the excerpt", head + R"(,"stderr":{"truncated":false,"x":1}})", ""},
      {"schema 2", R"({"schema_version":2,"started_at":"2026-01-02T03:04:05Z","stderr":{}})", ""},
      {"no start time", R"({"schema_version":1,"stderr":{}})", ""},
      {"zero start time", R"({"schema_version":1,"started_at":"0001-01-01T00:00:00Z","stderr":{}})", ""},
      {"pid 0", head + R"(,"pid":0,"stderr":{}})", ""},
      {"exit code and signal", head + R"(,"exit_code":1,"signal":"SIGKILL","stderr":{}})", ""},
      {"negative exit code", head + R"(,"exit_code":-1,"stderr":{}})", ""},
      {"unknown signal", head + R"(,"signal":"SIGNOPE","stderr":{}})", ""},
      {"unknown absence reason", head + R"(,"absence_reason":"lost","stderr":{}})", ""},
      {"not JSON", "{", ""},
  };
  for (const Case& c : cases) {
    // A new folder for each case, as the reader looks at the newest name and earlier records must
    // not be in its way.
    TempFolder dir;
    ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(dir / "20260102T030405.000000000.json", c.record, 0600));
    // A refused record yields nothing of its content, not even a valid pid, so the whole
    // observation equals that of an unreadable folder.
    const std::string want = c.want.empty() ? Absent("capture_failed") : c.want;
    EXPECT_EQ(*base::Encode(ReadNativeObservation(dir.path())), want) << c.name;
  }
}

TEST(ReadNativeObservationTest, SizeBound) {
  const std::string record = R"({"schema_version":1,"started_at":"2026-01-02T03:04:05Z","pid":5,"stderr":{}})";
  // The exact limit and one byte more, 24576 and 24577, pin the comparison: a record of the
  // limit's size is still accepted.
  for (std::size_t size : {kMaxNativeObservationBytes, kMaxNativeObservationBytes + 1}) {
    TempFolder dir;
    // Trailing spaces are legal JSON whitespace, so both files hold the same valid record and only
    // their size can decide.
    std::string padded = record + std::string(size - record.size(), ' ');
    // The reader asks only for the ".json" ending; the name need not be a start time.
    ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(dir / "a.json", padded, 0600));
    ProcessObservation o = ReadNativeObservation(dir.path());
    if (size == kMaxNativeObservationBytes) {
      EXPECT_EQ(o.pid, 5) << size;
    } else {
      EXPECT_EQ(o.absence_reason, "capture_failed") << size;
    }
  }
}

}  // namespace
}  // namespace kelvara::processrun
