// The grid-limit controllers. Four engines share one window scheme:
//
//   lower               floor, trigger below a level (antiReflux and kin)
//   upper               ceiling, trigger above it (xl_antiReflux and kin)
//   upper grid-check    ceiling, new readings only, corrections shared
//   lower grid-check    floor, new readings only, shares and ramp on every call
//
// A pass that enters (a new sample, a stale window, or a follow pass inside
// the follow band) advances the window, scans it for its extreme and for the
// samples on either side of the reference, turns a pending follow flag into
// a hold and, unless held, may correct the set-point to
//   extreme - target + PCS power,
// which puts the extreme of the recent grid power on the target.
#include "strategy/anti_reflux.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

#include "group/discovery.h"
#include "logs/business_log.h"
#include "logs/trace_log.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "strategy/strategy_util.h"

namespace vb::strategy {
namespace {

using util::all_finite;
using util::now_s;
using util::sign_clamp;
using util::usable_bound;

constexpr int64_t kStaleS = 10;     // s: a window unchanged longer than this is refilled and re-evaluated
constexpr int kHoldPasses = 5;      // the hold counter's last holding value
constexpr int kDelayLimit = 9;      // delay passes before the window clock is restarted
constexpr double kShareMin = 1.0;   // kW: smaller differences are not shared
constexpr double kRampShare = 0.2;  // of |pcs_max_output|: the largest increase per pass

// What a controller does while its reading is no measurement: a floor
// cannot prevent export without one, so it gives up a discharge; a
// ceiling holds.
constexpr const char *kFloorThen = "a discharge is taken to 0, a charge held";
constexpr const char *kCeilingThen = "the set-point is held";

// A window without a time stamp counts as stale, so the first pass of a fresh controller fills the
// window with its reading instead of comparing that reading with zeros. An age of exactly 10 s is
// still fresh; 11 s is stale.
bool stale(const WindowState &w, int64_t now) { return !w.time_new || now - *w.time_new > kStaleS; }

// Full clamp of the running set-point into [lo, hi] (hi first).
double clamp_into(double e, double hi, double lo) { return std::max(std::min(e, hi), lo); }

// A floor without a measurement: no discharge, a charge kept.
double without_discharge(double e) { return std::min(e, 0.0); }

// Gives log lines a name to print when the controller was built without one; kind is the fallback
// text.
const char *name_or(const char *name, const char *kind) { return name != nullptr ? name : kind; }

// Cabinets of the group, this one included; never less than 1.
int cabinets() { return std::max(1, get_discover_dev_num()); }

// Clears the samples, the reference, the follow flag and the hold counter, but leaves time_new,
// pcs_power and pcs_output_last as they are. Each caller decides about those itself: the plain
// engines zero the set-point, the grid-check engines keep it and restamp the clock.
void reset_window(WindowState &w) {
  w.arr.fill(0.0);
  w.ref = 0.0;
  w.cnt = 0;
  w.follow_en = 0;
  w.anti_reflux_cnt = 0;
}

// Directions. "near" samples are those on the limit's side of the reference
// or inside the band between trigger and target; "far" the others.
struct Floor {
  // Callers pass trigger below target, so the band between them is where the limit is not yet
  // broken but the margin is used up. With trigger 0 and target 5, a reading of -1 is beyond, 0 to
  // just under 5 is the follow band, and 5 or more has the full margin.
  double trigger;
  double target;
  bool in_follow_band(double g) const { return trigger <= g && g < target; }
  bool beyond(double g) const { return g < trigger; }
  double extreme(double m, double s) const { return std::min(m, s); }
  // A sample in the band counts as near even when it lies above the reference. With trigger 0,
  // target 5 and ref 3, samples 2 and 4 are near and 6 is far; with ref 5 a sample of exactly 5
  // counts on neither side.
  int side(double s, double ref) const {
    if (s < ref || (trigger < s && s < target)) return +1;
    if (s > ref) return -1;
    return 0;
  }
  // Strictly above the trigger: a reading that sits exactly on it is not beyond, yet does not
  // qualify for the hold either.
  bool hold_qualifies(double g) const { return g > trigger; }
  bool may_substitute(double g, double e) const { return g >= target && target > e; }
  // True when the extreme just corrected is still short of the target, so the effect of the
  // correction has to be awaited before the next one.
  bool leaves_beyond(double ref) const { return target > ref; }
};

// The mirror image of Floor for import limits: trigger lies above target, the extreme is the
// maximum, and near means above the reference or strictly between target and trigger. The engine
// templates rely on both types offering the same members, so a change to one direction usually
// needs its counterpart in the other.
struct Ceiling {
  double trigger;
  double target;
  bool in_follow_band(double g) const { return target <= g && g < trigger; }
  bool beyond(double g) const { return g > trigger; }
  double extreme(double m, double s) const { return std::max(m, s); }
  int side(double s, double ref) const {
    if (s > ref || (target < s && s < trigger)) return +1;
    if (s < ref) return -1;
    return 0;
  }
  bool hold_qualifies(double g) const { return g < trigger; }
  // The set-point argument is ignored here: a ceiling accepts the substitution whenever the
  // reading is at or below its target.
  bool may_substitute(double g, double) const { return g <= target; }
  bool leaves_beyond(double ref) const { return target < ref; }
};

// What a pass found in the window.
struct Scan {
  // Taken before the window is refilled. A stale pass is exempt from the hold and makes adjust()
  // true, so it ends in a correction, which restarts the window clock.
  bool stale = false;
  bool held = false;
  double extreme = 0.0;
  int near = 0;
  int far = 0;
  // Three near samples are enough to act toward the limit, while relaxing away from it needs every
  // sample in the window to be far. The controller therefore tightens quickly and gives power back
  // slowly.
  bool adjust() const { return near > 2 || far == WindowState::kSamples || stale; }
};

// The entry test, its clause of a new sample given by the caller.
template <class Dir>
bool enters(const WindowState &w, const Dir &d, bool new_sample, double g, int64_t now) {
  // The last clause lets a reading that repeats inside the follow band through while a correction
  // is being followed. Without it an unchanged reading would wait for the stale limit before its
  // follow flag became a hold.
  return new_sample || stale(w, now) || (d.in_follow_band(g) && w.follow_en != 0);
}

// Advances the window by g and scans it; turns a pending follow flag into a
// hold and counts the hold. A held pass makes no correction.
template <class Dir>
Scan advance(WindowState &w, const Dir &d, double g, double out, int64_t now) {
  Scan s;
  s.stale = stale(w, now);
  // After the refill no sample lies on either side of the reference except through the band rule,
  // so old samples cannot influence the extreme of a stale pass.
  if (s.stale) {
    w.arr.fill(g);
    w.ref = g;
  }
  // cnt still points at the previous sample here, so this must come before the index moves on. An
  // unchanged reading leaves time_new alone, which is how a window ages into staleness.
  if (g != w.arr[static_cast<std::size_t>(w.cnt)]) {
    w.time_new = now;
    w.delay_cnt = 0;
  }
  // cnt is the index of the newest sample, not of the next free slot; newest() depends on that.
  w.cnt = (w.cnt + 1) % WindowState::kSamples;
  w.arr[static_cast<std::size_t>(w.cnt)] = g;
  // Starting from g gives the right extreme both for an overwritten window, where it stays g, and
  // for a mixed one, where older samples may exceed it.
  s.extreme = g;
  // Beyond the trigger, or following a correction, the whole window takes
  // the newest value.
  const bool overwrite = d.beyond(g) || w.follow_en != 0;
  for (double &x : w.arr) {
    // Overwriting happens inside the scan so that the near and far counts already see the new
    // values. When g is beyond the trigger, the extreme is therefore g itself, and an older, worse
    // sample cannot enlarge the correction.
    if (overwrite) x = g;
    s.extreme = d.extreme(s.extreme, x);
    const int side = d.side(x, w.ref);
    if (side > 0) ++s.near;
    if (side < 0) ++s.far;
  }
  // The flag lives for one entered pass: it is cleared here and the hold counter starts at 1. A
  // later correction can set it again, which restarts the count.
  if (w.follow_en != 0) {
    w.follow_en = 0;
    w.anti_reflux_cnt = 1;
  }
  // Holding gives the PCS time to carry out the last correction. It applies when the reading has
  // come back from the trigger, or when the PCS power still equals the base of the last unheld
  // pass. If the reading is still beyond the trigger and the PCS has moved, the pass may correct
  // straight away.
  if (w.anti_reflux_cnt != 0 && (d.hold_qualifies(g) || out == w.pcs_output_last) && !s.stale) {
    // Counting from 1, four qualifying passes are held, with counts 2, 3, 4 and 5. The next one
    // reaches 6, clears the counter and goes on to the correction stage.
    if (++w.anti_reflux_cnt <= kHoldPasses) {
      s.held = true;
      return s;
    }
    w.anti_reflux_cnt = 0;
  }
  return s;
}

double newest(const WindowState &w) { return w.arr[static_cast<std::size_t>(w.cnt)]; }

// The trigger: the extreme goes onto the target at once and the follow flag
// is set.
template <class Dir>
void trigger(WindowState &w, const Dir &d, const Scan &s, double out, int64_t now) {
  w.time_new = now;
  // PCS power is positive for discharge, so raising it lowers the grid reading by the same amount.
  // Floor with target 5, reading -3 and output 20: -3 - 5 + 20 = 12, and 8 kW less discharge
  // brings the grid to 5. Ceiling with target 90, reading 110 and output 10: 110 - 90 + 10 = 30.
  w.pcs_power = s.extreme - d.target + out;
  // The corrected extreme becomes the reference, so later samples are judged as better or worse
  // than the value already acted on.
  w.ref = s.extreme;
  w.follow_en = 1;
}

// The adjustment on a sustained deviation or a stale window. Within the
// filter band around the running set-point the set-point itself is the base
// (the PCS is taken to follow it); out is updated to the base used.
template <class Dir>
void adjust(WindowState &w, const Dir &d, const Scan &s, double g, double filter, double &out, int64_t now) {
  w.time_new = now;
  // The old set-point has to be read before it is overwritten below; it serves both as centre of
  // the filter band and as possible base.
  const double e = w.pcs_power;
  // Using the set-point as base keeps small tracking errors of the PCS from accumulating in the
  // result. With e = 20 and filter = 2, an output of 19.4 is replaced by 20, while 18 is not,
  // since both comparisons are strict. A filter of 0 therefore disables the substitution.
  if (out > e - filter && out < e + filter && d.may_substitute(g, e)) out = e;
  w.pcs_power = s.extreme - d.target + out;
  w.ref = s.extreme;
  if (d.leaves_beyond(w.ref)) w.follow_en = 1;
}

// The end of every pass that reached the correction stage.
void finish(WindowState &w, double out, int64_t now, int level) {
  if (stale(w, now)) ++w.delay_cnt;
  if (w.delay_cnt > kDelayLimit) {
    w.time_new = now;
    w.delay_cnt = 0;
    EMS_LOG(level, "超时重置");
  }
  // Held passes return before reaching this point, so the value stays the base of the last unheld
  // pass. The hold test in advance() compares against it, and the lower grid-check engine also
  // measures its ramp from it.
  w.pcs_output_last = out;
}

// One pass of a windowed engine on its running set-point: entry, window,
// and the trigger or adjust correction (trigger_text names the trigger's
// DEBUG line).
template <class Dir>
void window_pass(WindowState &w, const Dir &d, double g, double filter, double out, int64_t now,
                 const char *trigger_text) {
  // The new-sample test must run before advance(), which makes g the newest entry. A repeated
  // reading leaves the set-point untouched until the window goes stale or a follow pass is due.
  if (!enters(w, d, g != newest(w), g, now)) return;
  const Scan s = advance(w, d, g, out, now);
  if (s.held) return;
  // advance() has stored g as the newest sample, so this tests the current reading. The trigger
  // takes precedence over the adjustment, and out is this function's own copy: a base substituted
  // by adjust() reaches finish() but not the caller.
  if (d.beyond(newest(w))) {
    trigger(w, d, s, out, now);
    EMS_LOG(LOG_DEBUG, "%s time_new = %ld", trigger_text, static_cast<long>(now));
  } else if (s.adjust()) {
    adjust(w, d, s, g, filter, out, now);
    EMS_LOG(LOG_DEBUG, "功率调整");
  }
  finish(w, out, now, LOG_DEBUG);
}

// Once per run of calls with unusable arguments.
void report_unusable(bool &flag, const char *who, double grid_power, double pcs_output, double held) {
  // The flag belongs to the controller, which clears it on its next usable call; a later run of
  // bad arguments is then logged again.
  if (flag) return;
  flag = true;
  EMS_LOG(LOG_WARNING, "%s: an argument is not a number (grid_power %f, pcs_output %f): no pass, set-point %f", who,
          grid_power, pcs_output, held);
}

UD_log *open_antireflux_trace(const char *name) {
  // Controllers without a trace file pass null here. Null also comes back when the log system does
  // not start, so callers test the pointer before each write.
  if (name == nullptr || UD_log_init() != 0) return nullptr;
  UD_log *b = UD_log_creat(name, set_antiReflux_log_en);
  // A new buffer starts disabled; decide it now from the mask in force.
  if (b != nullptr) UD_log_update_en();
  return b;
}

}  // namespace

// ---- frozen readings ---------------------------------------------------------------------------

bool FrozenReading::frozen(const char *who, double reading, double out, int64_t now, const char *then) {
  // Compared bit for bit, so any change at all, even in the last digit, counts as movement. A live
  // measurement normally jitters; a frozen one repeats the identical pattern.
  const uint64_t bits = std::bit_cast<uint64_t>(reading);
  // A gap of more than 10 s between calls starts the observation afresh, because nothing is known
  // about the reading during the gap.
  const bool watched = moved_at_ && now - seen_at_ <= kStaleS;
  if (!watched || bits != bits_) {
    if (episode_ && who != nullptr)
      EMS_LOG(LOG_NOTICE, "%s: the grid reading moves again (%f kW): normal control resumes", who, reading);
    bits_ = bits;
    moved_at_ = now;
    // The PCS power at the moment the reading last moved is the yardstick: as long as the output
    // stays near it, a constant grid reading is plausible and is not called frozen.
    out_at_move_ = out;
    pcs_moved_ = false;
    episode_ = false;
  } else if (!pcs_moved_ && std::fabs(out - out_at_move_) > kMeterResolutionKw) {
    // Latched at the first move larger than the meter resolution, together with its time. The PCS
    // returning to its old power later does not undo it, since the reading should have shown the
    // excursion.
    pcs_moved_ = true;
    out_moved_to_ = out;
    pcs_moved_at_ = now;
  }
  // Updated after the gap test above, which needs the time of the previous call.
  seen_at_ = now;
  // Both times must have run out: the reading has stood for more than 10 s, and the PCS move is
  // old enough for the meter to have shown it. If the reading stops at t = 0 and the PCS moves at
  // t = 4, the verdict can come at t = 11 at the earliest, later if the response time demands it.
  if (!episode_ && pcs_moved_ && now - *moved_at_ > kStaleS && now - pcs_moved_at_ >= kMeterResponseS) {
    episode_ = true;
    if (who != nullptr)
      EMS_LOG(LOG_WARNING,
            "%s: the grid reading has stood at %f kW for %ld s while the PCS moved from %f to %f kW: a frozen "
            "reading, no measurement; %s until it moves",
            who, reading, static_cast<long>(now - *moved_at_), out_at_move_, out_moved_to_, then);
  }
  return episode_;
}

double SharedReadingWatch::reading(double raw, double pcs_output, int cabinets) {
  // Unusable values are passed through without touching the watch, so they neither end nor start
  // an episode.
  if (!std::isfinite(raw) || !std::isfinite(pcs_output)) return raw;
  const bool group = cabinets > 1;
  // The watch is fed for a single cabinet too, silently, so its history is already current if
  // further cabinets join.
  const bool frozen = frozen_.frozen(group ? who_ : nullptr, raw, pcs_output, now_s(),
                                     "the controllers get no measurement from it");
  // NaN makes the controllers' argument checks fail: the lower engines then give up a discharge
  // and the ceilings hold. A single cabinet gets the raw reading, because its controllers run
  // their own frozen test on it.
  return frozen && group ? std::numeric_limits<double>::quiet_NaN() : raw;
}

// ---- lower engine ------------------------------------------------------------------------------

void LowerEngine::open_trace() {
  // Marked as opened before the attempt, so a failure is not retried on every pass.
  trace_opened_ = true;
  trace_ = open_antireflux_trace(voice_.trace_file);
}

// The plain floor: it triggers below 0, that is on export, and steers back up to anti_reflux. With
// anti_reflux = 5, readings from 0 to 5 do not trigger but count as near samples.
double LowerEngine::step(double grid_power, double anti_reflux, double filter, double pcs_max_output,
                         double pcs_min_output, double pcs_output, int flag) {
  EMS_LOG(LOG_DEBUG,
          "grid_power = %lf, anti_reflux = %lf, filter = %lf, pcs_max_output = %lf, pcs_min_output = %lf, "
          "pcs_output = %lf, flag = %d",
          grid_power, anti_reflux, filter, pcs_max_output, pcs_min_output, pcs_output, flag);
  // The first call opens the trace without writing its arguments; they appear from the second call
  // on. The results of pass() are written from the first call.
  if (!trace_opened_) {
    open_trace();
  } else if (trace_ != nullptr) {
    UD_log_sprintf(trace_,
                   "grid_power = %lf, anti_reflux = %lf, filter = %lf, pcs_max_output = %lf, pcs_min_output = %lf, "
                   "pcs_output = %lf, flag = %d\n",
                   grid_power, anti_reflux, filter, pcs_max_output, pcs_min_output, pcs_output, flag);
  }
  if (voice_.lines == Lines::anti_reflux)
    BUSINESS_LOG(5, AL_ID_0008, nullptr,
                 "[算法]: 防逆流算法 Grid Power: %.2f Anti Reflux: %.2f Filter: %.2f PCS Max Output: %.2f PCS Min "
                 "Output: %.2f PCS Output: %.2f Flag: %d",
                 grid_power, anti_reflux, filter, pcs_max_output, pcs_min_output, pcs_output, flag);
  return pass(0.0, anti_reflux, grid_power, filter, pcs_max_output, pcs_min_output, pcs_output, flag);
}

// Same engine with a trigger level of its own: anti_reflux is where the correction starts and
// _anti_reflux is the grid power it aims for.
double LowerEngine::step_two_level(double grid_power, double anti_reflux, double filter, double pcs_max_output,
                                   double pcs_min_output, double pcs_output, double _anti_reflux, int flag) {
  EMS_LOG(LOG_DEBUG,
          "grid_power = %lf, anti_reflux = %lf, filter = %lf, pcs_max_output = %lf, pcs_min_output = %lf, "
          "pcs_output = %lf, _anti_reflux = %lf, flag = %d",
          grid_power, anti_reflux, filter, pcs_max_output, pcs_min_output, pcs_output, _anti_reflux, flag);
  if (!trace_opened_) {
    open_trace();
  } else if (trace_ != nullptr) {
    UD_log_sprintf(trace_,
                   "grid_power = %lf, anti_reflux = %lf, filter = %lf, pcs_max_output = %lf, pcs_min_output = %lf, "
                   "pcs_output = %lf,  _anti_reflux = %lf, flag = %d\n",
                   grid_power, anti_reflux, filter, pcs_max_output, pcs_min_output, pcs_output, _anti_reflux, flag);
  }
  if (voice_.lines == Lines::anti_reflux)
    BUSINESS_LOG(5, AL_ID_0008, nullptr,
                 "[算法]: 防逆流算法 Grid Power: %.2f Anti Reflux: %.2f Filter: %.2f PCS Max Output: %.2f PCS Min "
                 "Output: %.2f PCS Output: %.2f _Anti Reflux: %.2f Flag: %d",
                 grid_power, anti_reflux, filter, pcs_max_output, pcs_min_output, pcs_output, _anti_reflux, flag);
  return pass(anti_reflux, _anti_reflux, grid_power, filter, pcs_max_output, pcs_min_output, pcs_output, flag);
}

double LowerEngine::pass(double trigger_level, double target, double g, double filter, double pcs_max_output,
                         double pcs_min_output, double out, int flag) {
  WindowState &w = w_;
  const char *who = name_or(voice_.name, "lower grid-limit controller");
  // The reset does not end the call. The same reading then runs through the pass with an empty
  // window and a set-point of 0, unlike in the grid-check engines, which return at once.
  if (flag == 1) {
    reset_window(w);
    w.pcs_power = 0.0;
    frozen_.restart();
  }
  const bool usable = all_finite({trigger_level, target, g, filter, pcs_max_output, pcs_min_output, out});
  const double hi = usable_bound(pcs_max_output);
  const double lo = usable_bound(pcs_min_output);
  if (usable) {
    unusable_ = false;
    const Floor d{trigger_level, target};
    const int64_t now = now_s();
    // The limits may have changed since the last call. Clamping first keeps a set-point that is no
    // longer allowed from serving as filter centre or base in adjust().
    w.pcs_power = clamp_into(w.pcs_power, hi, lo);
    // On a reset call the frozen test is skipped, so its observation begins with the following
    // call. While frozen, the window is not fed either; a discharge of 30 becomes 0, a charge of
    // -20 stays -20.
    if (flag != 1 && frozen_.frozen(who, g, out, now, kFloorThen))
      w.pcs_power = without_discharge(w.pcs_power);
    else
      window_pass(w, d, g, filter, out, now, "逆流触发");
  } else {
    // Only a missing grid reading costs the discharge. With a bad limit, filter or PCS value the
    // stored set-point is kept.
    if (!std::isfinite(g)) w.pcs_power = without_discharge(w.pcs_power);
    report_unusable(unusable_, who, g, out, sign_clamp(w.pcs_power, hi, lo));
  }

  const bool business = voice_.lines == Lines::anti_reflux;
  if (trace_ != nullptr) UD_log_sprintf(trace_, "\n期望功率:%lf", w.pcs_power);
  if (business) BUSINESS_LOG(5, AL_ID_0008, nullptr, "[算法]: 防逆流算法 期望功率:%lf", w.pcs_power);
  const double result = sign_clamp(w.pcs_power, hi, lo);
  // After an unusable call the clamped value is returned but not stored, so limits that may not be
  // valid cannot alter the set-point the next usable call starts from.
  if (usable) w.pcs_power = result;
  if (trace_ != nullptr) {
    UD_log_sprintf(trace_, "\n限制后功率:%lf", result);
  }
  if (business) BUSINESS_LOG(5, AL_ID_0008, nullptr, "[算法]: 防逆流算法 限制后功率:%lf", result);
  if (trace_ != nullptr) fwrite_flush_UD_log(trace_);
  EMS_LOG(LOG_DEBUG, "return power = %lf", result);
  return result;
}

// ---- upper engine ------------------------------------------------------------------------------

double UpperEngine::step(double g, double Pmlmax, double filter, double pcs_max_output, double pcs_min_output,
                         double out, double _Pmlmax, int flag) {
  EMS_LOG(LOG_DEBUG,
          "grid_power = %lf, Pmlmax = %lf, filter = %lf, pcs_max_output = %lf, pcs_min_output = %lf, "
          "pcs_output = %lf, _Pmlmax = %lf, flag = %d",
          g, Pmlmax, filter, pcs_max_output, pcs_min_output, out, _Pmlmax, flag);
  if (voice_.lines == Lines::transformer)
    BUSINESS_LOG(5, AL_ID_0008, nullptr,
                 "[算法]: 变压器保护算法 Grid Power: %.2f Pmlmax: %.2f Filter: %.2f PCS Max Output: %.2f PCS Min "
                 "Output: %.2f PCS Output: %.2f _Pmlmax: %.2f Flag: %d",
                 g, Pmlmax, filter, pcs_max_output, pcs_min_output, out, _Pmlmax, flag);
  else if (voice_.lines == Lines::lv_transformer)
    BUSINESS_LOG(5, AL_ID_0008, nullptr,
                 "[算法]: 低压侧变压器保护算法 Grid Power: %.2f Pmlmax: %.2f Filter: %.2f PCS Max Output: %.2f PCS "
                 "Min Output: %.2f PCS Output: %.2f _Pmlmax: %.2f Flag: %d",
                 g, Pmlmax, filter, pcs_max_output, pcs_min_output, out, _Pmlmax, flag);

  WindowState &w = w_;
  const char *who = name_or(voice_.name, "upper grid-limit controller");
  if (flag == 1) {
    reset_window(w);
    w.pcs_power = 0.0;
    frozen_.restart();
  }
  const double hi = usable_bound(pcs_max_output);
  const double lo = usable_bound(pcs_min_output);
  // A ceiling keeps its set-point when any argument is unusable, and the clamp affects only the
  // returned value. Its frozen test below likewise skips the window pass and holds.
  if (!all_finite({g, Pmlmax, filter, pcs_max_output, pcs_min_output, out, _Pmlmax})) {
    const double held = sign_clamp(w.pcs_power, hi, lo);
    report_unusable(unusable_, who, g, out, held);
    return held;
  }
  unusable_ = false;

  const Ceiling d{Pmlmax, _Pmlmax};
  const int64_t now = now_s();
  w.pcs_power = clamp_into(w.pcs_power, hi, lo);
  if (flag == 1 || !frozen_.frozen(who, g, out, now, kCeilingThen)) window_pass(w, d, g, filter, out, now, "过需量触发");
  w.pcs_power = sign_clamp(w.pcs_power, hi, lo);
  EMS_LOG(LOG_DEBUG, "return power = %lf", w.pcs_power);
  return w.pcs_power;
}

// Lowers a running discharge from outside a pass. It can only reduce: a set-point at or above the
// current one, a controller that is not discharging, or an unusable number returns the present
// value unchanged. With 40 stored, 25 gives 25 and -5 gives 0, so it does not turn a discharge
// into a charge.
double UpperEngine::back_off(double g, double set_point) {
  WindowState &w = w_;
  if (!std::isfinite(g) || !std::isfinite(set_point) || w.pcs_power <= 0 || set_point >= w.pcs_power)
    return w.pcs_power;
  w.pcs_power = std::max(set_point, 0.0);
  // The window restarts at this reading with a fresh clock and no pending follow or hold.
  // Otherwise older, higher samples could raise the set-point again on the next pass; now the same
  // reading does not enter until it changes or 10 s pass.
  w.arr.fill(g);
  w.ref = g;
  w.follow_en = 0;
  w.anti_reflux_cnt = 0;
  w.time_new = now_s();
  EMS_LOG(LOG_NOTICE, "%s: export (grid %f kW) while discharging: the discharge lowered to %f kW at once",
          name_or(voice_.name, "upper grid-limit controller"), g, w.pcs_power);
  return w.pcs_power;
}

// ---- upper grid-check engine -------------------------------------------------------------------

double UpperGridCheckEngine::step(double grid_check, double g, double Pmlmax, double filter, double pcs_max_output,
                                  double pcs_min_output, double out, double _Pmlmax, int flag) {
  if (called_)
    EMS_LOG(LOG_DEBUG,
            "grid_power = %lf, Pmlmax = %lf, filter = %lf, pcs_max_output = %lf, pcs_min_output = %lf, "
            "pcs_output = %lf, flag = %d, _Pmlmax = %lf ",
            g, Pmlmax, filter, pcs_max_output, pcs_min_output, out, flag, _Pmlmax);
  called_ = true;

  WindowState &w = w_;
  const char *who = name_or(name_, "upper grid-check controller");
  const int64_t now = now_s();
  if (flag == 1) {
    // The set-point survives a reset; the next call clamps it again.
    reset_window(w);
    // The reset has filled the window with zeros; the fresh time stamp keeps it from counting as
    // stale for the next 10 s, so the first call after the reset does not correct merely for that
    // reason.
    w.time_new = now;
    frozen_.restart();
    return 0.0;
  }
  const double hi = usable_bound(pcs_max_output);
  const double lo = usable_bound(pcs_min_output);
  if (!all_finite({grid_check, g, Pmlmax, filter, pcs_max_output, pcs_min_output, out, _Pmlmax})) {
    const double held = sign_clamp(w.pcs_power, hi, lo);
    report_unusable(unusable_, who, g, out, held);
    return held;
  }
  unusable_ = false;

  const Ceiling d{Pmlmax, _Pmlmax};
  const double target = _Pmlmax;
  w.pcs_power = clamp_into(w.pcs_power, hi, lo);
  // The frozen test watches grid_check, not the g that is being controlled, and returns before the
  // window is touched.
  if (frozen_.frozen(who, grid_check, out, now, kCeilingThen)) return w.pcs_power;
  // A new sample needs both values to have changed: a different g computed from the same
  // grid_check is not new information, and would make the controller correct twice for one
  // measurement.
  if (!enters(w, d, grid_check != grid_check_last_ && g != newest(w), g, now)) return w.pcs_power;

  const Scan s = advance(w, d, g, out, now);
  // Kept apart from the window because the adjustment refills the window before the share is
  // computed.
  arr_max_ = s.extreme;
  if (!s.held) {
    if (d.beyond(newest(w))) {
      // Over the trigger the cabinet takes the whole correction without dividing it; sharing
      // applies to adjustments alone.
      trigger(w, d, s, out, now);
      w.pcs_power = sign_clamp(w.pcs_power, hi, lo);
      EMS_LOG(LOG_DEBUG, "过需量触发 time_new = %ld", static_cast<long>(now));
    } else if (s.adjust()) {
      adjust(w, d, s, g, filter, out, now);
      EMS_LOG(LOG_DEBUG, "功率调整");
      // Starts the window again from the newest reading, so the samples this adjustment has used
      // are not counted toward the next one. The reference keeps the extreme.
      w.arr.fill(g);
      double e = sign_clamp(w.pcs_power, hi, lo);
      // This cabinet takes its share of the step; the others take theirs
      // from the same reading.
      const int n = cabinets();
      const double share = (arr_max_ - target) / n;
      // Reducing: with target 100, extreme 70, output 60 and three cabinets, the full step would
      // go to 30. The share is -10, so this cabinet goes to 50, and three such steps together make
      // up the 30 kW.
      if (out > e && out - e > kShareMin && e - out < share) e = out + share;
      const double gate = gate_ == IncreaseGate::margin ? std::fabs(Pmlmax - _Pmlmax) : kShareMin;
      // Increasing: from output 20 to a wanted 29 with three cabinets, the one-kW gate gives 20 +
      // 9 / 3 = 23. With the margin gate and a 10 kW distance between trigger and target, 9 kW is
      // below the gate and the full 29 stays.
      if (e > 0 && out < e && e - out > gate) e = out + (e - out) / n;
      // Stored in the adjustment branch alone, so after a trigger or a held pass grid_check can
      // still count as new against the older value. The lower grid-check engine stores it on each
      // usable call instead.
      grid_check_last_ = grid_check;
      // Clamped a second time because the shares above start from out, which itself may lie
      // outside the limits.
      w.pcs_power = sign_clamp(e, hi, lo);
    }
    finish(w, out, now, LOG_DEBUG);
  }
  EMS_LOG(LOG_DEBUG, "计算新的PCS输出功率 :%lf", w.pcs_power);
  return w.pcs_power;
}

// ---- lower grid-check engine -------------------------------------------------------------------

void LowerGridCheckEngine::open_trace() {
  trace_opened_ = true;
  trace_ = open_antireflux_trace(voice_.trace_file);
}

double LowerGridCheckEngine::step(double grid_check, double g, double anti_reflux, double filter,
                                  double pcs_max_output, double pcs_min_output, double out, int flag) {
  WindowState &w = w_;
  const char *who = name_or(voice_.name, "lower grid-check controller");
  const int64_t now = now_s();
  // Returns before any logging or argument check, so a reset works even with unusable readings.
  // The 0 returned is not stored as the last result.
  if (flag == 1) {
    // The set-point and the last result survive a reset.
    reset_window(w);
    w.time_new = now;
    frozen_.restart();
    return 0.0;
  }
  EMS_LOG(LOG_NOTICE,
          "grid_check = %lf, grid_power = %lf, anti_reflux = %lf, filter = %lf, pcs_max_output = %lf, "
          "pcs_min_output = %lf, pcs_output = %lf, flag = %d",
          grid_check, g, anti_reflux, filter, pcs_max_output, pcs_min_output, out, flag);
  const bool business = voice_.lines == Lines::load_tracking;
  if (business)
    BUSINESS_LOG(5, AL_ID_0008, nullptr,
                 "[算法]: 负荷跟踪算法 Grid Power: %.2f Anti Reflux: %.2f Filter: %.2f PCS Max Output: %.2f PCS Min "
                 "Output: %.2f PCS Output: %.2f Flag: %d",
                 g, anti_reflux, filter, pcs_max_output, pcs_min_output, out, flag);
  if (!trace_opened_) open_trace();

  const double hi = usable_bound(pcs_max_output);
  const double lo = usable_bound(pcs_min_output);
  if (!all_finite({grid_check, g, anti_reflux, filter, pcs_max_output, pcs_min_output, out})) {
    if (!std::isfinite(grid_check) || !std::isfinite(g)) {
      // Both stored values must lose their discharge: the last result is what is returned now, and
      // the set-point is what the next usable call would otherwise ramp back to.
      w.pcs_power = without_discharge(w.pcs_power);
      pcs_power_tmp_ = without_discharge(pcs_power_tmp_);
    }
    // Returns the last result rather than the set-point, which may be a full group-wide step that
    // this cabinet had only taken a share of.
    const double held = sign_clamp(pcs_power_tmp_, hi, lo);
    report_unusable(unusable_, who, g, out, held);
    return held;
  }
  unusable_ = false;

  const Floor d{0.0, anti_reflux};
  w.pcs_power = clamp_into(w.pcs_power, hi, lo);
  // Remembered for the whole call: it replaces the window pass here and restricts the final result
  // further down.
  const bool frozen = frozen_.frozen(who, grid_check, out, now, kFloorThen);
  if (frozen) {
    w.pcs_power = without_discharge(w.pcs_power);
  } else if (enters(w, d, grid_check != grid_check_last_ && g != newest(w), g, now)) {
    const Scan s = advance(w, d, g, out, now);
    // Later calls that do not enter the window still need this extreme, because the share below is
    // worked out on every call.
    arr_min_ = s.extreme;
    if (!s.held) {
      // A charging PCS corrects at once: the floor is steered from the
      // power that flows, whatever the grid shows.
      if (d.beyond(newest(w)) || out < 0) {
        trigger(w, d, s, out, now);
        EMS_LOG(LOG_NOTICE, "逆流触发 time_new = %ld", static_cast<long>(now));
      } else if (s.adjust()) {
        adjust(w, d, s, g, filter, out, now);
        EMS_LOG(LOG_NOTICE, "功率调整");
      }
      finish(w, out, now, LOG_NOTICE);
    }
  }

  // Every call: the caller gets its share of the stored set-point, ramped.
  const double e = sign_clamp(w.pcs_power, hi, lo);
  w.pcs_power = e;
  double tmp = e;
  EMS_LOG(LOG_NOTICE, "pcs_power = %lf", e);
  int n = 0;
  // Raising the output: with target 5, window minimum 35, output 10 and three cabinets, the
  // set-point is 40 and the share (35 - 5) / 3 = 10, giving 20. A lowered discharge that stays at
  // or above 0 is not divided: tmp remains e and takes effect at once.
  if (out < e && e - out > kShareMin) {
    n = cabinets();
    const double share = (arr_min_ - anti_reflux) / n;
    tmp = e - out > share ? out + share : e;
    EMS_LOG(LOG_NOTICE, "pcs_power_tmp = %lf, arr_min = %lf, anti_reflux = %lf", tmp, arr_min_, anti_reflux);
  }
  // A charging set-point overrides the share computed above, so a charge being reduced is applied
  // in full. A growing charge is divided: from output 0 to -30 with three cabinets gives -10.
  if (e < 0) {
    tmp = e;
    if (out > e && out - e > kShareMin) {
      if (n == 0) n = cabinets();
      tmp = out - (out - e) / n;
    }
    EMS_LOG(LOG_NOTICE, "pcs_power_tmp = %lf, arr_min = %lf, anti_reflux = %lf", tmp, arr_min_, anti_reflux);
  }
  grid_check_last_ = grid_check;
  const double last = w.pcs_output_last;
  const double ramp = std::fabs(kRampShare * hi);
  // The ramp limits growth in magnitude upward, measured from the base of the last unheld pass and
  // not from the last result. With a maximum of 100 the ramp is 20: from 10 a wanted 50 becomes
  // 30. Going from -40 to 10 passes unlimited, because the magnitude shrinks.
  if (tmp > last && std::fabs(tmp) - std::fabs(last) > ramp) tmp = ramp + last;
  // Without a measurement the result only ever moves toward 0: no
  // discharge, and no more charge than the last result.
  if (frozen) tmp = std::clamp(tmp, without_discharge(pcs_power_tmp_), 0.0);

  if (trace_ != nullptr) UD_log_sprintf(trace_, "\n期望功率:%lf", tmp);
  if (business) BUSINESS_LOG(5, AL_ID_0008, nullptr, "[算法]: 负荷跟踪算法 期望功率:%lf", tmp);
  // Share and ramp start from out and the last base, which need not respect the present limits, so
  // the result is clamped once more.
  tmp = sign_clamp(tmp, hi, lo);
  if (trace_ != nullptr) UD_log_sprintf(trace_, "\n限制后功率:%lf", tmp);
  if (business) BUSINESS_LOG(5, AL_ID_0008, nullptr, "[算法]: 负荷跟踪算法 限制后功率:%lf", tmp);
  if (trace_ != nullptr) fwrite_flush_UD_log(trace_);
  EMS_LOG(LOG_NOTICE, "return power = %lf", tmp);
  // The value actually returned, not the set-point, is what an unusable or frozen call builds on
  // next.
  pcs_power_tmp_ = tmp;
  return tmp;
}

void LowerEngine::restart_for_test() {
  // The assignment below resets every member, so the trace pointer and its opened mark are carried
  // over; otherwise the next call would create the trace buffer again.
  UD_log *trace = trace_;
  const bool opened = trace_opened_;
  *this = LowerEngine(voice_);
  trace_ = trace;
  trace_opened_ = opened;
}

void LowerGridCheckEngine::restart_for_test() {
  // Same as for the lower engine: the trace outlives the restart, the control state does not.
  UD_log *trace = trace_;
  const bool opened = trace_opened_;
  *this = LowerGridCheckEngine(voice_);
  trace_ = trace;
  trace_opened_ = opened;
}

// The named copies live for the process and are never destroyed.
static_assert(std::is_trivially_destructible_v<LowerEngine> && std::is_trivially_destructible_v<UpperEngine> &&
              std::is_trivially_destructible_v<UpperGridCheckEngine> &&
              std::is_trivially_destructible_v<LowerGridCheckEngine>);

}  // namespace vb::strategy

