// libFuzzer target for the JSON reader, binder and writer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelvara::base::json_fuzz::RunOne(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
