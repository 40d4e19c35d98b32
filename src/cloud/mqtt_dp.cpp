// The management client: settings, the stand-alone client and its cycle,
// the sub-sessions, receiving, framing and the periodic tasks.
#include "cloud/mqtt_dp.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/cloud.h"
#include "cloud/ovra2_frame.h"
#include "cloud/ovra2_login.h"
#include "common/json.h"
#include "common/lz4_text.h"
#include "common/ua_types.h"
#include "ems/ems_activation.h"
#include "group/member_devices.h"
#include "group/peer_client.h"
#include "logs/event_log.h"
#include "platform/clock.h"
#include "platform/cmd_client.h"
#include "platform/log.h"
#include "platform/mqtt_session.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "settings/ua_accounts.h"
#include "uaserver/system_info.h"
#include "uaserver/system_object.h"

namespace {

constexpr int kKeepAliveS = 10;
constexpr int kBackoff[MQTT_DP_BACKOFF_MAX + 1] = {1, 10, 30, 60, 600, 1800, 3600};
constexpr int kRecvMultiplier = 15;
constexpr std::size_t kLoginTextMax = 8192;
constexpr std::size_t kMonitorMembersMax = 1023;
constexpr const char *kSignalFile = "/etc/signal_4g.txt";
constexpr const char *kPeerUser = "host";

// The stand-alone client: owned here, published to lock-free readers.
std::mutex g_dp_mu;
std::unique_ptr<mqtt_dp_var_t> g_dp_owned;
std::atomic<mqtt_dp_var_t *> g_dp{nullptr};

// At most size - 1 bytes of text into dst, always terminated.
void copy_text(char *dst, std::size_t size, const std::string &text) { std::snprintf(dst, size, "%s", text.c_str()); }

std::string fixed_text(const char *field, std::size_t size) { return std::string(field, strnlen(field, size)); }

std::string esc(const std::string &text) { return vb::json_escape(text); }

// A whole file into out; false when it cannot be read.
bool read_text_file(const std::string &path, std::string &out, std::size_t max = 65536) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "r"), &std::fclose);
  if (!f) return false;
  out.clear();
  char buf[4096];
  std::size_t n = 0;
  while (out.size() < max && (n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  if (out.size() > max) out.resize(max);
  return true;
}

// The session's broker, options, callbacks and TLS from base_param.
void configure_dp_session(mqtt_dp_var_t *var, bool with_state_cb) {
  const mqtt_dp_param_t &p = var->base_param;
  if (p.host[0] == '\0') {
    EMS_LOG(LOG_WARNING, "%s: the management session has no broker host; it is made but not started",
            var->station_id);
  } else if (mqtt_session_set_address(var->session, p.host, static_cast<uint16_t>(p.port), p.user, p.pass) != 0) {
    EMS_LOG(LOG_ERR, "%s: the management broker address is not usable (host %s, port %d, user %s)", var->station_id,
            p.host, p.port, p.user);
  }
  mqtt_session_set_opts(var->session, 0, kKeepAliveS);
  mqtt_session_set_callbacks(var->session, mqtt_dp_handle_recv_msg, with_state_cb ? mqtt_state_change : nullptr);
  if (p.enable_tls == 1 || p.enable_tls == 2) {
    const std::string ca = vb_path(MQTT_CA_FILE);
    const std::string cert = p.enable_tls == 2 ? vb_path(MQTT_CERT_FILE) : std::string();
    const std::string key = p.enable_tls == 2 ? vb_path(MQTT_KEY_FILE) : std::string();
    if (mqtt_session_set_tls(var->session, ca.c_str(), cert.c_str(), key.c_str()) != 0)
      EMS_LOG(LOG_ERR, "%s: TLS cannot be set up with %s", var->station_id, ca.c_str());
  }
}

// The six topics of the serial number sn.
void subscribe_dp_topics(mqtt_dp_var_t *var, const char *sn) {
  static const char *const kFormats[] = {"ovra2/LcPostResp/%s/+",     "ovra2/Get/%s/+", "ovra2/LcPostResp/%s/+/lz4",
                                         "ovra2/Get/%s/+/lz4", "ovra2/Set/%s/+", "ovra2/Set/%s/+/lz4"};
  for (const char *f : kFormats) {
    char topic[192];
    std::snprintf(topic, sizeof topic, f, sn);
    EMS_LOG(LOG_INFO, "sub topic:%s", topic);
    if (mqtt_session_subscribe(var->session, topic) != 0)
      EMS_LOG(LOG_ERR, "%s: the subscription %s cannot be added", var->station_id, topic);
  }
}

// The node id of an About variable: the one the server recorded, else the
// name it gives the variable.
UA_NodeId about_node(const UA_NodeId &recorded, const char *name) {
  return recorded.is_null() ? ua_user_string_2_node_id(name) : recorded;
}

// Reads one string variable; replaces dst (size bytes) when it differs.
// Returns true when it changed.
bool refresh_text(UA_Client *client, const UA_NodeId &node, const char *what, const char *url, char *dst,
                  std::size_t size) {
  vb::ua::Variant v;
  const vb::ua::StatusCode sc = client->read_value(node, v);
  const std::vector<std::string> *s = v.values<std::string>();
  if (!sc.is_good() || s == nullptr || s->empty()) {
    EMS_LOG(LOG_ERR, "read %s of %s failed (status 0x%08x)", what, url, static_cast<unsigned>(sc.value));
    return false;
  }
  char next[256];
  copy_text(next, size < sizeof next ? size : sizeof next, (*s)[0]);
  if (std::strcmp(next, dst) == 0) return false;
  copy_text(dst, size, next);
  return true;
}

// A path that can stand in a command line unquoted.
bool plain_path(const char *p) {
  if (p == nullptr || *p != '/') return false;
  for (; *p != '\0'; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && std::strchr("/_.-", *p) == nullptr) return false;
  return true;
}

bool is_directory(const char *p) {
  struct stat st {};
  return ::stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

int mib(uint64_t bytes) { return static_cast<int>(bytes >> 20); }

void mqtt_dp_cycle_task(mqtt_dp_var_t *var, std::stop_token stop) {
  if (!vb::sleep_ms(5000, stop)) return;
  while (!stop.stop_requested()) {
    const int64_t now = vb::epoch_s();
    switch (var->status.load()) {
      case MQTT_DP_CONNECTING:
        break;
      case MQTT_DP_LOGINING:
        mqtt_dp_login_task(var, now);
        break;
      case MQTT_DP_DEVREPORTING:
        var->status = MQTT_DP_HEARTBEAT;
        break;
      case MQTT_DP_HEARTBEAT:
        if (get_cabinet_info()->is_slave == 0) {
          mqtt_dp_lc_info_task(var, now);
          mqtt_dp_config_task(var, now);
        }
        mqtt_dp_heartbeat_task(var, now);
        mqtt_hardware_monitor_task(var, now);
        mqtt_report_activition_task(var);
        break;
      default:
        break;
    }
    if (!vb::sleep_ms(1000, stop)) return;
  }
}

// Releases a stand-alone record whose start failed.
void release_failed(std::unique_ptr<mqtt_dp_var_t> var) {
  if (var && var->session != nullptr) mqtt_session_disconn(var->session);
}

}  // namespace

mqtt_dp_var_s::~mqtt_dp_var_s() {
  mqtt_cycle_tid.stop();
  if (session != nullptr) mqtt_session_destroy_and_free(session);
  session = nullptr;
}

// ---- settings and creation ----

int load_mqtt_dp_info(mqtt_dp_var_t *var) {
  if (var == nullptr) return -1;
  const std::string path = vb_path(MQTT_DP_CFG_FILE);
  std::string text;
  if (!read_text_file(path, text, 1 << 20)) {
    EMS_LOG(LOG_ERR, "read file %s failed", path.c_str());
    return -1;
  }
  vb::JsonPtr root(cJSON_Parse(text.c_str()));
  if (!root || !cJSON_IsObject(root.get())) {
    EMS_LOG(LOG_ERR, "parse file %s failed", path.c_str());
    return -1;
  }
  const cJSON *r = root.get();
  mqtt_dp_param_t &p = var->base_param;
  p = mqtt_dp_param_t{};
  // cJSON_GetObjectItem matches names without regard to case.
  const cJSON *host = cJSON_GetObjectItem(r, "host");
  if (!cJSON_IsString(host)) {
    EMS_LOG(LOG_ERR, "parse file %s failed, no host", path.c_str());
    return -1;
  }
  copy_text(p.host, sizeof p.host, host->valuestring);
  const cJSON *port = cJSON_GetObjectItem(r, "port");
  if (!cJSON_IsNumber(port)) {
    EMS_LOG(LOG_ERR, "parse file %s failed no port", path.c_str());
    return -1;
  }
  p.port = port->valueint;
  const cJSON *user = cJSON_GetObjectItem(r, "user");
  if (!cJSON_IsString(user)) {
    EMS_LOG(LOG_ERR, "parse file %s failed, no user", path.c_str());
    return -1;
  }
  copy_text(p.user, sizeof p.user, user->valuestring);
  const cJSON *pass = cJSON_GetObjectItem(r, "pass");
  if (!cJSON_IsString(pass)) {
    EMS_LOG(LOG_ERR, "parse file %s failed, no pass", path.c_str());
    return -1;
  }
  copy_text(p.pass, sizeof p.pass, pass->valuestring);
  const cJSON *url = cJSON_GetObjectItem(r, "uploadConfigUrl");
  if (cJSON_IsString(url))
    copy_text(p.up_url, sizeof p.up_url, url->valuestring);
  else
    std::snprintf(p.up_url, sizeof p.up_url, "http://%s/api/ovrav2/manager/config/upload", p.host);
  const cJSON *tls = cJSON_GetObjectItem(r, "enable_tls");
  if (cJSON_IsNumber(tls) && tls->valueint >= 0 && tls->valueint < 3) {
    p.enable_tls = tls->valueint;
  } else {
    p.enable_tls = 0;
    EMS_LOG(LOG_NOTICE, "parse file %s failed no enable_tls", path.c_str());
  }
  const cJSON *lz4 = cJSON_GetObjectItem(r, "disable_lz4");
  if (cJSON_IsNumber(lz4)) {
    p.disenable_lz4 = lz4->valuedouble > 0;
  } else {
    p.disenable_lz4 = false;
    EMS_LOG(LOG_ERR, "parse file %s failed no disable_lz4", path.c_str());
  }
  p.operation = true;
  return 0;
}

int mqtt_dp_client_init(mqtt_dp_var_t *var) {
  if (var == nullptr) return -1;
  var->station_id = MQTT_DP_STATION_ID;
  var->cur_seq = 1;
  if (load_mqtt_dp_info(var) != 0) {
    EMS_LOG(LOG_ERR, "load_mqtt_ovra2_info error !!");
    return -1;
  }
  char sn[64] = {};
  get_board_sn(sn);
  copy_text(var->topic_sn, sizeof var->topic_sn, sn);
  char client_id[200];
  std::snprintf(client_id, sizeof client_id, "%s_%s", var->topic_sn[0] != '\0' ? var->topic_sn : "no_client_id",
                MQTT_DP_STATION_ID);
  var->session = mqtt_session_new(client_id, var);
  if (var->session == nullptr) {
    EMS_LOG(LOG_NOTICE, "creat default!!");
    return -1;
  }
  configure_dp_session(var, true);
  EMS_LOG(LOG_NOTICE, "mqtt dp client creat success!! host:%s port:%d user:%s", var->base_param.host,
          var->base_param.port, var->base_param.user);

  const int64_t now = vb::epoch_s();
  var->log_fd = log_module_client_init();
  var->login.backoff_count = 0;
  var->login.last_time = now;
  var->heartbeat.last_time = now;
  var->heartbeat.interval = 60;
  var->hardware.last_time = now;
  var->hardware.interval = 60;
  var->lc_info.last_time = 0;
  var->lc_info.interval = 5;
  var->config.last_time = 0;
  var->config.interval = 7200;
  var->config.operation = true;
  subscribe_dp_topics(var, var->topic_sn);
  init_mqtt_dp_lc_list(var);
  EMS_LOG(LOG_NOTICE, "take new mqtt var!!");
  return 0;
}

void mqtt_dp_start(void) {
  std::lock_guard lk(g_dp_mu);
  if (g_dp_owned) {
    EMS_LOG(LOG_ERR, "the management client runs already; it is not started again");
    return;
  }
  auto var = std::make_unique<mqtt_dp_var_t>();
  if (mqtt_dp_client_init(var.get()) != 0) return;  // logged; the record goes
  EMS_LOG(LOG_NOTICE, "MQTT cloud CLIENT START!!");
  mqtt_dp_var_t *p = var.get();
  if (mqtt_session_start(var->session) != 0) {
    EMS_LOG(LOG_ERR, "mqtt_dp_cycle_task create failed!!");
    EMS_LOG(LOG_ERR, "MQTT DP CLIENT START FAILED!!");
    release_failed(std::move(var));
    return;
  }
  if (!var->mqtt_cycle_tid.start("mqtt_task_dp", [p](std::stop_token stop) { mqtt_dp_cycle_task(p, stop); })) {
    EMS_LOG(LOG_ERR, "mqtt_dp_cycle_task create failed!!");
    EMS_LOG(LOG_ERR, "MQTT DP CLIENT START FAILED!!");
    release_failed(std::move(var));
    return;
  }
  g_dp_owned = std::move(var);
  g_dp.store(p, std::memory_order_release);
}

int mqtt_ovra2_dp_init(mqtt_ovra2_var_t *var) {
  if (var == nullptr) return -1;
  var->dp = nullptr;
  auto dp = std::make_unique<mqtt_dp_var_t>();
  dp->station_id = var->station_id;
  dp->cur_seq = 1;
  const mqtt_ovra2_param &c = var->base_param;
  mqtt_dp_param_t &p = dp->base_param;
  // The client's own values only: its built-in defaults are not used here.
  copy_text(p.host, sizeof p.host, c.addr.value_or(""));
  p.port = c.port;
  copy_text(p.user, sizeof p.user, c.user.value_or(""));
  copy_text(p.pass, sizeof p.pass, c.pass.value_or(""));
  copy_text(p.up_url, sizeof p.up_url, c.config_url.value_or(""));
  p.enable_tls = c.tls;
  p.disenable_lz4 = c.disable_lz4 != 0;
  p.operation = c.operation != 0;
  dp->config.operation = p.operation;

  char client_id[200];
  std::snprintf(client_id, sizeof client_id, "%s_ovra2_dp", var->topic_sn);
  dp->session = mqtt_session_new(client_id, dp.get());
  if (dp->session == nullptr) {
    EMS_LOG(LOG_NOTICE, "creat default!!");
    return -1;
  }
  configure_dp_session(dp.get(), false);

  const int64_t now = vb::epoch_s();
  dp->log_fd = log_module_client_init();
  dp->login = mqtt_dp_login_t{};
  dp->hardware.last_time = now;
  dp->hardware.interval = 60;
  dp->heartbeat.last_time = now;
  dp->heartbeat.interval = 60;
  dp->lc_info.interval = 5;
  dp->lc_info.last_time = 0;
  dp->config.last_time = 0;
  dp->config.interval = 7200;
  subscribe_dp_topics(dp.get(), var->topic_sn);
  copy_text(dp->topic_sn, sizeof dp->topic_sn, var->topic_sn);
  init_mqtt_dp_lc_list(dp.get());
  var->dp = dp.release();
  return 0;
}

void mqtt_dp_session_start(mqtt_dp_var_t *dp) {
  if (dp == nullptr || dp->session == nullptr) return;
  if (dp->base_param.host[0] == '\0') return;  // told at creation
  if (mqtt_session_start(dp->session) != 0)
    EMS_LOG(LOG_ERR, "%s: the management session cannot be started", dp->station_id);
}

void destory_mqtt_dp_var(mqtt_dp_var_t *dp) { std::unique_ptr<mqtt_dp_var_t> owned(dp); }

void init_mqtt_dp_lc_list(mqtt_dp_var_t *var) {
  if (var == nullptr) return;
  mqtt_dp_lc_list_t &l = var->lc_info;
  l.ems_info = lc_info_t{};
  char sn[64] = {};
  get_board_sn(sn);
  copy_text(l.ems_info.sn, sizeof l.ems_info.sn, sn);
  copy_text(l.ems_info.name, sizeof l.ems_info.name, "EMS");
  copy_text(l.ems_info.no, sizeof l.ems_info.no, "EMS");
  l.ems_info.is_lc = false;
  std::snprintf(l.ems_info.ua_url, sizeof l.ems_info.ua_url, "opc.tcp://127.0.0.1:%u",
                static_cast<unsigned>(vb::settings::ua_accounts().port));
  l.lc_list.clear();
  if (get_cabinet_info()->en_lc_ctrl != 0) {
    for (const lc_it &m : vb::lc_list_snapshot()) {
      if (m.name[0] == '\0' || m.no[0] == '\0' || m.sn[0] == '\0' || !vb::group::member_has_address(m.ipaddr) ||
          m.type == eLC_TYPE_VLC)
        continue;
      lc_info_t e;
      copy_text(e.name, sizeof e.name, fixed_text(m.name, sizeof m.name));
      copy_text(e.no, sizeof e.no, fixed_text(m.no, sizeof m.no));
      copy_text(e.sn, sizeof e.sn, fixed_text(m.sn, sizeof m.sn));
      e.is_lc = true;
      copy_text(e.ua_url, sizeof e.ua_url, vb::group::member_url(m.ipaddr, m.type));
      l.lc_list.push_back(e);
    }
  }
  l.lc_num = static_cast<int>(l.lc_list.size());
}

// ---- messages ----

int mqtt_dp_handle_recv_msg(void *user_data, mqtt_message_t *msg) {
  auto *var = static_cast<mqtt_dp_var_t *>(user_data);
  if (var == nullptr || msg == nullptr || msg->topic == nullptr) return -1;
  const int len = msg->payloadLen;
  EMS_LOG(LOG_INFO, "%s, received MQTT topic:%s payload length:%d", var->station_id, msg->topic, len);
  if (len < 0 || (len > 0 && msg->payload == nullptr)) return -1;
  const bool compressed = std::strstr(msg->topic, "lz4") != nullptr;
  std::string text;
  if (compressed) {
    const int64_t cap64 = static_cast<int64_t>(len) * kRecvMultiplier - 1;
    const int cap = cap64 > INT32_MAX ? INT32_MAX : static_cast<int>(cap64);
    int out_len = 0;
    std::vector<char> buf;
    if (cap > 0) {
      try {
        buf = vb::lz4_decompress_text(msg->payload, len, cap, &out_len);
      } catch (const std::bad_alloc &) {
        buf.clear();
      }
    }
    if (buf.empty()) {
      EMS_LOG(LOG_ERR, " LZ4_decompress not enough space,ret:%d, data_len:%zu, payloadLen:%d", -1,
              static_cast<std::size_t>(cap > 0 ? cap : 0), len);
      return -1;
    }
    text.assign(buf.data(), strnlen(buf.data(), static_cast<std::size_t>(out_len)));
    EMS_LOG(LOG_DEBUG, "decompress  payload %s", text.c_str());
  } else if (len > 0) {
    const char *p = static_cast<const char *>(msg->payload);
    text.assign(p, strnlen(p, static_cast<std::size_t>(len)));
  }
  char type[OVRA2_TOPIC_PART_MAX + 1], sn[OVRA2_TOPIC_PART_MAX + 1], func[OVRA2_TOPIC_PART_MAX + 1];
  if (!ovra2_split_topic(msg->topic, compressed, type, sn, func) || type[0] == '\0' || func[0] == '\0') {
    EMS_LOG(LOG_ERR, "mqtt topic format error:%s", msg->topic);
    return -1;
  }
  return mqtt_process_recv_msg(var, type, func, text.c_str());
}

int mqtt_process_recv_msg(mqtt_dp_var_t *var, const char *type, const char *funcId, const char *text) {
  if (var == nullptr || type == nullptr || funcId == nullptr || text == nullptr || *type == '\0' ||
      *funcId == '\0' || *text == '\0') {
    EMS_LOG(LOG_ERR, "mqtt_process_recv_msg param error");
    return -1;
  }
  vb::JsonPtr root(cJSON_Parse(text));
  if (!root) {
    EMS_LOG(LOG_ERR, "mqtt_process_recv_msg parse data failed");
    return -1;
  }
  if (std::strcmp(funcId, "Login") == 0) {
    if (std::strcmp(type, "LcPostResp") == 0) var->status = MQTT_DP_DEVREPORTING;
    return 0;
  }
  if (std::strcmp(funcId, "Config") == 0) {
    EMS_LOG(LOG_INFO, "%s: management request Config (%s)", var->station_id, type);
    return mqtt_process_config_message(var, type, root.get());
  }
  if (std::strcmp(funcId, "Upgrade") == 0) {
    EMS_LOG(LOG_INFO, "%s: management request Upgrade (%s)", var->station_id, type);
    return mqtt_process_upgrade_message(var, type, root.get());
  }
  if (std::strcmp(funcId, "Active") == 0) return mqtt_dp_activition_result(var, root.get());
  if (std::strcmp(funcId, "Heartbeat") == 0 || std::strcmp(funcId, "LcInfo") == 0 ||
      std::strcmp(funcId, "Monitor") == 0 || std::strcmp(funcId, "Progress") == 0)
    return 0;
  return -1;
}

int mqtt_state_change(void *user_data, int state) {
  auto *var = static_cast<mqtt_dp_var_t *>(user_data);
  if (var == nullptr) return 0;
  EMS_LOG(LOG_NOTICE, "%s mqtt state change to %d", var->station_id, state);
  if (state == MQTT_CONNECTED) {
    server_add_new_log(LOG_OVRA2_NET, "EMS", LOG_MODE_PERIOD, 2, nullptr);
    var->status = MQTT_DP_LOGINING;
  } else {
    server_add_new_log(LOG_OVRA2_NET, "EMS", LOG_MODE_PERIOD, 1, nullptr);
    var->status = MQTT_DP_CONNECTING;
  }
  return 0;
}

int mqtt_dp_publish_message(mqtt_dp_var_t *var, const char *topic, const char *text, int len) {
  if (var == nullptr || topic == nullptr || text == nullptr || len < 0) return -1;
  if (var->base_param.disenable_lz4) return mqtt_session_publish(var->session, topic, text, len);
  const std::vector<char> block = vb::lz4_compress_text(text, len);
  if (block.empty()) {
    EMS_LOG(LOG_ERR, "LZ4_compress err");
    return -1;
  }
  char ztopic[256];
  const int n = std::snprintf(ztopic, sizeof ztopic, "%s/lz4/%d", topic, len + 1);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof ztopic) {
    EMS_LOG(LOG_ERR, "%s: the topic %s is too long to carry a compressed message",
            var->station_id != nullptr ? var->station_id : "", topic);
    return -1;
  }
  EMS_LOG(LOG_INFO, "lz4 change topic [%s]", ztopic);
  return mqtt_session_publish(var->session, ztopic, block.data(), static_cast<int>(block.size()));
}

