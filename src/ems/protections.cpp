// The fast-stop protections. Each protection keeps one word of causes
// (one bit per cause), publishes it in "EMS" tags and, when the word leaves
// 0, asks actuation for zero power once.
#include "ems/protections.h"

#include <atomic>
#include <algorithm>
#include <iterator>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ems/actuation.h"
#include "ems/group_commands.h"
#include "logs/business_log.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/process.h"
#include "settings/usercfg.h"

const char *const fast_stop_system_state_tab[FAST_STOP_SYSTEM_STATE_TAB_SIZE] = {
    "BMS.CellVolHighWarn3", "BMS.RackVolHighWarn3", "BMS.CellVolLowWarn3",  "BMS.RackVolLowWarn3",
    "EMS.IoProtect",        "EMS.MeterError",       "PCS.DevFault",         "PCS.TotalFailure",
    "EMS.UserStop1",        "EMS.UserStop2",        "EMS.UserStop3",        "EMS.TempCtrlErr",
    "EMS.AllFire",          "EMS.EmsConnectState",  "EMS.G100LockState",    "EMS.LcSysStatus",
};

namespace {

constexpr uint32_t bit(int n) { return 1u << n; }

constexpr uint32_t kSocBit = bit(0);
constexpr uint32_t kWarningBits = bit(1) | bit(2) | bit(3) | bit(4);
constexpr uint32_t kCellBit = bit(5);
constexpr double kDcVoltageLow = 50.0;     // V
constexpr time_t kSupplyLossWindowS = 5;   // fire signals ignored this long after a supply loss

// ---- values ----------------------------------------------------------------------------------

double as_double(const tag_value_t *v) {
  return v->type == 1 ? v->value.to_float : static_cast<double>(v->value.to_int);
}
int as_int(const tag_value_t *v) {
  return v->type == 1 ? static_cast<int>(v->value.to_float) : static_cast<int>(v->value.to_int);
}
bool is(const char *a, const char *b) { return std::strcmp(a, b) == 0; }
int ems_int(const char *tag) { return dev_get_dev_tag_int("EMS", tag); }
double ems_float(const char *tag) { return dev_get_dev_tag_float("EMS", tag); }
void set_ems_int(const char *tag, int v) { dev_set_dev_tag_int("EMS", tag, v); }
time_t now_s() { return static_cast<time_t>(vb::clock().epoch_ms() / 1000); }

bool dod_on() { return ems_int("EnProtectDOD") != 0; }
bool bms_alarms_on() { return ems_int("EnBmsAlarm") != 0; }

void zero_request() {
  lc_power_info_t zero{};
  set_lc_power(&zero);
}

// A limit with its recovery band: a value at or past the limit is beyond
// it, and counts as back only once it is inside by more than the band; in
// between nothing changes. dir +1 guards an upper limit, -1 a lower one.
struct Band {
  double limit;
  double err;
  int dir;
  bool beyond(double x) const { return dir * x >= dir * limit; }
  bool back(double x) const { return dir * x < dir * limit - err; }
};

Band soc_upper(double limit) { return {limit, ems_float("SOCmaxErr"), +1}; }
Band soc_lower(double limit) { return {limit, ems_float("SOCminErr"), -1}; }
Band soc_high() { return soc_upper(ems_float("SOCmax")); }
Band soc_low() { return soc_lower(ems_float("SOCmin")); }

// Cell-voltage settings in millivolts: volts times 1000 in the settings'
// single precision, truncated (4.2 V gives 4200 mV, not 4199).
double mv(float volts) { return static_cast<double>(static_cast<int>(volts * 1000)); }
Band cell_high() {
  return {mv(g_usercfg_variant.SingleMaxVoltage), mv(g_usercfg_variant.SingleMaxVoltageErr), +1};
}
Band cell_low() {
  return {mv(g_usercfg_variant.SingleMinVoltage), mv(g_usercfg_variant.SingleMinVoltageErr), -1};
}

// The DOD state against two limits: 1 at the upper one, 2 at the lower one,
// each kept until the SOC is back inside its band.
int dod_step(int state, double soc, const Band &up, const Band &low) {
  if (up.beyond(soc))
    state = 1;
  else if (low.beyond(soc))
    state = 2;
  if ((state == 1 && up.back(soc)) || (state == 2 && low.back(soc))) state = 0;
  return state;
}

// ---- the words -------------------------------------------------------------------------------

// A protection word. The callbacks of one word run on several threads, so
// bits change only by atomic read-modify-write: a cause set or cleared on
// one thread never drops another thread's. Each change reports the word
// before and after it, and transitions are decided from that pair alone, so
// exactly one thread sees the word leave 0.
class Word {
 public:
  struct Change {
    uint32_t before;
    uint32_t after;
    bool raised() const { return before == 0 && after != 0; }
    bool released() const { return before != 0 && after == 0; }
    bool set_new_bit() const { return (after & ~before) != 0; }
  };

