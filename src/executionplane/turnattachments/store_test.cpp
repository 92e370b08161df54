/*
 * Runs the store against real temporary folders and compares exact error texts, paths, permissions
 * and what is left on disk. The fixture lays out a store, a project and an outside folder; the
 * payload helpers build valid attachments, which a test then spoils in one field. Tables cover the
 * input rules and things planted in the store's place, with the store removed before each case.
 * Two tests use threads, one to swap a folder during deliveries and one to deliver the same turn
 * several times at once. The notice text is tested without the fixture.
 */
#include "executionplane/turnattachments/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/filepath.h"
#include "base/json_digest.h"
#include "base/quote.h"
#include "platform/environment.h"
#include "platform/test_util.h"

namespace kelvara::turnattachments {
namespace {

using base::filepath::Join;
using platform::FileType;
using platform::TempFolder;
using runnerproto::AttachmentPayload;

platform::FileSystem& fs = platform::DefaultFileSystem();

// A payload that passes the size and digest checks. The default MIME type has blanks around it, so
// an expected "text/plain" also proves the trimming.
AttachmentPayload Content(std::string name, std::string_view bytes, std::string mime = " text/plain ") {
  AttachmentPayload a;
  a.kind = "content";
  a.name = std::move(name);
  a.mime_type = std::move(mime);
  a.data.assign(bytes.begin(), bytes.end());
  a.size_bytes = static_cast<std::int64_t>(bytes.size());
  a.sha256 = base::Sha256Hex(bytes);
  return a;
}

// The default project id equals the one that the fixture's Materialize passes on, so a case must
// name another to be refused.
AttachmentPayload ProjectFile(std::string path, std::string project = "proj-1") {
  AttachmentPayload a;
  a.kind = "projectFile";
  a.project_id = std::move(project);
  a.path = std::move(path);
  a.mime_type = "text/markdown";
  return a;
}

// Success gives an empty text, so one comparison checks both the outcome and the message.
template <typename T>
std::string ErrorText(const base::Result<T>& r) {
  return r ? "" : r.error().Text();
}

std::string Bytes(const AttachmentPayload& a) { return {a.data.begin(), a.data.end()}; }

// Lstat does not follow links, so a link counts as existing even if its target is gone.
bool Exists(const std::string& path) { return fs.Lstat(path).has_value(); }

// A store below a fresh folder, beside a project folder and a folder
// outside the store that nothing may ever reach.
class StoreTest : public ::testing::Test {
 protected:
  // The store folder itself is not made here, so a test can tell whether a delivery created it. Of
  // the two links, "escape" leads out of the project and "inner-link" stays inside.
  void SetUp() override {
    root_ = dir_ / "store";
    project_ = dir_ / "project";
    outside_ = dir_ / "outside";
    ASSERT_TRUE(fs.MkdirAll(project_ + "/src/sub", 0700));
    ASSERT_TRUE(fs.MkdirAll(outside_, 0700));
    ASSERT_TRUE(fs.WriteFile(project_ + "/src/a.txt", "a", 0600));
    ASSERT_TRUE(fs.WriteFile(project_ + "/b.md", "b", 0600));
    ASSERT_TRUE(fs.WriteFile(outside_ + "/secret", "s", 0600));
    ASSERT_TRUE(fs.Symlink(outside_ + "/secret", project_ + "/escape"));
    ASSERT_TRUE(fs.Symlink("src/a.txt", project_ + "/inner-link"));
  }

  base::Result<std::vector<File>> Materialize(const std::vector<AttachmentPayload>& in,
                                              std::string chat = "chat-1",
                                              std::string turn = "turn-1") {
    return store_.Materialize(in, chat, turn, "proj-1", project_);
  }
  std::string TurnDir(std::string chat = "chat-1", std::string turn = "turn-1") {
    return Join({root_, chat, turn});
  }
  // The names below `path`, recursively, "d/" for folders.
  std::vector<std::string> Tree(const std::string& path) {
    std::vector<std::string> out;
    // A std::function, because the walk has to call itself by name.
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& p,
                                                                           const std::string& rel) {
      auto entries = fs.ReadDir(p);
      // A missing folder gives an empty list, so an empty Tree alone does not prove that the
      // folder exists; the tests check that apart with Exists.
      if (!entries) return;
      // The order of ReadDir is kept, and the tests compare whole lists, so they depend on that
      // order.
      for (const auto& e : *entries) {
        const std::string r = rel + e.name;
        if (e.type == FileType::kDirectory) {
          out.push_back(r + "/");
          walk(p + "/" + e.name, r + "/");
        } else {
          out.push_back(r);
        }
      }
    };
    walk(path, "");
    return out;
  }

