// The forwarder's cost: requests per second and time per request through
// it beside the same app called directly (BM_Direct/BM_Forwarded, on one
// kept browser connection, or a new one per request), and a 1 GiB answer
// streamed through it beside the app directly, with the process's resident
// memory sampled every 64 MiB (counter rss_growth_MiB: the largest sample
// less the first).
// The app is in this process: it answers "/small" with 5 bytes and "/gib"
// with 1 GiB, on one thread per connection.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runnertool/previewops/server.h"

namespace kelvara::previewops {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// One GiB is 16384 pieces of 64 KiB with no remainder, so the loop in Serve sends exactly the
// Content-Length it announces.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::size_t kPiece = 64 * 1024;

tcp::endpoint Loopback(int port) { return {net::ip::address_v4::loopback(), static_cast<unsigned short>(port)}; }

// The accept thread is detached and works through `this`, so an App has to live as long as the
// process; Shared sees to that by never deleting the fixture.
class App {
 public:
  // Port 0 lets the system choose a free port, which is then read back from the bound acceptor;
  // port_ must therefore stay declared after acceptor_, and acceptor_ after ioc_. The acceptor
  // already listens when the constructor ends, so a client may connect before AcceptLoop first
  // runs.
  App() : acceptor_(ioc_, Loopback(0)), port_(acceptor_.local_endpoint().port()) {
    std::thread([this] { AcceptLoop(); }).detach();
  }
  int Port() const { return port_; }

 private:
  void AcceptLoop() {
    for (;;) {
      // The connection's thread shares ownership of the socket, which closes when Serve returns
      // and the last reference goes. Nobody runs ioc_: all calls here block.
      auto sock = std::make_shared<tcp::socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec) return;
      std::thread([sock] { Serve(*sock); }).detach();
    }
  }

  // Answers requests on one connection until a read or write fails. It ignores "Connection: close"
  // and leaves the closing to the peer, whose end makes read_until fail.
  static void Serve(tcp::socket& sock) {
    static const std::string kSmall = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    static const std::string kBig = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kGiB) + "\r\n\r\n";
    std::vector<char> piece(kPiece, 'x');
    net::streambuf in;
    for (;;) {
      boost::system::error_code ec;
      // read_until may take in more than the header; `n` counts up to and including the blank
      // line, and whatever follows stays in `in` for the next round.
      auto n = net::read_until(sock, in, "\r\n\r\n", ec);
      if (ec) return;
      std::string head(net::buffers_begin(in.data()), net::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(n));
      in.consume(n);
      if (head.starts_with("GET /gib ")) {
        net::write(sock, net::buffer(kBig), ec);
        for (std::uint64_t sent = 0; !ec && sent < kGiB; sent += kPiece) net::write(sock, net::buffer(piece), ec);
      } else {
        net::write(sock, net::buffer(kSmall), ec);
      }
      if (ec) return;
    }
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_;
  int port_;
};

class Forwarder {
 public:
  Forwarder() {
    ServerOptions o;
    o.address = "127.0.0.1";
    // With a null source the cache reports no port as held by the runner, so the App's port is not
    // refused although this same process listens on it.
    o.runner_ports = std::make_shared<RunnerPortCache>(nullptr);
    auto server = Server::Listen(std::move(o));
    if (!server) std::abort();
    server_ = std::move(*server);
    port_ = server_->Port();
    std::thread([this] { (void)server_->Serve(); }).detach();
  }
  int Port() const { return port_; }

 private:
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

// One app and one forwarder for the whole run.
struct Fixture {
  App app;
  Forwarder forwarder;
};

Fixture& Shared() {
  // Initialisation of a local static is thread-safe, so the benchmark's threads may all arrive
  // here first. The object is never destroyed because detached threads use it until the process
  // exits.
  static auto* fixture = new Fixture();
  return *fixture;
}

// A browser: sends a request and reads its answer (Content-Length framed).
class Client {
 public:
  explicit Client(int port) : port_(port), sock_(ioc_) {}

