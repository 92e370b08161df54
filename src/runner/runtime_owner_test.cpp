/*
 * Exercises a runtime owner from path derivation through opening, attaching, closing and reading a
 * predecessor's retirement. The fixture opens owners on a fake platform that does real file work
 * in a temporary folder, so tests read the launch binding and the retirement seal straight from
 * disk, while named steps or single file operations fail on cue. A fake client records what the
 * owner hands it and when it is closed. Opening leaves a binding, a successful close adds a seal
 * beside it, and a later launch in the same scope judges its predecessor from those two files.
 * Tables share one fixture and reset it before each case that opens an owner, because a launch id
 * can be bound just once per owner folder.
 */
#include "runner/runtime_owner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/json_digest.h"
#include "base/task.h"
#include "logging/capturing_handler_testing.h"
#include "logging/logger.h"
#include "platform/fault_file_system.h"
#include "platform/process.h"
#include "platform/test_util.h"

namespace kelvara::runner {
namespace {

using platform::FaultInjectingFileSystem;
using platform::FsOp;
using runnerproto::RuntimeRetirementBasis;
using runnerproto::RuntimeRetirementState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Canonical runner process instance ids.
const std::string kLaunch = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE";
// The launch that ran before kLaunch: some tests really open an owner under this id, others only
// write its evidence files.
const std::string kPredecessor = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI";
// No test opens an owner under this id, so it has no binding unless a test writes one.
const std::string kStranger = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM";

// Carries both a generation id and an admission id, which makes it a managed URL: its scope is
// "managed-sandbox:gen-1" and its folders come from the sandbox bases.
constexpr std::string_view kManagedURL =
    "wss://engine.example/runner?sandbox_generation_id=gen-1&runner_admission_id=adm-1";
constexpr std::string_view kRunner = "runner-1";
// Exactly 64 digits, the length a binding's executable digest must have; BindingValidity drops one
// digit to get a refusal.
const std::string kHexA(64, 'a');

// Turns a status into one string, so a single comparison checks both success and the exact error
// text and prints the error when it differs.
std::string Text(const base::Status& st) { return st ? std::string("ok") : st.error().Text(); }
template <typename T>
std::string Text(const base::Result<T>& r) {
  return r ? std::string("ok") : r.error().Text();
}

using CapturingHandler = logging::logtest::CapturingHandler;

// The attributes of a record as key=value texts, in order.
std::vector<std::string> AttrTexts(const logging::Record& r) {
  std::vector<std::string> out;
  for (const logging::Attr& a : r.attrs) {
    switch (a.value.kind()) {
      case logging::Value::Kind::kString:
        out.push_back(a.key + "=" + a.value.string_value());
        break;
      case logging::Value::Kind::kInt64:
        out.push_back(a.key + "=" + std::to_string(a.value.int64_value()));
        break;
      default:
        // A value of another kind still yields an entry, so an attribute that changes its kind
        // breaks the expected list instead of vanishing from it.
        out.push_back(a.key + "=?");
    }
  }
  return out;
}

// Platform steps over a real folder, with an in-process lock table and
// failures on cue. Single-threaded.
class FakePlatform final : public RuntimeOwnerPlatform {
 public:
  // Keeps only a reference, so the file system must outlive the platform.
  explicit FakePlatform(platform::FileSystem& fs) : fs_(fs) {}

  // Failing steps by name: "prepare_owner", "lock", "measure",
  // "prepare_launches", "read_binding", "read_seal", "write_binding".
  std::map<std::string, base::Error> failures;
  // What this process measures as. A binding with "boot-1" therefore counts as the same boot, and
  // one with another boot id such as "boot-0" as a cold boot.
  RuntimeIncarnation incarnation{"boot-1", 4242, "2024-05-01T10:00:00Z", kHexA};
  // When false, RetirementSync() returns an empty function, as on a platform that cannot make a
  // seal durable.
  bool has_sync = true;
  std::optional<base::Error> sync_failure;
  // Seal paths in the order their sync was asked for, failed attempts included.
  std::vector<std::string> synced;
  // Lock paths now taken. Lock has no releasing destructor, so an entry goes away only when the
  // owner calls Close() on its lock.
  std::set<std::string> held;
  int lock_closes = 0;
  std::optional<base::Error> lock_close_failure;

  base::Status PrepareOwnerFolder(std::string_view folder) override {
    // The failure is checked first, so a step told to fail leaves the disk untouched.
    KV_RETURN_IF_ERROR(Step("prepare_owner"));
    return fs_.MkdirAll(folder, 0700);
  }
  base::Result<std::unique_ptr<RuntimeOwnerLock>> LockOwner(std::string_view path) override {
    KV_RETURN_IF_ERROR(Step("lock"));
    // insert() reports false for a path already in the set. The loser gets no Lock object and so
    // cannot release the winner's entry.
    if (!held.insert(std::string(path)).second) {
      return base::Unexpected(ErrRuntimeOwnerConflict());
    }
    return std::unique_ptr<RuntimeOwnerLock>(new Lock(*this, std::string(path)));
  }
  base::Result<RuntimeIncarnation> MeasureIncarnation() override {
    KV_RETURN_IF_ERROR(Step("measure"));
    return incarnation;
  }
  base::Status PrepareLaunchesFolder(std::string_view folder) override {
    KV_RETURN_IF_ERROR(Step("prepare_launches"));
    return fs_.MkdirAll(folder, 0700);
  }
  base::Result<std::string> ReadEvidence(std::string_view path) override {
    // One platform call reads both kinds of evidence, and the suffix tells them apart. A seal also
    // ends in ".json", so the longer ending has to be the one tested.
    const bool seal = path.ends_with(".drained.json");
    KV_RETURN_IF_ERROR(Step(seal ? "read_seal" : "read_binding"));
    return fs_.ReadFile(path);
  }
  base::Status WriteBinding(std::string_view path, std::string_view bytes) override {
    KV_RETURN_IF_ERROR(Step("write_binding"));
    return fs_.WriteFile(path, bytes, 0600);
  }
  RetirementSyncFunc RetirementSync() override {
    if (!has_sync) return nullptr;
    // The function points back at this platform and must not outlive it. It looks at sync_failure
    // when called, so a test can set or clear the failure after the owner was opened.
    return [this](std::string_view path) -> base::Status {
      synced.emplace_back(path);
      if (sync_failure) return base::Unexpected(*sync_failure);
      return base::Ok();
    };
  }

 private:
  class Lock final : public RuntimeOwnerLock {
   public:
    Lock(FakePlatform& p, std::string path) : p_(p), path_(std::move(path)) {}
    base::Status Close() override {
      // The entry is dropped and the close counted before any failure is reported, so a failing
      // close still leaves the path free and visible in lock_closes.
      p_.held.erase(path_);
      ++p_.lock_closes;
      if (p_.lock_close_failure) return base::Unexpected(*p_.lock_close_failure);
      return base::Ok();
    }

