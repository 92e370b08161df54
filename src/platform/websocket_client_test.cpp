#include "platform/websocket_client.h"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/websocket_client_test_peer.h"

namespace kelvara::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class WebSocketClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = TestPeer::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }

  // Starts ws_peer.js and dials it.
  std::unique_ptr<WebSocketConn> Connect(WebSocketDialOptions options = {},
                                         std::vector<std::string> peer_args = {}) {
    int port = peer_.StartListening("ws_peer.js", peer_args);
    EXPECT_NE(port, 0);
    url_ = "ws://127.0.0.1:" + std::to_string(port) + "/engine?x=1";
    auto conn = DialWebSocket(base::Context::Background(), url_, options);
    EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    if (!conn) return nullptr;
    return std::move(*conn);
  }

  // Dials with a 300 ms write limit a peer that has stopped reading.
  std::unique_ptr<WebSocketConn> ConnectToStalledPeer() {
    WebSocketDialOptions options;
    options.write_timeout = std::chrono::milliseconds(300);
    options.enable_compression = false;
    auto conn = Connect(options, {"--quiet"});
    if (conn == nullptr || !peer_.WaitFor("CONNECTED")) return nullptr;
    peer_.Send("stall");
    if (!peer_.WaitFor("STALLED")) return nullptr;
    return conn;
  }

  TestPeer peer_;
  std::string url_;
};

// A listening socket that never accepts, so a dial's TCP connect succeeds
// and its HTTP upgrade is never answered.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(WebSocketClientTest, HandshakeSendsTokenAndCallerHeadersAndOffersDeflate) {
  WebSocketDialOptions options;
  options.bearer_token = "tok-1";
  options.headers = {{"X-Test", "yes"}};
  auto conn = Connect(options);
  ASSERT_NE(conn, nullptr);
  auto line = peer_.WaitFor("CONNECTED");
  ASSERT_TRUE(line);
  EXPECT_EQ(TestPeer::Field(*line, "auth"), "Bearer+tok-1");
  EXPECT_EQ(TestPeer::Field(*line, "x-test"), "yes");
  EXPECT_EQ(TestPeer::Field(*line, "ua"), "-");
  EXPECT_EQ(TestPeer::Field(*line, "path"), "/engine?x=1");
  std::string extensions = TestPeer::Field(*line, "extensions");
  std::erase(extensions, '+');
  EXPECT_THAT(extensions, StartsWith("permessage-deflate;"));
  EXPECT_THAT(extensions, HasSubstr(";server_no_context_takeover"));
  EXPECT_THAT(extensions, HasSubstr(";client_no_context_takeover"));
  EXPECT_TRUE(conn->CompressionNegotiated());
  EXPECT_THAT(conn->RemoteAddr(), StartsWith("127.0.0.1:"));
}

TEST_F(WebSocketClientTest, CompressesFromTheThresholdOn) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  struct Case {
    size_t size;
    bool enabled;
    const char* compressed;
  } cases[] = {
      {1023, true, "0"}, {1024, true, "1"}, {8192, true, "1"}, {10, true, "0"}, {4096, false, "0"},
  };
  for (const Case& c : cases) {
    conn->EnableWriteCompression(c.enabled);
    ASSERT_TRUE(conn->WriteMessage(WebSocketMessageType::kText, std::string(c.size, 'a')));
    auto line = peer_.WaitFor("MESSAGE");
    ASSERT_TRUE(line);
    EXPECT_EQ(TestPeer::Field(*line, "size"), std::to_string(c.size));
    EXPECT_EQ(TestPeer::Field(*line, "compressed"), c.compressed) << c.size;
  }
}

