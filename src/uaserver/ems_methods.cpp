// The energy-management methods of the System object: dated plans,
// time-of-use points, one-key start, self-diagnosis and the G100 unlocks.
#include "uaserver/ems_methods.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "ems/ems_refresh.h"
#include "logs/event_log.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "settings/plan.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "strategy/g100_protect.h"
#include "strategy/one_start.h"
#include "strategy/self_diagnosis.h"
#include "strategy/strategy.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"
#include "uaserver/cfg_methods.h"
#include "uaserver/method_text.h"
#include "uaserver/ua_methods.h"

using vb::uaserver::ua_input;
using vb::uaserver::kOk;
using vb::uaserver::kError;

namespace {


// ---- self-diagnosis ----------------------------------------------------------------

constexpr int kFactorySlot = 0;
constexpr int kChargeSlot = 1;
constexpr std::size_t kNoMax = 32;  // a member number must be shorter
constexpr int kCodeDone = 0;
constexpr int kCodeStartFailed = 2;
constexpr int kCodeOtherWontStop = 998;
constexpr int kCodeWrongInput = 999;

// The two runs: a slot's run is made by its first "start" and kept.
struct DiagnosisSlots {
  std::mutex mu;  // the handlers run on the server thread; the stop on the main thread
  std::unique_ptr<self_diagnosis> diagnosis[2];
  int cur_diagnosis_index = 0;
};

DiagnosisSlots &slots() {
  static DiagnosisSlots s;
  return s;
}

// The reply of a self-diagnosis call (slots held).
std::string creat_ack(DiagnosisSlots &s, const std::optional<std::string> &opt, int code) {
  self_diagnosis *run = s.diagnosis[s.cur_diagnosis_index].get();
  if (run == nullptr) code = kCodeWrongInput;
  vb::JsonPtr ack(code == kCodeDone ? self_diagnosis_get_status(run) : cJSON_CreateObject());
  if (!ack) return kError;
  if (opt) cJSON_AddStringToObject(ack.get(), "opt", opt->c_str());
  cJSON_AddNumberToObject(ack.get(), "code", code);
  vb::JsonText text(cJSON_PrintUnformatted(ack.get()));
  return text ? std::string(text.get()) : std::string(kError);
}

int self_diagnosis_cb_new(function_data *input, int input_num, function_data *output, int *output_num, int slot) {
  DiagnosisSlots &s = slots();
  std::lock_guard lk(s.mu);
  const char *par = ua_input(input, input_num, 0);
  if (par == nullptr) {
    EMS_LOG(LOG_ERR, "self diagnosis error, input_num is %d, should be 1", input_num);
    return ua_fill_json_output(output, output_num, creat_ack(s, std::nullopt, kCodeWrongInput).c_str());
  }
  EMS_LOG(LOG_DEBUG, "self diagnosis, input json: %s", par);
  std::optional<std::string> no;
  std::optional<std::string> opt;
  if (vb::JsonPtr j{cJSON_Parse(par)}) {
    if (const char *v = vb::json_text(j.get(), "no")) no = v;
    if (const char *v = vb::json_text(j.get(), "opt")) opt = v;
    if (no && no->size() >= kNoMax) {
      EMS_LOG(LOG_ERR, "self diagnosis error, slave no length is %zu, should be less than %d", no->size(),
              static_cast<int>(kNoMax));
      return ua_fill_json_output(output, output_num, creat_ack(s, opt, kCodeWrongInput).c_str());
    }
  } else {
    opt = par;
  }
  const vb::LcListSnapshot members = vb::lc_list_snapshot();
  if (!no && get_cabinet_info()->en_lc != 0 && !members.empty()) {
    no = members[0].no;
    EMS_LOG(LOG_NOTICE, "self diagnosis error, slave no is empty, default slave no is %s", no->c_str());
  }

  // Switching methods: the other run stops and its checks start afresh.
  if (slot != s.cur_diagnosis_index && s.diagnosis[s.cur_diagnosis_index]) {
    self_diagnosis *other = s.diagnosis[s.cur_diagnosis_index].get();
    if (self_diagnosis_stop(other) != 0)
      return ua_fill_json_output(output, output_num, creat_ack(s, opt, kCodeOtherWontStop).c_str());
    self_diagnosis_deinit(other);
  }
  s.cur_diagnosis_index = slot;

  int code = kCodeWrongInput;
  std::unique_ptr<self_diagnosis> &run = s.diagnosis[slot];
  if (opt && opt->find("start") != std::string::npos) {
    if (!run) {
      server_add_new_log(slot == kFactorySlot ? LOG_CODE_OPC_FACTORY_DIAGNOSIS : LOG_CODE_OPC_CAHRGE_DIAGNOSIS, "EMS",
                         LOG_MODE_TRIG, 1, nullptr);
      const char *target = no ? no->c_str() : nullptr;
      run.reset(slot == kFactorySlot ? factory_diagnosis_new(target) : charge_diagnosis_new(target));
      if (!run) EMS_LOG(LOG_ERR, "self diagnosis error, new fail");
    }
    const int ret = self_diagnosis_start(run.get());
    if (ret != 0) EMS_LOG(LOG_ERR, "self diagnosis error, start fail, ret = %d", ret);
    code = ret != 0 ? kCodeStartFailed : kCodeDone;
  } else if (opt && opt->find("stop") != std::string::npos) {
    code = self_diagnosis_stop(run.get());
    self_diagnosis_stop_handle(run.get());
  } else if (opt && opt->find("get") != std::string::npos) {
    code = kCodeDone;
  }
  return ua_fill_json_output(output, output_num, creat_ack(s, opt, code).c_str());
}

// ---- time-of-use points ----------------------------------------------------------

constexpr std::size_t kTouNameMax = 127;

// One user-defined point as "getTOU" shows it.
cJSON *tou_point(const TOU_local_userdef_info_t &t) {
  const char *id = t.id.load();
  const char *name = t.name.load();
  const char *tag_name = t.tag.load();
  vantor_bridge_t *root = get_vantor_bridge_var();
  const tag_t *tag = root != nullptr && tag_name != nullptr ? find_tag_by_name(root, tag_name) : nullptr;
  cJSON *o = cJSON_CreateObject();
  if (o == nullptr) return nullptr;
  cJSON_AddStringToObject(o, "tag_tail", id != nullptr ? id : "");
  cJSON_AddStringToObject(o, "id", id != nullptr ? id : "");
  if (name != nullptr && name[0] != '\0') {
    cJSON_AddStringToObject(o, "name", name);
  } else if (tag != nullptr) {
    char joined[kTouNameMax + 1];
    std::snprintf(joined, sizeof joined, "%s.%s", tag->dev_ptr != nullptr ? tag->dev_ptr->disp_name : "",
                  tag->disp_name != nullptr ? tag->disp_name : "");
    cJSON_AddStringToObject(o, "name", joined);
  }
  if (tag != nullptr) {
    cJSON_AddStringToObject(o, "tag", tag->dev_tag_name != nullptr ? tag->dev_tag_name : "");
    cJSON_AddStringToObject(o, "desc", tag->desc != nullptr ? tag->desc : "");
  }
  cJSON_AddStringToObject(o, "type", tag != nullptr && tag->data_type == TYPE_TAG_FLOAT ? "float" : "int");
  return o;
}

// ---- G100 -----------------------------------------------------------------------------

constexpr std::size_t kG100TextSize = 512;
constexpr const char *kG100Usage = R"(must be a string in ["reset","unlock"])";

}  // namespace

