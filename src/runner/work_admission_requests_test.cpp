/*
 * Checks the validation, the block and allow steps and the census separately, without a Client or
 * a connection. The state tests drive a real RuntimeWorkAdmission with a census function of their
 * own and then try to begin work, to see whether the block is really in effect. The census tests
 * put receipts, selections and running work into a Fixture and compare the resulting counts. Work
 * begun there stays in flight until its release function is called.
 */
#include "runner/work_admission_requests.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "runner/runner_testing.h"

namespace kelvara::runner {
namespace {

constexpr std::string_view kInstanceID = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// Serves both as the Client's scope and as the scope in each request, so the two match unless a
// case changes one field.
runnerproto::RuntimeWorkScope Scope() { return {"runner-1", "adm-1", "gen-1", std::string(kInstanceID)}; }

// Builds a request that is valid as long as the preparation id is, so a case spoils just the part
// it is about.
runnerproto::RuntimeWorkAdmissionRequest Request(std::string preparation) {
  runnerproto::RuntimeWorkAdmissionRequest req;
  req.schema_version = 1;
  req.scope = Scope();
  req.preparation_id = std::move(preparation);
  return req;
}

TEST(ValidateWorkAdmissionTest, Cases) {
  struct Case {
    std::string name;
    runnerproto::RuntimeWorkAdmissionRequest req;
    std::string error;  // empty: valid
  };
  // Changes one thing in an otherwise valid request, which ties the expected error to that change.
  auto with = [](auto change) {
    runnerproto::RuntimeWorkAdmissionRequest r = Request("prep-1");
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"valid", Request("prep-1"), ""},
      {"128 characters", Request("p" + std::string(127, 'x')), ""},
      {"schema 2", with([](auto& r) { r.schema_version = 2; }), "runtime_work_admission_request_invalid"},
      {"129 characters", Request("p" + std::string(128, 'x')), "runtime_work_admission_request_invalid"},
      {"leading dash", Request("-prep"), "runtime_work_admission_request_invalid"},
      {"empty admission", with([](auto& r) { r.scope.admission_id = ""; }), "runtime_work_admission_request_invalid"},
      {"another runner", with([](auto& r) { r.scope.runner_id = "runner-2"; }), "runtime_preparation_stale"},
      {"another generation", with([](auto& r) { r.scope.generation_id = "gen-2"; }), "runtime_preparation_stale"},
      {"another process", with([](auto& r) { r.scope.runner_process_instance_id = std::string(42, 'A') + "Q"; }),
       "runtime_preparation_stale"},
  };
  for (const Case& c : cases) {
    auto st = ValidateWorkAdmission(c.req, Scope());
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
  }
}

TEST(BlockAndAllowTest, StateTable) {
  RuntimeWorkAdmission admission;
  // Counts the census runs and also serves as the reported number of turns, so an answer shows
  // which run it came from: the second successful block must report 2.
  int censuses = 0;
  WorkCensusFunc census = [&]() -> base::Result<runnerproto::RuntimeWorkCensus> {
    ++censuses;
    runnerproto::RuntimeWorkCensus c;
    c.turns = censuses;
    return c;
  };
  struct Step {
    std::string op;  // "block" or "allow"
    std::string preparation;
    std::string error;  // empty: success
    // Whether new work is refused after the step, which is separate from the step's own success: a
    // refused "block" for "prep-2" still leaves the block of "prep-1" in place.
    bool blocked_after;
  };
  // The steps share one admission and build on each other, so their order matters. For example,
  // "prep-2" can block near the end only because "prep-1" was lifted, and its earlier refusals do
  // not count against it.
  const Step steps[] = {
      {"allow", "prep-1", "runtime_preparation_stale", false},  // never blocked
      {"block", "prep-1", "", true},
      {"block", "prep-1", "", true},                           // again, fresh census
      {"block", "prep-2", "runtime_preparation_stale", true},  // the first stays
      {"allow", "prep-2", "runtime_preparation_stale", true},
      {"allow", "prep-1", "", false},
      {"allow", "prep-1", "", false},                          // already released
      {"block", "prep-1", "runtime_preparation_stale", false}, // released ids never block again
      {"block", "prep-2", "", true},
      {"allow", "prep-1", "runtime_preparation_stale", true},
  };
  // Rises with each successful block only. The table has three of them, two for "prep-1" and one
  // for "prep-2", so it ends at 3.
  int want_censuses = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.op + " " + s.preparation);
    base::Result<runnerproto::RuntimeWorkAdmissionResult> r =
        s.op == "block" ? BlockNewWork(admission, Scope(), Request(s.preparation), census)
                        : AllowNewWork(admission, Scope(), Request(s.preparation));
    if (s.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->preparation_id, s.preparation);
      EXPECT_EQ(r->scope, Scope());
      EXPECT_EQ(r->new_work_blocked, s.op == "block");
      if (s.op == "block") {
        ++want_censuses;
        ASSERT_TRUE(r->work);
        EXPECT_EQ(r->work->turns, want_censuses);
      } else {
        EXPECT_FALSE(r->work);
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), s.error);
    }
    // Checked after refused steps too, which shows that a refused block never gets as far as the
    // census.
    EXPECT_EQ(censuses, want_censuses);
    auto work = admission.BeginRuntimeWork("fs/read");
    EXPECT_EQ(!work, s.blocked_after);
    // Releases the probe at once, so it is not left in flight for the steps that follow.
    if (work) (*work)();
  }
}