  // Must stay ahead of store_, whose initializer uses it: members are initialized in the order
  // they are declared.
  TempFolder dir_;
  std::string root_, project_, outside_;
  Store store_{dir_ / "store"};
};

// The Part's edge cases: what comes back (name and path below the turn
// folder, or the project path) or the error, and whether a folder was made.
TEST_F(StoreTest, MaterializeEdgeCases) {
  auto upper = Content("u.txt", "upper");
  // Blanks around the digest and upper-case letters in it should both be accepted.
  upper.sha256 = " " + base::Sha256Hex("upper") + " ";
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto short_size = Content("s.txt", "12345");
  // Five bytes declared as four.
  short_size.size_bytes = 4;
  auto no_sha = Content("n.txt", "x");
  no_sha.sha256.clear();
  auto bad_sha = Content("n.txt", "x");
  bad_sha.sha256 = base::Sha256Hex("y");
  auto odd_kind = Content("k.txt", "x");
  // Differs from the valid kind in its first letter alone, to show that kinds are not case-folded.
  odd_kind.kind = "Content";
  AttachmentPayload blank_project = ProjectFile("b.md", " ");

  struct Case {
    std::string what;
    std::vector<AttachmentPayload> in;
    std::vector<File> want;  // paths relative to the turn folder or the project; "" for none
    std::string err;
    // Whether the turn folder exists afterwards, which holds for some failures too.
    bool folder = true;
    std::string chat = "chat-1";
  };
  const std::string p = project_;
  // A failing case leaves a folder when an earlier content attachment was already accepted. In
  // "size one byte off" the first one opens the turn folder before the second fails; in "no
  // digest" the first one fails, so nothing is made.
  const Case cases[] = {
      {"none", {}, {}, "", false},
      {"project files only",
       {ProjectFile("src/a.txt"), ProjectFile(" ./b.md "), ProjectFile("inner-link")},
       {{"a.txt", p + "/src/a.txt", "text/markdown"},
        {"b.md ", p + "/b.md", "text/markdown"},  // named from the path as sent
        {"inner-link", p + "/src/a.txt", "text/markdown"}},
       "",
       false},
      {"folder parts with either separator",
       {Content("dir/sub/r.pdf", "r"), Content(" dir\\sub\\x.txt ", "x"), Content("notes/", "n")},
       {{"r.pdf", "001-r.pdf", "text/plain"}, {"x.txt", "002-x.txt", "text/plain"},
        {"notes", "003-notes", "text/plain"}}, ""},
      {"names with nothing left",
       {Content("..", "1"), Content("/", "2"), Content("   ", "3"), Content(".", "4")},
       {{"attachment-1", "001-attachment-1", "text/plain"},
        {"attachment-2", "002-attachment-2", "text/plain"},
        {"attachment-3", "003-attachment-3", "text/plain"},
        {"attachment-4", "004-attachment-4", "text/plain"}}, ""},
      {"positions count project files",
       {ProjectFile("b.md"), Content("c.txt", "c", "")},
       {{"b.md", p + "/b.md", "text/markdown"}, {"c.txt", "002-c.txt", ""}}, ""},
      {"upper-case digest", {upper}, {{"u.txt", "001-u.txt", "text/plain"}}, ""},
      {"size one byte off", {Content("a", "a"), short_size}, {}, "attachment 2: size mismatch"},
      {"no digest", {no_sha}, {}, "attachment 1: sha256 mismatch", false},
      {"other digest", {bad_sha}, {}, "attachment 1: sha256 mismatch", false},
      {"kind compared exactly", {odd_kind}, {}, "attachment 1 has unsupported kind \"Content\"", false},
      {"other project", {ProjectFile("b.md", "proj-2")}, {},
       "project file attachment disagrees with dispatch project", false},
      {"blank project", {blank_project}, {}, "project file attachment disagrees with dispatch project",
       false},
      {"climbs out", {ProjectFile("src/../../x")}, {}, "project file attachment path is invalid", false},
      {"absolute", {ProjectFile("/etc/hostname")}, {}, "project file attachment path is invalid", false},
      {"empty path", {ProjectFile("  ")}, {}, "project file attachment path is invalid", false},
      {"link out of the project", {ProjectFile("escape")}, {},
       "project file attachment escapes the dispatch working directory", false},
      {"a folder", {ProjectFile("src/sub")}, {}, "project file attachment is unavailable", false},
      {"missing", {ProjectFile("gone.txt")}, {},
       "resolve project file: lstat " + p + "/gone.txt: no such file or directory", false},
      {"project error after a content file", {Content("a", "a"), ProjectFile("/x")}, {},
       "project file attachment path is invalid"},
      {"chat id dot", {Content("a", "a")}, {}, "attachment chat and turn IDs must be single directory names",
       false, "."},
      {"chat id dot-dot", {Content("a", "a")}, {},
       "attachment chat and turn IDs must be single directory names", false, ".."},
      {"chat id with a slash", {Content("a", "a")}, {},
       "attachment chat and turn IDs must be single directory names", false, "a/b"},
      {"chat id with a backslash", {Content("a", "a")}, {},
       "attachment chat and turn IDs must be single directory names", false, "a\\b"},
      {"blank chat id", {Content("a", "a")}, {},
       "attachment chat and turn IDs must be single directory names", false, " \t"},
      {"blanks stay part of the id", {Content("a", "a")}, {{"a", "001-a", "text/plain"}}, "", true,
       " chat "},
  };
  for (const Case& c : cases) {
    // Each case starts without a store, so the folder check below sees only what this case made.
    SCOPED_TRACE(c.what);
    (void)fs.RemoveAll(root_);
    auto got = Materialize(c.in, c.chat);
    EXPECT_EQ(ErrorText(got), c.err);
    EXPECT_EQ(Exists(TurnDir(c.chat)), c.folder);
    if (!c.err.empty()) {
      EXPECT_TRUE(Tree(TurnDir(c.chat)).empty());  // nothing this call wrote is left
      continue;
    }
    // The comparison above has already recorded the failure; this avoids reading a value that is
    // not there.
    if (!got) continue;
    std::vector<File> want = c.want;
    for (std::size_t i = 0; i < want.size(); ++i) {
      // Expected project paths are absolute and stay as they are. The others are names in the turn
      // folder, for which the stored bytes and mode are checked as well.
      if (!want[i].path.starts_with("/")) {
        want[i].path = Join({TurnDir(c.chat), want[i].path});
        // Results come one per attachment and in order, so the same index finds the input.
        EXPECT_EQ(*fs.ReadFile(want[i].path), Bytes(c.in[i])) << want[i].path;
        EXPECT_EQ(fs.Stat(want[i].path)->Perm(), 0600u);
      }
    }
    EXPECT_EQ(*got, want);
    if (c.folder) {
      // All three levels must be private, the root included, although it is created by path and
      // the other two through handles.
      for (const std::string& d : {root_, Join({root_, c.chat}), TurnDir(c.chat)}) {
        EXPECT_EQ(fs.Stat(d)->Perm(), 0700u) << d;
      }
    }
  }
}

TEST_F(StoreTest, ProjectRootErrorsAndForTurn) {
  Store store{root_};
  // A working folder of one blank trims to nothing and is refused before the file system is asked.
  EXPECT_EQ(ErrorText(store.Materialize({ProjectFile("b.md")}, "c", "t", "proj-1", " ")),
            "project file attachment has no dispatch working directory");
  EXPECT_EQ(ErrorText(store.Materialize({ProjectFile("b.md")}, "c", "t", "proj-1", dir_ / "none")),
            "resolve project root: lstat " + (dir_ / "none") + ": no such file or directory");
  // Links of the working folder itself are resolved first.
  ASSERT_TRUE(fs.Symlink(project_, dir_ / "project-link"));
  // The working folder is reached through a link, yet the result names the real project folder.
  auto via_link = store.Materialize({ProjectFile("src/a.txt")}, "c", "t", "proj-1", dir_ / "project-link");
  ASSERT_TRUE(via_link.has_value()) << via_link.error().Text();
  EXPECT_EQ((*via_link)[0].path, project_ + "/src/a.txt");

  runnerproto::DispatchTurn d;
  d.chat_id = "chat-9";
  d.turn_id = "turn-9";
  d.project.workspace_project_id = "proj-1";
  d.working_dir = project_;
  // The project file takes position 1, so the content file is stored with "002-".
  d.attachments = {ProjectFile("b.md"), Content("c.txt", "c")};
  auto got = store.ForTurn(d);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ((*got)[1].path, Join({root_, "chat-9", "turn-9", "002-c.txt"}));
}

TEST_F(StoreTest, PositionAboveNineHundredNinetyNineHasMoreDigits) {
  // The 999 project files use up the first positions without creating anything, so the one content
  // file becomes number 1000.
  std::vector<AttachmentPayload> in(999, ProjectFile("b.md"));
  in.push_back(Content("late.txt", "late"));
  auto got = Materialize(in);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->back().path, TurnDir() + "/1000-late.txt");
  // Three digits are a minimum width, so the number is not cut.
  EXPECT_EQ(Tree(TurnDir()), std::vector<std::string>{"1000-late.txt"});
}