  Change set(uint32_t mask) {
    const uint32_t b = bits_.fetch_or(mask);
    return {b, b | mask};
  }
  Change clear(uint32_t mask) {
    const uint32_t b = bits_.fetch_and(~mask);
    return {b, b & ~mask};
  }
  Change put(uint32_t mask, bool on) { return on ? set(mask) : clear(mask); }
  Change same() const {
    const uint32_t w = load();
    return {w, w};
  }
  uint32_t load() const { return bits_.load(); }
  // Released, and nothing shown yet (as at the start).
  void reset() {
    std::lock_guard lk(mu_);
    bits_ = 0;
    shown_ = 0;
  }

  // Runs f(word, shown) under the word's lock with the word as it is now;
  // shown is what the previous publication left (f updates it). Tag writes
  // queued by two threads could otherwise land out of order and leave a tag
  // showing an older state than the word.
  template <class F>
  void publish(F &&f) {
    std::lock_guard lk(mu_);
    f(load(), shown_);
  }

 private:
  std::atomic<uint32_t> bits_{0};
  std::mutex mu_;
  uint32_t shown_ = 0;  // guarded by mu_
};

Word pro_chg_flag;
Word pro_dischg_flag;
Word temp_ctrl_status;
Word fire_status;  // its shown value is hold_status, the last word acted upon

// The system-state word. Its sources are the table's own tags (device 0)
// and the same PCS and BMS sources of the cabinet's further PCS and BMS
// (devices 1 and up, see state_source): a bit of the word stands while it
// stands for any device, so one device's recovery leaves another's fault
// in place. The bits of each device change under one lock, which also
// orders the publication of the word; readers load the word without it.
class SystemState {
 public:
  static constexpr int kDevices = 1 + 2 * 9;

  struct Change {
    Word::Change word;
    uint32_t device_before, device_after;
  };

  Change put(int device, uint32_t mask, bool on) {
    std::lock_guard lk(mu_);
    uint32_t &d = bits_[device];
    const uint32_t device_before = d;
    d = on ? d | mask : d & ~mask;
    const uint32_t before = word_.load();
    uint32_t after = 0;
    for (uint32_t b : bits_) after |= b;
    word_.store(after);
    set_ems_int("SysStatusWord", static_cast<int>(after));
    set_ems_int("SysStatus", after != 0 ? 1 : 0);
    return {{before, after}, device_before, d};
  }
  Change same() { return put(0, 0, true); }
  uint32_t load() const { return word_.load(); }
  void reset() {
    std::lock_guard lk(mu_);
    std::fill(std::begin(bits_), std::end(bits_), 0u);
    word_ = 0;
  }

