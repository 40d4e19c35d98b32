// The cloud-link clients: settings, creation, start, the registry, the
// alarm report queues, and the small services the link's parts share.
#include "cloud/ovra2_client.h"

#include <cjson/cJSON.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/mqtt_dp.h"
#include "cloud/ovra2_uploads.h"
#include "cloud/ovra2_commands.h"
#include "cloud/ovra2_cycle.h"
#include "cloud/ovra2_frame.h"
#include "cloud/ovra2_history.h"
#include "cloud/ovra2_login.h"
#include "cloud/ovra2_reports.h"
#include "cloud/ovra2_cabinet.h"
#include "cloud/ovra2_sync.h"
#include "logs/business_log.h"
#include "logs/event_log.h"
#include "meter/tariff_seams.h"
#include "platform/log.h"
#include "platform/mqtt_session.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "records/records_seams.h"
#include "settings/cabinet.h"
#include "settings/install_secrets.h"
#include "strategy/diagnosis_seams.h"
#include "uaserver/cloud_seams.h"

namespace {

// Serves two purposes: as a prefix it picks the settings file and the write switch, and as a
// complete id it finds the client whose host cloud_server_host reports.
constexpr const char *kOvra2 = "mqtt_ovra2";
constexpr const char *kStactrl = "mqtt_stactrl";
constexpr int kDefaultPort = 1883;
constexpr int kKeepAliveS = 10;
constexpr std::size_t kConfigUrlMax = 255;

// The registry: creation under the lock; the pointer is stored before the
// count covers it, so lock-free readers see only complete clients.
std::mutex g_registry_mu;
// Owns the clients, while g_list holds plain pointers to the same slots for readers without the
// lock. Both use the same index, and a client stays in its slot until the test reset.
std::array<std::unique_ptr<mqtt_ovra2_var_t>, MQTT_OVRA2_CLIENT_MAX> g_owned;
std::array<std::atomic<mqtt_ovra2_var_t *>, MQTT_OVRA2_CLIENT_MAX> g_list{};
std::atomic<int> g_list_num{0};
std::atomic<bool> g_first_heartbeat{false};

bool has_prefix(const char *s, const char *prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// The file of a station id, or nullptr.
const char *settings_file_of(const char *station_id) {
  if (has_prefix(station_id, kOvra2)) return MQTT_OVRA2_CFG_FILE;
  if (has_prefix(station_id, kStactrl)) return MQTT_STACTRL_CFG_FILE;
  return nullptr;
}

// A text key into out; a key of another type is logged and leaves out as it was.
void take_text(const cJSON *root, const char *key, const char *file, std::optional<std::string> &out) {
  // An absent key leaves out unset, which is different from an empty text. For user and pass that
  // matters: "" is used as given, while an absent key brings in the default.
  const cJSON *it = cJSON_GetObjectItemCaseSensitive(root, key);
  if (it == nullptr) return;
  if (!cJSON_IsString(it)) {
    EMS_LOG(LOG_ERR, "[云/站控]:%s: \"%s\" is not a text and is not used", file, key);
    return;
  }
  out = it->valuestring;
}

// Same rule as for texts: absent or wrongly typed keys keep the present value. cJSON's integer
// view drops a fraction, so 2.9 is taken as 2.
void take_int(const cJSON *root, const char *key, const char *file, int &out) {
  const cJSON *it = cJSON_GetObjectItemCaseSensitive(root, key);
  if (it == nullptr) return;
  if (!cJSON_IsNumber(it)) {
    EMS_LOG(LOG_ERR, "[云/站控]:%s: \"%s\" is not a number and is not used", file, key);
    return;
  }
  out = it->valueint;
}

// The member named after the station id of "/app/temp/operation", 0 when
// the file, its parse or the member is missing.
int operation_of(const char *station_id) {
  vb::JsonPtr root = vb::json_load_file(vb_path(MQTT_OPERATION_FILE));
  if (!root) return 0;
  const cJSON *it = cJSON_GetObjectItemCaseSensitive(root.get(), station_id);
  return cJSON_IsNumber(it) ? it->valueint : 0;
}

std::string default_broker_host() { return vb::settings::install_secret("cloud_broker_host"); }

// The session's broker, login, options, callbacks and TLS.
void configure_session(mqtt_ovra2_var_t *var) {
  // Runs on a freshly made session, after the settings are loaded. Gaps are filled here and not in
  // base_param: port 0 becomes 1883, and a missing user, password or host comes from the defaults.
  const mqtt_ovra2_param &p = var->base_param;
  const std::string host = vb::cloud::client_broker_host(var);
  const int port = p.port != 0 ? p.port : kDefaultPort;
  const std::string user = p.user ? *p.user : MQTT_DEFAULT_USER;
  const std::string pass = p.pass ? *p.pass : vb::settings::install_secret("cloud_password");
  // Without a host the address is left unset, but options and callbacks are still installed.
  // mqtt_ovra2_start repeats the host test and does not start such a session.
  if (host.empty())
    EMS_LOG(LOG_ERR,
            "[云/站控]:%s has no broker host: set \"host\" in %s or \"cloud_broker_host\" in %s; it does not connect",
            var->station_id, settings_file_of(var->station_id), vb::settings::kInstallSecretsFile);
  else if (mqtt_session_set_address(var->session, host.c_str(), static_cast<uint16_t>(port), user.c_str(),
                                    pass.c_str()) != 0)
    EMS_LOG(LOG_ERR, "[云/站控]:%s: the broker address, user or password is too long (host %s, port %d, user %s)",
            var->station_id, host.c_str(), port, user.c_str());
  mqtt_session_set_opts(var->session, 0, kKeepAliveS);
  mqtt_session_set_callbacks(var->session, vb::cloud::mqtt_handle_recv_msg, vb::cloud::mqtt_state_change);
  // Mode 1 gives the session the CA file alone, mode 2 adds the client certificate and key, and
  // other values leave TLS off. Empty paths stand for the parts mode 1 does not use.
  if (p.tls == 1 || p.tls == 2) {
    const std::string ca = vb_path(MQTT_CA_FILE);
    const std::string cert = p.tls == 2 ? vb_path(MQTT_CERT_FILE) : std::string();
    const std::string key = p.tls == 2 ? vb_path(MQTT_KEY_FILE) : std::string();
    if (mqtt_session_set_tls(var->session, ca.c_str(), cert.c_str(), key.c_str()) != 0)
      EMS_LOG(LOG_ERR, "[云/站控]:%s: TLS cannot be set up with %s", var->station_id, ca.c_str());
  }
  EMS_LOG(LOG_NOTICE, "mqtt client creat success!!");
  EMS_LOG(LOG_NOTICE, "[云/站控]:%s host:%s port:%d user:%s", var->station_id, host.c_str(), port, user.c_str());
}

}  // namespace

offline_db_s::~offline_db_s() {
  if (db != nullptr) sqlite3_close(db);
}

// The order matters: the cycle task works on this object and its sessions, so it is told to stop
// and stopped before they are destroyed. The remaining members are freed after this body has run.
mqtt_ovra2_client_s::~mqtt_ovra2_client_s() {
  halt.request_stop();
  mqtt_cycle_tid.stop();
  if (session != nullptr) mqtt_session_destroy_and_free(session);
  session = nullptr;
  destory_mqtt_dp_var(dp);
  dp = nullptr;
}

// Returns -1 for an unknown id or unreadable file and -2 for content that is not a JSON object. A
// wrongly typed key is logged and passed over, and the load still succeeds.
int load_mqtt_ovra2_info(mqtt_ovra2_var_t *var, const char *station_id) {
  if (var == nullptr || station_id == nullptr) return -1;
  const char *file = settings_file_of(station_id);
  if (file == nullptr) {
    EMS_LOG(LOG_ERR, "station_id error, station_id:%s", station_id);
    return -1;
  }
  const std::string path = vb_path(file);
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path.c_str()), &std::free);
  if (!text) {
    EMS_LOG(LOG_CRIT, "[云/站控]:加载mqtt配置文件失败,文件名:%s", path.c_str());
    BUSINESS_LOG(3, NORTH_ID_0054, station_id, "[北向]:[云/站控]:[%s] 读取mqtt服务器配置文件失败, 文件名：[%s]",
                 station_id, file);
    return -1;
  }
  BUSINESS_LOG(5, NORTH_ID_0054, station_id, "[北向]:[云/站控]:[%s] 读取mqtt服务器配置文件成功, 文件名：[%s]", station_id,
               file);
  vb::JsonPtr root(json_parse_string_with_comments(text.get()));
  if (!root || !cJSON_IsObject(root.get())) {
    BUSINESS_LOG(3, NORTH_ID_0055, station_id, "[北向]:[云/站控]:[%s] 解析mqtt服务器配置文件失败, 文件名：[%s]",
                 station_id, file);
    EMS_LOG(LOG_CRIT, "[云/站控]:解析mqtt配置文件失败,文件内容异常,文件名:%s", path.c_str());
    return -2;
  }
  BUSINESS_LOG(5, NORTH_ID_0055, station_id, "[北向]:[云/站控]:[%s] 解析mqtt服务器配置文件成功, 文件名：[%s]", station_id,
               file);
  const cJSON *r = root.get();
  mqtt_ovra2_param &p = var->base_param;
  take_text(r, "host", file, p.addr);
  take_int(r, "port", file, p.port);
  take_text(r, "user", file, p.user);
  take_text(r, "pass", file, p.pass);
  take_int(r, "reportInterval", file, p.reportInterval);
  take_int(r, "changeReportInterval", file, p.changeReportInterval);
  take_int(r, "saveDisconnectData", file, p.saveDisconnectData);
  take_int(r, "enable_tls", file, p.tls);
  take_int(r, "disable_lz4", file, p.disable_lz4);
  // Preset just before the read, so a file without the key ends up with 5 and one that has it
  // overrides the 5.
  p.change_deadband = 5;
  take_int(r, "change_deadband", file, p.change_deadband);
  take_text(r, "uploadConfigUrl", file, p.config_url);
  // Has to follow the reading of "host", because client_broker_host looks at the address stored
  // above. The derived address is cut at 255 characters; with no host known config_url stays
  // unset.
  if (!p.config_url) {
    const std::string host = vb::cloud::client_broker_host(var);
    if (!host.empty()) {
      std::string url = "https://" + host + "/api/ovrav2/manager/config/upload";
      if (url.size() > kConfigUrlMax) url.resize(kConfigUrlMax);
      p.config_url = url;
    }
  }
  // The client's own id is preferred when it is already set, which is the case during creation;
  // the argument serves a caller that loads into a bare object.
  p.operation = operation_of(var->station_id != nullptr ? var->station_id : station_id);
  return 0;
}