std::string package_based_field(mqtt_dp_var_t *var, const char *funcId, int seq, const char *members) {
  int n = seq;
  if (n == 0 && var != nullptr) n = static_cast<int>(var->cur_seq.fetch_add(1));
  std::string out = vb::cloud::format("{\"funcId\":\"%s\",\"lcSN\":\"%s\",\"seq\": %d,\"time\":%" PRId64,
                                      funcId != nullptr ? funcId : "", var != nullptr ? var->topic_sn : "", n,
                                      vb::epoch_s());
  if (members != nullptr && *members != '\0') out += std::string(",") + members;
  out += "}";
  return out;
}

int mqtt_publish_simple_result(mqtt_dp_var_t *var, const char *type, const char *func_id, int seq, int result,
                               const char *info_key, const cJSON *info) {
  if (var == nullptr || type == nullptr || func_id == nullptr) return -1;
  const std::string text = simple_result_text(var->topic_sn, func_id, seq, result, info_key, info);
  const std::string topic = vb::cloud::format("ovra2/%s/%s/%s", type, var->topic_sn, func_id);
  EMS_LOG(LOG_INFO, "pub topic [%s] data:[%s]", topic.c_str(), text.c_str());
  return mqtt_dp_publish_message(var, topic.c_str(), text.c_str(), static_cast<int>(text.size()));
}

