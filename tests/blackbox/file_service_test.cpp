// `kelvara runner serve` answering the engine's file requests on a real
// workspace folder: each request's main answer and refusals, a write the
// user approves through the engine, and reads racing a link that is swapped
// towards a file outside the workspace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/json_value.h"
#include "base/time.h"
#include "blackbox/harness.h"
#include "platform/file_system.h"
#include "platform/websocket_client_test_peer.h"
#include "runner/engine_emulator_testing.h"

namespace kelvara::blackbox {
namespace {

using runner::EngineEmulator;
using ::testing::HasSubstr;
using ::testing::Not;

// Handed to the runner through its environment as an opaque value; no test here compares it with
// anything.
constexpr std::string_view kInstanceID = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// Raw JSON that is spliced unchanged into each request and into the lease, so the scope granted is
// the same as the scope asked for.
constexpr std::string_view kScope = R"({"runner_id":"runner-1","chat_id":"chat-1","turn_id":"turn-1"})";

// Used by the test process to prepare and inspect files. The runner is a separate process, so the
// two meet only on the real disk.
platform::FileSystem& fs = platform::DefaultFileSystem();

// Empty when the WebSocket test peer can be used; otherwise the reason, which becomes the skip
// message.
const std::string kPeersUnavailable = platform::TestPeer::Unavailable();

// Starts a fresh workspace, engine emulator and runner for every test. Tests send with Request and
// collect with Outcome, which matches answers by id, so several requests may be outstanding and
// their answers may come in any order.
class FileRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kPeersUnavailable.empty()) GTEST_SKIP() << kPeersUnavailable;
    // Resolves links in the temporary folder's own path, so that the absolute paths sent by the
    // tests are real ones and a refusal can be put down to the file asked for.
    base_ = *fs.EvalSymlinks(home_.path());
    root_ = base_ + "/workspace";
    ASSERT_TRUE(fs.MkdirAll(root_ + "/src", 0755));
    // A sibling of the workspace, so ../outside/secret names a file that exists but lies beyond
    // the root.
    ASSERT_TRUE(fs.MkdirAll(base_ + "/outside", 0755));
    ASSERT_TRUE(fs.WriteFile(root_ + "/src/app.ts", "export const app = 1;\n", 0644));
    ASSERT_TRUE(fs.WriteFile(root_ + "/README.md", "# hello\n", 0644));
    ASSERT_TRUE(fs.WriteFile(base_ + "/outside/secret", "OUTSIDE-SECRET", 0644));
    // The emulator has to be up before the runner starts, because its URL is one of the runner's
    // arguments.
    ASSERT_TRUE(engine_.Start());
    serve_ = std::make_unique<BackgroundKelvara>(
        std::vector<std::string>{"runner", "serve", "--engine-url", engine_.URL(), "--runner-id", "runner-1"},
        std::vector<std::string>{"KELVARA_RUNNER_PROCESS_INSTANCE_ID=" + std::string(kInstanceID)}, home_.path());
    // Waiting here means no test sends a request before the connection is made. The event is kept
    // because one test reads the capabilities out of it.
    hello_ = engine_.WaitFor("message", "runner/hello");
    ASSERT_TRUE(hello_) << serve_->Stderr();
  }
  void TearDown() override {
    // googletest calls TearDown even when SetUp skipped or failed early, and then there may be no
    // runner to stop.
    if (!serve_) return;
    auto status = serve_->Terminate();
    ASSERT_TRUE(status);
    // Every test that started a runner also checks that it ends successfully when told to
    // terminate.
    EXPECT_TRUE(status->Success()) << status->String() << "\n" << serve_->Stderr();
  }

  std::string Project() const {
    return R"({"workdir_hint":)" + base::Encode(root_).value() + "}";
  }
  // Params of a file request on the workspace, with `extra` members.
  std::string Params(std::string_view path, std::string_view extra = "") const {
    // The pieces are joined as text. Params("README.md") gives an object with scope, project and
    // "path":"README.md"; extra must be complete members without a leading comma, such as
    // "query":"src". Paths go through Encode, so quotes and backslashes in them are escaped.
    std::string p = R"({"scope":)" + std::string(kScope) + R"(,"project":)" + Project() +
                    R"(,"path":)" + base::Encode(std::string(path)).value();
    if (!extra.empty()) p += "," + std::string(extra);
    return p + "}";
  }
  void Request(int id, std::string_view method, std::string_view params) {
    // Sends without waiting. The caller picks the id and must not reuse it within a test, since
    // emplace keeps the first answer stored under an id. params must already be valid JSON.
    engine_.Cmd(R"({"cmd":"request","id":)" + std::to_string(id) + R"(,"method":)" +
                base::Encode(std::string(method)).value() + R"(,"params":)" + std::string(params) + "}");
  }
  // The next message the runner sends that answers a request or calls
  // the engine; answers met on the way are kept.
  std::optional<base::JsonValue> NextMessage() {
    // Other events are passed over, while a closed connection or no further event ends the wait
    // with nullopt. The message is returned unsorted; it is Outcome that files answers in
    // answers_.
    for (;;) {
      auto v = engine_.Next();
      if (!v) return std::nullopt;
      const std::string event = EngineEmulator::Str(*v, "event");
      if (event == "closed") return std::nullopt;
      if (event != "message") continue;
      const base::JsonValue* msg = v->Find("msg");
      if (msg != nullptr) return *msg;
    }
  }
  // The result JSON of request `id`, or "error <message>".
  std::string Outcome(int id) {
    // The key is the id as JSON text, so request 7 is found under "7".
    const std::string key = std::to_string(id);
    for (;;) {
      if (auto it = answers_.find(key); it != answers_.end()) {
        // A protocol error, unlike a refused file request, which arrives as an ordinary result
        // with ok false and an error_code.
        if (const base::JsonValue* err = it->second.Find("error")) return "error " + EngineEmulator::Str(*err, "message");
        return EngineEmulator::JSON(it->second.Find("result"));
      }
      auto msg = NextMessage();
      // Returned as text so that the caller's comparison fails and shows it.
      if (!msg) return "no answer";
      // An answer has an id and no method. A call from the runner has both and a notification has
      // only a method, so both are dropped here; a test that must reply to a call has to read it
      // with NextMessage first.
      if (msg->Find("method") == nullptr && msg->Find("id") != nullptr) {
        answers_.emplace(EngineEmulator::JSON(msg->Find("id")), *msg);
      }
    }
  }

  TempDir home_;
  std::string base_;
  std::string root_;
  EngineEmulator engine_;
  // Declared after the engine and the home folder, so it is destroyed before them.
  std::unique_ptr<BackgroundKelvara> serve_;
  std::optional<base::JsonValue> hello_;
  // Entries are never removed, so Outcome can be asked for the same id twice.
  std::map<std::string, base::JsonValue> answers_;
};

