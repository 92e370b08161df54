/*
 * Covers the runner's logging from its small helpers up to the full set-up with real files.
 * Environment variables come from a map through Env, standard error is a RecordingWriter, and log
 * files live in a TempDir. Output passes through asynchronous writers, so the cases call Close
 * before they look at what was written. The later cases cover the fallbacks: a blank path, a
 * folder that cannot be made, and a file drain that fails.
 */
#include "logging/runner_logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "base/time.h"
#include "logging/format_handler.h"
#include "logging/test_writers.h"

namespace kelvara::logging {
namespace {

namespace fs = std::filesystem;
using logtest::RecordingWriter;
using ::testing::HasSubstr;
using ::testing::Not;

// A uniquely named folder that lasts as long as the object. Declare it before whatever writes into
// it, so that it is removed after them.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("kelvara-runner-logging-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // Owner rights are added back first, because a folder without them could not be emptied. Both
    // calls take ec so that the destructor does not throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  std::string Path(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The returned lookup owns the map, so it stays valid after the caller's initializer is gone. A
// name that is absent gives nullopt, while one mapped to blanks gives those blanks, which lets
// cases tell unset from blank.
LookupEnv Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // The map's default comparison needs a std::string key, hence the conversion from string_view.
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(RunnerReleaseTest, TheFolderOfTheExecutableBelowReleases) {
  // The executable must sit exactly two levels below "releases", spelt in that case. In
  // "/opt/kelvara/releases/kelvara" the folder above the executable's own is "kelvara", so the
  // result is empty.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/opt/kelvara/releases/r42/kelvara", "r42"},
      {"releases/r7/kelvara", "r7"},
      {"/opt/kelvara/releases/kelvara", ""},  // directly inside releases
      {"/opt/kelvara/release/r42/kelvara", ""},
      {"/opt/kelvara/Releases/r42/kelvara", ""},
      {"kelvara", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RunnerRelease(c.path), c.want) << c.path;
}

std::vector<std::string> Keys(const std::vector<Attr>& attrs) {
  std::vector<std::string> keys;
  for (const Attr& a : attrs) keys.push_back(a.key);
  return keys;
}

TEST(RunnerLogAttributesTest, OrderAndTrimmedValues) {
  // The instance id is blank and therefore skipped, which moves sandbox_id up to index 4. The
  // runner id shows trimming on both sides.
  auto attrs = RunnerLogAttributes("/x/releases/r9/kelvara",
                                   Env({{"KELVARA_RUNNER_ID", "  run-1 \n"},
                                        {"KELVARA_RUNNER_PROCESS_INSTANCE_ID", " \t "},
                                        {"E2B_SANDBOX_ID", "sbx"}}));
  EXPECT_THAT(Keys(attrs), ::testing::ElementsAre("service", "runner_os_pid",
                                                  "runner_release", "runner_id",
                                                  "sandbox_id"));
  EXPECT_EQ(attrs[0].value.string_value(), "kelvara-runner");
  EXPECT_EQ(attrs[1].value.kind(), Value::Kind::kInt64);
  // The process id differs from run to run, so only its kind and sign are checked.
  EXPECT_GT(attrs[1].value.int64_value(), 0);
  EXPECT_EQ(attrs[2].value.string_value(), "r9");
  EXPECT_EQ(attrs[3].value.string_value(), "run-1");
  EXPECT_EQ(attrs[4].value.string_value(), "sbx");
}

TEST(RunnerLogAttributesTest, WithoutALookupNoVariableIsRead) {
  // The nullptr becomes an empty LookupEnv, and the path has no "releases" folder, so just the two
  // unconditional attributes are left.
  EXPECT_THAT(Keys(RunnerLogAttributes("/usr/bin/kelvara", nullptr)),
              ::testing::ElementsAre("service", "runner_os_pid"));
}

TEST(RunnerLossRecordTest, SortedKeysWithTheAttributesMergedIn) {
  const std::vector<Attr> attrs = {String("service", "kelvara-runner"),
                                   Int64("runner_os_pid", 42),
                                   String("runner_id", "r<&>")};
  // The offset and the trailing zero show the conversion: 12:00:00.250 at +02:00 is written as
  // 10:00:00.25Z.
  const auto now = base::ParseRFC3339("2024-05-01T12:00:00.250+02:00").value();
  EXPECT_EQ(EncodeRunnerLossRecord("stderr", attrs, WriteLoss{1, 2, 3}, now),
            R"({"dropped_bytes":2,"dropped_records":1,"event":"runner_log_sink_loss",)"
            R"("level":"WARN","runner_id":"r\u003c\u0026\u003e","runner_os_pid":42,)"
            R"("service":"kelvara-runner","sink":"stderr","time":"2024-05-01T10:00:00.25Z",)"
            R"("write_failures":3})"
            "\n");
}

TEST(RunnerLossRecordTest, FixedLineWhenAnAttributeCannotBeEncoded) {
  // One NaN replaces the whole record, so even the sink name and the counts are gone from the
  // output.
  EXPECT_EQ(EncodeRunnerLossRecord("jsonl", {Float64("bad", std::nan(""))}, WriteLoss{1, 1, 0},
                                   base::Time::Now()),
            "{\"level\":\"ERROR\",\"event\":\"runner_log_loss_encoding_failed\"}\n");
}

TEST(RunnerAsyncLogWriterTest, LossRecordsGoBetweenTheTextRecords) {
  auto sink = std::make_shared<logtest::ScriptedSink>(true);
  auto w = RunnerAsyncLogWriter("stderr", sink, nullptr, {String("service", "kelvara-runner")},
                                nullptr)
               .value();
  ASSERT_TRUE(w->Write("first\n").has_value());
  // The wait makes the counts exact: "first" has left the queue and is held in the sink, so the
  // next 256 records fill the queue to its limit.
  sink->entered().Wait();
  for (int i = 0; i < kRunnerLogMaxRecords; ++i) ASSERT_TRUE(w->Write("queued\n").has_value());
  // The write succeeds although its record is lost; the loss shows up only in the later report.
  // "dropped\n" is 8 bytes, which gives dropped_bytes 8 and dropped_records 1.
  ASSERT_TRUE(w->Write("dropped\n").has_value());
  sink->Release();
  ASSERT_TRUE(w->Close(base::Context::Background()).has_value());
  auto writes = sink->Writes();
  // 258 writes: "first", the loss record and the 256 queued records. The loss record comes ahead
  // of the queued ones although the drop happened after they were queued.
  ASSERT_EQ(writes.size(), 2u + kRunnerLogMaxRecords);
  EXPECT_EQ(writes[0], "first\n");
  EXPECT_THAT(writes[1], HasSubstr(R"({"dropped_bytes":8,"dropped_records":1,)"
                                   R"("event":"runner_log_sink_loss","level":"WARN",)"
                                   R"("service":"kelvara-runner","sink":"stderr","time":")"));
  EXPECT_EQ(writes[2], "queued\n");
}

TEST(NewRunnerLoggingTest, BlankLogPathOpensNoFile) {
  auto err = std::make_shared<RecordingWriter>();
  RunnerLogging logging = NewRunnerLogging(err, Env({{"KELVARA_RUNNER_LOG_PATH", "  \t"}}));
  EXPECT_NE(logging.stderr_writer(), nullptr);
  EXPECT_EQ(logging.file_writer(), nullptr);
  logging.logger().Info("hello");
  logging.Close();
  // The initialization record is written only when a file is in use, so its absence confirms that
  // the blank path was treated as unset.
  EXPECT_THAT(err->Text(), Not(HasSubstr("runner structured logging initialized")));
  EXPECT_THAT(err->Text(), HasSubstr(" level=INFO msg=hello service=kelvara-runner runner_os_pid="));
}

TEST(NewRunnerLoggingTest, AFolderThatCannotBeMadeLeavesStandardErrorAlone) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so creating "plain-file/logs" fails.
  std::ofstream(dir.Path("plain-file")) << "x";
  const std::string path = dir.Path("plain-file/logs/runner.jsonl");
  auto err = std::make_shared<RecordingWriter>();
  RunnerLogging logging = NewRunnerLogging(err, Env({{"KELVARA_RUNNER_LOG_PATH", path}}));
  EXPECT_EQ(logging.file_writer(), nullptr);
  logging.logger().Info("still here");
  logging.Close();
  const std::string text = err->Text();
  // The report carries the runner attributes because it goes through stderr_logger, which already
  // has them. Logging then goes on with that same logger.
  EXPECT_THAT(text, HasSubstr("level=ERROR msg=\"runner log file unavailable\" "
                              "service=kelvara-runner runner_os_pid="));
  EXPECT_THAT(text, HasSubstr(" path=" + path + " error="));
  EXPECT_THAT(text, HasSubstr("msg=\"still here\""));
}

TEST(NewRunnerLoggingTest, InfoReachesBothOutputsAndDebugNeither) {
  TempDir dir;
  const std::string path = dir.Path("logs/runner.jsonl");
  auto err = std::make_shared<RecordingWriter>();
  // The spaces around the path must be trimmed, or the file would not be found under the plain
  // path read back below.
  RunnerLogging logging = NewRunnerLogging(
      err, Env({{"KELVARA_RUNNER_LOG_PATH", " " + path + " "}, {"KELVARA_RUNNER_ID", "run-1"}}));
  ASSERT_NE(logging.file_writer(), nullptr);
  logging.logger().Debug("quiet", {{"k", 1}});
  logging.logger().Info("loud", {{"event", "runner_test"}, {"k", 1}});
  logging.Close();

  const std::string text = err->Text();
  EXPECT_THAT(text, Not(HasSubstr("quiet")));
  EXPECT_THAT(text, HasSubstr("level=INFO msg=\"runner structured logging initialized\" "
                              "service=kelvara-runner runner_os_pid="));
  // 10485760 is 10 * 1024 * 1024, the file size limit.
  EXPECT_THAT(text, HasSubstr(" runner_id=run-1 log_path=" + path +
                              " max_size_bytes=10485760 max_backups=5\n"));
  // Attributes attached to the logger come before those of the call, so runner_id precedes event
  // and k.
  EXPECT_THAT(text, HasSubstr(" runner_id=run-1 event=runner_test k=1\n"));

  const std::string file = ReadFile(path);
  EXPECT_THAT(file, Not(HasSubstr("quiet")));
  EXPECT_THAT(file, HasSubstr(R"("level":"INFO","msg":"runner structured logging initialized",)"
                              R"("service":"kelvara-runner","runner_os_pid":)"));
  EXPECT_THAT(file, HasSubstr(R"("runner_id":"run-1","log_path":")" + path +
                              R"(","max_size_bytes":10485760,"max_backups":5})" "\n"));
  EXPECT_THAT(file, HasSubstr(R"(,"runner_id":"run-1","event":"runner_test","k":1})" "\n"));
  // The two lines are the initialization record and "loud"; the Debug call was filtered out before
  // reaching the file.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);

  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir.Path("logs")).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Makes the file writer's Close fail even though the records themselves were written, so the drain
// error can be tested without waiting for the timeout.
class FailingCloser : public Closer {
 public:
  base::Status Close() override { return base::Unexpected("flush failed"); }
};

TEST(RunnerLoggingCloseTest, AnIncompleteFileDrainIsReportedOnStandardError) {
  auto err = std::make_shared<RecordingWriter>();
  // The writers are built by hand because NewRunnerLogging offers no way to pass in a closer that
  // fails.
  auto stderr_writer = RunnerAsyncLogWriter("stderr", err, nullptr, {}, nullptr).value();
  auto file_writer = RunnerAsyncLogWriter("jsonl", std::make_shared<RecordingWriter>(),
                                          std::make_shared<FailingCloser>(), {}, nullptr)
                         .value();
  RunnerLogging logging(Logger(NewTextHandler(stderr_writer)), stderr_writer, file_writer);
  logging.Close();
  const std::string text = err->Text();
  // The closer's error comes back through the async writer's Close and ends up in the warning. The
  // line is JSON although the logger here is a text one, since RunnerLogging::Close builds its own
  // handler.
  EXPECT_THAT(text, HasSubstr(R"(,"level":"WARN","msg":"runner file log drain incomplete",)"
                              R"("event":"runner_log_drain_incomplete","error":"flush failed"})"
                              "\n"));
  EXPECT_FALSE(stderr_writer->Write("x").has_value());  // closed after the report
}

}  // namespace
}  // namespace kelvara::logging
