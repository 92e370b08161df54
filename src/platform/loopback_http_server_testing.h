// A plain HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients outside
// this folder: each request goes to a handler that writes the raw answer,
// piece by piece when it streams.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "platform/websocket_client.h"

namespace kelvara::platform::testing {

struct LoopbackRequest {
  std::string method;
  std::string target;
  HTTPHeaders headers;
  std::string body;
  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

// One accepted connection. Write returns false once the peer is gone.
class LoopbackConn {
 public:
  // The descriptor is borrowed: Serve closes it once the handler returns, so a handler must not
  // keep the connection.
  explicit LoopbackConn(int fd) : fd_(fd) {}
  bool Write(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the test process. send may take only part of the data, hence the loop.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // The head of a streamed answer (closed by the server when the handler
  // returns).
  bool WriteStreamHead(int code, std::string_view content_type) {
    // No Content-Length is sent, so the client reads the body until the connection closes.
    return Write("HTTP/1.1 " + std::to_string(code) + " OK\r\nContent-Type: " + std::string(content_type) +
                 "\r\nConnection: close\r\n\r\n");
  }
  // A whole answer with its length.
  bool WriteAnswer(int code, std::string_view reason, std::string_view body) {
    return Write("HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
                 "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
  }

 private:
  int fd_;
};

using LoopbackHandler = std::function<void(LoopbackConn&, const LoopbackRequest&)>;

// Serves one request per connection; the connection closes when the
// handler returns. The destructor stops accepting, shuts the open
// connections and joins every thread.
class LoopbackHTTPServer {
 public:
  explicit LoopbackHTTPServer(LoopbackHandler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one and servers can run side by side;
    // getsockname below reads it back for URL.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~LoopbackHTTPServer() {
    // Set before the shutdown that makes accept4 fail: AcceptLoop returns only when it sees this
    // flag, and otherwise tries again.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Joined first, so that no connection or thread can be added while the steps below walk the
    // two lists.
    accept_thread_.join();
    {
      // Shutting the sockets wakes threads blocked in recv or send. The lock must be released
      // before the joins, because Serve takes it to finish.
      base::MutexLock lock(mu_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : conn_threads_) t.join();
    ::close(listen_fd_);
  }
  LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
  LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

  std::string URL(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<LoopbackRequest> Requests() const {
    base::MutexLock lock(mu_);
    return requests_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      base::MutexLock lock(mu_);
      // Recorded before its thread starts, so that the erase in Serve finds it.
      open_fds_.push_back(fd);
      conn_threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    // A request cut off before its end is neither recorded nor handed to the handler.
    if (auto req = ReadRequest(fd)) {
      {
        // Recorded before the handler answers, so a client that has its answer finds the request
        // in Requests(). The lock is dropped before the handler runs, since a streaming handler
        // may take long and other connections need mu_.
        base::MutexLock lock(mu_);
        requests_.push_back(*req);
      }
      LoopbackConn conn(fd);
      handler_(conn, *req);
    }
    ::shutdown(fd, SHUT_RDWR);
    // Erase and close share one lock hold, so the destructor can't shut a descriptor number that
    // has been closed and reused.
    base::MutexLock lock(mu_);
    std::erase(open_fds_, fd);
    ::close(fd);
  }

  static std::optional<LoopbackRequest> ReadRequest(int fd) {
    std::string buf;
    char chunk[8192];
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<size_t>(n));
    }
    LoopbackRequest req;
    const std::string head = buf.substr(0, end);
    // Drops the head and its 4-byte terminator; what remains is the part of the body that arrived
    // with it.
    buf.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    // For "GET /a HTTP/1.1" s1 is 3 and s2 is 6, so the target is the 2 characters from index 4:
    // "/a".
    const size_t s1 = line.find(' '), s2 = line.rfind(' ');
    req.method = line.substr(0, s1);
    req.target = line.substr(s1 + 1, s2 - s1 - 1);
    // A head with only the request line has no line break, so pos starts at the end and the header
    // loop is skipped.
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      const std::string h = head.substr(pos, e - pos);
      const size_t colon = h.find(':');
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(h.substr(0, colon), value);
      pos = e + 2;
    }
    // Without a Content-Length the body is taken as empty.
    size_t length = 0;
    if (std::string cl = req.Header("Content-Length"); !cl.empty()) length = std::stoul(cl);
    while (buf.size() < length) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<size_t>(n));
    }
    req.body = buf.substr(0, length);
    return req;
  }

  LoopbackHandler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it while the accept thread reads it.
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  mutable base::Mutex mu_;
  std::vector<int> open_fds_ KV_GUARDED_BY(mu_);
  std::vector<std::thread> conn_threads_;  // joined after accept_thread_
  std::vector<LoopbackRequest> requests_ KV_GUARDED_BY(mu_);
};

}  // namespace kelvara::platform::testing
