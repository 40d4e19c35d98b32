/*
 * Turns tag changes of a VLC's battery, PCS and own device into protective action: charge or
 * discharge prohibitions, a system fault state, zero set-points and trip pulses. The callbacks
 * receive the VLC's record as par and find out what changed by searching the tag name for known
 * parts. Causes are collected as bits in the record's words under its lock, so a prohibition or
 * fault ends only when its last cause has gone. With a delay configured, a bad cell voltage first
 * only notes its start time, and check_voltage_time must be called repeatedly to raise the cause
 * once the delay has passed.
 */
#include "group/vlc_protect.h"

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "ems/group_commands.h"
#include "group/discovery.h"
#include "logs/business_log.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "settings/lc_list.h"

// The position is the cause's bit in stop_dc_flag, so reordering changes the meaning of the word.
// Entry 0 is the cell voltage, judged against a limit; entries 1 to 5 count when their value is
// not 0.
const char *const vlc_stop_discharge_tab[6] = {".RackMinVoltage",  ".CellVolLowWarn2", ".CellVolLowWarn3",
                                               ".RackVolLowWarn2", ".RackVolLowWarn3", "BmsLimitedDc"};
// Same layout as the discharge table, with the bits going into stop_ch_flag.
const char *const vlc_stop_charge_tab[6] = {".RackMaxVoltage",  ".CellVolHighWarn2", ".CellVolHighWarn3",
                                            ".RackVolHighWarn2", ".RackVolHighWarn3", "BmsLimitedCh"};
// Here the bit is the position plus 2: ".CellVolHighWarn3" is bit 2 and "IoProtect" bit 7. Bits 0
// and 1 belong to the online tags.
const char *const vlc_stop_cab_state_tab[6] = {".CellVolHighWarn3", ".RackVolHighWarn3", ".CellVolLowWarn3",
                                               ".RackVolLowWarn3",  "PCS.DevFault",      "IoProtect"};
// These work the other way round: a value of 0 is the fault.
const char *const vlc_stop_cab_state_tab_not[2] = {".Online", "PCS.Online"};

