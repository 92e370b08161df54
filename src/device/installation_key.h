// This machine's installation key: made once, kept in the device folder as
// "device-key" (PKCS#8 in one PEM block of type "PRIVATE KEY"), never
// overwritten.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "device/private_key.h"
#include "platform/file_system.h"

namespace kelvara::device {

// The key in "device-key" of `folder`; when there is none, a new key is made
// and saved with WritePrivate first. Two processes (or threads) making the
// first key at the same moment agree on one: creation is serialised by an
// exclusive lock on ".device-key.lock" in the folder, under which the file
// is looked for again, so the later one reads the key the earlier one
// saved.
//
// Errors: "read the installation key: %w", "make an installation key: %w",
// "encode the installation key: %w", "save the installation key: %w", and
// "<path> is not an installation key; move it aside to give this machine a
// new identity" when the file's first PEM block is not a PKCS#8 ed25519
// "PRIVATE KEY" (the file is left as it is).
base::Result<PrivateKey> LoadOrCreateKey(std::string_view folder,
                                         platform::FileSystem& fs = platform::DefaultFileSystem());

// Go's pem.EncodeToMemory of the key's PKCS#8 form as a "PRIVATE KEY" block.
base::Result<std::string> EncodeKeyPEM(const PrivateKey& key);

// The key of the first PEM block of `pem`; fails (with an OpenSSL or format
// text) unless that block is a "PRIVATE KEY" holding PKCS#8 ed25519.
base::Result<PrivateKey> DecodeKeyPEM(std::string_view pem);

}  // namespace kelvara::device
