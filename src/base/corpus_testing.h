// Test helper: replays a fuzz target's corpus folder (seeds and every input
// the fuzzer found) through the target's own checks.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kelvara::base {

// Runs `run` on the bytes of every regular file in `dir`, which is relative
// to the source folder, and expects at least `min_inputs` of them.
template <typename Run>
void ReplayCorpus(const std::filesystem::path& dir, Run run, int min_inputs = 10) {
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "run from the source folder";
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    SCOPED_TRACE(entry.path().string());
    run(ss.str());
    ++n;
  }
  EXPECT_GE(n, min_inputs);
}

}  // namespace kelvara::base
