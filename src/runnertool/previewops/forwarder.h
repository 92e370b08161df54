// The preview forwarder's rules: which requests it takes, which ports it
// refuses, how redirects of a local app are turned back to the public
// preview host, and the answers it gives when it cannot deliver.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/thread_annotations.h"

namespace kelvara::previewops {

inline constexpr std::string_view kPortHeader = "X-Kelvara-Preview-Port";
inline constexpr std::string_view kHostHeader = "X-Kelvara-Preview-Host";
// Ports of the sandbox itself: never a preview, never the forwarder's.
inline constexpr std::array<int, 3> kReservedPorts{49983, 49999, 50005};

inline constexpr std::string_view kPortHeaderInvalid =
    "X-Kelvara-Preview-Port must name one port from 1 to 65535.";
inline constexpr std::string_view kHostHeaderInvalid =
    "X-Kelvara-Preview-Host must be a host name with an optional port.";

bool IsReservedPort(int port);

// The target port named by the values of the port header: exactly one
// value of decimal digits from 1 to 65535 ("0080" is 80).
std::optional<int> ParsePortHeader(const std::vector<std::string_view>& values);

// A decimal port from 1 to 65535, digits only.
std::optional<int> ParsePort(std::string_view digits);

// A host name of 1 to 253 characters whose dot-separated labels have 1 to
// 63 letters, digits or '-', with an optional ":port".
bool ValidPreviewHost(std::string_view host);

// Whether the header is the gateway's own and must not reach the app
// ("x-kelvara-preview-*" and "e2b-*", in any case).
bool IsGatewayHeader(std::string_view name);

// Whether `host` (no brackets) names this machine: "localhost" in any case,
// 127.0.0.1, 0.0.0.0 or ::1, IPv4 also in IPv4-mapped IPv6 form.
bool IsLocalHostName(std::string_view host);

// A Location value that points at the app on `port` of this machine,
// rewritten to https on the preview host; any other value unchanged.
std::string RewriteLocation(std::string_view value, int port, std::string_view preview_host);

// The five characters & < > " ' escaped.
std::string HTMLEscape(std::string_view s);
// The small HTML5 page of a delivery failure.
std::string PageHTML(std::string_view title, std::string_view message);

// One socket of the system's TCP table.
struct TCPSocket {
  std::string address;  // local address, e.g. "127.0.0.1" or "::"
  std::uint16_t port = 0;
  int state = 0;  // as the Linux table gives it; 10 is listening
  std::uint64_t inode = 0;
};
inline constexpr int kListenState = 10;

struct SocketTable {
  std::vector<TCPSocket> sockets;
  std::set<std::uint64_t> runner_inodes;  // the sockets the runner itself holds
};

struct PortProcess {
  std::string name;
  std::optional<std::chrono::system_clock::time_point> started_at;
};

// Where listening sockets and their processes are read. Only the Linux
// sandbox has one; elsewhere the service runs without.
class SocketSource {
 public:
  virtual ~SocketSource() = default;
  virtual base::Result<SocketTable> Read() = 0;
  // The processes of the inodes it could attribute.
  virtual std::map<std::uint64_t, PortProcess> Processes(const base::Context& ctx,
                                                         const std::set<std::uint64_t>& inodes) = 0;
};

// The ports the runner process itself listens on, read again when the
// last reading is 2 s old. A failed reading is kept like a result.
class RunnerPortCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit RunnerPortCache(std::shared_ptr<SocketSource> source, Clock now = {});

  // Whether the runner listens on `port`; never without a source.
  base::Result<bool> Held(int port);

 private:
  std::shared_ptr<SocketSource> source_;
  Clock now_;
  base::Mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> read_at_ KV_GUARDED_BY(mu_);
  std::set<int> ports_ KV_GUARDED_BY(mu_);
  std::optional<base::Error> err_ KV_GUARDED_BY(mu_);
};

}  // namespace kelvara::previewops