TEST_F(WebSocketClientTest, QueuedMessagesCarryTheirOwnCompressionChoice) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  struct Case {
    size_t size;
    std::optional<bool> compress;
    const char* compressed;
  } cases[] = {
      {2048, true, "1"}, {2048, false, "0"}, {1023, true, "0"}, {1024, std::nullopt, "0"}, {4096, true, "1"},
  };
  // The connection's own switch is off: only a message's own choice counts.
  conn->EnableWriteCompression(false);
  // All queued before any is waited for; they go out in queue order.
  std::vector<std::shared_ptr<base::StatusSlot>> outcomes;
  for (const Case& c : cases) {
    auto outcome = outcomes.emplace_back(std::make_shared<base::StatusSlot>());
    conn->QueueMessage(WebSocketMessageType::kText, std::string(c.size, 'q'), c.compress,
                       [outcome](const base::Status& st) { outcome->Set(st); });
  }
  for (auto& outcome : outcomes) EXPECT_TRUE(outcome->Wait());
  for (const Case& c : cases) {
    auto line = peer_.WaitFor("MESSAGE");
    ASSERT_TRUE(line);
    EXPECT_EQ(TestPeer::Field(*line, "size"), std::to_string(c.size));
    EXPECT_EQ(TestPeer::Field(*line, "compressed"), c.compressed) << c.size;
  }
}

TEST_F(WebSocketClientTest, ReadsMessagesThePeerSends) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(peer_.WaitFor("CONNECTED"));
  peer_.Send("send {\"hello\":1}");
  auto msg = conn->ReadMessage();
  ASSERT_TRUE(msg) << msg.error().Text();
  EXPECT_EQ(msg->type, WebSocketMessageType::kText);
  EXPECT_EQ(msg->data, R"({"hello":1})");
}

TEST_F(WebSocketClientTest, MessagesAheadOfTheReaderArriveInOrderBeforeTheClose) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(peer_.WaitFor("CONNECTED"));
  // More than the client reads ahead, so its reads pause and resume.
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) peer_.Send("send m" + std::to_string(i));
  peer_.Send("close 1000 bye");
  for (int i = 0; i < kCount; ++i) {
    auto msg = conn->ReadMessage();
    ASSERT_TRUE(msg) << i << ": " << msg.error().Text();
    EXPECT_EQ(msg->data, "m" + std::to_string(i));
  }
  auto end = conn->ReadMessage();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "websocket: close 1000 (normal): bye");
}

TEST_F(WebSocketClientTest, ConcurrentWritersEachKeepTheirOrder) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(peer_.WaitFor("CONNECTED"));
  constexpr int kWriters = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&conn, w] {
      for (int i = 0; i < kEach; ++i) {
        // Some above the threshold: compressed and plain frames interleave.
        std::string text = std::to_string(w) + " " + std::to_string(i) + " ";
        text.resize(i % 7 == 0 ? 2000 : text.size(), 'p');
        EXPECT_TRUE(conn->WriteMessage(WebSocketMessageType::kText, text));
      }
    });
  }
  for (std::thread& t : writers) t.join();
  std::vector<int> next(kWriters, 0);
  for (int n = 0; n < kWriters * kEach; ++n) {
    auto line = peer_.WaitFor("MESSAGE");
    ASSERT_TRUE(line);
    const std::string text = TestPeer::Field(*line, "text");
    const int w = std::atoi(text.c_str());
    ASSERT_TRUE(w >= 0 && w < kWriters) << text;
    EXPECT_EQ(std::atoi(text.c_str() + text.find(' ') + 1), next[w]) << text;
    EXPECT_EQ(TestPeer::Field(*line, "compressed"), next[w] % 7 == 0 ? "1" : "0") << text;
    ++next[w];
  }
}

