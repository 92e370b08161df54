// The proxy a WebSocket dial goes through, chosen from the environment the
// way Go's http.ProxyFromEnvironment chooses it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/websocket_client.h"

namespace kelvara::platform {

// A proxy address taken from HTTP_PROXY / HTTPS_PROXY.
struct ProxyAddress {
  std::string scheme;  // "http" unless the variable named another
  std::string host;    // without brackets for IPv6
  std::string port;    // the scheme's default when the address had none
  bool has_user = false;
  std::string username;  // percent-decoded
  std::string password;
};

// The proxy for a request to host:port with scheme "http" (ws://) or
// "https" (wss://), or nullopt for a direct connection:
// - HTTPS_PROXY for https, HTTP_PROXY for http (each name before its
//   lower-case form, the first non-empty value wins); an address without a
//   scheme is taken as http://; one that does not parse means no proxy;
// - never for "localhost" or a loopback address;
// - not when NO_PROXY (or no_proxy) matches: "*", an IP, a CIDR range, a
//   domain (which also matches its subdomains; a leading "." or "*." matches
//   only subdomains), each optionally with ":port";
// - HTTP_PROXY is refused, with an error, when REQUEST_METHOD is set (a CGI
//   environment, where HTTP_PROXY may come from a request header).
base::Result<std::optional<ProxyAddress>> ProxyFromEnvironment(
    std::string_view scheme, std::string_view host, std::string_view port,
    const EnvLookup& env);

// The process environment as an EnvLookup.
EnvLookup ProcessEnvLookup();

}  // namespace kelvara::platform
