/*
 * Turns the site model in dev_info_all into one JSON text and hands it back as a method result.
 * micro_dev_function picks the locking by mode, dev_all_info_ptr_json builds a cJSON tree and
 * prints it into a buffer, and set_reply copies that buffer for the caller. Failures travel two
 * ways: an object or array that cannot be made ends the build at once through a false return,
 * while a member that cannot be added only clears a shared ok flag, which is read once before
 * printing.
 */
#include "microgrid/model_dump.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>

#include "common/json.h"
#include "microgrid/model/model.h"
#include "platform/log.h"
#include "platform/utils.h"

namespace microgrid {

namespace {

constexpr const char *kHelpText = "1:读写锁安全,-1:强制获取,无视读写锁风险 其他无效";
constexpr const char *kModeErrText = "mode ERR 1:读写锁安全,-1:强制获取,无视读写锁风险 其他无效";
constexpr int kReplyStartSize = 1024;

// Adds members to one object and remembers whether any could not be added.
class Members {
 public:
  // The flag is borrowed and only ever cleared here, so one bool can serve the Members of every
  // object in the dump.
  explicit Members(cJSON *obj, bool *ok) : obj_(obj), ok_(ok) {}
  void num(const char *key, double v) {
    if (cJSON_AddNumberToObject(obj_, key, v) == nullptr) *ok_ = false;
  }
  // Takes the model's atomic fields and loads each once. A caller that wants its own memory order
  // loads the field itself and so lands in the plain double overload.
  template <class T>
  void num(const char *key, const vb::atomic_field<T> &v) {
    num(key, static_cast<double>(v.load()));
  }
  // The device number; left out for an entry without one.
  void no(const char *key, const char *no) {
    // An empty number is no failure: the member is skipped and the flag stays as it was.
    if (no[0] != '\0' && cJSON_AddStringToObject(obj_, key, no) == nullptr) *ok_ = false;
  }

