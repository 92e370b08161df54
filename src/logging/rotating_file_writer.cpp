/*
 * Appends records to one file and, when the next record would pass the size limit, closes it,
 * shifts the numbered backups up by one and opens a fresh file. Write decides from the tracked
 * size_, and RotateLocked ends in the same OpenLocked that made the first file. A null file_ is
 * the closed state, reached through Close or a rotation that failed part way.
 */
#include "logging/rotating_file_writer.h"

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/unicode.h"

namespace kelvara::logging {

base::Result<std::shared_ptr<RotatingFileWriter>> OpenRotatingFile(
    std::string_view path, int64_t max_size_bytes, int max_backups,
    platform::FileSystem& fs) {
  const std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return base::Unexpected("log file path is required");
  if (max_backups < 0) return base::Unexpected("log backup count must not be negative");
  std::shared_ptr<RotatingFileWriter> w(
      new RotatingFileWriter(fs, std::string(trimmed), max_size_bytes, max_backups));
  // No other thread can hold w yet; the lock is taken because OpenLocked requires mu_.
  base::MutexLock lock(w->mu_);
  KV_RETURN_IF_ERROR(w->OpenLocked());
  return w;
}

base::Status RotatingFileWriter::OpenLocked() {
  KV_RETURN_IF_ERROR(fs_.MkdirAll(base::filepath::Dir(path_), 0700));
  KV_ASSIGN_OR_RETURN(
      std::unique_ptr<platform::File> file,
      fs_.OpenFile(path_, platform::kWriteOnly | platform::kAppend | platform::kCreate, 0600));
  // The file may have existed with a wider mode.
  base::Status st = file->Chmod(0600);
  // A failed Chmod is carried into info, so both failures share the one clean-up below.
  base::Result<platform::FileInfo> info =
      st ? file->Stat() : base::Result<platform::FileInfo>(base::Unexpected(st.error()));
  if (!info) {
    (void)file->Close();
    return base::Unexpected(info.error());
  }
  // Bytes already in the file count towards the limit.
  size_ = info->size;
  file_ = std::move(file);
  return base::Ok();
}

std::string RotatingFileWriter::BackupName(int n) const {
  return fmt::format("{}.{}", path_, n);
}

base::Status RotatingFileWriter::RotateLocked() {
  // Moving file_ out first means that any early return below leaves the writer closed.
  std::unique_ptr<platform::File> current = std::move(file_);
  KV_RETURN_IF_ERROR(current->Close());
  auto skip_missing = [](base::Status st) -> base::Status {
    if (!st && base::Is(st.error(), base::ErrNotExist())) return base::Ok();
    return st;
  };
  if (max_backups_ == 0) {
    KV_RETURN_IF_ERROR(skip_missing(fs_.Remove(path_)));
  } else {
    KV_RETURN_IF_ERROR(skip_missing(fs_.Remove(BackupName(max_backups_))));
    // The highest number moves first, so no rename lands on a backup still waiting to move. With 3
    // backups: .3 is removed, .2 becomes .3, .1 becomes .2, then the current file becomes .1.
    for (int k = max_backups_ - 1; k >= 1; --k) {
      KV_RETURN_IF_ERROR(skip_missing(fs_.Rename(BackupName(k), BackupName(k + 1))));
    }
    KV_RETURN_IF_ERROR(skip_missing(fs_.Rename(path_, BackupName(1))));
  }
  size_ = 0;
  return OpenLocked();
}

base::Result<size_t> RotatingFileWriter::Write(std::string_view data) {
  base::MutexLock lock(mu_);
  if (data.empty()) return 0;
  if (file_ == nullptr) {
    return base::Unexpected(base::ErrClosed());
  }
  const auto len = static_cast<int64_t>(data.size());
  if (max_size_bytes_ > 0 && size_ > 0 && size_ + len > max_size_bytes_) {
    KV_RETURN_IF_ERROR(RotateLocked());
  }
  // Write writes every byte or fails; a failure part way counts nothing.
  KV_RETURN_IF_ERROR(file_->Write(data));
  size_ += len;
  return data.size();
}

base::Status RotatingFileWriter::Close() {
  base::MutexLock lock(mu_);
  if (file_ == nullptr) return base::Ok();
  // file_ becomes null even if the close fails, so the file is not closed twice.
  std::unique_ptr<platform::File> file = std::move(file_);
  return file->Close();
}

}  // namespace kelvara::logging
