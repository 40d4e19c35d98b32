// The set commands of the cloud dispatcher, each recorded in the operation
// log first and refused while another interface holds north control; the
// platform's tag writes; and the acknowledgements other than "Login" and
// "HeartBeat".
#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "cloud/maintenance_seams.h"
#include "cloud/ovra2_cabinet.h"
#include "cloud/ovra2_commands.h"
#include "cloud/ovra2_frame.h"
#include "cloud/ovra2_history.h"
#include "common/enums.h"
#include "common/json.h"
#include "ems/ems_refresh.h"
#include "logs/event_log.h"
#include "meter/rate_cmd.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "records/accident_rule.h"
#include "records/accident_upload.h"
#include "records/records.h"
#include "settings/language.h"
#include "settings/plan.h"
#include "tagdb/dispatch.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

// set_telecontrol measures the whole key, device and point included: with "EMS." in front, 59
// characters are left for the member name. A longer key is not looked up at all.
constexpr int kTagKeyMax = 63;  // characters of a key the platform may write
constexpr int kDashboardTimeoutS = 60;
constexpr int kDashboardPeriodS = 5;
constexpr int kResultRefused = 2;  // a result other than 0 and -1: answered 1 with event 70006

// Members whose values the operation log never keeps.
bool secret_member(const char *name) {
  // The match is exact and case sensitive, so a new secret member of some request must be added
  // here before the operation log masks it.
  return name != nullptr && (std::strcmp(name, "passwd") == 0 || std::strcmp(name, "pass") == 0 ||
                             std::strcmp(name, "privilege_token") == 0);
}

// The secrets of a copy of the request replaced, at every depth.
void mask_secrets(cJSON *node) {
  // Only plain values are replaced; an object or array under a secret name is walked into instead.
  // This edits the tree it is given, so it must get a copy: the command handlers still need the
  // real values afterwards.
  cJSON *c = node != nullptr ? node->child : nullptr;
  while (c != nullptr) {
    cJSON *next = c->next;  // stays valid when c is replaced
    if (node->type == cJSON_Object && secret_member(c->string) && !cJSON_IsObject(c) && !cJSON_IsArray(c))
      cJSON_ReplaceItemInObjectCaseSensitive(node, c->string, cJSON_CreateString("******"));
    else
      mask_secrets(c);
    c = next;
  }
}

// The request as the operation log keeps it: compact, secrets masked.
std::string logged_request(const cJSON *root) {
  // A deep copy, because "History" later reads its "passwd" from the same root. When the copy or
  // the printing fails the text is empty, and the request is still recorded, with its funcId but
  // without its content.
  vb::JsonPtr copy(cJSON_Duplicate(root, 1));
  if (!copy) return std::string();
  mask_secrets(copy.get());
  vb::JsonText text(cJSON_PrintUnformatted(copy.get()));
  return text ? text.get() : std::string();
}

// A missing bridge or operation log skips the record only; the command itself goes on.
void record_request(mqtt_ovra2_var_t *var, const char *funcId, const cJSON *root) {
  vantor_bridge_t *bridge = get_vantor_bridge_var();
  auto *log = bridge != nullptr ? static_cast<opt_log_t *>(bridge->opt_log) : nullptr;
  if (log == nullptr) return;
  const std::string text = logged_request(root);
  opt_log_add(log, var->station_id, "EMS", language_translate("Set"), funcId, text.c_str());
}

// Writes every numeric member of tags to "<device>.<member>"; a member
// "BmsSetConnect" of a field device goes to "EMS.BmsUpper" instead.
void write_tags(const cJSON *tags, const char *device, bool field_device) {
  // One bad member does not hold up the others, and the result of a single write is not handed
  // back: it shows in the event entry set_telecontrol makes. With device "EMS" and a member "P" of
  // 5.5, the key is "EMS.P".
  const cJSON *t = nullptr;
  cJSON_ArrayForEach(t, tags) {
    if (t->string == nullptr) continue;
    if (!cJSON_IsNumber(t)) {
      EMS_LOG(LOG_ERR, "set: %s.%s is not a number: not written", device, t->string);
      continue;
    }
    // The redirection holds for SubTelecontrol only. The same member sent by Telecontrol keeps its
    // plain key, "EMS.BmsSetConnect".
    const std::string key = field_device && std::strcmp(t->string, "BmsSetConnect") == 0
                                ? std::string("EMS.BmsUpper")
                                : std::string(device) + "." + t->string;
    EMS_LOG(LOG_NOTICE, "set:%s -> %.2f", key.c_str(), t->valuedouble);
    set_telecontrol(key.c_str(), t->valuedouble);
  }
}

