/*
 * Drives an RPCConn over an in-memory stream and checks the exact JSON it writes, how it routes
 * what it reads, and how it ends. A Wire is shared by the test and the stream given to the
 * connection: Push supplies what ReadObject returns, and Out waits for what was written. Seen
 * collects what callbacks receive on the connection's threads, and Fixture ties these together and
 * shuts the connection down before they go away. QueueStream holds back the outcome of writes, so
 * that waiting for a write can be told apart from queueing it. The tests step the threads by
 * waiting for conditions, without sleeping, and such a wait has no timeout: a message that never
 * comes shows as a hang.
 */
#include "base/jsonrpc.h"

#include <deque>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kelvara::base {
namespace {

using ::testing::ElementsAre;

// The far side of an in-memory stream: the test pushes what the connection
// reads and collects what it writes.
struct Wire {
  Mutex mu;
  // Shared by waiters on different conditions (input for the reader, output and read counts for
  // the test), so every change signals all of them.
  CondVar cv;
  std::deque<Result<std::string>> in KV_GUARDED_BY(mu);
  std::vector<std::string> out KV_GUARDED_BY(mu);
  bool closed KV_GUARDED_BY(mu) = false;
  int reads KV_GUARDED_BY(mu) = 0;  // ReadMessage calls so far
  std::optional<Error> write_error KV_GUARDED_BY(mu);
  // As a WebSocket offers it: what arrives while the reader waits with
  // nothing queued goes to the hook first, on the arriving thread.
  ObjectStream::ReceiveHook hook;  // set before the first read
  // Set by ReadObject around its wait. It stays true after a message is queued until the reader
  // wakes, which is why Push also checks that `in` is empty.
  bool waiting KV_GUARDED_BY(mu) = false;