// Takes ownership, so it suits a client that was released from its holder. One that sits in the
// registry is owned there and would be freed a second time.
void destory_mqtt_ovra2_var_t(mqtt_ovra2_var_t *var) {
  // The destructor stops what was started and frees the sub-session, the
  // store (closed), the queued alarms and the upload queue.
  std::unique_ptr<mqtt_ovra2_var_t> owned(var);
}

mqtt_ovra2_client_s *mqtt_ovra2_client_init(const char *station_id) {
  if (station_id == nullptr || station_id[0] == '\0') return nullptr;
  // Held through the whole creation, so slot n stays free for this client and two callers cannot
  // pass the limit together.
  std::lock_guard lk(g_registry_mu);
  const int n = g_list_num.load(std::memory_order_acquire);
  if (n >= MQTT_OVRA2_CLIENT_MAX) {
    EMS_LOG(LOG_ERR, "[云/站控]:%s: %d cloud clients exist already, no more can be made", station_id,
            MQTT_OVRA2_CLIENT_MAX);
    return nullptr;
  }
  auto var = std::make_unique<mqtt_ovra2_var_t>();
  var->station_id = station_id;
  var->seq = 1;
  // A failed load is logged and does not stop the creation. The client then runs on its initial
  // parameters, with the broker defaults filled in by configure_session.
  if (load_mqtt_ovra2_info(var.get(), station_id) != 0) EMS_LOG(LOG_ERR, "load_mqtt_ovra2_info error !!");

  char sn[64] = {};
  get_board_sn(sn);
  std::snprintf(var->topic_sn, sizeof var->topic_sn, "%s", sn);
  char client_id[160];
  // The station id keeps several clients of one board apart at the broker. A serial "SN1" gives
  // "SN1_mqtt_ovra2", and an empty serial gives "no_client_id_mqtt_ovra2".
  std::snprintf(client_id, sizeof client_id, "%s_%s", var->topic_sn[0] != '\0' ? var->topic_sn : "no_client_id",
                station_id);
  // The session keeps this address as its context. It stays valid when ownership moves to the
  // registry below, because moving a unique_ptr does not move the object.
  var->session = mqtt_session_new(client_id, var.get());
  if (var->session == nullptr) {
    EMS_LOG(LOG_ERR, "creat default!!");
    destory_mqtt_ovra2_var_t(var.release());
    return nullptr;
  }
  configure_session(var.get());

  var->last_check_time = 0;
  var->device_status_list.clear();
  var->device_status_count = 0;
  var->tag_config_list.clear();
  var->tag_config_count = 0;
  if (load_changetag_config(var.get()) != 0) EMS_LOG(LOG_WARNING, "变化上报点位配置加载失败,将使用默认配置");
  init_change_report_list(var.get());

  var->log_fd = log_module_client_init();
  init_offline_db_table(var.get(), station_id);
  var->alarm_report_list = std::make_unique<alarm_report_list_s>();
  var->pub_dev = std::make_unique<pub_dev_t>();
  init_pub_dev_list(var.get());

  const bool stactrl = std::strcmp(station_id, kStactrl) == 0;
  // The station controller gets 1 and 3 where the others get 10 and 6. The id must match
  // completely here, unlike the prefix tests for settings and write permission.
  var->cond_wait_sec = stactrl ? 1 : 10;
  var->backoff_count = stactrl ? 3 : 6;

  var->ovra2_status = OVRA2_LOGINING;
  const cabinet_info_tm *cab = get_cabinet_info();
  // Each kind of client has its own switch in the cabinet settings. The switches are read once, at
  // creation, so a later change does not reach this field from here.
  var->write_allowed = (has_prefix(station_id, kOvra2) && cab->en_mqtt_ovra2_write != 0) ||
                       (has_prefix(station_id, kStactrl) && cab->en_mqtt_stactrl_write != 0);
  mqtt_ovra2_subscribe_all(var.get());
  mqtt_ovra2_dp_init(var.get());
  init_sync_cabinet_info_record();

  mqtt_ovra2_var_t *p = var.get();
  // The owner is stored first, then the pointer, then the count. A reader that loads a count of n
  // + 1 is therefore sure to find slot n filled and the client fully set up.
  g_owned[n] = std::move(var);
  g_list[n].store(p, std::memory_order_release);
  g_list_num.store(n + 1, std::memory_order_release);
  EMS_LOG(LOG_NOTICE, "take new mqtt var!!");
  return p;
}

