#include "device/installation_key.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

#include "base/base64.h"
#include "base/filepath.h"
#include "device/folder.h"

namespace kelvara::device {
namespace {

constexpr std::string_view kPEMType = "PRIVATE KEY";
constexpr std::string_view kLockFile = ".device-key.lock";

base::Error NotAKey(std::string_view path) {
  return base::Error(std::string(path) +
                     " is not an installation key; move it aside to give this machine a new identity");
}

base::Result<PrivateKey> ParseKeyFile(std::string_view path, std::string_view data) {
  base::Result<PrivateKey> key = DecodeKeyPEM(data);
  if (!key) return base::Unexpected(NotAKey(path));
  return key;
}

// Holds the creation lock while it lives.
class CreationLock {
 public:
  static base::Result<CreationLock> Take(std::string_view folder, platform::FileSystem& fs) {
    KV_RETURN_IF_ERROR(fs.MkdirAll(folder, 0700));
    KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                        fs.OpenFile(base::filepath::Join({folder, kLockFile}),
                                    platform::kReadWrite | platform::kCreate | platform::kNoFollow, 0600));
    // Another creator holds it only while it makes and saves one key.
    KV_RETURN_IF_ERROR(file->Lock(base::Context::Background(), platform::LockMode::kExclusive));
    return CreationLock(std::move(file));
  }
  CreationLock(CreationLock&&) = default;
  ~CreationLock() {
    if (file_) (void)file_->Close();  // closing releases the lock
  }

 private:
  explicit CreationLock(std::unique_ptr<platform::File> file) : file_(std::move(file)) {}
  std::unique_ptr<platform::File> file_;
};

}  // namespace

base::Result<std::string> EncodeKeyPEM(const PrivateKey& key) {
  KV_ASSIGN_OR_RETURN(std::string der, key.MarshalPKCS8());
  std::string b64 = base::Base64StdEncode(der);
  std::string out = "-----BEGIN " + std::string(kPEMType) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out += b64.substr(i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(kPEMType) + "-----\n";
  return out;
}

base::Result<PrivateKey> DecodeKeyPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return base::Unexpected(base::Error("pem: out of memory"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  ERR_clear_error();
  if (ok != 1) return base::Unexpected(base::Error("pem: no PEM block"));
  const std::string type(name);
  const std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (type != kPEMType) return base::Unexpected(base::Error("pem: block of type " + type));
  return PrivateKey::ParsePKCS8(der);
}

base::Result<PrivateKey> LoadOrCreateKey(std::string_view folder, platform::FileSystem& fs) {
  const std::string path = base::filepath::Join({folder, kKeyFile});
  auto load = [&]() -> std::optional<base::Result<PrivateKey>> {
    base::Result<std::string> data = fs.ReadFile(path);
    if (data) return ParseKeyFile(path, *data);
    if (base::Is(data.error(), base::ErrNotExist())) return std::nullopt;
    return base::Unexpected(base::Wrap(data.error(), "read the installation key"));
  };
  if (auto existing = load()) return *existing;

  base::Result<CreationLock> lock = CreationLock::Take(folder, fs);
  if (!lock) return base::Unexpected(base::Wrap(lock.error(), "save the installation key"));
  // Whoever held the lock before may have saved a key meanwhile.
  if (auto existing = load()) return *existing;

  base::Result<PrivateKey> key = PrivateKey::Generate();
  if (!key) return base::Unexpected(base::Wrap(key.error(), "make an installation key"));
  base::Result<std::string> pem = EncodeKeyPEM(*key);
  if (!pem) return base::Unexpected(base::Wrap(pem.error(), "encode the installation key"));
  if (base::Status saved = WritePrivate(folder, kKeyFile, *pem, fs); !saved) {
    return base::Unexpected(base::Wrap(saved.error(), "save the installation key"));
  }
  return key;
}

}  // namespace kelvara::device
