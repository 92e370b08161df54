/*
 * Sends HTTP requests through a libcurl that is loaded at run time, and follows redirects itself
 * instead of leaving that to curl. A call to Do checks the request, borrows a session from the
 * idle pool and then loops, one pass per request of the redirect chain. Each pass resets the easy
 * handle and sets its options, then Perform drives the transfer while OnHeader and OnBody record
 * the answer in a Hop. Do reads that Hop to pick a response, an error or the next URL. Threads
 * share the pool under mu_; the parsed extra certificates are set in the constructor and then
 * read.
 */
#include "platform/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/quote.h"
#include "base/strconv.h"
#include "base/url.h"
#include "platform/context_fd.h"
#include "platform/environment.h"
#include "platform/shared_library.h"
#include "platform/websocket_client_proxy.h"

namespace kelvara::platform {

// The extra trusted certificates, parsed once; `error` when the PEM held none.
struct HTTPClient::CAList {
  // Owns one reference to each certificate. AddExtraCAs lends them to OpenSSL stores, which take
  // references of their own, so the destructor may release these.
  std::vector<X509*> certs;
  // Kept here because a constructor cannot return it; Do reports it before anything is sent.
  std::optional<base::Error> error;
  ~CAList() {
    for (X509* x : certs) X509_free(x);
  }
};

// One curl transfer handle in a multi handle of its own. The multi handle
// keeps the connection cache, so a pooled session reuses connections.
struct HTTPClient::Session {
  // Both handles stay null when libcurl is unusable or has no memory; TakeSession checks for that.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Session();
  ~Session();
  // A copy would clean up the same two handles twice.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

namespace {

// A session returned while eight are already idle is destroyed, and its cached connections close
// with it.
constexpr std::size_t kIdleSessions = 8;
// Go reads this much of a redirect answer's body before it lets it go.
constexpr std::size_t kRedirectBodyDrain = 2048;

// libcurl, opened at the first request rather than linked: loading it
// brings GnuTLS, Kerberos, LDAP and more, whose start-up alone holds a few
// megabytes of a runner that may never send a request.
struct CurlLibrary {
  // decltype takes the signature from curl's header without using the function, so no symbol has
  // to be resolved at link time.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  // Why it could not be used; empty when it is ready.
  std::string error;
};

// The lambda runs once, even with several threads arriving together, and a failure is remembered
// as well: later calls see the same error without another try. The table is never deleted, so
// sessions destroyed during process exit can still call through it. Callers must find `error`
// empty before using a pointer.
const CurlLibrary& Curl() {
  static const CurlLibrary* lib = [] {
    auto* c = new CurlLibrary;
    auto opened = SharedLibrary::Open("libcurl.so.4");
    if (!opened) {
      c->error = "libcurl is not available: " + opened.error().Text();
      return c;
    }
    SharedLibrary& h = *opened;
    std::string& e = c->error;
    h.Need("curl_global_init", c->global_init);
    h.Need("curl_easy_init", c->easy_init);
    h.Need("curl_easy_setopt", c->easy_setopt);
    h.Need("curl_easy_reset", c->easy_reset);
    h.Need("curl_easy_cleanup", c->easy_cleanup);
    h.Need("curl_easy_strerror", c->easy_strerror);
    h.Need("curl_multi_init", c->multi_init);
    h.Need("curl_multi_cleanup", c->multi_cleanup);
    h.Need("curl_multi_add_handle", c->multi_add_handle);
    h.Need("curl_multi_remove_handle", c->multi_remove_handle);
    h.Need("curl_multi_perform", c->multi_perform);
    h.Need("curl_multi_poll", c->multi_poll);
    h.Need("curl_multi_info_read", c->multi_info_read);
    h.Need("curl_multi_strerror", c->multi_strerror);
    h.Need("curl_slist_append", c->slist_append);
    h.Need("curl_slist_free_all", c->slist_free_all);
    // Missing names are checked before the first call, since global_init may itself be the one
    // that was not found.
    if (!h.FirstMissing().empty()) {
      e = "libcurl lacks " + h.FirstMissing();
    } else if (c->global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
      e = "libcurl failed to start";
    }
    return c;
  }();
  return *lib;
}

// Works on A to Z alone, whatever the locale; bytes above 127 pass through unchanged.
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 turns an upper-case letter into its lower-case one ('A' 0x41 becomes 0x61),
  // so one range test serves both cases.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also matches the terminating NUL of its string, so a zero byte has to be excluded
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// CR or LF would end the header line early, and NUL would cut the C string handed to curl. An
// empty value passes; Do has a special form for it.
bool ValidHeaderValue(std::string_view v) {
  for (char c : v) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u == '\r' || u == '\n' || u == 0) return false;
  }
  return true;
}

bool HasHeader(const HTTPHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& kv) { return EqualFoldASCII(kv.first, name); });
}

