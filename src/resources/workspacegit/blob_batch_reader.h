// The streaming parser of `git cat-file --batch` output.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "resources/workspacegit/repository.h"

namespace kelvara::workspacegit {

// Parses batch output as it arrives, in chunks of any size, keeping whole
// blobs of at most `keep` bytes and the first `prefix` bytes of larger
// ones, so that beyond the finished results it never holds more than one
// blob's limit. Missing objects are skipped. The first parse error stops
// it. Not thread-safe: one task feeds it, and it is read once that task is
// done.
class BlobBatchReader {
 public:
  BlobBatchReader(int64_t keep, int64_t prefix) : keep_(keep), prefix_(prefix) {}

  // Takes the next bytes; ignores them once an error is set.
  void Write(std::string_view chunk);
  // The first parse error, else "output ended inside an object" when the
  // output stopped in a header, a blob or before a blob's closing newline.
  base::Status Finish() const;
  std::map<std::string, Blob>& Blobs() { return blobs_; }

 private:
  void StartObject(std::string_view line);
  void Store();

  const int64_t keep_;
  const int64_t prefix_;
  std::map<std::string, Blob> blobs_;
  std::string header_;
  std::string oid_;
  int64_t size_ = 0;
  int64_t remaining_ = 0;
  int64_t limit_ = 0;
  std::string content_;
  bool expect_newline_ = false;
  std::optional<base::Error> err_;
};

}  // namespace kelvara::workspacegit
