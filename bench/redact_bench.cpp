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
// - Register: 1,000 distinct random values of 1,200 bytes registered one after another (as
//   tokens of one run are), each timed: "first_us" the first value, "thousandth_us" the 1,000th,
//   "first_window_us" and "last_window_us" the mean of values 1-25 and 976-1,000, "worst_us" the
//   slowest single registration (value "worst_at"), "mean_us" all of them. Then a log line over
//   the run's secrets, one of them in it: "log_line_us" (the mean of 100), and its
//   steps a byte "log_line_steps_per_byte".
// - RegisterLarge/<values>: that many distinct random values of 60,000 bytes registered one after
//   another, once: "total_s" all of them, "last_s" the last one (it merges every group). 256
//   values should cost about twice what 128 do.
// - RegisterKnown: registering a Basic pair (and a token) known already, among 1,000 values:
//   the time of one call.
// The counter bytes_per_second is the text's size over the time of one call.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>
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

std::vector<std::string> RandomValues(size_t count, size_t size) {
  std::mt19937 rng(13);
  std::vector<std::string> values;
  for (size_t i = 0; i < count; ++i) {
    values.push_back(RandomText(rng, size,
                                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."));
  }
  return values;
}

void BM_Register(benchmark::State& state) {
  const std::vector<std::string> values = RandomValues(1000, 1200);
  std::vector<double> us(values.size());
  double line_us = 0;
  double line_steps = 0;
  for (auto _ : state) {
    utils::ForgetSecrets();
    for (size_t i = 0; i < values.size(); ++i) {
      const auto start = std::chrono::steady_clock::now();
      utils::AddSecret(values[i]);
      us[i] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                  .count();
    }
    const std::string line = "token " + values[500] + " refused by the product";
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(utils::Redact(line));
    line_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                  .count() / 100;
    line_steps = static_cast<double>(utils::LastSearchSteps()) / static_cast<double>(line.size());
  }
  auto mean = [&](size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += us[i];
    return sum / static_cast<double>(to - from);
  };
  const auto worst = std::max_element(us.begin(), us.end());
  state.counters["first_us"] = us.front();
  state.counters["thousandth_us"] = us.back();
  state.counters["first_window_us"] = mean(0, 25);
  state.counters["last_window_us"] = mean(975, 1000);
  state.counters["worst_us"] = *worst;
  state.counters["worst_at"] = static_cast<double>(worst - us.begin() + 1);
  state.counters["mean_us"] = mean(0, us.size());
  state.counters["log_line_us"] = line_us;
  state.counters["log_line_steps_per_byte"] = line_steps;
  utils::ForgetSecrets();
}
BENCHMARK(BM_Register)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RegisterLarge(benchmark::State& state) {
  const std::vector<std::string> values = RandomValues(static_cast<size_t>(state.range(0)), 60000);
  double total_s = 0;
  double last_s = 0;
  for (auto _ : state) {
    utils::ForgetSecrets();
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < values.size(); ++i) {
      const auto one = std::chrono::steady_clock::now();
      utils::AddSecret(values[i]);
      last_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - one).count();
    }
    total_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["total_s"] = total_s;
  state.counters["last_s"] = last_s;
  utils::ForgetSecrets();
}
BENCHMARK(BM_RegisterLarge)->Arg(128)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RegisterKnown(benchmark::State& state) {
  utils::ForgetSecrets();
  const std::vector<std::string> values = RandomValues(1000, 1200);
  for (const auto& v : values) utils::AddSecret(v);
  utils::AddBasicSecret("backup-admin", "pa/ss+wo=rd&<0\xC3\xA9");
  for (auto _ : state) {
    utils::AddBasicSecret("backup-admin", "pa/ss+wo=rd&<0\xC3\xA9");
    utils::AddSecret(values[999]);
  }
  utils::ForgetSecrets();
}
BENCHMARK(BM_RegisterKnown);

}  // namespace

BENCHMARK_MAIN();
