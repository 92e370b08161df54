// Replays the protocol fuzz target's seed corpus and every input the fuzzer
// found (testdata/protocol_corpus/) through the same checks.
#include <gtest/gtest.h>

#include "base/corpus_testing.h"
#include "providers/acp/protocol_fuzz_body.h"

namespace kelvara::acp {
namespace {

TEST(ProtocolCorpusTest, EveryInputPassesTheFuzzChecks) {
  base::ReplayCorpus("testdata/protocol_corpus",
                     [](const std::string& bytes) { protocol_fuzz::RunOne(bytes); });
}

}  // namespace
}  // namespace kelvara::acp