 private:
  std::mutex mu_;
  uint32_t bits_[kDevices] = {};  // guarded by mu_
  std::atomic<uint32_t> word_{0};
};

SystemState system_status;

std::atomic<time_t> voltage_ch_time{0};
std::atomic<time_t> voltage_dc_time{0};
// A BMS cell-voltage tag and the episodes of its unit problems: a reading
// in volts (scaled) and one that can be neither volts nor millivolts
// (refused). Each tag has its own, whichever side reads it.
struct CellTag {
  const char *key;   // "BMS.<name>"
  const char *name;  // the tag of device "BMS"
  vb::Episode volts;
  vb::Episode refused;
};
CellTag max_cell{"BMS.RackMaxVoltage", "RackMaxVoltage", {}, {}};
CellTag min_cell{"BMS.RackMinVoltage", "RackMinVoltage", {}, {}};
// The cell-voltage checks of both sides: their delays, bit 5 and the shared
// "EMS.CellThresholdAlarm" are decided together, because the main loop's
// delayed trip and the BMS thread's recovery can otherwise cross.
std::mutex cell_mu;

std::atomic<int> chadischapro{0};
// A fire signal arrived inside the window after a supply loss.
std::atomic<bool> fire_ignored{false};

// ---- a bit by its source -----------------------------------------------------------------------

enum class When { nonzero, zero, one };
struct Source {
  const char *name;
  int bit;
  When when;
};
bool holds(When w, int v) { return w == When::nonzero ? v != 0 : w == When::zero ? v == 0 : v == 1; }

constexpr Source kSystemStateNot[] = {{"PCS.Online", 16, When::zero}, {"BMS.Online", 17, When::zero}};
// The sources of a further PCS or BMS, by tag name.
constexpr Source kFurtherPcs[] = {{"DevFault", 6, When::nonzero}, {"TotalFailure", 7, When::nonzero},
                                  {"Online", 16, When::zero}};
constexpr Source kFurtherBms[] = {{"CellVolHighWarn3", 0, When::nonzero}, {"RackVolHighWarn3", 1, When::nonzero},
                                  {"CellVolLowWarn3", 2, When::nonzero},  {"RackVolLowWarn3", 3, When::nonzero},
                                  {"Online", 17, When::zero}};
// "PCS2".."PCS10" and "BMS2".."BMS10".
constexpr int kFurtherFirst = 2;
constexpr int kFurtherLast = 10;

// One source of the system-state word: its device slot, bit and rule, and
// whether it is a BMS's (gated by "EMS.EnBmsAlarm", its "Online" aside).
struct StateSource {
  int device;
  int bit;
  When when;
  bool bms;
  bool online;
};

// The numbered device "<prefix><k>" of name (k from 2 to 10), with the tag
// after its point; 0 when name is not one.
int further_index(const char *name, const char *prefix, const char **tag) {
  const std::size_t n = std::strlen(prefix);
  if (std::strncmp(name, prefix, n) != 0) return 0;
  char *end = nullptr;
  const long k = std::strtol(name + n, &end, 10);
  if (end == name + n || *end != '.' || k < kFurtherFirst || k > kFurtherLast) return 0;
  *tag = end + 1;
  return static_cast<int>(k);
}

std::optional<StateSource> state_source(const char *name) {
  for (int i = 0; i < FAST_STOP_SYSTEM_STATE_TAB_SIZE; ++i)
    if (is(name, fast_stop_system_state_tab[i]))
      return StateSource{0, i, When::nonzero, std::strncmp(name, "BMS.", 4) == 0, false};
  for (const Source &s : kSystemStateNot)
    if (is(name, s.name)) return StateSource{0, s.bit, s.when, std::strncmp(name, "BMS.", 4) == 0, true};
  const char *tag = nullptr;
  if (const int k = further_index(name, "PCS", &tag); k != 0) {
    for (const Source &s : kFurtherPcs)
      if (is(tag, s.name)) return StateSource{k - 1, s.bit, s.when, false, s.bit == 16};
  } else if (const int b = further_index(name, "BMS", &tag); b != 0) {
    for (const Source &s : kFurtherBms)
      if (is(tag, s.name)) return StateSource{kFurtherLast - 1 + b - 1, s.bit, s.when, true, s.bit == 17};
  }
  return std::nullopt;
}

// One value of a system-state source: its bit, the word published, a
// further device's fault said, and one zero request when the word leaves 0.
void system_state_input(const char *name, int v) {
  if (std::strstr(name, "PCS.Online") != nullptr && v == 0)
    for (const char *tag : {"ActivePower", "ReactivePower", "PhaseAPower", "PhaseBPower", "PhaseCPower"})
      dev_set_dev_tag_float("EMS", tag, 0.0);
  const std::optional<StateSource> src = state_source(name);
  // A BMS that is off line stops the cabinet whatever "EMS.EnBmsAlarm"
  // says: only the BMS's alarm sources follow it.
  if (!bms_alarms_on() && (src ? src->bms && !src->online : std::strncmp(name, "BMS.", 4) == 0)) {
    EMS_LOG(LOG_NOTICE, "enableBmsAlarm is not true, nod:%s, val:%d", name, v);
    return;
  }
  const SystemState::Change c = src ? system_status.put(src->device, bit(src->bit), holds(src->when, v))
                                    : system_status.same();
  if (src && src->device > 0 && c.device_before != c.device_after) {
    if (c.device_after & ~c.device_before)
      EMS_LOG(LOG_ERR, "%s = %d: a fault of a further PCS or BMS stops the cabinet (system state word 0x%x)", name, v,
              c.word.after);
    else if (c.device_after == 0)
      EMS_LOG(LOG_NOTICE, "%s = %d: the further device's fault is gone", name, v);
  }
  if (c.word.raised()) zero_request();
}
constexpr Source kTempCtrl[] = {{"AIRCOND.Online", 0, When::zero},
                                {"AIRCOND.FaultWarning", 1, When::one},
                                {"LIQUID_COOLING.Online", 2, When::zero},
                                {"LIQUID_COOLING.FaultWarning", 3, When::one}};

// The word's change for a source of a table (none for another name).
template <std::size_t N>
Word::Change put_source(Word &word, const Source (&table)[N], const char *name, int v) {
  for (const Source &s : table)
    if (is(name, s.name)) return word.put(bit(s.bit), holds(s.when, v));
  return word.same();
}

// ---- charge and discharge sides --------------------------------------------------------------

struct Side {
  Word &word;
  const char *warnings[4];  // bits 1 to 4
  const char *user_stops[3];
  uint32_t user_stop_bit;
  CellTag &cell;        // this side's cell-voltage tag
  CellTag &other_cell;  // the other side's, for the shared alarm
  std::atomic<time_t> &delay_start;
  const char *flag;  // the "EMS" tag of the prohibition
  Band (*soc_band)();
  Band (*cell_band)();
  Band (*other_cell_band)();
  void (*log_released)();
  void (*log_triggered)(const char *source);
};

// Both lines of a side share one object, so each transition is written
// once, a repeat is not, and a later stop by the same cause is written again.
constexpr const char *kBusinessObj = "EMS";

const Side kCharge{
    pro_chg_flag,
    {"BMS.CellVolHighWarn2", "BMS.CellVolHighWarn3", "BMS.RackVolHighWarn2", "BMS.RackVolHighWarn3"},
    {"EMS.UserStopCha1", "EMS.UserStopCha2", "EMS.UserStopCha3"},
    bit(6),
    max_cell,
    min_cell,
    voltage_ch_time,
    "ProhibiteCha",
    soc_high,
    cell_high,
    cell_low,
    [] { BUSINESS_LOG(5, SINGLE_ID_0001, kBusinessObj, "[单柜]EMS禁充->解除"); },
    [](const char *source) { BUSINESS_LOG(5, SINGLE_ID_0001, kBusinessObj, "[单柜]EMS禁充->触发，触发源:%s", source); },
};

const Side kDischarge{
    pro_dischg_flag,
    {"BMS.CellVolLowWarn2", "BMS.CellVolLowWarn3", "BMS.RackVolLowWarn2", "BMS.RackVolLowWarn3"},
    {"EMS.UserStopDisCha1", "EMS.UserStopDisCha2", "EMS.UserStopDisCha3"},
    bit(7),
    min_cell,
    max_cell,
    voltage_dc_time,
    "ProhibiteDisc",
    soc_low,
    cell_low,
    cell_high,
    [] { BUSINESS_LOG(5, SINGLE_ID_0002, kBusinessObj, "[单柜]EMS禁放->解除"); },
    [](const char *source) { BUSINESS_LOG(5, SINGLE_ID_0002, kBusinessObj, "[单柜]EMS禁放->触发，触发源:%s", source); },
};

bool delay_due(const std::atomic<time_t> &start, time_t now) {
  const int delay = g_usercfg_variant.SingleVoltageTime;
  const time_t s = start.load();
  return delay != 0 && s != 0 && now - s >= delay;
}

}  // namespace