TEST_F(StoreTest, RootResolution) {
  EXPECT_EQ(ErrorText(Store{"relative/root"}.Materialize({Content("a", "a")}, "c", "t", "", "")),
            "attachment root must be absolute");
  // The path asked for is absolute, so the call gets past its own path check and the error comes
  // from the root.
  EXPECT_EQ(ErrorText(ChatFiles{Store{"relative"}, "c"}.Open("/x/c/t/f")),
            "attachment root must be absolute");
  // A plain file stands where a parent folder of the root would have to be.
  ASSERT_TRUE(fs.WriteFile(dir_ / "file", "", 0600));
  EXPECT_EQ(ErrorText(Store{dir_ / "file/root"}.Materialize({Content("a", "a")}, "c", "t", "", "")),
            "create attachment root: mkdir " + (dir_ / "file") + ": not a directory");

  platform::Environment& env = platform::ProcessEnvironment();
  // HOME belongs to the whole process, so its value is kept here and put back at the end.
  const std::string home = env.Get("HOME");
  ASSERT_TRUE(env.Set("HOME", dir_ / "home"));
  // An empty root selects the default below the home folder, which is looked up at each call and
  // so follows the new HOME.
  EXPECT_EQ(*Store{}.Path(), dir_ / "home/.local/share/kelvara/attachments");
  auto got = Store{}.Materialize({Content("a", "a")}, "c", "t", "", "");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ((*got)[0].path, dir_ / "home/.local/share/kelvara/attachments/c/t/001-a");
  // Folders made on the way down to the root are private too, not just the last one.
  EXPECT_EQ(fs.Stat(dir_ / "home/.local/share")->Perm(), 0700u);
  // An empty HOME counts as an unknown home folder.
  ASSERT_TRUE(env.Set("HOME", ""));
  EXPECT_EQ(ErrorText(Store{}.Path()), "resolve attachment storage: $HOME is not defined");
  ASSERT_TRUE(env.Set("HOME", home));
}

