// The redactor's cost: what every log line, printed line and quote pays, with the secrets of a
// busy run (a few dozen passwords and tokens, each in all its forms).
//
//   redact_bench [--benchmark_filter=...] [--benchmark_format=json]
//
// Cases (the argument is the number of secrets):
// - LogLine/<secrets>: a log line of about 160 bytes that holds no secret.
// - Quote/<secrets>: a 4 KiB product answer (JSON with escaped slashes, \u escapes and percent
//   escapes) that holds two secrets, redacted whole.
// - CutQuote/<secrets>: a 1 MiB answer quoted the way errors quote it (its first 4 KiB).
// - Quote/0 and LogLine/0 are the floor: no secret known.
// The counter bytes_per_second is the text's size over the time of one call.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/utils/redact.h"
#include "base/error/error.h"

namespace {

// `count` secrets: passwords with the characters that escapes differ on, and long tokens.
void AddSecrets(int count) {
  utils::ForgetSecrets();
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    if (i % 2 == 0) {
      utils::AddSecret("pa/ss+wo=rd&<" + n + "\xC3\xA9");
    } else {
      utils::AddSecret("eyJhbGciOiJSUzI1NiJ9.c3RhbmQtaW4tdG9rZW4" + n + ".c2lnbmF0dXJl");
    }
  }
  if (count > 0) utils::AddBasicSecret("backup-admin", "pa/ss+wo=rd&<0\xC3\xA9");
}

std::string Answer(size_t size) {
  std::string text = R"({"error":"invalid request","echo":"POST \/api\/2\/idp\/token HTTP\/1.1\n)"
                     R"(Authorization: Basic YmFja3VwLWFkbWluOnBhL3NzK3dvPXJkJjwww6k=\n\n)"
                     R"(grant_type=client_credentials&password=pa%2fss%2bwo%3drd%26%3c0%c3%a9"})";
  const std::string item =
      R"({"id":"4f6c2a10-9b1e-4d0a-8c51-0e1f2a3b4c5d","name":"vm-0042 \u003cprod\u003e",)"
      R"("path":"\/vol\/data\/vm-0042","size":1073741824},)";
  while (text.size() < size) text += item;
  text.resize(size);
  return text;
}

void BM_LogLine(benchmark::State& state) {
  AddSecrets(static_cast<int>(state.range(0)));
  const std::string line =
      "Job 5104 of policy \"Daily VMs\" ended with status 2: 3 of 42 virtual machines were not "
      "backed up (see the job's log for the list); next run at 2024-05-02 22:00:00";
  for (auto _ : state) benchmark::DoNotOptimize(utils::Redact(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
  utils::ForgetSecrets();
}
BENCHMARK(BM_LogLine)->Arg(0)->Arg(12)->Arg(48);

void BM_Quote(benchmark::State& state) {
  AddSecrets(static_cast<int>(state.range(0)));
  const std::string text = Answer(utils::kQuoteLimit);
  for (auto _ : state) benchmark::DoNotOptimize(utils::Redact(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  utils::ForgetSecrets();
}
BENCHMARK(BM_Quote)->Arg(0)->Arg(12)->Arg(48);

void BM_CutQuote(benchmark::State& state) {
  AddSecrets(static_cast<int>(state.range(0)));
  const std::string text = Answer(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(utils::CutQuote(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * utils::kQuoteLimit));
  utils::ForgetSecrets();
}
BENCHMARK(BM_CutQuote)->Arg(12)->Arg(48);

}  // namespace

BENCHMARK_MAIN();
