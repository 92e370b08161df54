// Helpers shared by the installer's files: archive reading, digests and
// small file steps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_system.h"

struct archive;
struct evp_md_ctx_st;

namespace kelvara::agentprograms::internal {

// One entry of an archive: its name as stored and its tar type code ('0'
// regular, '1' hard link, '2' symbolic link, '5' folder, ...).
struct ArchiveEntry {
  std::string name;
  char type = '0';
  uint32_t perm = 0;
};

// Reads a gzip-compressed tar or a zip archive held in memory, entry by
// entry. Not thread-safe.
class ArchiveReader {
 public:
  enum class Format { kTarGz, kZip };
  // Fails with the reader's error when the data is not of that format.
  static base::Result<std::unique_ptr<ArchiveReader>> Open(std::string_view data, Format format);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // The next entry, or nullopt at the end of the archive.
  base::Result<std::optional<ArchiveEntry>> Next();
  // Up to `limit` bytes of the current entry's content.
  base::Result<std::string> Read(std::size_t limit);

 private:
  ArchiveReader() = default;
  ::archive* a_ = nullptr;
};

// Streaming SHA-256 or SHA-512.
class Hasher {
 public:
  enum class Kind { kSHA256, kSHA512 };
  explicit Hasher(Kind kind);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(std::string_view data);
  std::string Sum();  // raw bytes

 private:
  ::evp_md_ctx_st* ctx_;
};

std::string Digest(Hasher::Kind kind, std::string_view data);
std::string HexEncode(std::string_view bytes);
base::Result<std::string> HexDecode(std::string_view hex);
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// A random suffix for temporary names.
std::string RandomSuffix();

// Whether the error chain holds ENOSPC or EDQUOT.
bool StorageExhausted(const base::Error& err);
// Whether the error chain holds a cancellation or deadline expiry.
bool IsContextEnd(const base::Error& err);

// A path given with slashes in this platform's form.
std::string FromSlash(std::string_view path);

// Whether `path`, links followed, is a regular file and, when
// `executable`, has an execute bit.
bool RegularFile(platform::FileSystem& fs, const std::string& path, bool executable);

// Reads `path`'s "version" from a package.json; nullopt when unreadable.
std::optional<std::string> PackageVersion(platform::FileSystem& fs, const std::string& path);

}  // namespace kelvara::agentprograms::internal
