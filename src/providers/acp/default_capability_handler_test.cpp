/*
 * Runs the capability handler's file and permission requests against a real work folder, and after
 * most calls compares the last audit record with the result. The file tests cover confinement,
 * trusted paths, reading by lines, the size limit, an ended context and writing. The permission
 * test swaps the callback between requests to steer the decision. Terminal requests are not
 * exercised here.
 */
#include "providers/acp/default_capability_handler.h"

#include <gtest/gtest.h>

#include "providers/acp/capability_test_util.h"
#include "resources/workspacefs/scoped_fs.h"

namespace kelvara::acp {
namespace {

using base::Context;

// Leaving out both line and limit asks for a whole-file read; giving either one switches to
// reading by lines.
base::Result<std::string> Read(HandlerFixture& f, const std::string& path,
                               std::optional<int64_t> line = std::nullopt,
                               std::optional<int64_t> limit = std::nullopt) {
  return f.handler.HandleReadFile(Context::Background(), "s", path, line, limit);
}

TEST(CapabilityFiles, ConfinementRefusesEscapesAndNonFiles) {
  HandlerFixture f;
  f.Put("inside.txt", "in");
  platform::TempFolder outside;
  ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(outside / "secret", "S", 0644));
  // The link itself lies inside the work folder and only its target is outside, so a check of the
  // path text alone would let it pass.
  ASSERT_TRUE(platform::DefaultFileSystem().Symlink(outside / "secret", f.work + "/link_out"));
  ASSERT_TRUE(platform::DefaultFileSystem().Mkdir(f.work + "/folder", 0755));
  ASSERT_TRUE(platform::MakeFifo(f.work + "/fifo"));

  struct Case {
    std::string path;
    std::string want_error_prefix;  // empty: read succeeds
    std::string audit;
  };
  // The first two rows name the same file by a relative and an absolute path. A folder or a pipe
  // inside the work folder is an "error", not "denied", because no border was crossed.
  const Case cases[] = {
      {"inside.txt", "", "success"},
      {f.work + "/inside.txt", "", "success"},
      {"../x", "path escapes work directory: workspace path is outside root", "denied"},
      {"link_out", "path escapes work directory: ", "denied"},
      {"folder", "open file: path is not a regular file", "error"},
      {"fifo", "open file: path is not a regular file", "error"},  // must not hang
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = Read(f, c.path);
    if (c.want_error_prefix.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, "in");
    } else {
      ASSERT_FALSE(got);
      // Only the start of the text is compared; what follows comes from the underlying error.
      EXPECT_EQ(got.error().Text().substr(0, c.want_error_prefix.size()), c.want_error_prefix)
          << got.error().Text();
    }
    ASSERT_FALSE(f.sink->Records().empty());
    EXPECT_EQ(f.sink->Records().back().status, c.audit);
  }
  // Denied escapes keep the view's error for callers that test identity.
  auto escaped = Read(f, "link_out");
  ASSERT_FALSE(escaped);
  EXPECT_TRUE(base::Is(escaped.error(), workspacefs::ErrPathOutsideRoot()));
}

// Trusting all paths lifts the confinement but not the demand for a regular file: the pipe is
// refused with the same text as in the confined case.
TEST(CapabilityFiles, TrustAllPathsReadsOutsideButNotPipes) {
  HandlerFixture f(/*trust_all=*/true);
  platform::TempFolder outside;
  ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(outside / "secret", "S", 0644));
  ASSERT_TRUE(platform::MakeFifo(f.work + "/fifo"));
  auto got = Read(f, outside / "secret");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "S");
  auto pipe = Read(f, "fifo");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().Text(), "open file: path is not a regular file");
}