void RemoveHeader(HTTPHeaders& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& kv) { return EqualFoldASCII(kv.first, name); });
}

// The back also loses CR and LF because curl passes header lines with their line ending. The
// result is a view into the caller's bytes, valid as long as they are.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Stands in when the status line carries no reason phrase, as in HTTP/2. An unlisted code gives
// "", and the status text is then the number alone.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Other 3xx codes, such as 300 and 304, are handed to the caller as ordinary answers.
bool IsRedirectStatus(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Go's urlErrorOp: "GET" -> "Get".
std::string ErrorOp(std::string_view method) {
  // substr(1) on an empty view would throw.
  if (method.empty()) return "";
  std::string op(method.substr(0, 1));
  op += Lower(method.substr(1));
  return op;
}

// Go's stripPassword.
std::string StripPassword(const base::URL& u) {
  std::string s = u.String();
  if (u.user && u.user->PasswordSet()) {
    std::string auth = u.user->String() + "@";
    std::size_t at = s.find(auth);
    if (at != std::string::npos) s.replace(at, auth.size(), u.user->Username() + ":***@");
  }
  return s;
}

base::Error URLError(std::string_view method, std::string url, const base::Error& cause) {
  std::string op = ErrorOp(method);
  // The text must be built before `op` and `url` are moved into the detail below.
  std::string text = op + " " + base::Quote(url) + ": " + cause.Text();
  return base::Error::WithDetail(std::move(text), base::URLError{std::move(op), std::move(url)},
                                 {cause});
}

// Both names are expected in lower case. The byte before the suffix must be a dot: for
// api.example.com under example.com that is index 15 - 11 - 1 = 3, a dot, while badexample.com has
// 'd' at index 14 - 11 - 1 = 2 and is refused.
bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  // A colon or percent sign marks an IPv6 address or its zone, which has no subdomains.
  if (sub.find_first_of(":%") != std::string_view::npos) return false;
  if (!sub.ends_with(parent)) return false;
  return sub.size() > parent.size() && sub[sub.size() - parent.size() - 1] == '.';
}

bool IsSensitiveHeader(std::string_view name) {
  return EqualFoldASCII(name, "Authorization") || EqualFoldASCII(name, "Www-Authenticate") ||
         EqualFoldASCII(name, "Cookie") || EqualFoldASCII(name, "Cookie2");
}

