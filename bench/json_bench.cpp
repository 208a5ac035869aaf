// JSON reading cost: the agent's reader (text to declared records) against nlohmann::json::parse
// of the same text (text to its own tree, nothing more), which is the floor we measure against.
//
//   json_bench [--benchmark_filter=...] [--benchmark_format=json]
//
// Cases (the object texts are measured against BM_FloorObject, the list against BM_FloorArray):
// - Object/<members>: one object keyed by ids ({"vm-00000001":{"name":...,"size":...},...}),
//   read into a std::map of records. 20,000 members are about 1 MB; 80,000 show that the cost
//   grows linearly with the number of members.
// - ObjectFewFields/<members>: the same text read into a record that declares three fields,
//   one of which is among the thousands of members (the rest are skipped).
// - ObjectValue/<members>: the same text read into a json::Value (the ordered tree itself).
// - OrderedParse/<members>: nlohmann::ordered_json::parse of the same text, the way the reader
//   built its tree before: each member is inserted by a scan of the members before it, so the
//   cost grows with the square of the members (only the smaller size is run).
// - Array/<records>: a list of job records of about 290 bytes each; 35,000 are about 10 MB,
//   8,750 show linearity.
// The counter bytes_per_second is the text's size over the time of one read.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.h"

namespace {

struct Item {
  std::string Name;
  std::int64_t Size = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &Item::Name), json::Field("size", &Item::Size));
  }
};

struct FewFields {
  std::string Total;
  std::optional<Item> Middle;
  std::string Cursor;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("total", &FewFields::Total),
                           json::Field("VM-00010000", &FewFields::Middle),
                           json::Field("cursor", &FewFields::Cursor));
  }
};

struct Asset {
  std::string Name;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("name", &Asset::Name)); }
};

struct Job {
  std::string Id;
  std::string PolicyName;
  std::string Status;
  std::int64_t StartTime = 0;
  std::int64_t EndTime = 0;
  std::uint64_t BytesTransferred = 0;
  std::string Type;
  std::string Level;
  std::vector<Asset> Assets;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("id", &Job::Id), json::Field("policyName", &Job::PolicyName),
        json::Field("status", &Job::Status), json::Field("startTime", &Job::StartTime),
        json::Field("endTime", &Job::EndTime),
        json::Field("bytesTransferred", &Job::BytesTransferred), json::Field("type", &Job::Type),
        json::Field("level", &Job::Level), json::Field("assets", &Job::Assets));
  }
};

std::string IdOf(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "vm-%08d", i);
  return buf;
}

// {"vm-00000000":{"name":"machine 0","size":4096},...}: about 50 bytes a member.
std::string ObjectText(int members) {
  std::string out = "{";
  for (int i = 0; i < members; ++i) {
    if (i > 0) out += ',';
    out += '"' + IdOf(i) + R"(":{"name":"machine )" + std::to_string(i) + R"(","size":)" +
           std::to_string(4096 + i) + "}";
  }
  return out + "}";
}

// A list of job records as a product's answer holds them, with keys the records do not
// declare; about 290 bytes a record.
std::string ArrayText(int records) {
  std::string out = "[";
  for (int i = 0; i < records; ++i) {
    if (i > 0) out += ',';
    out += R"({"id":")" + std::to_string(1000000 + i) + R"(","policyName":"Nightly policy )" +
           std::to_string(i % 97) + R"(","status":")" + (i % 11 == 0 ? "Failed" : "Succeeded") +
           R"(","startTime":)" + std::to_string(1700000000 + i * 60) + R"(,"endTime":)" +
           std::to_string(1700000000 + i * 60 + 45) + R"(,"bytesTransferred":)" +
           std::to_string(1048576ULL * static_cast<unsigned long long>(i)) +
           R"(,"Type":"backup","level":"incremental","retries":0,"comment":null,)"
           R"("assets":[{"name":"db-)" +
           std::to_string(i % 13) + R"(.example.internal"}],"links":{"self":"/jobs/)" +
           std::to_string(1000000 + i) + R"("}})";
  }
  return out + "]";
}

template <class T>
void ReadInto(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = json::Unmarshal<T>(text);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
}

void Floor(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
}

void BM_Object(benchmark::State& state) {
  ReadInto<std::map<std::string, Item>>(state, ObjectText(static_cast<int>(state.range(0))));
}
void BM_FloorObject(benchmark::State& state) {
  Floor(state, ObjectText(static_cast<int>(state.range(0))));
}
void BM_ObjectFewFields(benchmark::State& state) {
  ReadInto<FewFields>(state, ObjectText(static_cast<int>(state.range(0))));
}
void BM_ObjectValue(benchmark::State& state) {
  ReadInto<json::Value>(state, ObjectText(static_cast<int>(state.range(0))));
}
void BM_OrderedParse(benchmark::State& state) {
  const std::string text = ObjectText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto j = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
void BM_Array(benchmark::State& state) {
  ReadInto<std::vector<Job>>(state, ArrayText(static_cast<int>(state.range(0))));
}
void BM_FloorArray(benchmark::State& state) {
  Floor(state, ArrayText(static_cast<int>(state.range(0))));
}

BENCHMARK(BM_Object)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectFewFields)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectValue)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorObject)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderedParse)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Array)->Arg(8750)->Arg(35000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorArray)->Arg(8750)->Arg(35000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