CellVoltage cell_voltage_mv(double reading, bool bms_online, const char *what, vb::Episode &volts,
                            vb::Episode &refused) {
  constexpr double kVoltsBelow = 10;         // no cell has 10 mV; no cell has 10 V
  constexpr double kLeastMillivolts = 1000;  // nor 1 V
  const char *name = what != nullptr ? what : "cell voltage";
  const bool in_no_unit = !std::isfinite(reading) || (bms_online && (reading < 0 || (reading >= kVoltsBelow &&
                                                                                     reading < kLeastMillivolts)));
  if (in_no_unit) {
    if (refused.begin())
      EMS_LOG(LOG_ERR,
              "%s reads %g%s: neither volts nor millivolts of a cell, refused and taken as beyond the cell-voltage "
              "limit (check the unit and scale of the BMS template)",
              name, reading, bms_online ? " while the BMS is on line" : "");
    return {true, 0};
  }
  refused.end();
  if (!bms_online || reading >= kVoltsBelow) {
    volts.end();
    return {false, reading};
  }
  if (volts.begin())
    EMS_LOG(LOG_WARNING,
            "%s reads %g while the BMS is on line: taken as volts and compared as %.0f mV (check the unit and scale "
            "of the BMS template)",
            name, reading, reading * 1000);
  return {false, reading * 1000};
}

