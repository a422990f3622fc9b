// Micro benchmarks of the JSON answer path: building and writing a list of project-like records,
// escaping long text, and RFC 3339 timestamps in a local zone. Built and run from the repository
// root, without sanitizers, with one command line:
//
//   g++ -std=c++23 -O2 -DNDEBUG -Isrc -isystem /usr/include/postgresql -o micro_json (one line)
//       bench/micro_json.cpp src/pkg/res/res.cpp src/platform/timestamp.cpp
//       src/platform/http/headers.cpp src/platform/http/response.cpp src/platform/http/answer.cpp
//       src/platform/http/server_wire.cpp src/platform/http/sniff.cpp
//       -lbenchmark -lboost_json -lfmt -lpthread
//   ./micro_json --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/res/res.hpp"
#include "platform/timestamp.hpp"

namespace {

using quillon::Timestamp;
namespace res = quillon::res;

struct Tag {
  std::uint64_t ID = 0;
  std::string Title, Icon;
  static constexpr auto Fields() {
    return std::make_tuple(res::F("id", &Tag::ID), res::F("title", &Tag::Title),
                           res::F("icon", &Tag::Icon));
  }
};

// The shape of a project in a list answer: timestamps, a long description, lists.
struct Item {
  std::uint64_t ID = 0;
  Timestamp CreatedAt, UpdatedAt, Date;
  std::string Slug, Description, Title, URL;
  bool IsNDA = false;
  std::vector<std::string> Photos;
  std::vector<Tag> Stack;
  static constexpr auto Fields() {
    return std::make_tuple(res::F("id", &Item::ID), res::F("createdAt", &Item::CreatedAt),
                           res::F("updatedAt", &Item::UpdatedAt), res::F("date", &Item::Date),
                           res::F("slug", &Item::Slug), res::F("description", &Item::Description),
                           res::F("title", &Item::Title), res::F("url", &Item::URL),
                           res::F("isNDA", &Item::IsNDA), res::F("photos", &Item::Photos),
                           res::F("stack", &Item::Stack));
  }
};

// Prose as an editor writes it: mostly plain, with quotes, line breaks, a tag and accents.
std::string prose(std::size_t bytes) {
  const std::string sentence =
      "A portfolio entry with \"quoted\" words, a <b>bold</b> claim & an accent: café.\n";
  std::string out;
  while (out.size() < bytes) out += sentence;
  return out;
}

// One zone with daylight saving for the whole run, set before any benchmark thread starts.
const bool kZoneSet = [] {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return true;
}();

std::vector<Item> items(int n) {
  std::vector<Item> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Item& it = out[static_cast<std::size_t>(i)];
    it.ID = static_cast<std::uint64_t>(i + 1);
    it.CreatedAt = Timestamp::FromUnix(1'700'000'000 + i * 3'601, 123'456'000, true);
    it.UpdatedAt = Timestamp::FromUnix(1'710'000'000 + i * 7'207, 987'000, true);
    it.Date = Timestamp::MidnightUTC(2023, 1 + i % 12, 1 + i % 28);
    it.Slug = "project-" + std::to_string(i);
    it.Description = prose(600);
    it.Title = "Project number " + std::to_string(i);
    it.URL = "https://example.test/projects/" + std::to_string(i);
    it.Photos = {"/uploads/photos/a.webp", "/uploads/photos/b.webp"};
    for (int k = 0; k < 6; ++k)
      it.Stack.push_back({static_cast<std::uint64_t>(k + 1), "Tool " + std::to_string(k),
                          "/uploads/icons/t" + std::to_string(k) + ".svg"});
  }
  return out;
}

// Records to text, tree and all: what res::Json does before the write.
void BM_ListToJsonText(benchmark::State& state) {
  const auto list = items(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = res::Serialize(res::ToJson(list));
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ListToJsonText)->Arg(30);
BENCHMARK(BM_ListToJsonText)->Arg(30)->Threads(8);

// Records to text without a tree: what res::Json does now.
void BM_ListStraightToText(benchmark::State& state) {
  const auto list = items(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text;
    res::AppendJson(text, list);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ListStraightToText)->Arg(30);
BENCHMARK(BM_ListStraightToText)->Arg(30)->Threads(8);

// Only the writer, over a tree built once.
void BM_SerializeTree(benchmark::State& state) {
  const auto tree = res::ToJson(items(static_cast<int>(state.range(0))));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = res::Serialize(tree);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SerializeTree)->Arg(30);

void BM_EscapeLongText(benchmark::State& state) {
  const boost::json::value text(prose(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(res::Serialize(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EscapeLongText)->Arg(64 << 10);

// A different second each call, as the rows of a list have.
void BM_RFC3339(benchmark::State& state) {
  const bool local = state.range(0) != 0;
  std::int64_t s = 1'700'000'000;
  for (auto _ : state) {
    s += 3'607;
    benchmark::DoNotOptimize(Timestamp::FromUnix(s, 123'456'000, local).RFC3339());
  }
}
BENCHMARK(BM_RFC3339)->ArgName("local")->Arg(0)->Arg(1);
BENCHMARK(BM_RFC3339)->ArgName("local")->Arg(1)->Threads(4);

// The instants of one list answer, again and again, as repeated reads of one route format them.
void BM_RFC3339SameRows(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::int64_t s = 1'700'000'000 + (i++ % 90) * 3'607;
    benchmark::DoNotOptimize(Timestamp::FromUnix(s, 123'456'000, true).RFC3339());
  }
}
BENCHMARK(BM_RFC3339SameRows);
BENCHMARK(BM_RFC3339SameRows)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