TEST(CapabilityFiles, LineReading) {
  HandlerFixture f;
  f.Put("crlf.txt", "one\r\ntwo\r\nthree\r\n");
  f.Put("plain.txt", "a\nb\nc\nd");
  // The two lengths sit on either side of the limit: 65535 bytes is the longest line accepted,
  // 65536 the shortest refused.
  std::string long_line(65536, 'x');
  std::string fits(65535, 'y');
  f.Put("long_third.txt", "1\n2\n" + long_line + "\n4\n");
  f.Put("long_fifth.txt", "1\n2\n3\n4\n" + long_line + "\n");
  // Two lines of the greatest length show that the count starts anew for each line. The last one
  // has no line feed and must still be returned.
  f.Put("fits.txt", fits + "\n" + fits);

  struct Case {
    std::string file;
    std::optional<int64_t> line, limit;
    std::string want;  // "ERR" prefix: the error text that follows
  };
  const Case cases[] = {
      {"crlf.txt", std::nullopt, std::nullopt, "one\r\ntwo\r\nthree\r\n"},  // byte for byte
      {"crlf.txt", 1, std::nullopt, "one\ntwo\nthree"},
      {"plain.txt", 2, 2, "b\nc"},
      {"plain.txt", std::nullopt, 0, "a\nb\nc\nd"},  // limit 0: everything
      {"plain.txt", 3, -1, "c\nd"},
      {"plain.txt", 0, 1, "a"},
      {"plain.txt", 9, std::nullopt, ""},  // beyond the end
      {"fits.txt", 1, std::nullopt, fits + "\n" + fits},
      {"long_third.txt", 1, 2, "ERRscan file: "},  // the line after the last taken is read
      {"long_third.txt", 1, 1, "1"},               // ... but not the one after that
      {"long_fifth.txt", 1, 3, "1\n2\n3"},
      {"long_fifth.txt", 2, std::nullopt, "ERRscan file: "},
  };
  for (const Case& c : cases) {
    // The -99 marks an absent value in the trace, as no row uses it as a real one.
    SCOPED_TRACE(c.file + " line " + std::to_string(c.line.value_or(-99)) + " limit " +
                 std::to_string(c.limit.value_or(-99)));
    auto got = Read(f, c.file, c.line, c.limit);
    // The three letters "ERR" are cut off, and the rest must begin the error text.
    if (c.want.starts_with("ERR")) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Text().starts_with(c.want.substr(3))) << got.error().Text();
      EXPECT_EQ(f.sink->Records().back().status, "error");
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(CapabilityFiles, WholeReadIsBounded) {
  HandlerFixture f;
  // One file of exactly the limit and one a byte longer pin the comparison: the limit itself is
  // still allowed.
  f.Put("at_bound", std::string(kMaxWholeFileReadBytes, 'a'));
  f.Put("over_bound", std::string(kMaxWholeFileReadBytes + 1, 'a'));
  auto at = Read(f, "at_bound");
  ASSERT_TRUE(at) << at.error().Text();
  EXPECT_EQ(at->size(), static_cast<std::size_t>(kMaxWholeFileReadBytes));
  auto over = Read(f, "over_bound");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Text().starts_with("read file: ")) << over.error().Text();
  EXPECT_EQ(f.sink->Records().back().status, "error");
  // Reading by lines is the way through.
  auto first = Read(f, "over_bound", 1, 1);
  EXPECT_FALSE(first);  // one 16 MiB line does not fit the line buffer either
}

TEST(CapabilityFiles, EndedContextFailsBeforeOpening) {
  HandlerFixture f;
  // The file exists and is readable, so the failure can only come from the ended context. The
  // failed request is audited all the same.
  f.Put("a", "a");
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  auto got = f.handler.HandleReadFile(ctx, "s", "a", std::nullopt, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrContextCanceled()));
  EXPECT_EQ(f.sink->Records().back().status, "error");
}