namespace {

double as_double(const tag_value_t *v) {
  // Type 1 marks a double; any other type is read as an integer.
  return v->type == 1 ? v->value.to_float : static_cast<double>(v->value.to_int);
}
// The value as a whole number (a double cut towards 0; NaN gives 0).
long long as_whole(const tag_value_t *v) {
  if (v->type != 1) return v->value.to_int;
  const double d = v->value.to_float;
  // Checked first because casting NaN or an infinity to an integer is undefined. A value such as
  // 0.5 becomes 0 and so counts as no fault.
  return std::isfinite(d) ? static_cast<long long>(d) : 0;
}

bool contains(const char *name, const char *part) { return name != nullptr && std::strstr(name, part) != nullptr; }

int ems_int(const char *tag) { return dev_get_dev_tag_int("EMS", tag); }
double ems_float(const char *tag) { return dev_get_dev_tag_float("EMS", tag); }

uint64_t now_ms() { return vb::clock().mono_ms(); }

// One direction of the prohibitions: the discharge side guards against
// under-voltage and the low warnings, the charge side against over-voltage
// and the high warnings.
struct stop_side {
  // The pointers to members let stop_cb serve both directions with one body, each working on its
  // own cause word and timer.
  uint32_t vlc_dev_info::*flag;
  uint64_t vlc_dev_info::*pending;
  const char *voltage;           // the cell-voltage tag, in mV
  const char *limit, *err;       // "EMS." thresholds in V
  bool under;                    // true: a value at or below the limit raises
  uint32_t cell_bit;             // in cell_volt_flag
  const char *const *entries;    // entries 1 to 5: names whose value is a cause
  const char *prohibit;          // the VLC tag set while a cause stands
  int moving;                    // ChDischStatus of the direction stopped at once
  int area;
  const char *raised, *cleared;  // business-log texts
};


const stop_side kDischarge{&vlc_dev_info::stop_dc_flag, &vlc_dev_info::voltage_dc_time, "RackMinVoltage",
                           "singleMinVoltage", "singleMinVoltageErr", true, 1u << 1, vlc_stop_discharge_tab,
                           "ProhibiteDisc", 2, VLC_ID_0009, "[虚拟从机]%s:禁放->触发，触发源:%s",
                           "[虚拟从机]%s:禁放->解除"};
const stop_side kCharge{&vlc_dev_info::stop_ch_flag, &vlc_dev_info::voltage_ch_time, "RackMaxVoltage",
                        "singleMaxVoltage", "singleMaxVoltageErr", false, 1u << 0, vlc_stop_charge_tab,
                        "ProhibiteCha", 1, VLC_ID_0010, "[虚拟从机]%s:禁充->触发，触发源:%s",
                        "[虚拟从机]%s:禁充->解除"};

// Works on a copy of the cause word, changes the bit or bits the name stands for, stores it and
// then brings the VLC's prohibit tag into line. A null value is meaningful only for the
// cell-voltage name, where it reports an expired delay. The lock is held to the end, so two
// channel threads cannot mix up word and tags.
void *stop_cb(const stop_side &side, const char *name, const tag_value_t *value, vlc_dev_info *info) {
  if (info == nullptr || name == nullptr) return nullptr;
  const char *no = info->no;
  std::lock_guard lk(info->lock);
  uint32_t flag = info->*(side.flag);
  int index = 0;
  if (contains(name, side.voltage)) {
    // With the cell-voltage protection switched off, the next call for this tag withdraws its
    // cause, whatever the voltage is.
    if (dev_get_dev_tag_int(no, "enSingleVoltage") == 0) {
      flag &= ~1u;
      info->cell_volt_flag &= ~side.cell_bit;
    } else {
      // Limits are set in volts and the tag is in millivolts.
      const double limit = ems_float(side.limit) * 1000.0;
      const double err = ems_float(side.err) * 1000.0;
      auto raises = [&](double v) { return side.under ? v <= limit : v >= limit; };
      // The err margin keeps the cause from flickering. On the discharge side, limit 2.5 V and err
      // 0.25 V raise at 2500 mV or less and clear only above 2750 mV; 2600 mV leaves the cause as
      // it is.
      auto clears = [&](double v) { return side.under ? v > limit + err : v < limit - err; };
      auto raise = [&] {
        flag |= 1u;
        info->cell_volt_flag |= side.cell_bit;
      };
      auto clear = [&] {
        flag &= ~1u;
        info->cell_volt_flag &= ~side.cell_bit;
      };
      if (value == nullptr) {
        // The delay check: the pending voltage has lasted its delay.
        if (info->voltage_delay_time != 0) raise();
      } else {
        const double v = as_double(value);
        if (info->voltage_delay_time == 0) {
          if (raises(v))
            raise();
          else if (clears(v))
            clear();
          EMS_LOG(LOG_NOTICE, "%s: %s=%f limit=%f err=%f cell word=%u", no, name, v, limit, err,
                  info->cell_volt_flag);
        } else if (raises(v)) {
          // Only the first bad reading sets the start time; setting it again at each reading would
          // keep pushing the end of the delay away.
          if (info->*(side.pending) == 0) info->*(side.pending) = now_ms();
        } else {
          // One reading that no longer raises restarts the delay from nothing, even inside the
          // margin. An already raised cause still needs clears() to go.
          info->*(side.pending) = 0;
          if (clears(v)) clear();
        }
      }
    }
    // Both directions share cell_volt_flag, so the alarm stays until over-voltage and
    // under-voltage are both gone. It is written only when it differs from the tag.
    const int alarm = info->cell_volt_flag != 0 ? 1 : 0;
    if (alarm != dev_get_dev_tag_int(no, "CellThresholdAlarm")) dev_set_dev_tag_int(no, "CellThresholdAlarm", alarm);
  } else if (value != nullptr) {
    // The search is case-sensitive: "7.BMS.CellVolLowWarn2" depends on EnBmsAlarm,
    // "7.BmsLimitedDc" does not. With the alarm disabled, a non-zero value also clears its bit.
    const bool counts = !contains(name, "BMS") || dev_get_dev_tag_int(no, "EnBmsAlarm") != 0;
    const long long v = as_whole(value);
    for (int i = 1; i <= 5; ++i) {
      if (!contains(name, side.entries[i])) continue;
      if (counts && v != 0) {
        // A non-zero "7.BmsLimitedDc" matches entry 5 and sets bit 5, value 32.
        flag |= 1u << i;
        index = i;
      } else {
        flag &= ~(1u << i);
      }
    }
  }
  info->*(side.flag) = flag;
  EMS_LOG(LOG_NOTICE, "%s: %s -> cause word %u", no, name, flag);
  if (flag != 0) {
    if ((flag & (1u << index)) != 0) BUSINESS_LOG(5, side.area, no, side.raised, no, name);
    // Acting only when the tag is still 0 means further causes do not zero the set-points again.
    // They are zeroed only if the VLC is now moving power in the direction being prohibited.
    if (dev_get_dev_tag_int(no, side.prohibit) == 0) {
      dev_set_dev_tag_int(no, side.prohibit, 1);
      if (dev_get_dev_tag_int(no, "ChDischStatus") == side.moving) vlc_set_zero_power(no);
    }
  } else {
    // Reached only with no cause left; while one remains, the prohibit tag is not touched.
    BUSINESS_LOG(5, side.area, no, side.cleared, no);
    if (dev_get_dev_tag_int(no, side.prohibit) != 0) dev_set_dev_tag_int(no, side.prohibit, 0);
  }
  return nullptr;
}

// The cabinet-state online tags: bit 1 PCS, bit 0 BMS (the PCS name holds
// both texts, so it is tried first). The fault tags of
// vlc_stop_cab_state_tab take bits 2 to 7 in table order.
struct state_name {
  const char *text;
  int bit;
};
// ".Online" is also part of "PCS.Online", so with the order swapped a PCS event would be booked on
// the BMS bit.
const state_name kOnline[2] = {{"PCS.Online", 1}, {".Online", 0}};
constexpr int kFirstStateBit = 2;

const state_name *online_of(const char *name) {
  for (const state_name &s : kOnline)
    if (contains(name, s.text)) return &s;
  return nullptr;
}

// The bit of the first fault tag of the table that name contains; -1 none.
int state_bit_of(const char *name) {
  for (std::size_t i = 0; i < std::size(vlc_stop_cab_state_tab); ++i)
    if (contains(name, vlc_stop_cab_state_tab[i])) return kFirstStateBit + static_cast<int>(i);
  return -1;
}

std::atomic<int> g_pulses{0};  // trip pulses under way

void trip_on_thread(const std::string &dev) {
  // Counted before the thread starts, so vlc_trip_pulses_running already includes the pulse when
  // this function returns.
  g_pulses.fetch_add(1);
  try {
    // dev is captured by copy because the detached thread can outlive the caller's string.
    std::thread([dev] {
      pthread_setname_np(pthread_self(), "vlc_trip_task");
      trip_task(dev.c_str());
      g_pulses.fetch_sub(1);
    }).detach();
  } catch (const std::system_error &e) {
    EMS_LOG(LOG_ERR, "vlc_trip_task thread not started (%s): the trip pulse of %s runs on the caller", e.what(),
            dev.c_str());
    // Without a thread the pulse is still given, at the price of blocking the caller until
    // trip_task returns.
    trip_task(dev.c_str());
    g_pulses.fetch_sub(1);
  }
}

// Maximum power of one direction: voltage x current limit / 1000.
void *max_power(const char *name, const tag_value_t *value, vlc_dev_info *info, const char *current_tag,
                const char *out_tag, const char *fn) {
  if (info == nullptr || name == nullptr || value == nullptr) return nullptr;
  const char *bms = info->ext_info;
  double changed = as_double(value);
  // Only the changed value is cut to a whole number; its partner is used as read. A voltage of
  // 700.9 with a current limit of 100.5 gives 700 x 100.5 / 1000 = 70.35.
  changed = std::isfinite(changed) ? std::trunc(changed) : changed;
  double voltage = 0, current = 0;
  const bool is_voltage = contains(name, "RackVoltage");
  const char *other = is_voltage ? current_tag : "RackVoltage";
  double read = 0;
  // The event brings one factor, the other is read from the BMS. If there is no BMS or the read
  // fails, that factor is 0 and the maximum power is written as 0.
  if (bms == nullptr || dev_get_dev_tag_float_with_result(bms, other, &read) != 0) {
    EMS_LOG(LOG_ERR, "%s: get %s failed", fn, other);
    read = 0;
  }
  if (is_voltage) {
    voltage = changed;
    current = read;
  } else {
    current = changed;
    voltage = read;
  }
  dev_set_dev_tag_float(info->no, out_tag, voltage * current / 1000.0);
  return nullptr;
}

}  // namespace