namespace {

// A cell-voltage reading as the checks compare it.
struct CellReading {
  bool measured = false;  // false: no tag to read, nothing changes on it
  bool refused = false;   // no cell voltage in any unit: beyond every limit, never back inside
  double mv = 0;
};

// The reading of a cell-voltage tag in millivolts, volts scaled and a
// reading in no unit refused (cell_voltage_mv).
CellReading cell_reading(CellTag &tag, double reading) {
  const CellVoltage v = cell_voltage_mv(reading, dev_get_dev_tag_int("BMS", "Online") == 1, tag.key, tag.volts,
                                        tag.refused);
  return {true, v.refused, v.mv};
}

// The other side's reading, as its tag holds it now.
CellReading other_cell_reading(CellTag &tag) {
  double v = 0;
  if (dev_get_dev_tag_float_with_result("BMS", tag.name, &v) != 0) return {};
  return cell_reading(tag, v);
}

Word::Change cell_trip(const Side &s) {
  set_ems_int("CellThresholdAlarm", 1);
  return s.word.set(kCellBit);
}

// The cell-voltage check of a side; a null value: its delay has run out.
Word::Change cell_voltage_check(const Side &s, const tag_value_t *value) {
  std::lock_guard lk(cell_mu);
  if (ems_int("enSingleVoltage") == 0) {
    s.delay_start = 0;  // a stale start would trip at once when the check is enabled again
    set_ems_int("CellThresholdAlarm", 0);
    return s.word.clear(kCellBit);
  }
  // Confirmed under the lock: a recovery since the main loop looked stops the trip.
  if (value == nullptr) return delay_due(s.delay_start, now_s()) ? cell_trip(s) : s.word.same();
  const bool delayed = g_usercfg_variant.SingleVoltageTime != 0;
  if (!delayed) s.delay_start = 0;
  const CellReading r = cell_reading(s.cell, as_double(value));
  if (!r.measured) return s.word.same();  // no measurement: the state stands
  const Band own = s.cell_band();
  if (r.refused || own.beyond(r.mv)) {
    if (!delayed) return cell_trip(s);
    if (s.delay_start.load() == 0) s.delay_start = now_s();
    return s.word.same();
  }
  if (!own.back(r.mv)) return s.word.same();
  s.delay_start = 0;
  const Word::Change c = s.word.clear(kCellBit);
  // The shared alarm goes only once the other side's cell is back inside
  // its band too, read in the same units.
  const CellReading other = other_cell_reading(s.other_cell);
  if (other.measured && !other.refused && s.other_cell_band().back(other.mv)) set_ems_int("CellThresholdAlarm", 0);
  return c;
}

Word::Change soc_check(const Side &s, double soc) {
  if (!dod_on()) return s.word.clear(kSocBit);
  const Band band = s.soc_band();
  if (band.beyond(soc)) return s.word.set(kSocBit);
  if (band.back(soc)) return s.word.clear(kSocBit);
  return s.word.same();
}

int index_of(const char *const *names, int n, const char *name) {
  for (int i = 0; i < n; ++i)
    if (is(name, names[i])) return i;
  return -1;
}

// The prohibition tag, the zero request on entering the stop and the
// business lines, from one call's change of the word.
void publish_side(const Side &s, const char *source, const Word::Change &c) {
  s.word.publish([&](uint32_t w, uint32_t &shown) {
    const uint32_t on = w != 0 ? 1 : 0;
    // The tag is compared too: a tag cleared by someone else is set again.
    if (on != shown || static_cast<uint32_t>(ems_int(s.flag)) != on) set_ems_int(s.flag, static_cast<int>(on));
    shown = on;
  });
  if (c.raised()) zero_request();
  if (c.released()) s.log_released();
  if (c.set_new_bit()) s.log_triggered(source);
}

void side_cb(const Side &s, const char *name, const tag_value_t *value) {
  Word::Change c = s.word.same();
  if (is(name, "BMS.SOC")) {
    if (value != nullptr) c = soc_check(s, as_double(value));
  } else if (is(name, s.cell.key) && get_cabinet_info()->mode_microgrid == MODE_MICROGRID_NONE) {
    c = cell_voltage_check(s, value);
  } else if (index_of(s.user_stops, 3, name) >= 0) {
    if (value != nullptr) c = s.word.put(s.user_stop_bit, as_int(value) == 1);
  } else if (!bms_alarms_on()) {
    c = s.word.clear(kWarningBits);
  } else if (value != nullptr) {
    const int i = index_of(s.warnings, 4, name);
    if (i >= 0) c = s.word.put(bit(i + 1), as_int(value) == 1);
  }
  publish_side(s, name, c);
}

// ---- fire ------------------------------------------------------------------------------------

bool in_supply_loss_window() {
  const time_t down = get_pcs_ctrl_var()->power_down_time.load();
  return ems_int("EMSPower") == 1 && now_s() - down < kSupplyLossWindowS;
}

void fire_input(const char *name, int v) {
  Word::Change c = fire_status.same();
  if (is(name, "EMS.ExFire"))
    c = fire_status.put(bit(0), v == 1);
  else if (is(name, "EMS.Fire") && ems_int("EnIoProtect") != 0)
    c = fire_status.put(bit(1), v == 1);
  EMS_LOG(LOG_NOTICE, "fast stop fast_stop_fire [nod:%s] -> [%d]", name, static_cast<int>(c.after));
}

// Acts on the fire word when it differs from the one acted upon last.
void fire_act() {
  bool trip = false;
  fire_status.publish([&trip](uint32_t w, uint32_t &hold_status) {
    if (w == hold_status) return;
    hold_status = w;
    // The system state is told at once, so the very next request is zero
    // before the queued "EMS.AllFire" is applied.
    system_state_input("EMS.AllFire", w != 0 ? 1 : 0);
    if (w == 0) {
      set_ems_int("AllFire", 0);
      return;
    }
    set_ems_int("AllFire", 1);
    zero_request();
    trip = true;
    set_ems_int("ControlMode", 0);
    dev_set_dev_tag_float("EMS", "SetPower", 0.0);
  });
  // Outside the word's lock: without a thread of its own the pulse runs
  // here for 1.1 s.
  if (trip) do_trip();
}

// The value as it came: an integer write for an integer, a double for a double.
void copy_to_ems(const char *tag, const tag_value_t *v, bool truncate) {
  if (v->type == 1)
    dev_set_dev_tag_float("EMS", tag, truncate ? std::trunc(v->value.to_float) : v->value.to_float);
  else
    set_ems_int(tag, static_cast<int>(v->value.to_int));
}

void max_power(const char *name, const tag_value_t *value, const char *current_tag, const char *out) {
  const float v = static_cast<float>(as_double(value));
  float voltage = 0, current = 0;
  if (std::strstr(name, "RackVoltage") != nullptr) {
    voltage = v;
    current = static_cast<float>(dev_get_dev_tag_float("BMS", current_tag));
  } else if (std::strstr(name, current_tag) != nullptr) {
    current = v;
    voltage = static_cast<float>(dev_get_dev_tag_float("BMS", "RackVoltage"));
  }
  dev_set_dev_tag_float("EMS", out, voltage * current / 1000);
}

}  // namespace