void mqtt_ovra2_start(mqtt_ovra2_client_s *var) {
  if (var == nullptr || var->session == nullptr) return;
  EMS_LOG(LOG_NOTICE, "MQTT cloud CLIENT START!!");
  // A client without a broker host skips just the session start. The sub-session and the cycle
  // task below start all the same.
  if (!vb::cloud::client_broker_host(var).empty() && mqtt_session_start(var->session) != 0)
    EMS_LOG(LOG_ERR, "[云/站控]:%s: the session cannot be started", var->station_id);
  if (var->dp != nullptr) mqtt_dp_session_start(var->dp);
  char name[64];
  std::snprintf(name, sizeof name, "mqtt_task_%s", var->station_id);
  // The task holds a plain pointer to the client. That is sound because cloud_stop and the
  // destructor both stop the task before the client goes away.
  var->mqtt_cycle_tid.start(name, [var](std::stop_token stop) { mqtt_ovra2_cycle_task(var, stop); });
}

mqtt_ovra2_var_t *get_mqtt_ovra2_var_by_id(const char *id) {
  if (id == nullptr) return nullptr;
  // The count is read once and the scan covers that many slots, without the registry lock. If two
  // clients shared an id, the one created first would be returned.
  const int n = g_list_num.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    mqtt_ovra2_var_t *v = g_list[i].load(std::memory_order_acquire);
    if (v != nullptr && std::strcmp(v->station_id, id) == 0) return v;
  }
  return nullptr;
}