// Fails only when "tags" is no object; an empty object writes nothing and counts as done.
int telecontrol(const cJSON *root) {
  const cJSON *tags = cJSON_GetObjectItem(root, "tags");
  if (!cJSON_IsObject(tags)) return -1;
  write_tags(tags, "EMS", false);
  return 0;
}

int sub_telecontrol(const cJSON *root) {
  const cJSON *messages = cJSON_GetObjectItem(root, "messages");
  if (!cJSON_IsArray(messages)) {
    EMS_LOG(LOG_ERR, "no queryList!");
    return -1;
  }
  const cJSON *m = nullptr;
  // An entry without a text "no" or without a "tags" object is passed over and the result stays 0.
  // Of three entries with the second lacking "no", the first and third are written.
  cJSON_ArrayForEach(m, messages) {
    const cJSON *no = cJSON_GetObjectItem(m, "no");
    if (!cJSON_IsString(no)) continue;
    const cJSON *tags = cJSON_GetObjectItem(m, "tags");
    if (cJSON_IsObject(tags)) write_tags(tags, no->valuestring, true);
  }
  return 0;
}

int schedule(const cJSON *root, int stratagy_type) {
  cJSON *messages = cJSON_GetObjectItem(root, "messages");
  if (messages == nullptr) {
    EMS_LOG(LOG_ERR, "no messages!");
    return -1;
  }
  if (stratagy_type == 0 || stratagy_type == 5) {
    // Held from the parse to the save, so that another holder of this lock cannot come between the
    // plans put in use and the file written for them.
    std::lock_guard lk(all_plan_writer_lock());
    const bool tou = stratagy_type == 5;
    // Parsing comes first: a list that fails here leaves before the reflush flag is set and before
    // the saved file is touched.
    if ((tou ? parse_all_TOU_plan(messages) : parse_all_plan(messages)) != 0) {
      EMS_LOG(LOG_ERR, "the %s plan list of the platform does not parse: the plans in use are kept",
              tou ? "time-of-use" : "daily");
      return -1;
    }
    (tou ? g_reflush_all_TOU_plan : g_reflush_all_plan) = 1;
    // The plans are already in use at this point, so a failed save is logged and the command still
    // succeeds.
    if ((tou ? save_all_TOU_plan_to_file(messages) : save_all_plan_to_file(messages)) != 0)
      EMS_LOG(LOG_ERR, "the %s plan list is in use but could not be saved", tou ? "time-of-use" : "daily");
  }
  server_add_new_log(LOG_CODE_OVRA2_WRITE_PLAN, "EMS", LOG_MODE_TRIG, 1, nullptr);
  return 0;
}

// Both members must be present before anything is saved. A missing one gives -1, which answer()
// turns into an error reply without an event entry.
int alarm_disable(const cJSON *root) {
  const cJSON *messages = cJSON_GetObjectItem(root, "messages");
  if (messages == nullptr) {
    EMS_LOG(LOG_ERR, "no messages!");
    return -1;
  }
  const cJSON *codes = cJSON_GetObjectItem(messages, "alarmCodes");
  if (codes == nullptr) {
    EMS_LOG(LOG_ERR, "no alarmCodes!");
    return -1;
  }
  save_forbidden_alarm_codes(codes);
  server_add_new_log(LOG_CODE_OVRA2_DISABLE_ALARM, "EMS", LOG_MODE_TRIG, 1, nullptr);
  return 0;
}

int dashboard_ctrl(mqtt_ovra2_var_t *var, const cJSON *root) {
  int64_t timeout = kDashboardTimeoutS, period = kDashboardPeriodS;
  const cJSON *info = cJSON_GetObjectItem(root, "info");
  if (info == nullptr) {
    EMS_LOG(LOG_INFO, "no info everything use default!");
  } else {
    const cJSON *t = cJSON_GetObjectItem(info, "timeout");
    if (cJSON_IsNumber(t))
      timeout = static_cast<int64_t>(t->valuedouble);
    else
      EMS_LOG(LOG_INFO, "no timeout use default!");
    const cJSON *p = cJSON_GetObjectItem(info, "period");
    if (cJSON_IsNumber(p))
      period = static_cast<int64_t>(p->valuedouble);
    else
      EMS_LOG(LOG_INFO, "no intervalTime use default!");
  }
  // A client without a dashboard list has nothing to set, and the command is still answered as
  // done.
  if (var->pub_dev != nullptr) {
    var->pub_dev->end = vb::epoch_s() + timeout;
    var->pub_dev->period = period;
    EMS_LOG(LOG_INFO, "var->pub_dev->period  :%ld ,var->pub_dev->end  :%ld", static_cast<long>(period),
            static_cast<long>(var->pub_dev->end.load()));
  }
  return 0;
}

