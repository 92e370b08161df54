/*
 * Reads tar.gz and zip archives from memory through a libarchive loaded at run time, hashes bytes
 * with OpenSSL, and holds small helpers for hex, errors and files. An ArchiveReader is opened on a
 * buffer; Next moves to an entry and Read then takes that entry's bytes. Readers share one table
 * of library functions, and a failed load is reported by Open, so the other archive calls rely on
 * Open having succeeded. A Hasher takes data through Update and ends with one Sum.
 */
#include "agentprograms/installer_internal.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>

#include "base/json_value.h"
#include "platform/shared_library.h"

namespace kelvara::agentprograms::internal {
namespace {

// libarchive, opened at the first archive rather than linked: it brings
// libxml2 and ICU, whose start-up holds about a megabyte of a runner that
// seldom installs anything.
struct ArchiveLibrary {
  // decltype takes the signature from the libarchive header without referring to the symbol, so
  // the pointers are typed and nothing has to be linked.
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_support_filter_gzip) support_filter_gzip = nullptr;
  decltype(&::archive_read_support_format_tar) support_format_tar = nullptr;
  decltype(&::archive_read_support_format_zip) support_format_zip = nullptr;
  decltype(&::archive_read_open_memory) open_memory = nullptr;
  decltype(&::archive_read_next_header) next_header = nullptr;
  decltype(&::archive_read_data) read_data = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_perm) entry_perm = nullptr;
  // Why it could not be used; empty when it is ready.
  std::string error;
};

// Loads once, even with several tasks calling at the same time, and never frees the table. A
// failed load is remembered in `error` and not tried again in this process.
const ArchiveLibrary& Archive() {
  static const ArchiveLibrary* lib = [] {
    auto* l = new ArchiveLibrary;
    auto opened = platform::SharedLibrary::Open("libarchive.so.13");
    if (!opened) {
      l->error = "libarchive is not available: " + opened.error().Text();
      return l;
    }
    platform::SharedLibrary& so = *opened;
    so.Need("archive_read_new", l->read_new);
    so.Need("archive_read_free", l->read_free);
    so.Need("archive_read_support_filter_gzip", l->support_filter_gzip);
    so.Need("archive_read_support_format_tar", l->support_format_tar);
    so.Need("archive_read_support_format_zip", l->support_format_zip);
    so.Need("archive_read_open_memory", l->open_memory);
    so.Need("archive_read_next_header", l->next_header);
    so.Need("archive_read_data", l->read_data);
    so.Need("archive_error_string", l->error_string);
    so.Need("archive_entry_pathname", l->entry_pathname);
    so.Need("archive_entry_hardlink", l->entry_hardlink);
    so.Need("archive_entry_filetype", l->entry_filetype);
    so.Need("archive_entry_perm", l->entry_perm);
    // One check after the lookups covers them together; a table with a gap is marked unusable as a
    // whole.
    if (!so.FirstMissing().empty()) l->error = "libarchive lacks " + so.FirstMissing();
    return l;
  }();
  return *lib;
}

base::Error ArchiveError(struct archive* a) {
  const char* text = Archive().error_string(a);
  // libarchive may have no text for an error, and a string cannot be built from a null pointer.
  return base::Error(text != nullptr ? text : "archive read error");
}

// Maps zip and tar entries alike to tar's type digits. The hard link test comes first because such
// an entry can also report a regular file type and would then pass as '0'.
char TypeCode(struct archive_entry* e) {
  if (Archive().entry_hardlink(e) != nullptr) return '1';
  switch (Archive().entry_filetype(e)) {
    case AE_IFREG: return '0';
    case AE_IFLNK: return '2';
    case AE_IFCHR: return '3';
    case AE_IFBLK: return '4';
    case AE_IFDIR: return '5';
    case AE_IFIFO: return '6';
    default: return '?';
  }
}

}  // namespace

// libarchive reads straight from `data` without copying it, so the buffer must outlive the reader.
base::Result<std::unique_ptr<ArchiveReader>> ArchiveReader::Open(std::string_view data,
                                                                Format format) {
  // Checks the two gzip magic bytes because libarchive would also accept a tar that is not
  // compressed. The casts matter where char is signed: 0x8b would read as -117 and never compare
  // equal.
  if (format == Format::kTarGz &&
      (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f ||
       static_cast<unsigned char>(data[1]) != 0x8b)) {
    return base::Unexpected("gzip: invalid header");
  }
  const ArchiveLibrary& lib = Archive();
  if (!lib.error.empty()) return base::Unexpected(lib.error);
  std::unique_ptr<ArchiveReader> r(new ArchiveReader());
  r->a_ = lib.read_new();
  if (r->a_ == nullptr) return base::Unexpected("archive read error");
  if (format == Format::kTarGz) {
    lib.support_filter_gzip(r->a_);
    lib.support_format_tar(r->a_);
  } else {
    lib.support_format_zip(r->a_);
  }
  if (lib.open_memory(r->a_, data.data(), data.size()) != ARCHIVE_OK) {
    // The message is built before `r` is destroyed, while the handle it comes from is still open.
    return base::Unexpected(ArchiveError(r->a_));
  }
  return r;
}

