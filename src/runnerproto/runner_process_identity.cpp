/*
 * Accepts a text as a process identity only if it has the right length, decodes to 32 bytes and
 * encodes back to itself.
 */
#include "runnerproto/runner_process_identity.h"

#include <string>

#include "base/base64.h"

namespace kelvara::runnerproto {

namespace {

constexpr std::size_t kInstanceIDBytes = 32;
constexpr std::size_t kInstanceIDLength = 43;  // ceil(32 * 8 / 6)

}  // namespace

bool IsRunnerProcessInstanceID(std::string_view text) {
  if (text.size() != kInstanceIDLength || text.find('=') != std::string_view::npos) return false;
  auto decoded = base::Base64RawURLDecode(text);
  if (!decoded.has_value() || decoded->size() != kInstanceIDBytes) return false;
  // 43 characters carry 258 bits for 256 bits of data, so the last two bits must be zero.
  return base::Base64RawURLEncode(*decoded) == text;
}

}  // namespace kelvara::runnerproto
