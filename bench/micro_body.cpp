// Micro benchmarks of the JSON request path: decoding a body onto a record as HandleBody does,
// for a small sign-in body and for long multi-byte descriptions. Built and run from the
// repository root, without sanitizers, with one command line:
//
//   g++ -std=c++23 -O2 -DNDEBUG -Isrc -isystem /usr/include/postgresql -o micro_body (one line)
//       bench/micro_body.cpp src/pkg/req/json.cpp src/pkg/req/decode.cpp src/pkg/req/utf8.cpp
//       src/platform/http/request.cpp src/platform/http/headers.cpp
//       -lbenchmark -lboost_json -lboost_url -lfmt -lpthread
//   ./micro_body --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "pkg/req/decode.hpp"
#include "platform/http/request.hpp"

namespace {

namespace http = quillon::http;
namespace req = quillon::req;
namespace res = quillon::res;

struct Login {
  std::string Email, Password;
  static constexpr auto Fields() {
    return std::make_tuple(res::F("email", &Login::Email), res::F("password", &Login::Password));
  }
};

struct Update {
  std::optional<std::string> Title, Description;
  static constexpr auto Fields() {
    return std::make_tuple(res::F("title", &Update::Title),
                           res::F("description", &Update::Description));
  }
};

// Prose in Japanese with curly quotes, dashes and an emoji, as an editor writes it.
std::string prose(std::size_t bytes) {
  const std::string sentence =
      "\xE6\xBC\xA2\xE5\xAD\x97\xE3\x81\xA8\xE3\x81\x8B\xE3\x81\xAA\xE3\x81\xAE\xE6\x96\x87 "
      "\xE2\x80\x9C\xE5\xBC\x95\xE7\x94\xA8\xE2\x80\x9D \xE2\x80\x94 \xF0\x9F\x98\x80 ";
  std::string out;
  while (out.size() < bytes) out += sentence;
  return out;
}

// The body arrives whole; the decoder reads it in its own chunks.
template <class T>
void decode(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto got = req::Decode<T>(*http::StringBody(body));
    if (!got) state.SkipWithError(got.error().Message().c_str());
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

void BM_DecodeLogin(benchmark::State& state) {
  decode<Login>(state, R"({"email":"admin@example.com","password":"correct horse battery"})");
}
BENCHMARK(BM_DecodeLogin);

// A project update whose description is multi-byte text of the given size.
void BM_DecodeDescription(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  decode<Update>(state, "{\"title\":\"Kanji\",\"description\":\"" + prose(bytes) + "\"}");
}
BENCHMARK(BM_DecodeDescription)->Arg(12 << 10)->Arg(1000 << 10);

}  // namespace

BENCHMARK_MAIN();