// ---- callbacks ---------------------------------------------------------------------------------

void *fast_charge_max_power_cb(char *name, tag_value_t *value) {
  if (name != nullptr && value != nullptr) max_power(name, value, "RackMaxChargeCur", "MaxChargePower");
  return nullptr;
}

void *fast_discha_max_power_cb(char *name, tag_value_t *value) {
  if (name != nullptr && value != nullptr) max_power(name, value, "RackMaxDisChaCur", "MaxDischaPower");
  return nullptr;
}

void *fast_stop_dod_protect_cb(char *name, tag_value_t *value) {
  if (name == nullptr || value == nullptr) return nullptr;
  if (is(name, "BMS.SOH")) {
    copy_to_ems("SOH", value, true);
    return nullptr;
  }
  copy_to_ems("SOC", value, false);
  int result = 0;
  if (dod_on()) {
    const double soc = as_double(value);
    const Band up = soc_high(), low = soc_low();
    int state = chadischapro.load(), next;
    do {
      next = dod_step(state, soc, up, low);
    } while (!chadischapro.compare_exchange_weak(state, next));
    result = next != 0 ? 1 : 0;
  }
  if (ems_int("BmsLimited") != result) set_ems_int("BmsLimited", result);
  return nullptr;
}

void *fast_stop_charge_tab_cb(char *name, tag_value_t *value) {
  if (name != nullptr) side_cb(kCharge, name, value);
  return nullptr;
}