// ---- tasks ----

namespace {

std::string login_members() {
  const vb::cloud::login_cabinet_t c = vb::cloud::login_cabinet();
  const char *board = get_board_name();
  return vb::cloud::format(
      "\"info\":{\"id\":\"%s\",\"name\":\"%s\",\"station\":\"%s\",\"capacity\":%d,\"power\":%d,\"time\":\"%s\","
      "\"local\":\"%s\",\"station_name\":\"%s\",        \"vendor\":\"BRELOX\",\"model\":\"%s\",\"softVersion\":\"%s\","
      "\"tenant_id\":\"%s\",\"mode\":%d}",
      c.id.c_str(), c.name.c_str(), c.station.c_str(), c.capacity, c.power, c.time.c_str(), c.local.c_str(),
      c.station_name.c_str(), esc(board != nullptr ? board : "").c_str(), esc(VB_BUILD_LABEL).c_str(),
      c.tenant.c_str(), c.mode);
}

// MemTotal and MemAvailable of the meminfo file, in kB; false when it
// cannot be read.
bool read_meminfo(uint64_t &total_kb, uint64_t &avail_kb) {
  const std::string &path = vb::uaserver::system_info_paths().proc_meminfo;
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "r"), &std::fclose);
  if (!f) {
    EMS_LOG(LOG_ERR, "open %s failed: %s; memory is reported as 0", path.c_str(), std::strerror(errno));
    return false;
  }
  total_kb = avail_kb = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f.get()) != nullptr) {
    uint64_t v = 0;
    if (std::sscanf(line, "MemTotal: %" SCNu64, &v) == 1) total_kb = v;
    if (std::sscanf(line, "MemAvailable: %" SCNu64, &v) == 1) avail_kb = v;
  }
  return true;
}