  // Delivers one message as the arriving thread. The hook runs on the caller's thread; a message
  // it declines is queued for ReadObject. Messages keep their order because each test pushes from
  // a single thread.
  void Push(std::string msg) {
    MutexLock lock(mu);
    if (hook && waiting && in.empty()) {
      // The hook may run the handler, whose reply comes back through WriteObject on this same
      // thread and locks mu, so mu must be free here. It is locked again afterwards because the
      // MutexLock releases it at the end of the scope.
      mu.Unlock();
      bool taken = hook(msg);
      mu.Lock();
      if (taken) return;
    }
    in.emplace_back(std::move(msg));
    cv.SignalAll();
  }
  // The error takes its place in the queue, so messages pushed before it are still read first. It
  // is not offered to the hook.
  void PushError(Error err) {
    MutexLock lock(mu);
    in.emplace_back(Unexpected(std::move(err)));
    cv.SignalAll();
  }
  // The n-th message written (0-based), waiting for it.
  std::string Out(size_t n) {
    // Returns a copy made under the lock, since a later write may reallocate the vector while the
    // test still looks at the string.
    MutexLock lock(mu);
    cv.Wait(mu, [&]() KV_REQUIRES(mu) { return out.size() > n; });
    return out[n];
  }
  void WaitReads(int n) {
    MutexLock lock(mu);
    cv.Wait(mu, [&]() KV_REQUIRES(mu) { return reads >= n; });
  }
};

// The connection's end of a Wire. It keeps the default QueueObject, so each write has finished,
// and its outcome is known, before QueueObject returns. The Wire is shared, so a test can still
// inspect it after the connection has released the stream.
class WireStream : public ObjectStream {
 public:
  explicit WireStream(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
  Status WriteObject(std::string_view json) override {
    MutexLock lock(wire_->mu);
    // Checked before `closed`, so a test that sets write_error sees exactly that text.
    if (wire_->write_error) return Unexpected(*wire_->write_error);
    if (wire_->closed) return Unexpected("write on closed stream");
    wire_->out.emplace_back(json);
    wire_->cv.SignalAll();
    return Ok();
  }
  Result<std::string> ReadObject() override {
    MutexLock lock(wire_->mu);
    // Counted on entry, before anything is available: one read means that the loop has asked for
    // its first message, not that it got one. The lock is held from here until the wait releases
    // it, so whoever sees the new count also sees `waiting` set.
    ++wire_->reads;
    wire_->cv.SignalAll();
    wire_->waiting = true;
    wire_->cv.Wait(wire_->mu, [&]() KV_REQUIRES(wire_->mu) {
      return !wire_->in.empty() || wire_->closed;
    });
    wire_->waiting = false;
    // Reached only when the stream is closed and drained: messages queued before Close are still
    // returned first.
    if (wire_->in.empty()) return Unexpected("read on closed stream");
    Result<std::string> msg = std::move(wire_->in.front());
    wire_->in.pop_front();
    return msg;
  }
  // Assigned without the lock, which relies on the hook being set once, before the first
  // ReadObject.
  void SetReceiveHook(ReceiveHook take) override { wire_->hook = std::move(take); }
  Status Close() override {
    MutexLock lock(wire_->mu);
    // Only the first Close succeeds; a repeated one reports an error and changes nothing.
    if (wire_->closed) return Unexpected("already closed");
    wire_->closed = true;
    // Wakes a reader blocked in ReadObject, as ObjectStream requires of Close; without it the read
    // loop would never end.
    wire_->cv.SignalAll();
    return Ok();
  }

 private:
  std::shared_ptr<Wire> wire_;
};

// Records what the handler saw.
struct Seen {
  Mutex mu;
  CondVar cv;
  std::vector<RPCRequest> requests KV_GUARDED_BY(mu);
  void Add(const RPCRequest& r) {
    MutexLock lock(mu);
    requests.push_back(r);
    cv.SignalAll();
  }
  // Waits for the n-th entry (0-based) and returns a copy, because Add may move the entries from
  // another thread.
  RPCRequest At(size_t n) {
    MutexLock lock(mu);
    cv.Wait(mu, [&]() KV_REQUIRES(mu) { return requests.size() > n; });
    return requests[n];
  }
};

// A running connection with its Wire. Without a handler of its own a test gets one that records
// each request in `seen`.
struct Fixture {
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  Seen seen;
  std::shared_ptr<RPCConn> conn;
  explicit Fixture(RPCConnOptions options = {}, RPCHandler handler = nullptr) {
    if (!handler) {
      handler = [this](const Context&, RPCConn&, const RPCRequest& r) { seen.Add(r); };
    }
    conn = RPCConn::Start(Context::Background(), std::make_shared<WireStream>(wire), handler,
                          std::move(options));
  }
  // Closing and then waiting for the disconnect makes sure that the read loop no longer calls a
  // handler that uses `seen` or a test's locals. Close's result is dropped because a test may have
  // ended the connection already.
  ~Fixture() {
    (void)conn->Close();
    conn->DisconnectNotify().Wait();
  }
};

TEST(RPCConnTest, CallsWithNumberAndStringIds) {
  Fixture f;
  std::optional<Result<RawJSON>> first, second;
  std::thread a([&] { first = f.conn->Call(Context::Background(), "echo", RawJSON(R"({"a": 1})")); });
  // Waiting for the first request before starting the second thread fixes the order of the writes.
  // It also shows that automatic ids start at 1, that request keys come out sorted, and that the
  // params lose their space.
  EXPECT_EQ(f.wire->Out(0), R"({"id":1,"jsonrpc":"2.0","method":"echo","params":{"a":1}})");
  std::thread b([&] {
    second = f.conn->Call(Context::Background(), "permission/request", RawJSON(),
                          RPCID::String("callback:01J"));
  });
  EXPECT_EQ(f.wire->Out(1), R"({"id":"callback:01J","jsonrpc":"2.0","method":"permission/request"})");
  // Answers in the other order.
  f.wire->Push(R"({"jsonrpc":"2.0","id":"callback:01J","result":null})");
  // Each answer must reach the call with its own id even though they arrive in reverse order; the
  // string id's call gets "null" and call 1 gets the object.
  f.wire->Push(R"({"jsonrpc":"2.0","id":1,"result":{"a":1}})");
  a.join();
  b.join();
  ASSERT_TRUE(*first) << first->error().Text();
  EXPECT_EQ((*first)->text, R"({"a":1})");
  ASSERT_TRUE(*second);
  EXPECT_EQ((*second)->text, "null");
}

TEST(RPCConnTest, ErrorAnswersCarryCodeMessageAndData) {
  Fixture f;
  // Dispatch returns once the request is written and the call is registered under id 1, so the
  // answer can be pushed without waiting for Out.
  auto call = f.conn->Dispatch("fail", RawJSON());
  ASSERT_TRUE(call);
  f.wire->Push(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"boom","data":{"kind":"x"}}})");
  auto got = call->Wait(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "jsonrpc2: code -32000 message: boom");
  const RPCErrorObject* obj = As<RPCErrorObject>(Wrap(got.error(), "runner client"));
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->code, -32000);
  EXPECT_EQ(obj->message, "boom");
  EXPECT_EQ(obj->data.text, R"({"kind":"x"})");
}

