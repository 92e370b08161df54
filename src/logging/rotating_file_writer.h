// An append-only log file that rotates at a size limit and keeps numbered
// backups: path.1 is the newest backup, path.<max_backups> the oldest.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "logging/writer.h"
#include "platform/file_system.h"

namespace kelvara::logging {

// Thread-safe: mu_ serialises writes, rotation and close. Once closed, or
// once a rotation failed after closing the current file, every Write fails
// with base::ErrClosed().
class RotatingFileWriter final : public Writer, public Closer {
 public:
  // An empty record writes nothing. A record that would take a non-empty
  // file past the limit rotates first (a rotation failure is returned with
  // nothing written), so a record longer than the limit is written whole
  // into a fresh file.
  base::Result<size_t> Write(std::string_view data) override;
  // Closes the current file; a second Close does nothing and succeeds.
  base::Status Close() override;

 private:
  friend base::Result<std::shared_ptr<RotatingFileWriter>> OpenRotatingFile(
      std::string_view, int64_t, int, platform::FileSystem&);
  RotatingFileWriter(platform::FileSystem& fs, std::string path, int64_t max_size_bytes,
                     int max_backups)
      : fs_(fs),
        path_(std::move(path)),
        max_size_bytes_(max_size_bytes),
        max_backups_(max_backups) {}

  base::Status OpenLocked() KV_REQUIRES(mu_);
  base::Status RotateLocked() KV_REQUIRES(mu_);
  std::string BackupName(int n) const;

  platform::FileSystem& fs_;
  const std::string path_;
  const int64_t max_size_bytes_;  // 0 or less: never rotate
  const int max_backups_;
  base::Mutex mu_;
  std::unique_ptr<platform::File> file_ KV_GUARDED_BY(mu_);  // null once closed
  int64_t size_ KV_GUARDED_BY(mu_) = 0;     // bytes in the current file
};

// Opens `path` (trimmed) for appending, creating its folders with mode 0700
// and the file with mode 0600 (a file that existed is set to 0600 too).
// Fails with "log file path is required", "log backup count must not be
// negative", or the file system's error.
base::Result<std::shared_ptr<RotatingFileWriter>> OpenRotatingFile(
    std::string_view path, int64_t max_size_bytes, int max_backups,
    platform::FileSystem& fs = platform::DefaultFileSystem());

}  // namespace kelvara::logging