  // The body length; `sample` is called at every 64 MiB of body.
  template <typename Sample>
  std::uint64_t Fetch(const std::string& path, int app_port, bool keep, Sample sample) {
    // A kept connection is opened by the first call only; without `keep` the socket was closed at
    // the end of the previous call, so each request also pays for a connect.
    if (!sock_.is_open()) sock_.connect(Loopback(port_));
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\nX-Kelvara-Preview-Port: " +
                                std::to_string(app_port) + "\r\n" + (keep ? "" : "Connection: close\r\n") + "\r\n";
    net::write(sock_, net::buffer(request));
    auto n = net::read_until(sock_, in_, "\r\n\r\n");
    std::string head(net::buffers_begin(in_.data()), net::buffers_begin(in_.data()) + static_cast<std::ptrdiff_t>(n));
    in_.consume(n);
    std::string lower = head;
    std::ranges::transform(lower, lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    auto at = lower.find("content-length:");
    // Lower-casing keeps positions, so `at` is valid in `head` too; 15 is the length of
    // "content-length:". stoull skips the space and stops at the line's end. Without the header
    // the length is 0 and no body is read.
    std::uint64_t length = at == std::string::npos ? 0 : std::stoull(head.substr(at + 15));
    // Body bytes that arrived together with the header already sit in in_ and have to be counted
    // first, or the loop below would wait for bytes that never come.
    std::uint64_t got = std::min<std::uint64_t>(in_.size(), length);
    in_.consume(got);
    std::uint64_t next_sample = 64u << 20;
    while (got < length) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_.size(), length - got));
      got += net::read(sock_, net::buffer(piece_.data(), want));
      // One read adds at most 64 KiB, so it cannot pass two marks at once. A body of 1 GiB gives
      // 16 samples, the last when got equals length.
      if (got >= next_sample) {
        sample();
        next_sample += 64u << 20;
      }
    }
    if (!keep) {
      boost::system::error_code ec;
      sock_.close(ec);
      in_.consume(in_.size());
    }
    return got;
  }

 private:
  int port_;
  net::io_context ioc_;
  tcp::socket sock_;
  net::streambuf in_;
  std::array<char, kPiece> piece_{};
};

double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives this value in kB: for "VmRSS: 20480 kB" stod skips the blanks, stops before
    // the unit, and the result is 20 MiB. Without such a line, as outside Linux, the function
    // answers 0.
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void Requests(benchmark::State& state, bool forwarded) {
  auto& f = Shared();
  const bool keep = state.range(0) != 0;
  // Only the port connected to differs between the two variants; the request always names the
  // app's port in its header, which the app itself ignores when called directly.
  Client client(forwarded ? f.forwarder.Port() : f.app.Port());
  for (auto _ : state) {
    benchmark::DoNotOptimize(client.Fetch("/small", f.app.Port(), keep, [] {}));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Direct(benchmark::State& state) { Requests(state, false); }
void BM_Forwarded(benchmark::State& state) { Requests(state, true); }

// Argument: 1 keeps the browser connection, 0 opens one per request.
BENCHMARK(BM_Direct)->ArgName("keep")->Arg(1)->Arg(0)->Threads(1)->Threads(4)->UseRealTime();
// Work is done on the app's and the forwarder's threads as well, so wall time is measured; the CPU
// time of the calling thread would miss it.
BENCHMARK(BM_Forwarded)->ArgName("keep")->Arg(1)->Arg(0)->Threads(1)->Threads(4)->UseRealTime();

void GiB(benchmark::State& state, bool forwarded) {
  auto& f = Shared();
  Client client(forwarded ? f.forwarder.Port() : f.app.Port());
  double first = 0;
  double peak = 0;
  for (auto _ : state) {
    // Both values start afresh in each iteration, so the counters describe the last one. Client,
    // forwarder and app share this process, which makes the direct run the baseline for the
    // forwarded one.
    first = ResidentMiB();
    peak = first;
    auto got = client.Fetch("/gib", f.app.Port(), false, [&] { peak = std::max(peak, ResidentMiB()); });
    // Fetch returns the announced length once it has read it all, so this catches an answer of
    // another size, such as an error page in place of the body.
    if (got != kGiB) state.SkipWithError("short answer");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
  state.counters["rss_growth_MiB"] = peak - first;
  state.counters["rss_MiB"] = peak;
}
void BM_DirectGiB(benchmark::State& state) { GiB(state, false); }
void BM_ForwardedGiB(benchmark::State& state) { GiB(state, true); }
BENCHMARK(BM_DirectGiB)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ForwardedGiB)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvara::previewops