int read_signal() {
  std::string text;
  if (!read_text_file(vb_path(kSignalFile), text, 64)) return 99;
  const int v = std::atoi(text.c_str());
  return v < 1 ? 99 : v;
}

hardware_info_t gather_hardware() {
  hardware_info_t h;
  double cpu = 0;
  if (vb::cloud::cpu_sampler()(&cpu) == 0) h.cpu_usage = static_cast<int>(cpu);
  uint64_t total_kb = 0, avail_kb = 0;
  if (read_meminfo(total_kb, avail_kb)) {
    h.mem_total = static_cast<int>(total_kb / 1024);
    h.mem_used = static_cast<int>((total_kb > avail_kb ? total_kb - avail_kb : 0) / 1024);
  }
  uint64_t used = 0, total = 0;
  get_disk_usage(vb_path("/").c_str(), nullptr, &used, &total);
  copy_text(h.disk_info[0].name, sizeof h.disk_info[0].name, "硬盘");
  h.disk_info[0].used = mib(used);
  h.disk_info[0].total = mib(total);
  h.disk_info_num = 1;
  const char *data_disk = get_disk_path();
  // Without its folder the data disk cannot be mounted: no command is sent.
  if (data_disk != nullptr && is_directory(data_disk)) {
    if (!plain_path(data_disk)) {
      EMS_LOG(LOG_ERR, "the data-disk path %s is not checked: it holds characters a command line cannot carry",
              data_disk);
    } else {
      const std::string cmd = std::string("mountpoint -q ") + data_disk;
      if (cmd_call(cmd.c_str(), 10, nullptr, 1) == 0) {
        used = total = 0;
        get_disk_usage(data_disk, nullptr, &used, &total);
        copy_text(h.disk_info[1].name, sizeof h.disk_info[1].name, "扩展磁盘");
        h.disk_info[1].used = mib(used);
        h.disk_info[1].total = mib(total);
        h.disk_info_num = 2;
      }
    }
  }
  h.signal = read_signal();
  return h;
}