 private:
  cJSON *obj_;
  bool *ok_;
};

// A new object added to parent (under key, or appended to an array when
// key is null); null when it cannot be made.
cJSON *add_object(cJSON *parent, const char *key) {
  cJSON *o = cJSON_CreateObject();
  if (o == nullptr) return nullptr;
  // After a successful add the parent owns the object and frees it with the tree. When the add
  // fails nobody owns it yet, hence the delete.
  if (key == nullptr ? !cJSON_AddItemToArray(parent, o) : !cJSON_AddItemToObject(parent, key, o)) {
    cJSON_Delete(o);
    return nullptr;
  }
  return o;
}

bool add_meter_grid(cJSON *root, bool *ok) {
  cJSON *arr = cJSON_AddArrayToObject(root, "meter_grid");
  if (arr == nullptr) return false;
  const Dev_METER_GRID_t &list = dev_info_all.meter_grid;
  // The count is capped at kDevListMax as well, so a larger num never leads to an index beyond it.
  for (int i = 0; i < list.num && i < kDevListMax; ++i) {
    cJSON *o = add_object(arr, nullptr);
    if (o == nullptr) return false;
    const meter_grid_data_t &d = list.dev[i].info.meter_grid_data;
    Members m(o, ok);
    m.no("no", list.dev[i].no);
    m.num("act_power", d.act_power);
    m.num("rea_power", d.rea_power);
    m.num("appr_power", d.appr_power);
    m.num("factor", d.factor);
    m.num("AphaseVoltage", d.AphaseVoltage);
    m.num("BphaseVoltage", d.BphaseVoltage);
    m.num("CphaseVoltage", d.CphaseVoltage);
  }
  return true;
}

bool add_pv(cJSON *root, bool *ok) {
  cJSON *arr = cJSON_AddArrayToObject(root, "PV");
  if (arr == nullptr) return false;
  const Dev_PV_t &list = dev_info_all.pv;
  for (int i = 0; i < list.num && i < kDevListMax; ++i) {
    cJSON *o = add_object(arr, nullptr);
    if (o == nullptr) return false;
    const pv_info_t &pv = list.dev[i].info;
    Members m(o, ok);
    m.no("no", list.dev[i].no);
    m.num("pv_data.power", pv.pv_data.power);
    m.num("pv_data.on_line", pv.pv_data.on_line);
    m.num("pv_cfg.scale", pv.pv_cfg.scale);
    m.num("pv_ctrl.power_set", pv.pv_ctrl.power_set);
  }
  return true;
}

// The prefixes ctrl, cfg and data keep apart fields that share a name: scale and mppt_power_max
// exist in both ctrl and cfg, connect in both ctrl and data.
void add_cabinet_fields(cJSON *o, const cabinet_inside_t &cab, bool *ok) {
  const _ctrl &c = cab.cab_ctrl;
  const _cfg &g = cab.cab_cfg;
  const _data &d = cab.cab_data;
  Members m(o, ok);
  m.num("ctrl.pcs_exp_power", c.pcs_exp_power.load(std::memory_order_acquire));
  m.num("ctrl.bms_exp_power", c.bms_exp_power);
  m.num("ctrl.mppt_exp_power", c.mppt_exp_power);
  m.num("ctrl.onoff", c.onoff.load(std::memory_order_acquire));
  m.num("ctrl.connect", c.connect.load(std::memory_order_acquire));
  m.num("ctrl.RTM_EN", c.RTM_EN);
  m.num("ctrl.discharge_max_cfg", c.discharge_max_cfg);
  m.num("ctrl.charge_max_cfg", c.charge_max_cfg);
  m.num("ctrl.scale", c.scale);
  m.num("ctrl.mppt_power_max", c.mppt_power_max);
  m.num("ctrl.pcs_charge_max_set", c.pcs_charge_max_set);
  m.num("ctrl.pcs_discharge_max_set", c.pcs_discharge_max_set);
  m.num("ctrl.bms_charge_enabled", c.bms_charge_enabled);
  m.num("ctrl.bms_discharge_enabled", c.bms_discharge_enabled);
  m.num("cfg.mppt_power_max", g.mppt_power_max);
  m.num("cfg.scale", g.scale);
  m.num("data.SOC_average", d.SOC_average);
  m.num("data.SOC_ceiling", d.SOC_ceiling);
  m.num("data.SOC_floor", d.SOC_floor);
  m.num("data.pcs_output_power", d.pcs_output_power);
  m.num("data.pcs_output_repower", d.pcs_output_repower);
  m.num("data.mppt_out_power", d.mppt_out_power);
  m.num("data.battery_sta", d.battery_sta);
  m.num("data.en", d.en);
  m.num("data.prohibited_char", d.prohibited_char);
  m.num("data.prohibited_dischar", d.prohibited_dischar);
  m.num("data.connect", d.connect);
}

// Like add_bms and add_mppt, shaped to be passed to add_devices as fill. The device number goes
// under "pcs_no" here but under "no" in the other two, so a reader of the dump must know both.
void add_pcs(Members &m, const _pcs_t &e) {
  const pcs_info_t &p = e.info;
  m.num("data.out_power", p.pcs_data.out_power);
  m.num("data.out_repower", p.pcs_data.out_repower);
  m.num("data.statu", p.pcs_data.statu);
  m.num("data.PF_network", p.pcs_data.PF_network);
  m.num("ctrl.out_power_set", p.pcs_ctrl.out_power_set);
  m.num("cfg.scale", p.pcs_cfg.scale);
  m.no("pcs_no", e.no);
}

void add_bms(Members &m, const _bms_t &e) {
  const bms_data_t &d = e.info.bms_data;
  m.num("data.SOC", d.SOC);
  m.num("data.charging_power_max", d.charging_power_max);
  m.num("data.discharging_power_max", d.discharging_power_max);
  m.num("data.Cur", d.Cur);
  m.num("data.Vol", d.Vol);
  m.num("cfg.scale", e.info.bms_cfg.scale);
  m.no("no", e.no);
}

void add_mppt(Members &m, const _mppt_t &e) {
  const mppt_info_t &p = e.info;
  m.num("data.power", p.mppt_data.power);
  m.num("data.statu", p.mppt_data.statu);
  m.num("data.mode", p.mppt_data.mode);
  m.num("ctrl.power_set", p.mppt_ctrl.power_set);
  m.num("cfg.scale", p.mppt_cfg.scale);
  m.no("no", e.no);
}

// The cabinet's devices of one kind as an object of members under the empty
// key; false when an object cannot be made.
template <class List, class Fill>
bool add_devices(cJSON *arr, const List &list, Fill fill, bool *ok) {
  // Made even when the list is empty, so positions in the cabinet's array stay fixed: 0 the
  // cabinet's fields, 1 PCS, 2 BMS, 3 MPPT.
  cJSON *group = add_object(arr, nullptr);
  if (group == nullptr) return false;
  for (int i = 0; i < list.num && i < kDevListMax; ++i) {
    // cJSON appends without looking for an equal key, so a second device does not replace the
    // first.
    cJSON *o = add_object(group, "");
    if (o == nullptr) return false;
    Members m(o, ok);
    fill(m, list.dev[i]);
  }
  return true;
}

bool add_cabinet(cJSON *root, int index, const cabinet_inside_t &cab, bool *ok) {
  char key[16];
  // Pads to two digits: index 3 gives "cab[03]", index 12 "cab[12]". Even a ten-digit index fits:
  // 4 + 10 + 1 characters and the terminator make 16.
  std::snprintf(key, sizeof key, "cab[%.2d]", index);
  cJSON *arr = cJSON_AddArrayToObject(root, key);
  if (arr == nullptr) return false;
  cJSON *fields = add_object(arr, nullptr);
  if (fields == nullptr) return false;
  add_cabinet_fields(fields, cab, ok);
  return add_devices(arr, cab.pcs, add_pcs, ok) && add_devices(arr, cab.bms, add_bms, ok) &&
         add_devices(arr, cab.mppt, add_mppt, ok);
}

// The reply text as a result: a malloc'd copy.
bool set_reply(function_data *output, int *output_num, const char *text, int len) {
  // The cast comes before the + 1, so the sum is done in size_t and cannot overflow int. The extra
  // byte holds the terminator, which data_len leaves out.
  char *copy = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
  if (copy == nullptr) {
    EMS_LOG(LOG_ERR, "micro_dev_function: no memory for a reply of %d bytes", len);
    *output_num = 0;
    return false;
  }
  std::memcpy(copy, text, static_cast<size_t>(len));
  copy[len] = '\0';
  output[0].data = copy;
  output[0].data_len = len;
  *output_num = 1;
  return true;
}

// For terminated texts; the length is in bytes, so a Chinese character in the help text counts as
// several.
bool set_reply(function_data *output, int *output_num, const char *text) {
  return set_reply(output, output_num, text, static_cast<int>(std::strlen(text)));
}

}  // namespace

int dev_all_info_ptr_json(brelox_buff *lbuf) {
  if (lbuf == nullptr) return -1;
  // Owns the whole tree, so the early returns below need no cleanup of what was already added.
  vb::JsonPtr root(cJSON_CreateObject());
  if (!root) {
    EMS_LOG(LOG_ERR, "model dump: cannot create the JSON root");
    return 0;
  }
  bool ok = true;
  if (!add_meter_grid(root.get(), &ok) || !add_pv(root.get(), &ok)) {
    EMS_LOG(LOG_ERR, "model dump: cannot create the site device arrays");
    return -1;
  }
  const Cabinet_t &cabs = dev_info_all.cabinet_info;
  for (int i = 0; i < cabs.num && i < kCabinetMax; ++i) {
    const cabinet_inside_t *cab = cabs.cabinet_inside[i];
    // An empty slot is skipped but still uses up its index: with slots 0 and 2 filled the keys are
    // "cab[00]" and "cab[02]".
    if (cab == nullptr) continue;
    if (!add_cabinet(root.get(), i, *cab, &ok)) {
      EMS_LOG(LOG_ERR, "model dump: cannot create the JSON of cabinet %d", i);
      return -1;
    }
  }
  // Checked before printing, so a dump that lacks a member is dropped instead of passing for a
  // complete one.
  if (!ok) {
    EMS_LOG(LOG_ERR, "model dump: cannot add a value to the JSON");
    return -1;
  }
  vb::JsonText text(cJSON_PrintUnformatted(root.get()));
  if (!text) {
    EMS_LOG(LOG_ERR, "model dump: cannot print the JSON");
    return -1;
  }
  // The buffer is first touched here, once the full text exists; a failure further up leaves it as
  // it was.
  if (lbuff_append(lbuf, text.get(), static_cast<int>(std::strlen(text.get()))) != 0) {
    EMS_LOG(LOG_ERR, "model dump: no memory for the JSON text");
    return -1;
  }
  return 0;
}

int micro_dev_function(function_data *input, int input_num, function_data *output, int *output_num) {
  if (output == nullptr || output_num == nullptr) return -1;
  // strtol stops at the first character that is no digit: "1x" reads as 1, while "abc" reads as 0
  // and gets the help text, just like a missing input.
  const int mode = (input_num > 0 && input != nullptr && input[0].data != nullptr)
                       ? static_cast<int>(std::strtol(input[0].data, nullptr, 10))
                       : 0;
  if (mode == 0) {
    // The result can be ignored, as this path returns -1 whether or not the text could be copied.
    set_reply(output, output_num, kHelpText);
    return -1;
  }
  if (mode != 1 && mode != -1) return set_reply(output, output_num, kModeErrText) ? 0 : -1;

  brelox_buff buf{};
  if (lbuff_init(&buf, kReplyStartSize) != 0) {
    EMS_LOG(LOG_ERR, "micro_dev_function: no memory for the dump");
    *output_num = 0;
    return -1;
  }
  if (mode == 1) {
    // Held for reading and only inside this branch: other readers can go on, a writer waits until
    // the JSON is built, and the reply is copied after the release.
    std::shared_lock lock(dev_log_rwlock);
    dev_all_info_ptr_json(&buf);
  } else {
    dev_all_info_ptr_json(&buf);
  }
  // Must come before lbuff_free, since it copies out of the buffer's own memory.
  const bool replied = set_reply(output, output_num, buf.bufptr, buf.curlen);
  lbuff_free(&buf);
  return replied ? 0 : -1;
}

}  // namespace microgrid
