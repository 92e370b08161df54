#include "device/installation_key.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "base/filepath.h"
#include "base/task.h"
#include "device/folder.h"
#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/fault_file_system.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "platform/test_util.h"

namespace kelvara::device {
namespace {

using ::testing::HasSubstr;
using platform::DefaultFileSystem;
using platform::TempFolder;

constexpr std::string_view kChildVar = "KELVARA_DEVICE_KEY_TEST_FOLDER";

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string OtherKeyPEM(const char* algorithm) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm, static_cast<size_t>(1024));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);  // "PRIVATE KEY", PKCS#8
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(pkey);
  return pem;
}

TEST(InstallationKeyTest, MadeOnceKeptPrivatelyAndReadAgain) {
  TempFolder tmp;
  const std::string folder = tmp / "config/kelvara";
  base::Result<PrivateKey> made = LoadOrCreateKey(folder);
  ASSERT_TRUE(made.has_value()) << made.error().Text();

  auto key_info = DefaultFileSystem().Stat(folder + "/device-key");
  ASSERT_TRUE(key_info.has_value());
  EXPECT_EQ(key_info->Perm(), 0600u);
  EXPECT_EQ(DefaultFileSystem().Stat(folder)->Perm(), 0700u);

  base::Result<std::string> pem = DefaultFileSystem().ReadFile(folder + "/device-key");
  ASSERT_TRUE(pem.has_value());
  EXPECT_EQ(*pem, *EncodeKeyPEM(*made));
  EXPECT_THAT(*pem, ::testing::StartsWith("-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEI"));
  EXPECT_THAT(*pem, ::testing::EndsWith("\n-----END PRIVATE KEY-----\n"));

  base::Result<PrivateKey> again = LoadOrCreateKey(folder);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *made);
  // Nothing but the key and the creation lock is left behind.
  auto entries = DefaultFileSystem().ReadDir(folder);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, ".device-key.lock");
  EXPECT_EQ((*entries)[1].name, "device-key");
}

TEST(InstallationKeyTest, TextAroundTheBlockIsAllowed) {
  TempFolder tmp;
  base::Result<PrivateKey> key = PrivateKey::Generate();
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(DefaultFileSystem().WriteFile(tmp / "device-key", "made by hand\n" + *EncodeKeyPEM(*key) + "trailer\n", 0600));
  base::Result<PrivateKey> loaded = LoadOrCreateKey(tmp.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(*loaded, *key);
}

TEST(InstallationKeyTest, AnotherKindOfFileIsRefusedAndLeftInPlace) {
  base::Result<PrivateKey> key = PrivateKey::Generate();
  ASSERT_TRUE(key.has_value());
  std::string ed_pem = *EncodeKeyPEM(*key);
  std::string other_type = ed_pem;
  other_type.replace(other_type.find("PRIVATE KEY"), 11, "OPENSSH KEY");
  other_type.replace(other_type.rfind("PRIVATE KEY"), 11, "OPENSSH KEY");
  const std::pair<std::string, std::string> cases[] = {
      {"rsa", OtherKeyPEM("RSA")},
      {"x25519", OtherKeyPEM("X25519")},
      {"other block type", other_type},
      {"not pem", "hello\n"},
      {"empty", ""},
      {"bad base64", "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n"},
  };
  for (const auto& [name, content] : cases) {
    TempFolder tmp;
    const std::string path = tmp / "device-key";
    ASSERT_TRUE(DefaultFileSystem().WriteFile(path, content, 0600));
    base::Result<PrivateKey> loaded = LoadOrCreateKey(tmp.path());
    ASSERT_FALSE(loaded.has_value()) << name;
    EXPECT_EQ(loaded.error().Text(),
              path + " is not an installation key; move it aside to give this machine a new identity")
        << name;
    EXPECT_EQ(*DefaultFileSystem().ReadFile(path), content) << name;
  }
}

TEST(InstallationKeyTest, ReadAndSaveFailures) {
  TempFolder tmp;
  ASSERT_TRUE(DefaultFileSystem().Mkdir(tmp / "device-key", 0700));
  base::Result<PrivateKey> loaded = LoadOrCreateKey(tmp.path());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_THAT(loaded.error().Text(), ::testing::StartsWith("read the installation key: read "));

  TempFolder other;
  platform::FaultInjectingFileSystem fs(DefaultFileSystem());
  fs.FailOnce(platform::FsOp::kRename, EIO);
  loaded = LoadOrCreateKey(other.path(), fs);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_THAT(loaded.error().Text(), ::testing::StartsWith("save the installation key: rename "));
  EXPECT_THAT(loaded.error().Text(), HasSubstr("input/output error"));
  // The temporary file went with the failure.
  auto entries = DefaultFileSystem().ReadDir(other.path());
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, ".device-key.lock");
}