TEST_F(FileRequests, HelloOffersTheFileWords) {
  const base::JsonValue* caps = hello_->Find("msg")->Find("params")->Find("capabilities");
  ASSERT_NE(caps, nullptr);
  // Compared as JSON text, so the order of the words counts as well.
  EXPECT_EQ(EngineEmulator::JSON(caps->Find("fs")),
            R"(["stat","list","read","raw_read","write","search","list_expand.v1","watch","watch_changes.v1"])");
  // Answered once the hello is done, so the runner is past its dial.
  Request(1, "fs/search", Params("", R"("query":"")"));
  EXPECT_EQ(Outcome(1), R"({"ok":true,"results":[]})");
}

TEST_F(FileRequests, EachRequestAnswersAndRefuses) {
  std::string many;
  // Builds "d0","d1" and so on up to "d64": 65 names, one more than a listing may expand.
  for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + "\"d" + std::to_string(i) + "\"";
  struct Case {
    std::string method;
    std::string params;
    std::string want;  // exact, or a piece of the answer when it starts with "~"
  };
  // The two writes show different refusals: without a lease the first is denied, while the second
  // fails on size, its 5 bytes being over the given limit of 4. The outside file is tried by a
  // relative and by an absolute path, and both are path_escape.
  const std::vector<Case> cases = {
      {"fs/stat", Params("src/app.ts"), "~\"exists\":true,\"is_dir\":false,\"language\":\"typescript\",\"mime_type\":\"text/typescript\",\"mod_time\""},
      {"fs/stat", Params("../outside/secret"), R"({"can_read":false,"can_write":false,"error":"invalid path","error_code":"path_escape",)"
                                               R"("exists":false,"is_dir":false,"mod_time":"0001-01-01T00:00:00Z","ok":false,)"
                                               R"("path_in_root":false})"},
      {"fs/list", Params("", R"("expand":["src"])"),
       R"({"entries":[{"children":[{"name":"app.ts","path":"src/app.ts","type":"file"}],"listed":true,"name":"src",)"
       R"("path":"src","type":"dir"},{"name":"README.md","path":"README.md","type":"file"}],"ok":true})"},
      {"fs/list", Params("", R"("expand":[)" + many + "]"), "~\"error\":\"a listing expands at most 64 folders\",\"error_code\":\"too_many_paths\""},
      {"fs/read", Params("README.md"),
       R"({"binary":false,"content":"# hello\n","language":"markdown","mime_type":"text/markdown","ok":true,)"
       R"("path":"README.md","size":"8"})"},
      {"fs/read", Params("nope.txt"), "~\"error_code\":\"not_found\",\"language\":\"\",\"mime_type\":\"\",\"ok\":false,\"path\":\"nope.txt\""},
      {"fs/read", Params(base_ + "/outside/secret"), "~\"error_code\":\"path_escape\""},
      {"fs/raw/read", Params(root_ + "/README.md"), "~\"content\":\"IyBoZWxsbwo=\",\"mime_type\":\"text/markdown\",\"mod_time\""},
      {"fs/raw/read", Params("src"), "~\"error\":\"path is a directory\",\"error_code\":\"is_directory\""},
      {"fs/search", Params("", R"("query":"src/app")"),
       R"({"ok":true,"results":[{"name":"app.ts","path":"src/app.ts","type":"file"}]})"},
      {"fs/search", Params("", R"("query":"  ")"), R"({"ok":true,"results":[]})"},
      {"fs/write", Params("new.txt", R"("content":"x")"), "~\"error_code\":\"capability_denied\""},
      {"fs/write", Params("new.txt", R"("content":"12345","max_size_bytes":"4")"),
       "~\"error\":\"content exceeds 1MB limit\",\"error_code\":\"too_large\""},
  };
  // All requests go out before any answer is read. The second loop restarts at id 1 and walks the
  // same table, which ties each answer to its case.
  int id = 1;
  for (const Case& c : cases) Request(id++, c.method, c.params);
  id = 1;
  for (const Case& c : cases) {
    const std::string got = Outcome(id++);
    // Pieces are used where an answer holds something that varies, such as a modification time.
    // The tilde itself is cut off before matching.
    if (c.want.starts_with("~")) {
      EXPECT_THAT(got, HasSubstr(c.want.substr(1))) << c.method << " " << c.params;
    } else {
      EXPECT_EQ(got, c.want) << c.method << " " << c.params;
    }
  }
  // Both refused writes named this file, so neither may have left it behind.
  EXPECT_FALSE(fs.Stat(root_ + "/new.txt"));
}