   private:
    FakePlatform& p_;
    std::string path_;
  };

  // A configured failure stays in the map, so the step fails on every call until the entry is
  // removed or Reset() replaces the platform.
  base::Status Step(const std::string& name) {
    auto it = failures.find(name);
    if (it == failures.end()) return base::Ok();
    return base::Unexpected(it->second);
  }

  platform::FileSystem& fs_;
};

// A Client as the owner sees it.
class FakeClient final : public RuntimeOwnerClient {
 public:
  FakeClient(std::string runner, std::string instance, std::string url,
             std::vector<std::string>* events = nullptr)
      : runner_(std::move(runner)), instance_(std::move(instance)), url_(std::move(url)),
        events_(events) {}

  const std::string& runner_id() const override { return runner_; }
  const std::string& runner_process_instance_id() const override { return instance_; }
  std::string engine_ws_url() const override { return url_; }
  // Records the handover; adopted stays empty for a client the owner turned away.
  void AdoptRuntimeOwnerState(RuntimeOwnerState state) override { adopted = std::move(state); }
  base::Status Close() override {
    // Counted and logged before the failure is returned, so an attempt that fails is visible to
    // the test too.
    ++closes;
    if (events_ != nullptr) events_->push_back("client");
    if (close_failure) return base::Unexpected(*close_failure);
    return base::Ok();
  }

  std::optional<RuntimeOwnerState> adopted;
  int closes = 0;
  std::optional<base::Error> close_failure;

 private:
  std::string runner_, instance_, url_;
  // May be null, for tests that do not look at the order of shutdown.
  std::vector<std::string>* events_;
};

// Members are public so that the cases of a table can arrange through them.
class RuntimeOwnerTest : public ::testing::Test {
 public:
  // Reads fake_ and log_ at the time of the call, so an environment made after Reset() uses the
  // new ones.
  RuntimeOwnerEnvironment Env() {
    RuntimeOwnerEnvironment env;
    env.platform = fake_;
    env.fs = &fs_;
    env.logger = logging::Logger(log_);
    env.bases = bases_;
    return env;
  }
  base::Result<std::shared_ptr<RuntimeOwner>> Open(std::string_view launch = kLaunch,
                                                   std::string_view url = kManagedURL) {
    return OpenRuntimeOwner(url, kRunner, launch, Env());
  }
  // Uses EXPECT because a gtest ASSERT cannot return from a function with a result. On failure the
  // caller gets null and has to check before using it.
  std::shared_ptr<RuntimeOwner> MustOpen(std::string_view launch = kLaunch) {
    auto owner = Open(launch);
    EXPECT_TRUE(owner.has_value()) << Text(owner);
    return owner.value_or(nullptr);
  }
  // Derived from kManagedURL, so this and the helpers built on it describe only owners opened with
  // the default URL.
  RuntimeOwnerPaths Paths() { return RuntimeOwnerPathsFor(kManagedURL, kRunner, bases_).value(); }
  std::string Launches() { return base::filepath::Join({Paths().owner_folder, "launches"}); }
  // Evidence files are named by the SHA-256 of the launch id, not by the id itself.
  std::string BindingFile(std::string_view id) {
    return base::filepath::Join({Launches(), base::Sha256Hex(id) + ".json"});
  }
  std::string SealFile(std::string_view id) {
    return base::filepath::Join({Launches(), base::Sha256Hex(id) + ".drained.json"});
  }
  // A valid binding for the default scope. Its pid and start time differ from the fake's own
  // incarnation, so a test that varies only the boot id does not accidentally describe this
  // process.
  RuntimeLaunchBinding BindingOf(std::string_view id, std::string boot) {
    return RuntimeLaunchBinding{1, Paths().scope, std::string(id),
                                RuntimeIncarnation{std::move(boot), 17, "2024-04-01T08:00:00Z", kHexA}};
  }
  // Writes through the file system rather than the platform, so configured step failures do not
  // get in the way. It also creates the launches folder, since a case may plant evidence before
  // any owner exists. A failed ASSERT here leaves only this helper, not the calling test.
  void WriteEvidence(const std::string& path, const RuntimeLaunchBinding& b) {
    ASSERT_TRUE(fs_.MkdirAll(Launches(), 0700));
    ASSERT_TRUE(fs_.WriteFile(path, base::Encode(b).value(), 0600));
  }
  // A fresh platform, log and owner folders, for one case of a table.
  void Reset() {
    // A new platform starts with no held locks, failures or recorded syncs, and a new log lets
    // each case expect exactly one record.
    fake_ = std::make_shared<FakePlatform>(fs_);
    log_ = std::make_shared<CapturingHandler>();
    (void)fs_.RemoveAll(tmp_ / "sandbox-state");
    (void)fs_.RemoveAll(tmp_ / "state");
  }
  // Matches the runner and launch that Open() uses by default, so the owner accepts it, and
  // reports its close into events_ along with the hooks.
  std::shared_ptr<FakeClient> Client(std::string url = std::string(kManagedURL)) {
    return std::make_shared<FakeClient>(std::string(kRunner), kLaunch, std::move(url), &events_);
  }