// Refreshes one controller from its OPC UA server; true when a value changed.
bool get_lc_info(lc_info_t &lc) {
  if (lc.ua_url[0] == '\0') return false;
  const std::string pass = vb::settings::ua_peer_password();
  UA_Client *client = ua_connect_opcua_ps(lc.ua_url, kPeerUser, pass.c_str());
  if (client == nullptr) return false;  // logged by the connect
  const ABOUT_INFO &a = system_info.aboutInfo;
  bool changed = false;
  changed |= refresh_text(client, about_node(a.productNodeId, "EmsProduct"), "the product", lc.ua_url, lc.product,
                          sizeof lc.product);
  changed |= refresh_text(client, about_node(a.versionNodeId, "EmsVer"), "the firmware version", lc.ua_url,
                          lc.version, sizeof lc.version);
  changed |= refresh_text(client, about_node(a.modelNodeId, "EmsModel"), "the model", lc.ua_url, lc.model,
                          sizeof lc.model);
  ua_client_delete(client);
  return changed;
}

std::string lc_info_object(const lc_info_t &lc) {
  return vb::cloud::format(
      "{\"lc\":%d,\"name\":\"%s\",\"sn\":\"%s\",\"model\":\"%s\", \"productId\":\"%s\",\"firmware\":\"%s\"}",
      lc.is_lc ? 2 : 1, esc(lc.name).c_str(), esc(lc.sn).c_str(), esc(lc.model).c_str(), esc(lc.product).c_str(),
      esc(lc.version).c_str());
}

}  // namespace