TEST_F(FileRequests, AskedWriteRunsWithTheLeaseTheEngineGrants) {
  Request(1, "fs/write", Params("notes/todo.md", R"("content":"- ship\n","permission_mode":"ask")"));
  std::optional<base::JsonValue> call;
  // The write cannot finish until the question is answered, so the test has to find the call
  // before it asks for the outcome. The loop also ends when messages run out, which the assertion
  // after it reports.
  while ((call = NextMessage())) {
    if (EngineEmulator::Str(*call, "method") == "permission/request") break;
  }
  ASSERT_TRUE(call) << serve_->Stderr();
  // Names the capability that is needed, repeats the request's scope and expires an hour from now,
  // well beyond the length of the test.
  const std::string lease = R"({"lease_id":"lease-1","capabilities":["fs.write"],"scope":)" + std::string(kScope) +
                            R"(,"expires_at":")" + base::Time::Now().Add(base::kHour).FormatRFC3339() + R"("})";
  // The call's id is echoed as JSON text, so it keeps its type, whether number or string.
  engine_.Cmd(R"({"cmd":"reply","id":)" + EngineEmulator::JSON(call->Find("id")) +
              R"(,"result":{"outcome":"selected","option_id":"allow_once","input_raised":true,"lease":)" + lease + "}}");
  EXPECT_THAT(Outcome(1), HasSubstr(R"("ok":true,)"));
  EXPECT_THAT(Outcome(1), HasSubstr(R"("content":"- ship\n","language":"markdown","mime_type":"text/markdown","ok":true,"path":"notes/todo.md")"));
  // SetUp makes no notes folder, so the approved write must also have created the parent.
  EXPECT_EQ(ReadFile(root_ + "/notes/todo.md"), "- ship\n");

  // The same lease given with the request needs no question.
  Request(2, "fs/write", Params("notes/todo.md", R"("content":"- done\n","lease":)" + lease));
  EXPECT_THAT(Outcome(2), HasSubstr(R"("ok":true,)"));
  // This request had no permission_mode, so the lease alone carried it.
  EXPECT_EQ(ReadFile(root_ + "/notes/todo.md"), "- done\n");
}