namespace {

using vb::strategy::IncreaseGate;
using vb::strategy::Lines;
using vb::strategy::LowerEngine;
using vb::strategy::LowerGridCheckEngine;
using vb::strategy::UpperEngine;
using vb::strategy::UpperGridCheckEngine;
using vb::strategy::Voice;

// Shared by the lower controllers; the upper ones pass null or take no trace at all.
constexpr const char *kTrace = "antiReflux.log";

// One object per exported function, so each keeps its own window, set-point and frozen-reading
// state and a call to one does not disturb another. constinit has them ready before any dynamic
// initialiser runs.
constinit LowerEngine anti_reflux_main{Voice{kTrace, Lines::anti_reflux, "antiReflux"}};
constinit LowerEngine anti_reflux_a{Voice{kTrace, Lines::none, "antiReflux_A"}};
constinit LowerEngine anti_reflux_b{Voice{kTrace, Lines::none, "antiReflux_B"}};
constinit LowerEngine anti_reflux_c{Voice{kTrace, Lines::none, "antiReflux_C"}};
constinit LowerEngine anti_reflux_two_level{Voice{kTrace, Lines::anti_reflux, "xn_antiReflux"}};

constinit UpperEngine exceed_hv{Voice{nullptr, Lines::transformer, "xl_antiReflux"}};
constinit UpperEngine exceed_lv{Voice{nullptr, Lines::lv_transformer, "xl_LV_antiReflux"}};
constinit UpperEngine exceed_a{Voice{nullptr, Lines::none, "xl_antiReflux_A"}};
constinit UpperEngine exceed_b{Voice{nullptr, Lines::none, "xl_antiReflux_B"}};
constinit UpperEngine exceed_c{Voice{nullptr, Lines::none, "xl_antiReflux_C"}};

// The gate decides which increases are divided among the cabinets: the twin pair divides steps
// larger than the distance between its two limits, the other two steps above 1 kW.
constinit UpperGridCheckEngine twin_hv{IncreaseGate::margin, "xl_antiReflux_Twin"};
constinit UpperGridCheckEngine twin_lv{IncreaseGate::margin, "xl_LV_antiReflux_Twin"};
constinit UpperGridCheckEngine exceed_trace_load{IncreaseGate::one_kw, "xl_antiReflux_TraceLoad"};
constinit UpperGridCheckEngine exceed_reverse{IncreaseGate::one_kw, "xl_antiReflux_Reverse"};

constinit LowerGridCheckEngine trace_load{Voice{kTrace, Lines::load_tracking, "antiReflux_TraceLoad"}};
constinit LowerGridCheckEngine reverse_main{Voice{kTrace, Lines::none, "antiReflux_Reverse"}};
constinit LowerGridCheckEngine reverse_a{Voice{kTrace, Lines::none, "antiReflux_Reverse_A"}};
constinit LowerGridCheckEngine reverse_b{Voice{kTrace, Lines::none, "antiReflux_Reverse_B"}};
constinit LowerGridCheckEngine reverse_c{Voice{kTrace, Lines::none, "antiReflux_Reverse_C"}};

}  // namespace

