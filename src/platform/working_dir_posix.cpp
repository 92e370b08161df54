#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/environment.h"
#include "platform/working_dir.h"

namespace kelvara::platform {

base::Result<std::string> Getwd() {
  struct stat dot;
  if (::stat(".", &dot) != 0) return base::Unexpected(base::Wrap(base::ErrnoError(errno), "getwd"));
  // Like Go, prefer $PWD's spelling (it keeps the links the user went
  // through) when it is absolute and is the same folder.
  const std::string pwd = ProcessEnvironment().Get("PWD");
  if (!pwd.empty() && pwd[0] == '/') {
    struct stat st;
    if (::stat(pwd.c_str(), &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) {
      return pwd;
    }
  }
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return base::Unexpected(base::Wrap(base::ErrnoError(errno), "getwd"));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace kelvara::platform
