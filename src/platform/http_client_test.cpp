#include "platform/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/url.h"

namespace kelvara::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- a small loopback HTTP/1.1 server, plain or TLS ----

struct TestRequest {
  std::string method;
  std::string target;  // as on the request line
  HTTPHeaders headers;
  std::string body;
  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
  bool Has(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (CanonicalHeaderKey(k) == CanonicalHeaderKey(name)) return true;
    }
    return false;
  }
};

// One accepted connection; the handler writes raw response bytes to it.
class TestConn {
 public:
  TestConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~TestConn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }
  void Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                  : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  ssize_t Read(char* buf, size_t n) {
    return ssl_ != nullptr ? SSL_read(ssl_, buf, static_cast<int>(n)) : ::recv(fd_, buf, n, 0);
  }
  // Ends the connection after the handler returns.
  void Close() { close_ = true; }
  bool closing() const { return close_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  SSL* ssl_;
  bool close_ = false;
};

using TestHandler = std::function<void(TestConn&, const TestRequest&)>;

std::string Response(int code, std::string_view reason, std::string_view body,
                     std::string_view extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\n" +
         std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

class TestServer {
 public:
  explicit TestServer(TestHandler handler, SSL_CTX* tls = nullptr) : handler_(std::move(handler)), tls_(tls) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 64), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~TestServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    {
      base::MutexLock lock(mu_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : conn_threads_) t.join();
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  std::string URL(std::string_view path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<TestRequest> Requests() {
    base::MutexLock lock(mu_);
    return requests_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      base::MutexLock lock(mu_);
      open_fds_.push_back(fd);
      conn_threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) <= 0) {
        ERR_clear_error();
        TestConn dead(fd, ssl);
        return;
      }
    }
    TestConn conn(fd, ssl);
    std::string buf;
    for (;;) {
      std::optional<TestRequest> req = ReadRequest(conn, buf);
      if (!req) return;
      {
        base::MutexLock lock(mu_);
        requests_.push_back(*req);
      }
      handler_(conn, *req);
      if (conn.closing()) return;
    }
  }

  static std::optional<TestRequest> ReadRequest(TestConn& conn, std::string& buf) {
    char chunk[8192];
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = conn.Read(chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    TestRequest req;
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    size_t s1 = line.find(' '), s2 = line.rfind(' ');
    req.method = line.substr(0, s1);
    req.target = line.substr(s1 + 1, s2 - s1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      size_t colon = h.find(':');
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(h.substr(0, colon), value);
      pos = e + 2;
    }
    size_t length = 0;
    if (std::string cl = req.Header("Content-Length"); !cl.empty()) length = std::stoul(cl);
    while (buf.size() < length) {
      ssize_t n = conn.Read(chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<size_t>(n));
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    return req;
  }

  TestHandler handler_;
  SSL_CTX* tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  base::Mutex mu_;
  std::vector<int> open_fds_ KV_GUARDED_BY(mu_);
  std::vector<std::thread> conn_threads_;  // joined after accept_thread_
  std::vector<TestRequest> requests_ KV_GUARDED_BY(mu_);
};

HTTPRequest Req(std::string url, std::string method = "GET", HTTPHeaders headers = {},
                std::optional<std::string> body = std::nullopt) {
  HTTPRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// A port on which nothing listens.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A self-signed certificate for "kelvara-test.invalid" and 127.0.0.1, and a
// server context that presents it.
struct TestTLS {
  std::string cert_pem;
  SSL_CTX* ctx = nullptr;
  TestTLS() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("kelvara-test"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:kelvara-test.invalid,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    cert_pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, x);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(x);
    EVP_PKEY_free(key);
  }
  ~TestTLS() { SSL_CTX_free(ctx); }
};

class HTTPClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  HTTPClientOptions NoProxy() {
    HTTPClientOptions o;
    o.env = [](std::string_view) { return std::nullopt; };
    return o;
  }
};