void mqtt_dp_login_task(mqtt_dp_var_t *var, int64_t now) {
  if (var == nullptr) return;
  mqtt_dp_login_t &l = var->login;
  if (l.backoff_count < 0) l.backoff_count = 0;
  if (l.backoff_count > MQTT_DP_BACKOFF_MAX) l.backoff_count = MQTT_DP_BACKOFF_MAX;
  if (now - l.last_time <= kBackoff[l.backoff_count]) return;
  const std::string members = login_members();
  std::string text = package_based_field(var, "Login", 0, members.c_str());
  if (text.size() >= kLoginTextMax) {
    EMS_LOG(LOG_ERR, "%s: the Login message is longer than %zu bytes; it is cut", var->station_id,
            kLoginTextMax - 1);
    text.resize(kLoginTextMax - 1);
  }
  const std::string topic = vb::cloud::format("ovra2/LcPost/%s/Login", var->topic_sn);
  EMS_LOG(LOG_INFO, "pub topic [%s] data:[%s]", topic.c_str(), text.c_str());
  if (mqtt_dp_publish_message(var, topic.c_str(), text.c_str(), static_cast<int>(text.size())) != 0)
    EMS_LOG(LOG_WARNING, "mqtt_dp_publish_login_message failed!!");
  if (l.backoff_count < MQTT_DP_BACKOFF_MAX) ++l.backoff_count;
  l.last_time = now;
}

