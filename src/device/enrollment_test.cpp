#include "device/enrollment.h"

#include <gtest/gtest.h>

#include "platform/test_util.h"

namespace kelvara::device {
namespace {

using platform::DefaultFileSystem;
using platform::TempFolder;

TEST(EnrollmentTest, MissingFileIsNotEnrolled) {
  TempFolder tmp;
  base::Result<std::optional<Enrollment>> e = LoadEnrollment(tmp / "nothing-here");
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  EXPECT_FALSE(e->has_value());
}

TEST(EnrollmentTest, SavedAsIndentedJSONAndReadBack) {
  TempFolder tmp;
  const Enrollment e{"https://kelvara.example", "dev-1", "Ana's <laptop>", "acme"};
  ASSERT_TRUE(SaveEnrollment(tmp / "kelvara", e));
  EXPECT_EQ(*DefaultFileSystem().ReadFile(tmp / "kelvara/device.json"), R"({
  "server": "https://kelvara.example",
  "device_id": "dev-1",
  "device_name": "Ana's \u003claptop\u003e",
  "account_name": "acme"
}
)");
  EXPECT_EQ(DefaultFileSystem().Stat(tmp / "kelvara/device.json")->Perm(), 0600u);
  base::Result<std::optional<Enrollment>> back = LoadEnrollment(tmp / "kelvara");
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, e);
}

TEST(EnrollmentTest, WhatIsNotAnEnrollment) {
  const std::string cases[] = {
      "not json", R"({"device_id":"d"})", R"({"server":"s"})", R"({"server":"s","device_id":""})",
      R"(["s"])", R"({"server":1,"device_id":"d"})",
  };
  for (const std::string& content : cases) {
    TempFolder tmp;
    ASSERT_TRUE(DefaultFileSystem().WriteFile(tmp / "device.json", content, 0600));
    base::Result<std::optional<Enrollment>> e = LoadEnrollment(tmp.path());
    ASSERT_FALSE(e.has_value()) << content;
    EXPECT_EQ(e.error().Text(), tmp / "device.json" + " is not an enrollment; run kelvara login again");
  }
  TempFolder tmp;
  ASSERT_TRUE(DefaultFileSystem().WriteFile(tmp / "device.json", R"({"SERVER":"s","device_id":"d","extra":1})", 0600));
  base::Result<std::optional<Enrollment>> e = LoadEnrollment(tmp.path());
  ASSERT_TRUE(e.has_value() && e->has_value()) << "keys match as Go's do";
  EXPECT_EQ((*e)->server, "s");
}

TEST(EnrollmentTest, ReadAndSaveFailures) {
  TempFolder tmp;
  ASSERT_TRUE(DefaultFileSystem().Mkdir(tmp / "device.json", 0700));
  base::Result<std::optional<Enrollment>> e = LoadEnrollment(tmp.path());
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text().rfind("read this machine's enrollment: ", 0), 0u) << e.error().Text();

  ASSERT_TRUE(DefaultFileSystem().WriteFile(tmp / "file", "", 0600));
  base::Status st = SaveEnrollment(tmp / "file/sub", Enrollment{"s", "d", "", ""});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text().rfind("save this machine's enrollment: mkdir ", 0), 0u) << st.error().Text();
}

TEST(IndentJSONTest, AsGoIndents) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":1})", "{\n  \"a\": 1\n}"},
      {R"({"a":[],"b":{},"c":[1,{"d":"x,:{}[]\"y"}]})",
       "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": \"x,:{}[]\\\"y\"\n    }\n  ]\n}"},
      {"[]", "[]"},
      {R"("s")", R"("s")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(IndentJSON(in, "  "), want) << in;
}

}  // namespace
}  // namespace kelvara::device
