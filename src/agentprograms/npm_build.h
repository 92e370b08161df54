// The pieces of an npm program's build that stand on their own: npm's
// output tail, placing a platform binary and writing a file atomically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"

namespace kelvara::agentprograms {

// Keeps the last `limit` bytes written; writes never fail. Safe for
// concurrent use (npm's two output streams write into one).
class TailBuffer {
 public:
  explicit TailBuffer(std::size_t limit) : limit_(limit) {}
  void Write(std::string_view data);
  std::string Read() const;

 private:
  const std::size_t limit_;
  mutable base::Mutex mu_;
  std::string data_ KV_GUARDED_BY(mu_);
};

inline constexpr std::size_t kNPMTailLimit = 16384;
inline constexpr std::size_t kDecompressedLimit = std::size_t{1} << 30;

// Hard-links `destination` to the regular file `source`, copying when
// linking fails, and sets 0755.
base::Status PlaceBinary(const std::string& source, const std::string& destination);
// Decompresses the Brotli file `source` into `destination` (0755) when its
// SHA-256 equals `sha256`. Fails with ErrBinaryNotPinned() for an empty
// digest and ErrBinaryDigestMismatch() for another output or one over 1 GiB.
base::Status PlaceDecompressedBinary(const std::string& source, const std::string& destination,
                                     std::string_view sha256);
// Copies `source` into a new file `destination` (0755).
base::Status CopyFile(const std::string& source, const std::string& destination);
// Replaces `path` by a rename from a temporary file beside it.
base::Status WriteFileAtomically(const std::string& path, std::string_view data, uint32_t mode);

}  // namespace kelvara::agentprograms
