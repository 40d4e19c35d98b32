/*
 * Builds one record per VLC at start-up and gives other code the means to look up its battery,
 * watch its tags and pass on power-sync requests. vlc_device_init runs the steps in order: number,
 * delay and BMS of each record, then its settings list, then an empty queue, then the live tag
 * pointers. The BMS step reads the device-group file only in MS_MODE_DC and otherwise forms the
 * name itself. Tag registration needs these records filled first, because it reads the BMS name
 * from them and hands each record's address to the callback. The request queue stands apart, with
 * its own mutex and condition variable.
 */
#include "group/vlc_info.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/file_util.h"
#include "common/json.h"
#include "group/member_devices.h"
#include "logs/business_log.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/root.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "tagdb/dev_query.h"
#include "tagdb/tagdb.h"

// The index is the member's place among the usable members, so records of places held by other
// member types stay unused, with an empty number. Addresses of records are given out as callback
// context, which a fixed array keeps valid.
vlc_dev_info g_vlc_info[VLC_INFO_MAX];
vlc_power vp;

namespace {

constexpr const char *kDevGroupFile = "/app/config/dev_group_info.json";
constexpr const char *kDevsDir = "/app/config/lc_devs";
constexpr const char *kCfgFile = "lc_user_cfg.json";
constexpr std::size_t kNameMax = 63;  // longest full tag name bound or registered here

// One binding of the power-control view, in the order they are made.
struct binding {
  // A pointer to member lets one loop in vlc_power_ctr_init fill fields of different names.
  tag_cache *vlc_power_ctr::*field;
  const char *tag;
  int type;
  int code;
};
// The order decides which code is reported when several tags are missing: the first failing row
// wins. Each code is written out, not derived from the position, and callers see it shifted by
// 100, so -5 for SetPower leaves vlc_device_init as -105.
constexpr binding kBindings[] = {
    {&vlc_power_ctr::on_off, "OnOff", TYPE_TAG_INT, -1},
    {&vlc_power_ctr::status, "SysStatus", TYPE_TAG_INT, -2},
    {&vlc_power_ctr::prohibite_cha, "ProhibiteCha", TYPE_TAG_INT, -3},
    {&vlc_power_ctr::prohibite_disc, "ProhibiteDisc", TYPE_TAG_INT, -4},
    {&vlc_power_ctr::set_power, "SetPower", TYPE_TAG_FLOAT, -5},
    {&vlc_power_ctr::limit_power, "PowerLimit", TYPE_TAG_FLOAT, -6},
    {&vlc_power_ctr::en_bsm_limit, "BmsPowerLimit", TYPE_TAG_INT, -7},
    {&vlc_power_ctr::bms_max_chrge, "MaxChargePower", TYPE_TAG_FLOAT, -8},
    {&vlc_power_ctr::bms_max_dischrge, "MaxDischaPower", TYPE_TAG_FLOAT, -9},
    {&vlc_power_ctr::dod_cha, "BmsLimitedCh", TYPE_TAG_INT, -10},
    {&vlc_power_ctr::dod_disc, "BmsLimitedDc", TYPE_TAG_INT, -11},
    {&vlc_power_ctr::max_soc, "SOCmax", TYPE_TAG_FLOAT, -12},
    {&vlc_power_ctr::min_soc, "SOCmin", TYPE_TAG_FLOAT, -13},
    {&vlc_power_ctr::set_repower, "SetRePower", TYPE_TAG_FLOAT, -14},
    {&vlc_power_ctr::set_a_power, "SetPhaseAPower", TYPE_TAG_FLOAT, -15},
    {&vlc_power_ctr::set_b_power, "SetPhaseBPower", TYPE_TAG_FLOAT, -16},
    {&vlc_power_ctr::set_c_power, "SetPhaseCPower", TYPE_TAG_FLOAT, -17},
};

constexpr const char *kZeroPowerTags[] = {"SetPower", "SetRePower", "SetPhaseAPower", "SetPhaseBPower",
                                          "SetPhaseCPower"};

// A malloc'd "<a>.<b>", or nullptr when out of memory.
char *joined(const char *a, const char *b) {
  const std::string s = std::string(a) + "." + b;
  // strdup is used because the callers of the public look-ups release the text with free().
  return strdup(s.c_str());
}

// Calls f on each top-level "dev_tree" entry of the device-group file, in
// order, until it returns true. Nothing when the file is missing, does not
// parse or has no such array.
template <class F>
void each_group_entry(F f) {
  // The file is read and parsed again on each call, and the tree lives only until this function
  // returns. A callback must therefore copy any text it wants to keep.
  const vb::JsonPtr file = vb::json_load_file(vb_path(kDevGroupFile));
  const cJSON *tree = cJSON_GetObjectItemCaseSensitive(file.get(), "dev_tree");
  // cJSON accepts null in both calls, so a file that did not load also ends here.
  if (!cJSON_IsArray(tree)) return;
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, tree) {
    if (f(e)) return;
  }
}