TEST(RPCConnTest, ResponsesTellWhatWasReadBeforeThem) {
  Fixture f;
  auto call = f.conn->Dispatch("session/new", RawJSON());
  ASSERT_TRUE(call);
  f.wire->Push(R"({"jsonrpc":"2.0","method":"session/update"})");
  f.wire->Push(R"({"jsonrpc":"2.0","method":"session/update"})");
  f.wire->Push(R"({"jsonrpc":"2.0","id":1,"result":{}})");
  auto resp = call->WaitResponse(Context::Background());
  ASSERT_TRUE(resp);
  // The two notifications take numbers 1 and 2 and the response takes 3. Its prev_request_seq is
  // therefore 2: the caller must see message 2 handled before it acts on the result.
  EXPECT_EQ(resp->read_seq, 3);
  EXPECT_EQ(resp->prev_request_seq, 2);
  EXPECT_EQ(f.seen.At(1).read_seq, 2);
}

TEST(RPCConnTest, RepliesAndNotificationsHaveGoKeyOrder) {
  Fixture f;
  ASSERT_TRUE(f.conn->Notify("runner/heartbeat", RawJSON(R"({"sequence":"0"})")));
  // Replies need no matching incoming request here; the connection writes whatever id it is given.
  // The empty result goes out as null, and below, an error without data has no data key.
  ASSERT_TRUE(f.conn->Reply(RPCID::Number(7), RawJSON()));
  ASSERT_TRUE(f.conn->Reply(RPCID::String("x"), RawJSON("[1, 2]")));
  ASSERT_TRUE(f.conn->ReplyWithError(RPCID::Number(8), {kRPCMethodNotFound, "no", RawJSON()}));
  ASSERT_TRUE(f.conn->ReplyWithError(RPCID::Number(9), {-32603, "e", RawJSON(R"({"k":"v"})")}));
  EXPECT_EQ(f.wire->Out(0), R"({"jsonrpc":"2.0","method":"runner/heartbeat","params":{"sequence":"0"}})");
  EXPECT_EQ(f.wire->Out(1), R"({"id":7,"result":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(f.wire->Out(2), R"({"id":"x","result":[1,2],"jsonrpc":"2.0"})");
  EXPECT_EQ(f.wire->Out(3), R"({"id":8,"error":{"code":-32601,"message":"no"},"jsonrpc":"2.0"})");
  EXPECT_EQ(f.wire->Out(4),
            R"({"id":9,"error":{"code":-32603,"message":"e","data":{"k":"v"}},"jsonrpc":"2.0"})");
  // Params that are not valid JSON fail at encoding, so the caller gets an error.
  EXPECT_FALSE(f.conn->Notify("bad", RawJSON("{oops")));
}

TEST(RPCConnTest, HandlesIncomingMessagesInOrderOneAtATime) {
  // Declared before the fixture, as is `seen`, so that both outlive the read loop whose handler
  // refers to them.
  Signal release;
  Seen seen;
  Fixture f({}, [&](const Context&, RPCConn& conn, const RPCRequest& r) {
    seen.Add(r);
    if (r.method == "slow") release.Wait();
    if (r.id) (void)conn.Reply(*r.id, RawJSON(R"("ok")"));
  });
  f.wire->Push(R"({"jsonrpc":"2.0","id":5,"method":"slow","params":{"p":true}})");
  f.wire->Push(R"({"jsonrpc":"2.0","method":"turn/cancel","params":null})");
  f.wire->Push(R"({"jsonrpc":"2.0","id":"s1","method":"fs/read"})");
  // Once this returns, the loop is inside the first handler and stays there until `release` fires,
  // so the count of one read below cannot change while it is checked.
  RPCRequest first = seen.At(0);
  EXPECT_EQ(first.method, "slow");
  EXPECT_EQ(first.id, RPCID::Number(5));
  EXPECT_EQ(first.params.text, R"({"p":true})");
  EXPECT_EQ(first.read_seq, 1);
  // While the first handler runs, nothing more is read.
  f.wire->WaitReads(1);
  {
    MutexLock lock(f.wire->mu);
    EXPECT_EQ(f.wire->reads, 1);
  }
  release.Fire();
  RPCRequest note = seen.At(1);
  EXPECT_TRUE(note.IsNotification());
  EXPECT_TRUE(note.params.empty()) << "null params are no params";
  RPCRequest third = seen.At(2);
  EXPECT_EQ(third.id, RPCID::String("s1"));
  EXPECT_EQ(third.read_seq, 3);
  // The replies leave in the order of the requests, 5 before "s1"; the notification between them
  // gets none.
  EXPECT_EQ(f.wire->Out(0), R"({"id":5,"result":"ok","jsonrpc":"2.0"})");
  EXPECT_EQ(f.wire->Out(1), R"({"id":"s1","result":"ok","jsonrpc":"2.0"})");
}

TEST(RPCConnTest, UnsignedIdsAreAnsweredWithTheSameDigits) {
  Fixture f({}, [](const Context&, RPCConn& conn, const RPCRequest& r) {
    (void)conn.Reply(*r.id, RawJSON("1"));
  });
  // This is 2^63, one more than a signed 64-bit integer holds, and the next id is 2^64 - 1, the
  // largest allowed. Passing either through a signed integer or a double would change its digits,
  // and the peer could not match the answer.
  f.wire->Push(R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"m"})");
  f.wire->Push(R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"m"})");
  EXPECT_EQ(f.wire->Out(0), R"({"id":9223372036854775808,"result":1,"jsonrpc":"2.0"})");
  EXPECT_EQ(f.wire->Out(1), R"({"id":18446744073709551615,"result":1,"jsonrpc":"2.0"})");
}

