#include "device/folder.h"

#include <memory>

#include "base/filepath.h"
#include "durablefile/rename.h"
#include "platform/user_dirs.h"

namespace kelvara::device {

base::Result<std::string> Folder(const platform::Environment& env) {
  base::Result<std::string> config = platform::UserConfigDir(env);
  if (!config) {
    return base::Unexpected(
        base::Wrap(config.error(), "this machine has no config folder for its kelvara installation key"));
  }
  return base::filepath::Join({*config, "kelvara"});
}

base::Status WritePrivate(std::string_view folder, std::string_view name, std::string_view data,
                          platform::FileSystem& fs) {
  KV_RETURN_IF_ERROR(fs.MkdirAll(folder, 0700));
  KV_RETURN_IF_ERROR(fs.Chmod(folder, 0700));
  KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                      fs.CreateTemp(folder, "." + std::string(name) + ".", 0600));
  const std::string temp = file->Name();
  auto write = [&]() -> base::Status {
    base::Status written = file->Write(data);
    if (written) written = file->Chmod(0600);
    base::Status closed = file->Close();
    if (!written) return written;
    if (!closed) return closed;
    return durablefile::Rename(fs, temp, base::filepath::Join({folder, name}));
  };
  base::Status st = write();
  if (!st) (void)fs.Remove(temp);
  return st;
}

}  // namespace kelvara::device
