/*
 * Keeps app connections that wait between requests and hands them out again by port. Put parks a
 * connection at the back of the list with an idle timer and a wait for readability, either of
 * which ends in Drop; Take searches from the back, so the most recently used comes first. Nothing
 * here locks, so calls and handlers must share one thread. After CloseIdle, Put closes whatever it
 * is given.
 */
#include "runnertool/previewops/pool.h"

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <utility>

namespace kelvara::previewops::beast_internal {

namespace net = boost::asio;
using boost::system::error_code;

struct Pool::Entry {
  Entry(std::shared_ptr<Upstream> u, const net::any_io_executor& executor) : up(std::move(u)), timer(executor) {}
  std::shared_ptr<Upstream> up;
  net::steady_timer timer;
  bool gone = false;  // taken, dropped or closed
};

std::size_t PeekByte(net::ip::tcp::socket& socket, error_code& ec) {
  std::array<char, 1> probe{};
  socket.non_blocking(true, ec);
  if (ec) return 0;
  return socket.receive(net::buffer(probe), net::socket_base::message_peek, ec);
}

namespace {

// Whether the app ended a waiting connection (or wrote to it unasked,
// which leaves it as unusable).
bool Stale(net::ip::tcp::socket& socket) {
  if (!socket.is_open()) return true;
  error_code ec;
  (void)PeekByte(socket, ec);
  // Only would_block means open and quiet; a waiting byte leaves `ec` clear and an ended
  // connection sets another error.
  return ec != net::error::would_block;
}

}  // namespace

std::shared_ptr<Upstream> Pool::Take(int port) {
  for (auto it = idle_.rbegin(); it != idle_.rend();) {
    auto entry = *it;
    if (entry->up->port != port) {
      ++it;
      continue;
    }
    // std::next(it).base() points at the element `it` denotes; the rebuilt iterator goes on with
    // the next older entry.
    it = std::make_reverse_iterator(idle_.erase(std::next(it).base()));
    // Cancelling cannot recall a handler already queued with success; this flag stops it from
    // closing a connection now in use.
    entry->gone = true;
    entry->timer.cancel();
    error_code ec;
    entry->up->stream.socket().cancel(ec);
    if (Stale(entry->up->stream.socket())) {
      entry->up->stream.socket().close(ec);
      continue;
    }
    entry->up->reused = true;
    return entry->up;
  }
  return nullptr;
}

void Pool::Put(std::shared_ptr<Upstream> up) {
  error_code ec;
  if (closed_ || Idle(up->port) >= limits_.max_idle_per_port) {
    up->stream.socket().close(ec);
    return;
  }
  // A full port turns the newcomer away, but a full pool gives up its oldest entry.
  if (idle_.size() >= limits_.max_idle) Drop(idle_.front());
  const auto executor = up->stream.get_executor();
  auto entry = std::make_shared<Entry>(std::move(up), executor);
  idle_.push_back(entry);
  // The entry owns the timer and socket whose handlers these are; a strong reference would keep it
  // alive from within.
  std::weak_ptr<Entry> weak = entry;
  entry->timer.expires_after(limits_.idle_timeout);
  entry->timer.async_wait([this, weak](const error_code& waited) {
    auto e = weak.lock();
    if (!waited && e != nullptr && !e->gone) Drop(e);
  });
  // A waiting connection that turns readable was closed by the app.
  entry->up->stream.socket().async_wait(net::socket_base::wait_read, [this, weak](const error_code& waited) {
    auto e = weak.lock();
    if (!waited && e != nullptr && !e->gone) Drop(e);
  });
}

// Taken by value: callers pass idle_.front(), a reference that remove() would destroy.
void Pool::Drop(std::shared_ptr<Entry> entry) {
  idle_.remove(entry);
  entry->gone = true;
  entry->timer.cancel();
  error_code ec;
  entry->up->stream.socket().close(ec);
}

void Pool::CloseIdle() {
  closed_ = true;
  while (!idle_.empty()) Drop(idle_.front());
}

std::size_t Pool::Idle(int port) const {
  std::size_t n = 0;
  for (const auto& e : idle_) n += e->up->port == port ? 1 : 0;
  return n;
}

}  // namespace kelvara::previewops::beast_internal