void *vlc_dod_protect_cb(char *name, tag_value_t *value, void *par) {
  auto *info = static_cast<vlc_dev_info *>(par);
  if (info == nullptr || value == nullptr) return nullptr;
  (void)name;
  const char *no = info->no;
  const double soc = as_double(value);
  // The three tags are written together so that a new state also withdraws the opposite limit.
  // BmsLimitedDc and BmsLimitedCh are themselves causes in the two stop tables.
  auto set = [no](int dc, int ch, int both) {
    dev_set_dev_tag_int(no, "BmsLimitedDc", dc);
    dev_set_dev_tag_int(no, "BmsLimitedCh", ch);
    dev_set_dev_tag_int(no, "BmsLimited", both);
  };
  if (dev_get_dev_tag_int(no, "EnProtectDOD") == 0) {
    BUSINESS_LOG(5, VLC_ID_0008, no, "[虚拟从机]%s:禁用DOD,并且清除DOD禁充禁放", no);
    set(0, 0, 0);
    return nullptr;
  }
  BUSINESS_LOG(5, VLC_ID_0008, no, "[虚拟从机]%s:使能DOD", no);
  const double max = ems_float("SOCmax"), min = ems_float("SOCmin");
  const double max_err = ems_float("SOCmaxErr"), min_err = ems_float("SOCminErr");
  // A SOC that is not a number satisfies no rule: nothing changes.
  if (soc <= min) {
    BUSINESS_LOG(5, VLC_ID_0007, no, "[虚拟从机]%s:SOC %.2f,DOD禁放->触发", no, soc);
    set(1, 0, 1);
  } else if (soc >= max) {
    BUSINESS_LOG(5, VLC_ID_0007, no, "[虚拟从机]%s:SOC %.2f,DOD禁充->触发", no, soc);
    set(0, 1, 1);
  } else if (soc > min + min_err && soc < max - max_err) {
    BUSINESS_LOG(5, VLC_ID_0007, no, "[虚拟从机]%s:SOC %.2f,DOD禁充禁放->解除", no, soc);
    set(0, 0, 0);
  }
  return nullptr;
}

