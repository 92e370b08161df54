#include "platform/websocket_client_proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/url.h"

namespace kelvara::platform {
namespace {

using IP = std::array<uint8_t, 16>;  // IPv4 held as ::ffff:a.b.c.d

std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);
  IP ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool IsV4(const IP& ip) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

bool IsLoopback(const IP& ip) {
  if (IsV4(ip)) return ip[12] == 127;
  static constexpr IP kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kV6Loopback;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

// Go's net.SplitHostPort for the forms NO_PROXY entries take.
bool SplitHostPort(std::string_view s, std::string* host, std::string* port) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return false;
    }
    *host = std::string(s.substr(1, close - 1));
    *port = std::string(s.substr(close + 2));
    return true;
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (s.substr(0, colon).find(':') != std::string_view::npos) return false;
  *host = std::string(s.substr(0, colon));
  *port = std::string(s.substr(colon + 1));
  return true;
}

struct CIDR {
  IP base{};
  int bits = 0;
  bool v4 = false;
  bool Contains(const IP& ip) const {
    if (IsV4(ip) != v4) return false;
    int total = v4 ? bits + 96 : bits;
    for (int i = 0; i < total; ++i) {
      uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
      if ((ip[i / 8] & mask) != (base[i / 8] & mask)) return false;
    }
    return true;
  }
};

std::optional<CIDR> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<IP> ip = ParseIP(s.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view digits = s.substr(slash + 1);
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  CIDR cidr{*ip, bits, IsV4(*ip)};
  if (bits > (cidr.v4 ? 32 : 128)) return std::nullopt;
  return cidr;
}

struct NoProxy {
  bool all = false;
  std::vector<CIDR> cidrs;
  struct IPMatch {
    IP ip;
    std::string port;
  };
  std::vector<IPMatch> ips;
  struct DomainMatch {
    std::string host;  // always with a leading "."
    std::string port;
    bool match_host;
  };
  std::vector<DomainMatch> domains;
};

NoProxy ParseNoProxy(std::string_view list) {
  NoProxy np;
  while (true) {
    size_t comma = list.find(',');
    std::string p = Lower(Trim(list.substr(0, comma)));
    if (!p.empty()) {
      if (p == "*") {
        np.all = true;
        return np;
      }
      if (std::optional<CIDR> cidr = ParseCIDR(p)) {
        np.cidrs.push_back(*cidr);
      } else {
        std::string phost, pport;
        bool skip = false;
        if (SplitHostPort(p, &phost, &pport)) {
          if (phost.empty()) skip = true;
          if (!skip && phost.front() == '[' && phost.back() == ']') {
            phost = phost.substr(1, phost.size() - 2);
          }
        } else {
          phost = p;
        }
        if (!skip) {
          if (std::optional<IP> ip = ParseIP(phost)) {
            np.ips.push_back({*ip, pport});
          } else if (!phost.empty()) {
            if (phost.starts_with("*.")) phost = phost.substr(1);
            bool match_host = false;
            if (phost.front() != '.') {
              match_host = true;
              phost = "." + phost;
            }
            np.domains.push_back({phost, pport, match_host});
          }
        }
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return np;
}

bool UseProxy(const NoProxy& np, std::string_view raw_host, std::string_view port) {
  if (raw_host == "localhost") return false;
  std::optional<IP> ip = ParseIP(raw_host);
  if (ip && IsLoopback(*ip)) return false;
  if (np.all) return false;
  std::string host = Lower(Trim(raw_host));
  if (ip) {
    for (const CIDR& c : np.cidrs) {
      if (c.Contains(*ip)) return false;
    }
    for (const NoProxy::IPMatch& m : np.ips) {
      if (m.ip == *ip && (m.port.empty() || m.port == port)) return false;
    }
    return true;
  }
  for (const NoProxy::DomainMatch& m : np.domains) {
    bool match = host.ends_with(m.host) ||
                 (m.match_host && std::string_view(host) == std::string_view(m.host).substr(1));
    if (match && (m.port.empty() || m.port == port)) return false;
  }
  return true;
}

std::optional<std::string> FirstSet(const EnvLookup& env, std::string_view upper,
                                    std::string_view lower) {
  for (std::string_view name : {upper, lower}) {
    std::optional<std::string> v = env(name);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

// Go's parseProxy: a value that does not parse as an absolute URL with a
// host is tried again with "http://" in front.
std::optional<base::URL> ParseProxyURL(const std::string& value) {
  base::Result<base::URL> url = base::ParseURL(value);
  if (!url || url->scheme.empty() || url->host.empty()) {
    base::Result<base::URL> retry = base::ParseURL("http://" + value);
    if (retry) return *retry;
  }
  if (!url) return std::nullopt;
  return *url;
}

}  // namespace

EnvLookup ProcessEnvLookup() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

base::Result<std::optional<ProxyAddress>> ProxyFromEnvironment(std::string_view scheme,
                                                               std::string_view host,
                                                               std::string_view port,
                                                               const EnvLookup& env_in) {
  EnvLookup env = env_in ? env_in : ProcessEnvLookup();
  std::optional<std::string> value;
  if (scheme == "https") {
    value = FirstSet(env, "HTTPS_PROXY", "https_proxy");
  } else if (scheme == "http") {
    value = FirstSet(env, "HTTP_PROXY", "http_proxy");
  }
  if (!value) return std::nullopt;
  std::optional<base::URL> proxy = ParseProxyURL(*value);
  if (!proxy) return std::nullopt;
  if (scheme == "http") {
    std::optional<std::string> cgi = env("REQUEST_METHOD");
    if (cgi && !cgi->empty()) {
      return base::Unexpected(
          "refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy");
    }
  }
  std::optional<std::string> no_proxy = FirstSet(env, "NO_PROXY", "no_proxy");
  if (!UseProxy(ParseNoProxy(no_proxy.value_or("")), host, port)) return std::nullopt;

  ProxyAddress addr;
  addr.scheme = Lower(proxy->scheme);
  addr.host = proxy->Hostname();
  addr.port = proxy->Port();
  if (addr.port.empty()) addr.port = addr.scheme == "https" ? "443" : "80";
  if (proxy->user) {
    addr.has_user = true;
    addr.username = proxy->user->Username();
    addr.password = proxy->user->Password();
  }
  return addr;
}

}  // namespace kelvara::platform
