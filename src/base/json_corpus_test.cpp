// Replays the fuzz target's seed corpus and every input the fuzzer found
// (testdata/json_corpus/) through the same checks.
#include <gtest/gtest.h>

#include "base/corpus_testing.h"
#include "base/json_fuzz_body.h"

namespace kelvara::base {
namespace {

TEST(JsonCorpusTest, EveryInputPassesTheFuzzChecks) {
  base::ReplayCorpus("testdata/json_corpus",
                     [](const std::string& bytes) { json_fuzz::RunOne(bytes); });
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
