/*
 * Exercises the approval and selection tools through their handlers, together with the pending
 * store they share. AnsweringNotifier replies from inside the notification, so an answer is
 * already queued when the tool starts to wait and no second thread is needed. Tables of arguments
 * and answers are compared with the text Call returns, where failures show up as "error: " and the
 * message. After a call the store must be empty, whichever way the call ended. Other tests cover
 * closed queues, cancelled contexts and real time-outs.
 */
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <string>
#include <vector>

#include "base/task.h"
#include "mcp/tools/handlers.h"
#include "mcp/tools/test_workspace.h"

namespace kelvara::tools {
namespace {

// Answers every question at once with what `answer` gives, through the
// store the way an answering path would, and keeps what it was told.
class AnsweringNotifier final : public FrontendNotifier {
 public:
  AnsweringNotifier(std::shared_ptr<PendingRequestStore> store, std::function<std::any()> answer)
      : store_(std::move(store)), answer_(std::move(answer)) {}

  // Fails on purpose after delivering the answer: the tool has to ignore the status and still
  // return that answer.
  base::Status NotifyApprovalRequest(const ApprovalRequest& request) override {
    approvals.push_back(request);
    Answer(request.id);
    return base::Unexpected("notifier errors are ignored");
  }
  base::Status NotifySelectionRequest(const SelectionRequest& request) override {
    selections.push_back(request);
    Answer(request.id);
    return base::Ok();
  }

  std::vector<ApprovalRequest> approvals;
  std::vector<SelectionRequest> selections;

