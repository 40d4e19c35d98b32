/*
 * Holds the process-wide control block and the settings read from proto_sys.json, and hands them
 * out through getters. load_sys_cfg first puts its settings back to their defaults and then
 * overwrites them key by key, so a missing file or a rejected value leaves a usable setting
 * behind. Values in the control block are plain fields without a lock. The resolvers, the default
 * serial and the script settings sit behind one mutex each and are returned as copies, and the two
 * integer limits are atomics, so these getters work from any thread.
 */
#include "settings/process.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/file_transfer.h"
#include "common/json.h"
#include "platform/cmd_client.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"

namespace {

pcs_ctrl_var_t pcs_ctrl_var{};

const std::array<std::string, 3> kDefaultResolvers = {"8.8.8.8", "1.1.1.1", "114.114.114.114"};
std::mutex resolvers_mu;
// Guarded by resolvers_mu; load_sys_cfg replaces the whole array at once, so a reader gets either
// the old three addresses or the new three.
std::array<std::string, 3> resolvers = kDefaultResolvers;

constexpr int kIec104ConfirmDefaultMs = 15000;
std::atomic<int> iec104_confirm_ms{kIec104ConfirmDefaultMs};
// The gateway serial the binary flow uses when fac.ini gives none.
constexpr const char *kGwSnDefault = "VB0000000001";
std::mutex gw_sn_mu;
std::string gw_sn_default = kGwSnDefault;
constexpr int kMqttPayloadLimitDefault = 16 * 1024 * 1024;
std::atomic<int> mqtt_payload_limit{kMqttPayloadLimitDefault};
std::mutex ota_script_mu;
OtaScriptSettings ota_script;

// An interpreter's name: 1 to 255 printable characters, no blanks.
bool program_name_ok(const std::string &name) {
  if (name.empty() || name.size() > 255) return false;
  for (unsigned char c : name)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

// A number-valued key, matched exactly; NULL for a missing key or a value
// that is not a number.
const cJSON *number_item(const cJSON *root, const char *key) {
  const cJSON *it = cJSON_GetObjectItemCaseSensitive(root, key);
  return cJSON_IsNumber(it) ? it : nullptr;
}

}  // namespace

pcs_ctrl_var_t *get_pcs_ctrl_var(void) { return &pcs_ctrl_var; }

int get_tou_max_num(void) { return pcs_ctrl_var.tou_max_num; }

// Touches only the control block and the two log thresholds; the lock-guarded and atomic settings
// are left alone. The mailbox flags and the serial number are not reset either.
void pcs_ctrl_var_set_defaults(pcs_ctrl_var_t *var) {
  var->enable_ems = false;
  var->enable_group_ctrl = false;
  var->north_mqtt_enable = false;
  var->param = vantor_bridge_param_t{};
  // Must follow the reset of param above, which sets this pointer to null.
  var->param.modbus_ser_data.config_file_pwd = "/app/config/tag_addr_map.json";
  var->sample_rate = 10;
  var->tou_max_num = TOU_MAX_NUM_HIGH;
  var->ch_broadcast_timeout = 10;
  var->history_data_rolling = 14;
  var->snapshoot_interval = get_snapshoot_interval_by_board_name();
  g_ems_log_level = 4;
  g_proto_log_level = 4;
}

// Logs the interval on each call, so both pcs_ctrl_var_set_defaults and load_sys_cfg produce a
// line. An unknown board name (null) counts as an ordinary board and gives 15.
int get_snapshoot_interval_by_board_name(void) {
  const char *board = get_board_name();
  const int interval = (board != nullptr && std::strcmp(board, "TARQVEX_RV340") == 0) ? 30 : 15;
  EMS_LOG(LOG_NOTICE, "snapshoot_interval : %d", interval);
  return interval;
}

std::array<std::string, 3> diagnosis_resolvers(void) {
  std::lock_guard lk(resolvers_mu);
  return resolvers;
}

int iec104_confirm_timeout_ms(void) { return iec104_confirm_ms.load(); }

int mqtt_payload_limit_bytes(void) { return mqtt_payload_limit.load(); }

std::string bmser_default_gw_sn_setting(void) {
  std::lock_guard lk(gw_sn_mu);
  return gw_sn_default;
}

OtaScriptSettings ota_script_settings(void) {
  std::lock_guard lk(ota_script_mu);
  return ota_script;
}

void set_ota_script_settings(const OtaScriptSettings &s) {
  std::lock_guard lk(ota_script_mu);
  ota_script = s;
}

// Runs in two passes: every setting handled here gets its default, then the file's keys override
// them. The early returns therefore leave pure defaults, and a repeated call forgets values whose
// keys have since gone from the file. A bad value does not change the result, which is 0 once the
// text has parsed.
int load_sys_cfg(void) {
  pcs_ctrl_var_t *var = &pcs_ctrl_var;
  UA_BASE_DATA &ua = var->param.ua_base_data;
  // The values of every key when it is absent.
  var->sample_rate = 10;
  ua.open_history = true;
  ua.data_persistence = false;
  var->snapshoot_interval = get_snapshoot_interval_by_board_name();
  var->tou_max_num = TOU_MAX_NUM_HIGH;
  var->ch_broadcast_timeout = 10;
  var->history_data_rolling = 14;
  var->param.db_update_interval = 60;
  std::snprintf(var->param.tsdb_dir, sizeof var->param.tsdb_dir, "%s", "/mnt/ssd/taos");
  vb::set_transfer_settings(vb::TransferSettings{});
  {
    std::lock_guard lk(resolvers_mu);
    resolvers = kDefaultResolvers;
  }
  iec104_confirm_ms = kIec104ConfirmDefaultMs;
  mqtt_payload_limit = kMqttPayloadLimitDefault;
  {
    std::lock_guard lk(gw_sn_mu);
    gw_sn_default = kGwSnDefault;
  }
  set_ota_script_settings(OtaScriptSettings{});

  const std::string path = vb_path("/app/config/proto_sys.json");
  // read_file_data hands over a malloc'd text, which the deleter frees on every return path.
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path.c_str()), std::free);
  if (!text) {
    std::printf("load sys config file error, file:%s\n", path.c_str());
    return -1;
  }
  vb::JsonPtr root(json_parse_string_with_comments(text.get()));
  if (!root) {
    std::printf("parse file to json obj error, file:%s\n", path.c_str());
    return -2;
  }
  const cJSON *r = root.get();
  if (const cJSON *it = number_item(r, "sample_rate")) {
    var->sample_rate = it->valueint;
    std::printf("set sample rate %d\n", var->sample_rate);
  }
  if (const cJSON *it = number_item(r, "history")) ua.open_history = it->valueint != 0;
  if (const cJSON *it = number_item(r, "data_persistence")) ua.data_persistence = it->valueint != 0;
  if (const cJSON *it = number_item(r, "snapshoot_interval")) var->snapshoot_interval = it->valueint;
  // Out-of-range numbers are clamped here rather than ignored: 5 becomes 10 and 200 becomes 96.
  if (const cJSON *it = number_item(r, "tou_max_num")) {
    int n = it->valueint;
    if (n < TOU_MAX_NUM_LOW) n = TOU_MAX_NUM_LOW;
    if (n > TOU_MAX_NUM_HIGH) n = TOU_MAX_NUM_HIGH;
    var->tou_max_num = n;
  }
  if (const cJSON *it = number_item(r, "ch_broadcast_timeout")) var->ch_broadcast_timeout = it->valueint;
  // Zero and negative values fall back to 14.
  if (const cJSON *it = number_item(r, "history_rolling"))
    var->history_data_rolling = it->valueint <= 0 ? 14 : it->valueint;
  if (const cJSON *it = number_item(r, "db_update_interval"))
    if (it->valueint > 0) var->param.db_update_interval = it->valueint;
  if (const cJSON *it = cJSON_GetObjectItemCaseSensitive(r, "tsdb_dir"); cJSON_IsString(it)) {
    // The size test leaves room for the terminating zero, so at most 255 characters pass and
    // snprintf cannot truncate. The slash appended for the search also catches a final part:
    // "/data/.." becomes "/data/../" and is refused, while "/data/a..b" passes.
    const std::string dir = it->valuestring;
    // An absolute path that stays where it says: no "." or ".." parts.
    const bool ok = !dir.empty() && dir[0] == '/' && dir.size() < sizeof var->param.tsdb_dir &&
                    (dir + "/").find("/../") == std::string::npos && (dir + "/").find("/./") == std::string::npos;
    if (ok)
      std::snprintf(var->param.tsdb_dir, sizeof var->param.tsdb_dir, "%s", dir.c_str());
    else
      PROTO_LOG(LOG_ERR, "proto_sys.json: tsdb_dir \"%s\" is not an absolute path; %s is kept", dir.c_str(),
                var->param.tsdb_dir);
  }
  // The file transfers: TLS checks on unless 0; the connect timeout and the
  // stall abort (speed below the limit, in bytes per second, for the time)
  // taken only when above 0; the total limit when 0 (none) or more.
  vb::TransferSettings transfer;
  if (const cJSON *it = number_item(r, "transfer_tls_verify")) transfer.tls_verify = it->valueint != 0 ? 1 : 0;
  if (const cJSON *it = number_item(r, "transfer_connect_timeout"))
    if (it->valueint > 0) transfer.connect_timeout_s = it->valueint;
  if (const cJSON *it = number_item(r, "transfer_low_speed_limit"))
    if (it->valueint > 0) transfer.low_speed_limit = it->valueint;
  if (const cJSON *it = number_item(r, "transfer_low_speed_time"))
    if (it->valueint > 0) transfer.low_speed_time_s = it->valueint;
  if (const cJSON *it = number_item(r, "transfer_total_timeout"))
    if (it->valueint >= 0) transfer.total_timeout_s = it->valueint;
  vb::set_transfer_settings(transfer);
  if (const cJSON *list = cJSON_GetObjectItemCaseSensitive(r, "diagnosis_resolvers"); cJSON_IsArray(list)) {
    // Starts from the defaults, so a short list replaces only its leading entries: with one valid
    // address, the second and third defaults stay in place. Entries past the third are ignored.
    std::array<std::string, 3> found = kDefaultResolvers;
    for (size_t i = 0; i < found.size(); ++i) {
      const cJSON *it = cJSON_GetArrayItem(list, static_cast<int>(i));
      if (it == nullptr) break;
      // A rejected entry keeps the default of its own position; later entries do not move up.
      if (cJSON_IsString(it) && vb::is_ping_host(it->valuestring))
        found[i] = it->valuestring;
      else
        PROTO_LOG(LOG_ERR, "proto_sys.json: diagnosis_resolvers entry %zu is not an address; %s is kept", i,
                  found[i].c_str());
    }
    std::lock_guard lk(resolvers_mu);
    resolvers = found;
  }
  // The file gives seconds and the atomic holds milliseconds: 20 becomes 20000. The upper bound of
  // 3600 keeps the product at 3600000, well inside an int.
  if (const cJSON *it = number_item(r, "iec104_confirm_timeout"))
    if (it->valueint > 0 && it->valueint <= 3600) iec104_confirm_ms = it->valueint * 1000;
  if (const cJSON *it = number_item(r, "mqtt_payload_limit")) {
    // The range is tested on the double, before the integer form is used, so a number too large
    // for an int is refused by its real size. Both bounds are accepted.
    if (it->valuedouble >= 65536 && it->valuedouble <= 256.0 * 1024 * 1024)
      mqtt_payload_limit = it->valueint;
    else
      PROTO_LOG(LOG_ERR, "proto_sys.json: mqtt_payload_limit must be 65536 to 268435456 bytes; %d is kept",
                mqtt_payload_limit.load());
  }
  if (const cJSON *it = cJSON_GetObjectItemCaseSensitive(r, "bmser_default_gw_sn"); it != nullptr) {
    // A value that is not a string turns into an empty text and so fails the length test below,
    // which gives it the same log line as a malformed serial.
    const std::string sn = cJSON_IsString(it) ? it->valuestring : "";
    bool ok = !sn.empty() && sn.size() <= 63;
    // Explicit ASCII ranges keep the result independent of the locale; one bad character clears ok
    // for good.
    for (char c : sn) ok = ok && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
    if (ok) {
      std::lock_guard lk(gw_sn_mu);
      gw_sn_default = sn;
    } else {
      PROTO_LOG(LOG_ERR, "proto_sys.json: bmser_default_gw_sn is not 1 to 63 letters and digits; %s is kept",
                kGwSnDefault);
    }
  }
  OtaScriptSettings ota;
  // Pairs each key with the member it fills. A refused value leaves the member as it was, so the
  // log line prints the default that remains in use.
  for (auto [key, field] : {std::pair{"ota_lua", &ota.lua}, std::pair{"ota_luac", &ota.luac},
                            std::pair{"ota_python", &ota.python}, std::pair{"ota_node", &ota.node}}) {
    const cJSON *it = cJSON_GetObjectItemCaseSensitive(r, key);
    if (it == nullptr) continue;
    if (cJSON_IsString(it) && program_name_ok(it->valuestring))
      *field = it->valuestring;
    else
      PROTO_LOG(LOG_ERR, "proto_sys.json: %s is not a program name; %s is kept", key, field->c_str());
  }
  if (const cJSON *it = number_item(r, "ota_response_open_timeout")) {
    if (it->valueint >= 1 && it->valueint <= 3600)
      ota.response_open_timeout_s = it->valueint;
    else
      PROTO_LOG(LOG_ERR, "proto_sys.json: ota_response_open_timeout must be 1 to 3600 s; %d is kept",
                ota.response_open_timeout_s);
  }
  // Publishes all script settings under one lock, so a reader never sees new interpreters with an
  // old timeout.
  set_ota_script_settings(ota);
  PROTO_LOG(LOG_NOTICE, "db_update_interval=%d", var->param.db_update_interval);
  return 0;
}