TEST_F(FileRequests, ReadsRacingALinkSwapNeverAnswerOutsideBytes) {
  const std::string inside = root_ + "/inside.txt";
  const std::string secret = base_ + "/outside/secret";
  ASSERT_TRUE(fs.WriteFile(inside, "INSIDE", 0644));
  ASSERT_TRUE(fs.Symlink("inside.txt", root_ + "/link"));
  ASSERT_TRUE(fs.WriteFile(root_ + "/swapped", "INSIDE", 0644));
  std::atomic<bool> stop{false};
  // "link" flips between the workspace file and the outside one; "swapped"
  // flips between a plain file and a link to the outside one.
  std::thread swapper([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Each new target is prepared under this name and then renamed over the real one. On POSIX
      // systems rename replaces its target in one step, so a reader finds either the old entry or
      // the new one.
      const std::string tmp = root_ + "/.swap-tmp";
      (void)fs.Remove(tmp);
      // Even rounds point both names at the secret and odd rounds bring both back. Results are
      // ignored, as a failed step costs only one flip.
      if (i % 2 == 0) {
        (void)fs.Symlink(secret, tmp);
        (void)fs.Rename(tmp, root_ + "/link");
        (void)fs.Symlink(secret, tmp);
        (void)fs.Rename(tmp, root_ + "/swapped");
      } else {
        (void)fs.Symlink("inside.txt", tmp);
        (void)fs.Rename(tmp, root_ + "/link");
        (void)fs.WriteFile(tmp, "INSIDE", 0644);
        (void)fs.Rename(tmp, root_ + "/swapped");
      }
    }
  });
  constexpr int kReads = 200;
  // Four combinations repeat: i = 0 reads link, 1 reads it raw, 2 reads swapped, 3 reads that raw.
  // 200 requests give 50 of each, with ids 100 to 299.
  for (int i = 0; i < kReads; ++i) {
    const char* method = i % 2 == 0 ? "fs/read" : "fs/raw/read";
    Request(100 + i, method, Params(i % 4 < 2 ? "link" : "swapped"));
  }
  std::map<std::string, int> codes;
  for (int i = 0; i < kReads; ++i) {
    const std::string got = Outcome(100 + i);
    // Checked on the whole answer, so outside bytes would also be caught in an error text.
    EXPECT_THAT(got, Not(HasSubstr("OUTSIDE")));
    EXPECT_THAT(got, Not(HasSubstr("T1VUU0lERS1TRUNSRVQ")));  // base64 of the secret
    auto answer = base::Decode<base::JsonValue>(got, base::DecodeMode::kLenient);
    ASSERT_TRUE(answer) << got;
    const std::string code = EngineEmulator::Str(*answer, "error_code");
    ++codes[code.empty() ? "ok" : code];
    // No error_code means the read succeeded, and then the content must be the complete inside
    // text, plain for fs/read or in base64 for fs/raw/read.
    if (code.empty()) {
      const std::string content = EngineEmulator::Str(*answer, "content");
      EXPECT_TRUE(content == "INSIDE" || content == "SU5TSURF") << got;
    }
  }
  // Set before the join, since the loop in the thread has no other end.
  stop = true;
  swapper.join();
  // Any refusal may come of a swap half seen; only outside bytes are wrong.
  for (const auto& [code, n] : codes) std::cerr << code << " x" << n << "\n";
}

}  // namespace
}  // namespace kelvara::blackbox