TEST_F(HTTPClientTest, SendsMethodHeadersAndBodyAsGoDoes) {
  TestServer server([](TestConn& c, const TestRequest&) {
    c.Write(Response(201, "Created", "made", "x-reply: yes\r\ncontent-type: text/plain\r\n"));
  });
  HTTPClient client(NoProxy());
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string want_length;  // "" = no Content-Length
  };
  const std::vector<Case> cases = {
      {"GET", std::nullopt, ""},       {"POST", "{\"a\":1}", "7"}, {"POST", std::nullopt, "0"},
      {"PUT", "x", "1"},               {"PATCH", std::nullopt, "0"}, {"DELETE", std::nullopt, ""},
      {"DELETE", "gone", "4"},
  };
  for (const Case& tc : cases) {
    HTTPRequest req;
    req.method = tc.method;
    req.url = server.URL("/p?q=1");
    req.headers = {{"X-Custom", "one"}, {"Content-Type", "application/json"}};
    req.body = tc.body;
    base::Result<HTTPResponse> res = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(res.has_value()) << tc.method << ": " << res.error().Text();
    EXPECT_EQ(res->status_code, 201);
    EXPECT_EQ(res->status, "201 Created");
    EXPECT_EQ(res->body, "made");
    EXPECT_EQ(HeaderValue(res->headers, "X-Reply"), "yes");
    EXPECT_EQ(res->headers[0].first, "X-Reply") << "canonical header names";
    TestRequest got = server.Requests().back();
    EXPECT_EQ(got.method, tc.method);
    EXPECT_EQ(got.target, "/p?q=1");
    EXPECT_EQ(got.body, tc.body.value_or(""));
    EXPECT_EQ(got.Header("Content-Length"), tc.want_length) << tc.method;
    EXPECT_EQ(got.Header("X-Custom"), "one");
    EXPECT_EQ(got.Header("Content-Type"), "application/json");
    EXPECT_FALSE(got.Has("Accept")) << "curl's default Accept is not sent";
    EXPECT_FALSE(got.Has("Expect"));
  }
  // Without a Content-Type of the caller's none is made up for a body.
  HTTPRequest plain = Req(server.URL("/"), "POST", {}, "a=b");
  ASSERT_TRUE(client.Do(base::Context::Background(), plain).has_value());
  EXPECT_FALSE(server.Requests().back().Has("Content-Type"));
}

TEST_F(HTTPClientTest, PathAsIsKeepsDotSegments) {
  TestServer server([](TestConn& c, const TestRequest&) { c.Write(Response(200, "OK", "")); });
  HTTPClient client(NoProxy());
  HTTPRequest req = Req(server.URL("/a/../b/./c//d?x=%2F&y=a+b"));
  req.path_as_is = true;
  ASSERT_TRUE(client.Do(base::Context::Background(), req).has_value());
  EXPECT_EQ(server.Requests().back().target, "/a/../b/./c//d?x=%2F&y=a+b");
  req.path_as_is = false;
  ASSERT_TRUE(client.Do(base::Context::Background(), req).has_value());
  EXPECT_EQ(server.Requests().back().target, "/b/c//d?x=%2F&y=a+b");
}

TEST_F(HTTPClientTest, BodyBound) {
  const std::string big(100, 'z');
  TestServer server([&](TestConn& c, const TestRequest&) { c.Write(Response(200, "OK", big)); });
  HTTPClient client(NoProxy());
  struct Case {
    size_t bound;
    size_t want_size;
    bool truncated;
  };
  for (const Case& tc : {Case{0, 100, false}, Case{10, 10, true}, Case{100, 100, false}, Case{101, 100, false}}) {
    HTTPRequest req = Req(server.URL("/big"));
    req.max_body_bytes = tc.bound;
    base::Result<HTTPResponse> res = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_EQ(res->body.size(), tc.want_size) << tc.bound;
    EXPECT_EQ(res->body_truncated, tc.truncated) << tc.bound;
  }
}

