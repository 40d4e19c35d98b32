// The cabinet's PCS and PV as one group: start, stop, connect and mode of
// every PCS, the present power of the cabinet (or of the group's members),
// the energy totals of the meters and the PV power limit.
#include "ems/group_commands.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ems/actuation.h"
#include "ems/ems_seams.h"
#include "logs/event_log.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "tagdb/dev_lookup.h"
#include "tagdb/short_interface.h"
#include "tagdb/tagdb.h"

namespace {

// The most meters the energy totals look at.
constexpr int kMeterMax = 10;

// The prefix alone for the first, then prefix and n from 2: "PCS", "PCS2", ...
std::string numbered(const char *prefix, int n) {
  return n <= 1 ? std::string(prefix) : std::string(prefix) + std::to_string(n);
}

bool device_exists(const char *no) {
  channel_t *chan = nullptr;
  device_t *dev = nullptr;
  vantor_bridge_t *var = get_vantor_bridge_var();
  return var != nullptr && find_dev_channel_pr_by_dev_no(var, no, &chan, &dev) == 0;
}

bool online(const char *dev) { return dev_get_dev_tag_int(dev, "Online") == 1; }

// The present power in tag of the cabinet's "PCS", or on a group controller
// the sum over the online members: a local controller's own "PCS", any
// other member's device itself.
double group_power(const char *tag) {
  if (get_cabinet_info()->en_lc_ctrl == 0) return dev_get_dev_tag_float("PCS", tag);
  double sum = 0;
  for (const lc_it &m : vb::lc_list_snapshot()) {
    const std::string dev = m.type == eLC_TYPE_LC ? std::string(m.no) + ".PCS" : std::string(m.no);
    double v = 0;
    if (dev_get_dev_tag_float_with_result(dev.c_str(), tag, &v) == 0 && online(dev.c_str())) sum += v;
  }
  return sum;
}

struct Totals {
  double forward = 0, reverse = 0, active = 0, reactive = 0;
};

// The devices of class "METER" and child type child, at most kMeterMax.
struct Meters {
  explicit Meters(const char *child) : n(get_same_child_type_devs_list("METER", child, no, kMeterMax)) {}
  char no[kMeterMax][32] = {};
  int n;
};

// Adds the online meters to the totals: whether one was online. label
// names the kind in the log lines.
bool add_meters(const Meters &meters, const char *label, Totals &t) {
  bool used = false;
  for (int i = 0; i < meters.n; ++i) {
    const char *no = meters.no[i];
    if (dev_get_dev_tag_int(no, "Online") == 0) {
      EMS_LOG(LOG_WARNING, "%s[%d]离线: 设备号='%s'", label, i, no);
      continue;
    }
    const double forward = dev_get_dev_tag_float(no, "ActiveEnergy");
    const double reverse = dev_get_dev_tag_float(no, "ReactiveEnergy");
    const double active = dev_get_dev_tag_float(no, "ActivePower");
    const double reactive = dev_get_dev_tag_float(no, "ReactivePower");
    t.forward += forward;
    t.reverse += reverse;
    t.active += active;
    t.reactive += reactive;
    EMS_LOG(LOG_INFO, "%s[%d]在线: 设备号='%s', 正向能量=%.2f, 反向能量=%.2f, 有功功率=%.2f, 无功功率=%.2f", label, i,
            no, forward, reverse, active, reactive);
    used = true;
  }
  return used;
}

bool same_text(const char *a, const char *b) { return a != nullptr && b != nullptr ? std::strcmp(a, b) == 0 : a == b; }

}  // namespace

// ---- commands -----------------------------------------------------------------------------------

std::vector<std::string> pcs_by_cabinet_count(void) {
  const int count = get_pcs_ctrl_var()->cabinet_cnt;
  std::vector<std::string> out;
  for (int n = 1; n == 1 || n <= count; ++n) out.push_back(numbered("PCS", n));
  return out;
}

// "PCS1" .. "PCSn", or "PCS" alone for 0.
std::vector<std::string> pcs_by_num_of_pcs(void) {
  const int n = g_usercfg_variant.numOfPcs;
  if (n <= 0) return {"PCS"};
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("PCS" + std::to_string(i));
  // A cabinet whose single (first) PCS is numbered "PCS" has no "PCS1":
  // without this it would get no command at all.
  if (!device_exists("PCS1")) out[0] = "PCS";
  return out;
}

void set_total_pcs_onoff_reflush_time(int val) {
  set_last_turn_off_time(static_cast<time_t>(vb::clock().epoch_ms() / 1000));
  set_total_pcs_onoff(val);
}

void set_total_pcs_onoff(int val) {
  vb::ems::ems_seams().callBaseEvent("客户端1", 100, "操作了pcs");
  // An off command holds until the next start command; its set-points
  // are 0 before the PCS are told to stop.
  set_pcs_stop_hold(val == 0);
  if (val == 0) {
    lc_power_info_t zero{};
    set_lc_power(&zero);
  }
  const int logged = val != 0 ? 1 : 2;
  const int count = get_pcs_ctrl_var()->cabinet_cnt;
  if (count == 0) {
    def_set_pcs_onoff("PCS", val);
    server_add_new_log(LOG_CODE_PCS_ONOFF, "PCS", LOG_MODE_TRIG, logged, nullptr);
    return;
  }
  for (int n = 1; n <= count; ++n) {
    const std::string dev = numbered("PCS", n);
    server_add_new_log(LOG_CODE_PCS_ONOFF, dev.c_str(), LOG_MODE_TRIG, logged, nullptr);
    def_set_pcs_onoff(dev.c_str(), val);
    EMS_LOG(LOG_NOTICE, "pcs_no:%s, val:%d, cur_rack_sum:%d", dev.c_str(), val, count);
  }
}

