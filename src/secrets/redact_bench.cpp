#include <string>

#include <benchmark/benchmark.h>

#include "secrets/diagnostic_excerpt.h"
#include "secrets/redact.h"

namespace kelvara::secrets {
namespace {

std::string Repeat(std::string_view unit, std::size_t size) {
  std::string s;
  while (s.size() < size) s += unit;
  return s;
}

void Run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(RedactOperational(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// An agent's standard error: ordinary lines with an occasional secret.
void BM_RedactPlainText(benchmark::State& state) {
  Run(state, Repeat("2024-01-01 INFO fetching https://api.example.com/v1/models "
                    "(attempt 1) status=200 OPENAI_API_KEY=sk-abc123 done\n",
                    1 << 20));
}
BENCHMARK(BM_RedactPlainText);

// A JSON-RPC message, redacted structurally.
void BM_RedactJSONMessage(benchmark::State& state) {
  std::string text = R"({"jsonrpc":"2.0","id":1,"method":"session/update","params":{"items":[)";
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) text += ',';
    text += R"({"kind":"text","text":"line )" + std::to_string(i) +
            R"( of output with {braces} and [brackets]","token":"t"})";
  }
  text += "]}}";
  Run(state, text);
}
BENCHMARK(BM_RedactJSONMessage);

// Text with JSON embedded in log lines.
void BM_RedactEmbeddedJSON(benchmark::State& state) {
  Run(state, Repeat(R"(request failed: {"error":{"message":"bad","api_key":"k"}} retry [1, 2]
)", 1 << 20));
}
BENCHMARK(BM_RedactEmbeddedJSON);

// Unclosed brackets: every one starts a failing JSON read.
void BM_RedactUnclosedBrackets(benchmark::State& state) {
  Run(state, Repeat("[", static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_RedactUnclosedBrackets)->Arg(1 << 14)->Arg(1 << 18);

void BM_SafeDiagnosticExcerpt(benchmark::State& state) {
  const std::string text = Repeat(
      "Error: connect ECONNREFUSED 127.0.0.1:443 while fetching token refresh failed\n", 1 << 16);
  for (auto _ : state) benchmark::DoNotOptimize(SafeDiagnosticExcerpt(text, false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SafeDiagnosticExcerpt);

}  // namespace
}  // namespace kelvara::secrets