TEST(RPCConnTest, OnSendRunsBeforeEachWriteAndMayChangeTheMessage) {
  std::vector<std::string> hooked;
  RPCConnOptions options;
  // Exactly one of the two pointers is set, which tells a request or notification from a response.
  // The params replaced here are what gets encoded: the notification is passed in with 0 and
  // written with 5.
  options.on_send = [&](RPCRequest* req, RPCResponse* resp) {
    if (req != nullptr) {
      hooked.push_back("req " + req->method);
      if (req->method == "turn/update") req->params = RawJSON(R"({"sent_at_unix_ms":5})");
    } else {
      hooked.push_back("resp " + resp->id->Text());
    }
  };
  Fixture f(options);
  ASSERT_TRUE(f.conn->Notify("turn/update", RawJSON(R"({"sent_at_unix_ms":0})")));
  ASSERT_TRUE(f.conn->Reply(RPCID::Number(3), RawJSON("1")));
  EXPECT_THAT(hooked, ElementsAre("req turn/update", "resp 3"));
  EXPECT_EQ(f.wire->Out(0), R"({"jsonrpc":"2.0","method":"turn/update","params":{"sent_at_unix_ms":5}})");
}

TEST(RPCConnTest, CancelledCallReturnsAtOnceAndItsLateAnswerIsUnmatched) {
  Seen unmatched;
  RPCConnOptions options;
  options.on_unmatched_response = [&](const RPCResponse& r) {
    // Seen stores requests, so the response's id is carried in an otherwise empty one.
    RPCRequest as_req;
    as_req.id = r.id;
    unmatched.Add(as_req);
  };
  Fixture f(options);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&f, cancel = cancel] {
    // Cancelling only after the request is written makes sure that the call is given up while
    // waiting for its response, and that the peer could still answer it.
    f.wire->Out(0);  // once the request is out
    cancel();
  });
  auto got = f.conn->Call(ctx, "hang", RawJSON());
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrContextCanceled()));
  // The cancelled call had the first automatic id, 1. Nothing waits for that id any more, so the
  // answer must go to the unmatched hook.
  f.wire->Push(R"({"jsonrpc":"2.0","id":1,"result":1})");
  EXPECT_EQ(unmatched.At(0).id, RPCID::Number(1));
  // The id is free again for a caller that picks it.
  auto again = f.conn->Dispatch("x", RawJSON(), RPCID::Number(1));
  EXPECT_TRUE(again);
}