ArchiveReader::~ArchiveReader() {
  // The handle is null when read_new failed in Open.
  if (a_ != nullptr) Archive().read_free(a_);
}

base::Result<std::optional<ArchiveEntry>> ArchiveReader::Next() {
  struct archive_entry* e = nullptr;
  const int rc = Archive().next_header(a_, &e);
  if (rc == ARCHIVE_EOF) return std::optional<ArchiveEntry>();
  // A warning still delivers a usable entry, so only the graver results end the reading. The end
  // of the archive is an empty optional, not an error.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Unexpected(ArchiveError(a_));
  const char* name = Archive().entry_pathname(e);
  return std::optional<ArchiveEntry>(ArchiveEntry{name != nullptr ? name : "", TypeCode(e),
                                                  static_cast<uint32_t>(Archive().entry_perm(e))});
}

// Stops at `limit` without saying whether more follows, so a result of exactly `limit` bytes may
// be cut short.
base::Result<std::string> ArchiveReader::Read(std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // With a limit of 70000 and a full first read, the requests are 65536 and then 4464 bytes, so
    // the result never exceeds the limit.
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const la_ssize_t n = Archive().read_data(a_, buf, want);
    if (n < 0) return base::Unexpected(ArchiveError(a_));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Hasher::Hasher(Kind kind) : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_, kind == Kind::kSHA256 ? EVP_sha256() : EVP_sha512(), nullptr);
}

Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }

void Hasher::Update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }

// Returns raw bytes, 32 for SHA-256 and 64 for SHA-512, not hex. The context is finished
// afterwards, so neither Update nor Sum may follow.
std::string Hasher::Sum() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, md, &n);
  return std::string(reinterpret_cast<const char*>(md), n);
}

std::string Digest(Hasher::Kind kind, std::string_view data) {
  Hasher h(kind);
  h.Update(data);
  return h.Sum();
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned bytes keep the index within 0 to 15: 0xe9 gives 14 and 9, hence "e9". A negative char
  // would index before the table.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

base::Result<std::string> HexDecode(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Refusing odd lengths first guarantees that hex[i + 1] exists in the loop. Empty input decodes
  // to an empty string.
  if (hex.size() % 2 != 0) return base::Unexpected("encoding/hex: odd length hex string");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      // Names the first bad digit of the pair: "4G" reports U+0047 'G'.
      const char bad = hi < 0 ? hex[i] : hex[i + 1];
      return base::Unexpected(
          base::Error("encoding/hex: invalid byte: U+00" + HexEncode(std::string(1, bad)) +
                      " '" + std::string(1, bad) + "'"));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// The time taken does not depend on where the contents differ, though unequal lengths return at
// once. Both sides need the same form, as a raw digest never equals its hex text.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string RandomSuffix() {
  unsigned char bytes[8];
  // Aborts rather than hand out a suffix that is not random. On success, eight bytes give 16 hex
  // digits.
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Searches the whole chain, so a wrapped errno is found at any depth. An exhausted quota counts as
// a full disk.
bool StorageExhausted(const base::Error& err) {
  if (const base::Errno* e = err.DetailAs<base::Errno>()) {
    if (e->code == ENOSPC || e->code == EDQUOT) return true;
  }
  for (const base::Error& cause : err.Causes()) {
    if (StorageExhausted(cause)) return true;
  }
  return false;
}

bool IsContextEnd(const base::Error& err) {
  return base::Is(err, base::ErrContextCanceled()) ||
         base::Is(err, base::ErrContextDeadlineExceeded());
}

// Returns the path unchanged, as '/' is already the separator here.
std::string FromSlash(std::string_view path) { return std::string(path); }

bool RegularFile(platform::FileSystem& fs, const std::string& path, bool executable) {
  auto info = fs.Stat(path);
  if (!info || !info->IsRegular()) return false;
  // One execute bit for owner, group or others is enough: 0744 passes and 0644 does not. It does
  // not tell whether the current user may run the file.
  return !executable || (info->mode & 0111) != 0;
}

// Unreadable, malformed or version-less files give nullopt alike, which MissingPackage treats as a
// missing package.
std::optional<std::string> PackageVersion(platform::FileSystem& fs, const std::string& path) {
  auto data = fs.ReadFile(path);
  if (!data) return std::nullopt;
  auto v = base::JsonValue::Parse(*data);
  if (!v || !v->IsObject()) return std::nullopt;
  const base::JsonValue* version = v->Find("version");
  if (version == nullptr || !version->IsString()) return std::nullopt;
  return version->AsString();
}

}  // namespace kelvara::agentprograms::internal