// What arrives while a reader waits is offered to the receive hook on the
// I/O thread; what it leaves, and what arrives while no reader waits, is
// read. Either way the messages are seen in arrival order, and answers
// queued from the hook go out.
TEST_F(WebSocketClientTest, TheReceiveHookSeesMessagesOnlyInArrivalOrder) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  struct Log {
    std::mutex mu;
    std::vector<std::string> seen;
    std::vector<std::string> taken;
    std::set<std::thread::id> hook_threads;
  } log;
  WebSocketConn* raw = conn.get();
  conn->SetReceiveHook([&log, raw](WebSocketMessage& msg) {
    if (!msg.data.starts_with("take")) return false;
    {
      std::lock_guard<std::mutex> lock(log.mu);
      log.seen.push_back(msg.data);
      log.taken.push_back(msg.data);
      log.hook_threads.insert(std::this_thread::get_id());
    }
    raw->QueueMessage(WebSocketMessageType::kText, "answer " + msg.data, std::nullopt, nullptr);
    return true;
  });
  ASSERT_TRUE(peer_.WaitFor("CONNECTED"));
  constexpr int kCount = 40;
  std::vector<std::string> sent;
  for (int i = 0; i < kCount; ++i) sent.push_back((i % 2 == 0 ? "take " : "keep ") + std::to_string(i));
  std::thread reader([&] {
    for (;;) {
      auto msg = conn->ReadMessage();
      if (!msg) {
        ADD_FAILURE() << msg.error().Text();
        return;
      }
      std::lock_guard<std::mutex> lock(log.mu);
      log.seen.push_back(msg->data);
      if (msg->data == sent.back()) return;
    }
  });
  for (const std::string& text : sent) peer_.Send("send " + text);
  reader.join();
  std::lock_guard<std::mutex> lock(log.mu);
  EXPECT_EQ(log.seen, sent);
  EXPECT_FALSE(log.hook_threads.contains(std::this_thread::get_id()));
  EXPECT_FALSE(log.hook_threads.contains(reader.get_id()));
  for (const std::string& text : log.taken) {
    auto line = peer_.WaitFor("MESSAGE");
    ASSERT_TRUE(line);
    EXPECT_EQ(TestPeer::Field(*line, "text"), "answer " + text);
  }
}

// The peer's pings are answered between queued messages, plain and
// compressed, which arrive whole and in order.
TEST_F(WebSocketClientTest, PingsAreAnsweredBetweenQueuedMessages) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(peer_.WaitFor("CONNECTED"));
  // Pings are answered while a read is outstanding, as the engine link
  // always has one; Close ends it.
  std::thread reader([&] { (void)conn->ReadMessage(); });
  constexpr int kCount = 300;
  std::vector<std::string> sent;
  auto last = std::make_shared<base::StatusSlot>();
  peer_.Send("ping p1");
  for (int i = 0; i < kCount; ++i) {
    sent.push_back("m" + std::to_string(i) + (i % 50 == 0 ? std::string(2000, 'z') : ""));
    WebSocketWriteDone done;
    if (i == kCount - 1) done = [last](const base::Status& st) { last->Set(st); };
    conn->QueueMessage(WebSocketMessageType::kText, sent.back(), std::nullopt, std::move(done));
    if (i == kCount / 2) peer_.Send("ping p2");
  }
  EXPECT_TRUE(last->Wait());
  std::vector<std::string> texts, pongs;
  while (texts.size() < sent.size() || pongs.size() < 2) {
    auto line = peer_.NextLine();
    ASSERT_TRUE(line) << texts.size() << " messages, " << pongs.size() << " pongs";
    if (line->starts_with("MESSAGE")) texts.push_back(TestPeer::Field(*line, "text"));
    if (line->starts_with("PONG")) pongs.push_back(TestPeer::Field(*line, "text"));
  }
  EXPECT_EQ(texts, sent);
  EXPECT_EQ(pongs, (std::vector<std::string>{"p1", "p2"}));
  ASSERT_TRUE(conn->Close());
  reader.join();
}

