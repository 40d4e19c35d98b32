// The grid-limit controllers: each turns a strategy's wish into the next PCS
// set-point that keeps the grid power at the connection point on the right
// side of a limit, a floor (no export, anti-backflow) or a ceiling
// (transformer capacity, maximum demand, low-voltage transformer).
//
// A controller keeps a window of the last ten grid samples. It corrects the
// set-point when the newest sample crosses the limit, when the window shows a
// sustained deviation, or when the window has stood still for more than 10 s;
// after a correction that left the grid beyond its target it holds still for
// a few passes. Called once per strategy pass with the latest grid power and
// the PCS power now flowing (kW; PCS positive = discharge, grid positive =
// import). A call with flag 1 and every other argument 0 resets the window.
//
// Each named function below is one controller with its own state for the
// life of the process, stepped by one thread (the energy engine's); there is
// no lock. The types in vb::strategy are those controllers, so that a caller
// (or a test) may keep a fresh one of its own.
//
// An argument that is not a finite number runs no pass: the state stays as
// it was (a reset still resets) and the call returns the last set-point,
// within the bounds, a bound that is not finite counting as 0. A grid
// reading that is not a number is no measurement: the lower (floor)
// controllers, which exist to prevent export and cannot without one, then
// take a discharge to 0 (a charge is held).
//
// A frozen reading is no measurement either (FrozenReading): while it lasts
// no controller corrects on it; the lower ones take a discharge to 0 (a
// charge is held, never raised), the upper ones hold their set-point. The
// reading moving again ends it and normal control resumes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

struct UD_log;

namespace vb::strategy {

// The operator lines a controller writes besides its result.
enum class Lines {
  none,
  anti_reflux,     // "[算法]: 防逆流算法 ..."
  load_tracking,   // "[算法]: 负荷跟踪算法 ..."
  transformer,     // "[算法]: 变压器保护算法 ..." (inputs only)
  lv_transformer,  // "[算法]: 低压侧变压器保护算法 ..." (inputs only)
};

// What a controller writes: the trace buffer it fills each pass (null for
// none), its operator (business-log) lines and the name its warnings give.
struct Voice {
  const char *trace_file = nullptr;
  Lines lines = Lines::none;
  const char *name = nullptr;  // null: "grid-limit controller"
};

// The PCS power change (kW) a grid meter must show: its resolution. A PCS
// that moves by more than this moves every meter's reading (or the load
// moved the other way by exactly as much, to the last bit).
inline constexpr double kMeterResolutionKw = 1.0;
// How long (whole s) a live meter may take to show a PCS move: its next
// poll or two.
inline constexpr int64_t kMeterResponseS = 3;

// Tells a frozen grid reading from a steady one. A reading that has not
// moved (bit for bit) for longer than the stale window (10 s), while the
// PCS power moved by more than kMeterResolutionKw since the reading last
// moved and at least kMeterResponseS ago, comes from a meter (or a gateway)
// that no longer measures: frozen, no measurement. The episode is reported
// once at WARNING, naming the controller, and ends when the reading moves.
// A controller not called for longer than the stale window, or reset,
// starts watching afresh.
class FrozenReading {
 public:
  constexpr FrozenReading() = default;

  // One pass of the controller who, with its reading and the PCS power
  // (finite numbers): true while the reading counts as frozen. then names
  // what the controller does meanwhile, for the warning (none when who is
  // null).
  bool frozen(const char *who, double reading, double pcs_output, int64_t now, const char *then);
  void restart() { *this = FrozenReading(); }

 private:
  uint64_t bits_ = 0;               // the reading, bit for bit
  std::optional<int64_t> moved_at_;  // s when it last moved; none: nothing seen yet
  int64_t seen_at_ = 0;             // s of the last pass
  double out_at_move_ = 0.0;        // the PCS power when it last moved
  double out_moved_to_ = 0.0;       // the PCS power that went past the resolution since
  int64_t pcs_moved_at_ = 0;        // s when it did
  bool pcs_moved_ = false;
  bool episode_ = false;
};

// A meter's raw reading for the group shares. The share formulas of
// several cabinets mix this cabinet's own PCS power into the value the
// controllers get, so a frozen meter moves there with the PCS and no
// controller could tell; the strategy watches the raw reading instead and,
// while it counts as frozen (FrozenReading) on a group of more than one
// cabinet, hands the controllers a reading that is not a number, which
// they take as no measurement (a floor takes its discharge to 0, a ceiling
// holds). A single cabinet's controllers see the raw reading themselves.
class SharedReadingWatch {
 public:
  constexpr explicit SharedReadingWatch(const char *who) : who_(who) {}

  // The reading to share this pass: raw, or not a number while frozen on a
  // group of more than one cabinet.
  double reading(double raw, double pcs_output, int cabinets);

