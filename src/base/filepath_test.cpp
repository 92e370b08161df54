/*
 * Compares the lexical path functions with tables of inputs and expected results, without needing
 * any of the paths to exist. Clean, Join, Rel and IsLocal have a test each, while the simpler
 * splitting functions share one. Failure messages print the input, which identifies the row in a
 * table.
 */
#include "base/filepath.h"

#include <string>

#include <gtest/gtest.h>

namespace kelvara::base::filepath {
namespace {

struct PathCase {
  std::string in;
  std::string want;
};

// The longest row shows both uses of "..": "abc/def/../../../ghi/jkl/../../../mno" shrinks to
// nothing, gains a "..", grows to "../ghi/jkl", shrinks back to ".." and then gains a second one,
// giving "../../mno".
TEST(FilepathTest, Clean) {
  // Go's own table for Unix.
  const PathCase cases[] = {
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"", "."},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"a/b/c/", "a/b/c"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/../def", "def"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"a/../b:/../../c", "../c"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {".../a", ".../a"},
      {"a/..b", "a/..b"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    // Rel relies on this stable form when it compares two cleaned paths element by element.
    EXPECT_EQ(Clean(c.want), c.want) << c.want;  // idempotent
  }
}

TEST(FilepathTest, Join) {
  // Braced lists select the initializer_list overload, here and in the lines below.
  EXPECT_EQ(Join({}), "");
  EXPECT_EQ(Join({""}), "");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"a"}), "a");
  EXPECT_EQ(Join({"a", "b"}), "a/b");
  EXPECT_EQ(Join({"a", ""}), "a");
  // The empty first element must not leave a leading slash that makes the result absolute.
  EXPECT_EQ(Join({"", "b"}), "b");
  EXPECT_EQ(Join({"/", "a"}), "/a");
  // The pieces form "//", which cleans to the root.
  EXPECT_EQ(Join({"/", ""}), "/");
  EXPECT_EQ(Join({"a/", "b"}), "a/b");
  EXPECT_EQ(Join({"a/", ""}), "a");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"a", "", "b"}), "a/b");
  EXPECT_EQ(Join({"", "/a"}), "/a");
  // Cleaning runs over the joined text, so ".." in a later element can climb past the first:
  // "root/../../etc" becomes "../etc".
  EXPECT_EQ(Join({"root", "../../etc"}), "../etc");
  // Naming the vector type reaches the other overload. The slashes around "y" merge with the
  // separators.
  EXPECT_EQ(Join(std::vector<std::string>{"x", "/y/", "z"}), "x/y/z");
}

TEST(FilepathTest, BaseDirExtSplit) {
  // Base does not clean: the last element of "/." is "." itself, while Dir below gives "/" for the
  // same input.
  const PathCase bases[] = {
      {"", "."},          {".", "."},       {"/.", "."},  {"/", "/"},
      {"////", "/"},      {"x/", "x"},      {"abc", "abc"},
      {"abc/def", "def"}, {"a/b/.x", ".x"}, {"a/b/c.", "c."},
      {"a/b/c.x", "c.x"},
  };
  for (const PathCase& c : bases) EXPECT_EQ(Base(c.in), c.want) << c.in;

  // A trailing slash ends the directory part, so "x/" gives "x", whereas "abc" has no slash and
  // gives ".".
  const PathCase dirs[] = {
      {"", "."},        {".", "."},         {"/.", "/"},   {"/", "/"},
      {"////", "/"},    {"/foo", "/"},      {"x/", "x"},   {"abc", "."},
      {"abc/def", "abc"}, {"a/b/.x", "a/b"}, {"a/b/c.", "a/b"},
      {"a/b/c.x", "a/b"},
  };
  for (const PathCase& c : dirs) EXPECT_EQ(Dir(c.in), c.want) << c.in;

  // The search stops at the last slash, so the dot in "a.dir/b" does not count; a final dot alone
  // is returned as ".".
  const PathCase exts[] = {
      {"path.go", ".go"}, {"path.pb.go", ".go"}, {"a.dir/b", ""},
      {"a.dir/b.go", ".go"}, {"a.dir/", ""}, {"a.", "."}, {"", ""},
  };
  for (const PathCase& c : exts) EXPECT_EQ(Ext(c.in), c.want) << c.in;

  EXPECT_EQ(Split("a/b"), std::make_pair(std::string("a/"), std::string("b")));
  // Split keeps the text unchanged, trailing slash included, so the two parts still add up to the
  // input.
  EXPECT_EQ(Split("a/b/"), std::make_pair(std::string("a/b/"), std::string("")));
  EXPECT_EQ(Split("a"), std::make_pair(std::string(""), std::string("a")));
  EXPECT_EQ(Split("/"), std::make_pair(std::string("/"), std::string("")));

  EXPECT_TRUE(IsAbs("/"));
  EXPECT_TRUE(IsAbs("/usr/bin/gcc"));
  EXPECT_FALSE(IsAbs(""));
  EXPECT_FALSE(IsAbs(".."));
  EXPECT_FALSE(IsAbs("../a"));
}

// Paths are cleaned before they are compared, so "/../../a/b" counts as "/a/b". From "." even ".."
// can be reached, but from ".." the way back to "." would need a directory name that the text
// lacks.
TEST(FilepathTest, Rel) {
  struct Case {
    std::string base;
    std::string target;
    std::string want;  // "err" for failure
  };
  // Go's own table for Unix.
  const Case cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."},
      {"a/b/c/d/", "a/b", "../.."},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/a/b/.", "/a/b", "."},
      {"/a/b", "/a/b/.", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/ab/cd", "/ab/c", "../c"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b", "/a/b/../c", "../c"},
      {"/a/b/../c", "/a/b", "../b"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/a/b/c/d", "/a/b", "../.."},
      {"/a/b/c/d", "/a/b/", "../.."},
      {"/a/b/c/d/", "/a/b", "../.."},
      {"/a/b/c/d/", "/a/b/", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      // can't do purely lexically
      {"..", ".", "err"},
      {"..", "a", "err"},
      {"../..", "..", "err"},
      {"a", "/a", "err"},
      {"/a", "a", "err"},
  };
  for (const Case& c : cases) {
    auto got = Rel(c.base, c.target);
    if (c.want == "err") {
      ASSERT_FALSE(got.has_value()) << c.base << " " << c.target;
      // The message quotes both paths as they were passed in, not in their cleaned form.
      EXPECT_EQ(got.error().Text(),
                "Rel: can't make " + c.target + " relative to " + c.base);
    } else {
      // Stops the test before *got is read from a Result that holds an error.
      ASSERT_TRUE(got.has_value()) << c.base << " " << c.target;
      EXPECT_EQ(*got, c.want) << c.base << " " << c.target;
    }
  }
}

TEST(FilepathTest, IsLocal) {
  struct Case {
    std::string path;
    bool local;
  };
  // "/a/../.." is refused for being absolute, before any cleaning. "a/../b:/../../c" cleans to
  // "../c" and so escapes, while "..a" and "..b" are ordinary names that merely begin with dots.
  const Case cases[] = {
      {"", false},      {".", true},         {"..", false},
      {"../a", false},  {"/", false},        {"/a", false},
      {"/a/../..", false}, {"a", true},      {"a/../a", true},
      {"a/", true},     {"a/.", true},       {"a/./b/./c", true},
      {"a/../b:/../../c", false}, {"a/../..", false},
      {"..a", true},    {"a/..b", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocal(c.path), c.local) << c.path;
}

}  // namespace
}  // namespace kelvara::base::filepath