// Go's refererForURL.
std::string RefererFor(const base::URL& last, const base::URL& next, std::string_view explicit_ref) {
  // Comes before the explicit value, so a step down from https to http sends no Referer even when
  // the caller set one.
  if (last.scheme == "https" && next.scheme == "http") return "";
  if (!explicit_ref.empty()) return std::string(explicit_ref);
  std::string ref = last.String();
  if (last.user) {
    std::string auth = last.user->String() + "@";
    std::size_t at = ref.find(auth);
    if (at != std::string::npos) ref.erase(at, auth.size());
  }
  return ref;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { Curl().slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl copies the line and returns the head of the list, which is the same pointer once the list
// is not empty. The old pointer is therefore released before reset, which would otherwise free the
// list just extended. On failure the old list stays owned and intact.
bool Append(Slist& list, const std::string& line) {
  curl_slist* next = Curl().slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// One request of a chain and what came back for it.
struct Hop {
  // Set before the transfer.
  const HTTPStreamHandler* handler = nullptr;
  // Zero means no limit.
  std::size_t max_body = 0;
  bool follow = false;
  // Set when Do itself asked for gzip, so that the caller sees neither the compression nor the
  // headers describing it.
  bool auto_gzip = false;

  // The answer in progress.
  int status_code = 0;
  // Code and reason together, such as "404 Not Found".
  std::string status;
  HTTPHeaders headers;
  // Becomes true at the blank line that ends a final answer's headers, not after a 1xx answer;
  // header lines after that are trailers.
  bool head_done = false;
  bool redirect = false;  // a redirect answer to follow: its body is dropped
  std::size_t drained = 0;
  // Counts bytes after curl has decoded them, so max_body limits the decoded size.
  std::size_t body_seen = 0;
  bool truncated = false;
  // A callback that refuses data makes curl report CURLE_WRITE_ERROR; this flag tells a deliberate
  // stop from a real failure.
  bool stopped_on_purpose = false;
  std::optional<base::Error> handler_error;
  // Stays empty when a handler is set; the data goes to on_data instead.
  std::string body;
  std::string url;
};

// Leaves the body empty. It copies rather than moves, because the transfer still uses the Hop when
// on_response gets the result.
HTTPResponse HeadOf(const Hop& hop) {
  HTTPResponse r;
  r.status_code = hop.status_code;
  r.status = hop.status;
  r.headers = hop.headers;
  r.url = hop.url;
  return r;
}

// Runs before on_response, so a handler never hears of a redirect that will be followed. A
// redirect status without a Location counts as a plain answer.
void FinishHead(Hop& hop) {
  hop.head_done = true;
  if (hop.follow && IsRedirectStatus(hop.status_code) && !HeaderValue(hop.headers, "Location").empty()) {
    hop.redirect = true;
    return;
  }
  // curl hands over the decoded body, so the length and encoding of the compressed form would
  // mislead the caller.
  if (hop.auto_gzip && EqualFoldASCII(HeaderValue(hop.headers, "Content-Encoding"), "gzip")) {
    RemoveHeader(hop.headers, "Content-Encoding");
    RemoveHeader(hop.headers, "Content-Length");
  }
}

// curl calls this with one complete header line at a time. Any return value other than `n` aborts
// the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer: an interim one (1xx) or the real one.
    hop.status_code = 0;
    // Headers of an interim answer must not mix with those of the answer after it.
    hop.status.clear();
    hop.headers.clear();
    hop.head_done = false;
    // For "HTTP/1.1 404 Not Found" the space is at index 8, so `rest` starts at "404", the code is
    // its first three characters and the reason is the trimmed remainder. Without a space `rest`
    // is empty.
    std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    std::string_view code = rest.substr(0, std::min<size_t>(3, rest.size()));
    auto parsed = base::Atoi(code);
    // A code that cannot be read becomes 0, which Do later reports as a malformed response.
    hop.status_code = parsed ? static_cast<int>(*parsed) : 0;
    std::string_view reason = rest.size() > 3 ? TrimOWS(rest.substr(3)) : std::string_view();
    if (reason.empty()) reason = StatusText(hop.status_code);
    hop.status = std::string(code);
    if (!reason.empty()) hop.status += " " + std::string(reason);
    return n;
  }
  if (hop.head_done) return n;  // trailers
  if (line == "\r\n" || line == "\n") {
    // head_done stays false, so the next status line starts afresh and the handler is not called
    // for the interim answer.
    if (hop.status_code >= 100 && hop.status_code < 200) return n;  // interim answer
    FinishHead(hop);
    if (!hop.redirect && hop.handler != nullptr && hop.handler->on_response) {
      base::Status st = hop.handler->on_response(HeadOf(hop));
      if (!st) {
        hop.handler_error = st.error();
        // Zero differs from `n`, so curl stops here; Do looks at handler_error before it looks at
        // curl's own result.
        return 0;
      }
    }
    return n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    // An obsolete folded continuation line joins the previous value.
    if (!hop.headers.empty() && (line.front() == ' ' || line.front() == '\t')) {
      hop.headers.back().second += " " + std::string(TrimOWS(line));
    }
    return n;
  }
  // Repeated names stay separate entries in order of arrival. "content-type: text/html" is stored
  // as "Content-Type" and "text/html".
  hop.headers.emplace_back(CanonicalHeaderKey(line.substr(0, colon)),
                           std::string(TrimOWS(line.substr(colon + 1))));
  return n;
}

// As with OnHeader, a return value other than `n` ends the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  const size_t n = size * count;
  if (hop.redirect) {
    // Reading a short body to its end leaves the connection reusable; a long one is not worth the
    // wait. Two chunks of 1500 bytes make 3000, over 2048, so the second stops the transfer.
    hop.drained += n;
    if (hop.drained > kRedirectBodyDrain) {
      hop.stopped_on_purpose = true;
      return 0;
    }
    return n;
  }
  size_t take = n;
  // With a limit of 10 and 8 bytes seen, a chunk of 5 gives take = 2 and marks the body truncated.
  // A body of exactly 10 bytes is not truncated; it takes one more byte to set the flag.
  if (hop.max_body > 0 && hop.body_seen + n > hop.max_body) {
    take = hop.max_body - hop.body_seen;
    hop.truncated = true;
  }
  if (take > 0) {
    // A handler without on_data still has the bytes counted, but they are kept nowhere.
    if (hop.handler != nullptr) {
      if (hop.handler->on_data) {
        base::Status st = hop.handler->on_data(std::string_view(data, take));
        if (!st) {
          hop.handler_error = st.error();
          return 0;
        }
      }
    } else {
      hop.body.append(data, take);
    }
    hop.body_seen += take;
  }
  // Checked after delivery, so the part within the limit reaches the caller first.
  if (hop.truncated) {
    hop.stopped_on_purpose = true;
    return 0;
  }
  return n;
}