// The rules are taken in first and saved second. Only a failed save turns the result into 2, which
// the platform sees as an error and the event log keeps with that value.
int accident_config(const cJSON *root) {
  int r = deal_accident_rule_config(root);
  if (r == 0 && save_accident_rule_config_file(root) != 0) r = kResultRefused;
  return r;
}

// The result of a command answered here, as the reply carries it.
void answer(mqtt_ovra2_var_t *var, int seq, int result, const char *funcId) {
  // Three outcomes: 0 is success, -1 an error reply alone, and another value an error reply plus
  // an event carrying that value.
  if (result == 0) {
    write_response(var, seq, OVRA2_SUCCESS, funcId);
    return;
  }
  write_response(var, seq, OVRA2_ERROR, funcId);
  if (result != -1) server_add_new_log(LOG_CODE_OVRA2_NO_CTRL_PERMISSON, "EMS", LOG_MODE_TRIG, result, funcId);
}

// ---- the remote-maintenance defaults ----

int frpc_proxy_default(mqtt_ovra2_var_t *, const cJSON *, int) {
  // This default sends no reply itself: its nonzero result makes ovra2_set_request send the error.
  // A reply from here as well would answer the request twice.
  VB_NOT_BUILT_ONCE(EMS_LOG, "frpc_proxy_cmd (answered with result 1)");
  return -1;
}
int frpc_cut_default(mqtt_ovra2_var_t *var, const cJSON *, int seq) {
  // Unlike the proxy command, the dispatcher ignores this result, so the function has to send the
  // reply itself. The same holds for ota_default.
  VB_NOT_BUILT_ONCE(EMS_LOG, "mqtt_frpc_cut_cmd (answered with result 1)");
  return write_response(var, seq, OVRA2_ERROR, "FrpcUpdate");
}
int ota_default(mqtt_ovra2_var_t *var, const cJSON *, int seq) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "ota_upgrade_cmd (answered with result 1)");
  return write_response(var, seq, OVRA2_ERROR, "OtaUpdate");
}

}  // namespace

// Writes one tag and leaves an event entry either way, with value 1 for a write that was taken and
// 2 for one that was not. Returns the non-negative result of the write, or -1.
int set_telecontrol(const char *name, double value) {
  char text[160];
  tag_t *t = nullptr;
  if (name != nullptr && std::strlen(name) <= static_cast<std::size_t>(kTagKeyMax))
    t = find_tag_by_name(get_vantor_bridge_var(), name);
  // Starts as a failure, so a value that is not finite, an unknown name and a tag of another point
  // type all fall through to the one failure entry at the end.
  int r = -1;
  // A value beyond a double's range reads as infinite: no set-point takes it.
  if (!std::isfinite(value))
    EMS_LOG(LOG_ERR, "set: %s -> %f is not a finite number: not written", name != nullptr ? name : "", value);
  else if (t != nullptr && t->point_type == PROPERTY_REALDATA) {
    tag_value_t v{};
    v.type = 1;
    v.value.to_float = value;
    r = write_data_to_tag_by_p(t, &v, 1.0f);
  }
  if (r >= 0) {
    // The text is cut to 159 characters. A 63-character name with ':' and '/' leaves 94 for the
    // value, while "%f" of 1e300 alone needs over 300.
    std::snprintf(text, sizeof text, ":%s/%f", t->name, value);
    server_add_new_log(LOG_CODE_OVRA2_WRITE_POINT, t->dev_ptr != nullptr ? t->dev_ptr->no : "EMS", LOG_MODE_TRIG, 1,
                       text);
    return r;
  }
  // There may be no tag here, so the entry carries the name as requested and "EMS" as the device.
  std::snprintf(text, sizeof text, ":%s/%f", name != nullptr ? name : "", value);
  server_add_new_log(LOG_CODE_OVRA2_WRITE_POINT, "EMS", LOG_MODE_TRIG, 2, text);
  return -1;
}

