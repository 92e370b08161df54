// The opening of wss:// connections (TLS): its one instantiation.
#include "platform/websocket_client_dial.h"

namespace kelvara::platform::websocket_internal {

template net::awaitable<base::Status> ConnImpl<beast::ssl_stream<tcp::socket>>::Dial(
    Target target, std::optional<ProxyAddress> proxy);

}  // namespace kelvara::platform::websocket_internal
