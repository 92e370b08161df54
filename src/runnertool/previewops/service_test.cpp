/*
 * Tests the service against real loopback sockets and, for port listings, against a fake socket
 * table. The start and lifecycle tests bind a forwarder, then check its reported port, errors, log
 * records and restart, including a listener broken from outside and a request that never ends. The
 * port tests feed FakeSource tables to ListPorts and to an observer thread, and use read counts
 * instead of sleeps to know when a change has been seen.
 */
#include "runnertool/previewops/service.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "base/json.h"
#include "logging/capturing_handler_testing.h"

namespace kelvara::previewops {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Answers only for the forwarder port variable, so a lookup of another name reads as unset.
LookupEnv Env(std::optional<std::string> value) {
  return [value](std::string_view name) -> std::optional<std::string> {
    if (name != kForwarderPortEnv) return std::nullopt;
    return value;
  };
}

// Binding port 0 lets the system pick a port; the acceptor closes on return, which frees it for
// the service to bind.
int FreePort() {
  net::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  return acc.local_endpoint().port();
}

std::shared_ptr<Service> Loopback(std::optional<std::string> env, std::vector<Option> more = {}) {
  std::vector<Option> options{WithListenAddressForTesting("127.0.0.1"), WithLookupEnvForTesting(Env(std::move(env))),
                              WithLoggerForTesting(logging::Logger())};
  // Appended last, because New applies options in order and a later one overrides these defaults.
  options.insert(options.end(), more.begin(), more.end());
  return New(options);
}

TEST(ServiceStart, ConfiguredPort) {
  // Unset, empty and blank values must all let the server choose its port.
  for (std::optional<std::string> env : {std::optional<std::string>(), std::optional<std::string>(""),
                                         std::optional<std::string>("   ")}) {
    auto s = Loopback(env);
    ASSERT_TRUE(s->Start(base::Context::Background()).has_value());
    auto listed = s->ListPorts(base::Context::Background());
    ASSERT_TRUE(listed.has_value());
    EXPECT_GT(listed->forwarder_port, 0);
    // The chosen port differs from run to run, so it is spliced into the expected JSON. Without a
    // socket source the listing is unsupported, yet the port is still told.
    EXPECT_EQ(base::Encode(*listed).value(),
              "{\"supported\":false,\"forwarder_port\":" + std::to_string(listed->forwarder_port) + ",\"ports\":[]}");
    EXPECT_TRUE(s->Shutdown(base::Context::Background()).has_value());
  }
  int port = FreePort();
  // The space and the tab must be trimmed before the number is parsed.
  auto chosen = Loopback(" " + std::to_string(port) + "\t");
  ASSERT_TRUE(chosen->Start(base::Context::Background()).has_value());
  EXPECT_EQ(chosen->ListPorts(base::Context::Background())->forwarder_port, port);
  EXPECT_TRUE(chosen->Shutdown(base::Context::Background()).has_value());

  struct Case {
    std::string env;
    std::string text;
  };
  // Values that do not parse are quoted after trimming, so " abc " shows as "abc". A reserved port
  // did parse and is printed as a plain number. 65536 is one above the highest port.
  const Case invalid[] = {
      {"0", "KELVARA_PREVIEW_FORWARDER_PORT=\"0\" is not a port from 1 to 65535"},
      {"65536", "KELVARA_PREVIEW_FORWARDER_PORT=\"65536\" is not a port from 1 to 65535"},
      {" abc ", "KELVARA_PREVIEW_FORWARDER_PORT=\"abc\" is not a port from 1 to 65535"},
      {"49999", "KELVARA_PREVIEW_FORWARDER_PORT=49999 is reserved by the sandbox"},
  };
  for (const auto& c : invalid) {
    auto s = Loopback(c.env);
    auto started = s->Start(base::Context::Background());
    ASSERT_FALSE(started.has_value()) << c.env;
    EXPECT_EQ(started.error().Text(), "preview forwarder did not start: " + c.text);
    ASSERT_NE(FindStartError(started.error()), nullptr);
    EXPECT_EQ(FindStartError(started.error())->code, "preview_forwarder_port_invalid");
    EXPECT_FALSE(s->Available());
  }
}

TEST(ServiceStart, TakenPortAndSecondStart) {
  net::io_context ioc;
  // Stays open for the whole test, so the service finds the port in use. The number itself is
  // valid, which makes this a listen failure and not a port failure.
  tcp::acceptor taken(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  auto s = Loopback(std::to_string(taken.local_endpoint().port()));
  auto started = s->Start(base::Context::Background());
  ASSERT_FALSE(started.has_value());
  ASSERT_NE(FindStartError(started.error()), nullptr);
  EXPECT_EQ(FindStartError(started.error())->code, "preview_forwarder_listen_failed");

  auto fine = Loopback(std::nullopt);
  ASSERT_TRUE(fine->Start(base::Context::Background()).has_value());
  auto again = fine->Start(base::Context::Background());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "preview forwarder is already started");
  // The second Start is refused without a StartError, which tells it apart from a forwarder that
  // could not start.
  EXPECT_EQ(FindStartError(again.error()), nullptr);
  EXPECT_TRUE(fine->Shutdown(base::Context::Background()).has_value());
}

TEST(ServiceLifecycle, PortIsReportedOnlyWhileListeningAndTheServiceRestarts) {
  auto logs = std::make_shared<logging::logtest::CapturingHandler>();
  auto s = New({WithListenAddressForTesting("127.0.0.1"), WithLookupEnvForTesting(Env(std::nullopt)),
                WithLoggerForTesting(logging::Logger(logs))});
  // Shutdown before any Start succeeds and logs nothing, so the counts at the end come from the
  // two rounds alone.
  EXPECT_TRUE(s->Shutdown(base::Context::Background()).has_value());
  EXPECT_TRUE(logs->Records().empty());
  EXPECT_EQ(s->ListPorts(base::Context::Background())->forwarder_port, 0);
  EXPECT_FALSE(s->Available());

  // The second round shows that Shutdown leaves a state from which Start works again.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(s->Start(base::Context::Background()).has_value());
    EXPECT_TRUE(s->Available());
    std::vector<runnerproto::PreviewPortsListResponse> reports;
    // Without a socket source ObservePorts reports once and returns, so a context that is never
    // cancelled does not block here.
    ASSERT_TRUE(s->ObservePorts(base::Context::Background(), [&](const auto& r) { reports.push_back(r); }).has_value());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].supported);
    EXPECT_GT(reports[0].forwarder_port, 0);
    EXPECT_TRUE(s->Shutdown(base::Context::Background()).has_value());
    EXPECT_FALSE(s->Available());
    EXPECT_EQ(s->ListPorts(base::Context::Background())->forwarder_port, 0);
  }
  auto messages = logs->Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "preview forwarder listening"), 2);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "preview forwarder stopped"), 2);
}