TEST_F(WebSocketClientTest, PeerCloseAndDropEndReads) {
  struct Case {
    const char* command;
    int code;
    const char* text;
  } cases[] = {
      {"close 1008 policy says no", 1008, "websocket: close 1008 (policy violation): policy says no"},
      {"close 1000", 1000, "websocket: close 1000 (normal)"},
      {"drop", 1006, "websocket: close 1006 (abnormal closure): unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    TestPeer peer;
    int port = peer.StartListening("ws_peer.js");
    auto conn = DialWebSocket(base::Context::Background(),
                              "ws://127.0.0.1:" + std::to_string(port), {});
    ASSERT_TRUE(conn) << conn.error().Text();
    ASSERT_TRUE(peer.WaitFor("CONNECTED"));
    peer.Send(c.command);
    auto msg = (*conn)->ReadMessage();
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().Text(), c.text);
    const auto* close = base::As<WebSocketCloseError>(msg.error());
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->code, c.code);
    // The failure sticks.
    EXPECT_EQ((*conn)->ReadMessage().error().Text(), c.text);
  }
}

TEST_F(WebSocketClientTest, WriteToStalledPeerFailsAtItsDeadline) {
  auto conn = ConnectToStalledPeer();
  ASSERT_NE(conn, nullptr);
  // A reader is blocked meanwhile, as the engine link always has one.
  std::optional<base::Error> read_err;
  std::thread reader([&] { read_err = conn->ReadMessage().error(); });

  std::string chunk(1 << 20, 'x');
  base::Status st;
  std::chrono::steady_clock::duration blocked{};
  for (int i = 0; i < 512 && st; ++i) {  // bounded: loopback buffers hold a few MiB
    auto start = std::chrono::steady_clock::now();
    st = conn->WriteMessage(WebSocketMessageType::kBinary, chunk);
    blocked = std::chrono::steady_clock::now() - start;
  }
  ASSERT_FALSE(st) << "the peer never stalled";
  EXPECT_GE(blocked, std::chrono::milliseconds(300));
  EXPECT_THAT(st.error().Text(), HasSubstr("i/o timeout"));
  const auto* net = base::As<NetError>(st.error());
  ASSERT_NE(net, nullptr);
  EXPECT_TRUE(net->timeout);
  reader.join();
  ASSERT_TRUE(read_err);
  EXPECT_EQ(read_err->Text(), st.error().Text()) << "the time-out is the recorded cause";
  EXPECT_EQ(conn->WriteMessage(WebSocketMessageType::kText, "x").error().Text(), st.error().Text());
}

TEST_F(WebSocketClientTest, WritesQueuedBehindAStalledOneFailWithItsTimeout) {
  auto conn = ConnectToStalledPeer();
  ASSERT_NE(conn, nullptr);
  // Each writer goes on until its write fails, so all of them end up
  // waiting behind the write that meets the stall.
  const std::string chunk(1 << 20, 'x');
  constexpr int kWriters = 4;
  std::vector<std::optional<base::Error>> errors(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 512; ++i) {  // bounded: loopback buffers hold a few MiB
        base::Status st = conn->WriteMessage(WebSocketMessageType::kBinary, chunk);
        if (!st) {
          errors[w] = st.error();
          return;
        }
      }
    });
  }
  for (std::thread& t : writers) t.join();
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE(w);
    ASSERT_TRUE(errors[w]) << "the peer never stalled";
    EXPECT_THAT(errors[w]->Text(), StartsWith("write tcp "));
    EXPECT_THAT(errors[w]->Text(), HasSubstr(": i/o timeout"));
    EXPECT_EQ(errors[w]->Text(), errors[0]->Text());
  }
}

TEST_F(WebSocketClientTest, CloseWakesABlockedReadAndIsNotRepeatable) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(peer_.WaitFor("CONNECTED"));
  std::optional<base::Error> read_err;
  std::thread reader([&] { read_err = conn->ReadMessage().error(); });
  ASSERT_TRUE(conn->Close());
  reader.join();
  ASSERT_TRUE(read_err);
  EXPECT_THAT(read_err->Text(), HasSubstr("use of closed network connection"));
  EXPECT_THAT(conn->Close().error().Text(), HasSubstr("use of closed network connection"));
  auto line = peer_.WaitFor("CLOSED");
  ASSERT_TRUE(line);
  EXPECT_EQ(TestPeer::Field(*line, "code"), "1006") << "closing sends no close frame";
}

