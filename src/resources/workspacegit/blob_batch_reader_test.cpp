/*
 * Feeds the parser hand-written batch output and checks the blobs it keeps and the error it ends
 * with. Both tests vary where the output is cut into chunks, since that must not change the
 * result.
 */
#include "resources/workspacegit/blob_batch_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvara::workspacegit {
namespace {

const std::string kA(40, 'a');
const std::string kB(40, 'b');
const std::string kC(40, 'c');

// Feeds `output` in chunks of `step` bytes.
BlobBatchReader Feed(const std::string& output, std::size_t step, int64_t keep, int64_t prefix) {
  BlobBatchReader reader(keep, prefix);
  // substr shortens the last chunk to what is left; step must be above 0, or the loop would not
  // advance.
  for (std::size_t i = 0; i < output.size(); i += step) reader.Write(std::string_view(output).substr(i, step));
  return reader;
}

TEST(BlobBatchReaderTest, ParsesBlobsInChunksOfAnySize) {
  const std::string output = kA + " blob 5\nhello\n" + kB + " missing\n" + kC + " blob 0\n\n" +
                             std::string(40, 'd') + " blob 10\n0123456789\n";
  // The steps run from single bytes to the whole output at once, so cuts fall inside headers and
  // contents and before closing newlines.
  for (std::size_t step = 1; step <= output.size(); ++step) {
    // With these limits the 5-byte blob is kept whole, and the 10-byte one is cut to its first 3
    // bytes, "012".
    BlobBatchReader reader = Feed(output, step, /*keep=*/5, /*prefix=*/3);
    ASSERT_TRUE(reader.Finish()) << step;
    auto& blobs = reader.Blobs();
    ASSERT_EQ(blobs.size(), 3u) << step;
    EXPECT_EQ(blobs[kA].text, "hello");
    EXPECT_TRUE(blobs[kA].Whole());
    EXPECT_EQ(blobs[kC].text, "");
    EXPECT_EQ(blobs[kC].size, 0);
    EXPECT_TRUE(blobs[kC].Whole());
    const Blob& big = blobs[std::string(40, 'd')];
    EXPECT_EQ(big.text, "012");
    EXPECT_EQ(big.size, 10);
    EXPECT_FALSE(big.Whole());
    // Uses contains because [] would insert an empty blob for the missing object.
    EXPECT_FALSE(blobs.contains(kB));
  }
}

TEST(BlobBatchReaderTest, ReportsBrokenOutput) {
  struct Case {
    std::string output;
    std::string error;
  };
  const Case cases[] = {
      {kA + " blob 5\nhel", "output ended inside an object"},
      {kA + " blob 5\nhello", "output ended inside an object"},
      {kA + " bl", "output ended inside an object"},
      {kA + " blob 2\nhiX", "answered " + kA + " without its closing newline"},
      {kA + " blob -1\n", "answered \"" + kA + " blob -1\" with no size"},
      {kA + " blob x\n", "answered \"" + kA + " blob x\" with no size"},
      {kA + " tree 3\n", "answered \"" + kA + " tree 3\" where a blob was asked for"},
      {kA + " ambiguous\n", "answered \"" + kA + " ambiguous\" where a blob was asked for"},
      // The first error stays; what follows is ignored.
      {kA + " tree 3\n" + kB + " blob 1\nx\n", "answered \"" + kA + " tree 3\" where a blob was asked for"},
  };
  for (const Case& c : cases) {
    // Byte by byte and in one piece must give the same error, also when more output follows it.
    for (std::size_t step : {std::size_t{1}, c.output.size()}) {
      BlobBatchReader reader = Feed(c.output, step, 100, 10);
      auto done = reader.Finish();
      ASSERT_FALSE(done.has_value()) << c.output;
      EXPECT_EQ(done.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace kelvara::workspacegit