bool text_is(const cJSON *o, const char *key, const char *want) {
  const char *t = vb::json_text(o, key);
  return t != nullptr && std::strcmp(t, want) == 0;
}

// The battery of group in one member entry, or nullptr.
char *battery_of_entry(const char *member, const cJSON *devs, const char *group_no, const char *dev_type) {
  const cJSON *unit = nullptr, *last_rack = nullptr;
  int racks = 0;
  const cJSON *d = nullptr;
  cJSON_ArrayForEach(d, devs) {
    // Type and group must both match as text; other devices do not count towards the racks.
    if (!text_is(d, "type", dev_type) || !text_is(d, "group", group_no)) continue;
    if (text_is(d, "subtype", "BAU")) {
      unit = d;
      // A unit outranks racks wherever it stands in the list, so the search can end here, while a
      // rack only gets counted.
      break;
    }
    if (text_is(d, "subtype", "BCU")) {
      ++racks;
      last_rack = d;
    }
  }
  if (unit != nullptr) {
    const char *no = vb::json_text(unit, "no");
    // A unit without a number gives no battery at all; the racks are not tried instead.
    return no != nullptr ? joined(member, no) : nullptr;
  }
  // Several racks without a unit above them form the group's virtual unit.
  if (racks > 1) return joined(member, (std::string(group_no) + "_BAU").c_str());
  const char *no = racks == 1 ? vb::json_text(last_rack, "no") : nullptr;
  return no != nullptr ? joined(member, no) : nullptr;
}

// Step 1 of the set-up for one VLC: its number, delay and BMS. The BMS
// lookups that found none, for the result.
int fill_record(std::size_t i, const lc_it &m, int ms_mode) {
  vlc_dev_info &r = g_vlc_info[i];
  r.voltage_delay_time = dev_get_dev_tag_int("EMS", "SingleVoltageTime");
  if (local_strlcpy(r.no, m.no, sizeof r.no) >= sizeof r.no) EMS_LOG(LOG_WARNING, "lc no truncated: %s", m.no);
  if (ms_mode == MS_MODE_STD) {
    // ext_info outlives this call, so it must point to the kept text and not to the temporary
    // string. Member "5" gets "5.BMS" without a check that such a device exists.
    r.ext_info = vb::tagdb::keep_text((std::string(m.no) + ".BMS").c_str());
    return 0;
  }
  char *bms = get_bms_no_by_lc_no(m.no);
  if (bms != nullptr) {
    // The text is kept before the free below; storing bms itself would leave ext_info dangling.
    r.ext_info = vb::tagdb::keep_text(bms);
    BUSINESS_LOG(5, VLC_ID_0013, m.no, "[虚拟从机]分组%s找到对应的BMS:%s", m.no, bms);
    std::free(bms);
    return 0;
  }
  r.ext_info = nullptr;
  EMS_LOG(LOG_ERR, "该分组[%s]没有找到对应的BMS设备", m.no);
  BUSINESS_LOG(3, VLC_ID_0013, m.no, "[虚拟从机]分组%s没有找到对应的BMS", m.no);
  return 1;
}

}  // namespace

int vlc_device_init(pcs_ctrl_var_t *) {
  const int ms_mode = get_cabinet_info()->ms_mode;
  int result = 0;
  // Each VLC without a BMS takes 1 off, so two of them give -2. With another ms_mode no record
  // gets its number, yet the later steps still run.
  if (ms_mode == MS_MODE_STD || ms_mode == MS_MODE_DC)
    vb::group::each_vlc([&](std::size_t i, const lc_it &m) { result -= fill_record(i, m, ms_mode); });
  else
    result = -1;

  vb::group::each_vlc([](std::size_t i, const lc_it &m) {
    const std::string path = vb_path(kDevsDir) + "/" + m.no + "/" + kCfgFile;
    g_vlc_info[i].cfg_list = new_vlc_cfg_it_list(path.c_str(), m.no);
  });
  (void)vlc_power_init(&vp);

  bool bound = true;
  vb::group::each_vlc([&](std::size_t i, const lc_it &m) {
    // each_vlc cannot be stopped from inside, so this flag turns the remaining rounds into no-ops
    // after the first failure.
    if (!bound) return;
    const int code = vlc_power_ctr_init(&g_vlc_info[i].pwer_ctr_info, m.no);
    if (code == 0) return;
    EMS_LOG(LOG_ERR, "vlc %s: power control tag missing (%d)", m.no, code);
    // This replaces any earlier result, including the count of VLCs without a BMS.
    result = code - 100;
    bound = false;
  });
  return result;
}

