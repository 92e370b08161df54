// libFuzzer target for line reading, message classification and session
// update parsing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "providers/acp/protocol_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelvara::acp::protocol_fuzz::RunOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