// Both ways of writing, direct and through the scoped view, must give the same folders, content
// and permission bits.
TEST(CapabilityFiles, WritesCreateParentsAndKeepBits) {
  for (bool trust : {false, true}) {
    SCOPED_TRACE(trust ? "trust all paths" : "confined");
    HandlerFixture f(trust);
    ASSERT_TRUE(f.handler.HandleWriteFile(Context::Background(), "s", "a/b/c.txt", "x\r\ny"));
    auto back = platform::DefaultFileSystem().ReadFile(f.work + "/a/b/c.txt");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "x\r\ny");
    EXPECT_EQ(platform::DefaultFileSystem().Stat(f.work + "/a/b/c.txt")->Perm(), 0644u);
    EXPECT_EQ(platform::DefaultFileSystem().Stat(f.work + "/a/b")->Perm(), 0755u);

    // The mode 0644 applies only when the file is created. Overwriting must keep the narrower 0600
    // set here, which a write by replacing the file with a new one could lose.
    ASSERT_TRUE(platform::DefaultFileSystem().Chmod(f.work + "/a/b/c.txt", 0600));
    ASSERT_TRUE(f.handler.HandleWriteFile(Context::Background(), "s", "a/b/c.txt", "z"));
    EXPECT_EQ(platform::DefaultFileSystem().Stat(f.work + "/a/b/c.txt")->Perm(), 0600u);
    EXPECT_EQ(f.sink->Records().back().status, "success");
  }
  HandlerFixture confined;
  auto out = confined.handler.HandleWriteFile(Context::Background(), "s", "../escape", "x");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Text().starts_with("path escapes work directory: "));
  EXPECT_EQ(confined.sink->Records().back().status, "denied");
}

TEST(CapabilityPermission, OutcomeAndAudit) {
  HandlerFixture f;
  RequestPermissionParams params;
  params.options = std::vector<PermissionOption>{{"a1", "Allow", "allow_once"},
                                                 {"a2", "Always", "allow_always"},
                                                 {"r1", "Reject", "reject_once"},
                                                 {"r2", "Never", "reject_always"}};
  // No callback is set yet, so the answer is "cancelled" and the sink stays empty.
  auto none = f.handler.HandlePermissionRequest(Context::Background(), params);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->outcome, "cancelled");
  EXPECT_EQ(none->option_id, "");
  EXPECT_TRUE(f.sink->Records().empty());

  struct Case {
    std::string chosen;
    std::string tool_kind;  // "-": no tool call
    std::string want_status, want_scope, want_kind;
  };
  // The id "zz" matches no option and is recorded as refused, once. An empty tool kind and a
  // missing tool call both become "unknown".
  const Case cases[] = {
      {"a1", "edit", "granted", "once", "edit"},
      {"a2", "", "granted", "always", "unknown"},
      {"r1", "execute", "refused", "once", "execute"},
      {"r2", "-", "refused", "always", "unknown"},
      {"zz", "read", "refused", "once", "read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    // The same params serve every row, so the tool call of the row before must be cleared first.
    params.tool_call.reset();
    if (c.tool_kind != "-") {
      params.tool_call = ToolCallInfo{};
      params.tool_call->kind = c.tool_kind;
    }
    // The lambda refers to the loop's row, so it may be called only while that row is current. The
    // next row, or the failing callback after the loop, replaces it.
    f.handler.SetPermissionCallback([&](const Context&, const RequestPermissionParams&) {
      return base::Result<PermissionOutcome>(PermissionOutcome{"selected", c.chosen});
    });
    auto got = f.handler.HandlePermissionRequest(Context::Background(), params);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->option_id, c.chosen);
    // The record has no fields of its own for permissions here: the scope is read from error and
    // the tool kind from subject.
    AuditRecord r = f.sink->Records().back();
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.error, c.want_scope);
    EXPECT_EQ(r.subject, c.want_kind);
  }
  f.handler.SetPermissionCallback([](const Context&, const RequestPermissionParams&) {
    return base::Result<PermissionOutcome>(base::Unexpected("engine gone"));
  });
  // The count is taken before the failing request, since the rows above have already left records.
  // It must not change: a callback error is no decision.
  std::size_t before = f.sink->Records().size();
  auto failed = f.handler.HandlePermissionRequest(Context::Background(), params);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "engine gone");
  EXPECT_EQ(f.sink->Records().size(), before);
}

}  // namespace
}  // namespace kelvara::acp