TEST_F(StoreTest, DeliveringATurnAgainKeepsFilesAndRefusesOtherBytes) {
  ASSERT_TRUE(Materialize({Content("a.txt", "first"), Content("b.txt", "second")}));
  const auto before = *fs.Stat(TurnDir() + "/001-a.txt");
  auto again = Materialize({Content("a.txt", "first"), Content("b.txt", "second")});
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  const auto after = *fs.Stat(TurnDir() + "/001-a.txt");
  // The same inode and modification time show that the second delivery compared the file and did
  // not write it anew.
  EXPECT_EQ(after.ino, before.ino);
  EXPECT_EQ(after.mod_time, before.mod_time);

  struct Case {
    std::string what;
    std::string bytes;
  };
  // "FIRST" has the right length and fails at the byte comparison; "first!" and "firs" already
  // fail at the size.
  for (const Case& c : {Case{"same size", "FIRST"}, Case{"longer", "first!"}, Case{"shorter", "firs"}}) {
    EXPECT_EQ(ErrorText(Materialize({Content("a.txt", c.bytes)})),
              "attachment \"001-a.txt\" differs from the accepted contents")
        << c.what;
  }
  // The refused deliveries did not create this file, so their rollback must leave it in place.
  EXPECT_EQ(*fs.ReadFile(TurnDir() + "/001-a.txt"), "first");
}

