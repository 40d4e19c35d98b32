// The grid-power sampler: one sample of the grid meter's active power (kW,
// "GRID_METER" "ActivePower") a second for the last 20 minutes, read by the
// strategies as windows of the last N samples (about N seconds), and the
// month's maximum demand kept from it in "EMS" "MaxDemand": the highest
// 15-minute mean import of the month, never below the month's demand
// threshold. The thread "loop_1s_task" is the only writer.
#pragma once

#include <atomic>

// The sample record. Readers on other threads read it without a lock: every
// field and every sample is a std::atomic, so a reader always gets whole
// samples (a sample being replaced reads as either its old or its new
// value, which moves a window's result by at most that one sample).
struct data_filter {
  std::atomic<int> is_full{0};   // 1 once the record has wrapped since the last p1_filter_init
  std::atomic<int> size{0};      // capacity in samples, 1200 once initialised
  std::atomic<int> cur_pos{0};   // where the next sample goes, 0 to size - 1
  // The samples, zeroed when first allocated and kept for the life of the
  // process; null until then (or when they could not be allocated).
  std::atomic<std::atomic<double> *> data{nullptr};
};

extern data_filter p1_filter;

// The month's demand threshold (kW) of the demand settings, by the local
// month of now.
int update_demand_value(void);

// Empties the record (not clearing the samples) and allocates the samples
// when there are none; 0.
int p1_filter_init(void);
// Stores one sample; -1 when the grid meter is offline or there is no
// buffer. A reading that is not a finite number is left out (WARNING, 0).
int p1_filter_update(void);

// The minimum, maximum or mean of the last last_s samples (of those there
// are, when fewer) into *out: 0, or -1 with *out untouched when last_s is
// not in 1..size, there is no buffer or no sample, or out is null.
int p1_filter_get_min(int last_s, double *out);
int p1_filter_get_max(int last_s, double *out);
int p1_filter_get_ave(int last_s, double *out);