TEST(RPCConnTest, CloseFailsWaitingCallsAndLaterSends) {
  Fixture f;
  auto call = f.conn->Dispatch("hang", RawJSON());
  ASSERT_TRUE(call);
  // The first Dispatch took id 1 automatically, so asking for 1 explicitly collides with it. The
  // refusal must leave the first call waiting, as the rest of the test relies on it.
  EXPECT_FALSE(f.conn->Dispatch("dup", RawJSON(), RPCID::Number(1))) << "id 1 is outstanding";
  std::optional<Result<RawJSON>> got;
  // The wait may begin before or after Close. Both orders must give the same error, because the
  // outcome is kept in the call's shared state.
  std::thread waiter([&] { got = call->Wait(Context::Background()); });
  ASSERT_TRUE(f.conn->Close());
  waiter.join();
  ASSERT_FALSE(*got);
  EXPECT_TRUE(Is(got->error(), ErrRPCConnClosed()));
  f.conn->DisconnectNotify().Wait();
  EXPECT_TRUE(f.conn->Disconnected());
  EXPECT_TRUE(Is(f.conn->Close().error(), ErrRPCConnClosed()));
  EXPECT_TRUE(Is(f.conn->Notify("n", RawJSON()).error(), ErrRPCConnClosed()));
  EXPECT_TRUE(Is(f.conn->Reply(RPCID::Number(1), RawJSON()).error(), ErrRPCConnClosed()));
}

TEST(RPCConnTest, ReadFailureEndsTheConnection) {
  Fixture f;
  auto call = f.conn->Dispatch("hang", RawJSON());
  ASSERT_TRUE(call);
  // Ends the loop by a failed read rather than by Close. ReadError keeps the stream's own error,
  // while the waiting call gets the general "connection is closed" one.
  f.wire->PushError(Error("unexpected EOF"));
  f.conn->DisconnectNotify().Wait();
  ASSERT_TRUE(f.conn->ReadError());
  EXPECT_EQ(f.conn->ReadError()->Text(), "unexpected EOF");
  // This Wait starts after the connection has ended and must still return at once with the error.
  EXPECT_TRUE(Is(call->Wait(Context::Background()).error(), ErrRPCConnClosed()));
}

