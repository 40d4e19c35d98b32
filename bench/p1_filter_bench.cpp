// The grid-power sampler's window reads, which the strategy step calls on
// its own thread: the minimum, maximum and mean over a full record of 1200
// samples (the longest window, 20 minutes), and over the 300-sample window
// of a plan-strategy pass; the record has wrapped, so each scan runs in its
// two parts. Figures are per call.
// Left out: the writer thread beside the readers (one sample stored a
// second, so the readers scan an unchanging record here), the tag reads of
// p1_filter_update, and the maximum-demand check of "loop_1s_task", which
// is one 900-sample mean a minute.
#include <benchmark/benchmark.h>

#include "strategy/p1_filter.h"

namespace {

// A wrapped record, as 1500 samples leave it: the next one goes to slot 300.
void fill() {
  p1_filter_init();
  std::atomic<double> *d = p1_filter.data.load();
  const int size = p1_filter.size.load();
  for (int i = 0; i < size; ++i) d[i].store(100.0 + (i * 37) % 501);
  p1_filter.is_full.store(1);
  p1_filter.cur_pos.store(300);
}

template <int (*Get)(int, double *)>
void BM_Window(benchmark::State &state) {
  fill();
  const int last_s = static_cast<int>(state.range(0));
  double out = 0;
  for (auto _ : state) {
    if (Get(last_s, &out) != 0) state.SkipWithError("window refused");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * last_s);  // samples scanned
}

}  // namespace

BENCHMARK(BM_Window<p1_filter_get_min>)->Name("BM_WindowMin")->Arg(300)->Arg(1200);
BENCHMARK(BM_Window<p1_filter_get_max>)->Name("BM_WindowMax")->Arg(300)->Arg(1200);
BENCHMARK(BM_Window<p1_filter_get_ave>)->Name("BM_WindowAve")->Arg(300)->Arg(1200);