int ua_set_plan(function_data *input, int input_num, function_data *output, int *output_num) {
  const char *content = ua_input(input, input_num, 0);
  vb::JsonPtr list(content != nullptr ? cJSON_Parse(content) : nullptr);
  if (!list) return ua_fill_json_output(output, output_num, kError);
  // The plans in memory and the file change together.
  std::lock_guard lk(all_plan_writer_lock());
  if (parse_all_plan(list.get()) != 0) return ua_fill_json_output(output, output_num, kError);
  g_reflush_all_plan = 1;
  if (save_all_plan_to_file(list.get()) != 0) {
    EMS_LOG(LOG_ERR, "SetPlanJson: the plans are in use but could not be stored");
    return ua_fill_json_output(output, output_num, kError);
  }
  return ua_fill_json_output(output, output_num, kOk);
}

int ua_get_plan(function_data *, int, function_data *output, int *output_num) {
  brelox_buff buf{};
  if (lbuff_init(&buf, 2048) != 0) return ua_fill_json_output(output, output_num, kError);
  const int ret = get_all_plan(&buf);
  const int rc = ua_fill_json_output(output, output_num, ret < 0 ? kError : buf.bufptr);
  lbuff_free(&buf);
  return rc;
}

int update_TOU_info_list(function_data *input, int input_num, function_data *output, int *output_num) {
  static constexpr const char *kNeedJson = R"({"result":"error","info":"need input and input content must be json"})";
  const char *info = ua_input(input, input_num, 0);
  if (info == nullptr) return ua_fill_json_output(output, output_num, kNeedJson);
  const int ret = save_ems_string_to_file("TOU_config", info);
  if (ret == -1) return ua_fill_json_output(output, output_num, kNeedJson);
  if (ret != 0) {
    EMS_LOG(LOG_ERR, "updateTOU: TOU_config not written (%d)", ret);
    return ua_fill_json_output(output, output_num, kError);
  }
  pcs_ctrl_var_t *pcs = get_pcs_ctrl_var();
  pcs->config_save = true;
  pcs->restart_code = true;
  server_add_new_log(LOG_CODE_OPC_WTITE_FILE, "EMS", LOG_MODE_TRIG, 1, "TOU_config");
  return ua_fill_json_output(output, output_num, kOk);
}

