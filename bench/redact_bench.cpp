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
// - PerKiB/<case>: 1 MiB texts, with the time per KiB of text (counter "time_per_KiB"):
//   0 "random": 48 random secrets against an ordinary answer that holds none of them;
//   1 "repeated": one 64 KiB secret of one repeated letter against 1 MiB of that letter;
//   2 "escaped": the same secret against the letter written as "\u0061" escapes;
//   3 "ab": "ab" repeated to 64 KiB against "ab" repeated to 1 MiB.
//   The adversarial cases should cost at most a few times what the random one does per byte.
// - Memory/<case>: what registering one 64 KiB secret costs the redactor, per byte of the
//   secret (counter "heap_per_secret_byte"): 0 random bytes, 1 one repeated letter.
// The counter bytes_per_second is the text's size over the time of one call.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <random>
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

std::string RandomText(std::mt19937& rng, size_t size, std::string_view alphabet) {
  std::string out(size, '\0');
  for (char& c : out) c = alphabet[rng() % alphabet.size()];
  return out;
}

void BM_PerKiB(benchmark::State& state) {
  utils::ForgetSecrets();
  const size_t kText = size_t{1} << 20;
  const size_t kSecret = size_t{64} << 10;
  std::mt19937 rng(7);
  std::string text;
  switch (state.range(0)) {
    case 0:
      for (int i = 0; i < 48; ++i) {
        utils::AddSecret(RandomText(rng, 24 + i % 16,
                                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                                    "+/=&<%"));
      }
      text = Answer(kText);
      state.SetLabel("random");
      break;
    case 1:
      utils::AddSecret(std::string(kSecret, 'a'));
      text.assign(kText, 'a');
      state.SetLabel("repeated");
      break;
    case 2:
      utils::AddSecret(std::string(kSecret, 'a'));
      while (text.size() < kText) text += "\\u0061";
      state.SetLabel("escaped");
      break;
    default:
      for (size_t i = 0; i < kSecret / 2; ++i) text += "ab";
      utils::AddSecret(text);
      while (text.size() < kText) text += text.substr(0, kText - text.size());
      state.SetLabel("ab");
      break;
  }
  size_t steps = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(utils::Redact(text));
    steps = utils::LastSearchSteps();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["time_per_KiB"] =
      benchmark::Counter(static_cast<double>(text.size()) / 1024.0,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["steps_per_byte"] = static_cast<double>(steps) / static_cast<double>(text.size());
  utils::ForgetSecrets();
}
BENCHMARK(BM_PerKiB)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_Memory(benchmark::State& state) {
  const size_t kSecret = size_t{64} << 10;
  std::mt19937 rng(11);
  std::string secret(kSecret, 'a');
  if (state.range(0) == 0) {
    for (char& c : secret) c = static_cast<char>(rng());
  }
  double per_byte = 0;
  for (auto _ : state) {
    utils::ForgetSecrets();
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    utils::AddSecret(secret);
    const size_t after = mallinfo2().uordblks + mallinfo2().hblkhd;
    per_byte = (static_cast<double>(after) - static_cast<double>(before)) /
               static_cast<double>(secret.size());
  }
  state.SetLabel(state.range(0) == 0 ? "random bytes" : "repeated letter");
  state.counters["heap_per_secret_byte"] = per_byte;
  utils::ForgetSecrets();
}
BENCHMARK(BM_Memory)->DenseRange(0, 1)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
