// Memory of parsing one message, as a multiple of its size: a message is
// parsed whole before its signature is checked, so this is what anyone who
// can reach an endpoint can make the process hold. Every allocation of this
// program goes through a counting operator new (usable bytes of each block,
// so the allocator's rounding is counted too); a benchmark reports the peak
// above what was held before the parse ("peak_x") and what the parsed value
// keeps ("kept_x"), both divided by the text's size.
//
// Shapes: the adversarial ones just under the 16 MiB inbound limit, and two
// realistic ones. Goal: at most 8x for every shape, at most 3x for the
// largest realistic message (the 2 MB list). A figure over its goal (beyond
// one page of allocator rounding) shows "within" 0 and a line on standard
// error.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "json/reader.hpp"
#include "json_fixtures.hpp"
#include "ratio_reporter.hpp"

namespace {

std::atomic<long long> g_current{0};
std::atomic<long long> g_peak{0};

void note_alloc(void* p) noexcept {
  const auto n = static_cast<long long>(malloc_usable_size(p));
  const long long now = g_current.fetch_add(n, std::memory_order_relaxed) + n;
  long long peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void* counted_new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}

void counted_delete(void* p) noexcept {
  if (p == nullptr) return;
  g_current.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_new(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace {

// Just under the inbound message limit.
constexpr std::size_t kNearLimit = (std::size_t{16} << 20) - 64;

// "[" item "," item ... "]" of at most `limit` bytes.
std::string repeat_array(const std::string& item, std::size_t limit = kNearLimit) {
  std::string out = "[";
  out.reserve(limit);
  while (out.size() + item.size() + 2 <= limit) {
    if (out.size() > 1) out += ',';
    out += item;
  }
  return out + "]";
}

std::string numbered_keys() {
  std::string out = "{";
  out.reserve(kNearLimit);
  for (std::size_t i = 0;; ++i) {
    std::string m = "\"k" + std::to_string(i) + "\":0";
    if (out.size() + m.size() + 2 > kNearLimit) break;
    if (i) out += ',';
    out += m;
  }
  return out + "}";
}

// Elements nested 126 deep (with the root, the deepest legal level).
std::string deep_nesting() {
  std::string item = std::string(126, '[') + "0" + std::string(126, ']');
  return repeat_array(item);
}


// The list of knowledge entries of bench/json.cpp, grown to about 2 MB.
std::string list_2m() { return korva::bench::list_of_entries(std::size_t{2} << 20); }

void peak_of(benchmark::State& st, std::string (*make)(), double goal) {
  const std::string text = make();
  double peak_x = 0;
  double kept_x = 0;
  for (auto _ : st) {
    const long long before = g_current.load();
    g_peak.store(before);
    {
      auto v = korva::json::parse(text);
      if (!v) {
        st.SkipWithError("the shape did not parse");
        return;
      }
      kept_x = static_cast<double>(g_current.load() - before) / static_cast<double>(text.size());
      benchmark::DoNotOptimize(v);
    }
    peak_x = static_cast<double>(g_peak.load() - before) / static_cast<double>(text.size());
  }
  st.counters["bytes"] = static_cast<double>(text.size());
  st.counters["peak_x"] = peak_x;
  st.counters["kept_x"] = kept_x;
  st.counters["goal_x"] = goal;
  // The one large allocation of a parse is rounded up to whole pages by the
  // allocator: one page is not held against the goal.
  const bool within = peak_x * static_cast<double>(text.size()) <= goal * static_cast<double>(text.size()) + 4096;
  st.counters["within"] = within ? 1 : 0;
  if (!within) std::fprintf(stderr, "peak %.3fx of a %zu-byte shape is over the goal %.0fx\n", peak_x, text.size(), goal);
}

std::string zeros() { return repeat_array("0"); }
std::string empty_arrays() { return repeat_array("[]"); }
std::string empty_objects() { return repeat_array("{}"); }
std::string empty_strings() { return repeat_array("\"\""); }
std::string one_char_strings() { return repeat_array("\"a\""); }
std::string single_element_arrays() { return repeat_array("[0]"); }
std::string long_strings() { return repeat_array("\"" + std::string(4000, 'x') + "\""); }

#define SHAPE(name, fn, goal) \
  BENCHMARK_CAPTURE(peak_of, name, fn, goal)->Name("parse_memory/" #name)->Iterations(2)->Unit(benchmark::kMillisecond)

SHAPE(zeros, zeros, 8);
SHAPE(empty_arrays, empty_arrays, 8);
SHAPE(empty_objects, empty_objects, 8);
SHAPE(empty_strings, empty_strings, 8);
SHAPE(one_char_strings, one_char_strings, 8);
SHAPE(numbered_keys, numbered_keys, 8);
SHAPE(deep_nesting, deep_nesting, 8);
SHAPE(single_element_arrays, single_element_arrays, 8);
SHAPE(long_strings, long_strings, 8);
SHAPE(request_1k, korva::bench::request_1k, 8);
SHAPE(list_2m, list_2m, 3);

}  // namespace

int main(int argc, char** argv) { return korva::bench::run_with_ratios(argc, argv); }
