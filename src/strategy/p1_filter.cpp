// The grid-power sampler and the month's maximum demand. "loop_1s_task"
// samples the grid meter once a second into a ring of 1200 samples, checks
// the maximum demand every 60 s of the monotonic clock and restarts both at
// the start of each local month; the strategies read windows of the ring
// from their own thread.
#include "strategy/p1_filter.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <system_error>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/worker.h"
#include "settings/usercfg.h"
#include "strategy/strategy.h"
#include "tagdb/short_interface.h"

data_filter p1_filter;

namespace {

constexpr int kSamples = 1200;               // 20 minutes of one sample a second
constexpr int kDemandWindow = 900;           // the 15-minute mean of the maximum demand
constexpr uint64_t kDemandCheckMs = 60'000;  // how often the maximum demand is looked at
constexpr int64_t kPeriodMs = 1000;

// The samples' owner; p1_filter.data points into it once allocated.
std::unique_ptr<std::atomic<double>[]> g_samples;

vb::Episode g_not_finite;  // the grid meter's reading is not a number

vb::NamedWorker &worker() {
  static vb::NamedWorker w;
  return w;
}

// ---- reading windows -------------------------------------------------------------------------

// The last n samples (fewer when the record holds fewer), oldest first, as
// two runs of the ring.
struct window {
  const std::atomic<double> *d = nullptr;
  int first_begin = 0, first_end = 0;    // [begin, end) at the end of the ring
  int second_begin = 0, second_end = 0;  // then from the start
  int count() const { return first_end - first_begin + second_end - second_begin; }
  template <class F>
  void each(F f) const {
    for (int i = first_begin; i < first_end; ++i) f(d[i].load(std::memory_order_relaxed));
    for (int i = second_begin; i < second_end; ++i) f(d[i].load(std::memory_order_relaxed));
  }
};

// False when last_s is not in 1..size or the record is empty. cur_pos is
// read before is_full: the writer sets is_full before it wraps cur_pos to
// 0, so a wrap never reads as an empty record.
bool window_of(int last_s, window *w) {
  const std::atomic<double> *d = p1_filter.data.load(std::memory_order_acquire);
  const int size = p1_filter.size.load(std::memory_order_acquire);
  if (d == nullptr || last_s <= 0 || last_s > size) return false;
  const int pos = std::clamp(p1_filter.cur_pos.load(std::memory_order_acquire), 0, size - 1);
  const int held = p1_filter.is_full.load(std::memory_order_acquire) != 0 ? size : pos;
  const int n = std::min(last_s, held);
  if (n <= 0) return false;
  w->d = d;
  if (pos >= n) {
    w->first_begin = pos - n;
    w->first_end = pos;
  } else {
    w->first_begin = size + pos - n;
    w->first_end = size;
    w->second_end = pos;
  }
  return true;
}

// ---- the month and its maximum demand -------------------------------------------------------

struct local_now {
  int month_key = 0;       // year * 12 + month, of local time
  int month = 0;           // 0 January .. 11 December
  bool month_start = false;  // the 1st, 00:00:00 to 00:00:09
};

local_now look_at_time() {
  const int64_t ms = vb::clock().epoch_ms();
  const time_t t = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  struct tm tm {};
  local_now n;
  if (localtime_r(&t, &tm) == nullptr) return n;
  n.month = tm.tm_mon;
  n.month_key = (tm.tm_year + 1900) * 12 + tm.tm_mon;
  n.month_start = tm.tm_mday == 1 && tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec <= 9;
  return n;
}

int truncate_to_int(double v) {
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

// What "loop_1s_task" keeps from one pass to the next.
struct demand_state {
  double mean = 0;         // the last 15-minute mean (at least the threshold) looked at
  double running_max = 0;  // the month's maximum demand so far
  std::optional<uint64_t> last_check_ms;
  int month_key = 0;   // the month of the last restart, or of the start
  int restarted = -1;  // the month of the last restart
};

void restart_month(demand_state &s, const local_now &now) {
  EMS_LOG(LOG_INFO, "new month %04d-%02d: grid power record and maximum demand restart", now.month_key / 12,
          now.month + 1);
  p1_filter_init();
  s.running_max = 0;
  s.month_key = now.month_key;
  s.restarted = now.month_key;
}

// The month restarts in its first ten seconds, and also at the first look
// in a later month than the last restart's or the start's, which covers a
// thread that was waiting for the grid meter through those ten seconds.
// Once per month either way. A clock set back to an earlier month is
// followed without a restart, so that the next month still restarts.
void check_month(demand_state &s) {
  const local_now now = look_at_time();
  if (now.month_key > s.month_key || (now.month_start && s.restarted != now.month_key))
    restart_month(s, now);
  else if (now.month_key < s.month_key)
    s.month_key = now.month_key;
}

// Every 60 s, the first pass included: the 15-minute mean (the last one
// when there are no samples), at least the month's threshold, raises the
// month's maximum demand.
void check_max_demand(demand_state &s) {
  const uint64_t now = vb::clock().mono_ms();
  if (s.last_check_ms && now - *s.last_check_ms < kDemandCheckMs) return;
  s.last_check_ms = now;
  double ave = 0;
  if (p1_filter_get_ave(kDemandWindow, &ave) == 0) s.mean = ave;
  s.mean = std::max(s.mean, static_cast<double>(update_demand_value()));
  if (s.mean > s.running_max) {
    s.running_max = s.mean;
    dev_set_dev_tag_int("EMS", "MaxDemand", truncate_to_int(s.running_max));
  }
}

void p1_filter_task(std::stop_token stop) {
  p1_filter_init();
  demand_state s;
  s.running_max = dev_get_dev_tag_int("EMS", "MaxDemand");
  s.month_key = look_at_time().month_key;
  for (;;) {
    check_month(s);
    check_max_demand(s);
    if (p1_filter_update() != 0) {
      EMS_LOG(LOG_ERR, "p1_filter_update error");
      do {
        EMS_LOG(LOG_INFO, "wait grid meter online");
        if (!vb::sleep_ms(kPeriodMs, stop)) return;
        check_month(s);
      } while (p1_filter_update() != 0);
    }
    if (!vb::sleep_ms(kPeriodMs, stop)) return;
  }
}

}  // namespace

int update_demand_value(void) {
  const local_now now = look_at_time();
  return g_usercfg_variant.demand_param.demand_threshold[now.month];
}

int p1_filter_init(void) {
  p1_filter.is_full.store(0, std::memory_order_release);
  p1_filter.size.store(kSamples, std::memory_order_release);
  p1_filter.cur_pos.store(0, std::memory_order_release);
  if (p1_filter.data.load(std::memory_order_acquire) == nullptr) {
    try {
      g_samples = std::make_unique<std::atomic<double>[]>(kSamples);  // value-initialised: all 0
      p1_filter.data.store(g_samples.get(), std::memory_order_release);
    } catch (const std::bad_alloc &) {
      EMS_LOG(LOG_ERR, "p1_filter: no memory for %d samples", kSamples);
    }
  }
  return 0;
}

int p1_filter_update(void) {
  std::atomic<double> *d = p1_filter.data.load(std::memory_order_acquire);
  const int size = p1_filter.size.load(std::memory_order_relaxed);
  if (dev_get_dev_tag_int("GRID_METER", "Online") == 0 || d == nullptr || size <= 0) return -1;
  const double v = dev_get_dev_tag_float("GRID_METER", "ActivePower");
  if (!std::isfinite(v)) {
    if (g_not_finite.begin()) EMS_LOG(LOG_WARNING, "grid meter active power %f is not a number, not sampled", v);
    return 0;
  }
  g_not_finite.end();
  const int pos = std::clamp(p1_filter.cur_pos.load(std::memory_order_relaxed), 0, size - 1);
  d[pos].store(v, std::memory_order_relaxed);
  int next = pos + 1;
  if (next >= size) {
    p1_filter.is_full.store(1, std::memory_order_release);
    next = 0;
  }
  p1_filter.cur_pos.store(next, std::memory_order_release);
  return 0;
}

namespace {
// The least or the greatest sample of the window, by pick.
template <class Pick>
int window_extreme(int last_s, double *out, Pick pick) {
  window w;
  if (out == nullptr || !window_of(last_s, &w)) return -1;
  double m = w.d[w.first_begin].load(std::memory_order_relaxed);
  w.each([&](double x) { m = pick(m, x); });
  *out = m;
  return 0;
}
}  // namespace

int p1_filter_get_min(int last_s, double *out) {
  return window_extreme(last_s, out, [](double a, double b) { return std::min(a, b); });
}

int p1_filter_get_max(int last_s, double *out) {
  return window_extreme(last_s, out, [](double a, double b) { return std::max(a, b); });
}

int p1_filter_get_ave(int last_s, double *out) {
  window w;
  if (out == nullptr || !window_of(last_s, &w)) return -1;
  double sum = 0;
  w.each([&](double x) { sum += x; });
  const double ave = sum / w.count();
  if (!std::isfinite(ave)) return -1;  // samples so large that their sum overflows
  *out = ave;
  return 0;
}

int p1_filter_task_init(void) {
  try {
    if (!worker().start("loop_1s_task", p1_filter_task)) {
      EMS_LOG(LOG_INFO, "loop_1s_task runs already");
    }
  } catch (const std::system_error &) {
    EMS_LOG(LOG_NOTICE, "Failed to create loop_1s_task thread!");
    return -1;
  }
  return 0;
}

void p1_filter_task_stop(void) { worker().stop(); }