double antiReflux(double grid_power, double anti_reflux, double filter, double pcs_max_output,
                  double pcs_min_output, double pcs_output, int flag) {
  return anti_reflux_main.step(grid_power, anti_reflux, filter, pcs_max_output, pcs_min_output, pcs_output, flag);
}
double antiReflux_A(double grid_power, double anti_reflux, double filter, double pcs_max_output,
                    double pcs_min_output, double pcs_output, int flag) {
  return anti_reflux_a.step(grid_power, anti_reflux, filter, pcs_max_output, pcs_min_output, pcs_output, flag);
}
double antiReflux_B(double grid_power, double anti_reflux, double filter, double pcs_max_output,
                    double pcs_min_output, double pcs_output, int flag) {
  return anti_reflux_b.step(grid_power, anti_reflux, filter, pcs_max_output, pcs_min_output, pcs_output, flag);
}
double antiReflux_C(double grid_power, double anti_reflux, double filter, double pcs_max_output,
                    double pcs_min_output, double pcs_output, int flag) {
  return anti_reflux_c.step(grid_power, anti_reflux, filter, pcs_max_output, pcs_min_output, pcs_output, flag);
}
double xn_antiReflux(double grid_power, double anti_reflux, double filter, double pcs_max_output,
                     double pcs_min_output, double pcs_output, double _anti_reflux, int flag) {
  return anti_reflux_two_level.step_two_level(grid_power, anti_reflux, filter, pcs_max_output, pcs_min_output,
                                              pcs_output, _anti_reflux, flag);
}