TEST(BlockAndAllowTest, ACensusFailureLeavesTheBlockInEffect) {
  RuntimeWorkAdmission admission;
  auto r = BlockNewWork(admission, Scope(), Request("prep-1"), [] {
    return base::Result<runnerproto::RuntimeWorkCensus>(base::Unexpected("journal unreadable"));
  });
  ASSERT_FALSE(r);
  // The census failed with "journal unreadable", but the caller gets the fixed error instead.
  EXPECT_EQ(r.error().Text(), "runtime_work_census_unavailable");
  // Although the request failed, new work is refused, so the block was set before the census ran
  // and was not rolled back.
  auto work = admission.BeginRuntimeWork("fs/read");
  ASSERT_FALSE(work);
  EXPECT_EQ(work.error().Text(), "runtime_new_work_blocked");
  // The same preparation can still lift the block, so a failed census does not leave the process
  // stuck.
  EXPECT_TRUE(AllowNewWork(admission, Scope(), Request("prep-1")));
}

TEST(BlockAndAllowTest, InvalidRequestsChangeNothing) {
  RuntimeWorkAdmission admission;
  bool counted = false;
  auto req = Request("prep-1");
  // The request stays well formed and just names another generation, so it passes its own check
  // and is refused by the scope comparison.
  req.scope.generation_id = "gen-2";
  auto r = BlockNewWork(admission, Scope(), req, [&]() -> base::Result<runnerproto::RuntimeWorkCensus> {
    counted = true;
    return runnerproto::RuntimeWorkCensus{};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "runtime_preparation_stale");
  EXPECT_FALSE(counted);
  // Work can begin, so the refused request has set no block.
  EXPECT_TRUE(admission.BeginRuntimeWork("fs/read"));
}

// ---- the census ----

class Observer : public RuntimeWorkObserver {
 public:
  explicit Observer(base::Result<std::string> report) : report_(std::move(report)) {}
  base::Result<base::RawJSON> RuntimeWorkCensus() override {
    // An error given to the constructor comes back as the observer's own failure. A text is handed
    // over unparsed, which leaves the decoding to the code under test.
    if (!report_) return base::Unexpected(report_.error());
    return base::RawJSON(*report_);
  }

 private:
  base::Result<std::string> report_;
};

// A terminal service with the observer.
class ObservedTerminals : public UnusedTerminals, public Observer {
 public:
  using Observer::Observer;
};

// The releases are declared last and so destroyed first, while the admission they belong to still
// exists.
struct Fixture {
  RuntimeWorkAdmission admission;
  MemoryTurnDispatchReceiptJournal receipts;
  MemoryTurnSelectionApplyJournal selections;
  std::vector<ReleaseFunc> releases;

  // Keeps each release function, which holds the work in flight until the test calls it. The
  // value() call relies on the admission not being blocked.
  void Begin(std::string_view method, int n) {
    for (int i = 0; i < n; ++i) releases.push_back(admission.BeginRuntimeWork(method).value());
  }
  // Takes the sources by value and puts in its own journals, so a test sets just the remaining
  // fields. The lock is taken here because WorkCensusLocked requires it.
  base::Result<runnerproto::RuntimeWorkCensus> Census(WorkCensusSources sources) {
    sources.receipts = &receipts;
    sources.selections = &selections;
    base::MutexLock lock(admission.Mu());
    return WorkCensusLocked(admission, sources);
  }
};

TEST(WorkCensusTest, TurnsAreTheLargestSourceAndTheRestAreSums) {
  Fixture f;
  // Five receipts stay open. The sixth, "done", is completed right away and must not be counted,
  // so 5 receipts are in flight and not 6.
  for (int i = 0; i < 5; ++i) {
    f.receipts.Admit("turn-" + std::to_string(i), "digest", "2026-01-02T03:04:05Z");
  }
  f.receipts.Admit("done", "digest", "2026-01-02T03:04:05Z");
  f.receipts.Update("done", "completed", "", "", runnerproto::WireInt64(5));
  // One selection admitted and never finished, which is the single uncertain operation expected
  // below.
  ASSERT_TRUE(f.selections.Admit("turn-0", "digest", "chat-0", 2));
  f.Begin("command/run", 2);
  f.Begin("fs/read", 1);
  f.Begin("terminal/open", 1);
  ReleaseFunc callback = f.admission.BeginRuntimeCallback();

  WorkCensusSources sources;
  // Both this and the 2 held chats are below the 5 open receipts, so the receipts decide the
  // number of turns.
  sources.admitted_turns = 3;
  sources.chat_executions_held = 2;
  auto census = f.Census(sources);
  ASSERT_TRUE(census) << census.error().Text();
  EXPECT_EQ(base::Encode(*census).value(),
            R"({"turns":5,"callbacks":1,"commands":2,"terminals":0,"other_operations":2,"uncertain_operations":1})");

  // The observer's 9 turns exceed 5 and replace it, while the other counts are added: callbacks
  // 1+1, commands 2+1, terminals 0+2, other operations 2+3 and uncertain operations 1+4.
  ObservedTerminals terminals(
      std::string(R"({"turns":9,"callbacks":1,"commands":1,"terminals":2,"other_operations":3,)"
                  R"("uncertain_operations":4})"));
  sources.terminals = &terminals;
  // A second census over the same fixture starts again from zero, so the observer's numbers are
  // added to the first result's counts just once.
  census = f.Census(sources);
  ASSERT_TRUE(census) << census.error().Text();
  EXPECT_EQ(base::Encode(*census).value(),
            R"({"turns":9,"callbacks":2,"commands":3,"terminals":2,"other_operations":5,"uncertain_operations":5})");

  // Released only now because both censuses had to see this work in flight.
  callback();
  for (auto& release : f.releases) release();
}

TEST(WorkCensusTest, ObserverFailures) {
  struct Case {
    std::string name;
    // Owns the service for as long as the case runs, since the sources hold just a plain pointer
    // to it.
    std::unique_ptr<TerminalService> terminals;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"no observer", std::make_unique<UnusedTerminals>(), "runtime_work_census_unavailable"});
  cases.push_back({"negative count",
                   std::make_unique<ObservedTerminals>(std::string(R"({"turns":0,"terminals":-1})")),
                   "runtime_work_census_unavailable"});
  cases.push_back({"undecodable report", std::make_unique<ObservedTerminals>(std::string("[1]")),
                   "runtime_work_census_unavailable"});
  // The one case whose own text reaches the caller. WorkCensusLocked passes an observer's error on
  // unchanged, and it is BlockNewWork that would replace it.
  cases.push_back({"observer error",
                   std::make_unique<ObservedTerminals>(base::Result<std::string>(base::Unexpected("pty gone"))),
                   "pty gone"});
  for (Case& c : cases) {
    Fixture f;
    WorkCensusSources sources;
    sources.terminals = c.terminals.get();
    auto census = f.Census(sources);
    ASSERT_FALSE(census) << c.name;
    EXPECT_EQ(census.error().Text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace kelvara::runner