void mqtt_dp_heartbeat_task(mqtt_dp_var_t *var, int64_t now) {
  if (var == nullptr) return;
  if (now - var->heartbeat.last_time <= 60) return;
  const std::string text = package_based_field(var, "HeartBeat", 0, nullptr);
  const std::string topic = vb::cloud::format("ovra2/LcPost/%s/HeartBeat", var->topic_sn);
  if (mqtt_dp_publish_message(var, topic.c_str(), text.c_str(), static_cast<int>(text.size())) == 0)
    var->heartbeat.last_time = now;
  else
    EMS_LOG(LOG_WARNING, "mqtt_dp_publish_heartBeat_message failed!!");
}

void mqtt_hardware_monitor_task(mqtt_dp_var_t *var, int64_t now) {
  if (var == nullptr) return;
  if (now - var->hardware.last_time <= 60) return;
  const hardware_info_t h = gather_hardware();
  std::string members =
      vb::cloud::format("\"info\":{\"cpuUsed\":%d,\"memUsed\":%d,\"memTotal\":%d,", h.cpu_usage, h.mem_used,
                        h.mem_total);
  members += "\"diskInfo\":[";
  for (int i = 0; i < h.disk_info_num; ++i) {
    if (i > 0) members += ",";
    members += vb::cloud::format("{\"diskName\":\"%s\",\"diskUsed\":%d,\"diskTotal\":%d}",
                                 esc(h.disk_info[i].name).c_str(), h.disk_info[i].used, h.disk_info[i].total);
  }
  members += "],";
  members += vb::cloud::format("\"signal\":%d}", h.signal);
  if (members.size() > kMonitorMembersMax) {
    EMS_LOG(LOG_ERR, "%s: the Monitor members are longer than %zu characters; not sent", var->station_id,
            kMonitorMembersMax);
  } else {
    const std::string text = package_based_field(var, "Monitor", 0, members.c_str());
    const std::string topic = vb::cloud::format("ovra2/LcPost/%s/Monitor", var->topic_sn);
    EMS_LOG(LOG_INFO, "pub topic [%s] data:[%s]", topic.c_str(), text.c_str());
    if (mqtt_dp_publish_message(var, topic.c_str(), text.c_str(), static_cast<int>(text.size())) != 0)
      EMS_LOG(LOG_WARNING, "%s: the Monitor message was not sent", var->station_id);
  }
  var->hardware.last_time = now;
}