TEST_F(WebSocketClientTest, RefusedHandshakeKeepsStatusHeadersAndBody) {
  int port = peer_.StartListening("ws_peer.js", {"--token=right"});
  WebSocketDialOptions options;
  options.bearer_token = "wrong";
  auto conn = DialWebSocket(base::Context::Background(),
                            "ws://127.0.0.1:" + std::to_string(port), options);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), ErrWebSocketBadHandshake()));
  EXPECT_EQ(conn.error().Text(), "websocket: bad handshake");
  const auto* resp = base::As<WebSocketHandshakeResponse>(conn.error());
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->status_code, 401);
  EXPECT_EQ(resp->status, "401 Unauthorized");
  EXPECT_EQ(resp->body, "token required");
  EXPECT_EQ(HeaderValue(resp->headers, "x-peer"), "refused");
}

TEST(WebSocketDialTest, FailsBeforeAnyAnswer) {
  SilentListener silent;
  std::string silent_url = "ws://127.0.0.1:" + std::to_string(silent.port());
  {
    WebSocketDialOptions options;
    options.handshake_timeout = std::chrono::milliseconds(200);
    auto conn = DialWebSocket(base::Context::Background(), silent_url, options);
    ASSERT_FALSE(conn);
    EXPECT_THAT(conn.error().Text(), HasSubstr("i/o timeout"));
    const auto* net = base::As<NetError>(conn.error());
    ASSERT_NE(net, nullptr);
    EXPECT_TRUE(net->timeout);
  }
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
    auto conn = DialWebSocket(ctx, silent_url, {});
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::Is(conn.error(), base::ErrContextDeadlineExceeded())) << conn.error().Text();
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread canceller([cancel = cancel] { cancel(); });
    auto conn = DialWebSocket(ctx, silent_url, {});
    canceller.join();
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::Is(conn.error(), base::ErrContextCanceled())) << conn.error().Text();
  }
  {
    int port = 0;
    {
      SilentListener closed;  // bound, then closed: nothing listens there
      port = closed.port();
    }
    auto conn = DialWebSocket(base::Context::Background(), "ws://127.0.0.1:" + std::to_string(port), {});
    ASSERT_FALSE(conn);
    EXPECT_THAT(conn.error().Text(), HasSubstr("connect: connection refused"));
  }
  for (const char* bad : {"http://127.0.0.1/", "ws:///path", "://x"}) {
    auto conn = DialWebSocket(base::Context::Background(), bad, {});
    ASSERT_FALSE(conn) << bad;
  }
}

// A self-signed certificate for "localhost" only, written as PEM files.
struct TestCertificate {
  std::string cert_pem;
  std::string dir;
  std::string cert_file;
  std::string key_file;

  ~TestCertificate() {
    if (dir.empty()) return;
    ::unlink(cert_file.c_str());
    ::unlink(key_file.c_str());
    ::rmdir(dir.c_str());
  }