void ovra2_set_request(mqtt_ovra2_var_t *var, const char *funcId, cJSON *root, int seq, int stratagy_type) {
  if (var == nullptr || funcId == nullptr || root == nullptr) return;
  record_request(var, funcId, root);
  const std::string f = funcId;
  if (f == "History") {
    // "History" is handled ahead of the control check, so it works while another interface holds
    // control. A negative result means no upload was started and the error is sent here; with 0
    // the reply is left to the upload task.
    if (deal_snapshoot_data(var, root, seq, funcId) < 0) write_response(var, seq, OVRA2_ERROR, funcId);
    return;
  }
  EMS_LOG(LOG_INFO, "ovra2 Set");
  const int control = get_north_control();
  // -1 means no other interface holds control. This check must stay ahead of the branches below,
  // as none of them asks again.
  if (control != -1) {
    EMS_LOG(LOG_ERR, "rcv schedule msg but north_control = [%d]!", control);
    write_response(var, seq, OVRA2_ERROR, funcId);
    server_add_new_log(LOG_CODE_OVRA2_NO_CTRL_PERMISSON, "EMS", LOG_MODE_TRIG, 1, funcId);
    return;
  }
  vb::cloud::maintenance_seams_t &m = vb::cloud::maintenance_seams();
  if (f == "Telecontrol") {
    answer(var, seq, telecontrol(root), funcId);
  } else if (f == "SubTelecontrol") {
    answer(var, seq, sub_telecontrol(root), funcId);
  } else if (f == "Schedule") {
    answer(var, seq, schedule(root, stratagy_type), funcId);
  } else if (f == "AlarmDisable") {
    answer(var, seq, alarm_disable(root), funcId);
  } else if (f == "DashboardCtrl") {
    answer(var, seq, dashboard_ctrl(var, root), funcId);
  } else if (f == "ProxyFrpc") {
    // Nothing is sent from here when the hook returns 0; the reply is then the hook's own
    // business.
    if (m.frpc_proxy_cmd(var, root, seq) != 0) write_response(var, seq, OVRA2_ERROR, funcId);
  } else if (f == "CabinetInfo") {
    mqtt_set_cabinet_info(var, cJSON_GetObjectItem(root, "message"), seq);
  } else if (f == "Config" || f == "Upgrade") {
    // carried out and answered by the management sub-session
  } else if (f == "SetRate") {
    report_rate_set_return(var, "GetResp", 0, seq, rate_mqtt_analysis_cfg(root));
  } else if (f == "OtaUpdate") {
    m.ota_upgrade_cmd(var, root, seq);
  } else if (f == "FrpcUpdate") {
    m.mqtt_frpc_cut_cmd(var, root, seq);
  } else if (f == "AccidentConfig") {
    answer(var, seq, accident_config(root), funcId);
  } else {
    // An unknown funcId gets an error reply and, because of the -1, no event entry.
    answer(var, seq, -1, funcId);
  }
}

void ovra2_post_resp(mqtt_ovra2_var_t *var, const char *funcId, cJSON *root) {
  if (var == nullptr || funcId == nullptr) return;
  const std::string f = funcId;
  // accident_upload_control is one global object, not part of the client, so only the "mqtt_ovra2"
  // client may move its state; these acknowledgements are ignored for the others.
  const bool cloud = var->station_id != nullptr && std::strcmp(var->station_id, "mqtt_ovra2") == 0;
  if (f == "SubTelemetry") {
    history_ack_subtelemetry(var);
  } else if (f == "ContinueData") {
    history_ack_continue(var);
  } else if (f == "CabinetInfo") {
    sync_cabinet_info_response(var, root);
  } else if (f == "AccidentUploadInfo" && cloud) {
    if (deal_accident_upload_info(var, root) < 0) accident_upload_control.accident_upload_state = ACCIDENT_STATE_INIT;
  } else if (f == "AccidentClear" && cloud) {
    if (deal_accident_clear(root) < 0) accident_upload_control.accident_upload_state = ACCIDENT_STATE_INIT;
  }
}

namespace vb::cloud {

// The order must follow the members of the struct: all three functions have the same signature, so
// the compiler would not notice a swap.
maintenance_seams_t default_maintenance_seams() { return {frpc_proxy_default, frpc_cut_default, ota_default}; }

// Made on the first call and handed out by reference, so a hook replaced through it is used from
// the next request on.
maintenance_seams_t &maintenance_seams() {
  static maintenance_seams_t s = default_maintenance_seams();
  return s;
}

}  // namespace vb::cloud