// curl calls this while it sets up a TLS context. The certificates join whatever roots the store
// already has instead of replacing them.
CURLcode AddExtraCAs(CURL*, void* ssl_ctx, void* user) {
  const auto* certs = static_cast<const std::vector<X509*>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* x : *certs) {
    X509_STORE_add_cert(store, x);  // a certificate already there is fine
  }
  // A refused add can leave an entry in this thread's OpenSSL error queue, which a later TLS call
  // could take for its own failure.
  ERR_clear_error();
  return CURLE_OK;
}

// An empty result means the scheme is unsupported, and Do turns it into an error.
std::string ProxyURLScheme(std::string_view scheme) {
  if (scheme == "http" || scheme == "https") return std::string(scheme);
  // Go's SOCKS5 dialer lets the proxy resolve the name.
  if (scheme == "socks5" || scheme == "socks5h") return "socks5h";
  return "";
}

}  // namespace

// "x-request-ID" becomes "X-Request-Id": the first letter and each letter after a dash go up, the
// others down. A name that is not a valid token comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

// libcurl (and OpenSSL with it) is set up at the first request: a client
// is made at start-up by commands that may never send one.
HTTPClient::Session::Session() {
  if (!Curl().error.empty()) return;
  multi = Curl().multi_init();
  easy = Curl().easy_init();
}

// The easy handle goes first, as libcurl requires; Perform has already detached it from the multi
// handle. The null tests also cover a library that failed to load, where the function pointers may
// be null.
HTTPClient::Session::~Session() {
  if (easy != nullptr) Curl().easy_cleanup(easy);
  if (multi != nullptr) Curl().multi_cleanup(multi);
}

HTTPClient::HTTPClient(HTTPClientOptions options) : options_(std::move(options)) {
  auto cas = std::make_shared<CAList>();
  if (!options_.extra_ca_pem.empty()) {
    // The BIO reads the buffer in place, so it must point into options_, which outlives it, and
    // not into the moved-from parameter.
    BIO* bio = BIO_new_mem_buf(options_.extra_ca_pem.data(), static_cast<int>(options_.extra_ca_pem.size()));
    while (bio != nullptr) {
      X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      // Null ends the loop, at the end of the data or at a block that does not parse; certificates
      // read before it are kept.
      if (x == nullptr) break;
      cas->certs.push_back(x);
    }
    if (bio != nullptr) BIO_free(bio);
    // Running off the end of the PEM leaves a "no start line" error queued, which must not surface
    // in later TLS work on this thread.
    ERR_clear_error();
    if (cas->certs.empty()) {
      cas->error = base::Error("http client: the extra CA PEM holds no certificate");
    }
  }
  extra_ca_ = std::move(cas);
}

// Defined here, where Session and CAList are complete types and can be destroyed.
HTTPClient::~HTTPClient() = default;

EnvLookup HTTPClient::ProxyLookup() const {
  if (!options_.proxy_from_environment) {
    // With proxies turned off every name looks unset, so Do can run the same proxy code in both
    // cases.
    return [](std::string_view) { return std::optional<std::string>(); };
  }
  if (options_.env) return options_.env;
  return [](std::string_view name) { return ProcessEnvironment().Lookup(name); };
}

// Takes the session returned last, whose connections are the most likely to be still open. The
// lock covers just the pool; a new session is made outside it. Null means curl could not create
// its handles.
std::unique_ptr<HTTPClient::Session> HTTPClient::TakeSession() const {
  {
    base::MutexLock lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Session> s = std::move(idle_.back());
      idle_.pop_back();
      return s;
    }
  }
  auto s = std::make_unique<Session>();
  if (s->multi == nullptr || s->easy == nullptr) return nullptr;
  return s;
}