int vlc_collector_variant_monitor_add(pcs_ctrl_var_t *var, const char *const *node, std::size_t size,
                                      ems_data_par_cb cb, int type) {
  vb::group::each_vlc([&](std::size_t i, const lc_it &m) {
    vlc_dev_info &r = g_vlc_info[i];
    for (std::size_t n = 0; n < size; ++n) {
      const char *name = node[n];
      std::string key;
      // For member "7" with BMS "7.BMS", ".Online" becomes "7.BMS.Online" and "IoProtect" becomes
      // "7.IoProtect".
      if (name[0] == '.') {
        if (r.ext_info == nullptr) {
          EMS_LOG(LOG_ERR, "vlc add monitor fail:%s", name);  // the VLC has no BMS
          continue;
        }
        key = std::string(r.ext_info) + name;
      } else {
        key = std::string(m.no) + "." + name;
        if (key.size() > kNameMax) EMS_LOG(LOG_WARNING, "node_name too long: %s.%s", m.no, name);
      }
      // A name cut short could be another tag's: it is not tried.
      if (key.size() > kNameMax) {
        EMS_LOG(LOG_ERR, "vlc add monitor fail:%s", key.c_str());
        continue;
      }
      // The record's address travels as the callback's par, which the protection callbacks cast
      // back to vlc_dev_info.
      if (collector_variant_monitor_add_one_with_par(var, key.c_str(), cb, &r, type) != 0)
        EMS_LOG(LOG_ERR, "vlc add monitor fail:%s", key.c_str());
      else
        EMS_LOG(LOG_NOTICE, "vlc add monitor success:%s", key.c_str());
    }
  });
  return 0;
}

tag_cache *get_tag_value_point_by_tagname(const char *lc_no, const char *tagname, int type) {
  if (lc_no == nullptr || tagname == nullptr) return nullptr;
  const std::string name = std::string(lc_no) + "." + tagname;
  if (name.size() > kNameMax) return nullptr;
  return get_tag_value_point_by_name(name.c_str(), type);
}

int vlc_power_ctr_init(vlc_power_ctr *this_p, const char *no) {
  if (this_p == nullptr || no == nullptr) return -1;
  local_strlcpy(this_p->no, no, sizeof this_p->no);
  for (const binding &b : kBindings) {
    tag_cache *v = get_tag_value_point_by_tagname(no, b.tag, b.type);
    // On failure the fields of earlier rows stay bound and the later ones keep what they held, so
    // a view is complete only when 0 is returned.
    if (v == nullptr) return b.code;
    this_p->*b.field = v;
  }
  return 0;
}

int vlc_power_init(vlc_power *this_p) {
  if (this_p == nullptr) return 1;
  std::lock_guard lk(this_p->mutex);
  this_p->list.clear();
  return 0;
}

int vlc_power_add(vlc_power *this_p, std::unique_ptr<vlc_power_it> it) {
  if (this_p == nullptr || !it) return -1;
  {
    std::lock_guard lk(this_p->mutex);
    // The size is tested before the push: with 50 waiting the request still goes in as number 51,
    // and the next one is refused. A refused request is destroyed with the parameter.
    if (this_p->list.size() > static_cast<std::size_t>(VLC_POWER_QUEUE_LIMIT)) {
      EMS_LOG(LOG_WARNING, "vlc_power_add: semaphore is full, drop one");
      return -1;
    }
    this_p->list.push_back(std::move(it));
  }
  // The mutex is already released here, so the woken thread does not have to wait for this one to
  // let go of it.
  this_p->cond.notify_one();
  return 0;
}

