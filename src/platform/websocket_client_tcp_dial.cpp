// The opening of ws:// connections: its one instantiation.
#include "platform/websocket_client_dial.h"

namespace kelvara::platform::websocket_internal {

template net::awaitable<base::Status> ConnImpl<tcp::socket>::Dial(
    Target target, std::optional<ProxyAddress> proxy);

}  // namespace kelvara::platform::websocket_internal