// The easy handle must already be detached from the multi handle, as Perform leaves it. Its old
// options may remain, because Do resets the handle before each request.
void HTTPClient::ReturnSession(std::unique_ptr<Session> session) const {
  base::MutexLock lock(mu_);
  if (idle_.size() < kIdleSessions) idle_.push_back(std::move(session));
}

// With an empty handler the streaming overload collects the body into the response.
base::Result<HTTPResponse> HTTPClient::Do(const base::Context& ctx, const HTTPRequest& request) const {
  return Do(ctx, request, HTTPStreamHandler{});
}

namespace {

// Runs one transfer to its end, or until `ctx` ends. Returns curl's result;
// `ctx_ended` tells that ctx stopped it.
base::Result<CURLcode> Perform(CURLM* multi, CURL* easy, const base::Context& ctx, bool* ctx_ended) {
  *ctx_ended = false;
  // The descriptor becomes readable when ctx ends, which wakes the poll below. It is made before
  // the handle is attached, so an early return here leaves nothing to undo.
  KV_ASSIGN_OR_RETURN(ContextFd cfd, ContextFd::Make(ctx));
  if (CURLMcode mc = Curl().multi_add_handle(multi, easy); mc != CURLM_OK) {
    return base::Unexpected(std::string("curl: ") + Curl().multi_strerror(mc));
  }
  CURLcode result = CURLE_OK;
  bool done = false;
  std::optional<base::Error> failure;
  while (!done) {
    int running = 0;
    CURLMcode mc = Curl().multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      failure = base::Error(std::string("curl: ") + Curl().multi_strerror(mc));
      break;
    }
    int left = 0;
    // The message belongs to curl and does not outlive the removal of the handle, so its result is
    // copied out at once.
    while (CURLMsg* msg = Curl().multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        done = true;
      }
    }
    // Tested before ctx, so a transfer that completed just as ctx ended still counts as complete.
    if (done) break;
    if (ctx.Done()) {
      *ctx_ended = true;
      break;
    }
    // A negative descriptor is left out of the wait, and curl then watches its own sockets alone.
    curl_waitfd wait{};
    wait.fd = cfd.Get();
    wait.events = CURL_WAIT_POLLIN;
    // curl shortens the wait to its own next timer; the long bound is only
    // a safety net.
    mc = Curl().multi_poll(multi, wait.fd >= 0 ? &wait : nullptr, wait.fd >= 0 ? 1 : 0, 60000, nullptr);
    if (mc != CURLM_OK) {
      failure = base::Error(std::string("curl: ") + Curl().multi_strerror(mc));
      break;
    }
  }
  // Reached on success, failure and cancellation alike; the easy handle could not be added again
  // for the next request while still attached.
  Curl().multi_remove_handle(multi, easy);
  if (failure) return base::Unexpected(*failure);
  return result;
}

}  // namespace