  // Declaration order matters below: fs_ must exist before fake_ takes a reference to it, and
  // bases_ is built from tmp_. Destruction runs the other way, so the folder goes last.
  platform::TempFolder tmp_;
  FaultInjectingFileSystem fs_{platform::DefaultFileSystem()};
  std::shared_ptr<FakePlatform> fake_ = std::make_shared<FakePlatform>(fs_);
  std::shared_ptr<CapturingHandler> log_ = std::make_shared<CapturingHandler>();
  RuntimeOwnerBases bases_{tmp_ / "sandbox-state", tmp_ / "sandbox-cache", tmp_ / "state"};
  std::vector<std::string> events_;
};

// ---- scope and folders ----

TEST(RuntimeOwnerPathsTest, ScopeByKind) {
  const RuntimeOwnerBases bases{"/s/owners", "/s/receipts", "/d/state"};
  struct Case {
    std::string url;
    std::string runner;
    std::string scope;
    // Chooses the expected bases: true means the sandbox owner and receipt folders, false the
    // state folder, where owners sit under "runtime-owners".
    bool sandbox_folders;
  };
  // A managed scope needs generation and admission ids that are not blank; the generation is
  // trimmed and the first of two values wins. An activation scope needs ephemeral to be exactly
  // "1" and a sandbox id, and keeps its generation untrimmed, so "%203" gives ": 3". Whatever
  // misses these falls back to the endpoint scope, which drops user, query and fragment but keeps
  // the runner's spaces.
  const Case cases[] = {
      {"wss://e.example/r?sandbox_generation_id=%20gen-1%09&runner_admission_id=a", "r1",
       "managed-sandbox:gen-1", true},
      {"wss://e.example/r?sandbox_generation_id=g&sandbox_generation_id=h&runner_admission_id=a",
       "r1", "managed-sandbox:g", true},
      {"wss://e.example/r?sandbox_generation_id=g&runner_admission_id=%20", "r1",
       std::string("wss://e.example/r\0r1", 20), false},
      {"wss://e.example/r?ephemeral=1&activation_generation=3&sandbox_id=sb", "r1",
       "activation-sandbox:sb:3", true},
      {"wss://e.example/r?ephemeral=1&activation_generation=%203&sandbox_id=sb", "r1",
       "activation-sandbox:sb: 3", true},
      {"wss://e.example/r?ephemeral=true&activation_generation=3&sandbox_id=sb", "r1",
       std::string("wss://e.example/r\0r1", 20), false},
      {"wss://e.example/r?ephemeral=1&activation_generation=3&sandbox_id=", "r1",
       std::string("wss://e.example/r\0r1", 20), false},
      {"wss://u:p@e.example/r?x=1#frag", " r2 ", std::string("wss://e.example/r\0 r2 ", 22),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto paths = RuntimeOwnerPathsFor(c.url, c.runner, bases);
    ASSERT_TRUE(paths.has_value()) << Text(paths);
    EXPECT_EQ(paths->scope, c.scope);
    const std::string digest = base::Sha256Hex(c.scope);
    EXPECT_EQ(paths->owner_folder,
              c.sandbox_folders ? "/s/owners/" + digest : "/d/state/runtime-owners/" + digest);
    // The expected value comes from the journal's own root function, so this checks which base
    // folder and arguments are passed, not how that root is spelled.
    EXPECT_EQ(paths->state_root,
              TurnDispatchStateRootForRunner(c.sandbox_folders ? "/s/receipts" : "/d/state",
                                             c.url, c.runner));
  }
}

// The lock lives in the owner folder, so two URLs for the same endpoint and runner must give the
// same folder; otherwise changed credentials or an extra query key would let two runtimes own it
// at once. Another runner must get a folder of its own.
TEST(RuntimeOwnerPathsTest, EndpointScopeIgnoresUserQueryAndFragmentButNotRunner) {
  const RuntimeOwnerBases bases{"/s/owners", "/s/receipts", "/d/state"};
  auto a = RuntimeOwnerPathsFor("wss://alice:pw@e.example/r?t=1#x", "r1", bases);
  auto b = RuntimeOwnerPathsFor("wss://e.example/r?t=2", "r1", bases);
  auto c = RuntimeOwnerPathsFor("wss://e.example/r", "r2", bases);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->owner_folder, b->owner_folder);
  EXPECT_NE(a->owner_folder, c->owner_folder);
  EXPECT_TRUE(base::Is(RuntimeOwnerPathsFor("://bad", "r1", bases).error(),
                       ErrRuntimeOwnerInvalid()));
}

TEST(RuntimeOwnerPathsTest, SameRuntimeLaunchURL) {
  struct Case {
    std::string client, owner;
    bool same;
  };
  const std::string managed = "wss://e/r?sandbox_generation_id=g&runner_admission_id=a";
  // For a managed URL only what identifies the launch counts: another host or an added trace key
  // still matches, while a different generation, admission or process_key does not. Unmanaged URLs
  // have no such ids, so an extra query key already makes them differ. A URL that cannot be parsed
  // does not match even itself.
  const Case cases[] = {
      {managed, managed, true},
      {managed + "&trace=1", managed, true},
      {"wss://other/r?sandbox_generation_id=g&runner_admission_id=a", managed, true},
      {"wss://e/r?sandbox_generation_id=g&runner_admission_id=b", managed, false},
      {"wss://e/r?sandbox_generation_id=h&runner_admission_id=a", managed, false},
      {managed + "&process_key=k", managed, false},
      {"wss://e/r?x=1", "wss://e/r?x=1", true},
      {"wss://e/r?x=1&y=2", "wss://e/r?x=1", false},
      {"wss://e/r?ephemeral=1", "wss://e/r?ephemeral=1", true},
      {"wss://e/r?x=1", "://bad", false},
      {"://bad", "://bad", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client + " vs " + c.owner);
    EXPECT_EQ(SameRuntimeLaunchURL(c.client, c.owner), c.same);
  }
}

// ---- opening ----

TEST_F(RuntimeOwnerTest, ThisPlatformRefusesAndCreatesNothing) {
  RuntimeOwnerEnvironment env = Env();
  env.platform = nullptr;  // this build's platform
  auto owner = OpenRuntimeOwner(kManagedURL, kRunner, kLaunch, env);
  ASSERT_FALSE(owner.has_value());
  EXPECT_TRUE(base::Is(owner.error(), ErrRuntimeOwnerUnconfirmed()));
  EXPECT_EQ(owner.error().Text(),
            "runtime_owner_unconfirmed: predecessor ownership cannot be established");
  // A refusal leaves one warning, which names the scope only by its digest. No incarnation could
  // be measured, so host_pid is the real id of this test process, unlike the 4242 logged after a
  // successful open.
  auto records = log_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::kWarn);
  EXPECT_EQ(records[0].message, "runtime ownership refused");
  EXPECT_THAT(AttrTexts(records[0]),
              ElementsAre("event=runtime_owner_refused", "reason=owner_unconfirmed",
                          "scope_digest=" + base::Sha256Hex("managed-sandbox:gen-1"),
                          "runner_process_instance_id=" + kLaunch,
                          "host_pid=" + std::to_string(platform::ProcessID())));
  // All three base folders lie under this one, so an empty listing proves that no folder, lock or
  // binding was made.
  EXPECT_THAT(fs_.ReadDir(tmp_.path()).value(), IsEmpty());
}

TEST_F(RuntimeOwnerTest, InvalidInputsFailWithoutLogging) {
  struct Case {
    std::string url, runner, instance;
  };
  const Case cases[] = {
      {std::string(kManagedURL), " \t", kLaunch},
      {std::string(kManagedURL), std::string(kRunner), " "},
      {"://bad", std::string(kRunner), kLaunch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + "|" + c.runner + "|" + c.instance);
    RuntimeOwnerEnvironment env = Env();
    // This build's platform would refuse with the unconfirmed error and a log record. Getting the
    // invalid error and an empty log instead shows that the inputs are checked before any platform
    // step.
    env.platform = nullptr;
    auto owner = OpenRuntimeOwner(c.url, c.runner, c.instance, env);
    ASSERT_FALSE(owner.has_value());
    EXPECT_EQ(owner.error().Text(), "runtime_owner_invalid: runtime ownership evidence is invalid");
  }
  EXPECT_THAT(log_->Records(), IsEmpty());
}

TEST_F(RuntimeOwnerTest, OpenBindsTheLaunchAndLogs) {
  auto owner = MustOpen();
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->Root(), Paths().owner_folder);
  EXPECT_EQ(owner->LaunchID(), kLaunch);
  // Compares the file byte for byte, so the order of the keys, the missing whitespace and the pid
  // as a number are all part of what is fixed.
  EXPECT_EQ(fs_.ReadFile(BindingFile(kLaunch)).value(),
            R"({"version":1,"scope":"managed-sandbox:gen-1","launch_id":")" + kLaunch +
                R"(","incarnation":{"boot_id":"boot-1","pid":4242,)"
                R"("started":"2024-05-01T10:00:00Z","executable_sha256":")" +
                kHexA + R"("}})");
  EXPECT_EQ(owner->DispatchJournal()->Root(), Paths().state_root);
  EXPECT_EQ(owner->SelectionJournal()->Root(),
            base::filepath::Join({Paths().state_root, "apply"}));
  EXPECT_TRUE(fake_->held.contains(base::filepath::Join({Paths().owner_folder, "owner.lock"})));

  auto records = log_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::kInfo);
  EXPECT_EQ(records[0].message, "runtime ownership acquired");
  // Here host_pid and the process details come from the measured incarnation, not from the test
  // process.
  EXPECT_THAT(AttrTexts(records[0]),
              ElementsAre("event=runtime_owner_acquired",
                          "scope_digest=" + base::Sha256Hex("managed-sandbox:gen-1"),
                          "runner_process_instance_id=" + kLaunch, "host_pid=4242",
                          "boot_id=boot-1", "process_start=2024-05-01T10:00:00Z",
                          "executable_sha256=" + kHexA));
  // Close() was not called: destroying the owner is enough to release the lock.
  owner.reset();
  EXPECT_THAT(fake_->held, IsEmpty());
}