void *vlc_stop_discharge_tab_cb(char *name, tag_value_t *value, void *par) {
  return stop_cb(kDischarge, name, value, static_cast<vlc_dev_info *>(par));
}

void *vlc_stop_charge_tab_cb(char *name, tag_value_t *value, void *par) {
  return stop_cb(kCharge, name, value, static_cast<vlc_dev_info *>(par));
}

void *vlc_stop_cab_state_tab_cb(char *name, tag_value_t *value, void *par) {
  auto *info = static_cast<vlc_dev_info *>(par);
  if (info == nullptr || name == nullptr || value == nullptr) return nullptr;
  const char *no = info->no;
  const long long v = as_whole(value);
  // A PCS that goes offline sets the VLC's own power readings to 0. This comes before the lock and
  // touches no cause bit.
  if (v == 0 && contains(name, ".PCS.Online"))
    for (const char *t : {"ActivePower", "ReactivePower", "PhaseAPower", "PhaseBPower", "PhaseCPower"})
      dev_set_dev_tag_float(no, t, 0.0);
  if (std::strncmp(name, "BMS", 3) == 0 && ems_int("EnBmsAlarm") == 0) return nullptr;
  std::lock_guard lk(info->lock);
  uint32_t status = info->sys_status_flag;
  int index = 0;
  const state_name *online = online_of(name);
  const int state = state_bit_of(name);
  // Online and fault tags use opposite senses: a non-zero value clears an online bit but sets a
  // fault bit. PCS.Online at 0 sets bit 1, value 2; PCS.DevFault at 1 adds bit 6, giving 66.
  if (v != 0) {
    if (online != nullptr) status &= ~(1u << online->bit);
    if (state >= 0) {
      status |= 1u << state;
      index = state;
    }
  } else {
    if (online != nullptr) {
      status |= 1u << online->bit;
      index = online->bit;
    }
    if (state >= 0) status &= ~(1u << state);
  }
  info->sys_status_flag = status;
  dev_set_dev_tag_int(no, "SysStatusWord", static_cast<int>(status));
  if (status != 0) {
    if ((status & (1u << index)) != 0)
      BUSINESS_LOG(5, VLC_ID_0012, nullptr, "[虚拟从机]系统状态异常->触发，触发源:%s", name);
    dev_set_dev_tag_int(no, "SysStatus", 1);
    // Unlike the prohibitions, this repeats on each event handled while a bit is set, even when
    // SysStatus was already 1.
    vlc_set_zero_power(no);
  } else {
    BUSINESS_LOG(5, VLC_ID_0012, nullptr, "[虚拟从机]系统状态异常->解除");
    dev_set_dev_tag_int(no, "SysStatus", 0);
  }
  EMS_LOG(LOG_NOTICE, "%s[%s] -> lc stste fault, value:%lld", no, name, v);
  return nullptr;
}