TEST_F(HTTPClientTest, DecodesGzipWhenItAskedForIt) {
  static constexpr char kGzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xaf\xca\x2c\x00\x00"
      "\x4a\x9b\xb1\x5c\x0b\x00\x00\x00";
  const std::string gz(kGzip, sizeof kGzip - 1);
  TestServer server([&](TestConn& c, const TestRequest&) {
    c.Write(Response(200, "OK", gz, "Content-Encoding: gzip\r\n"));
  });
  HTTPClient client(NoProxy());
  base::Result<HTTPResponse> res = client.Do(base::Context::Background(), Req(server.URL("/")));
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->body, "hello, gzip");
  EXPECT_EQ(HeaderValue(res->headers, "Content-Encoding"), "");
  EXPECT_EQ(server.Requests().back().Header("Accept-Encoding"), "gzip");

  // Asked for by the caller: handed over as it came.
  HTTPRequest raw = Req(server.URL("/"), "GET", {{"Accept-Encoding", "gzip"}});
  res = client.Do(base::Context::Background(), raw);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body, gz);
  EXPECT_EQ(HeaderValue(res->headers, "Content-Encoding"), "gzip");
}

TEST_F(HTTPClientTest, FollowsRedirectsAsGoDoes) {
  // "/r/<status>/<n>" redirects n more times with that status, then "/end".
  TestServer other([](TestConn& c, const TestRequest&) { c.Write(Response(200, "OK", "other")); });
  std::string other_url = "http://localhost:" + std::to_string(other.port()) + "/elsewhere";
  TestServer server([&](TestConn& c, const TestRequest& r) {
    if (r.target.starts_with("/r/")) {
      int status = std::stoi(r.target.substr(3, 3));
      int n = std::stoi(r.target.substr(7));
      std::string loc = n > 1 ? "/r/" + std::to_string(status) + "/" + std::to_string(n - 1) : "/end";
      c.Write(Response(status, "Moved", r.method == "HEAD" ? "" : "redirect body", "Location: " + loc + "\r\n"));
    } else if (r.target == "/away") {
      c.Write(Response(302, "Found", "", "Location: " + other_url + "\r\n"));
    } else if (r.target == "/nolocation") {
      c.Write(Response(302, "Found", "stay"));
    } else {
      c.Write(Response(200, "OK", r.method == "HEAD" ? "" : "end"));
    }
  });
  HTTPClient client(NoProxy());
  struct Case {
    std::string method;
    int status;
    std::string want_method;
    bool want_body;
  };
  for (const Case& tc : std::vector<Case>{{"POST", 301, "GET", false},
                                          {"POST", 302, "GET", false},
                                          {"PUT", 303, "GET", false},
                                          {"HEAD", 302, "HEAD", false},
                                          {"POST", 307, "POST", true},
                                          {"PUT", 308, "PUT", true}}) {
    HTTPRequest req = Req(server.URL("/r/" + std::to_string(tc.status) + "/1"), tc.method,
                          {{"Authorization", "secret"}, {"X-Keep", "k"}}, "payload");
    base::Result<HTTPResponse> res = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_EQ(res->status_code, 200);
    EXPECT_EQ(res->url, server.URL("/end"));
    TestRequest got = server.Requests().back();
    EXPECT_EQ(got.target, "/end");
    EXPECT_EQ(got.method, tc.want_method) << tc.status;
    EXPECT_EQ(got.body, tc.want_body ? "payload" : "") << tc.status;
    EXPECT_EQ(got.Header("Authorization"), "secret") << "same host keeps credentials";
    EXPECT_EQ(got.Header("X-Keep"), "k");
    EXPECT_EQ(got.Header("Referer"), server.URL("/r/" + std::to_string(tc.status) + "/1"));
  }

  // Another host loses the credentials but keeps the rest.
  HTTPRequest away = Req(server.URL("/away"), "GET", {{"Authorization", "secret"}, {"Cookie", "c=1"}, {"X-Keep", "k"}});
  base::Result<HTTPResponse> res = client.Do(base::Context::Background(), away);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->body, "other");
  TestRequest got = other.Requests().back();
  EXPECT_FALSE(got.Has("Authorization"));
  EXPECT_FALSE(got.Has("Cookie"));
  EXPECT_EQ(got.Header("X-Keep"), "k");

  // Go's limit: ten requests in all.
  res = client.Do(base::Context::Background(), Req(server.URL("/r/302/9")));
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->body, "end");
  res = client.Do(base::Context::Background(), Req(server.URL("/r/302/10")));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(), "Get \"/end\": stopped after 10 redirects");

  // A redirect without Location, or with following switched off, is the answer.
  res = client.Do(base::Context::Background(), Req(server.URL("/nolocation")));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status_code, 302);
  EXPECT_EQ(res->body, "stay");
  HTTPClientOptions no_follow = NoProxy();
  no_follow.follow_redirects = false;
  HTTPClient manual(no_follow);
  res = manual.Do(base::Context::Background(), Req(server.URL("/r/307/1")));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status_code, 307);
  EXPECT_EQ(res->body, "redirect body");
  EXPECT_EQ(HeaderValue(res->headers, "Location"), "/end");
}

