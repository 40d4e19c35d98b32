// The north-interface methods of the System object and the edits of the
// north settings file they make.
#include "uaserver/north_methods.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/json.h"
#include "logs/business_log.h"
#include "north/north.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "tagdb/dispatch.h"
#include "uaserver/cfg_shared.h"
#include "uaserver/cloud_seams.h"
#include "uaserver/method_text.h"

using vb::uaserver::MallocText;
using vb::uaserver::decimal_int;
using vb::uaserver::ua_input;
using vb::uaserver::kOk;
using vb::uaserver::kError;

namespace {

constexpr const char *kNorthCfg = "/app/config/north/mqtt_north_cfg.json";
constexpr const char *kNeedFormat = "输入正确格式的配置";
constexpr int kProtocolMax = 255;
constexpr int kIndexMax = 15;
constexpr int kChannelJsonMax = 1023;
constexpr int kFirstCustom = 10;

std::string north_cfg_path() { return vb_path(kNorthCfg); }

// The settings file parsed; empty when it cannot be read (said on the
// standard output too) or is not JSON, logged either way.
vb::JsonPtr load_north_cfg() {
  const std::string path = north_cfg_path();
  MallocText text(read_file_data(path.c_str()));
  if (!text) {
    std::printf("read cfg file %s error\n", path.c_str());
    EMS_LOG(LOG_ERR, "read cfg file %s error", path.c_str());
    return nullptr;
  }
  vb::JsonPtr root(cJSON_Parse(text.get()));
  if (!root) EMS_LOG(LOG_ERR, "%s json parse error", path.c_str());
  return root;
}

// Writes the tree back whole, formatted: 0, or -1 (logged; the file keeps
// its content).
int store_north_cfg(const cJSON *root) { return vb::uaserver::cfg::write_tree(kNorthCfg, root) == 0 ? 0 : -1; }

// The array key of the tree when it holds at least one element, else
// nullptr with "<key> is not an array" or "<key> array is empty".
cJSON *channel_array(cJSON *root, const char *key) {
  cJSON *a = cJSON_GetObjectItemCaseSensitive(root, key);
  if (!cJSON_IsArray(a)) {
    EMS_LOG(LOG_ERR, "%s is not an array", key);
    return nullptr;
  }
  if (cJSON_GetArraySize(a) == 0) {
    EMS_LOG(LOG_ERR, "%s array is empty", key);
    return nullptr;
  }
  return a;
}

// Position of the first element of a whose number "index" is index, or -1.
int position_of_index(const cJSON *a, int index) {
  int pos = 0;
  for (const cJSON *e = a->child; e != nullptr; e = e->next, ++pos) {
    const cJSON *i = cJSON_GetObjectItemCaseSensitive(e, "index");
    if (cJSON_IsNumber(i) && i->valueint == index) return pos;
  }
  return -1;
}

}  // namespace

int write_mqtt_cfg(int index, cJSON *mqtt) {
  if (mqtt == nullptr) return -1;
  vb::JsonPtr root = load_north_cfg();
  if (!root) return -1;
  const bool custom = index >= kFirstCustom;
  cJSON *channels = channel_array(root.get(), custom ? "custom" : "standard");
  if (channels == nullptr) return -1;
  cJSON *copy = cJSON_Duplicate(mqtt, 1);
  if (copy == nullptr) return -1;
  const int pos = custom ? index - kFirstCustom : position_of_index(channels, index);
  if (custom && cJSON_GetArraySize(channels) <= pos) {
    EMS_LOG(LOG_INFO, "change now mqttArray [%d] object", pos);
    cJSON_AddItemToArray(channels, copy);
  } else if (pos >= 0) {
    if (custom) EMS_LOG(LOG_INFO, "replace object in mqttArray [%d]", pos);
    cJSON_ReplaceItemInArray(channels, pos, copy);
  } else {
    cJSON_AddItemToArray(channels, copy);
  }
  return store_north_cfg(root.get());
}

int delete_mqtt_cfg(int index) {
  vb::JsonPtr root = load_north_cfg();
  if (!root) return -1;
  cJSON *standard = channel_array(root.get(), "standard");
  if (standard == nullptr) return -1;
  const int pos = position_of_index(standard, index);
  if (pos >= 0) {
    cJSON_DeleteItemFromArray(standard, pos);
    EMS_LOG(LOG_INFO, "删除standard数组中 [%d] 通道", index);
  } else {
    EMS_LOG(LOG_ERR, "未找到index为 [%d] 的通道", index);
  }
  if (store_north_cfg(root.get()) != 0) return -1;
  return pos >= 0 ? 0 : -2;
}

