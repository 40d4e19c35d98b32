// The grid-limit controllers: the cost of one pass of each engine, as the
// strategy thread pays it about twice a second per controller.
// - BM_Lower, BM_Upper, BM_UpperGridCheck, BM_LowerGridCheck: one call of a
//   fresh copy with no trace buffer and no operator lines. The grid value
//   moves every call (and the grid-check reading with it), so every pass
//   enters, advances and scans the window and reaches the correction stage;
//   the clock is the system clock, the program-log threshold the default
//   (the DEBUG and NOTICE lines are filtered out, only their test is paid).
//   The grid-check engines read the cabinet count from discovery's default
//   hook (a group of one).
// - BM_antiReflux: the named anti-backflow controller as the strategies call
//   it, with its three area-180 operator lines (formatted, checked for
//   repeats, written to the system log) and its trace buffer disabled (the
//   trace mask's bit 0 clear).
// Left out: an enabled trace, whose file write under /tmp dominates any pass
// that makes it.
#include <benchmark/benchmark.h>

#include <array>

#include "strategy/anti_reflux.h"

namespace {

// Grid samples that cross the floor and the ceiling now and then.
constexpr std::array<double, 8> kGrid = {42.0, 38.5, -3.0, 12.0, 97.0, 104.0, 55.5, 61.0};

double grid(std::size_t i) { return kGrid[i % kGrid.size()]; }

}  // namespace

static void BM_Lower(benchmark::State &state) {
  vb::strategy::LowerEngine e;
  double out = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    out = e.step(grid(i++), 5.0, 1.0, 100.0, -100.0, out, 0);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Lower);

static void BM_Upper(benchmark::State &state) {
  vb::strategy::UpperEngine e;
  double out = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    out = e.step(grid(i++), 100.0, 1.0, 100.0, -100.0, out, 95.0, 0);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Upper);

static void BM_UpperGridCheck(benchmark::State &state) {
  vb::strategy::UpperGridCheckEngine e;
  double out = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const double g = grid(i);
    out = e.step(static_cast<double>(i++), g, 100.0, 1.0, 100.0, -100.0, out, 95.0, 0);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_UpperGridCheck);

static void BM_LowerGridCheck(benchmark::State &state) {
  vb::strategy::LowerGridCheckEngine e;
  double out = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const double g = grid(i);
    out = e.step(static_cast<double>(i++), g, 5.0, 1.0, 100.0, -100.0, out, 0);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LowerGridCheck);

static void BM_antiReflux(benchmark::State &state) {
  double out = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    out = antiReflux(grid(i++), 5.0, 1.0, 100.0, -100.0, out, 0);
    benchmark::DoNotOptimize(out);
  }
}
// A fixed, small number of calls: each writes three lines to the system log.
BENCHMARK(BM_antiReflux)->Iterations(300);
