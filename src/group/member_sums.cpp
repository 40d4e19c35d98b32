#include "group/member_sums.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "group/group.h"
#include "group/member_devices.h"
#include "logs/business_log.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "tagdb/short_interface.h"

char lc_contex[30][kLcContexLen];

const char *const lc_node_ave_sync_tab[2] = {"SOC", "SOH"};
const char *const lc_node_sum_sync_tab[7] = {"ActivePower",    "ReactivePower",  "PhaseAPower",   "PhaseBPower",
                                             "PhaseCPower",    "MaxChargePower", "MaxDischaPower"};
const char *const lc_node_status_sync_tab[2] = {"OnOffStatus", "ConnectStatus"};
const char *const fault_status_sync_tab[8] = {"ProhibiteCha", "ProhibiteDisc",      "BmsLimited", "BmsLimitedCh",
                                              "BmsLimitedDc", "CellThresholdAlarm", "IoProtect",  "Fire"};

namespace {

// Powers within this band of 0 count as idle.
constexpr double kIdleBand = 0.2;

constexpr int kChDischIdle = 0;
constexpr int kChDischCharge = 1;
constexpr int kChDischDischarge = 2;

// The phase functions of a PCS and the tags they are copied to.
struct phase_row {
  const char *function;
  const char *tag;
};
constexpr phase_row kPhases[] = {
    {"get_power_A", "PhaseAPower"},
    {"get_power_B", "PhaseBPower"},
    {"get_power_C", "PhaseCPower"},
};

// Copies the phase powers of the PCS pcs (0 for a phase whose read fails,
// or for every phase when pcs is null) into the tags of device dev.
void copy_phase_power(const char *pcs, const char *dev) {
  for (const phase_row &p : kPhases) {
    double value = 0;
    if (pcs == nullptr || dev_get_function_double(pcs, p.function, &value) != 0) value = 0;
    dev_set_dev_tag_float(dev, p.tag, value);
  }
}

}  // namespace

int set_ChDischStatus(const char *dev) {
  if (dev == nullptr) return 0;
  double p = dev_get_dev_tag_float(dev, "ActivePower");
  if (p > -kIdleBand && p < kIdleBand) p = 0;
  int status = kChDischIdle;
  // The business log writes a line only when the text for the device changed.
  if (p < 0) {
    status = kChDischCharge;
    BUSINESS_LOG(5, MS_ID_0003, dev, "[主从]%s:充放电状态改变->充电", dev);
  } else if (p > 0) {
    status = kChDischDischarge;
    BUSINESS_LOG(5, MS_ID_0003, dev, "[主从]%s:充放电状态改变->放电", dev);
  } else {
    BUSINESS_LOG(5, MS_ID_0003, dev, "[主从]%s:充放电状态改变->静置", dev);
  }
  dev_set_dev_tag_int(dev, "ChDischStatus", status);
  return 0;
}

int update_phase_power(int ctrl_mode) {
  if (ctrl_mode != 1) {
    copy_phase_power("PCS", "EMS");
    return 0;
  }
  for (const lc_it &m : vb::lc_list_snapshot()) {
    if (m.type != eLC_TYPE_VLC) continue;
    const std::string pcs = std::string(m.no) + ".PCS";
    const bool online = dev_get_dev_tag_int(pcs.c_str(), "Online") == 1;
    copy_phase_power(online ? pcs.c_str() : nullptr, m.no);
  }
  return 0;
}

// ---- member sums ----------------------------------------------------------------