 private:
  const char *who_;
  FrozenReading frozen_;
};

// The window and the follow/hold cycle that every controller keeps.
struct WindowState {
  static constexpr int kSamples = 10;
  std::array<double, kSamples> arr{};  // grid samples (kW)
  int cnt = 0;                         // index of the newest sample
  double pcs_power = 0.0;              // the running set-point
  double ref = 0.0;                    // window extreme at the last correction (min below, max above)
  int follow_en = 0;                   // set by a correction that left the grid beyond the target
  int anti_reflux_cnt = 0;             // hold counter after a correction
  std::optional<int64_t> time_new;     // monotonic s of the last window change or correction; none: never
  int delay_cnt = 0;
  double pcs_output_last = 0.0;        // the PCS power seen (or substituted) at the last completed pass
};

// The lower-limit controller: keeps the grid power at or above a floor,
// reacting at once when the newest sample falls below the trigger level.
class LowerEngine {
 public:
  constexpr explicit LowerEngine(Voice voice = {}) : voice_(voice) {}

  // Floor anti_reflux, trigger 0 (export).
  double step(double grid_power, double anti_reflux, double filter, double pcs_max_output, double pcs_min_output,
              double pcs_output, int flag);
  // Trigger anti_reflux, floor _anti_reflux.
  double step_two_level(double grid_power, double anti_reflux, double filter, double pcs_max_output,
                        double pcs_min_output, double pcs_output, double _anti_reflux, int flag);

  const WindowState &state() const { return w_; }
  // Back to the state of a new copy (its trace buffer kept).
  void restart_for_test();

 private:
  double pass(double trigger, double target, double grid_power, double filter, double pcs_max_output,
              double pcs_min_output, double pcs_output, int flag);
  void open_trace();

  Voice voice_;
  WindowState w_;
  FrozenReading frozen_;
  UD_log *trace_ = nullptr;
  bool trace_opened_ = false;
  bool unusable_ = false;  // the last call had an argument that is not a number
};

// The upper-limit controller: keeps the grid power at or below Pmlmax,
// steering it to _Pmlmax.
class UpperEngine {
 public:
  constexpr explicit UpperEngine(Voice voice = {}) : voice_(voice) {}

  double step(double grid_power, double Pmlmax, double filter, double pcs_max_output, double pcs_min_output,
              double pcs_output, double _Pmlmax, int flag);

  // The site exports while the controller, as a ceiling on the import,
  // holds a discharge: the running set-point is lowered to set_point at
  // once (never raised, never below 0) and the window starts again on the
  // export reading grid_power, so that no older sample brings the old
  // discharge back. Returns the running set-point.
  double back_off(double grid_power, double set_point);

  const WindowState &state() const { return w_; }
  void restart_for_test() { *this = UpperEngine(voice_); }

 private:
  Voice voice_;
  WindowState w_;
  FrozenReading frozen_;
  bool unusable_ = false;
};

// When the upper grid-check controller shares an increase over the group:
// once it exceeds the band between ceiling and target, or once it exceeds
// 1 kW.
enum class IncreaseGate { margin, one_kw };

// The upper-limit controller that corrects only on a new meter reading
// (grid_check) and shares its corrections over the cabinets of the group.
class UpperGridCheckEngine {
 public:
  constexpr explicit UpperGridCheckEngine(IncreaseGate gate = IncreaseGate::margin, const char *name = nullptr)
      : gate_(gate), name_(name) {}

  double step(double grid_check, double grid_power, double Pmlmax, double filter, double pcs_max_output,
              double pcs_min_output, double pcs_output, double _Pmlmax, int flag);

  const WindowState &state() const { return w_; }
  void restart_for_test() { *this = UpperGridCheckEngine(gate_, name_); }

 private:
  IncreaseGate gate_;
  const char *name_;
  WindowState w_;
  FrozenReading frozen_;
  double grid_check_last_ = 0.0;
  double arr_max_ = 0.0;
  bool called_ = false;
  bool unusable_ = false;
};

// The lower-limit controller that corrects only on a new meter reading, also
// whenever the PCS is charging, and hands the caller its share of every
// increase or charge over the group, ramped to a fifth of the maximum output
// per pass. The running set-point stays unshared.
class LowerGridCheckEngine {
 public:
  constexpr explicit LowerGridCheckEngine(Voice voice = {}) : voice_(voice) {}

  double step(double grid_check, double grid_power, double anti_reflux, double filter, double pcs_max_output,
              double pcs_min_output, double pcs_output, int flag);

  const WindowState &state() const { return w_; }
  void restart_for_test();

 private:
  void open_trace();

  Voice voice_;
  WindowState w_;
  FrozenReading frozen_;
  double grid_check_last_ = 0.0;
  double arr_min_ = 0.0;
  double pcs_power_tmp_ = 0.0;  // the value the last call returned
  UD_log *trace_ = nullptr;
  bool trace_opened_ = false;
  bool unusable_ = false;
};

}  // namespace vb::strategy

// ---- the controllers of the strategies, each with its own state ----------------------------------

// Anti-backflow: grid power held at or above anti_reflux.
double antiReflux(double grid_power, double anti_reflux, double filter, double pcs_max_output,
                  double pcs_min_output, double pcs_output, int flag);
