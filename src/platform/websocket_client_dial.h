// The opening of a connection (TCP, proxy, TLS and the HTTP upgrade), kept
// apart from the connection's reads and writes so that each stream type's
// instantiations are split over two units.
#pragma once

#include "platform/websocket_client_internal.h"

namespace kelvara::platform::websocket_internal {

// Runs the opening in a fixed order: resolve, connect, proxy tunnel, TLS, HTTP upgrade. Each stage
// uses the stream the previous one prepared. `dial_abort_` can be set during any await, so it is
// tested together with `ec` after each. Addresses, `response` and `compression_negotiated` are
// filled in along the way and are complete only when this returns Ok.
template <class NextLayer>
net::awaitable<base::Status> ConnImpl<NextLayer>::Dial(Target target, std::optional<ProxyAddress> proxy) {
  error_code ec;
  auto token = net::redirect_error(net::use_awaitable, ec);
  std::string connect_host = proxy ? proxy->host : target.host;
  std::string connect_port = proxy ? proxy->port : target.port;
  dial_addr_ = connect_host + ":" + connect_port;
  if (connect_host.find(':') != std::string::npos) dial_addr_ = "[" + connect_host + "]:" + connect_port;

  auto endpoints = co_await resolver_.async_resolve(connect_host, connect_port, token);
  if (ec || dial_abort_) {
    std::string why = ec == net::error::host_not_found || ec == net::error::host_not_found_try_again
                          ? "no such host"
                          : CodeText(ec);
    co_return base::Unexpected(DialError(ec, "dial tcp: lookup " + connect_host + ": " + why));
  }
  if (dial_abort_) co_return base::Unexpected(*dial_abort_);
  tcp::socket& sock = beast::get_lowest_layer(*ws_);
  // Tries the resolved endpoints in turn; `ep` is the one that accepted.
  tcp::endpoint ep = co_await net::async_connect(sock, endpoints, token);
  if (ec || dial_abort_) {
    co_return base::Unexpected(DialError(ec, "dial tcp " + dial_addr_ + ": connect: " + CodeText(ec)));
  }
  // Sends small frames at once instead of holding them back to be merged.
  sock.set_option(tcp::no_delay(true), ec);
  remote_addr = EndpointText(ep);
  local_addr = EndpointText(sock.local_endpoint(ec));

  // The tunnel must stand before TLS starts, so that the TLS session runs with the target and the
  // proxy merely relays it.
  if (proxy) {
    base::Status st = co_await ProxyTunnel(sock, target, *proxy, dial_abort_, local_addr, remote_addr);
    if (!st) co_return st;
  }

  if constexpr (kTLS) {
    SSL* native = ws_->next_layer().next_layer().native_handle();
    error_code addr_ec;
    net::ip::make_address(target.host, addr_ec);
    bool is_ip = !addr_ec;
    if (!is_ip) {
      SSL_set_tlsext_host_name(native, target.host.c_str());
      SSL_set1_host(native, target.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), target.host.c_str());
    }
    co_await ws_->next_layer().next_layer().async_handshake(ssl::stream_base::client, token);
    if (ec || dial_abort_) {
      if (dial_abort_) co_return base::Unexpected(*dial_abort_);
      // The verification result says why a certificate was rejected, which the handshake's own
      // error code does not.
      long verify = SSL_get_verify_result(native);
      if (verify != X509_V_OK) {
        co_return base::Unexpected(base::Error(std::string("tls: failed to verify certificate: ") +
                                               X509_verify_cert_error_string(verify)));
      }
      co_return base::Unexpected(base::Error("tls: " + CodeText(ec)));
    }
  }

  // Turns off Beast's own handshake and idle timers and its keep-alive pings.
  ws::stream_base::timeout no_timeouts{ws::stream_base::none(), ws::stream_base::none(), false};
  ws_->set_option(no_timeouts);
  if (options_.enable_compression) {
    ws::permessage_deflate pmd;
    pmd.client_enable = true;
    // Without context takeover each message is compressed on its own, so no compression history
    // has to be kept between messages.
    pmd.server_no_context_takeover = true;
    pmd.client_no_context_takeover = true;
    pmd.compLevel = 1;
    ws_->set_option(pmd);
  }
  // Each message leaves as a single frame.
  ws_->auto_fragment(false);
  ws_->read_message_max(options_.read_limit);
  // Runs while Beast builds the upgrade request. `set` replaces a field, whereas `insert` adds
  // one, so repeated names in the options are all sent.
  ws_->set_option(ws::stream_base::decorator([this](ws::request_type& req) {
    req.erase(http::field::user_agent);
    if (!options_.bearer_token.empty()) {
      req.set(http::field::authorization, "Bearer " + options_.bearer_token);
    }
    for (const auto& [k, v] : options_.headers) req.insert(k, v);
  }));

  ws::response_type res;
  co_await ws_->async_handshake(res, target.host_header, target.request_uri, token);
  // Copied before `ec` is tested, because a refusal needs the server's status and headers too.
  response.status_code = static_cast<int>(res.result_int());
  response.status = std::to_string(res.result_int()) + " " + std::string(res.reason());
  for (const auto& field : res) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  if (ec || dial_abort_) {
    if (dial_abort_) co_return base::Unexpected(*dial_abort_);
    // A connection that ended before any answer leaves the default status
    // in `res`; only a parsed answer is the server's refusal.
    const bool answered = ec == ws::condition::handshake_failed || !response.headers.empty();
    // A 401 answer lands here and keeps the start of its body. A 101 that fails Beast's checks
    // takes the next branch, without a body. A connection cut before any answer has no headers and
    // ends as a DialError.
    if (answered && res.result_int() != 0 && res.result_int() != 101) {
      response.body = res.body().substr(0, options_.handshake_body_limit);
      co_return base::Unexpected(MakeBadHandshakeError(response));
    }
    if (ec == ws::condition::handshake_failed) {
      co_return base::Unexpected(MakeBadHandshakeError(response));
    }
    co_return base::Unexpected(DialError(ec, DialOp() + ": " + CodeText(ec)));
  }
  compression_negotiated = false;
  for (const auto& [k, v] : response.headers) {
    // A substring test is enough, since the value may carry parameters, as in "permessage-deflate;
    // server_no_context_takeover".
    if (EqualFold(k, "Sec-WebSocket-Extensions") && v.find("permessage-deflate") != std::string::npos) {
      compression_negotiated = true;
    }
  }
  co_return base::Ok();
}

}  // namespace kelvara::platform::websocket_internal
