/*
 * Pins the JSON wire form of the file messages by comparing exact strings, so key order and
 * left-out keys matter as much as values. Sample texts go through RoundTrips, which fills a
 * message whose fields are then checked, while default-built messages go through base::Encode to
 * show which keys remain when nothing is set. Shared parts such as `result`, `file` and `request`
 * are flattened, so a member several levels deep in C++ is a top-level key in the JSON.
 */
#include "runnerproto/fs_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/time.h"
#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

using testing::RoundTrips;

// The write response keeps its body in `file`, yet no "file" key appears: w.file.result.ok is
// reached from the top-level "ok".
TEST(FSWriteResponseTest, CarriesExactlyTheKeysOfARead) {
  // The size matches the content: "package a" is 9 bytes and the newline makes 10.
  const std::string text =
      R"({"ok":true,"duration_ms":"3","path":"src/a.go","content":"package a\n",)"
      R"("language":"go","size":"10","binary":false,"mime_type":"text/x-go"})";
  FSWriteResponse w;
  ASSERT_TRUE(RoundTrips(text, &w));
  EXPECT_TRUE(w.file.result.ok);
  // Durations and sizes travel as quoted strings, so "3" has to come back as the number 3.
  EXPECT_EQ(w.file.result.duration_ms, 3);
  EXPECT_EQ(w.file.size, 10);
  // Passing the same text through the read type ties both responses to one shape; a key added to
  // only one of them breaks this.
  EXPECT_TRUE(RoundTrips<FSReadResponse>(text));

  // An empty file: content left out, the other keys always written.
  EXPECT_EQ(base::Encode(FSWriteResponse{}).value(),
            R"({"ok":false,"path":"","language":"","size":"0","binary":false,"mime_type":""})");
}

// A missing file is a successful answer: "ok" is true and "exists" is false.
TEST(FSStatResponseTest, MissingFileStillWritesTheZeroModTime) {
  FSStatResponse r;
  r.result.ok = true;
  r.path = "gone.txt";
  r.path_in_root = true;
  const std::string text =
      R"({"ok":true,"path":"gone.txt","exists":false,"is_dir":false,)"
      R"("mod_time":"0001-01-01T00:00:00Z","can_read":false,"can_write":false,)"
      R"("path_in_root":true})";
  EXPECT_EQ(base::Encode(r).value(), text);
  FSStatResponse back;
  ASSERT_TRUE(RoundTrips(text, &back));
  EXPECT_TRUE(back.mod_time.IsZero());
}

// "AAH/" is base64 for the three bytes 00 01 ff, which agrees with the size of "3".
TEST(FSRawReadResponseTest, BytesAsBase64AndTheOffsetKept) {
  const std::string text =
      R"({"ok":true,"path":"img.png","content":"AAH/","size":"3","mime_type":"image/png",)"
      R"("mod_time":"2024-03-01T12:30:00.25-05:00"})";
  FSRawReadResponse r;
  ASSERT_TRUE(RoundTrips(text, &r));
  EXPECT_EQ(r.content, (std::vector<std::uint8_t>{0x00, 0x01, 0xff}));
  // The offset is in seconds, here -18000. Normalising to UTC would turn 12:30 into 17:30 and lose
  // it.
  EXPECT_EQ(r.mod_time.Offset(), -5 * 3600);

  FSRawReadResponse empty;
  EXPECT_EQ(
      base::Encode(empty).value(),
      R"({"ok":false,"path":"","size":"0","mime_type":"","mod_time":"0001-01-01T00:00:00Z"})");
}

