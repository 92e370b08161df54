// Replays the fuzz target's seed corpus and every input the fuzzer found
// (testdata/json_corpus/) through the same checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json_fuzz_body.h"

namespace kelvara::base {
namespace {

TEST(JsonCorpusTest, EveryInputPassesTheFuzzChecks) {
  const std::filesystem::path dir = "testdata/json_corpus";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "run from the source folder";
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    SCOPED_TRACE(entry.path().string());
    json_fuzz::RunOne(ss.str());
    ++n;
  }
  EXPECT_GE(n, 10);
}

TEST(JsonCorpusTest, DeepInputsDoNotExhaustTheStack) {
  std::string deep = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  json_fuzz::RunOne(deep);
  std::string objects;
  for (std::size_t i = 0; i < kJsonMaxDepth; ++i) objects += R"({"any":)";
  objects += "1";
  objects += std::string(kJsonMaxDepth, '}');
  json_fuzz::RunOne(objects);
}

}  // namespace
}  // namespace kelvara::base
