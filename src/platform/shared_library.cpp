/*
 * Opens a library with dlopen(3) and finds its symbols with dlsym(3), passing on the loader's
 * message when opening fails.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace kelvara::platform {

base::Result<SharedLibrary> SharedLibrary::Open(const std::string& name) {
  // RTLD_NOW resolves undefined symbols here, so a missing one fails Open and not a later call.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return base::Unexpected(std::string(why != nullptr ? why : "dlopen failed"));
  }
  return SharedLibrary(handle);
}

void* SharedLibrary::Find(const char* symbol) const { return ::dlsym(handle_, symbol); }

}  // namespace kelvara::platform