TEST_F(RuntimeOwnerTest, RefusalsAndTheirReasons) {
  const base::Error boom("boom");
  struct Case {
    std::string name;
    std::function<void(RuntimeOwnerTest&)> arrange;
    std::string text;
    std::string reason;
    // Folder and lock failures happen before a lock is held and expect 0. Every later failure
    // expects 1, because the owner must give back the lock it took or the scope would stay
    // blocked.
    int lock_closes;
  };
  const std::string invalid = "runtime_owner_invalid: runtime ownership evidence is invalid";
  // Errors of the launches folder and of writing the binding pass through as they are, while
  // measuring and reading are wrapped in the invalid error. A damaged binding shows that text
  // twice, since decoding already fails with it. The log reason is "state_invalid" for any error
  // that is not one of the named ownership errors, such as "boom".
  const std::vector<Case> cases = {
      {"folder",
       [](RuntimeOwnerTest& t) { t.fake_->failures.emplace("prepare_owner", ErrRuntimeOwnerUnconfirmed()); },
       ErrRuntimeOwnerUnconfirmed().Text(), "owner_unconfirmed", 0},
      {"conflict", [](RuntimeOwnerTest& t) { t.fake_->failures.emplace("lock", ErrRuntimeOwnerConflict()); },
       ErrRuntimeOwnerConflict().Text(), "owner_conflict", 0},
      {"measure", [&](RuntimeOwnerTest& t) { t.fake_->failures.emplace("measure", boom); },
       invalid + ": measure process: boom", "state_invalid", 1},
      {"launches", [&](RuntimeOwnerTest& t) { t.fake_->failures.emplace("prepare_launches", boom); },
       "boom", "state_invalid", 1},
      {"reused",
       [](RuntimeOwnerTest& t) { t.WriteEvidence(t.BindingFile(kLaunch), t.BindingOf(kLaunch, "boot-1")); },
       ErrRuntimeLaunchReused().Text(), "launch_reused", 1},
      {"unreadable binding", [&](RuntimeOwnerTest& t) { t.fake_->failures.emplace("read_binding", boom); },
       invalid + ": boom", "state_invalid", 1},
      {"damaged binding",
       [](RuntimeOwnerTest& t) {
         // Written by hand because WriteEvidence() can only produce a well-formed binding.
         ASSERT_TRUE(t.fs_.MkdirAll(t.Launches(), 0700));
         ASSERT_TRUE(t.fs_.WriteFile(t.BindingFile(kLaunch), "{", 0600));
       },
       invalid + ": " + invalid, "state_invalid", 1},
      {"write binding", [&](RuntimeOwnerTest& t) { t.fake_->failures.emplace("write_binding", boom); },
       "boom", "state_invalid", 1},
      {"lock close",
       [&](RuntimeOwnerTest& t) {
         t.fake_->failures.emplace("write_binding", boom);
         // Two failures in one open: the reason for refusing comes first and the failed unlock is
         // joined on a second line, so neither hides the other.
         t.fake_->lock_close_failure = base::Error("unlock failed");
       },
       "boom\nunlock failed", "state_invalid", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeOwnerTest& t = *this;
    t.Reset();
    c.arrange(t);
    auto owner = t.Open();
    ASSERT_FALSE(owner.has_value());
    EXPECT_EQ(owner.error().Text(), c.text);
    EXPECT_EQ(t.fake_->lock_closes, c.lock_closes);
    EXPECT_THAT(t.fake_->held, IsEmpty());
    auto records = t.log_->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "runtime ownership refused");
    // The reason is the second attribute, right after the event.
    EXPECT_EQ(AttrTexts(records[0]).at(1), "reason=" + c.reason);
  }
}

TEST_F(RuntimeOwnerTest, SecondOwnerOfOneScopeConflicts) {
  // Has to stay alive during the second open, as its lock is what causes the conflict. The launch
  // ids differ, which shows that the lock belongs to the scope and not to the launch.
  auto first = MustOpen();
  auto second = Open(kPredecessor);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), ErrRuntimeOwnerConflict()));
}

TEST_F(RuntimeOwnerTest, OpeningFencesTurnsOfAnEarlierLaunch) {
  {
    // The earlier owner goes away at the end of this block without Close(), like a runtime that
    // stopped in the middle of a turn. The block is needed to release its lock before the next
    // open.
    auto earlier = MustOpen(kPredecessor);
    ASSERT_TRUE(earlier->DispatchJournal()->Admit("turn-1", "d1", "2024-05-01T10:00:00Z").ok());
  }
  auto owner = MustOpen();
  auto receipt = owner->DispatchJournal()->Read("turn-1");
  ASSERT_TRUE(receipt.has_value() && receipt->has_value()) << Text(receipt);
  // The turn can no longer finish, so opening marks it failed instead of leaving it open. The
  // earlier launch's binding is still there; the next test removes it.
  EXPECT_EQ((*receipt)->state, "failed");
  EXPECT_EQ((*receipt)->error, "runner_restarted_during_turn");
}

