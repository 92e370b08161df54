/*
 * Holds the preview proxy's decisions that need no connection: which ports, hosts and headers to
 * accept, where a redirect should point, and how an error page is built. These are plain functions
 * of their arguments, and the host and redirect checks share the strict port parser. The port
 * cache is the exception: it keeps a socket table reading for two seconds under a mutex and
 * answers from it whether the runner itself listens on a port.
 */
#include "runnertool/previewops/forwarder.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <utility>

#include "base/url.h"

namespace kelvara::previewops {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds just the first argument, so the prefix must be given in lower case.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  return std::ranges::all_of(label, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

bool IsReservedPort(int port) { return std::ranges::find(kReservedPorts, port) != kReservedPorts.end(); }

// Accepts 1 to 65535 in digits alone, without sign or space; leading zeros pass, so "080" is 80.
std::optional<int> ParsePort(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked at each digit, so a long string cannot overflow: "65536" stops at its fifth digit.
    if (value > 65535) return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<int> ParsePortHeader(const std::vector<std::string_view>& values) {
  // A missing or repeated header is refused, so no choice between conflicting values arises.
  if (values.size() != 1) return std::nullopt;
  return ParsePort(values.front());
}

bool ValidPreviewHost(std::string_view host) {
  std::string_view name = host;
  // Splits at the first colon, which rules out IPv6 literals: "[::1]" leaves ":1]" as the port,
  // and that does not parse.
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!ParsePort(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  if (name.empty() || name.size() > 253) return false;
  for (;;) {
    auto dot = name.find('.');
    // Without a dot this takes the rest of the name. A trailing or doubled dot gives an empty
    // label and is refused.
    if (!ValidLabel(name.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

bool IsGatewayHeader(std::string_view name) {
  return HasPrefixFold(name, "x-kelvara-preview-") || HasPrefixFold(name, "e2b-");
}

bool IsLocalHostName(std::string_view host) {
  // The length check turns the prefix test into equality, so "localhost.example" does not match.
  if (host.size() == 9 && HasPrefixFold(host, "localhost")) return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6 == boost::asio::ip::address_v6::loopback()) return true;
    if (!v6.is_v4_mapped()) return false;
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  }
  auto v4 = addr.to_v4();
  return v4 == boost::asio::ip::address_v4::loopback() || v4 == boost::asio::ip::address_v4::any();
}

std::string RewriteLocation(std::string_view value, int port, std::string_view preview_host) {
  auto parsed = base::ParseURL(value);
  if (!parsed || parsed->host.empty()) return std::string(value);
  base::URL u = std::move(*parsed);
  std::ranges::transform(u.scheme, u.scheme.begin(), Lower);
  int default_port = 0;
  if (u.scheme.empty() || u.scheme == "http") {
    default_port = 80;
  } else if (u.scheme == "https") {
    default_port = 443;
  } else {
    return std::string(value);
  }
  if (!IsLocalHostName(u.Hostname())) return std::string(value);
  int url_port = default_port;
  if (auto p = u.Port(); !p.empty()) {
    auto n = ParsePort(p);
    if (!n) return std::string(value);
    url_port = *n;
  }
  if (url_port != port) return std::string(value);
  u.scheme = "https";
  u.host = std::string(preview_host);
  // Credentials meant for the local address are not carried to the preview host.
  u.user.reset();
  return u.String();
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Escapes both arguments itself, so callers pass plain text; text already escaped would be escaped
// twice.
std::string PageHTML(std::string_view title, std::string_view message) {
  std::string t = HTMLEscape(title);
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<meta name=\"color-scheme\" content=\"light dark\">\n<title>" +
         t +
         "</title>\n<style>body{font:16px/1.5 system-ui,sans-serif;max-width:36rem;"
         "margin:4rem auto;padding:0 1.5rem}</style>\n</head>\n<body>\n<main>\n<h1>" +
         t + "</h1>\n<p>" + HTMLEscape(message) + "</p>\n</main>\n</body>\n</html>\n";
}

RunnerPortCache::RunnerPortCache(std::shared_ptr<SocketSource> source, Clock now)
    : source_(std::move(source)), now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

base::Result<bool> RunnerPortCache::Held(int port) {
  if (source_ == nullptr) return false;
  base::MutexLock lock(mu_);
  auto now = now_();
  if (!read_at_ || now - *read_at_ >= std::chrono::seconds(2)) {
    // Set before the read, so a failure is also kept for two seconds and returned to callers
    // meanwhile, without another read.
    read_at_ = now;
    ports_.clear();
    err_.reset();
    auto table = source_->Read();
    if (!table) {
      err_ = table.error();
    } else {
      for (const auto& s : table->sockets) {
        // Counts listening sockets whose inode is the runner's; a port that another process
        // listens on is not held.
        if (s.state == kListenState && table->runner_inodes.contains(s.inode)) ports_.insert(s.port);
      }
    }
  }
  if (err_) return std::unexpected(*err_);
  return ports_.contains(port);
}

}  // namespace kelvara::previewops
