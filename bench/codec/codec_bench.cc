// Reading a cloud answer of 2000 records straight into typed records, against the baseline of
// parsing the same text into a generic JSON tree (which still leaves the records to extract).
#include <benchmark/benchmark.h>

#include <string>

#include "core/codec/api_response.h"
#include "core/codec/test_records.h"

namespace {

using tarnbeck::codec::ApiResponse;
using tarnbeck::codec::testing::Settings;
using tarnbeck::codec::testing::ShareWithEndpoint;

// Builds the answer by hand, with the index in each record so that no two are equal. The comma
// goes before every record but the first, because JSON allows none after the last.
std::string share_list_body() {
  std::string s = R"({"success":true,"data":[)";
  for (int i = 0; i < 2000; ++i) {
    if (i) s += ',';
    // The parenthesis before a closing quote ends the raw literal and is not part of the text, so
    // record 5 has the path "/home/user/Documents/project 5".
    s += R"({"endpoint":{"id":"ep-)" + std::to_string(i) + R"(","name":"laptop"},"id":"share-)" +
         std::to_string(i) + R"(","path":"/home/user/Documents/project )" + std::to_string(i) +
         R"(","method":"r2","label":"work","createdAt":"2026-01-01T00:00:00Z","extra":[1,2,3]})";
  }
  s += "]}";
  return s;
}

std::string settings_list() {
  std::string s = "[";
  for (int i = 0; i < 2000; ++i) {
    if (i) s += ',';
    s += R"({"enabled":false,"note":"note \u00e9 )" + std::to_string(i) +
         R"(","chunkSize":1048576,"methods":["p2p","r2"],"limits":{"up":100,"down":-1},)"
         R"("archive":{"etag":"\"abc\"","storedSize":123456789},"ratio":0.25})";
  }
  return s + "]";
}

void BM_ReadShareListRecords(benchmark::State& state) {
  const std::string body = share_list_body();
  for (auto _ : state) {
    auto r = tarnbeck::codec::read<ApiResponse<std::vector<ShareWithEndpoint>>>(body);
    // Keeps the compiler from dropping work whose result nobody reads.
    benchmark::DoNotOptimize(r);
  }
  // Turns the time into bytes of JSON per second, which makes the typed read and its baseline
  // directly comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadShareListRecords);

void BM_BaselineParseShareListTree(benchmark::State& state) {
  const std::string body = share_list_body();
  for (auto _ : state) {
    // No callback, and no exceptions: invalid text would give a discarded value instead of a
    // throw. The tree is also destroyed within the pass, so its release is part of the time.
    auto v = nlohmann::json::parse(body, nullptr, false);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BaselineParseShareListTree);

void BM_ReadSettingsRecords(benchmark::State& state) {
  const std::string body = settings_list();
  for (auto _ : state) {
    auto r = tarnbeck::codec::read<std::vector<Settings>>(body);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadSettingsRecords);

void BM_BaselineParseSettingsTree(benchmark::State& state) {
  const std::string body = settings_list();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(body, nullptr, false);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BaselineParseSettingsTree);

void BM_WriteSettingsRecords(benchmark::State& state) {
  // Read once before the loop, so only the writing is timed. No byte count is set, so this
  // benchmark and its baseline are compared by time per pass.
  auto records = tarnbeck::codec::read<std::vector<Settings>>(settings_list());
  for (auto _ : state) {
    std::string s = tarnbeck::codec::write(*records);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_WriteSettingsRecords);

void BM_BaselineDumpSettingsTree(benchmark::State& state) {
  // The parse stays outside the loop here too; dump() without arguments writes compact text with
  // no indentation.
  auto v = nlohmann::json::parse(settings_list(), nullptr, false);
  for (auto _ : state) {
    std::string s = v.dump();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_BaselineDumpSettingsTree);

}  // namespace

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