void mqtt_dp_lc_info_task(mqtt_dp_var_t *var, int64_t now) {
  if (var == nullptr) return;
  mqtt_dp_lc_list_t &l = var->lc_info;
  if (now - l.last_time < l.interval) return;
  bool changed = get_lc_info(l.ems_info);
  for (lc_info_t &lc : l.lc_list) changed |= get_lc_info(lc);
  if (changed) {
    std::string members = "\"info\":[" + lc_info_object(l.ems_info);
    for (const lc_info_t &lc : l.lc_list) members += "," + lc_info_object(lc);
    members += "]";
    const std::string text = package_based_field(var, "LcInfo", 0, members.c_str());
    const std::string topic = vb::cloud::format("ovra2/LcPost/%s/LcInfo", var->topic_sn);
    EMS_LOG(LOG_INFO, "pub topic [%s] data:[%s]", topic.c_str(), text.c_str());
    if (mqtt_dp_publish_message(var, topic.c_str(), text.c_str(), static_cast<int>(text.size())) != 0)
      EMS_LOG(LOG_ERR, "mqtt_dp_publish_lc_info_message failed");
  }
  l.last_time = now;
}

void mqtt_report_activition_task(mqtt_dp_var_t *var) {
  if (var == nullptr) return;
  ems_activition_record_t *rec = ems_activition_get_record();
  if (rec == nullptr || !rec->is_activition.load() || rec->is_report.load()) return;
  const std::string text = package_based_field(var, "Active", 0, "\"activationState\":1");
  const std::string topic = vb::cloud::format("ovra2/LcPost/%s/Active", var->topic_sn);
  EMS_LOG(LOG_INFO, "pub topic [%s] data:[%s]", topic.c_str(), text.c_str());
  if (mqtt_dp_publish_message(var, topic.c_str(), text.c_str(), static_cast<int>(text.size())) != 0)
    EMS_LOG(LOG_WARNING, "%s: the Active message was not sent; it is not sent again", var->station_id);
  rec->is_report = true;
}

int mqtt_dp_activition_result(mqtt_dp_var_t *var, const cJSON *root) {
  if (var == nullptr || root == nullptr) return -1;
  const cJSON *result = cJSON_GetObjectItemCaseSensitive(root, "result");
  if (result == nullptr) return 0;
  if (!cJSON_IsNumber(result)) {
    EMS_LOG(LOG_ERR, "%s: the Active answer's \"result\" is not a number; ignored", var->station_id);
    return -1;
  }
  if (result->valueint == 0) {
    ems_activition_set_time(0, 0);
    return 0;
  }
  const cJSON *at = cJSON_GetObjectItemCaseSensitive(root, "activationTime");
  const char *text = cJSON_IsString(at) ? at->valuestring : nullptr;
  if (text == nullptr || *text == '\0') {
    EMS_LOG(LOG_ERR, "激活结果获取异常");
    ems_activition_record_t *rec = ems_activition_get_record();
    if (rec != nullptr) rec->is_report = false;
    return -1;
  }
  struct tm tm {};
  const char *end = strptime(text, "%Y-%m-%d %H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') {
    EMS_LOG(LOG_ERR, "时间字符串格式不正确");
    return -1;
  }
  tm.tm_isdst = -1;
  const time_t t = std::mktime(&tm);
  if (t == static_cast<time_t>(-1)) {
    EMS_LOG(LOG_ERR, "时间字符串格式不正确");
    return -1;
  }
  return ems_activition_set_time(t, 1);
}

namespace vb::cloud {
namespace {
int default_cpu(double *cpu_used) { return get_cpu_usage(cpu_used); }
}  // namespace
cpu_sampler_fn &cpu_sampler() {
  static cpu_sampler_fn f = default_cpu;
  return f;
}
mqtt_dp_var_t *dp_client() { return g_dp.load(std::memory_order_acquire); }
void dp_stop() {
  std::lock_guard lk(g_dp_mu);
  if (!g_dp_owned) return;
  g_dp_owned->mqtt_cycle_tid.stop();
  if (g_dp_owned->session != nullptr) mqtt_session_disconn(g_dp_owned->session);
}
void dp_reset_for_test() {
  dp_requests_wait_for_test();  // the request threads use the records: they end first
  {
    std::lock_guard lk(g_dp_mu);
    g_dp.store(nullptr, std::memory_order_release);
    if (g_dp_owned) {
      g_dp_owned->mqtt_cycle_tid.stop();
      if (g_dp_owned->session != nullptr) mqtt_session_disconn(g_dp_owned->session);
    }
    g_dp_owned.reset();
  }
}
}  // namespace vb::cloud