void *vlc_stop_fire_cb(char *, tag_value_t *value, void *par) {
  auto *info = static_cast<vlc_dev_info *>(par);
  // Negative values and fractions below 1 do not trip.
  if (info != nullptr && value != nullptr && as_whole(value) > 0) vlc_do_trip(info->no);
  return nullptr;
}

void *vlc_node_sync_cb(char *name, tag_value_t *value, void *par) {
  auto *info = static_cast<vlc_dev_info *>(par);
  if (info == nullptr || name == nullptr || value == nullptr) return nullptr;
  const char *first = std::strchr(name, '.');
  if (first == nullptr) {
    EMS_LOG(LOG_ERR, "No '.' found in the string:%s", name);
    return nullptr;
  }
  // The first two parts of the name are dropped and the rest is the tag on the VLC: "7.BMS.SOC" is
  // copied to tag "SOC" of the VLC's device.
  const char *second = std::strchr(first + 1, '.');
  if (second == nullptr) {
    EMS_LOG(LOG_ERR, "No second '.' found in the string:%s", name);
    return nullptr;
  }
  if (value->type == 1)
    dev_set_dev_tag_float(info->no, second + 1, value->value.to_float);
  else
    dev_set_dev_tag_int(info->no, second + 1, static_cast<int>(value->value.to_int));
  return nullptr;
}

void *vlc_maximum_charg_power_cb(char *name, tag_value_t *value, void *par) {
  return max_power(name, value, static_cast<vlc_dev_info *>(par), "RackMaxChargeCur", "MaxChargePower",
                   "vlc_maximum_charg_power_cb");
}

void *vlc_maximum_discharg_power_cb(char *name, tag_value_t *value, void *par) {
  return max_power(name, value, static_cast<vlc_dev_info *>(par), "RackMaxDisChaCur", "MaxDischaPower",
                   "vlc_maximum_discharg_power_cb");
}

int check_voltage_time(void) {
  const uint64_t now = now_ms();
  for (vlc_dev_info &info : g_vlc_info) {
    bool under = false, over = false;
    {
      std::lock_guard lk(info.lock);
      // An empty number marks a record no VLC uses. Without a delay stop_cb raises at once, so
      // there is nothing to time.
      if (info.no[0] == '\0' || info.voltage_delay_time <= 0) continue;
      // Widened before the multiplication so that seconds turned into milliseconds cannot overflow
      // an int.
      const uint64_t delay = static_cast<uint64_t>(info.voltage_delay_time) * 1000;
      under = info.voltage_dc_time != 0 && now - info.voltage_dc_time >= delay;
      over = info.voltage_ch_time != 0 && now - info.voltage_ch_time >= delay;
    }
    char dc[] = "RackMinVoltage", ch[] = "RackMaxVoltage";
    // Called after the block has released the lock, because stop_cb takes the same non-recursive
    // mutex. The null value marks the expired delay, and the bare tag name is enough for the name
    // search.
    if (under) vlc_stop_discharge_tab_cb(dc, nullptr, &info);
    if (over) vlc_stop_charge_tab_cb(ch, nullptr, &info);
  }
  return 0;
}

namespace vb::group {

void vlc_member_trip(const char *dev_tag) {
  if (dev_tag == nullptr) return;
  std::string dev = dev_tag;
  if (const char *dot = std::strchr(dev_tag, '.')) {
    const std::string head(dev_tag, static_cast<std::size_t>(dot - dev_tag));
    // "7.PCS" becomes "7" only if a member with that number exists; otherwise the text is passed
    // on whole. The comparison is with the full head, so "70.PCS" does not match member "7".
    for (const lc_it &m : vb::lc_list_snapshot())
      if (head == m.no) {
        dev = head;
        break;
      }
  }
  trip_on_thread(dev);
}

int vlc_trip_pulses_running() { return g_pulses.load(); }

}  // namespace vb::group