base::Result<HTTPResponse> HTTPClient::Do(const base::Context& ctx, const HTTPRequest& request,
                                          const HTTPStreamHandler& handler) const {
  // Either callback is enough to make the call streaming, and response.body then stays empty.
  const bool streaming = static_cast<bool>(handler.on_response) || static_cast<bool>(handler.on_data);
  KV_ASSIGN_OR_RETURN(base::URL url, base::ParseURL(request.url));
  // Later hops are compared with this first URL, not with the hop before them, when deciding about
  // sensitive headers.
  const base::URL initial = url;
  const std::string original_method = request.method.empty() ? "GET" : request.method;

  if (!IsToken(original_method)) {
    return base::Unexpected(base::Error("net/http: invalid method " + base::Quote(original_method)));
  }
  // One pass is enough for the whole chain, since each redirect starts again from request.headers.
  for (const auto& [k, v] : request.headers) {
    if (!IsToken(k)) {
      return base::Unexpected(URLError(original_method, StripPassword(url),
                                       base::Error("net/http: invalid header field name " + base::Quote(k))));
    }
    if (!ValidHeaderValue(v)) {
      return base::Unexpected(URLError(original_method, StripPassword(url),
                                       base::Error("net/http: invalid header field value for " + base::Quote(k))));
    }
  }
  if (extra_ca_->error) return base::Unexpected(URLError(original_method, StripPassword(url), *extra_ca_->error));

  // The client's time-out runs as a child context, so one wait covers both.
  base::Context wait_ctx = ctx;
  std::optional<base::CancelFunc> cancel_timeout;
  // Zero or less means no time-out. The caller's ctx is kept apart from wait_ctx so that the code
  // below can tell which of them ended.
  if (options_.timeout.count() > 0) {
    auto [c, cancel] = base::WithTimeout(ctx, options_.timeout);
    wait_ctx = c;
    cancel_timeout = cancel;
  }
  // Cancels the child context on every way out of this function. Being declared after
  // cancel_timeout, it is destroyed while that is still alive.
  struct CancelOnExit {
    std::optional<base::CancelFunc>& f;
    ~CancelOnExit() {
      if (f) (*f)();
    }
  } cancel_on_exit{cancel_timeout};

  // Comes before TakeSession, whose null result would otherwise be reported as lack of memory.
  if (const std::string& why = Curl().error; !why.empty()) {
    return base::Unexpected(URLError(original_method, StripPassword(url), base::Error("curl: " + why)));
  }
  // One session serves the whole chain, so a redirect to the same host can reuse the connection. A
  // return that does not hand it back destroys it.
  std::unique_ptr<Session> session = TakeSession();
  if (!session) return base::Unexpected(URLError(original_method, StripPassword(url), base::Error("curl: out of memory")));

  std::string method = original_method;
  std::optional<std::string> body = request.body;
  HTTPHeaders headers = request.headers;
  // Once set it stays set, even if a later redirect leads back to the first host.
  bool strip_sensitive = false;
  int requests_sent = 0;
  const EnvLookup env = ProxyLookup();

  for (;;) {
    const std::string url_text = StripPassword(url);
    // Errors name the first method but the URL of the current hop.
    auto fail = [&](const base::Error& cause) {
      return base::Unexpected(URLError(original_method, url_text, cause));
    };
    // Repeated for each hop, since a Location may name any scheme.
    if (url.scheme != "http" && url.scheme != "https") {
      return fail(base::Error("unsupported protocol scheme " + base::Quote(url.scheme)));
    }
    if (url.host.empty()) return fail(base::Error("http: no Host in request URL"));

    CURL* easy = session->easy;
    // Drops the options of the previous request, including pointers to locals that no longer
    // exist, while live connections stay cached.
    Curl().easy_reset(easy);
    char errbuf[CURL_ERROR_SIZE] = {0};
    Hop hop;
    hop.handler = streaming ? &handler : nullptr;
    hop.max_body = request.max_body_bytes;
    hop.follow = options_.follow_redirects;
    // Built without user name or password; those are given to curl separately below.
    hop.url = url.scheme + "://" + url.host + url.RequestURI();

    const bool wants_body = body.has_value() || method == "POST" || method == "PUT" || method == "PATCH";
    const std::string empty;
    const std::string& body_bytes = body ? *body : empty;

    Slist header_list;
    bool ok = true;
    for (const auto& [k, v] : headers) {
      // In curl's header list "Name;" sends a header with an empty value, while "Name:" with
      // nothing after it would remove the header.
      ok = ok && Append(header_list, v.empty() ? k + ";" : k + ": " + v);
    }
    // curl's own defaults that Go does not send.
    if (!HasHeader(headers, "Accept")) ok = ok && Append(header_list, "Accept:");
    // Without this curl would label posted data application/x-www-form-urlencoded.
    if (!HasHeader(headers, "Content-Type")) ok = ok && Append(header_list, "Content-Type:");
    // Otherwise curl may announce a large body with "Expect: 100-continue" and wait for the server
    // before sending it.
    if (!HasHeader(headers, "Expect")) ok = ok && Append(header_list, "Expect:");
    if (!ok) return fail(base::Error("curl: out of memory"));

    Curl().easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
    Curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for time-outs, which is unsafe with several threads.
    Curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // The loop follows redirects itself, so that proxy, method and headers are chosen anew for
    // each hop.
    Curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    Curl().easy_setopt(easy, CURLOPT_PATH_AS_IS, request.path_as_is ? 1L : 0L);
    Curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    // curl keeps the pointer without copying the list, so header_list has to live until the
    // transfer ends.
    Curl().easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
    Curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    Curl().easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    Curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    Curl().easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
    // Otherwise a proxy's answer to CONNECT would reach OnHeader and be taken for the server's
    // own.
    Curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    Curl().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    Curl().easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 15L);
    Curl().easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 15L);
    if (options_.connect_timeout.count() > 0) {
      long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options_.connect_timeout).count());
      // Zero would select curl's default time-out, so 500 microseconds, which casts to 0 ms, is
      // raised to 1.
      Curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max(ms, 1L));
    }
    // A caller who sets Accept-Encoding gets the raw bytes, and a byte range of a gzip stream
    // could not be decoded on its own.
    if (method != "HEAD" && !HasHeader(headers, "Accept-Encoding") && !HasHeader(headers, "Range")) {
      hop.auto_gzip = true;
      Curl().easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    }
    // An Authorization header from the caller wins over credentials in the URL.
    if (url.user && !HasHeader(headers, "Authorization")) {
      Curl().easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      Curl().easy_setopt(easy, CURLOPT_USERNAME, url.user->Username().c_str());
      Curl().easy_setopt(easy, CURLOPT_PASSWORD, url.user->Password().c_str());
    }
    if (!extra_ca_->certs.empty()) {
      // With curl's CA cache off, the certificates are added to a store built for the connection
      // and not to one that is shared.
      Curl().easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
      Curl().easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &AddExtraCAs);
      Curl().easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<std::vector<X509*>*>(&extra_ca_->certs));
    }

    // The proxy is chosen here for every request of the chain; curl never
    // reads the variables itself.
    std::string proxy_url;
    std::string proxy_user, proxy_password;
    bool proxy_auth = false;
    {
      std::string port = url.Port();
      if (port.empty()) port = url.scheme == "https" ? "443" : "80";
      base::Result<std::optional<ProxyAddress>> proxy = ProxyFromEnvironment(url.scheme, url.Hostname(), port, env);
      if (!proxy) return fail(proxy.error());
      if (*proxy) {
        const ProxyAddress& p = **proxy;
        std::string scheme = ProxyURLScheme(p.scheme);
        if (scheme.empty()) return fail(base::Error("proxyconnect: unsupported proxy scheme " + base::Quote(p.scheme)));
        // An IPv6 host needs brackets to keep its colons apart from the port: "::1" with port 8080
        // gives "[::1]:8080".
        std::string host = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
        proxy_url = scheme + "://" + host + ":" + p.port;
        if (p.has_user) {
          proxy_auth = true;
          proxy_user = p.username;
          proxy_password = p.password;
        }
      }
    }
    // Set even when empty: an empty string tells curl to use no proxy, whereas leaving the option
    // unset would let it read the environment. The empty NOPROXY does the same for no_proxy.
    Curl().easy_setopt(easy, CURLOPT_PROXY, proxy_url.c_str());
    Curl().easy_setopt(easy, CURLOPT_NOPROXY, "");
    if (proxy_auth) {
      Curl().easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy_user.c_str());
      Curl().easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy_password.c_str());
    }

    // curl must know that no body follows a HEAD answer, or it would wait for one. A body in the
    // request is not sent.
    if (method == "HEAD") {
      Curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (wants_body) {
      // The explicit size lets the body contain NUL bytes. curl does not copy the data, so `body`
      // must stay unchanged until Perform returns.
      Curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_bytes.size()));
      Curl().easy_setopt(easy, CURLOPT_POSTFIELDS, body_bytes.data());
      // POSTFIELDS implies POST; for PUT, PATCH and others this replaces the method word and
      // leaves the body handling alone.
      if (method != "POST") Curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      Curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      if (method != "GET") Curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    ++requests_sent;
    bool ctx_ended = wait_ctx.Done();
    base::Result<CURLcode> performed = CURLE_OK;
    // An ended context sends nothing.
    if (!ctx_ended) performed = Perform(session->multi, easy, wait_ctx, &ctx_ended);
    // errbuf dies with this pass of the loop while the handle may go back to the pool, so curl
    // must not keep the pointer.
    Curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    if (!performed) return fail(performed.error());
    const CURLcode rc = *performed;
    // A failure after the headers is reported as HTTPBodyReadError with the status code; an
    // earlier one is wrapped in URLError.
    const bool in_body = hop.head_done && !hop.redirect;

    if (ctx_ended) {
      // The session is dropped: its transfer was cut off.
      base::Error cause = ctx.Err().value_or(base::ErrContextDeadlineExceeded());
      // The caller's context is still running, so the client's own time-out ended the wait;
      // NetError marks the error as a time-out.
      if (!ctx.Done()) {
        std::string text = in_body
                               ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                               : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
        cause = base::Error::WithDetail(std::move(text), NetError{true}, {base::ErrContextDeadlineExceeded()});
      }
      if (in_body) {
        return base::Unexpected(base::Error::WithDetail(cause.Text(), HTTPBodyReadError{hop.status_code}, {cause}));
      }
      return fail(cause);
    }
    // Checked before `rc`, which a refusing handler turns into a write error. The handler's error
    // goes back without a wrapper, so the caller gets its own error.
    if (hop.handler_error) {
      ReturnSession(std::move(session));
      return base::Unexpected(*hop.handler_error);
    }
    // Stopping at max_body or at the redirect drain limit makes curl report a write error although
    // the answer is usable.
    const bool clean = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && hop.stopped_on_purpose);
    if (!clean) {
      std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(Curl().easy_strerror(rc));
      ReturnSession(std::move(session));
      if (in_body) {
        // The connection ended in the middle of the body; curl's own text is kept as a second
        // cause.
        if (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING) {
          return base::Unexpected(base::Error::WithDetail("unexpected EOF", HTTPBodyReadError{hop.status_code},
                                                          {base::ErrUnexpectedEOF(), base::Error(text)}));
        }
        base::Error cause = rc == CURLE_OPERATION_TIMEDOUT ? base::Error::WithDetail(text, NetError{true})
                                                           : base::Error(text);
        return base::Unexpected(base::Error::WithDetail(text, HTTPBodyReadError{hop.status_code}, {cause}));
      }
      if (rc == CURLE_OPERATION_TIMEDOUT) return fail(base::Error::WithDetail(text, NetError{true}));
      return fail(base::Error(text));
    }
    // Also catches a status code that OnHeader could not read and left at 0.
    if (!hop.head_done || hop.status_code < 100) {
      ReturnSession(std::move(session));
      return fail(base::Error("net/http: malformed HTTP response"));
    }

    if (!hop.redirect) {
      ReturnSession(std::move(session));
      HTTPResponse response = HeadOf(hop);
      response.body = std::move(hop.body);
      response.body_truncated = hop.truncated;
      return response;
    }

    // Follow the redirect as Go's client does.
    const std::string location = HeaderValue(hop.headers, "Location");
    base::Result<base::URL> next = url.Parse(location);
    if (!next) {
      ReturnSession(std::move(session));
      return fail(base::Error("failed to parse Location header " + base::Quote(location) + ": " + next.error().Text()));
    }
    // With a limit of 10 the tenth request is the last one sent; a redirect in its answer ends the
    // chain with this error.
    if (requests_sent >= options_.max_redirects) {
      ReturnSession(std::move(session));
      return base::Unexpected(URLError(original_method, location,
                                       base::Error("stopped after " + std::to_string(options_.max_redirects) + " redirects")));
    }
    if (hop.status_code == 307 || hop.status_code == 308) {
      // Method and body stay.
    } else {
      // After 301, 302 or 303 a POST or PUT goes on as GET without its body, while HEAD remains
      // HEAD.
      if (method != "GET" && method != "HEAD") method = "GET";
      body.reset();
    }
    // From example.com a redirect to api.example.com keeps the credentials, while one to
    // other.test drops them for this hop and the rest of the chain.
    if (!strip_sensitive && initial.host != next->host &&
        !IsDomainOrSubdomain(Lower(next->Hostname()), Lower(initial.Hostname()))) {
      strip_sensitive = true;
    }
    // Starting from the caller's headers keeps a Referer computed for an earlier hop from being
    // taken for one the caller set.
    headers = request.headers;
    if (strip_sensitive) std::erase_if(headers, [](const auto& kv) { return IsSensitiveHeader(kv.first); });
    std::string referer = RefererFor(url, *next, HeaderValue(headers, "Referer"));
    // The caller's Referer is removed first, so at most one is sent, and none when RefererFor
    // returned "".
    RemoveHeader(headers, "Referer");
    if (!referer.empty()) headers.emplace_back("Referer", referer);
    // Has to come after RefererFor and the host test, which still need both the old URL and
    // `next`.
    url = std::move(*next);
    // A fragment is not sent to a server; clearing it also keeps it out of the next Referer and of
    // error texts.
    url.fragment.clear();
    url.raw_fragment.clear();
  }
}

// Created with default options at the first call and shared from then on, so its users draw on one
// pool of connections.
const std::shared_ptr<HTTPClient>& DefaultHTTPClient() {
  static const std::shared_ptr<HTTPClient> client = std::make_shared<HTTPClient>();
  return client;
}

}  // namespace kelvara::platform