TEST_F(RuntimeOwnerTest, OpeningStopsOnATurnOfAnUnprovenLaunch) {
  {
    auto earlier = MustOpen(kPredecessor);
    ASSERT_TRUE(earlier->DispatchJournal()->Admit("turn-1", "d1", "2024-05-01T10:00:00Z").ok());
  }
  // The unfinished turn now names a launch with no evidence behind it. Opening then refuses rather
  // than fail a turn whose owner it cannot prove, and the error matches both the ownership error
  // and the missing file.
  ASSERT_TRUE(fs_.Remove(BindingFile(kPredecessor)));
  auto owner = Open();
  ASSERT_FALSE(owner.has_value());
  EXPECT_TRUE(base::Is(owner.error(), ErrRuntimeOwnerUnconfirmed()));
  EXPECT_TRUE(base::Is(owner.error(), base::ErrNotExist()));
}

// ---- attaching ----

TEST_F(RuntimeOwnerTest, AttachChecksTheClient) {
  const std::string unmanaged = "wss://e.example/r?x=1";
  struct Case {
    std::string name;
    std::string owner_url;
    std::string runner, instance, url;
    bool ok;
  };
  const std::string managed(kManagedURL);
  // Runner and instance must match exactly, so a leading space is enough to refuse. The URL
  // follows the rule of SameRuntimeLaunchURL: "&trace=7" is harmless on a managed URL and a
  // mismatch on an unmanaged one.
  const Case cases[] = {
      {"same", managed, std::string(kRunner), kLaunch, managed, true},
      {"unrelated key", managed, std::string(kRunner), kLaunch, managed + "&trace=7", true},
      {"runner", managed, "runner-2", kLaunch, managed, false},
      {"runner spacing", managed, " runner-1", kLaunch, managed, false},
      {"instance", managed, std::string(kRunner), kStranger, managed, false},
      {"generation", managed, std::string(kRunner), kLaunch,
       "wss://engine.example/runner?sandbox_generation_id=gen-2&runner_admission_id=adm-1", false},
      {"unmanaged same", unmanaged, std::string(kRunner), kLaunch, unmanaged, true},
      {"unmanaged unrelated key", unmanaged, std::string(kRunner), kLaunch, unmanaged + "&trace=7",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case opens kLaunch again; the binding left by the case before would make that fail as
    // a reused launch.
    Reset();
    auto owner = Open(kLaunch, c.owner_url);
    ASSERT_TRUE(owner.has_value()) << Text(owner);
    auto client = std::make_shared<FakeClient>(c.runner, c.instance, c.url);
    auto attached = (*owner)->Attach(client);
    if (!c.ok) {
      ASSERT_FALSE(attached.has_value());
      EXPECT_TRUE(base::Is(attached.error(), ErrRuntimeOwnerInvalid()));
      // A refused client must not have received the journals, or it could write turns for an owner
      // it does not belong to.
      EXPECT_FALSE(client->adopted.has_value());
      continue;
    }
    ASSERT_TRUE(attached.has_value()) << Text(attached);
    EXPECT_EQ(*attached, client);
    ASSERT_TRUE(client->adopted.has_value());
    // The client gets the owner's own journals and work admission rather than ones it opened
    // itself, so its writes pass the gate that Close() shuts.
    EXPECT_EQ(client->adopted->turn_dispatch_journal, (*owner)->DispatchJournal());
    EXPECT_EQ(client->adopted->turn_selection_journal, (*owner)->SelectionJournal());
    EXPECT_EQ(client->adopted->turn_dispatch_state_root, (*owner)->DispatchJournal()->Root());
    EXPECT_EQ(client->adopted->work_admission, (*owner)->WorkAdmission());
  }
}

TEST_F(RuntimeOwnerTest, AttachKeepsTheFirstLiveClient) {
  auto owner = MustOpen();
  auto first = Client();
  ASSERT_TRUE(owner->Attach(first).has_value());
  auto second = Client();
  auto attached = owner->Attach(second);
  ASSERT_TRUE(attached.has_value());
  // The call succeeds but answers with the client already attached, so a caller must go on with
  // the returned client and not the one it passed.
  EXPECT_EQ(*attached, first);
  EXPECT_FALSE(second->adopted.has_value());

  // The last result still holds the first client, so both references have to go before it is
  // destroyed. The owner does not keep its client alive, which is why the third can then take the
  // place.
  attached = {};
  first.reset();
  auto third = Client();
  attached = owner->Attach(third);
  ASSERT_TRUE(attached.has_value());
  EXPECT_EQ(*attached, third);
  EXPECT_TRUE(third->adopted.has_value());
}

// ---- shutdown and closing ----

TEST_F(RuntimeOwnerTest, CloseRunsClientThenHooksInReverseAndSeals) {
  auto owner = MustOpen();
  auto client = Client();
  ASSERT_TRUE(owner->Attach(client).has_value());
  for (std::string name : {"A", "B", "C"}) {
    ASSERT_TRUE(owner->AddShutdown([this, name] {
      events_.push_back(name);
      return base::Ok();
    }));
  }
  ASSERT_EQ(Text(owner->Close()), "ok");
  // The client closes first, while everything the hooks tear down is still there. Hooks then run
  // last-registered first, so a later one may rely on what an earlier one set up.
  EXPECT_THAT(events_, ElementsAre("client", "C", "B", "A"));
  // The seal is a copy of the binding, which is how a later reader can tell that it belongs to
  // this launch.
  EXPECT_EQ(fs_.ReadFile(SealFile(kLaunch)).value(), fs_.ReadFile(BindingFile(kLaunch)).value());
  // The sync is asked for once, on the final path and not on a temporary name.
  EXPECT_THAT(fake_->synced, ElementsAre(SealFile(kLaunch)));
  std::vector<platform::DirEntry> entries = fs_.ReadDir(Launches()).value();
  EXPECT_EQ(entries.size(), 2u);  // no temporary file left

  // From here on calls that would add work, write or judge a predecessor are refused, the
  // journal's own Admit() included.
  EXPECT_EQ(Text(owner->AddShutdown([] { return base::Ok(); })), "runtime_owner_closed");
  EXPECT_EQ(Text(owner->Attach(Client())), "runtime_owner_closed");
  EXPECT_EQ(Text(owner->BeginJournalWrite()), "runtime_owner_closed");
  EXPECT_EQ(owner->DispatchJournal()->Admit("turn-1", "d1", "2024-05-01T10:00:00Z").status.error().Text(),
            "runtime_owner_closed");
  EXPECT_EQ(Text(owner->LifetimeRetired(kPredecessor)), "runtime_owner_closed");
  EXPECT_EQ(Text(owner->RetirementStatus(kPredecessor).status), "runtime_owner_closed");

  // Emptied so that a client or hook run again by the second Close() would show up.
  events_.clear();
  EXPECT_EQ(Text(owner->Close()), "ok");
  EXPECT_THAT(events_, IsEmpty());
  EXPECT_EQ(client->closes, 1);
  EXPECT_EQ(fake_->lock_closes, 0);  // Close keeps the ownership lock
}

TEST_F(RuntimeOwnerTest, FailedShutdownLeavesTheOwnerClosingAndUnsealed) {
  auto owner = MustOpen();
  auto client = Client();
  ASSERT_TRUE(owner->Attach(client).has_value());
  client->close_failure = base::Error("client stuck");
  int hook_runs = 0;
  bool hook_fails = true;
  // The flag is captured by reference, so the test can let the same hook succeed on the second
  // attempt.
  ASSERT_TRUE(owner->AddShutdown([&]() -> base::Status {
    ++hook_runs;
    if (hook_fails) return base::Unexpected("hook failed");
    return base::Ok();
  }));
  // A raw pointer, because a hook holding the shared owner would keep that owner alive through its
  // own hook list.
  RuntimeOwner* raw = owner.get();
  ASSERT_TRUE(owner->AddShutdown([raw]() -> base::Status {
    // Journal writes still pass the gate while hooks run.
    KV_ASSIGN_OR_RETURN(auto release, raw->BeginJournalWrite());
    release();
    return base::Ok();
  }));

  // The client's failure stops neither hook, and both errors are reported in the order they
  // happened. The journal hook adds no line, which shows that its write was let through.
  EXPECT_EQ(Text(owner->Close()), "client stuck\nhook failed");
  EXPECT_FALSE(fs_.ReadFile(SealFile(kLaunch)).has_value());
  EXPECT_EQ(Text(owner->AddShutdown([] { return base::Ok(); })), "runtime_owner_closed");
  EXPECT_EQ(Text(owner->Attach(Client())), "runtime_owner_closed");
  // A failed close leaves a state in between: new hooks and clients are refused, but the journal
  // still accepts writes so that running work can be recorded.
  EXPECT_TRUE(owner->DispatchJournal()->Admit("turn-1", "d1", "2024-05-01T10:00:00Z").ok());

  client->close_failure.reset();
  hook_fails = false;
  // Calling Close() again is the way to recover. It runs the client and the failed hook a second
  // time, and only after they succeed is the seal written.
  ASSERT_EQ(Text(owner->Close()), "ok");
  EXPECT_EQ(client->closes, 2);
  EXPECT_EQ(hook_runs, 2);
  EXPECT_TRUE(fs_.ReadFile(SealFile(kLaunch)).has_value());
}

TEST_F(RuntimeOwnerTest, EmptyHookIsRefused) {
  auto owner = MustOpen();
  // An empty function is turned down when registered, with the error of a closed owner even though
  // this one is open.
  EXPECT_EQ(Text(owner->AddShutdown(nullptr)), "runtime_owner_closed");
}

TEST_F(RuntimeOwnerTest, SealFailuresLeaveTheOwnerClosing) {
  struct Case {
    std::string name;
    std::function<void(RuntimeOwnerTest&)> arrange;  // after opening
    std::string text;
    // Whether a file stands at the seal's final path afterwards. The sync comes after the rename,
    // so a missing or failing sync leaves the seal there, while a failed write or rename leaves
    // nothing.
    bool seal_left;
    bool has_sync = true;
  };
  const std::string invalid = "runtime_owner_invalid: runtime ownership evidence is invalid";
  const std::vector<Case> cases = {
      {"no sync", [](RuntimeOwnerTest&) {}, ErrRuntimeOwnerUnconfirmed().Text(), true, false},
      {"sync fails", [](RuntimeOwnerTest& t) { t.fake_->sync_failure = base::Error("no barrier"); },
       "no barrier", true},
      {"seal unreadable",
       [](RuntimeOwnerTest& t) { t.fake_->failures.emplace("read_seal", base::Error("eio")); }, "eio",
       false},
      {"foreign seal",
       [](RuntimeOwnerTest& t) { t.WriteEvidence(t.SealFile(kLaunch), t.BindingOf(kLaunch, "boot-0")); },
       invalid, true},
      {"temp sync", [](RuntimeOwnerTest& t) { t.fs_.FailOnce(FsOp::kFileSync, EIO); },
       "sync ", false},
      {"rename", [](RuntimeOwnerTest& t) { t.fs_.FailOnce(FsOp::kRename, EIO); }, "rename ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeOwnerTest& t = *this;
    t.Reset();
    // Set before the open, unlike the other arrangements, which wait until the owner exists.
    t.fake_->has_sync = c.has_sync;
    auto owner = t.MustOpen();
    ASSERT_NE(owner, nullptr);
    // Done after opening, so that a fault meant for the next file sync or rename hits the seal and
    // not the binding.
    c.arrange(t);
    base::Status closed = owner->Close();
    // Removes the file system's hook, so that no injected fault can reach the reads below or the
    // next case.
    t.fs_.SetHook(nullptr);
    ASSERT_FALSE(closed.has_value());
    // Only the start is compared, as the file-system cases give just the name of the failed
    // operation.
    EXPECT_THAT(closed.error().Text(), ::testing::StartsWith(c.text));
    EXPECT_EQ(t.fs_.ReadFile(t.SealFile(kLaunch)).has_value(), c.seal_left);
    // The binding is always there and the seal makes two; a higher count would mean a temporary
    // file was left behind.
    EXPECT_EQ(t.fs_.ReadDir(t.Launches()).value().size(), c.seal_left ? 2u : 1u);
    // Still closing: the gate is open.
    EXPECT_TRUE(owner->BeginJournalWrite().has_value());
  }
}

TEST_F(RuntimeOwnerTest, CloseAcceptsItsOwnSealAgain) {
  auto owner = MustOpen();
  fake_->sync_failure = base::Error("no barrier");
  EXPECT_EQ(Text(owner->Close()), "no barrier");  // written, not known durable
  fake_->sync_failure.reset();
  // The seal from the first attempt is already in place. It equals the binding, so it is accepted
  // and only its sync is repeated; a differing one is refused, as the foreign seal case above
  // shows.
  EXPECT_EQ(Text(owner->Close()), "ok");
  EXPECT_THAT(fake_->synced, ElementsAre(SealFile(kLaunch), SealFile(kLaunch)));
  EXPECT_EQ(fs_.ReadDir(Launches()).value().size(), 2u);
}

// Races several journal writers against Close(). Each writer must end with the closed error, and
// each turn it was told had been admitted must still be readable, so no acknowledged write is lost
// at the gate.
TEST_F(RuntimeOwnerTest, CloseFencesConcurrentJournalWrites) {
  auto owner = MustOpen();
  constexpr int kWriters = 4;
  // Each writer touches only its own element, so no lock is needed; the test reads them after the
  // block that holds the task group has ended.
  std::vector<std::vector<std::string>> admitted(kWriters);
  std::vector<std::string> last_error(kWriters);
  std::vector<base::Signal> wrote(kWriters);
  // A failed close leaves the journal open, so the writers would never meet an error and would
  // loop forever without this flag.
  std::atomic<bool> give_up{false};
  {
    base::TaskGroup writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.Go([&, w] {
        for (int k = 0; !give_up; ++k) {
          // The writer and round numbers make every turn id unique, so no admission repeats an
          // earlier one.
          const std::string turn = "turn-" + std::to_string(w) + "-" + std::to_string(k);
          TurnDispatchReceiptAnswer answer =
              owner->DispatchJournal()->Admit(turn, "d1", "2024-05-01T10:00:00Z");
          if (!answer.ok()) {
            last_error[w] = answer.status.error().Text();
            break;
          }
          admitted[w].push_back(turn);
          wrote[w].Fire();
        }
      });
    }
    bool all_wrote = true;
    // Waits for one write from each writer, so Close() really meets running writers. WaitFor()
    // stands before the && so that every signal is waited for even after one has timed out.
    for (base::Signal& s : wrote) all_wrote = s.WaitFor(std::chrono::seconds(60)) && all_wrote;
    // Close even when a writer is stuck, so that the others end.
    base::Status closed = owner->Close();
    if (!closed) give_up = true;
    EXPECT_EQ(Text(closed), "ok");
    EXPECT_TRUE(all_wrote);
  }
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(last_error[w], "runtime_owner_closed");
    for (const std::string& turn : admitted[w]) {
      auto receipt = owner->DispatchJournal()->Read(turn);
      EXPECT_TRUE(receipt.has_value() && receipt->has_value()) << turn;
    }
  }
}

