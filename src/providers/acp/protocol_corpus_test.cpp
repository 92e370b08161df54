// Replays the protocol fuzz target's seed corpus and every input the fuzzer
// found (testdata/protocol_corpus/) through the same checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "providers/acp/protocol_fuzz_body.h"

namespace kelvara::acp {
namespace {

TEST(ProtocolCorpusTest, EveryInputPassesTheFuzzChecks) {
  const std::filesystem::path dir = "testdata/protocol_corpus";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "run from the source folder";
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    SCOPED_TRACE(entry.path().string());
    protocol_fuzz::RunOne(ss.str());
    ++n;
  }
  EXPECT_GE(n, 10);
}

}  // namespace
}  // namespace kelvara::acp