TEST(RPCConnTest, WriteFailureLeavesNoWaiter) {
  Seen unmatched;
  RPCConnOptions options;
  options.on_unmatched_response = [&](const RPCResponse& r) {
    RPCRequest as_req;
    as_req.id = r.id;
    unmatched.Add(as_req);
  };
  Fixture f(options);
  {
    // Taken because the read loop is already running and uses the same Wire.
    MutexLock lock(f.wire->mu);
    f.wire->write_error = Error("write tcp: i/o timeout");
  }
  auto call = f.conn->Dispatch("x", RawJSON());
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().Text(), "write tcp: i/o timeout");
  // The failed Dispatch had used id 1. An answer to it counts as unmatched only if the failure
  // also removed the pending entry, which is what this checks.
  f.wire->Push(R"({"jsonrpc":"2.0","id":1,"result":1})");
  EXPECT_EQ(unmatched.At(0).id, RPCID::Number(1));
}

// A stream that queues each object and lets the test finish the writes:
// what a writer waits for once its message is queued.
class QueueStream : public WireStream {
 public:
  // The base is initialised first and copies `wire`, so moving it into the member afterwards is
  // fine. This class needs a pointer of its own because the base's is private.
  explicit QueueStream(std::shared_ptr<Wire> wire) : WireStream(wire), wire_(std::move(wire)) {}
  // The message appears in `out` at once, but its outcome is held back. Both are stored under one
  // lock, so a test that sees the message through Out knows its callback is there for FailWrites.
  void QueueObject(std::string json, WriteDone done) override {
    MutexLock lock(wire_->mu);
    wire_->out.push_back(std::move(json));
    pending_.push_back(std::move(done));
    wire_->cv.SignalAll();
  }
  // Ends every queued write with `err`.
  void FailWrites(const Error& err) {
    std::vector<WriteDone> pending;
    {
      MutexLock lock(wire_->mu);
      // The callbacks are taken out under the lock and run after it is released: they lead back
      // into the connection, and anything there that closes or writes to this stream needs the
      // same mutex.
      pending.swap(pending_);
    }
    for (WriteDone& done : pending) {
      if (done) done(Unexpected(err));
    }
  }

 private:
  std::shared_ptr<Wire> wire_;
  std::vector<WriteDone> pending_ KV_GUARDED_BY(wire_->mu);
};

TEST(RPCConnTest, WritersQueueInCallOrderWithoutWaitingForEachOther) {
  auto wire = std::make_shared<Wire>();
  auto stream = std::make_shared<QueueStream>(wire);
  auto conn = RPCConn::Start(Context::Background(), stream, nullptr);
  // The first writer waits for its write; the second still queues behind it.
  std::thread first([&] { EXPECT_FALSE(conn->Notify("first", RawJSON())); });
  // The first message must be queued before the second thread starts, or their order would be
  // open.
  EXPECT_THAT(wire->Out(0), ::testing::HasSubstr("first"));
  std::thread second([&] {
    auto call = conn->Dispatch("second", RawJSON());
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().Text(), "write tcp: i/o timeout");
  });
  // The first writer is still waiting for its outcome here. If it kept the writer lock meanwhile,
  // the second message would never be queued and this would hang.
  EXPECT_THAT(wire->Out(1), ::testing::HasSubstr("second"));
  // Both callbacks are pending by now, so this one call releases both threads, each with an error.
  stream->FailWrites(Error("write tcp: i/o timeout"));
  first.join();
  second.join();
  (void)conn->Close();
  conn->DisconnectNotify().Wait();
}

