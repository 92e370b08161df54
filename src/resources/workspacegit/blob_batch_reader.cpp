/*
 * Parses the stream as a small state machine kept in the members, so a chunk may end anywhere. In
 * each round Write looks first for content still due (remaining_), then for the newline that
 * closes a blob (expect_newline_), and otherwise collects a header line for StartObject. Store
 * files a finished blob and asks for its newline.
 */
#include "resources/workspacegit/blob_batch_reader.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strconv.h"
#include "resources/workspacegit/text.h"

namespace kelvara::workspacegit {

void BlobBatchReader::Write(std::string_view chunk) {
  while (!chunk.empty() && !err_) {
    if (remaining_ > 0) {
      const auto take = static_cast<std::size_t>(
          std::min<int64_t>(remaining_, static_cast<int64_t>(chunk.size())));
      // Bytes beyond limit_ are dropped but still counted off remaining_, or the next header would
      // be sought inside the blob.
      const int64_t room = limit_ - static_cast<int64_t>(content_.size());
      if (room > 0) content_.append(chunk.substr(0, static_cast<std::size_t>(std::min<int64_t>(room, take))));
      remaining_ -= static_cast<int64_t>(take);
      chunk.remove_prefix(take);
      if (remaining_ == 0) Store();
      continue;
    }
    if (expect_newline_) {
      if (chunk.front() != '\n') {
        err_ = base::Error(fmt::format("answered {} without its closing newline", oid_));
        return;
      }
      expect_newline_ = false;
      chunk.remove_prefix(1);
      continue;
    }
    const std::size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      header_.append(chunk);
      return;
    }
    header_.append(chunk.substr(0, nl));
    chunk.remove_prefix(nl + 1);
    StartObject(header_);
    header_.clear();
  }
}

void BlobBatchReader::StartObject(std::string_view line) {
  const std::vector<std::string_view> fields = Fields(line);
  // A missing object has neither content nor closing newline, so the next line is a header again.
  if (fields.size() == 2 && fields[1] == "missing") return;
  if (fields.size() != 3 || fields[1] != "blob") {
    err_ = base::Error(fmt::format("answered {} where a blob was asked for", base::Quote(line)));
    return;
  }
  auto size = base::ParseInt(fields[2], 10, 64);
  if (!size || *size < 0) {
    err_ = base::Error(fmt::format("answered {} with no size", base::Quote(line)));
    return;
  }
  oid_ = std::string(fields[0]);
  size_ = remaining_ = *size;
  // With keep 5 and prefix 3, a blob of 5 bytes is kept whole and one of 10 gets a limit of 3.
  limit_ = size_ <= keep_ ? size_ : prefix_;
  content_.clear();
  content_.reserve(static_cast<std::size_t>(std::max<int64_t>(0, std::min(limit_, size_))));
  // No content will arrive to trigger Store, yet the closing newline still follows.
  if (size_ == 0) Store();
}

void BlobBatchReader::Store() {
  blobs_[oid_] = Blob{std::move(content_), size_};
  content_ = std::string();
  expect_newline_ = true;
}

base::Status BlobBatchReader::Finish() const {
  if (err_) return base::Unexpected(*err_);
  if (remaining_ > 0 || expect_newline_ || !header_.empty()) {
    return base::Unexpected("output ended inside an object");
  }
  return base::Ok();
}

}  // namespace kelvara::workspacegit
