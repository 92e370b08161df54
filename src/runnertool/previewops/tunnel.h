// An upgraded connection carried through between the browser and the app.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace kelvara::previewops::beast_internal {

// Passes on what either side sent past its header (held in its buffer),
// then copies bytes both ways until either side ends; closes both.
boost::asio::awaitable<void> Tunnel(boost::asio::ip::tcp::socket& down, boost::beast::flat_buffer& down_buffer,
                                    boost::asio::ip::tcp::socket& up, boost::beast::flat_buffer& up_buffer);

}  // namespace kelvara::previewops::beast_internal