double xl_antiReflux(double grid_power, double Pmlmax, double filter, double pcs_max_output, double pcs_min_output,
                     double pcs_output, double _Pmlmax, int flag) {
  return exceed_hv.step(grid_power, Pmlmax, filter, pcs_max_output, pcs_min_output, pcs_output, _Pmlmax, flag);
}
// Acts on the state of xl_antiReflux alone; the low-voltage and per-phase ceilings have no such
// entry.
double xl_antiReflux_back_off(double grid_power, double set_point) { return exceed_hv.back_off(grid_power, set_point); }
double xl_LV_antiReflux(double grid_power, double Pmlmax, double filter, double pcs_max_output,
                        double pcs_min_output, double pcs_output, double _Pmlmax, int flag) {
  return exceed_lv.step(grid_power, Pmlmax, filter, pcs_max_output, pcs_min_output, pcs_output, _Pmlmax, flag);
}
double xl_antiReflux_A(double grid_power, double Pmlmax, double filter, double pcs_max_output,
                       double pcs_min_output, double pcs_output, double _Pmlmax, int flag) {
  return exceed_a.step(grid_power, Pmlmax, filter, pcs_max_output, pcs_min_output, pcs_output, _Pmlmax, flag);
}
double xl_antiReflux_B(double grid_power, double Pmlmax, double filter, double pcs_max_output,
                       double pcs_min_output, double pcs_output, double _Pmlmax, int flag) {
  return exceed_b.step(grid_power, Pmlmax, filter, pcs_max_output, pcs_min_output, pcs_output, _Pmlmax, flag);
}
double xl_antiReflux_C(double grid_power, double Pmlmax, double filter, double pcs_max_output,
                       double pcs_min_output, double pcs_output, double _Pmlmax, int flag) {
  return exceed_c.step(grid_power, Pmlmax, filter, pcs_max_output, pcs_min_output, pcs_output, _Pmlmax, flag);
}