TEST_F(HTTPClientTest, ContextEndStopsAWaitingRequest) {
  base::Signal arrived;
  base::Signal release;
  TestServer server([&](TestConn&, const TestRequest&) {
    arrived.Fire();
    release.Wait();
  });
  HTTPClient client(NoProxy());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    arrived.Wait();
    cancel();
  });
  base::Result<HTTPResponse> res = client.Do(ctx, Req(server.URL("/hang")));
  canceller.join();
  release.Fire();
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(base::Is(res.error(), base::ErrContextCanceled()));
  EXPECT_EQ(res.error().Text(), "Get \"" + server.URL("/hang") + "\": context canceled");
  const base::URLError* ue = base::As<base::URLError>(res.error());
  ASSERT_NE(ue, nullptr);
  EXPECT_EQ(ue->op, "Get");

  // Already ended: nothing is sent.
  size_t before = server.Requests().size();
  res = client.Do(ctx, Req(server.URL("/hang")));
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(base::Is(res.error(), base::ErrContextCanceled()));
  EXPECT_EQ(server.Requests().size(), before);
}

TEST_F(HTTPClientTest, ClientTimeout) {
  base::Signal release;
  TestServer server([&](TestConn&, const TestRequest&) { release.Wait(); });
  HTTPClientOptions options = NoProxy();
  options.timeout = std::chrono::milliseconds(200);
  HTTPClient client(options);
  base::Result<HTTPResponse> res = client.Do(base::Context::Background(), Req(server.URL("/slow")));
  release.Fire();
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(base::Is(res.error(), base::ErrContextDeadlineExceeded()));
  const NetError* ne = base::As<NetError>(res.error());
  ASSERT_NE(ne, nullptr);
  EXPECT_TRUE(ne->timeout);
  EXPECT_THAT(res.error().Text(), HasSubstr("Client.Timeout exceeded while awaiting headers"));
}

TEST_F(HTTPClientTest, FailuresBeforeAndAfterTheAnswer) {
  HTTPClient client(NoProxy());
  const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
  base::Result<HTTPResponse> res = client.Do(base::Context::Background(), Req(refused));
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().Text(), StartsWith("Get \"" + refused + "\": "));
  ASSERT_NE(base::As<base::URLError>(res.error()), nullptr);
  EXPECT_EQ(base::As<HTTPBodyReadError>(res.error()), nullptr);

  TestServer server([](TestConn& c, const TestRequest&) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
    c.Close();
  });
  res = client.Do(base::Context::Background(), Req(server.URL("/short")));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(), "unexpected EOF");
  EXPECT_TRUE(base::Is(res.error(), base::ErrUnexpectedEOF()));
  const HTTPBodyReadError* be = base::As<HTTPBodyReadError>(res.error());
  ASSERT_NE(be, nullptr);
  EXPECT_EQ(be->status_code, 200);

  struct Case {
    HTTPRequest req;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Req("ftp://example.com/f"), "Get \"ftp://example.com/f\": unsupported protocol scheme \"ftp\""},
      {Req("http:///nohost"), "Get \"http:///nohost\": http: no Host in request URL"},
      {Req(server.URL("/"), "BAD METHOD"), "net/http: invalid method \"BAD METHOD\""},
      {Req(server.URL("/"), "GET", {{"X-A", "a\r\nX-Injected: 1"}}),
       "Get \"" + server.URL("/") + "\": net/http: invalid header field value for \"X-A\""},
      {Req("http://u:pw@127.0.0.1:1/x", "POST", {{"Bad Name", "v"}}),
       "Post \"http://u:***@127.0.0.1:1/x\": net/http: invalid header field name \"Bad Name\""},
  };
  for (const Case& tc : cases) {
    res = client.Do(base::Context::Background(), tc.req);
    ASSERT_FALSE(res.has_value()) << tc.want;
    EXPECT_EQ(res.error().Text(), tc.want);
  }
}