// Shuts the listening socket on `port` down for reading, after which it
// refuses every accept: a listener that fails under a running server.
bool BreakListener(int port) {
  net::io_context ioc;
  // Looks through the process's own descriptors, as the service does not expose its listening
  // socket.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    boost::system::error_code ec;
    tcp::socket probe(ioc);
    probe.assign(tcp::v4(), fd, ec);
    if (ec) continue;
    auto local = probe.local_endpoint(ec);
    // A descriptor that is no socket has no local endpoint; the error keeps it from being taken
    // for a match.
    bool found = !ec && local.port() == port;
    if (found) probe.shutdown(tcp::socket::shutdown_receive, ec);
    // Hands the descriptor back without closing it. Otherwise the probe's destructor would close
    // descriptors that other code in this process still uses.
    boost::system::error_code released;
    (void)probe.release(released);
    if (found) return !ec;
  }
  return false;
}

TEST(ServiceLifecycle, ServingThatFailsIsLoggedAndEndsAvailability) {
  auto logs = std::make_shared<logging::logtest::CapturingHandler>();
  auto s = New({WithListenAddressForTesting("127.0.0.1"), WithLookupEnvForTesting(Env(std::nullopt)),
                WithLoggerForTesting(logging::Logger(logs))});
  ASSERT_TRUE(s->Start(base::Context::Background()).has_value());
  int port = static_cast<int>(s->ListPorts(base::Context::Background())->forwarder_port);
  ASSERT_TRUE(BreakListener(port));

  // The warning comes from the serving thread, so the test has to wait for it before looking at
  // the state.
  auto stopped = logs->AwaitMessage("preview forwarder stopped listening");
  EXPECT_EQ(stopped.level, logging::Level::kWarn);
  std::map<std::string, std::string> attrs;
  // Brings string, integer and error values to text, so that one map can hold them. A missing
  // attribute later reads as an empty string and fails its comparison.
  for (const auto& a : stopped.attrs) {
    if (a.value.kind() == logging::Value::Kind::kString) attrs[a.key] = a.value.string_value();
    if (a.value.kind() == logging::Value::Kind::kInt64) attrs[a.key] = std::to_string(a.value.int64_value());
    if (a.value.kind() == logging::Value::Kind::kError) attrs[a.key] = a.value.error_value().Text();
  }
  EXPECT_EQ(attrs["event"], "preview_forwarder_stopped");
  EXPECT_EQ(attrs["failure_code"], "preview_forwarder_serve_failed");
  EXPECT_EQ(attrs["port"], std::to_string(port));
  EXPECT_TRUE(attrs["error"].starts_with("accept tcp: ")) << attrs["error"];
  // The log follows the end of listening.
  EXPECT_FALSE(s->Available());
  EXPECT_EQ(s->ListPorts(base::Context::Background())->forwarder_port, 0);
  // The failed server is still held by the service, and stopping it must succeed.
  EXPECT_TRUE(s->Shutdown(base::Context::Background()).has_value());
}