// grid_check decides whether a reading is new or frozen; grid_power is the value held under the
// ceiling.
double xl_antiReflux_Twin(double grid_check, double grid_power, double Pmlmax, double filter,
                          double pcs_max_output, double pcs_min_output, double pcs_output, double _Pmlmax, int flag) {
  return twin_hv.step(grid_check, grid_power, Pmlmax, filter, pcs_max_output, pcs_min_output, pcs_output, _Pmlmax,
                      flag);
}
double xl_LV_antiReflux_Twin(double grid_check, double grid_power, double Pmlmax, double filter,
                             double pcs_max_output, double pcs_min_output, double pcs_output, double _Pmlmax,
                             int flag) {
  return twin_lv.step(grid_check, grid_power, Pmlmax, filter, pcs_max_output, pcs_min_output, pcs_output, _Pmlmax,
                      flag);
}
double xl_antiReflux_TraceLoad(double grid_check, double grid_power, double Pmlmax, double filter,
                               double pcs_max_output, double pcs_min_output, double pcs_output, double _Pmlmax,
                               int flag) {
  return exceed_trace_load.step(grid_check, grid_power, Pmlmax, filter, pcs_max_output, pcs_min_output, pcs_output,
                                _Pmlmax, flag);
}
double xl_antiReflux_Reverse(double grid_check, double grid_power, double Pmlmax, double filter,
                             double pcs_max_output, double pcs_min_output, double pcs_output, double _Pmlmax,
                             int flag) {
  return exceed_reverse.step(grid_check, grid_power, Pmlmax, filter, pcs_max_output, pcs_min_output, pcs_output,
                             _Pmlmax, flag);
}