// ---- alarm report queue ----

int push_alarm_report_to_queue(mqtt_ovra2_var_t *var, std::unique_ptr<alarm_report_t> node) {
  if (var == nullptr || var->alarm_report_list == nullptr || node == nullptr) return -1;
  alarm_report_list_s &q = *var->alarm_report_list;
  std::lock_guard lk(q.alarm_report_queue_mutex);
  // A full queue refuses the new alarm and keeps the older ones. The node was passed by value, so
  // it is freed when the function returns and the caller has nothing to clean up.
  if (q.alarm_report_queue_size >= q.alarm_report_queue_max_size) return -1;  // the node goes
  q.alarm_report_queue.push_back(std::move(node));
  ++q.alarm_report_queue_size;
  return 0;
}

// Hands out the oldest alarm and its ownership. The size counter is lowered under the same lock
// that push uses, so the limit test there stays in step with the queue.
std::unique_ptr<alarm_report_t> pop_alarm_from_report_queue(mqtt_ovra2_var_t *var) {
  if (var == nullptr || var->alarm_report_list == nullptr) return nullptr;
  alarm_report_list_s &q = *var->alarm_report_list;
  std::lock_guard lk(q.alarm_report_queue_mutex);
  if (q.alarm_report_queue.empty()) return nullptr;
  std::unique_ptr<alarm_report_t> node = std::move(q.alarm_report_queue.front());
  q.alarm_report_queue.pop_front();
  --q.alarm_report_queue_size;
  return node;
}