int write_north_control(int control) {
  vb::JsonPtr root = load_north_cfg();
  if (!root) return -1;
  const cJSON *old = cJSON_GetObjectItemCaseSensitive(root.get(), "north_control");
  if (old == nullptr) {
    EMS_LOG(LOG_ERR, "north_control field not found");
    return -1;
  }
  // Only the owner is logged: the file holds the brokers' passwords.
  if (cJSON_IsNumber(old))
    EMS_LOG(LOG_ERR, "before change :%d", old->valueint);
  else
    EMS_LOG(LOG_ERR, "before change :(not a number)");
  cJSON *now = cJSON_CreateNumber(control);
  if (now == nullptr || !cJSON_ReplaceItemInObjectCaseSensitive(root.get(), "north_control", now)) {
    cJSON_Delete(now);
    return -1;
  }
  EMS_LOG(LOG_ERR, "after change :%d", control);
  return store_north_cfg(root.get());
}

int ua_create_northcfg(function_data *input, int input_num, function_data *output, int *output_num) {
  const char *par = ua_input(input, input_num, 0, kProtocolMax);
  if (par == nullptr) return -1;
  int protocol = decimal_int(par);
  if (protocol == 0) {
    if (std::strncmp(par, "mqtt", 4) == 0)
      protocol = 1;
    else if (std::strncmp(par, "modb", 4) == 0)
      protocol = 2;
    else if (std::strncmp(par, "iec1", 4) == 0)
      protocol = 3;
  }
  char out[NORTH_CFG_REPLY_SIZE] = "";
  if (create_north_cfg(protocol, out) != 0)
    return ua_fill_json_output(output, output_num, R"({"result":"1","path":""})");
  out[sizeof out - 1] = '\0';
  return ua_fill_json_output(output, output_num, out);
}

int ua_change_mqttcfg(function_data *input, int input_num, function_data *output, int *output_num) {
  const char *index_text = ua_input(input, input_num, 0, kIndexMax);
  const char *json = ua_input(input, input_num, 1, kChannelJsonMax);
  vb::JsonPtr mqtt(index_text != nullptr && json != nullptr ? cJSON_Parse(json) : nullptr);
  if (!mqtt) return ua_fill_json_output(output, output_num, kNeedFormat);
  const int index = decimal_int(index_text);
  // The settings may hold a broker password: only their size is logged.
  EMS_LOG(LOG_ERR, "input[1].data: channel %d, %zu bytes", index, std::strlen(json));
  if (write_mqtt_cfg(index, mqtt.get()) != 0) return ua_fill_json_output(output, output_num, kError);
  northcfg_change = true;
  return ua_fill_json_output(output, output_num, kOk);
}

int ua_delete_mqttcfg(function_data *input, int input_num, function_data *output, int *output_num) {
  const char *index_text = ua_input(input, input_num, 0, kIndexMax);
  if (index_text == nullptr) return ua_fill_json_output(output, output_num, kNeedFormat);
  switch (delete_mqtt_cfg(decimal_int(index_text))) {
    case 0:
      return ua_fill_json_output(output, output_num, kOk);
    case -2:
      return ua_fill_json_output(output, output_num, "该通道不允许删除");
    default:
      return ua_fill_json_output(output, output_num, kError);
  }
}

int ua_change_control(function_data *input, int input_num, function_data *output, int *output_num) {
  const char *index_text = ua_input(input, input_num, 0, kIndexMax);
  if (index_text == nullptr) return ua_fill_json_output(output, output_num, kError);
  const int control = decimal_int(index_text);
  set_north_control(control);
  write_north_control(control);
  const int rc = ua_fill_json_output(output, output_num, kOk);
  north_g_reflush_all_plan = 1;
  BUSINESS_LOG(5, NORTH_ID_0044, nullptr, "[北向]:北向投切改变，改变后投切索引为：[%d]", control);
  vb::uaserver::cloud_seams().mqtt_ovra2_report_all_ems_on_north_control_changed();
  return rc;
}

int ua_get_northcfg(function_data *, int, function_data *output, int *output_num) {
  const std::string path = north_cfg_path();
  MallocText text(read_file_data(path.c_str()));
  if (!text) EMS_LOG(LOG_ERR, "GetNorthcfg: %s cannot be read", path.c_str());
  return ua_fill_json_output(output, output_num, text ? text.get() : kError);
}

int ua_get_north_conn_status(function_data *input, int input_num, function_data *output, int *output_num) {
  const char *index_text = ua_input(input, input_num, 0, kIndexMax);
  const int index = decimal_int(index_text);
  if (index_text == nullptr || index < 0 || index >= NORTH_CONN_STATUS_COUNT)
    return ua_fill_json_output(output, output_num, kError);
  const std::string text = "{\"result\":\"" + std::to_string(north_conn_status[index].load()) + "\"}";
  return ua_fill_json_output(output, output_num, text.c_str());
}