TEST_F(HTTPClientTest, StreamsTheBodyAsItArrives) {
  base::Signal first_seen;
  TestServer server([&](TestConn& c, const TestRequest&) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.Write("6\r\ndata:1\r\n");
    // The rest only once the client has handed the first piece over.
    first_seen.Wait();
    c.Write("6\r\ndata:2\r\n0\r\n\r\n");
  });
  HTTPClient client(NoProxy());
  std::vector<std::string> events;
  HTTPStreamHandler handler;
  handler.on_response = [&](const HTTPResponse& r) {
    events.push_back("head " + std::to_string(r.status_code) + " " + HeaderValue(r.headers, "Content-Type"));
    return base::Ok();
  };
  handler.on_data = [&](std::string_view d) {
    events.emplace_back(d);
    first_seen.Fire();
    return base::Ok();
  };
  base::Result<HTTPResponse> res = client.Do(base::Context::Background(), Req(server.URL("/sse")), handler);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->body, "");
  EXPECT_THAT(events, ::testing::ElementsAre("head 200 text/event-stream", "data:1", "data:2"));

  // A handler's error ends the transfer and comes back unchanged.
  first_seen.Fire();
  const base::Error stop("enough");
  handler.on_data = [&](std::string_view) -> base::Status { return base::Unexpected(stop); };
  res = client.Do(base::Context::Background(), Req(server.URL("/sse")), handler);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().SameAs(stop));
  handler.on_response = [&](const HTTPResponse&) -> base::Status { return base::Unexpected(stop); };
  res = client.Do(base::Context::Background(), Req(server.URL("/sse")), handler);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().SameAs(stop));
}

// The proxy: answers plain requests itself and tunnels CONNECT to `tunnel_port`.
TestHandler ProxyHandler(int tunnel_port) {
  return [tunnel_port](TestConn& c, const TestRequest& r) {
    if (r.method != "CONNECT") {
      c.Write(Response(200, "OK", "via proxy"));
      return;
    }
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(tunnel_port));
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      c.Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      ::close(up);
      return;
    }
    c.Write("HTTP/1.1 200 Connection established\r\n\r\n");
    pollfd fds[2] = {{c.fd(), POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    for (bool open = true; open;) {
      if (::poll(fds, 2, -1) <= 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) open = false;
      }
    }
    ::close(up);
    c.Close();
  };
}

