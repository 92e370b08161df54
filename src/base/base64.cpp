/*
 * Encodes and decodes base64 through one shared encoder and one shared decoder, each driven by a
 * constant table that holds the alphabet, its reverse map and the padding rule. The public
 * functions only pick one of the four tables. Encoding takes three bytes at a time and then the
 * remainder, while decoding repeats a step of up to four characters that advances a shared
 * position and appends to a shared output. The first error ends decoding and the partial output is
 * dropped.
 */
#include "base/base64.h"

#include <array>
#include <optional>

namespace kelvara::base {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Alphabet positions run from 0 to 63, so this value cannot clash with a real one.
constexpr uint8_t kInvalid = 0xFF;

struct Encoding {
  std::string_view alphabet;
  bool padded;
  std::array<uint8_t, 256> decode_map;
};

// Runs at compile time for the constants below. "=" and newlines stay kInvalid in the map, which
// sends them to the special handling in DecodeQuantum.
constexpr Encoding MakeEncoding(std::string_view alphabet, bool padded) {
  Encoding e{alphabet, padded, {}};
  for (auto& v : e.decode_map) v = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    e.decode_map[static_cast<unsigned char>(alphabet[i])] =
        static_cast<uint8_t>(i);
  }
  return e;
}

constexpr Encoding kStd = MakeEncoding(kStdAlphabet, true);
constexpr Encoding kURL = MakeEncoding(kURLAlphabet, true);
constexpr Encoding kRawStd = MakeEncoding(kStdAlphabet, false);
constexpr Encoding kRawURL = MakeEncoding(kURLAlphabet, false);

std::string Encode(const Encoding& enc, std::string_view data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, exact for the padded
  // forms and enough for the raw ones.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) {
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the
    // neighbouring bits.
    return static_cast<uint32_t>(static_cast<unsigned char>(data[k]));
  };
  for (; i + 3 <= data.size(); i += 3) {
    // "foo" is 0x666F6F, which splits into 25, 38, 61 and 47, giving "Zm9v".
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(enc.alphabet[v >> 18 & 0x3F]);
    out.push_back(enc.alphabet[v >> 12 & 0x3F]);
    out.push_back(enc.alphabet[v >> 6 & 0x3F]);
    out.push_back(enc.alphabet[v & 0x3F]);
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  // One or two bytes are left, and the missing ones count as zero bits: "f" gives 25 and 32, so
  // "Zg", then "==" if padded.
  uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out.push_back(enc.alphabet[v >> 18 & 0x3F]);
  out.push_back(enc.alphabet[v >> 12 & 0x3F]);
  if (rest == 2) {
    out.push_back(enc.alphabet[v >> 6 & 0x3F]);
    if (enc.padded) out.push_back('=');
  } else if (enc.padded) {
    out += "==";
  }
  return out;
}

Error CorruptInput(std::size_t offset) {
  return Error::WithDetail(
      "illegal base64 data at input byte " + std::to_string(offset),
      Base64CorruptInput{static_cast<int64_t>(offset)});
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

// Decodes one quantum of up to four characters starting at src[si] (Go's
// decodeQuantum), appending its bytes to out.
Status DecodeQuantum(const Encoding& enc, std::string_view src,
                     std::size_t& si, std::string& out) {
  uint8_t dbuf[4] = {0, 0, 0, 0};
  std::size_t dlen = 4;
  std::optional<Error> trailing;
  for (std::size_t j = 0; j < 4; ++j) {
    if (si == src.size()) {
      // Input that ends before any character of a new quantum, perhaps after newlines, is a normal
      // end.
      if (j == 0) return Ok();
      // A lone character carries six bits, too few for a byte, so even the raw forms refuse it.
      // For "Zm9vYg" in a padded form si is 6 and j is 2, so offset 4 is reported.
      if (j == 1 || enc.padded) return Unexpected(CorruptInput(si - j));
      dlen = j;
      break;
    }
    const char in = src[si++];
    const uint8_t out_bits = enc.decode_map[static_cast<unsigned char>(in)];
    if (out_bits != kInvalid) {
      dbuf[j] = out_bits;
      continue;
    }
    if (IsNewline(in)) {
      // Cancels the loop's increment so that a newline takes no slot. At j = 0 the unsigned value
      // wraps and the increment brings it back to 0.
      --j;
      continue;
    }
    if (!enc.padded || in != '=') return Unexpected(CorruptInput(si - 1));
    // Padding: the quantum ends here.
    if (j < 2) return Unexpected(CorruptInput(si - 1));
    if (j == 2) {
      // "==" is needed; the first "=" is consumed.
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si == src.size()) return Unexpected(CorruptInput(src.size()));
      if (src[si] != '=') return Unexpected(CorruptInput(si - 1));
      ++si;
    }
    while (si < src.size() && IsNewline(src[si])) ++si;
    // The error is held back until this quantum's bytes are appended. In "Zm8=\nx" the newline is
    // skipped, so the offset is 5.
    if (si < src.size()) trailing = CorruptInput(si);
    dlen = j;
    break;
  }
  const uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 |
                       uint32_t{dbuf[2]} << 6 | uint32_t{dbuf[3]};
  const char bytes[3] = {static_cast<char>(val >> 16),
                         static_cast<char>(val >> 8), static_cast<char>(val)};
  // dlen is 2, 3 or 4 here, giving 1, 2 or 3 bytes. Spare low bits are dropped, so "Zh==" decodes
  // to "f" just as "Zg==" does.
  out.append(bytes, dlen - 1);
  if (trailing) return Unexpected(*trailing);
  return Ok();
}

Result<std::string> Decode(const Encoding& enc, std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  std::size_t si = 0;
  // Each successful call moves si forward, and after padding it stands at the end, so the loop
  // finishes.
  while (si < src.size()) {
    KV_RETURN_IF_ERROR(DecodeQuantum(enc, src, si, out));
  }
  return out;
}

}  // namespace

std::string Base64StdEncode(std::string_view data) { return Encode(kStd, data); }
Result<std::string> Base64StdDecode(std::string_view text) {
  return Decode(kStd, text);
}

std::string Base64URLEncode(std::string_view data) { return Encode(kURL, data); }
Result<std::string> Base64URLDecode(std::string_view text) {
  return Decode(kURL, text);
}

std::string Base64RawStdEncode(std::string_view data) {
  return Encode(kRawStd, data);
}
Result<std::string> Base64RawStdDecode(std::string_view text) {
  return Decode(kRawStd, text);
}

std::string Base64RawURLEncode(std::string_view data) {
  return Encode(kRawURL, data);
}
Result<std::string> Base64RawURLDecode(std::string_view text) {
  return Decode(kRawURL, text);
}

}  // namespace kelvara::base