namespace {

// One lock per watched table: a table's recomputation and the write it
// queues go together, so the write queued last was computed from the
// newest member values, whichever channel threads deliver them.
std::mutex g_ave_mu, g_sum_mu, g_status_mu;

struct FreeText {
  void operator()(char *p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

// The members that count for the watched tables: online and not disabled.
std::vector<lc_it> counting_members() {
  std::vector<lc_it> out;
  for (const lc_it &m : vb::group::usable_members(vb::lc_list_snapshot(), false))
    if (m.disabled == 0 && dev_get_dev_tag_int(m.no, "Online") == 1) out.push_back(m);
  return out;
}

// A member value that is not a number is no reading and is left out.
bool reading(const char *no, const char *tag, double *v) {
  *v = dev_get_dev_tag_float(no, tag);
  return std::isfinite(*v);
}

// The combined value into "EMS": floating when the value that set off the
// computation was, else as an integer (cut towards 0).
void write_ems(const char *tag, double v, const tag_value_t *trigger) {
  if (trigger->type == 1) {
    dev_set_dev_tag_float("EMS", tag, v);
    return;
  }
  constexpr double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  dev_set_dev_tag_int("EMS", tag, static_cast<int>(std::trunc(std::fmin(std::fmax(v, lo), hi))));
}

}  // namespace

char *extract_tag_name(const char *text) {
  if (text == nullptr) return nullptr;
  const char *dot = std::strchr(text, '.');
  return strdup(dot != nullptr && dot != text ? dot + 1 : text);
}

int lc_collector_variant_monitor_add(pcs_ctrl_var_t *var, const char *const *tags, std::size_t count,
                                     ems_data_par_cb callback) {
  const std::vector<lc_it> members = vb::group::usable_members(vb::lc_list_snapshot(), false);
  for (std::size_t i = 0; i < members.size() && i < std::size(lc_contex); ++i) {
    const char *no = members[i].no;
    if (std::strlen(no) >= kLcContexLen) EMS_LOG(LOG_WARNING, "lc no truncated: %s", no);
    std::snprintf(lc_contex[i], kLcContexLen, "%.31s", no);
    for (std::size_t t = 0; t < count; ++t) {
      char key[64];
      if (std::snprintf(key, sizeof key, "%s.%s", no, tags[t]) >= static_cast<int>(sizeof key)) {
        EMS_LOG(LOG_ERR, "node_name too long: %s.%s", no, tags[t]);
        continue;
      }
      if (collector_variant_monitor_add_one_with_par(var, key, callback, lc_contex[i], 1) != 0)
        EMS_LOG(LOG_ERR, "vlc add monitor fail:%s", key);
    }
  }
  return 0;
}

int lc_variant_cb_register(pcs_ctrl_var_t *var) {
  lc_collector_variant_monitor_add(var, lc_node_ave_sync_tab, std::size(lc_node_ave_sync_tab), lc_data_ave_tab_cb);
  lc_collector_variant_monitor_add(var, lc_node_sum_sync_tab, std::size(lc_node_sum_sync_tab), lc_data_sum_tab_cb);
  lc_collector_variant_monitor_add(var, lc_node_status_sync_tab, std::size(lc_node_status_sync_tab),
                                   lc_data_status_tab_cb);
  return 0;
}

void *lc_data_ave_tab_cb(char *name, tag_value_t *value, void *) {
  const Text tag(extract_tag_name(name));
  if (!tag || value == nullptr) return nullptr;
  std::lock_guard lk(g_ave_mu);
  double sum = 0;
  int n = 0;
  for (const lc_it &m : counting_members()) {
    double v;
    // A member at 0 has no reading yet.
    if (reading(m.no, tag.get(), &v) && v > 0) {
      sum += v;
      ++n;
    }
  }
  write_ems(tag.get(), n > 0 ? sum / n : 0.0, value);
  return nullptr;
}

void *lc_data_sum_tab_cb(char *name, tag_value_t *value, void *) {
  const Text tag(extract_tag_name(name));
  if (!tag || value == nullptr) return nullptr;
  std::lock_guard lk(g_sum_mu);
  const int mode = get_cabinet_info()->ms_mode;
  double sum = 0;
  if (mode == 0 || mode == 1) {
    for (const lc_it &m : counting_members()) {
      if (mode == 1 && m.type != eLC_TYPE_VLC) continue;
      double v;
      if (reading(m.no, tag.get(), &v)) sum += v;
    }
  }
  write_ems(tag.get(), sum, value);
  return nullptr;
}

void *lc_data_status_tab_cb(char *name, tag_value_t *value, void *) {
  const Text tag(extract_tag_name(name));
  if (!tag || value == nullptr) return nullptr;
  std::lock_guard lk(g_status_mu);
  int any = 0;
  for (const lc_it &m : counting_members())
    if (dev_get_dev_tag_int(m.no, tag.get()) != 0) any = 1;
  dev_set_dev_tag_int("EMS", tag.get(), any);
  return nullptr;
}

int check_ems_and_fault_word_tag_status(void) {
  const std::vector<lc_it> members = vb::group::usable_members(vb::lc_list_snapshot(), false);
  for (const char *tag : fault_status_sync_tab) {
    bool every = true, some = false;
    for (const lc_it &m : members) {
      if (m.disabled != 0) continue;
      const bool set = dev_get_dev_tag_int(m.no, tag) != 0;
      every = every && set;
      some = some || set;
    }
    // A fire in one cabinet is the group's fire; the prohibitions and
    // limits stand only when every enabled member has them (all of them
    // when none may run).
    const int value = std::strcmp(tag, "Fire") == 0 ? (some ? 1 : 0) : (!members.empty() && every ? 1 : 0);
    if (dev_get_dev_tag_int("EMS", tag) != value) dev_set_dev_tag_int("EMS", tag, value);
  }
  return 0;
}