TEST(RPCConnTest, MalformedMessages) {
  // A message and the exact text of the error that ends a connection without an on_malformed hook.
  struct Case {
    const char* msg;
    const char* error;
  } cases[] = {
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
      {R"({"jsonrpc":"2.0","id":1})", "jsonrpc2: unable to determine message type (request or response)"},
      {R"({"jsonrpc":"2.0","id":{},"method":"m"})", "jsonrpc2: invalid id {}"},
      // Numbers that are not unsigned 64-bit integers are no ids either, so
      // none is answered under another id.
      {R"({"jsonrpc":"2.0","id":-1,"method":"m"})", "jsonrpc2: invalid id -1"},
      {R"({"jsonrpc":"2.0","id":-0,"method":"m"})", "jsonrpc2: invalid id -0"},
      {R"({"jsonrpc":"2.0","id":1.0,"method":"m"})", "jsonrpc2: invalid id 1.0"},
      {R"({"jsonrpc":"2.0","id":1e3,"method":"m"})", "jsonrpc2: invalid id 1e3"},
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"m"})",
       "jsonrpc2: invalid id 18446744073709551616"},
      {R"({"jsonrpc":"2.0","id":1.5,"result":1})", "jsonrpc2: invalid id 1.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    // Without a hook the connection ends.
    Fixture ending;
    // Each case needs a connection of its own, because the first malformed message ends the read
    // loop.
    ending.wire->Push(c.msg);
    ending.conn->DisconnectNotify().Wait();
    ASSERT_TRUE(ending.conn->ReadError());
    EXPECT_EQ(ending.conn->ReadError()->Text(), c.error);
  }
  // With one, each is skipped and reading goes on.
  std::vector<std::string> skipped;
  RPCConnOptions options;
  // Runs on the read loop. The test reads `skipped` without a lock only after later messages were
  // handled, which comes after all of these calls. The message is copied into a string, as the
  // view does not own its text.
  options.on_malformed = [&](std::string_view msg, const Error&) { skipped.emplace_back(msg); };
  Fixture f(options);
  for (const Case& c : cases) f.wire->Push(c.msg);
  // Both method and result: a response.
  auto call = f.conn->Dispatch("x", RawJSON());
  ASSERT_TRUE(call);
  f.wire->Push(R"({"jsonrpc":"2.0","id":1,"method":"m","result":2})");
  f.wire->Push(R"({"jsonrpc":"2.0","method":"after"})");
  auto got = call->WaitResponse(Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->result.text, "2");
  // The nine malformed messages before it are not counted, so the response is number 1. No request
  // was read before it, hence the 0 below, and "after" becomes number 2.
  EXPECT_EQ(got->read_seq, 1);
  EXPECT_EQ(got->prev_request_seq, 0);
  EXPECT_EQ(f.seen.At(0).method, "after");
  EXPECT_EQ(f.seen.At(0).read_seq, 2) << "skipped messages take no sequence";
  EXPECT_EQ(skipped.size(), std::size(cases));
}

TEST(RPCConnTest, HandlerMayDropTheLastReference) {
  auto wire = std::make_shared<Wire>();
  Signal handled;
  std::shared_ptr<RPCConn> conn;
  // Lets the handler release the test's own reference. The message is pushed only after Start's
  // result has been stored, so the handler never resets the pointer while it is being assigned.
  std::shared_ptr<RPCConn>* holder = &conn;
  conn = RPCConn::Start(Context::Background(), std::make_shared<WireStream>(wire),
                        [&](const Context&, RPCConn& c, const RPCRequest&) {
                          (void)c.Close();
                          // The read loop holds a reference to the connection while it runs, so
                          // the connection survives this reset until the handler has returned.
                          holder->reset();
                          handled.Fire();
                        });
  wire->Push(R"({"jsonrpc":"2.0","method":"bye"})");
  handled.Wait();
  // The read loop ends on its own and frees the connection.
  MutexLock lock(wire->mu);
  wire->cv.Wait(wire->mu, [&]() KV_REQUIRES(wire->mu) { return wire->closed; });
}