// ---- predecessors and retirement ----

TEST_F(RuntimeOwnerTest, ValidatePredecessor) {
  auto owner = MustOpen();
  WriteEvidence(BindingFile(kPredecessor), BindingOf(kPredecessor, "boot-0"));
  EXPECT_EQ(Text(owner->ValidatePredecessor(kPredecessor)), "ok");
  // Neither an empty id nor the owner's own launch can be a predecessor, although a valid binding
  // for kLaunch does exist.
  EXPECT_EQ(Text(owner->ValidatePredecessor("")), ErrRuntimeOwnerUnconfirmed().Text());
  EXPECT_EQ(Text(owner->ValidatePredecessor(kLaunch)), ErrRuntimeOwnerUnconfirmed().Text());
  base::Status missing = owner->ValidatePredecessor(kStranger);
  ASSERT_FALSE(missing.has_value());
  // The error matches both the ownership error and the missing file, so a caller can tell absent
  // evidence from damaged evidence.
  EXPECT_TRUE(base::Is(missing.error(), ErrRuntimeOwnerUnconfirmed()));
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist()));
}

TEST_F(RuntimeOwnerTest, BindingValidity) {
  struct Case {
    std::string name;
    std::function<void(RuntimeLaunchBinding&)> change;
    bool valid;
  };
  // Each row breaks one field of a binding that is otherwise valid, so a refusal can only come
  // from that field. The pid rows mark the boundary: 0 is refused and 1 accepted.
  const std::vector<Case> cases = {
      {"as written", [](RuntimeLaunchBinding&) {}, true},
      {"version 2", [](RuntimeLaunchBinding& b) { b.version = 2; }, false},
      {"other scope", [](RuntimeLaunchBinding& b) { b.scope = "managed-sandbox:gen-2"; }, false},
      {"other launch", [](RuntimeLaunchBinding& b) { b.launch_id = kStranger; }, false},
      {"pid 0", [](RuntimeLaunchBinding& b) { b.incarnation.pid = 0; }, false},
      {"pid 1", [](RuntimeLaunchBinding& b) { b.incarnation.pid = 1; }, true},
      {"no boot", [](RuntimeLaunchBinding& b) { b.incarnation.boot_id.clear(); }, false},
      {"no start", [](RuntimeLaunchBinding& b) { b.incarnation.started.clear(); }, false},
      {"digest 63", [](RuntimeLaunchBinding& b) { b.incarnation.executable_sha256.pop_back(); }, false},
  };
  auto owner = MustOpen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeLaunchBinding b = BindingOf(kPredecessor, "boot-0");
    c.change(b);
    // Overwrites the same file while one owner stays open, so the result also shows that the
    // binding is read anew on each call.
    WriteEvidence(BindingFile(kPredecessor), b);
    EXPECT_EQ(Text(owner->ValidatePredecessor(kPredecessor)) == "ok", c.valid);
  }
}