// Returns this cabinet's share, ramped, and not the stored set-point. The ramp and share are
// worked out on each call, so the result can change even when the reading has not.
double antiReflux_TraceLoad(double grid_check, double grid_power, double anti_reflux, double filter,
                            double pcs_max_output, double pcs_min_output, double pcs_output, int flag) {
  return trace_load.step(grid_check, grid_power, anti_reflux, filter, pcs_max_output, pcs_min_output, pcs_output,
                         flag);
}
double antiReflux_Reverse(double grid_check, double grid_power, double anti_reflux, double filter,
                          double pcs_max_output, double pcs_min_output, double pcs_output, int flag) {
  return reverse_main.step(grid_check, grid_power, anti_reflux, filter, pcs_max_output, pcs_min_output, pcs_output,
                           flag);
}
double antiReflux_Reverse_A(double grid_check, double grid_power, double anti_reflux, double filter,
                            double pcs_max_output, double pcs_min_output, double pcs_output, int flag) {
  return reverse_a.step(grid_check, grid_power, anti_reflux, filter, pcs_max_output, pcs_min_output, pcs_output,
                        flag);
}
double antiReflux_Reverse_B(double grid_check, double grid_power, double anti_reflux, double filter,
                            double pcs_max_output, double pcs_min_output, double pcs_output, int flag) {
  return reverse_b.step(grid_check, grid_power, anti_reflux, filter, pcs_max_output, pcs_min_output, pcs_output,
                        flag);
}
double antiReflux_Reverse_C(double grid_check, double grid_power, double anti_reflux, double filter,
                            double pcs_max_output, double pcs_min_output, double pcs_output, int flag) {
  return reverse_c.step(grid_check, grid_power, anti_reflux, filter, pcs_max_output, pcs_min_output, pcs_output,
                        flag);
}