void *fast_stop_discharge_tab_cb(char *name, tag_value_t *value) {
  if (name != nullptr) side_cb(kDischarge, name, value);
  return nullptr;
}

void *fast_stop_system_state_cb(char *name, tag_value_t *value) {
  if (name == nullptr || value == nullptr) return nullptr;
  system_state_input(name, as_int(value));
  return nullptr;
}

void fast_stop_system_state_set(const char *name, int value) {
  if (name != nullptr) system_state_input(name, value);
}

std::vector<std::string> further_system_state_tags(int cabinet_count) {
  std::vector<std::string> out;
  const int pcs_last = std::min(cabinet_count, kFurtherLast);
  for (int k = kFurtherFirst; k <= pcs_last; ++k)
    for (const Source &s : kFurtherPcs) out.push_back("PCS" + std::to_string(k) + "." + s.name);
  for (int k = kFurtherFirst; k <= kFurtherLast; ++k) {
    const std::string bms = "BMS" + std::to_string(k);
    if (!check_nod_exist((bms + ".Online").c_str())) continue;
    for (const Source &s : kFurtherBms) out.push_back(bms + "." + s.name);
  }
  return out;
}

void *fast_stop_temp_ctrl_cb(char *name, tag_value_t *value) {
  if (name == nullptr || value == nullptr) return nullptr;
  const Word::Change c = put_source(temp_ctrl_status, kTempCtrl, name, as_int(value));
  EMS_LOG(LOG_NOTICE, "fast stop temp_ctrl [nod:%s] -> [%d]", name, static_cast<int>(c.after));
  temp_ctrl_status.publish([](uint32_t w, uint32_t &) {
    set_ems_int("TempCtrlErr", w != 0 ? 1 : 0);
    // Seen by the very next request, before the queued tag is applied.
    system_state_input("EMS.TempCtrlErr", w != 0 ? 1 : 0);
  });
  return nullptr;
}

