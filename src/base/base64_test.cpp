/*
 * Checks the encoders and decoders against fixed vectors, exact error offsets and round trips. The
 * decoder cases run through a table of function pointers, so one loop covers successes and
 * failures in several forms.
 */
#include "base/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace kelvara::base {
namespace {

TEST(Base64Test, EncodeRFC4648Vectors) {
  struct Case {
    std::string in;
    std::string std;
    std::string raw;
  };
  // Lengths 0 to 6 reach each remainder after division by three twice or more, and so each padding
  // length.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64StdEncode(c.in), c.std);
    // None of these outputs uses the two characters in which the alphabets differ, so one expected
    // string serves both.
    EXPECT_EQ(Base64URLEncode(c.in), c.std);
    EXPECT_EQ(Base64RawStdEncode(c.in), c.raw);
    EXPECT_EQ(Base64RawURLEncode(c.in), c.raw);
    EXPECT_EQ(Base64StdDecode(c.std).value(), c.in);
    EXPECT_EQ(Base64RawURLDecode(c.raw).value(), c.in);
  }
  // These bits split into 62, 63, 62, 63, exactly the positions where the alphabets differ.
  const std::string bytes = "\xfb\xff\xbf";
  EXPECT_EQ(Base64StdEncode(bytes), "+/+/");
  EXPECT_EQ(Base64URLEncode(bytes), "-_-_");
  EXPECT_EQ(Base64URLDecode("-_-_").value(), bytes);
  // 0xff splits into 63 and 48, the second padded with four zero bits.
  EXPECT_EQ(Base64RawStdEncode("\xff"), "/w");
}

TEST(Base64Test, DecodeErrorsMatchGo) {
  using Decoder = Result<std::string> (*)(std::string_view);
  struct Case {
    Decoder decode;
    std::string in;
    std::string want;  // decoded bytes, or the error text
    bool ok;
  };
  // For input cut short the offset is where the unfinished quantum begins, as with "Zm9vYg" at 4.
  // A missing second "=" gives the input length, 3 for "Zg=", while a wrong character in its place
  // gives the offset of the first "=", 2 for "Zg=x".
  const Case cases[] = {
      // Newlines are ignored anywhere.
      {Base64StdDecode, "Zm9v\r\nYmFy", "foobar", true},
      {Base64StdDecode, "Zm\n9vYg=\n=\n", "foob", true},
      {Base64RawStdDecode, "Zm9v\nYg", "foob", true},
      // Leftover bits need not be zero.
      {Base64StdDecode, "Zh==", "f", true},
      // Padding is required by the padded forms and refused by the raw ones.
      {Base64StdDecode, "Zg", "illegal base64 data at input byte 0", false},
      {Base64StdDecode, "Zm9vYg", "illegal base64 data at input byte 4", false},
      {Base64StdDecode, "Zg=", "illegal base64 data at input byte 3", false},
      {Base64StdDecode, "Zg=x", "illegal base64 data at input byte 2", false},
      {Base64RawStdDecode, "Zg==", "illegal base64 data at input byte 2", false},
      {Base64StdDecode, "=", "illegal base64 data at input byte 0", false},
      {Base64StdDecode, "Z===", "illegal base64 data at input byte 1", false},
      {Base64StdDecode, "Z", "illegal base64 data at input byte 0", false},
      {Base64RawStdDecode, "Z", "illegal base64 data at input byte 0", false},
      {Base64RawStdDecode, "Zm9vY", "illegal base64 data at input byte 4", false},
      // Trailing data after the padding.
      {Base64StdDecode, "Zg==Zg==", "illegal base64 data at input byte 4", false},
      {Base64StdDecode, "Zm8=\nx", "illegal base64 data at input byte 5", false},
      // Characters outside the alphabet.
      {Base64StdDecode, "Zm9v!", "illegal base64 data at input byte 4", false},
      {Base64StdDecode, "Zm 9v", "illegal base64 data at input byte 2", false},
      {Base64StdDecode, "-_-_", "illegal base64 data at input byte 0", false},
      {Base64URLDecode, "+/+/", "illegal base64 data at input byte 0", false},
  };
  for (const Case& c : cases) {
    auto got = c.decode(c.in);
    if (c.ok) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Text(), c.want) << c.in;
    }
  }
  auto err = Base64StdDecode("Zm9v!").error();
  // The offset must be available as a typed detail, not only inside the message.
  ASSERT_NE(As<Base64CorruptInput>(err), nullptr);
  EXPECT_EQ(As<Base64CorruptInput>(err)->offset, 4);
}

TEST(Base64Test, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 0, 37, 74 and on to 222 leave remainders 0, 1 and 2 in turn, so full and partial final
  // groups are both covered.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::string part = all.substr(0, n);
    EXPECT_EQ(Base64StdDecode(Base64StdEncode(part)).value(), part);
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(part)).value(), part);
    EXPECT_EQ(Base64RawStdDecode(Base64RawStdEncode(part)).value(), part);
    EXPECT_EQ(Base64RawURLDecode(Base64RawURLEncode(part)).value(), part);
  }
}

}  // namespace
}  // namespace kelvara::base