// Requests answers_inline picks are handled by the thread that delivers
// them while the read loop waits, and by the read loop while it is busy;
// either way in arrival order and with one numbering.
TEST(RPCConnTest, InlineRequestsAreHandledWhereTheyArriveInArrivalOrder) {
  struct Handled {
    std::string method;
    std::int64_t seq;
    std::thread::id thread;
  };
  struct Log {
    Mutex mu;
    std::vector<Handled> handled KV_GUARDED_BY(mu);
  } log;
  Signal blocking, release;
  RPCConnOptions options;
  options.answers_inline = [](const RPCRequest& r) { return r.method == "fast"; };
  Fixture f(options, [&](const Context&, RPCConn& conn, const RPCRequest& r) {
    if (r.method == "block") {
      blocking.Fire();
      release.Wait();
    }
    {
      MutexLock lock(log.mu);
      log.handled.push_back({r.method, r.read_seq, std::this_thread::get_id()});
    }
    if (r.id) {
      EXPECT_TRUE(conn.QueueReply(*r.id, RawJSON(R"({"m":")" + r.method + R"("})")));
    }
  });
  // Makes sure that the loop waits with nothing queued, the only state in which the stream offers
  // a message to the hook. Without this step, the first request might be handled on the loop's
  // thread instead.
  f.wire->WaitReads(1);
  f.wire->Push(R"({"jsonrpc":"2.0","id":1,"method":"fast"})");
  EXPECT_EQ(f.wire->Out(0), R"({"id":1,"result":{"m":"fast"},"jsonrpc":"2.0"})");

  // Behind a message the loop is still handling, the next one waits its turn.
  f.wire->Push(R"({"jsonrpc":"2.0","method":"block"})");
  // The loop has left ReadObject and sits in the handler, so the next "fast" request must be
  // queued although answers_inline would pick it.
  blocking.Wait();
  f.wire->Push(R"({"jsonrpc":"2.0","id":2,"method":"fast"})");
  f.wire->Push(R"({"jsonrpc":"2.0","id":3,"method":"slow"})");
  release.Fire();
  EXPECT_EQ(f.wire->Out(1), R"({"id":2,"result":{"m":"fast"},"jsonrpc":"2.0"})");
  EXPECT_EQ(f.wire->Out(2), R"({"id":3,"result":{"m":"slow"},"jsonrpc":"2.0"})");

  // No wait is needed for the log: each handler call records itself before it replies, so seeing
  // the reply to id 3 means that all four entries are there.
  MutexLock lock(log.mu);
  ASSERT_EQ(log.handled.size(), 4u);
  const std::thread::id loop = log.handled[1].thread;
  // The first request ran on this test's thread, inside Push, and the other three on the loop's.
  // The sequence numbers run from 1 to 4 across both threads.
  const Handled want[] = {{"fast", 1, std::this_thread::get_id()}, {"block", 2, loop}, {"fast", 3, loop},
                          {"slow", 4, loop}};
  for (size_t i = 0; i < log.handled.size(); ++i) {
    EXPECT_EQ(log.handled[i].method, want[i].method) << i;
    EXPECT_EQ(log.handled[i].seq, want[i].seq) << i;
    EXPECT_EQ(log.handled[i].thread, want[i].thread) << i;
  }
  EXPECT_NE(loop, std::this_thread::get_id());
}

TEST(RPCConnTest, QueuedRepliesDoNotWaitForTheirWrite) {
  auto wire = std::make_shared<Wire>();
  auto stream = std::make_shared<QueueStream>(wire);
  auto conn = RPCConn::Start(Context::Background(), stream, nullptr);
  // The stream never finishes these writes; the replies return at once.
  EXPECT_TRUE(conn->QueueReply(RPCID::Number(4), RawJSON("[1, 2]")));
  EXPECT_TRUE(conn->QueueReplyWithError(RPCID::String("x"), RPCErrorObject{-32601, "no such method", {}}));
  EXPECT_EQ(wire->Out(0), R"({"id":4,"result":[1,2],"jsonrpc":"2.0"})");
  EXPECT_EQ(wire->Out(1), R"({"id":"x","error":{"code":-32601,"message":"no such method"},"jsonrpc":"2.0"})");
  // An answer that does not encode fails at once, and nothing is queued.
  EXPECT_FALSE(conn->QueueReply(RPCID::Number(5), RawJSON("{")));
  stream->FailWrites(Error("write tcp: broken pipe"));
  (void)conn->Close();
  conn->DisconnectNotify().Wait();
  // After the disconnect even a reply that does not wait must report the closed connection.
  EXPECT_EQ(conn->QueueReply(RPCID::Number(6), RawJSON()).error().Text(), ErrRPCConnClosed().Text());
}

}  // namespace
}  // namespace kelvara::base