TEST(ServiceLifecycle, RequestsOutlivingTheGraceAreCut) {
  // An app that takes the request and never answers.
  net::io_context ioc;
  tcp::acceptor app(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  auto s = Loopback(std::nullopt);
  ASSERT_TRUE(s->Start(base::Context::Background()).has_value());
  int fwd = static_cast<int>(s->ListPorts(base::Context::Background())->forwarder_port);

  // Runs on its own thread because the read blocks until the forwarder drops the connection, while
  // the test has to play the app and call Shutdown.
  std::thread browser([&] {
    net::io_context bioc;
    tcp::socket sock(bioc);
    sock.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(fwd)));
    // The header names the app's port, which is how the forwarder knows where to send the request.
    std::string req = "GET / HTTP/1.1\r\nHost: g\r\nX-Kelvara-Preview-Port: " +
                      std::to_string(app.local_endpoint().port()) + "\r\n\r\n";
    net::write(sock, net::buffer(req));
    std::string raw;
    boost::system::error_code ec;
    net::read(sock, net::dynamic_buffer(raw), ec);  // until the forwarder lets go
  });
  tcp::socket held(ioc);
  app.accept(held);
  std::string seen;
  // Shutdown must not begin before the request has reached the app, or there would be nothing to
  // outlive the grace.
  net::read_until(held, net::dynamic_buffer(seen), "\r\n\r\n");  // the request is in flight

  auto start = std::chrono::steady_clock::now();
  auto stopped = s->Shutdown(base::Context::Background());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().Text().starts_with("preview forwarder requests outlived the shutdown grace: "))
      << stopped.error().Text();
  // The grace is 2 s; 1900 ms leaves some room for timing while still proving that Shutdown
  // waited.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  // Returns only once the browser's connection has ended, so it also checks that the request was
  // cut.
  browser.join();
  EXPECT_FALSE(s->Available());
}

// A socket table whose contents the test changes while an observer polls.
class FakeSource final : public SocketSource {
 public:
  // Failing reads are counted too, so AwaitReads makes progress while Fail is on.
  base::Result<SocketTable> Read() override {
    base::MutexLock lock(mu_);
    ++reads_;
    cv_.SignalAll();
    if (fail_) return std::unexpected(base::Error("open /proc/net/tcp6: permission denied"));
    return table_;
  }
  // Returns just the requested inodes that are known; an inode without an entry stands for a
  // socket whose process was not found.
  std::map<std::uint64_t, PortProcess> Processes(const base::Context&, const std::set<std::uint64_t>& inodes) override {
    base::MutexLock lock(mu_);
    std::map<std::uint64_t, PortProcess> out;
    for (auto inode : inodes) {
      if (auto it = processes_.find(inode); it != processes_.end()) out.emplace(inode, it->second);
    }
    return out;
  }
  // Table and processes change under one lock, so a read gets either the old table or the new one,
  // never a mix.
  void Set(SocketTable table, std::map<std::uint64_t, PortProcess> processes) {
    base::MutexLock lock(mu_);
    table_ = std::move(table);
    processes_ = std::move(processes);
  }
  void Fail(bool fail) {
    base::MutexLock lock(mu_);
    fail_ = fail;
  }
  // Waits until the table has been read `more` further times.
  void AwaitReads(int more) {
    base::MutexLock lock(mu_);
    // Counted from now: with 7 reads done, AwaitReads(2) returns at the ninth.
    int want = reads_ + more;
    cv_.Wait(mu_, [&]() KV_REQUIRES(mu_) { return reads_ >= want; });
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  SocketTable table_ KV_GUARDED_BY(mu_);
  std::map<std::uint64_t, PortProcess> processes_ KV_GUARDED_BY(mu_);
  bool fail_ KV_GUARDED_BY(mu_) = false;
  int reads_ KV_GUARDED_BY(mu_) = 0;
};

// The 123 ms make the fraction of a second visible in started_at.
const auto kStart = std::chrono::system_clock::time_point(std::chrono::milliseconds(1766102400123));

// Inodes 1, 2, 7 and 9 are previewable. 3 listens on an address that is neither loopback nor
// unspecified, 4 belongs to the runner and takes 5 with it by sharing port 4000, 6 is on a
// reserved port, and 8 is not listening.
SocketTable SampleTable() {
  SocketTable t;
  t.sockets = {
      {"0.0.0.0", 3000, kListenState, 1},   {"::", 3000, kListenState, 2},
      {"10.0.0.5", 3001, kListenState, 3},  {"127.0.0.1", 4000, kListenState, 4},
      {"0.0.0.0", 4000, kListenState, 5},   {"127.0.0.1", 49999, kListenState, 6},
      {"::ffff:127.0.0.1", 5000, kListenState, 7}, {"127.0.0.1", 6000, 1, 8},
      {"127.0.0.9", 2000, kListenState, 9},
  };
  t.runner_inodes = {4};
  return t;
}

TEST(ServicePorts, ListsPreviewableListenersOncePerPort) {
  auto source = std::make_shared<FakeSource>();
  // Both sockets of port 3000 have a process, and the first in the table, node, must win. Inode 9
  // has none, so port 2000 is listed without a name.
  source->Set(SampleTable(), {{1, {"node", kStart}}, {2, {"other", std::nullopt}}, {7, {"python3", std::nullopt}}});
  auto s = Loopback(std::nullopt, {WithSocketSourceForTesting(source)});
  auto listed = s->ListPorts(base::Context::Background());
  ASSERT_TRUE(listed.has_value());
  // Ports come in ascending order although 2000 is last in the table. The service was not started,
  // hence forwarder port 0.
  EXPECT_EQ(base::Encode(*listed).value(),
            "{\"supported\":true,\"forwarder_port\":0,\"ports\":["
            "{\"port\":2000},"
            "{\"port\":3000,\"process_name\":\"node\",\"started_at\":\"2025-12-19T00:00:00.123Z\"},"
            "{\"port\":5000,\"process_name\":\"python3\"}]}");

  source->Fail(true);
  auto failed = s->ListPorts(base::Context::Background());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "list preview ports: open /proc/net/tcp6: permission denied");
}

