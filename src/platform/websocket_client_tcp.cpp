// ws:// connections: the stream type's one instantiation (its opening
// is in websocket_client_tcp_dial.cpp).
#include "platform/websocket_client_internal.h"

namespace kelvara::platform::websocket_internal {

base::Result<std::shared_ptr<WebSocketConn::Impl>> OpenTCP(const base::Context& ctx, const Target& target,
                                                          const std::optional<ProxyAddress>& proxy,
                                                          const WebSocketDialOptions& options) {
  auto conn = std::make_shared<ConnImpl<tcp::socket>>(options);
  KV_RETURN_IF_ERROR(conn->Open(ctx, target, proxy));
  return std::shared_ptr<WebSocketConn::Impl>(std::move(conn));
}

}  // namespace kelvara::platform::websocket_internal