int get_alarm_report_queue_size(mqtt_ovra2_var_t *var) {
  if (var == nullptr || var->alarm_report_list == nullptr) return 0;
  alarm_report_list_s &q = *var->alarm_report_list;
  std::lock_guard lk(q.alarm_report_queue_mutex);
  int n = 0;
  for (auto it = q.alarm_report_queue.begin(); it != q.alarm_report_queue.end(); ++it) ++n;
  return n;
}

int mqtt_add_alarm_report_s(const alarm_real_t *alarm) {
  if (alarm == nullptr) return 0;
  const int n = g_list_num.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    mqtt_ovra2_var_t *v = g_list[i].load(std::memory_order_acquire);
    // A separate node is made for each client, since a queue owns what it holds and frees it
    // independently. A full queue on one client does not keep the alarm from the others, and the
    // return is 0 in either case.
    std::unique_ptr<alarm_report_t> node = create_alarm_report_node(alarm);
    if (v == nullptr || node == nullptr) continue;
    push_alarm_report_to_queue(v, std::move(node));
  }
  return 0;
}

// ---- small services ----

void save_forbidden_alarm_codes(const cJSON *alarmCodes) {
  if (!cJSON_IsArray(alarmCodes)) {
    EMS_LOG(LOG_ERR, "the forbidden alarm codes are not an array; the list is kept");
    return;
  }
  std::vector<int32_t> codes;
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, alarmCodes) {
    // Entries that are not numbers are dropped and the rest still count. An empty array passes on
    // a count of 0, unlike a non-array, which returns above.
    if (cJSON_IsNumber(e)) codes.push_back(static_cast<int32_t>(e->valueint));
  }
  add_forbidden_alarm_code(codes.data(), static_cast<int>(codes.size()));
}

// out needs room for three bytes per group of four characters plus one for the terminator: 8
// characters need 7 bytes. The return is the decoded length, which matters because the data itself
// may contain zero bytes.
int base64_decode(const char *text, unsigned char *out) {
  if (text == nullptr || out == nullptr) return -1;
  // Exactly groups of four: no line ends are skipped here.
  const std::size_t len = std::strlen(text);
  if (len % 4 != 0) return -1;
  const int n = b64_decode(text, out, len / 4 * 3);
  if (n < 0) return -1;
  out[n] = '\0';
  return n;
}

int sqlite3_exec_command(sqlite3 *db, const char *sql) {
  if (db == nullptr || sql == nullptr) return -1;
  char *err = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return 0;
  // A violated constraint, such as a duplicate key, is logged as a notice and other failures as
  // errors. The caller gets -1 for both.
  if (rc == SQLITE_CONSTRAINT)
    EMS_LOG(LOG_NOTICE, "sqlite3_exec_command error: %s", err != nullptr ? err : sqlite3_errstr(rc));
  else
    EMS_LOG(LOG_ERR, "sqlite3_exec_command error: %d, %s", rc, err != nullptr ? err : sqlite3_errstr(rc));
  // The message was allocated by SQLite and must go back through its own free function, which
  // accepts null when no message was made.
  sqlite3_free(err);
  return -1;
}