TEST_F(StoreTest, FailureLaterRemovesOnlyTheFilesThisCallCreated) {
  ASSERT_TRUE(Materialize({Content("kept.txt", "k")}));
  auto bad = Content("bad.txt", "xx");
  // Two bytes declared as three, so this one fails before it is written.
  bad.size_bytes = 3;
  // "kept.txt" is found and compared, "new.txt" is written, and then the third attachment fails.
  // The rollback must tell the first two apart.
  EXPECT_EQ(ErrorText(Materialize({Content("kept.txt", "k"), Content("new.txt", "n"), bad})),
            "attachment 3: size mismatch");
  EXPECT_EQ(Tree(TurnDir()), std::vector<std::string>{"001-kept.txt"});

  // In a new turn the same failure empties the folder completely, as nothing in it is older than
  // the call.
  EXPECT_EQ(ErrorText(Materialize({Content("one.txt", "1"), bad}, "chat-1", "turn-2")),
            "attachment 2: size mismatch");
  EXPECT_TRUE(Exists(TurnDir("chat-1", "turn-2")));  // the folders stay
  EXPECT_TRUE(Tree(TurnDir("chat-1", "turn-2")).empty());
}

TEST_F(StoreTest, OpenOfChatFiles) {
  auto got = Materialize({Content("a.txt", "alpha")});
  ASSERT_TRUE(got.has_value());
  // The same turn id in another chat, so only the chat part of the path tells the two apart.
  ASSERT_TRUE(store_.Materialize({Content("b.txt", "beta")}, "chat-2", "turn-1", "", ""));
  const ChatFiles files{store_, "chat-1"};

  auto opened = files.Open((*got)[0].path);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  // A result without an error may still hold no file, so both must be checked before reading.
  ASSERT_NE(*opened, nullptr);
  EXPECT_EQ(*platform::ReadAll(**opened), "alpha");

  struct Case {
    std::string path;
    std::string err;  // "" and no file: not a delivered attachment
  };
  // The first four paths are relative or outside the folder of chat-1 and give neither file nor
  // error. The next three lie inside it at the wrong depth. The last two have the right shape, and
  // the lookup of the file or the turn folder fails.
  const Case cases[] = {
      {Join({root_, "chat-2", "turn-1", "001-b.txt"}), ""},
      {outside_ + "/secret", ""},
      {"chat-1/turn-1/001-a.txt", ""},
      {root_ + "/chat-1/../chat-2/turn-1/001-b.txt", ""},
      {Join({root_, "chat-1"}), "expected a delivered attachment file"},
      {TurnDir(), "expected a delivered attachment file"},
      {TurnDir() + "/001-a.txt/x", "expected a delivered attachment file"},
      {TurnDir() + "/missing", "lstatat missing: no such file or directory"},
      {Join({root_, "chat-1", "no-turn", "f"}), "lstatat no-turn: no such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = files.Open(c.path);
    EXPECT_EQ(ErrorText(r), c.err) << c.path;
    // No error must here mean no file either.
    if (r) {
      EXPECT_EQ(*r, nullptr) << c.path;
    }
  }
  // The chat id is tested before the root or the path is used, so a path that is valid for chat-1
  // does not help.
  for (const std::string chat : {".", "..", "a/b", ""}) {
    auto r = ChatFiles{store_, chat}.Open((*got)[0].path);
    ASSERT_TRUE(r.has_value()) << chat;
    EXPECT_EQ(*r, nullptr) << chat;
  }
}

// Links, files and pipes where the store expects its own folders and
// files. Nothing is ever written or read outside the store.
TEST_F(StoreTest, AttackTable) {
  struct Case {
    std::string what;
    std::function<void()> plant;  // after a first delivery of "001-a.txt" to chat-1/turn-1
    // What delivering the same bytes again reports.
    std::string materialize_err;
    // What opening the delivered path reports.
    std::string open_err;
  };
  const std::string chat = Join({root_, "chat-1"});
  const std::string turn = TurnDir();
  const std::string file = turn + "/001-a.txt";
  // RemoveAll fits both uses, a file and a filled folder. ASSERT_TRUE returns from the function
  // around it without a value, so the lambda must return void.
  auto replace_with_link = [](const std::string& path, const std::string& target) {
    ASSERT_TRUE(fs.RemoveAll(path));
    ASSERT_TRUE(fs.Symlink(target, path));
  };
  const std::string chat_link = "attachment directory \"chat-1\" must be a directory, not a link or file";
  const std::string turn_link = "attachment directory \"turn-1\" must be a directory, not a link or file";
  const std::string not_regular = "attachment is not a regular file";
  const std::string differs = "attachment \"001-a.txt\" differs from the accepted contents";
  // Links that stay inside the store are refused like those that leave it, because the check looks
  // at the type of the entry and not at its target. For the file itself the two calls word it
  // differently: a delivery reports other contents, a read reports a file that is not regular.
  const Case cases[] = {
      {"chat folder a link outside", [&] { replace_with_link(chat, outside_); }, chat_link, chat_link},
      {"chat folder a link inside",
       [&] {
         ASSERT_TRUE(fs.Rename(chat, root_ + "/other"));
         ASSERT_TRUE(fs.Symlink("other", chat));
       },
       chat_link, chat_link},
      {"chat folder a file", [&] { ASSERT_TRUE(fs.RemoveAll(chat) && fs.WriteFile(chat, "", 0600)); },
       chat_link, chat_link},
      {"turn folder a link outside", [&] { replace_with_link(turn, outside_); }, turn_link, turn_link},
      {"turn folder a link inside", [&] { replace_with_link(turn, "../chat-1"); }, turn_link, turn_link},
      {"delivered file a link outside", [&] { replace_with_link(file, outside_ + "/secret"); }, differs,
       not_regular},
      {"delivered file a link inside", [&] { replace_with_link(file, "../turn-1"); }, differs,
       not_regular},
      {"delivered file a FIFO",
       [&] {
         ASSERT_TRUE(fs.Remove(file));
         // Both calls judge the pipe by its lookup and refuse it before an open, which could
         // otherwise wait for a writer.
         ASSERT_TRUE(platform::MakeFifo(file));
       },
       differs, not_regular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)fs.RemoveAll(root_);
    ASSERT_TRUE(Materialize({Content("a.txt", "alpha")}));
    c.plant();
    // The bytes equal those of the first delivery, so the planted entry is the one reason to
    // refuse them.
    EXPECT_EQ(ErrorText(Materialize({Content("a.txt", "alpha")})), c.materialize_err);
    auto opened = ChatFiles{store_, "chat-1"}.Open(file);
    EXPECT_EQ(ErrorText(opened), c.open_err);
    // Checked after each case, since a delivery led through a link would leave its file or a turn
    // folder here.
    EXPECT_EQ(Tree(outside_), std::vector<std::string>{"secret"});
    EXPECT_EQ(*fs.ReadFile(outside_ + "/secret"), "s");
  }
}

// One thread keeps swapping the chat folder for a link to the outside and
// back while deliveries run: each either succeeds inside the store or is
// refused; nothing lands outside.
TEST_F(StoreTest, ChatFolderFlippingToALinkDuringDeliveryNeverLeadsOutside) {
  const std::string chat = Join({root_, "chat-1"});
  // Creates the chat folder, so the other thread has something to rename from the start.
  ASSERT_TRUE(Materialize({Content("seed.txt", "s")}, "chat-1", "seed"));
  std::atomic<bool> stop{false};
  std::atomic<int> flips{0};
  std::thread flipper([&] {
    const std::string real = root_ + "/chat-1.real";
    while (!stop.load()) {
      // A rename that fails is tried again and not counted.
      if (!fs.Rename(chat, real)) continue;
      (void)fs.Symlink(outside_, chat);
      (void)fs.RemoveAll(chat);  // the link, or a folder a delivery made meanwhile
      (void)fs.Rename(real, chat);
      flips.fetch_add(1);
    }
  });
  int delivered = 0;
  // A new turn id each time, so each delivery has to create a folder and files while the swapping
  // goes on.
  for (int i = 0; i < 300; ++i) {
    auto got = Materialize({Content("a.txt", "alpha"), Content("b.txt", "beta")}, "chat-1",
                           "turn-" + std::to_string(i));
    // How many succeed depends on timing, so the count is recorded below and not checked.
    if (got) ++delivered;
  }
  stop = true;
  // The thread uses variables of this function, so it must end before they do; joining first also
  // means no swap is under way during the check.
  flipper.join();
  EXPECT_EQ(Tree(outside_), std::vector<std::string>{"secret"});
  RecordProperty("delivered", delivered);
  RecordProperty("flips", flips.load());
}

TEST_F(StoreTest, ConcurrentDeliveriesOfOneTurnBothSucceedWithWholeFiles) {
  // One MiB, so that the writes of several threads have time to overlap.
  const std::string big(1 << 20, 'x');
  const std::vector<AttachmentPayload> in = {Content("a.bin", big), Content("b.bin", big + "b"),
                                             Content("c.bin", "c")};
  for (int round = 0; round < 10; ++round) {
    const std::string turn = "turn-" + std::to_string(round);
    std::atomic<int> ready{0};
    // Each slot starts as an error, so a thread that stored nothing would show as "not run". Each
    // thread writes its own slot, which needs no lock.
    std::vector<base::Result<std::vector<File>>> results(4, base::Unexpected("not run"));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
      // `t` is captured by value, because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        // Spins until all four threads have arrived, so that the deliveries start close together.
        while (ready.load() < static_cast<int>(results.size())) {
        }
        results[t] = Materialize(in, "chat-1", turn);
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      // The result must not show which thread linked a file and which one found it there.
      EXPECT_EQ(*r, results[0].value());
    }
    EXPECT_EQ(*fs.ReadFile(TurnDir("chat-1", turn) + "/002-b.bin"), big + "b");
    // The exact list also proves that no private ".incoming-" file was left behind.
    EXPECT_EQ(Tree(TurnDir("chat-1", turn)),
              (std::vector<std::string>{"001-a.bin", "002-b.bin", "003-c.bin"}));
  }
}