void *fast_stop_dc_voltage_unusual_cb(char *name, tag_value_t *value) {
  if (name == nullptr || value == nullptr) return nullptr;
  set_ems_int("DcTotalVolLow", as_double(value) < kDcVoltageLow ? 1 : 0);
  return nullptr;
}

void *fast_stop_fire_cb(char *name, tag_value_t *value) {
  if (name == nullptr || value == nullptr) return nullptr;
  if (in_supply_loss_window()) {
    fire_ignored = true;  // looked at again once the window is over
    return nullptr;
  }
  fire_input(name, as_int(value));
  fire_act();
  return nullptr;
}

void *fast_stop_power_cb(char *, tag_value_t *value) {
  if (value == nullptr) return nullptr;
  const int v = as_int(value);
  if (v != 0) {
    EMS_LOG(LOG_ERR, "ems power change : %d", v);
    get_pcs_ctrl_var()->power_down_time = now_s();
  } else {
    EMS_LOG(LOG_DEBUG, "ems power change : %d", v);
    get_pcs_ctrl_var()->power_down_time = 0;
  }
  return nullptr;
}

void lc_fire_cb(int fire_count) { set_ems_int("ExFire", fire_count > 0 ? 1 : 0); }

// ---- main-loop steps ---------------------------------------------------------------------------

void check_voltage_time_std(void) {
  const time_t now = now_s();
  if (delay_due(voltage_dc_time, now)) {
    char name[] = "BMS.RackMinVoltage";
    fast_stop_discharge_tab_cb(name, nullptr);
  }
  if (delay_due(voltage_ch_time, now)) {
    char name[] = "BMS.RackMaxVoltage";
    fast_stop_charge_tab_cb(name, nullptr);
  }
}

void check_fire_after_power_loss(void) {
  // A fire that rose inside the window and stayed would otherwise never be
  // seen: its change callback does not run again.
  if (!fire_ignored.load() || in_supply_loss_window() || !fire_ignored.exchange(false)) return;
  fire_input("EMS.ExFire", ems_int("ExFire"));
  fire_input("EMS.Fire", ems_int("Fire"));
  fire_act();
}

// ---- DOD of the plan ---------------------------------------------------------------------------

int logic_dod_protect(const key_info_t *key, int *chadischapro_state, double soc) {
  if (key == nullptr || chadischapro_state == nullptr || !dod_on()) return 0;
  *chadischapro_state = dod_step(*chadischapro_state, soc, soc_upper(key->socup), soc_lower(key->soclower));
  return *chadischapro_state;
}

namespace vb::ems {

uint32_t charge_prohibit_word() { return pro_chg_flag.load(); }
uint32_t discharge_prohibit_word() { return pro_dischg_flag.load(); }
uint32_t system_status_word() { return system_status.load(); }

void protections_reset_for_test() {
  for (Word *w : {&pro_chg_flag, &pro_dischg_flag, &temp_ctrl_status, &fire_status}) w->reset();
  system_status.reset();
  voltage_ch_time = 0;
  voltage_dc_time = 0;
  for (CellTag *c : {&max_cell, &min_cell}) {
    c->volts.end();
    c->refused.end();
  }
  chadischapro = 0;
  fire_ignored = false;
  for (const Side *side : {&kCharge, &kDischarge}) side->delay_start = 0;
}

}  // namespace vb::ems