TEST_F(RuntimeOwnerTest, RetirementStatusRows) {
  const std::string invalid = "runtime_owner_invalid: runtime ownership evidence is invalid";
  struct Case {
    std::string name;
    std::function<void(RuntimeOwnerTest&)> arrange;
    std::string id;
    RuntimeRetirementState state;
    std::optional<RuntimeRetirementBasis> basis;
    // Checked apart from the state, since the two are independent: an unconfirmed answer may carry
    // no error, and a retired one may carry one.
    std::string error;  // "ok" for none
    bool has_sync = true;
  };
  // The boot id is captured by value because the returned function runs long after this call has
  // ended.
  auto binding = [](std::string boot) {
    return [boot](RuntimeOwnerTest& t) {
      t.WriteEvidence(t.BindingFile(kPredecessor), t.BindingOf(kPredecessor, boot));
    };
  };
  // Builds the complete evidence of a graceful shutdown in the current boot, then applies one
  // optional change that spoils it.
  auto sealed = [binding](std::function<void(RuntimeOwnerTest&)> then = nullptr) {
    return [binding, then](RuntimeOwnerTest& t) {
      binding("boot-1")(t);
      t.WriteEvidence(t.SealFile(kPredecessor), t.BindingOf(kPredecessor, "boot-1"));
      if (then) then(t);
    };
  };
  const auto kUnconfirmed = RuntimeRetirementState::kUnconfirmed;
  const auto kRetired = RuntimeRetirementState::kRetired;
  // A binding from another boot proves retirement without a seal. In the same boot a seal equal to
  // the binding is needed, and its sync must succeed. A missing binding or seal means only
  // unconfirmed, without an error, whereas unreadable, damaged or differing evidence is reported.
  // With the boot id " boot-0" the state is retired and the evidence present, yet the status still
  // carries an error.
  const std::vector<Case> cases = {
      {"not canonical", binding("boot-0"), kPredecessor + "=", kUnconfirmed, std::nullopt,
       "runtime retirement requires a canonical runner process identity"},
      {"own launch", binding("boot-0"), kLaunch, kUnconfirmed, std::nullopt, "ok"},
      {"no binding", [](RuntimeOwnerTest&) {}, kPredecessor, kUnconfirmed, std::nullopt, "ok"},
      {"binding unreadable",
       [](RuntimeOwnerTest& t) { t.fake_->failures.emplace("read_binding", base::Error("eio")); },
       kPredecessor, kUnconfirmed, std::nullopt, "eio"},
      {"binding damaged",
       [](RuntimeOwnerTest& t) {
         ASSERT_TRUE(t.fs_.MkdirAll(t.Launches(), 0700));
         // Well-formed JSON of the wrong shape: an array where a record is expected.
         ASSERT_TRUE(t.fs_.WriteFile(t.BindingFile(kPredecessor), "[]", 0600));
       },
       kPredecessor, kUnconfirmed, std::nullopt, invalid},
      {"cold boot", binding("boot-0"), kPredecessor, kRetired, RuntimeRetirementBasis::kColdBoot,
       "ok"},
      {"cold boot, boot id not canonical", binding(" boot-0"), kPredecessor, kRetired,
       RuntimeRetirementBasis::kColdBoot, "runtime retirement requires canonical boot identities"},
      {"same boot, no seal", binding("boot-1"), kPredecessor, kUnconfirmed, std::nullopt, "ok"},
      {"same boot, seal unreadable",
       sealed([](RuntimeOwnerTest& t) { t.fake_->failures.emplace("read_seal", base::Error("eio")); }),
       kPredecessor, kUnconfirmed, std::nullopt, "eio"},
      {"same boot, seal differs",
       [binding](RuntimeOwnerTest& t) {
         binding("boot-1")(t);
         RuntimeLaunchBinding other = t.BindingOf(kPredecessor, "boot-1");
         // The binding has pid 17, so this seal is valid by itself but describes another process.
         other.incarnation.pid = 18;
         t.WriteEvidence(t.SealFile(kPredecessor), other);
       },
       kPredecessor, kUnconfirmed, std::nullopt, invalid},
      {"same boot, no sync", sealed(), kPredecessor, kUnconfirmed, std::nullopt,
       ErrRuntimeOwnerUnconfirmed().Text(), false},
      {"same boot, sync fails",
       sealed([](RuntimeOwnerTest& t) { t.fake_->sync_failure = base::Error("no barrier"); }),
       kPredecessor, kUnconfirmed, std::nullopt, "no barrier"},
      {"graceful", sealed(), kPredecessor, kRetired, RuntimeRetirementBasis::kGracefulShutdown,
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeOwnerTest& t = *this;
    t.Reset();
    t.fake_->has_sync = c.has_sync;
    auto owner = t.MustOpen();
    ASSERT_NE(owner, nullptr);
    c.arrange(t);
    RuntimeRetirementAnswer answer = owner->RetirementStatus(c.id);
    EXPECT_EQ(answer.state, c.state);
    EXPECT_EQ(Text(answer.status), c.error);
    // An ASSERT, because the lines below dereference the evidence.
    ASSERT_EQ(answer.evidence.has_value(), c.basis.has_value());
    if (c.basis) {
      EXPECT_EQ(answer.evidence->basis, *c.basis);
      EXPECT_EQ(answer.evidence->observer_boot_id, "boot-1");
    }
    if (c.basis == RuntimeRetirementBasis::kGracefulShutdown) {
      // The reader syncs the seal itself before it reports retirement, since a predecessor may
      // have written the file and then failed to make it durable.
      EXPECT_THAT(t.fake_->synced, ElementsAre(t.SealFile(kPredecessor)));
    }
  }
}

TEST_F(RuntimeOwnerTest, AGracefulCloseIsReadAsRetirementByTheNextLaunch) {
  {
    auto earlier = MustOpen(kPredecessor);
    // Writes the seal but keeps the lock; the end of the block destroys the owner and frees the
    // scope for the next launch.
    ASSERT_TRUE(earlier->Close());
  }
  auto owner = MustOpen();
  auto response = RetirementStatusResponse(owner.get(), kPredecessor);
  ASSERT_TRUE(response.has_value()) << Text(response);
  // Fixes the JSON a caller receives. Both boot ids are "boot-1" because the fake measures the
  // same boot for both launches, so the basis has to be the seal.
  EXPECT_EQ(base::Encode(*response).value(),
            R"({"runner_process_instance_id":")" + kPredecessor +
                R"(","state":"retired","evidence":{"basis":"graceful_shutdown",)"
                R"("predecessor_boot_id":"boot-1","observer_boot_id":"boot-1"}})");
  EXPECT_EQ(owner->LifetimeRetired(kPredecessor).value_or(false), true);
}