TEST(ServicePorts, ObserverReportsChangesOfSocketsOnly) {
  auto source = std::make_shared<FakeSource>();
  SocketTable one;
  one.sockets = {{"127.0.0.1", 3000, kListenState, 1}};
  source->Set(one, {{1, {"node", kStart}}});
  auto logs = std::make_shared<logging::logtest::CapturingHandler>();
  auto s = New({WithListenAddressForTesting("127.0.0.1"), WithLookupEnvForTesting(Env(std::nullopt)),
                WithSocketSourceForTesting(source), WithObserveEveryForTesting(std::chrono::milliseconds(5)),
                WithLoggerForTesting(logging::Logger(logs))});

  base::Mutex mu;
  base::CondVar cv;
  std::vector<runnerproto::PreviewPortsListResponse> reports;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread observer([&, ctx = ctx] {
    (void)s->ObservePorts(ctx, [&](const runnerproto::PreviewPortsListResponse& r) {
      base::MutexLock lock(mu);
      reports.push_back(r);
      cv.SignalAll();
    });
  });
  // Returns a copy made under the lock, as the observer may still append to reports.
  auto await_reports = [&](std::size_t n) {
    base::MutexLock lock(mu);
    cv.Wait(mu, [&]() KV_REQUIRES(mu) { return reports.size() >= n; });
    return reports;
  };
  EXPECT_EQ(await_reports(1)[0].ports->size(), 1u);

  // A new start time alone is no change.
  source->Set(one, {{1, {"node", kStart + std::chrono::seconds(5)}}});
  // The observer starts its second read only after finishing the round of the first, so a report
  // caused by the new start time would already have been made.
  source->AwaitReads(2);
  // Failures are logged once per run.
  source->Fail(true);
  // Three failing reads in a row must give a single warning.
  source->AwaitReads(3);
  // A read between this line and the next Set sees the old table again, which matches the last
  // fingerprint and reports nothing.
  source->Fail(false);
  SocketTable two = one;
  // An IPv6 loopback listener on a new port, so exactly one more report is due.
  two.sockets.push_back({"::1", 3001, kListenState, 2});
  source->Set(two, {{1, {"node", kStart}}});
  auto seen = await_reports(2);
  ASSERT_EQ(seen[1].ports->size(), 2u);
  EXPECT_EQ((*seen[1].ports)[1].port, 3001);
  cancel();
  observer.join();
  // Read without the lock, since the observer has been joined. Two reports in all show that
  // neither the start time, the failures nor the recovery caused one.
  EXPECT_EQ(reports.size(), 2u);
  auto messages = logs->Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "preview port observation failed"), 1);
}

}  // namespace
}  // namespace kelvara::previewops
