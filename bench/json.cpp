// JSON reader, compact writer and canonical writer on three fixtures (a
// ~1 KB signed invoke request, a ~20 KB and a ~2 MB list of records), beside
// the most commonly used C++ JSON library parsing and dumping the same text,
// and beside RapidJSON parsing it with full-precision numbers (the goal for
// our parse: at least as fast).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <nlohmann/json.hpp>
#include <string>

#include "json/canonical.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"
#include "json_fixtures.hpp"
#include "ratio_reporter.hpp"

namespace {

// Builds all three texts on the first call, whichever is asked for, as function-local statics;
// they are heap objects that are never deleted, so they stay valid to the end of the process. Any
// `which` other than 0 or 1 selects the largest: 2 selects list_of_entries(2 << 20), a text just
// under 2,097,152 bytes.
const std::string& fixture(int which) {
  static const std::string* req = new std::string(korva::bench::request_1k());
  static const std::string* list = new std::string(korva::bench::list_of_entries(20000));
  static const std::string* big = new std::string(korva::bench::list_of_entries(std::size_t{2} << 20));
  return which == 0 ? *req : which == 1 ? *list : *big;
}

// The value is passed to DoNotOptimize so the parse cannot be removed as dead code.
void parse_ours(benchmark::State& st, int which) {
  const std::string& text = fixture(which);
  for (auto _ : st) {
    auto v = korva::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  // Throughput counts input bytes: 1,000 iterations over the ~1 KB request report about 1 MB
  // processed.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
void parse_nlohmann(benchmark::State& st, int which) {
  const std::string& text = fixture(which);
  for (auto _ : st) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
void parse_rapidjson_full_precision(benchmark::State& st, int which) {
  const std::string& text = fixture(which);
  for (auto _ : st) {
    rapidjson::Document d;
    // kParseFullPrecisionFlag makes RapidJSON convert numbers at full precision, the setting
    // compared against our parse.
    d.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
    if (d.HasParseError()) st.SkipWithError("rapidjson parse error");
    benchmark::DoNotOptimize(d);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
void dump_ours(benchmark::State& st, int which) {
  // Parsed once, outside the timed loop, so only writing is measured.
  auto v = korva::json::parse(fixture(which)).value();
  std::string out;
  for (auto _ : st) {
    // Clearing keeps the string's capacity, so after the first iteration the writer appends into
    // memory that is already allocated.
    out.clear();
    korva::json::write_compact(v, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Each iteration writes the same text, so the last output's size times the iteration count is
  // the total written.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * out.size()));
}
void dump_nlohmann(benchmark::State& st, int which) {
  auto v = nlohmann::json::parse(fixture(which));
  std::string out;
  for (auto _ : st) {
    // dump() returns a new string each iteration, so its allocation is part of the measured cost.
    out = v.dump();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * out.size()));
}
void canonical_ours(benchmark::State& st, int which) {
  auto v = korva::json::parse(fixture(which)).value();
  std::string out;
  for (auto _ : st) {
    out.clear();
    korva::json::write_canonical(v, out);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * out.size()));
}

// The third argument becomes `which`; names end in "/ours" or a sibling so the ratio reporter can
// pair them.
BENCHMARK_CAPTURE(parse_ours, request_1k, 0)->Name("parse/request_1k/ours");
BENCHMARK_CAPTURE(parse_nlohmann, request_1k, 0)->Name("parse/request_1k/nlohmann");
BENCHMARK_CAPTURE(parse_rapidjson_full_precision, request_1k, 0)->Name("parse/request_1k/rapidjson_fp");
BENCHMARK_CAPTURE(parse_ours, list_20k, 1)->Name("parse/list_20k/ours");
BENCHMARK_CAPTURE(parse_nlohmann, list_20k, 1)->Name("parse/list_20k/nlohmann");
BENCHMARK_CAPTURE(parse_rapidjson_full_precision, list_20k, 1)->Name("parse/list_20k/rapidjson_fp");
BENCHMARK_CAPTURE(parse_ours, list_2m, 2)->Name("parse/list_2m/ours");
BENCHMARK_CAPTURE(parse_nlohmann, list_2m, 2)->Name("parse/list_2m/nlohmann");
BENCHMARK_CAPTURE(parse_rapidjson_full_precision, list_2m, 2)->Name("parse/list_2m/rapidjson_fp");
BENCHMARK_CAPTURE(dump_ours, request_1k, 0)->Name("dump/request_1k/ours");
BENCHMARK_CAPTURE(dump_nlohmann, request_1k, 0)->Name("dump/request_1k/nlohmann");
BENCHMARK_CAPTURE(dump_ours, list_20k, 1)->Name("dump/list_20k/ours");
BENCHMARK_CAPTURE(dump_nlohmann, list_20k, 1)->Name("dump/list_20k/nlohmann");
BENCHMARK_CAPTURE(canonical_ours, request_1k, 0)->Name("canonical/request_1k/ours");
// The canonical rows are set against nlohmann's ordinary dump; the "_c" tag only keeps this
// registration apart from the dump row above it.
BENCHMARK_CAPTURE(dump_nlohmann, request_1k_c, 0)->Name("canonical/request_1k/nlohmann_dump");
BENCHMARK_CAPTURE(canonical_ours, list_20k, 1)->Name("canonical/list_20k/ours");
BENCHMARK_CAPTURE(dump_nlohmann, list_20k_c, 1)->Name("canonical/list_20k/nlohmann_dump");

}  // namespace

// Runs every registered benchmark, then prints each sibling's time divided by the "/ours" time.
int main(int argc, char** argv) { return korva::bench::run_with_ratios(argc, argv); }