TEST(InstallationKeyTest, ThreadsMakingTheFirstKeyAgree) {
  TempFolder tmp;
  std::vector<std::string> keys(8);
  {
    base::TaskGroup group;
    for (auto& k : keys) {
      group.Go([&] {
        base::Result<PrivateKey> key = LoadOrCreateKey(tmp.path());
        k = key ? key->Bytes() : "failed: " + key.error().Text();
      });
    }
  }
  for (const std::string& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_EQ(keys[0].size(), 64u);
}

// Run as a child by the test below: waits for its standard input to close,
// then prints the key it got.
TEST(InstallationKeyChild, Run) {
  std::optional<std::string> folder = platform::ProcessEnvironment().Lookup(kChildVar);
  if (!folder) GTEST_SKIP() << "only run as a child of TwoProcessesMakingTheFirstKeyAgree";
  ASSERT_TRUE(platform::ReadToEnd(0).has_value());
  base::Result<PrivateKey> key = LoadOrCreateKey(*folder);
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  std::printf("KEY %s\n", Hex(key->Bytes()).c_str());
  std::fflush(stdout);
}

TEST(InstallationKeyTest, TwoProcessesMakingTheFirstKeyAgree) {
  base::Result<std::string> self = platform::ExecutablePath();
  ASSERT_TRUE(self.has_value());
  for (int round = 0; round < 10; ++round) {
    TempFolder tmp;
    const std::string folder = tmp / "kelvara";
    std::vector<std::unique_ptr<platform::Process>> children;
    for (int i = 0; i < 2; ++i) {
      platform::SpawnOptions options;
      options.path = *self;
      options.argv = {*self, "--gtest_filter=InstallationKeyChild.Run"};
      std::vector<std::string> env = platform::ProcessEnvironment().List();
      env.push_back(std::string(kChildVar) + "=" + folder);
      options.env = env;
      options.in = platform::Stdio::Piped();
      options.out = platform::Stdio::Piped();
      base::Result<std::unique_ptr<platform::Process>> child = platform::Process::Spawn(options);
      ASSERT_TRUE(child.has_value()) << child.error().Text();
      children.push_back(std::move(*child));
    }
    // Let both go at once.
    for (auto& c : children) c->Stdin().Reset();
    std::vector<std::string> keys;
    for (auto& c : children) {
      base::Result<std::string> out = platform::ReadToEnd(c->Stdout().Get());
      ASSERT_TRUE(out.has_value());
      base::Result<platform::ExitStatus> status = c->Wait(base::Context::Background());
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(status->Success()) << *out;
      size_t at = out->find("KEY ");
      ASSERT_NE(at, std::string::npos) << *out;
      keys.push_back(out->substr(at + 4, 128));
    }
    EXPECT_EQ(keys[0], keys[1]) << "round " << round;
    base::Result<PrivateKey> on_disk = LoadOrCreateKey(folder);
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_EQ(Hex(on_disk->Bytes()), keys[0]) << "round " << round;
  }
}

}  // namespace
}  // namespace kelvara::device