// Anti-backflow per phase.
double antiReflux_A(double grid_power, double anti_reflux, double filter, double pcs_max_output,
                    double pcs_min_output, double pcs_output, int flag);
double antiReflux_B(double grid_power, double anti_reflux, double filter, double pcs_max_output,
                    double pcs_min_output, double pcs_output, int flag);
double antiReflux_C(double grid_power, double anti_reflux, double filter, double pcs_max_output,
                    double pcs_min_output, double pcs_output, int flag);
// Anti-backflow triggered below anti_reflux, steering to _anti_reflux.
double xn_antiReflux(double grid_power, double anti_reflux, double filter, double pcs_max_output,
                     double pcs_min_output, double pcs_output, double _anti_reflux, int flag);

// Transformer capacity or maximum demand on the high-voltage side: grid
// power held at or below Pmlmax, steered to _Pmlmax.
double xl_antiReflux(double grid_power, double Pmlmax, double filter, double pcs_max_output, double pcs_min_output,
                     double pcs_output, double _Pmlmax, int flag);
// A discharge xl_antiReflux holds lowered at once on an export reading
// (UpperEngine::back_off); its running set-point.
double xl_antiReflux_back_off(double grid_power, double set_point);
// The same for the low-voltage transformer meter.
double xl_LV_antiReflux(double grid_power, double Pmlmax, double filter, double pcs_max_output,
                        double pcs_min_output, double pcs_output, double _Pmlmax, int flag);
// Per-phase upper limits.
double xl_antiReflux_A(double grid_power, double Pmlmax, double filter, double pcs_max_output,
                       double pcs_min_output, double pcs_output, double _Pmlmax, int flag);
double xl_antiReflux_B(double grid_power, double Pmlmax, double filter, double pcs_max_output,
                       double pcs_min_output, double pcs_output, double _Pmlmax, int flag);
double xl_antiReflux_C(double grid_power, double Pmlmax, double filter, double pcs_max_output,
                       double pcs_min_output, double pcs_output, double _Pmlmax, int flag);

// Upper limits with change detection on the raw reading grid_check and
// corrections shared over the group (increase shared beyond |Pmlmax -
// _Pmlmax|).
double xl_antiReflux_Twin(double grid_check, double grid_power, double Pmlmax, double filter,
                          double pcs_max_output, double pcs_min_output, double pcs_output, double _Pmlmax, int flag);
double xl_LV_antiReflux_Twin(double grid_check, double grid_power, double Pmlmax, double filter,
                             double pcs_max_output, double pcs_min_output, double pcs_output, double _Pmlmax,
                             int flag);
// The same with the increase shared beyond 1 kW: charging from surplus
// power (called with pcs_max_output 0, so the result is a charge power).
double xl_antiReflux_TraceLoad(double grid_check, double grid_power, double Pmlmax, double filter,
                               double pcs_max_output, double pcs_min_output, double pcs_output, double _Pmlmax,
                               int flag);
double xl_antiReflux_Reverse(double grid_check, double grid_power, double Pmlmax, double filter,
                             double pcs_max_output, double pcs_min_output, double pcs_output, double _Pmlmax,
                             int flag);

// Lower limits with change detection on grid_check, group shares and the
// ramp: load tracking (with its operator lines), reverse-to-charge and its
// phase copies.
double antiReflux_TraceLoad(double grid_check, double grid_power, double anti_reflux, double filter,
                            double pcs_max_output, double pcs_min_output, double pcs_output, int flag);
double antiReflux_Reverse(double grid_check, double grid_power, double anti_reflux, double filter,
                          double pcs_max_output, double pcs_min_output, double pcs_output, int flag);
double antiReflux_Reverse_A(double grid_check, double grid_power, double anti_reflux, double filter,
                            double pcs_max_output, double pcs_min_output, double pcs_output, int flag);
double antiReflux_Reverse_B(double grid_check, double grid_power, double anti_reflux, double filter,
                            double pcs_max_output, double pcs_min_output, double pcs_output, int flag);
double antiReflux_Reverse_C(double grid_check, double grid_power, double anti_reflux, double filter,
                            double pcs_max_output, double pcs_min_output, double pcs_output, int flag);

// The active-power ceiling (kW) under the demand limit and under the
// apparent power K1 % of |pmlmax| leaves beside the reactive power. A K1
// outside 0..100 is reported at WARNING and the demand limit returned. The
// result is always a finite number: a demand limit that is not finite gives
// way to the apparent-power figure, and to 0 when that cannot be computed
// either.
double apply_pmlmax_activepower_limit(double demand_limit, double pmlmax, int K1, double reactive_power);

// Enable callback of the "antiReflux.log" trace buffers: 1 while bit 0 of
// the operator's trace mask is set.
int set_antiReflux_log_en(UD_log *log);

// Makes every named controller above a new copy again. For tests only: the
// copies are process-wide and a reset keeps part of their state.
void antiReflux_restart_for_test();
