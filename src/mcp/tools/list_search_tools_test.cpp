/*
 * Runs the folder-listing and text-search handlers on real files in a temporary workspace and
 * compares the text they return. Each test lays out its files, builds a handler on the workspace's
 * validator and passes JSON arguments through Call, which turns a failure into text starting
 * "error: ". Exact comparison pins order, separators and error wording together.
 */
#include <gtest/gtest.h>

#include <string>

#include "mcp/tools/handlers.h"
#include "mcp/tools/test_workspace.h"

namespace kelvara::tools {
namespace {

TEST(ListFilesTest, ListsOneFolderOrTheTree) {
  TestWorkspace ws;
  ws.Write("a.txt", "a");
  ws.Write("src/main.go", "package main");
  ws.Write("src/util/x.go", "package util");
  ws.Write("src/util/notes.md", "n");
  auto list = ListFilesHandler(ws.validator());
  // Entries are joined by newlines with none at the end. Folders show up with a trailing slash in
  // a flat listing but not in a recursive one, and paths stay relative to the workspace even when
  // a subfolder is listed.
  struct Case {
    std::string args, want;
  } cases[] = {
      {"{}", "a.txt\nsrc/"},
      {R"({"path":"src"})", "src/main.go\nsrc/util/"},
      {R"({"pattern":"*.txt"})", "a.txt"},
      {R"({"recursive":true})", "a.txt\nsrc/main.go\nsrc/util/notes.md\nsrc/util/x.go"},
      {R"({"recursive":true,"pattern":"*.go"})", "src/main.go\nsrc/util/x.go"},
      {R"({"path":"src/util","recursive":true})", "src/util/notes.md\nsrc/util/x.go"},
      {R"({"pattern":"*.none"})", "(no files found)"},
      {R"({"pattern":"["})", "error: invalid glob pattern"},
      {R"({"path":"a.txt"})", "error: path is not a directory"},
      {R"({"path":"nope"})", "error: file not found"},
      {R"({"path":"../"})", "error: path traversal not allowed"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(list, c.args), c.want) << c.args;
}

TEST(ListFilesTest, StopsAtAThousandEntries) {
  TestWorkspace ws;
  for (int i = 0; i < 1500; ++i) {
    char name[32];
    // Zero padding makes name order equal number order, so the first thousand names are f0000 to
    // f0999.
    std::snprintf(name, sizeof name, "many/f%04d", i);
    ws.Write(name, "");
  }
  auto list = ListFilesHandler(ws.validator());
  std::string flat = Call(list, R"({"path":"many"})");
  // The flat listing is cut without notice at 1000 entries, joined by 999 newlines; the recursive
  // call on the same folder fails instead.
  EXPECT_EQ(std::count(flat.begin(), flat.end(), '\n'), 999);
  EXPECT_TRUE(flat.starts_with("many/f0000\n"));
  EXPECT_TRUE(flat.ends_with("\nmany/f0999"));
  EXPECT_EQ(Call(list, R"({"path":"many","recursive":true})"),
            "error: result limit exceeded (1000 files)");
}

TEST(SearchFilesTest, MatchesLinesInWalkOrder) {
  TestWorkspace ws;
  ws.Write("a.go", "func A() {}\nvar x = 1\nfunc B() {}\n");
  ws.Write("b/c.txt", "func in text\n");
  // This line has 305 characters. The z{300} case needs the whole line to match, yet its output
  // keeps 200, "func " and 195 z's, before the "...".
  ws.Write("b/long.go", "func " + std::string(300, 'z') + "\n");
  auto search = SearchFilesHandler(ws.validator());
  struct Case {
    std::string args, want;
  } cases[] = {
      {R"({"pattern":"^func [AB]"})", "a.go:1: func A() {}\na.go:3: func B() {}\n"},
      {R"({"pattern":"func","file_pattern":"*.txt"})", "b/c.txt:1: func in text\n"},
      {R"({"pattern":"z{300}"})", "b/long.go:1: func " + std::string(195, 'z') + "...\n"},
      {R"({"pattern":"func","max_results":2})",
       "a.go:1: func A() {}\na.go:3: func B() {}\n\n(showing first 2 matches)"},
      {R"({"pattern":"nothing here"})", "No matches found"},
      {R"({"pattern":""})", "error: pattern is required"},
      {R"({"pattern":"("})", "error: invalid regex pattern"},
      {R"({"pattern":"x","file_pattern":"[a-"})", "error: invalid glob pattern"},
      {R"({"pattern":"x","path":"a.go"})", "error: path is not a directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(search, c.args), c.want) << c.args;
}

TEST(SearchFilesTest, LimitDefaultsAndCaps) {
  TestWorkspace ws;
  std::string many;
  // 1200 hits exceed even the cap of 1000, so each case below is cut short and prints the notice.
  for (int i = 0; i < 1200; ++i) many += "hit\n";
  ws.Write("many.txt", many);
  auto search = SearchFilesHandler(ws.validator());
  for (auto [max, want] : {std::pair{0, 100}, {-3, 100}, {5000, 1000}, {7, 7}}) {
    std::string text =
        Call(search, R"({"pattern":"hit","max_results":)" + std::to_string(max) + "}");
    EXPECT_TRUE(text.ends_with("\n\n(showing first " + std::to_string(want) + " matches)"))
        << max << ": " << text.substr(text.size() - 40);
    // Each match ends in a newline and the blank line before the notice adds one more: 7 matches
    // give 8.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), want + 1) << max;
  }
}

TEST(SearchFilesTest, AFileThatFailsContributesNothing) {
  TestWorkspace ws;
  // The 71680-byte middle line makes a.txt fail. "hit early" stands before it, so matches already
  // found must be dropped too, while the search goes on to b.txt.
  ws.Write("a.txt", "hit early\n" + std::string(70 * 1024, 'x') + "\nhit late\n");
  ws.Write("b.txt", "hit b\n");
  EXPECT_EQ(Call(SearchFilesHandler(ws.validator()), R"({"pattern":"hit"})"), "b.txt:1: hit b\n");
}

}  // namespace
}  // namespace kelvara::tools