TEST_F(HTTPClientTest, ProxiesFromTheEnvironment) {
  TestTLS tls;
  TestServer origin([](TestConn& c, const TestRequest&) { c.Write(Response(200, "OK", "secure origin")); },
                    tls.ctx);
  TestServer proxy(ProxyHandler(origin.port()));
  TestServer direct([](TestConn& c, const TestRequest&) { c.Write(Response(200, "OK", "direct")); });
  std::map<std::string, std::string> vars = {
      {"HTTP_PROXY", "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port())},
      {"https_proxy", "127.0.0.1:" + std::to_string(proxy.port())},
  };
  HTTPClientOptions options;
  options.env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  options.extra_ca_pem = tls.cert_pem;
  HTTPClient client(options);

  // Plain http goes to the proxy in absolute form, with its credentials.
  base::Result<HTTPResponse> res =
      client.Do(base::Context::Background(), Req("http://kelvara-test.invalid/some/path?q=1"));
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->body, "via proxy");
  TestRequest got = proxy.Requests().back();
  EXPECT_EQ(got.target, "http://kelvara-test.invalid/some/path?q=1");
  EXPECT_EQ(got.Header("Proxy-Authorization"), "Basic dXNlcjpwQHNz");

  // https is tunnelled; the name is resolved by the proxy, the certificate
  // is checked against the extra CA.
  std::string secure = "https://kelvara-test.invalid:" + std::to_string(origin.port()) + "/s";
  res = client.Do(base::Context::Background(), Req(secure));
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->body, "secure origin");
  EXPECT_EQ(res->status_code, 200);
  EXPECT_EQ(proxy.Requests().back().method, "CONNECT");
  EXPECT_EQ(proxy.Requests().back().target, "kelvara-test.invalid:" + std::to_string(origin.port()));

  // Loopback is never proxied.
  size_t proxied = proxy.Requests().size();
  res = client.Do(base::Context::Background(), Req(direct.URL("/")));
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->body, "direct");
  EXPECT_EQ(proxy.Requests().size(), proxied);

  // Proxies switched off: the request goes to the address itself.
  HTTPClientOptions off = options;
  off.proxy_from_environment = false;
  HTTPClient direct_client(off);
  res = direct_client.Do(base::Context::Background(), Req(origin.URL("/")));
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(proxy.Requests().size(), proxied);
}

TEST_F(HTTPClientTest, ExtraCAIsTrustedOnlyByItsClient) {
  TestTLS tls;
  TestServer server([](TestConn& c, const TestRequest&) { c.Write(Response(200, "OK", "tls")); }, tls.ctx);
  HTTPClientOptions with_ca = NoProxy();
  with_ca.extra_ca_pem = tls.cert_pem;
  HTTPClient trusting(with_ca);
  HTTPClient plain(NoProxy());
  for (int round = 0; round < 2; ++round) {
    base::Result<HTTPResponse> res = trusting.Do(base::Context::Background(), Req(server.URL("/")));
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_EQ(res->body, "tls");
    res = plain.Do(base::Context::Background(), Req(server.URL("/")));
    ASSERT_FALSE(res.has_value());
    EXPECT_THAT(res.error().Text(), HasSubstr("certificate"));
  }
  HTTPClientOptions bad = NoProxy();
  bad.extra_ca_pem = "not a certificate";
  HTTPClient broken(bad);
  base::Result<HTTPResponse> res = broken.Do(base::Context::Background(), Req(server.URL("/")));
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().Text(), HasSubstr("the extra CA PEM holds no certificate"));
}

TEST_F(HTTPClientTest, ConcurrentRequestsShareTheClient) {
  TestServer server([](TestConn& c, const TestRequest& r) { c.Write(Response(200, "OK", r.target)); });
  HTTPClient client(NoProxy());
  base::TaskGroup group;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    group.Go([&, i] {
      for (int j = 0; j < 5; ++j) {
        std::string path = "/t" + std::to_string(i) + "-" + std::to_string(j);
        base::Result<HTTPResponse> res = client.Do(base::Context::Background(), Req(server.URL(path)));
        if (res && res->body == path) ++good;
      }
    });
  }
  group.Wait();
  EXPECT_EQ(good.load(), 40);
}

TEST(CanonicalHeaderKeyTest, Table) {
  struct Case {
    std::string in, want;
  };
  for (const Case& tc : std::vector<Case>{{"content-type", "Content-Type"},
                                          {"X-FOO-bar", "X-Foo-Bar"},
                                          {"www-authenticate", "Www-Authenticate"},
                                          {"bad name", "bad name"},
                                          {"", ""}}) {
    EXPECT_EQ(CanonicalHeaderKey(tc.in), tc.want) << tc.in;
  }
}

}  // namespace
}  // namespace kelvara::platform