 private:
  // The lookup works because the tool creates the request before it notifies. The offer must
  // succeed, as a new queue has room for one answer.
  void Answer(const std::string& id) {
    auto pending = store_->Get(id);
    ASSERT_NE(pending, nullptr);
    // Cases with a nullptr answer leave this function empty. They are expected to fail validation
    // before any question is asked.
    if (answer_) {
      EXPECT_TRUE(pending->response->TryOffer(answer_()));
    }
  }
  std::shared_ptr<PendingRequestStore> store_;
  std::function<std::any()> answer_;
};

// Covers both sides of each bound: 0 and -1 take the default, 3 is raised to the minimum, and 10
// is already there. The largest integer must come down to the cap instead of overflowing.
TEST(HumanApprovalTest, TimeoutBounds) {
  struct Case {
    int64_t in, want;
  } cases[] = {{0, 300}, {-1, 300}, {3, 10}, {10, 10}, {100000, 100000}};
  for (const Case& c : cases) EXPECT_EQ(ApprovalTimeout(c.in).count(), c.want) << c.in;
  EXPECT_EQ(ApprovalTimeout(INT64_MAX).count(), int64_t{100} * 365 * 24 * 3600);
}

// "maybe" appears twice: it is refused against the default approve and deny, and accepted once the
// call itself offers it. A SelectionResponse is the wrong type for this tool and has to be
// reported, not thrown.
TEST(HumanApprovalTest, Answers) {
  struct Case {
    std::string args;
    std::function<std::any()> answer;
    std::string want;
  } cases[] = {
      {R"({"action":"rm","reason":"clean"})", [] { return std::any(ApprovalResponse{"approve", true}); },
       R"({"selected_option":"approve","approved":true})"},
      {R"({"action":"rm","reason":"clean"})", [] { return std::any(ApprovalResponse{"deny", false}); },
       R"({"selected_option":"deny","approved":false})"},
      {R"({"action":"rm","reason":"clean"})", [] { return std::any(ApprovalResponse{"maybe", true}); },
       "error: invalid option selected"},
      {R"({"action":"rm","reason":"clean","options":[{"id":"maybe","label":"Maybe"}]})",
       [] { return std::any(ApprovalResponse{"maybe", true}); },
       R"({"selected_option":"maybe","approved":true})"},
      {R"({"action":"rm","reason":"clean"})", [] { return std::any(SelectionResponse{}); },
       "error: invalid response type"},
      {R"({"reason":"clean"})", nullptr, "error: action is required"},
      {R"({"action":"rm"})", nullptr, "error: reason is required"},
  };
  for (const Case& c : cases) {
    // A new store for each case makes the size check below speak for that call alone.
    auto store = std::make_shared<PendingRequestStore>();
    auto notifier = std::make_shared<AnsweringNotifier>(store, c.answer);
    EXPECT_EQ(Call(HumanApprovalHandler(store, notifier), c.args), c.want) << c.args;
    EXPECT_EQ(store->Size(), 0u) << c.args;
  }
}

// The call names no options and asks for 3 seconds, so the notifier must be shown the built-in
// pair and the raised time-out of 10.
TEST(HumanApprovalTest, NotifierSeesTheDefaultOptions) {
  auto store = std::make_shared<PendingRequestStore>();
  auto notifier = std::make_shared<AnsweringNotifier>(
      store, [] { return std::any(ApprovalResponse{"approve", true}); });
  Call(HumanApprovalHandler(store, notifier), R"({"action":"a","reason":"r","timeout_seconds":3})");
  // Stops the test here if nothing was recorded, since the next line takes the first element.
  ASSERT_EQ(notifier->approvals.size(), 1u);
  const ApprovalRequest& asked = notifier->approvals[0];
  EXPECT_EQ(asked.id.size(), 36u);
  EXPECT_EQ(asked.timeout_seconds, 10);
  EXPECT_EQ(*base::Encode(asked.options),
            R"([{"id":"approve","label":"Approve","description":"Allow this action"},)"
            R"({"id":"deny","label":"Deny","description":"Reject this action"}])");
}

// Two ways for a wait to end without an answer, each tried on both tools.
TEST(HumanApprovalTest, ClosedQueueAndCancellation) {
  auto store = std::make_shared<PendingRequestStore>();
  // A notifier that deletes the request: its queue closes with nothing on it.
  class Closing final : public FrontendNotifier {
   public:
    explicit Closing(std::shared_ptr<PendingRequestStore> s) : s_(std::move(s)) {}
    base::Status NotifyApprovalRequest(const ApprovalRequest& r) override {
      // Closing the queue wakes the tool as if an answer had come, but taking from it gives
      // nothing, hence "invalid response type". The tool's own guard then deletes the same id
      // again, which must do no harm.
      s_->Delete(r.id);
      return base::Ok();
    }
    base::Status NotifySelectionRequest(const SelectionRequest& r) override {
      s_->Delete(r.id);
      return base::Ok();
    }
    std::shared_ptr<PendingRequestStore> s_;
  };
  auto closing = std::make_shared<Closing>(store);
  EXPECT_EQ(Call(HumanApprovalHandler(store, closing), R"({"action":"a","reason":"r"})"),
            "error: invalid response type");
  EXPECT_EQ(Call(OptionsSelectorHandler(store, closing),
                 R"({"title":"t","options":[{"id":"x","label":"X"}]})"),
            "error: invalid response type");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the calls, and with no notifier nobody can answer, so ctx is the one source
  // that is ready. Without it the approval would sit for its default 300 seconds.
  cancel();
  EXPECT_EQ(Call(HumanApprovalHandler(store, nullptr), R"({"action":"a","reason":"r"})", ctx),
            "error: context canceled");
  EXPECT_EQ(Call(OptionsSelectorHandler(store, nullptr),
                 R"({"title":"t","options":[{"id":"x","label":"X"}]})", ctx),
            "error: context canceled");
  EXPECT_EQ(store->Size(), 0u);
}

// The shortest time-out the tool allows is 10 s; the three expiries run at
// once.
TEST(HumanApprovalTest, DefaultOptionAtTheTimeOut) {
  // One store and one handler serve all three calls, so this also shows that requests waiting side
  // by side do not disturb each other.
  auto store = std::make_shared<PendingRequestStore>();
  auto approval = HumanApprovalHandler(store, nullptr);
  const std::string args[] = {
      R"({"action":"a","reason":"r","timeout_seconds":1,"default_option":"approve"})",
      R"({"action":"a","reason":"r","timeout_seconds":1,"default_option":"deny"})",
      R"({"action":"a","reason":"r","timeout_seconds":1})",
  };
  std::string got[3];
  base::TaskGroup group;
  // Each task writes its own element of got, so no lock is needed, and the results are read after
  // Wait. In sequence the three would take about 30 seconds instead of 10.
  for (int i = 0; i < 3; ++i) group.Go([&, i] { got[i] = Call(approval, args[i]); });
  group.Wait();
  EXPECT_EQ(got[0], R"({"selected_option":"approve","approved":true})");
  EXPECT_EQ(got[1], R"({"selected_option":"deny","approved":false})");
  EXPECT_EQ(got[2], "error: request expired");
  EXPECT_EQ(store->Size(), 0u);
}

TEST(OptionsSelectorTest, Answers) {
  // Left without its closing brace so that a case can add either "}" or another key before it.
  const std::string two = R"({"title":"t","options":[{"id":"a","label":"A"},{"id":"b","label":"B"}])";
  // The returned closure owns a copy of the ids, because it runs long after pick has returned.
  auto pick = [](std::vector<std::string> ids) {
    return [ids] { return std::any(SelectionResponse{ids, false}); };
  };
  // The same two ids are refused or accepted depending on allow_multiple alone. An empty pick is a
  // valid answer and encodes as an empty list, whereas a cancelled one has its own fixed text.
  struct Case {
    std::string args;
    std::function<std::any()> answer;
    std::string want;
  } cases[] = {
      {two + "}", pick({"a"}), R"({"selected_options":["a"]})"},
      {two + "}", pick({"a", "b"}), "error: multiple selection not allowed"},
      {two + R"(,"allow_multiple":true})", pick({"a", "b"}), R"({"selected_options":["a","b"]})"},
      {two + "}", pick({}), R"({"selected_options":[]})"},
      {two + "}", pick({"c"}), "error: invalid option selected"},
      {two + "}", [] { return std::any(SelectionResponse{std::nullopt, true}); },
       "{\"cancelled\": true}"},
      {two + "}", [] { return std::any(ApprovalResponse{"a", true}); }, "error: invalid response type"},
      {R"({"options":[{"id":"a","label":"A"}]})", nullptr, "error: title is required"},
      {R"({"title":"t","options":[]})", nullptr, "error: at least one option is required"},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<PendingRequestStore>();
    auto notifier = std::make_shared<AnsweringNotifier>(store, c.answer);
    EXPECT_EQ(Call(OptionsSelectorHandler(store, notifier), c.args), c.want) << c.args;
    EXPECT_EQ(store->Size(), 0u) << c.args;
  }
}

// Pins down what the tools rely on: a stored request is found by its id, and deleting it closes
// its queue.
TEST(PendingRequestStoreTest, CreateAndDelete) {
  PendingRequestStore store;
  auto request = store.Create(kPendingSelection, std::string("input"), std::chrono::hours(24));
  EXPECT_EQ(request->type, "selection");
  // Room for one answer lets it be offered before anyone is waiting, which AnsweringNotifier
  // depends on.
  EXPECT_EQ(request->response->Capacity(), 1u);
  EXPECT_EQ(request->timeout_at.Sub(request->created_at), base::Duration(std::chrono::hours(24)));
  EXPECT_EQ(store.Get(request->id), request);
  // Deleting an unknown id must be harmless, since a request may already be gone when the tool's
  // guard deletes it.
  store.Delete("unknown");
  store.Delete(request->id);
  // The local shared pointer keeps the request readable after the store has dropped it.
  EXPECT_TRUE(request->response->Closed());
  EXPECT_EQ(store.Get(request->id), nullptr);
}

}  // namespace
}  // namespace kelvara::tools