int get_TOU_info_list(function_data *, int, function_data *output, int *output_num) {
  vb::JsonPtr root(cJSON_CreateObject());
  cJSON *list = root ? cJSON_AddArrayToObject(root.get(), "info") : nullptr;
  const int n = std::min(static_cast<int>(g_usercfg_variant.TOU_template_num), USERCFG_USERDEF_MAX);
  for (int i = 0; list != nullptr && i < n; ++i) {
    // A point the configuration reader skipped leaves its place empty.
    if (g_usercfg_variant.TOU_template[i].id.load() == nullptr) continue;
    cJSON_AddItemToArray(list, tou_point(g_usercfg_variant.TOU_template[i]));
  }
  vb::JsonText text(list != nullptr ? cJSON_Print(root.get()) : nullptr);
  if (!text) {
    EMS_LOG(LOG_ERR, "get template info return null");
    return ua_fill_json_output(output, output_num, kError);
  }
  return ua_fill_json_output(output, output_num, text.get());
}

int factory_diagnosis(function_data *input, int input_num, function_data *output, int *output_num) {
  const char *par = ua_input(input, input_num, 0);
  if (par == nullptr) return ua_fill_json_output(output, output_num, "NULL");
  vb::JsonText reply(one_start_loop(par));
  return ua_fill_json_output(output, output_num, reply ? reply.get() : "one_start_loop return NULL");
}

int factory_diagnosis_lc_ctrl(function_data *input, int input_num, function_data *output, int *output_num) {
  return self_diagnosis_cb_new(input, input_num, output, output_num, kFactorySlot);
}

int charge_diagnosis_lc_ctrl(function_data *input, int input_num, function_data *output, int *output_num) {
  return self_diagnosis_cb_new(input, input_num, output, output_num, kChargeSlot);
}

int reset_g100_state(function_data *input, int input_num, function_data *output, int *output_num) {
  const char *par = ua_input(input, input_num, 0);
  char result[kG100TextSize] = "";
  if (par != nullptr && std::strcmp(par, "reset") == 0) {
    g100_protoec_unlock(&g100_protect, result, sizeof result);
  } else if (par != nullptr && std::strcmp(par, "unlock") == 0) {
    // The administrator's unlock lifts every lock the user may not.
    if (!vb::uaserver::ua_caller_has_role(vb::uaserver::Role::admin))
      return vb::uaserver::ua_refuse_caller("the administrator unlock of the G100 protection");
    g100_protoec_admin_unlock(&g100_protect, result, sizeof result);
  } else {
    std::snprintf(result, sizeof result, "%s", kG100Usage);
  }
  return ua_fill_json_output(output, output_num, result);
}

namespace vb::uaserver {

void self_diagnosis_slots_stop() {
  DiagnosisSlots &s = slots();
  std::lock_guard lk(s.mu);
  for (std::unique_ptr<self_diagnosis> &run : s.diagnosis) {
    if (run) self_diagnosis_stop(run.get());
    run.reset();
  }
  s.cur_diagnosis_index = kFactorySlot;
}

}  // namespace vb::uaserver
