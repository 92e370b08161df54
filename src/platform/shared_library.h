// Libraries opened at their first use rather than linked: a library that
// brings others with it costs memory from the start of a process that may
// never need it.
#pragma once

#include <string>

#include "base/error.h"

namespace kelvara::platform {

class SharedLibrary {
 public:
  // Opens `name` ("libarchive.so.13") for the life of the process; fails
  // with the loader's reason.
  static base::Result<SharedLibrary> Open(const std::string& name);

  // The address of `symbol`, or nullptr when the library lacks it.
  void* Find(const char* symbol) const;

  // The symbol as a function pointer of type F; false when it is missing.
  template <typename F>
  bool Bind(const char* symbol, F& out) const {
    out = reinterpret_cast<F>(Find(symbol));
    return out != nullptr;
  }

  // Binds a symbol the caller cannot do without; the first one missing is
  // kept for FirstMissing, so a table of them is bound in a row and
  // checked once.
  template <typename F>
  void Need(const char* symbol, F& out) {
    if (!Bind(symbol, out) && first_missing_.empty()) first_missing_ = symbol;
  }
  // Empty while every needed symbol was found.
  const std::string& FirstMissing() const { return first_missing_; }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
  std::string first_missing_;
};

}  // namespace kelvara::platform