// Puts every controller above back to its initial state. A newly added controller has to be listed
// here as well, or its state carries over from one test to the next.
void antiReflux_restart_for_test() {
  for (LowerEngine *e : {&anti_reflux_main, &anti_reflux_a, &anti_reflux_b, &anti_reflux_c, &anti_reflux_two_level})
    e->restart_for_test();
  for (UpperEngine *e : {&exceed_hv, &exceed_lv, &exceed_a, &exceed_b, &exceed_c}) e->restart_for_test();
  for (UpperGridCheckEngine *e : {&twin_hv, &twin_lv, &exceed_trace_load, &exceed_reverse}) e->restart_for_test();
  for (LowerGridCheckEngine *e : {&trace_load, &reverse_main, &reverse_a, &reverse_b, &reverse_c})
    e->restart_for_test();
}

// Reduces an active-power ceiling so that, together with the reactive power, the apparent power
// stays within K1 percent of pmlmax.
double apply_pmlmax_activepower_limit(double demand_limit, double pmlmax, int K1, double reactive_power) {
  const double k1 = static_cast<double>(K1) / 100.0;
  // An out-of-range factor skips the reduction: the demand limit is returned as given, or 0 when
  // it is not finite.
  if (k1 < 0 || k1 > 1) {
    EMS_LOG(LOG_WARNING, "异常需量控制系数 K1=%d demand_limit=%.2f", K1, demand_limit);
    return std::isfinite(demand_limit) ? demand_limit : 0.0;
  }
  const double s = k1 * std::fabs(pmlmax);  // the apparent power allowed
  const double q = std::fabs(reactive_power);
  // The power triangle. With pmlmax 1000, K1 90 and 540 kvar, s is 900 and 900² - 540² = 518400,
  // whose root leaves 720 kW; a demand limit of 800 is then cut to 720.
  const double d = s * s - q * q;
  // When the reactive power alone uses up the allowance, no active power is left and the figure is
  // 0. An undefined difference stays NaN instead of becoming 0, so it does not close the ceiling.
  const double active = d > 0 ? std::sqrt(d) : (std::isnan(d) ? d : 0.0);
  // The argument order matters: std::min returns its first argument when the comparison with NaN
  // fails, so an unknown active figure leaves the demand limit in force.
  double limit = std::min(demand_limit, active);
  if (!std::isfinite(limit)) limit = demand_limit;
  // Never a ceiling that is not a number: an unknown demand limit gives way
  // to the apparent-power figure, and that to 0.
  if (!std::isfinite(limit)) limit = std::isfinite(active) ? active : 0.0;
  EMS_LOG(LOG_DEBUG,
          "demand_limit=%.2f pmlmax=%.2f K1=%d reactive_power=%.2f active_limit=%.2f final_limit=%.2f", demand_limit,
          pmlmax, K1, reactive_power, active, limit);
  return limit;
}

// The enable callback handed over when a trace buffer is created. It ignores the buffer and
// answers with the lowest bit of the level mask, so the traces of these controllers are switched
// together.
int set_antiReflux_log_en(UD_log *) { return static_cast<int>(ud_log_Level.load() & 1); }