// A NUL would cut the name the system sees ("a\0b" is "a"): refused with
// the invalid-argument error inside the usual wrapping, and "a" is never
// made.
TEST_F(StoreTest, NamesHoldingNulAreRefused) {
  // The length is given because a string built from the literal alone would end at the NUL and
  // hold just "a".
  const std::string nul("a\0b", 3);
  EXPECT_EQ(ErrorText(Materialize({Content("x", "x")}, nul)),
            "create attachment directory " + base::Quote(nul) + ": mkdirat " + nul + ": invalid argument");
  EXPECT_EQ(ErrorText(Materialize({Content("x", "x")}, "chat-1", nul)),
            "create attachment directory " + base::Quote(nul) + ": mkdirat " + nul + ": invalid argument");
  // The lookup fails with something other than "not found", so the delivery stops there and writes
  // nothing.
  EXPECT_EQ(ErrorText(Materialize({Content(nul, "x")})), "lstatat 001-" + nul + ": invalid argument");
  EXPECT_EQ(ErrorText(ChatFiles{store_, "chat-1"}.Open(TurnDir() + "/" + nul)),
            "lstatat " + nul + ": invalid argument");
  EXPECT_EQ(ErrorText(store_.Materialize({ProjectFile("src/" + nul)}, "c", "t", "proj-1", project_)),
            "resolve project file: lstat " + project_ + "/src/" + nul + ": invalid argument");
  // "chat-1/" comes from the second call and "turn-1/" from the third. A name cut at the NUL would
  // appear here as "a/" or "chat-1/a/".
  EXPECT_EQ(Tree(root_), (std::vector<std::string>{"chat-1/", "chat-1/turn-1/"}));
}

TEST(FilesOnlyNoticeTest, ListsLabelsInOrder) {
  EXPECT_EQ(FilesOnlyNotice({{" a.txt ", "/r/1", ""}}), "The user attached a.txt with no message.");
  // A blank name falls back to the last element of the path, while a blank path drops the entry.
  // Three labels remain of the four files, and the joining words follow the labels.
  EXPECT_EQ(FilesOnlyNotice({{"a", "/r/1", ""}, {" ", "/r/t/002-b.png", ""}, {"skipped", " ", ""},
                             {"c", "/r/3", ""}}),
            "The user attached a, 002-b.png and c with no message.");
  EXPECT_EQ(FilesOnlyNotice({{"a", "/1", ""}, {"b", "/2", ""}}), "The user attached a and b with no message.");
}

}  // namespace
}  // namespace kelvara::turnattachments