  TestCertificate() = default;
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  void Make() {
    TestCertificate& tc = *this;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sha256());
    auto pem = [](auto write) {
      BIO* bio = BIO_new(BIO_s_mem());
      write(bio);
      char* data = nullptr;
      long n = BIO_get_mem_data(bio, &data);
      std::string out(data, static_cast<size_t>(n));
      BIO_free(bio);
      return out;
    };
    tc.cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
    std::string key_pem = pem([&](BIO* b) {
      PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    X509_free(x);
    EVP_PKEY_free(key);
    char dir_template[] = "/tmp/kelvara-tls-XXXXXX";
    tc.dir = ::mkdtemp(dir_template);
    tc.cert_file = tc.dir + "/cert.pem";
    tc.key_file = tc.dir + "/key.pem";
    std::ofstream(tc.cert_file) << tc.cert_pem;
    std::ofstream(tc.key_file) << key_pem;
  }
};

TEST_F(WebSocketClientTest, SecureDialsVerifyTheCertificateAndItsName) {
  TestCertificate cert;
  cert.Make();
  int port = peer_.StartListening(
      "ws_peer.js", {"--tls-cert=" + cert.cert_file, "--tls-key=" + cert.key_file});
  ASSERT_NE(port, 0);
  std::string p = std::to_string(port);
  WebSocketDialOptions trusted;
  trusted.extra_ca_pem = cert.cert_pem;

  auto conn = DialWebSocket(base::Context::Background(), "wss://localhost:" + p + "/", trusted);
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE((*conn)->WriteMessage(WebSocketMessageType::kText, std::string(2000, 'z')));
  auto line = peer_.WaitFor("MESSAGE");
  ASSERT_TRUE(line);
  EXPECT_EQ(TestPeer::Field(*line, "compressed"), "1");
  peer_.Send("drop");
  EXPECT_EQ((*conn)->ReadMessage().error().Text(),
            "websocket: close 1006 (abnormal closure): unexpected EOF");

  struct Case {
    const char* url;
    bool trust;
    const char* error;
  } cases[] = {
      {"wss://localhost:", false, "tls: failed to verify certificate: self-signed certificate"},
      {"wss://127.0.0.1:", true, "tls: failed to verify certificate: IP address mismatch"},
  };
  for (const Case& c : cases) {
    auto bad = DialWebSocket(base::Context::Background(), c.url + p + "/",
                             c.trust ? trusted : WebSocketDialOptions{});
    ASSERT_FALSE(bad) << c.url;
    EXPECT_EQ(bad.error().Text(), c.error);
  }
}

class ProxyDialTest : public WebSocketClientTest {};

TEST_F(ProxyDialTest, TunnelsThroughConnectAndNeverProxiesLoopback) {
  int ws_port = peer_.StartListening("ws_peer.js");
  TestPeer proxy;
  int proxy_port = proxy.StartListening("connect_proxy.js");
  ASSERT_NE(proxy_port, 0);
  WebSocketDialOptions options;
  options.env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "HTTP_PROXY") return "http://u%40x:p%3Aw@127.0.0.1:" + std::to_string(proxy_port);
    return std::nullopt;
  };
  // A name that is not loopback goes through the proxy, which connects to
  // 127.0.0.1 whatever the name.
  auto conn = DialWebSocket(base::Context::Background(),
                            "ws://engine.invalid:" + std::to_string(ws_port) + "/x", options);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto line = proxy.WaitFor("CONNECT");
  ASSERT_TRUE(line);
  EXPECT_EQ(TestPeer::Field(*line, "target"), "engine.invalid:" + std::to_string(ws_port));
  EXPECT_EQ(TestPeer::Field(*line, "auth"), "Basic+dUB4OnA6dw==");  // u@x:p:w
  ASSERT_TRUE((*conn)->WriteMessage(WebSocketMessageType::kText, "through"));
  auto msg = peer_.WaitFor("MESSAGE");
  ASSERT_TRUE(msg);
  EXPECT_EQ(TestPeer::Field(*msg, "text"), "through");

  // Loopback goes direct even with a proxy that would fail.
  options.env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HTTP_PROXY") return "http://127.0.0.1:1";
    return std::nullopt;
  };
  auto direct = DialWebSocket(base::Context::Background(),
                              "ws://127.0.0.1:" + std::to_string(ws_port), options);
  EXPECT_TRUE(direct) << direct.error().Text();
}

TEST_F(ProxyDialTest, RefusedConnectFailsTheDial) {
  TestPeer proxy;
  int proxy_port = proxy.StartListening("connect_proxy.js", {"--refuse"});
  WebSocketDialOptions options;
  options.env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "http_proxy") return "127.0.0.1:" + std::to_string(proxy_port);
    return std::nullopt;
  };
  auto conn = DialWebSocket(base::Context::Background(), "ws://engine.invalid:9/", options);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "proxy: CONNECT engine.invalid:9: 403 Forbidden");
}

}  // namespace
}  // namespace kelvara::platform