TEST(FSOperationRequestTest, FlattenedIntoEveryFileRequest) {
  // Has no outer braces, so each request below can add its own keys after the shared ones and
  // close the object itself.
  const std::string head =
      R"("scope":{"chat_id":"c1","turn_id":"t1"},"project":{"workspace_project_id":"p1"},)"
      R"("lease":{"lease_id":"l1","capabilities":["fs.write"],)"
      R"("issued_at":"2024-01-01T00:00:00Z","expires_at":"2024-01-01T00:05:00Z"},"path":"a/b.txt")";

  FSWriteRequest write;
  ASSERT_TRUE(RoundTrips(
      "{" + head + R"(,"content":"x","max_size_bytes":"1024","permission_mode":"ask"})", &write));
  EXPECT_EQ(write.request.scope.chat_id, "c1");
  EXPECT_EQ(write.request.project.workspace_project_id, "p1");
  ASSERT_TRUE(write.request.lease.has_value());
  EXPECT_EQ(write.request.lease->lease_id, "l1");
  EXPECT_EQ(write.request.path, "a/b.txt");
  EXPECT_EQ(write.max_size_bytes, 1024);
  EXPECT_EQ(write.permission_mode, kPermissionModeAsk);

  FSListRequest list;
  ASSERT_TRUE(RoundTrips("{" + head + R"(,"expand":["a"],"chains":true})", &list));
  EXPECT_EQ(list.expand, std::vector<std::string>{"a"});
  EXPECT_TRUE(list.chains);

  // The smallest requests: no lease, no path, nothing of their own.
  EXPECT_EQ(base::Encode(FSStatRequest{}).value(), R"({"scope":{},"project":{}})");
  EXPECT_EQ(base::Encode(FSRawReadRequest{}).value(), R"({"scope":{},"project":{}})");
  // "query" here and "content" below are written even when empty, while the empty path is left
  // out.
  EXPECT_EQ(base::Encode(FSSearchRequest{}).value(), R"({"scope":{},"project":{},"query":""})");
  EXPECT_EQ(base::Encode(FSWriteRequest{}).value(), R"({"scope":{},"project":{},"content":""})");

  // Strict reading refuses keys of no field, flattened or nested.
  auto unknown =
      base::Decode<FSReadRequest>(R"({"path":"a","max_size":"1"})", base::DecodeMode::kStrict);
  // "path" is accepted although it belongs to the flattened part; the error names "max_size"
  // alone.
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), R"(json: unknown field "max_size")");
}

TEST(FSListResponseTest, NestedEntriesRoundTrip) {
  const std::string text =
      R"({"ok":true,"entries":[{"name":"src","path":"src","type":"dir","children":[)"
      R"({"name":"a.go","path":"src/a.go","type":"file"},)"
      R"({"name":"big","path":"src/big","type":"dir","truncated":true,"error_code":"too_many",)"
      R"("error":"too many entries"}],"listed":true},)"
      R"({"name":".git","path":".git","type":"dir","ignored":true}],"ignored_unknown":true})";
  FSListResponse r;
  ASSERT_TRUE(RoundTrips(text, &r));
  ASSERT_TRUE(r.entries.has_value());
  ASSERT_EQ(r.entries->size(), 2u);
  EXPECT_EQ((*r.entries)[0].children.size(), 2u);
  EXPECT_EQ((*r.entries)[0].children[1].error_code, "too_many");

  // Entries never set are null; set but empty, an empty list.
  FSListResponse none;
  EXPECT_EQ(base::Encode(none).value(), R"({"ok":false,"entries":null})");
  // emplace() sets the optional to an empty vector, which is what turns null into [].
  none.entries.emplace();
  EXPECT_EQ(base::Encode(none).value(), R"({"ok":false,"entries":[]})");
}

TEST(FSSearchResponseTest, Bytes) {
  FSSearchResponse r;
  r.result.ok = true;
  // FileMatch is filled by position as name, path, type, so reordering its members would swap
  // these values.
  r.results = std::vector<FileMatch>{{"a.go", "src/a.go", "file"}};
  EXPECT_EQ(base::Encode(r).value(),
            R"({"ok":true,"results":[{"name":"a.go","path":"src/a.go","type":"file"}]})");
}

}  // namespace
}  // namespace kelvara::runnerproto