namespace vb::cloud {

int client_count() { return g_list_num.load(std::memory_order_acquire); }

mqtt_ovra2_var_t *client_at(int i) {
  if (i < 0 || i >= client_count()) return nullptr;
  return g_list[i].load(std::memory_order_acquire);
}

std::atomic<bool> &first_heartbeat_reported() { return g_first_heartbeat; }

std::string client_broker_host(const mqtt_ovra2_var_t *var) {
  // An empty host in the settings counts as missing, so the installation's default is used for
  // both.
  if (var != nullptr && var->base_param.addr && !var->base_param.addr->empty()) return *var->base_param.addr;
  return default_broker_host();
}

std::string cloud_server_host() { return client_broker_host(get_mqtt_ovra2_var_by_id(kOvra2)); }

void install_cloud_seams() {
  vb::meter::tariff_seams_t &t = vb::meter::tariff_seams();
  // The accessors accept a null client and then report OVRA2_CONNECTING and an empty serial, so
  // the tariff code does not have to test for a missing cloud link itself.
  t.ovra2_status = [](const mqtt_ovra2_var_t *c) { return c != nullptr ? c->ovra2_status.load() : OVRA2_CONNECTING; };
  t.topic_sn = [](const mqtt_ovra2_var_t *c) -> const char * { return c != nullptr ? c->topic_sn : ""; };
  t.mqtt_publish_message = mqtt_publish_message;
  // Wrapped in a lambda that discards the int result, which is 0 in all cases anyway.
  vb::records::records_seams().mqtt_add_alarm_report_s = [](const alarm_real_t *a) { mqtt_add_alarm_report_s(a); };
  vb::strategy::diagnosis_seams().cloud_server_host = cloud_server_host;
  vb::uaserver::cloud_seams_t &u = vb::uaserver::cloud_seams();
  u.get_mqtt_ovra2_var_by_id = get_mqtt_ovra2_var_by_id;
  u.get_net_string = get_net_string;
  u.mqtt_ovra2_report_all_ems_on_north_control_changed = mqtt_ovra2_report_all_ems_on_north_control_changed;
  u.set_cabinet_info = set_cabinet_info;
  u.check_and_clear_upload_record = check_and_clear_upload_record;
  u.upload_template_by_dev_no = upload_template_by_dev_no;
  u.upload_alarminfo_by_language = upload_alarminfo_by_language;
}

void cloud_stop() {
  // The wait is limited to 10 seconds. A read still running then is logged and the shutdown goes
  // on, so one stuck task cannot hold it up for good.
  if (!wait_rate_tasks(10000)) EMS_LOG(LOG_ERR, "a GetMultiRate read still runs after 10 s; the clients stop anyway");
  const int n = client_count();
  // All clients are told to stop before the first cycle is stopped, so they can wind down side by
  // side instead of one after another.
  for (int i = 0; i < n; ++i) client_at(i)->halt.request_stop();
  snapshoot_tasks_stop();
  for (int i = 0; i < n; ++i) client_at(i)->mqtt_cycle_tid.stop();
  for (int i = 0; i < n; ++i) {
    // Disconnecting comes after the cycles have stopped, since they publish through these
    // sessions. The clients stay registered and allocated, so pointers obtained earlier remain
    // valid.
    mqtt_ovra2_var_t *c = client_at(i);
    if (c->session != nullptr) mqtt_session_disconn(c->session);
    if (c->dp != nullptr && c->dp->session != nullptr) mqtt_session_disconn(c->dp->session);
  }
  dp_stop();
}

void cloud_reset_for_test() {
  wait_rate_tasks(30000);
  snapshoot_tasks_stop();  // the uploads use their clients: ended before the clients go
  snapshoot_tasks_reset_for_test();
  dp_reset_for_test();  // the configuration and upgrade threads use the sub-sessions too
  // Taken after the waits above, so they do not block anyone who needs the registry. Count and
  // pointers are then cleared before a client is freed, and a new lookup finds nothing.
  std::lock_guard lk(g_registry_mu);
  g_list_num.store(0, std::memory_order_release);
  for (auto &p : g_list) p.store(nullptr, std::memory_order_release);
  // Cycles first (they publish through the sessions), then the sessions.
  for (auto &c : g_owned)
    if (c) c->halt.request_stop();
  for (auto &c : g_owned)
    if (c) c->mqtt_cycle_tid.stop();
  for (auto &c : g_owned) c.reset();
  g_first_heartbeat = false;
  cabinet_info_record_reset_for_test();
}

}  // namespace vb::cloud
