/*
 * Runs read_file, write_file and edit_file through their handlers on real files in a temporary
 * workspace. Calls pass JSON arguments and compare the returned text, where a failure starts with
 * "error: "; tests that change files then read them back from disk. The cases cover line ranges
 * and size limits, paths and links that lead out of the workspace, edits that must leave a file
 * untouched, and parallel edits of one file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "mcp/tools/handlers.h"
#include "mcp/tools/test_workspace.h"

namespace kelvara::tools {
namespace {

TEST(ReadFileTest, WholeFileAndLineRanges) {
  TestWorkspace ws;
  ws.Write("four.txt", "a\nb\nc\nd\n");
  ws.Write("crlf.txt", "one\r\ntwo\r\nthree");
  auto read = ReadFileHandler(ws.validator());
  // An absolute path is accepted when it lies inside the workspace, while /etc/passwd gets the
  // same refusal as "../". An empty path and a missing one give the same error.
  struct Case {
    std::string args, want;
  } cases[] = {
      {R"({"path":"four.txt","start_line":2,"end_line":3})", "b\nc"},
      {R"({"path":"four.txt"})", "a\nb\nc\nd\n"},
      {R"({"path":"four.txt","start_line":0,"end_line":0})", "a\nb\nc\nd\n"},
      {R"({"path":"four.txt","start_line":5})", ""},
      {R"({"path":"four.txt","start_line":3,"end_line":2})", ""},
      {R"({"path":"four.txt","end_line":2})", "a\nb"},
      {R"({"path":"four.txt","start_line":-4,"end_line":1})", "a"},
      {R"({"path":"crlf.txt","start_line":1})", "one\ntwo\nthree"},
      {R"({"path":")" + ws.Path("four.txt") + R"(","start_line":4})", "d"},
      {R"({"path":""})", "error: path is required"},
      {"{}", "error: path is required"},
      {R"({"path":"../outside.txt"})", "error: path traversal not allowed"},
      {R"({"path":"/etc/passwd"})", "error: path traversal not allowed"},
      {R"({"path":"."})", "error: path is not a file"},
      {R"({"path":"missing.txt"})", "error: file not found"},
      {R"({"path":5})",
       "error: invalid input: json: cannot unmarshal number into Go struct field "
       "ReadFileInput.path of type string"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(read, c.args), c.want) << c.args;
}

TEST(ReadFileTest, SizeLimitAppliesToRangesToo) {
  TestWorkspace ws;
  // Exactly 10 MiB has to pass, and the next file, one byte larger, has to fail.
  ws.Write("limit.bin", std::string(10 * 1024 * 1024, 'x'));
  ws.Write("over.bin", std::string(10 * 1024 * 1024 + 1, 'x'));
  auto read = ReadFileHandler(ws.validator());
  EXPECT_EQ(Call(read, R"({"path":"limit.bin"})").size(), 10u * 1024 * 1024);
  EXPECT_EQ(Call(read, R"({"path":"over.bin"})"), "error: file exceeds size limit");
  // The size is checked before any line is read, so asking for a small range does not get round
  // the limit.
  EXPECT_EQ(Call(read, R"({"path":"over.bin","start_line":1,"end_line":1})"),
            "error: file exceeds size limit");
}

TEST(ReadFileTest, LineLongerThanTheReaderHoldsFails) {
  TestWorkspace ws;
  // The second line is one byte longer than 64 KiB. In edge.txt the first line is exactly 64 KiB,
  // and its "\r\n" does not count against the limit.
  ws.Write("long.txt", "short\n" + std::string(64 * 1024 + 1, 'y') + "\n");
  ws.Write("edge.txt", std::string(64 * 1024, 'z') + "\r\nnext");
  auto read = ReadFileHandler(ws.validator());
  // Succeeds because reading stops at end_line, before the long line is reached.
  EXPECT_EQ(Call(read, R"({"path":"long.txt","start_line":1,"end_line":1})"), "short");
  EXPECT_EQ(Call(read, R"({"path":"long.txt","start_line":1})"), "error: line too long");
  EXPECT_EQ(Call(read, R"({"path":"edge.txt","start_line":2})"), "next");
}

TEST(ReadFileTest, DoneContextFailsBeforeReading) {
  TestWorkspace ws;
  ws.Write("a.txt", "a");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call although the file is readable, so the error can only come from the
  // context.
  cancel();
  EXPECT_EQ(Call(ReadFileHandler(ws.validator()), R"({"path":"a.txt"})", ctx),
            "error: context canceled");
}

// The attachment store lies beside the workspace, not in it. A validator that knows the store and
// the chat lets read_file open a file delivered to that chat, given by its absolute path.
TEST(ReadFileTest, ReadsAFileDeliveredToTheChatOutsideTheWorkspace) {
  TestWorkspace ws;
  const std::string store = ws.outside() + "/attachments";
  ASSERT_TRUE(platform::DefaultFileSystem().MkdirAll(store + "/chat-1/turn-1", 0700));
  ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(store + "/chat-1/turn-1/001-notes.txt",
                                                      "delivered", 0600));
  // Outside the workspace and also outside the store, to show that the exception does not extend
  // to neighbouring files.
  ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(ws.outside() + "/loose.txt", "loose", 0600));
  // A separate validator on the same root, so ws.validator() stays without attachments for the
  // last check.
  auto validator = std::make_shared<PathValidator>(ws.root());
  validator->attached_files = {turnattachments::Store{store}, "chat-1"};
  auto read = ReadFileHandler(validator);
  EXPECT_EQ(Call(read, R"({"path":")" + store + R"(/chat-1/turn-1/001-notes.txt"})"), "delivered");
  EXPECT_EQ(Call(read, R"({"path":")" + ws.outside() + R"(/loose.txt"})"),
            "error: path traversal not allowed");
  // Without the chat's attachments the same file is outside the workspace.
  EXPECT_EQ(Call(ReadFileHandler(ws.validator()),
                 R"({"path":")" + store + R"(/chat-1/turn-1/001-notes.txt"})"),
            "error: path traversal not allowed");
}

TEST(WriteFileTest, CreatesReplacesAndNamesThePathRelative) {
  TestWorkspace ws;
  auto write = WriteFileHandler(ws.validator());
  // Matched by pattern because the message contains the workspace's absolute path. The read that
  // follows shows that the failed call created nothing.
  EXPECT_THAT(Call(write, R"({"path":"new/dir/f.txt","content":"x"})"),
              ::testing::MatchesRegex("error: .*new/dir: no such file or directory"));
  EXPECT_EQ(ws.Read("new/dir/f.txt"), "<missing>");
  EXPECT_EQ(Call(write, R"({"path":"new/dir/f.txt","content":"h\u00e9","create_directories":true})"),
            "Successfully wrote 3 bytes to new/dir/f.txt");
  EXPECT_EQ(ws.Read("new/dir/f.txt"), "h\xc3\xa9");
  // An absolute path is reported relative to the workspace, and empty content is a valid write
  // that empties the file.
  EXPECT_EQ(Call(write, R"({"path":")" + ws.Path("new/dir/f.txt") + R"(","content":""})"),
            "Successfully wrote 0 bytes to new/dir/f.txt");
  EXPECT_EQ(ws.Read("new/dir/f.txt"), "");
  EXPECT_EQ(Call(write, R"({"content":"x"})"), "error: path is required");
  EXPECT_EQ(Call(write, R"({"path":"../escape.txt","content":"x"})"),
            "error: path traversal not allowed");
}

TEST(FileToolsTest, LinksLeavingTheWorkspaceAreRefused) {
  TestWorkspace ws;
  ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(ws.outside() + "/secret", "SECRET", 0600));
  // Two links lead outside, one to a file and one to a directory. The third, in_link, stays inside
  // and must keep working, so links as such are not refused.
  ASSERT_TRUE(platform::DefaultFileSystem().Symlink(ws.outside() + "/secret", ws.Path("out")));
  ASSERT_TRUE(platform::DefaultFileSystem().Symlink(ws.outside(), ws.Path("out_dir")));
  ws.Write("in.txt", "IN");
  ASSERT_TRUE(platform::DefaultFileSystem().Symlink("in.txt", ws.Path("in_link")));
  EXPECT_EQ(Call(ReadFileHandler(ws.validator()), R"({"path":"out"})"),
            "error: path traversal not allowed");
  EXPECT_EQ(Call(ReadFileHandler(ws.validator()), R"({"path":"in_link"})"), "IN");
  // The file "new" does not exist, so the refusal has to come from resolving its parent directory.
  EXPECT_EQ(Call(WriteFileHandler(ws.validator()), R"({"path":"out_dir/new","content":"x"})"),
            "error: path traversal not allowed");
  EXPECT_EQ(Call(EditFileHandler(ws.validator()),
                 R"({"path":"out","edits":[{"old_text":"SECRET","new_text":"x"}]})"),
            "error: path traversal not allowed");
  // Reads the target directly, to show that the refused edit did not change it through the link.
  EXPECT_EQ(*platform::DefaultFileSystem().ReadFile(ws.outside() + "/secret"), "SECRET");
}

TEST(WriteFileTest, KeepsThePermissionOfAnExistingFile) {
  TestWorkspace ws;
  ws.Write("run.sh", "old");
  // 0755 differs from the 0644 that WriteFile passes, so the final check can tell a kept mode from
  // a newly set one.
  ASSERT_TRUE(platform::DefaultFileSystem().Chmod(ws.Path("run.sh"), 0755));
  auto write = WriteFileHandler(ws.validator());
  ASSERT_EQ(Call(write, R"({"path":"run.sh","content":"new"})"),
            "Successfully wrote 3 bytes to run.sh");
  auto info = platform::DefaultFileSystem().Stat(ws.Path("run.sh"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Perm(), 0755u);
}

// Each case fails at a different check, and the file is compared after every one. The case with
// "bc" and "zz" matters most: its first edit is valid, yet it must not be applied when the second
// fails. "aa" counts as repeated because it matches "aaa" at 0 and at 1, and two edits of the same
// "bc" are reported as overlapping.
TEST(EditFileTest, RefusalsLeaveTheFileUnchanged) {
  TestWorkspace ws;
  ws.Write("f.txt", "aaa bc def");
  auto edit = EditFileHandler(ws.validator());
  struct Case {
    std::string edits, want;
  } cases[] = {
      {R"([])", "error: at least one edit is required"},
      {R"([{"old_text":"","new_text":"x"}])", "error: edits[0].old_text is required"},
      {R"([{"old_text":"bc","new_text":"x"},{"old_text":"zz","new_text":"y"}])",
       "error: edits[1].old_text not found"},
      {R"([{"old_text":"aa","new_text":"x"}])",
       "error: edits[0].old_text appears more than once; provide a larger unique exact match"},
      {R"([{"old_text":"bc","new_text":"bc"}])", "error: edits did not change ./f.txt"},
      {R"([{"old_text":"aaa b","new_text":"x"},{"old_text":"bc","new_text":"y"}])",
       "error: edits overlap; merge nearby changes into one exact replacement"},
      {R"([{"old_text":"bc","new_text":"x"},{"old_text":"bc","new_text":"y"}])",
       "error: edits overlap; merge nearby changes into one exact replacement"},
  };
  for (const Case& c : cases) {
    // The path is given as "./f.txt" to show that the "did not change" message repeats it
    // unaltered.
    EXPECT_EQ(Call(edit, R"({"path":"./f.txt","edits":)" + c.edits + "}"), c.want) << c.edits;
    EXPECT_EQ(ws.Read("f.txt"), "aaa bc def");
  }
  EXPECT_EQ(Call(edit, R"({"edits":[{"old_text":"a","new_text":"b"}]})"), "error: path is required");
  EXPECT_EQ(Call(edit, R"({"path":"missing.txt","edits":[{"old_text":"a","new_text":"b"}]})"),
            "error: file not found");
}

TEST(EditFileTest, AppliesEditsAndShowsThemInFileOrder) {
  TestWorkspace ws;
  ws.Write("notes.txt", "a\nb");
  auto edit = EditFileHandler(ws.validator());
  // The \n sits in a raw string, so JSON decodes it and old_text spans two lines. The diff lists
  // each of them with its own "-".
  EXPECT_EQ(Call(edit, R"({"path":"notes.txt","edits":[{"old_text":"a\nb","new_text":"c"}]})"),
            "Successfully applied 1 edit(s) to notes.txt\n\nDiff:\n"
            "--- notes.txt\n+++ notes.txt\n-a\n-b\n+c");
  EXPECT_EQ(ws.Read("notes.txt"), "c");

  ws.Write("src/m.go", "one two three\n");
  // Given in reverse order, touching ranges; the diff lists them by offset.
  EXPECT_EQ(Call(edit, R"({"path":"src/m.go","edits":[)"
                       R"({"old_text":"two three\n","new_text":"2\n\n3\n"},)"
                       R"({"old_text":"one ","new_text":""}]})"),
            "Successfully applied 2 edit(s) to src/m.go\n\nDiff:\n"
            "--- src/m.go\n+++ src/m.go\n-one \n+\n-two three\n+2\n+\n+3");
  // Both replacements land correctly although the first one given lies later in the file and the
  // other shortens the text before it.
  EXPECT_EQ(ws.Read("src/m.go"), "2\n\n3\n");
}

// Sixteen tasks each change a different line of the same file. Every call reads and rewrites the
// whole file, so without the per-file queue one task could overwrite another's change.
TEST(EditFileTest, ConcurrentEditsOfOneFileBothApply) {
  TestWorkspace ws;
  std::string content;
  constexpr int kEdits = 16;
  // The semicolon keeps each old_text unique: "line1" alone would also match in "line10" to
  // "line15" and be refused as repeated.
  for (int i = 0; i < kEdits; ++i) content += "line" + std::to_string(i) + ";\n";
  ws.Write("shared.txt", content);
  auto edit = EditFileHandler(ws.validator());
  // Sized in advance, so each task writes only its own element and the vector never reallocates
  // while they run.
  std::vector<std::string> results(kEdits);
  {
    base::TaskGroup group;
    for (int i = 0; i < kEdits; ++i) {
      // Takes i by value because the loop goes on changing it while tasks run.
      group.Go([&, i] {
        std::string old_text = "line" + std::to_string(i) + ";";
        results[i] = Call(edit, R"({"path":"shared.txt","edits":[{"old_text":")" + old_text +
                                    R"(","new_text":"done)" + std::to_string(i) + R"(;"}]})");
      });
    }
    group.Wait();
  }
  std::string want;
  for (int i = 0; i < kEdits; ++i) {
    EXPECT_TRUE(results[i].starts_with("Successfully applied 1 edit(s)")) << results[i];
    want += "done" + std::to_string(i) + ";\n";
  }
  // A lost update would show up here as a line still reading "lineN;", even if every call had
  // reported success.
  EXPECT_EQ(ws.Read("shared.txt"), want);
  // The queue's entry for the file has to be gone once the last edit finishes, or the table would
  // grow with each file touched.
  EXPECT_EQ(FileMutationQueueSizeForTesting(), 0u);
}

}  // namespace
}  // namespace kelvara::tools
