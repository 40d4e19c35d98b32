/*
 * Carries plan and setting values between the "EMS" tags and the user configuration, in both
 * directions. reflush_ems_data writes a configuration out to the tags, and update_ems_user_cfg
 * takes one tag value back into it. A worker loads the plan files, then looks about once a second;
 * on a new day or a raised flag it clears the plan values in both places and fills in today's
 * entry, if there is one. Period and time-of-use values travel as arrays of eight and fourteen
 * numbers, whose order the name lists, readers and setters must share.
 */
#include "ems/ems_refresh.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "ems/actuation.h"
#include "ems/ems_files.h"
#include "ems/ems_seams.h"
#include "ems/protections.h"
#include "logs/business_log.h"
#include "logs/event_log.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/worker.h"
#include "settings/cabinet.h"
#include "settings/plan.h"
#include "tagdb/dispatch.h"
#include "tagdb/short_interface.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

// Both flags start at 1, so the first active pass of the worker applies the plans. Storing 1 later
// asks for the plan to be applied again.
std::atomic<int> g_reflush_all_plan{1};
std::atomic<int> g_reflush_all_TOU_plan{1};

namespace {

constexpr int kAreaCloudPlan = NORTH_ID_0042;  // 225
constexpr int kAreaNorthPlan = NORTH_ID_0043;  // 226
constexpr int kPlanDaysMax = 366;

constexpr const auto &kPeriodNames = ems_period_fields;
// The index is the field number: 4 is the strategy here, in tou_values and in set_tou_field.
// Reordering one of the three alone would store values under the wrong name.
constexpr const char *kTouNames[] = {"StHour",        "StMin",         "EnHour",       "EnMin",
                                     "StratagyType",  "Power",         "SOCUpperLimit", "SOCLowerLimit",
                                     "SurplusToGrid", "EnBatteryNet",  "ChargePower",  "DischargePower",
                                     "ChargeGrid",    "ChargeDG"};

int segments() { return std::min(get_tou_max_num(), USERCFG_TOU_SEG_MAX); }

// Type 1 selects the float member and any other type the integer one, so the number is taken by
// the type the writer gave it.
double by_type(const tag_value_t *v) { return v->type == 1 ? v->value.to_float : static_cast<double>(v->value.to_int); }
// A float is cut toward zero: 49.9 gives 49 and -1.5 gives -1.
int64_t int_by_type(const tag_value_t *v) {
  return v->type == 1 ? static_cast<int64_t>(v->value.to_float) : v->value.to_int;
}

std::string period_tag(int n, const char *field) {
  char t[64];
  std::snprintf(t, sizeof t, "S%d%s", n, field);
  return t;
}
std::string tou_tag(int n, const char *field) {
  char t[96];
  std::snprintf(t, sizeof t, "TOUS%d%s", n, field);
  return t;
}

void direct_int(const std::string &tag, int64_t v) { write_int_to_tag_cache_directly("EMS", tag.c_str(), v); }
void direct_double(const std::string &tag, double v) { write_double_to_tag_cache_directly("EMS", tag.c_str(), v); }

// Copies one field at a time; the caller holds usercfg_lock so that other holders of it do not
// meet a half-copied segment.
void copy_period(tou_seg_t &dst, const tou_seg_t &src) {
  int64_t v[8];
  period_values(src, v);
  for (int f = 0; f < 8; ++f) set_period_field(dst, f, v[f]);
}

// The fourteen fixed values of a time-of-use segment, in tag order.
template <class Seg>
void tou_values(const Seg &s, int64_t (&out)[14]) {
  // Serves the configuration's segment and a plan's schedule entry alike, as both have these field
  // names. User-defined values are not included and are copied separately.
  const int64_t v[14] = {s.StHour,        s.StMin,        s.EnHour,      s.EnMin,          s.strategy,
                         s.Power,         s.SOCUpperLimit, s.SOCLowerLimit, s.SurplusToGrid, s.EnBatteryNet,
                         s.ChargePower,   s.DischargePower, s.ChargeGrid, s.ChargeDG};
  std::copy(std::begin(v), std::end(v), out);
}

void set_tou_field(TOU_local_info_t &s, int field, int64_t v) {
  switch (field) {
    case 0: s.StHour = static_cast<uint8_t>(v); break;
    case 1: s.StMin = static_cast<uint8_t>(v); break;
    case 2: s.EnHour = static_cast<uint8_t>(v); break;
    case 3: s.EnMin = static_cast<uint8_t>(v); break;
    case 4: s.strategy = static_cast<int>(v); break;
    case 5: s.Power = static_cast<int>(v); break;
    case 6: s.SOCUpperLimit = static_cast<int>(v); break;
    case 7: s.SOCLowerLimit = static_cast<int>(v); break;
    case 8: s.SurplusToGrid = static_cast<int>(v); break;
    case 9: s.EnBatteryNet = static_cast<int>(v); break;
    case 10: s.ChargePower = static_cast<int>(v); break;
    case 11: s.DischargePower = static_cast<int>(v); break;
    case 12: s.ChargeGrid = static_cast<int>(v); break;
    default: s.ChargeDG = static_cast<int>(v); break;
  }
}

struct local_date {
  int year, month, day;
};
local_date today() {
  const std::time_t now = static_cast<std::time_t>(vb::clock().epoch_ms() / 1000);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm counts years from 1900 and months from 0, while the plan entries are compared with calendar
  // numbers: tm_mon 0 becomes month 1.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// Today's entry of a dated list (ended by a year of 0), or NULL.
template <class Entry>
const Entry *find_today(const Entry *list, const local_date &d) {
  if (list == nullptr) return nullptr;
  // Stops at year 0 or after 366 entries, so a shorter list needs its closing entry. The result
  // points into the list; the caller must keep the list's shared_ptr while using it.
  for (int i = 0; i < kPlanDaysMax && list[i].year != 0; ++i)
    if (list[i].year == d.year && list[i].mounth == d.month && list[i].date == d.day) return &list[i];
  return nullptr;
}

// A found period plan into the tags and the configuration.
void apply_period_plan(const all_plan &p) {
  const int n_seg = segments();
  for (int n = 1; n <= n_seg; ++n) {
    int64_t v[8];
    period_values(p.schedule[n - 1], v);
    for (int f = 0; f < 8; ++f) {
      const std::string tag = period_tag(n, kPeriodNames[f]);
      direct_int(tag, v[f]);
      EMS_LOG(LOG_NOTICE, "name: %s %ld", tag.c_str(), static_cast<long>(v[f]));
    }
  }
  // The tags above were written for the segments in use only, while the configuration takes over
  // the schedule for all USERCFG_TOU_SEG_MAX segments.
  std::lock_guard lk(usercfg_lock());
  for (int i = 0; i < USERCFG_TOU_SEG_MAX; ++i) copy_period(g_usercfg_variant.tou[i], p.schedule[i]);
}

vb::NamedWorker &plan_worker() {
  static vb::NamedWorker w;
  return w;
}

void plan_task(std::stop_token stop) {
  get_all_plan_from_file();
  get_all_TOU_plan_from_file();
  int remembered_day = -1;
  do {
    const cabinet_info_tm *cab = get_cabinet_info();
    // In a do-while loop, continue goes to the condition, so this path still sleeps and still
    // notices a stop. The flags and remembered_day stay as they are, and a request made meanwhile
    // is served once either switch is on.
    if (cab->en_mqtt_ovra2 == 0 && cab->en_mqtt_stactrl == 0) continue;
    const int day = today().day;
    // remembered_day starts at -1, which equals no day of the month, so the first active pass
    // counts as a new day.
    if (day != remembered_day) {
      remembered_day = day;
      g_reflush_all_plan = 1;
      g_reflush_all_TOU_plan = 1;
    }
    pcs_ctrl_var_t *var = get_pcs_ctrl_var();
    // The flag is cleared before the work, in one atomic step. A request that arrives during the
    // reflush raises it again for the next pass; clearing it afterwards would lose that request.
    if (g_reflush_all_plan.exchange(0) != 0) {
      reflush_all_plan();
      server_add_new_log(LOG_CODE_REFLUSH_PLAN, "EMS", LOG_MODE_TRIG, 1, nullptr);
      var->config_save = true;
      var->reflush_flag = 1;
    }
    if (g_reflush_all_TOU_plan.exchange(0) != 0) {
      reflush_all_TOU_plan();
      server_add_new_log(LOG_CODE_REFLUSH_PLAN, "EMS", LOG_MODE_TRIG, 1, nullptr);
      var->config_save = true;
      var->reflush_flag = 1;
    }
  } while (vb::sleep_ms(1000, stop));
}

}  // namespace

// The eight values of a period segment, in tag order.
void period_values(const tou_seg_t &s, int64_t (&out)[8]) {
  out[0] = s.StHour;
  out[1] = s.StMin;
  out[2] = s.EnHour;
  out[3] = s.EnMin;
  out[4] = s.Power;
  out[5] = s.RePower;
  out[6] = s.SocUp;
  out[7] = s.SocLower;
}

// Hours and minutes are narrowed to uint8_t, the rest to int. A field number above 6 lands in
// SocLower, so callers must keep to 0 to 7.
void set_period_field(tou_seg_t &s, int field, int64_t v) {
  switch (field) {
    case 0: s.StHour = static_cast<uint8_t>(v); break;
    case 1: s.StMin = static_cast<uint8_t>(v); break;
    case 2: s.EnHour = static_cast<uint8_t>(v); break;
    case 3: s.EnMin = static_cast<uint8_t>(v); break;
    case 4: s.Power = static_cast<int>(v); break;
    case 5: s.RePower = static_cast<int>(v); break;
    case 6: s.SocUp = static_cast<int>(v); break;
    default: s.SocLower = static_cast<int>(v); break;
  }
}

void reflush_ems_data(usercfg_variant_t *pcfg) {
  if (pcfg == nullptr) return;
  // Comes first because the rows below are read from pcfg: what this call changes there reaches
  // the tags in the same run.
  reflush_other_data_to_usercfg(pcfg);
  for (int i = 0; i < ems_config_tab_count_g; ++i) {
    const ems_cfg_info_t *row = &ems_config_tab[i];
    const char *key = ems_cfg_row_key(row);
    EMS_LOG(LOG_NOTICE, "reflush key:%s", key);
    if (row->data_type == EMS_POINT_INT) {
      tag_value_t v{};
      v.type = 0;
      v.value.to_int = ems_cfg_get_int(pcfg, row);
      write_data_to_tag_by_name(get_vantor_bridge_var(), row->nod, &v);
    } else if (row->data_type == EMS_POINT_FLOAT) {
      const double f = ems_cfg_get_float(pcfg, row);
      const double six = std::trunc(f * 1000000.0 + 0.5) / 1000000.0;
      dev_set_dev_tag_float("EMS", key, six);
    }
  }
  const int n_seg = segments();
  for (int n = 1; n <= n_seg; ++n) {
    int64_t v[8];
    period_values(pcfg->tou[n - 1], v);
    for (int f = 0; f < 8; ++f) direct_int(period_tag(n, kPeriodNames[f]), v[f]);
  }
  for (int n = 1; n <= n_seg; ++n) {
    const TOU_local_info_t &s = pcfg->TOU_info[n - 1];
    int64_t v[14];
    tou_values(s, v);
    for (int f = 0; f < 14; ++f) direct_int(tou_tag(n, kTouNames[f]), v[f]);
    const int users = std::min<int>(s.userdefNum, USERCFG_USERDEF_MAX);
    for (int j = 0; j < users; ++j) {
      const char *id = s.userdef[j].id;
      // add_ems_variant makes no point for an entry without an id, so there is no tag to write.
      if (id == nullptr) continue;
      const std::string tag = tou_tag(n, id);
      EMS_LOG(LOG_INFO, "TOU userdef[%d] tag:%s data_type:%d value:%f", j, tag.c_str(), s.userdef[j].data_type.load(),
              s.userdef[j].value.load());
      direct_double(tag, s.userdef[j].value);
    }
  }
}

// Looks for node_id in the settings table, then segment by segment among the period, fixed
// time-of-use and user-defined values, under usercfg_lock throughout. The result is 0 in every
// case, so a caller cannot tell an unknown node or a null argument from a stored value.
int update_ems_user_cfg(usercfg_variant_t *pcfg, const char *node_id, const tag_value_t *data_value) {
  if (pcfg == nullptr || node_id == nullptr || data_value == nullptr) return 0;
  std::lock_guard lk(usercfg_lock());
  for (int i = 0; i < ems_config_tab_count_g; ++i) {
    const ems_cfg_info_t *row = &ems_config_tab[i];
    if (std::strcmp(row->nod, node_id) != 0) continue;
    // The value is taken by its own type: a float setting written through
    // an integer tag (or the reverse) keeps its number.
    if (row->data_type == EMS_POINT_FLOAT) {
      const double old = ems_cfg_get_float(pcfg, row);
      ems_cfg_set_float(pcfg, row, by_type(data_value));
      EMS_LOG(LOG_NOTICE, "%s [%f] -> [%f]", node_id, old, by_type(data_value));
    } else {
      const int64_t old = ems_cfg_get_int(pcfg, row);
      ems_cfg_set_int(pcfg, row, int_by_type(data_value));
      EMS_LOG(LOG_NOTICE, "%s [%d] -> [%ld]", node_id, static_cast<int>(old),
              static_cast<long>(int_by_type(data_value)));
    }
    return 0;
  }
  const int n_seg = segments();
  char name[128];
  for (int n = 1; n <= n_seg; ++n) {
    tou_seg_t &seg = pcfg->tou[n - 1];
    for (int f = 0; f < 8; ++f) {
      std::snprintf(name, sizeof name, "%s.S%d%s", "EMS", n, kPeriodNames[f]);
      if (std::strcmp(name, node_id) == 0) {
        set_period_field(seg, f, int_by_type(data_value));
        return 0;
      }
    }
    // Reached when no period value of this segment matched, so a write to EMS.TOUS3Power logs
    // segments 1 to 3 on its way.
    EMS_LOG(LOG_NOTICE, "Load TOU Segment[%d] [%d:%d] -> [%d:%d] = [power:%d] [repower:%d] [Socup:%d] [Soclower:%d]", n,
            seg.StHour.load(), seg.StMin.load(), seg.EnHour.load(), seg.EnMin.load(), seg.Power.load(),
            seg.RePower.load(), seg.SocUp.load(), seg.SocLower.load());
    TOU_local_info_t &tou = pcfg->TOU_info[n - 1];
    for (int f = 0; f < 14; ++f) {
      std::snprintf(name, sizeof name, "%s.TOUS%d%s", "EMS", n, kTouNames[f]);
      if (std::strcmp(name, node_id) == 0) {
        set_tou_field(tou, f, int_by_type(data_value));
        return 0;
      }
    }
    const int users = std::min<int>(tou.userdefNum, USERCFG_USERDEF_MAX);
    for (int j = 0; j < users; ++j) {
      const char *id = tou.userdef[j].id;
      if (id == nullptr) continue;
      std::snprintf(name, sizeof name, "%s.TOUS%d%s", "EMS", n, id);
      if (std::strcmp(name, node_id) == 0) {
        // No return follows: the search runs on, and another user-defined value with the same tag
        // name receives the value too.
        tou.userdef[j].value = by_type(data_value);
        EMS_LOG(LOG_INFO, "TOU userdef[%d] tag:%s data_type:%d value:%f", j, name, tou.userdef[j].data_type.load(),
                tou.userdef[j].value.load());
      }
    }
  }
  return 0;
}

int reflush_all_plan(void) {
  const local_date d = today();
  const int n_seg = segments();
  // Clearing comes first, so a day without a plan does not keep the values of the day before. In
  // the tags the two SOC limits, fields 6 and 7, go to -1 and the others to 0; the configuration
  // gets 0 in all eight.
  for (int n = 1; n <= n_seg; ++n)
    for (int f = 0; f < 8; ++f) direct_int(period_tag(n, kPeriodNames[f]), f < 6 ? 0 : -1);
  {
    std::lock_guard lk(usercfg_lock());
    for (tou_seg_t &s : g_usercfg_variant.tou)
      for (int f = 0; f < 8; ++f) set_period_field(s, f, 0);
  }
  const int north = get_north_control();
  // A number from 0 to 9 reads that north list if en_north_mqtt is set, and -1 reads the cloud
  // table further down. Otherwise, as with 3 and the switch off, the plan stays cleared.
  if (get_cabinet_info()->en_north_mqtt != 0 && north >= 0 && north <= 9) {
    const std::shared_ptr<const std::vector<all_plan>> row = vb::ems::ems_seams().north_plan_list(north);
    if (const all_plan *p = row != nullptr ? find_today(row->data(), d) : nullptr) {
      BUSINESS_LOG(5, kAreaNorthPlan, nullptr, "[北向]:找到北向当天策略，更新策略");
      EMS_LOG(LOG_WARNING, "find north plan, year:%d mounth:%d date:%d", p->year, p->mounth, p->date);
      apply_period_plan(*p);
    } else {
      BUSINESS_LOG(5, kAreaNorthPlan, nullptr, "[北向]:未找到北向当天策略");
    }
  }
  if (north != -1) return 0;
  const std::shared_ptr<const all_plan_table> table = get_all_plan_table();
  if (const all_plan *p = find_today(table->g_all_plan.data(), d)) {
    BUSINESS_LOG(5, kAreaCloudPlan, nullptr, "[北向]:找到云平台当天策略，更新策略");
    EMS_LOG(LOG_WARNING, "find ovra plan, year:%d mounth:%d date:%d", p->year, p->mounth, p->date);
    apply_period_plan(*p);
  } else {
    BUSINESS_LOG(5, kAreaCloudPlan, nullptr, "[北向]:未找到云平台当天策略");
  }
  return 0;
}

int reflush_all_TOU_plan(void) {
  const local_date d = today();
  const int n_seg = segments();
  // Held from the clearing to the last store, so other holders of the lock find either the old
  // plan or the finished new one.
  std::lock_guard lk(usercfg_lock());
  for (int n = 1; n <= n_seg; ++n) {
    for (int f = 0; f < 14; ++f) direct_int(tou_tag(n, kTouNames[f]), f == 6 || f == 7 ? -1 : 0);
    TOU_local_info_t &s = g_usercfg_variant.TOU_info[n - 1];
    const int users = std::min<int>(s.userdefNum, USERCFG_USERDEF_MAX);
    for (int j = 0; j < users; ++j) {
      if (s.userdef[j].id != nullptr) direct_double(tou_tag(n, s.userdef[j].id), 0.0);
      s.userdef[j].value = 0.0;
    }
    for (int f = 0; f < 14; ++f) set_tou_field(s, f, 0);
  }
  const std::shared_ptr<const all_TOU_plan_table> table = get_all_TOU_plan_table();
  const all_TOU_plan *p = find_today(table->g_all_TOU_plan.data(), d);
  // Without an entry for today the cleared values stand, in the tags and in the configuration.
  if (p == nullptr) return 0;
  EMS_LOG(LOG_WARNING, "find TOU plan, year:%d mounth:%d date:%d", p->year, p->mounth, p->date);
  for (int n = 1; n <= n_seg; ++n) {
    const TOU_info_t &src = p->schedule[n - 1];
    TOU_local_info_t &dst = g_usercfg_variant.TOU_info[n - 1];
    int64_t v[14];
    tou_values(src, v);
    for (int f = 0; f < 14; ++f) direct_int(tou_tag(n, kTouNames[f]), v[f]);
    const int plan_users = std::min(src.userdefNum, USERCFG_USERDEF_MAX);
    const int cfg_users = std::min<int>(dst.userdefNum, USERCFG_USERDEF_MAX);
    for (int j = 0; j < plan_users; ++j) {
      if (src.userdef[j].id == nullptr) continue;
      // Values are matched by id, not by position: with A, B configured and B, A in the plan, j 0
      // finds k 1. A plan id that is not configured is dropped, and a configured id the plan lacks
      // keeps the 0 from the clearing.
      for (int k = 0; k < cfg_users; ++k) {
        const char *id = dst.userdef[k].id;
        if (id == nullptr || std::strcmp(id, src.userdef[j].id) != 0) continue;
        const std::string tag = tou_tag(n, id);
        direct_double(tag, src.userdef[j].value);
        dst.userdef[k].value = src.userdef[j].value;
        EMS_LOG(LOG_INFO, "TOU userdef[%d] tag:%s value:%f", k, tag.c_str(), src.userdef[j].value);
        break;
      }
    }
    for (int f = 0; f < 14; ++f) set_tou_field(dst, f, v[f]);
  }
  return 0;
}

void all_plan_init(void) {
  // Set before the worker starts, so no pass can run ahead of the seed.
  set_lc_power_active_seed(dev_get_dev_tag_float("EMS", "LocalCtrlPower"));
  plan_worker().start("all_plan_task", plan_task);
}

// The worker tests for a stop only between passes, so a reflush already under way runs to its end.
void all_plan_stop(void) { plan_worker().stop(); }

// device_layer_selftest returns 0, so the tag follows system_status_word: a word of 4 is written
// as 1, not as 4.
void emsctrl_proc_init(pcs_ctrl_var_t *var) {
  (void)var;
  EMS_LOG(LOG_NOTICE, "SysStatus CHECK...");
  if (device_layer_selftest() == 0) {
    EMS_LOG(LOG_NOTICE, "SysStatus NORM!");
    // A stop the protections hold already (a lock restored from the
    // history at the start) stays in the status the others read.
    dev_set_dev_tag_int("EMS", "SysStatus", vb::ems::system_status_word() != 0 ? 1 : 0);
  } else {
    EMS_LOG(LOG_NOTICE, "SysStatus EXCEPT!");
    dev_set_dev_tag_int("EMS", "SysStatus", 1);
  }
}