int get_total_pcs_onoff(int) {
  int onoff = 0;
  for (const std::string &dev : pcs_by_num_of_pcs()) onoff |= def_get_pcs_onoff(dev.c_str());
  return onoff;
}

void set_total_pcs_connect(int val) {
  const int logged = val != 0 ? 1 : 2;
  for (const std::string &dev : pcs_by_num_of_pcs()) {
    server_add_new_log(LOG_CODE_PCS_GRID_ONOFF, dev.c_str(), LOG_MODE_TRIG, logged, nullptr);
    dev_set_pcs_connect(dev.c_str(), val != 0 ? PCS_CONNSTA_CONNECT : PCS_CONNSTA_DISCONNECT);
  }
}

void set_total_pcs_mode(int mode) {
  for (const std::string &dev : pcs_by_num_of_pcs()) def_set_pcs_mode(dev.c_str(), mode);
}

// ---- present power ------------------------------------------------------------------------------

double get_cur_power(void) { return group_power("ActivePower"); }
double get_cur_reactive_power(void) { return group_power("ReactivePower"); }

double get_rea_power(void) {
  return dev_get_dev_tag_float(get_cabinet_info()->en_lc_ctrl != 0 ? "EMS" : "PCS", "ReactivePower");
}

double get_cur_phase_power_by_name(const char *phase_power_name) {
  if (phase_power_name == nullptr) return 0;
  if (get_cabinet_info()->en_lc_ctrl == 0) return dev_get_dev_tag_float("EMS", phase_power_name);
  double sum = 0;
  for (const lc_it &m : vb::lc_list_snapshot()) {
    double v = 0;
    if (dev_get_dev_tag_float_with_result(m.no, phase_power_name, &v) == 0) sum += v;
  }
  return sum;
}

// ---- energy totals ------------------------------------------------------------------------------

void update_total_energy(void) {
  EMS_LOG(LOG_NOTICE, "开始更新总能量，优先从关口表获取数据");
  Totals t;
  const Meters grid("GRID");
  if (grid.n > 0)
    EMS_LOG(LOG_INFO, "找到 %d 个关口表设备", grid.n);
  else
    EMS_LOG(LOG_WARNING, "未找到 GRID_METER 类型的关口表设备");
  if (!add_meters(grid, "关口表设备", t)) {
    EMS_LOG(LOG_NOTICE, "未使用关口表，切换到PCS电表获取数据");
    const Meters pcs("PCS");
    EMS_LOG(LOG_INFO, "找到 %d 个PCS电表设备", pcs.n);
    add_meters(pcs, "PCS电表设备", t);
  }
  EMS_LOG(LOG_NOTICE, "设置总能量: 正向=%.2f, 反向=%.2f, 有功=%.2f, 无功=%.2f", t.forward, t.reverse, t.active,
          t.reactive);
  dev_set_dev_tag_float("EMS", "TotalForwardEnergy", t.forward);
  dev_set_dev_tag_float("EMS", "TotalReverseEnergy", t.reverse);
  dev_set_dev_tag_float("EMS", "TotalActivePower", t.active);
  dev_set_dev_tag_float("EMS", "TotalReactivePower", t.reactive);
}

int get_same_child_type_devs_list(const char *type_main, const char *child_type, char (*dev_no_list)[32],
                                  int max_cnt) {
  if (type_main == nullptr) {
    PROTO_LOG(LOG_ERR, "Invalid param ,need a specific type");
    return -1;
  }
  vantor_bridge_t *var = get_vantor_bridge_var();
  if (var == nullptr) return 0;
  int stored = 0;
  for (std::size_t c = 0; c < var->channels.size(); ++c) {
    channel_t *chan = var->channels[c];
    if (chan == nullptr) continue;
    for (std::size_t d = 0; d < chan->devs.size(); ++d) {
      const device_t *dev = chan->devs[d];
      if (dev == nullptr) {
        PROTO_LOG(LOG_ERR, "device[%d] is null", static_cast<int>(c));
        continue;
      }
      if (!same_text(dev->dev_type, type_main) || !same_text(dev->dev_child_type, child_type)) continue;
      if (stored >= max_cnt || dev_no_list == nullptr) {
        PROTO_LOG(LOG_ERR, "PCS_meter num > 10 ");
        continue;
      }
      std::snprintf(dev_no_list[stored], sizeof dev_no_list[stored], "%s", dev->no);
      ++stored;
    }
  }
  return stored;
}

// ---- PV -----------------------------------------------------------------------------------------

void set_total_pv_power(double percent) {
  dev_set_dev_tag_float("EMS", "PvCurPercent", percent);
  const int count = get_pcs_ctrl_var()->pv_pcs_num;
  for (int n = 1; n == 1 || n <= count; ++n)
    dev_set_dev_tag_float(numbered("PV", n).c_str(), "PvPercentLimit", percent);
}