TEST_F(RuntimeOwnerTest, LifetimeRetired) {
  auto owner = MustOpen();
  WriteEvidence(BindingFile(kPredecessor), BindingOf(kPredecessor, "boot-1"));
  // An empty id, the owner's own launch and a launch without evidence all answer false without an
  // error, so false means not proven retired rather than proven alive.
  EXPECT_EQ(owner->LifetimeRetired("").value(), false);
  EXPECT_EQ(owner->LifetimeRetired(kLaunch).value(), false);
  EXPECT_EQ(owner->LifetimeRetired(kPredecessor).value(), false);  // same boot, no seal
  EXPECT_EQ(owner->LifetimeRetired(kStranger).value(), false);     // never bound
  // The same id turns from false to true as soon as a binding from another boot exists.
  WriteEvidence(BindingFile(kStranger), BindingOf(kStranger, "boot-0"));
  EXPECT_EQ(owner->LifetimeRetired(kStranger).value(), true);  // cold boot
  // An id that is neither empty nor canonical is an error, not a plain false.
  EXPECT_EQ(Text(owner->LifetimeRetired("launch-1")),
            "runtime retirement requires a canonical runner process identity");
}

TEST(RuntimeOwnerlessTest, RetirementWithoutAnOwner) {
  // With no owner there is nobody to check evidence, so the answer is unconfirmed together with an
  // error, never a crash on the null pointer.
  RuntimeRetirementAnswer answer = RetirementStatus(nullptr, kLaunch);
  EXPECT_EQ(answer.state, RuntimeRetirementState::kUnconfirmed);
  EXPECT_FALSE(answer.evidence.has_value());
  EXPECT_EQ(Text(answer.status),
            "runtime_owner_unconfirmed: predecessor ownership cannot be established");
  EXPECT_EQ(Text(RetirementStatusResponse(nullptr, kLaunch)),
            "runtime_owner_unconfirmed: predecessor ownership cannot be established");
  // The form of the id is checked before the missing owner, so a malformed or empty id gets its
  // own error even here.
  EXPECT_EQ(Text(RetirementStatusResponse(nullptr, "not-an-id")),
            "runtime retirement requires a canonical runner process identity");
  EXPECT_EQ(Text(RetirementStatusResponse(nullptr, "")),
            "runtime retirement requires a canonical runner process identity");
}

}  // namespace
}  // namespace kelvara::runner