std::unique_ptr<vlc_power_it> vlc_power_wait(vlc_power *this_p, int timeout_ms, std::stop_token stop) {
  if (this_p == nullptr) return nullptr;
  std::unique_lock lk(this_p->mutex);
  // Changed only under the mutex. The wait gives the mutex up while it sleeps, which is what lets
  // vlc_power_waiting read the count meanwhile.
  ++this_p->waiting;
  // The condition is the list itself, so a request queued before the wait began is not missed and
  // a wake-up without one is not taken for a request.
  const bool got = vb::wait_for(this_p->cond, lk, timeout_ms, stop, [&] { return !this_p->list.empty(); });
  --this_p->waiting;
  if (!got) return nullptr;
  std::unique_ptr<vlc_power_it> it = std::move(this_p->list.front());
  this_p->list.pop_front();
  return it;
}

int vlc_power_waiting(vlc_power *this_p) {
  if (this_p == nullptr) return 0;
  std::lock_guard lk(this_p->mutex);
  return this_p->waiting;
}

char *get_group_no_by_lc_pcs(const char *lc_no, const char *pcs_no) {
  if (lc_no == nullptr || pcs_no == nullptr) return nullptr;
  char *group = nullptr;
  each_group_entry([&](const cJSON *e) {
    if (!text_is(e, "no", lc_no)) return false;
    // Only the first entry of the member counts.
    const cJSON *devs = cJSON_GetObjectItemCaseSensitive(e, "dev_tree");
    if (!cJSON_IsArray(devs)) return true;
    const cJSON *d = nullptr;
    cJSON_ArrayForEach(d, devs) {
      if (!text_is(d, "no", pcs_no)) continue;
      const char *g = vb::json_text(d, "group");
      // Copied because g belongs to the parsed file. A device found without a group leaves the
      // result null, and the search ends all the same.
      group = g != nullptr ? strdup(g) : nullptr;
      break;
    }
    return true;
  });
  return group;
}

char *get_dev_no_by_group(const char *group_no, const char *dev_type) {
  if (group_no == nullptr || dev_type == nullptr) return nullptr;
  char *found = nullptr;
  each_group_entry([&](const cJSON *e) {
    const char *member = vb::json_text(e, "no");
    const cJSON *devs = cJSON_GetObjectItemCaseSensitive(e, "dev_tree");
    if (member != nullptr && cJSON_IsArray(devs)) found = battery_of_entry(member, devs, group_no, dev_type);
    // Going on while nothing is found lets the battery belong to another member entry than the
    // PCS.
    return found != nullptr;
  });
  return found;
}

char *get_bms_no_by_lc_no(const char *lc_no) {
  // Two passes over the file: "PCS" is a device number here, while "BMS" below is a device type. A
  // null lc_no comes back as a null group.
  char *group = get_group_no_by_lc_pcs(lc_no, "PCS");
  if (group == nullptr) return nullptr;
  char *bms = get_dev_no_by_group(group, "BMS");
  std::free(group);
  return bms;
}

namespace vb::group {

const char *kept_bms_no_by_lc_no(const char *lc_no) {
  char *bms = get_bms_no_by_lc_no(lc_no);
  if (bms == nullptr) return nullptr;
  const char *kept = vb::tagdb::keep_text(bms);
  std::free(bms);
  return kept;
}

}  // namespace vb::group

void vlc_set_zero_power(const char *vlc_no) {
  if (vlc_no == nullptr) {
    EMS_LOG(LOG_ERR, "vlc_set_zero_power: vlc_no is NULL");
    return;
  }
  for (const char *tag : kZeroPowerTags) dev_set_dev_tag_int(vlc_no, tag, 0);
  EMS_LOG(LOG_NOTICE, "vlc_set_zero_power: All power values set to 0 for VLC device [%s]", vlc_no);
}

namespace vb::group {

void vlc_info_reset_for_test() {
  // Fields are reset one by one because the mutex makes a record impossible to assign as a whole.
  for (vlc_dev_info &r : g_vlc_info) {
    std::lock_guard lk(r.lock);
    std::memset(r.no, 0, sizeof r.no);
    r.stop_dc_flag = r.stop_ch_flag = r.cell_volt_flag = r.sys_status_flag = 0;
    r.ext_info = nullptr;
    r.voltage_delay_time = 0;
    r.voltage_dc_time = r.voltage_ch_time = 0;
    r.pwer_ctr_info = vlc_power_ctr{};
    r.cfg_list = nullptr;
  }
  (void)vlc_power_init(&vp);
}

}  // namespace vb::group
