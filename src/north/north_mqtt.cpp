// The station MQTT channels: settings, sessions, the loop thread with its
// status and report ticks, publishing and reconfiguration.
#include <cjson/cJSON.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/lz4_text.h"
#include "logs/business_log.h"
#include "north/north.h"
#include "north/north_mqtt.h"
#include "north/north_plans.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/mqtt_session.h"
#include "platform/root.h"
#include "platform/shutdown.h"
#include "platform/utils.h"
#include "platform/worker.h"
#include "settings/cabinet.h"

// Loads the station channels from the map and settings files into one static state, starts the
// enabled sessions and hands that state to a loop thread. The loop's status tick sends logins and
// heartbeats, its report tick publishes data and alarms, and the session callback feeds
// comm_status, which decides what a channel is sent. Setting this flag asks for a fresh read of
// the settings. The status tick swaps it back to false before it calls change_mqtt_session, so a
// request raised during that read waits for the next tick, and several raised between two ticks
// count as one.
std::atomic<bool> northcfg_change{false};

namespace {

constexpr const char *kCaFile = "/app/cert/mqtt_server_cacert.pem";
constexpr const char *kCertFile = "/app/cert/mqtt_client_cert.pem";
constexpr const char *kKeyFile = "/app/cert/mqtt_client_key.pem";
constexpr int kStatusPeriodMs = 1000;
constexpr int kReportPeriodMs = 10000;
constexpr int kStatusFirstMs = 1000;
constexpr int kReportFirstMs = 5000;
constexpr int kCabInfoPeriodS = 300;

mqt_north_var_t g_var;

// The worker is a function-local static, so it is built on first use, and start, stop and the
// running check all reach the same object.
vb::NamedWorker &loop_worker() {
  static vb::NamedWorker w;
  return w;
}

// The business lines of a channel name it by its control index.
struct index_text {
  char text[16];
  explicit index_text(const mqt_north_channel_t *ch) { std::snprintf(text, sizeof text, "%d", ch->index); }
};

// An entry without a readable name counts as a station entry; the comparison is exact, so "IEC104"
// would count as one too.
bool station_entry(const cJSON *entry) {
  const char *name = vb::json_text(entry, "name");
  return name == nullptr || (std::strcmp(name, "iec104") != 0 && std::strcmp(name, "modbus") != 0);
}

// Leaves *out untouched and returns false when the member is absent or not a number. Callers rely
// on this by putting the default in *out beforehand.
bool int_member(const cJSON *entry, const char *key, int *out) {
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(entry, key);
  if (!cJSON_IsNumber(v)) return false;
  *out = v->valueint;
  return true;
}

// The integers of an entry ("port" as its low 16 bits), each only when present.
void entry_numbers(const cJSON *entry, mqt_north_channel_t *ch) {
  int v = 0;
  // The cast keeps the value modulo 65536: 67419 becomes 1883.
  if (int_member(entry, "port", &v)) ch->port = static_cast<uint16_t>(v);
  if (int_member(entry, "lz4", &v)) ch->lz4 = v;
  if (int_member(entry, "index", &v)) ch->index = v;
  if (int_member(entry, "enable", &v)) ch->enable = v;
  if (int_member(entry, "tls", &v)) ch->tls = v;
}

// The client id of an entry: its own, or the board's serial number and n.
void entry_client_id(const cJSON *entry, const mqt_north_var_t *var, int n, char (&out)[128]) {
  out[0] = '\0';
  // A missing, non-text, too long or empty id all lead to the generated one: serial "A1" with n 2
  // gives "A1_UP_2". The loader passes the position in the settings array as n, while the run-time
  // set-up passes the slot number.
  if (set_channel_obj_from_json(entry, "client_id", out, sizeof out) != 0 || out[0] == '\0')
    std::snprintf(out, sizeof out, "%s_UP_%d", var->sn_str, n);
}

// The broker, the options and, for a "tls" entry, the certificates.
void configure_session(mqt_north_channel_t *ch, int slot) {
  mqtt_session_set_address(ch->session, ch->addr, ch->port, ch->user, ch->pass);
  mqtt_session_set_opts(ch->session, 1, 60);
  if (ch->tls == 1) {
    const std::string ca = vb_path(kCaFile), cert = vb_path(kCertFile), key = vb_path(kKeyFile);
    // Client certificate and key are passed as a pair: if either file is unreadable, both
    // arguments become empty strings and the CA path goes in alone.
    const bool own = access(cert.c_str(), R_OK) == 0 && access(key.c_str(), R_OK) == 0;
    if (mqtt_session_set_tls(ch->session, ca.c_str(), own ? cert.c_str() : "", own ? key.c_str() : "") != 0)
      EMS_LOG(LOG_ERR, "channel %d: TLS set-up failed (CA file %s)", slot, ca.c_str());
  }
  EMS_LOG(LOG_NOTICE, "channel %d host:%s port:%d user:%s tls:%d", slot, ch->addr, ch->port, ch->user, ch->tls);
  // Control indexes -1, 0 and 1 are also held by other interfaces. This is a warning and no
  // refusal: the channel keeps its index.
  if (ch->index >= -1 && ch->index <= 1)
    EMS_LOG(LOG_WARNING, "channel %d: index %d shares write control with the %s", slot, ch->index,
            ch->index == -1 ? "cloud platform" : ch->index == 0 ? "IEC 104 slave" : "Modbus TCP server");
}

// Back reference, callbacks and (once) the subscriptions.
void prepare_channel(mqt_north_var_t *var, mqt_north_channel_t *ch) {
  // The back reference must come before the subscriptions: north_mqtt_subscribe returns at once
  // when channel->var is null, and prepared would then be set with nothing subscribed.
  ch->var = var;
  mqtt_session_set_callbacks(ch->session, recv_north_cloud_mqtt_msg, cloud_north_mqtt_state_change);
  // A channel switched off and on again passes here a second time with the same session; prepared
  // keeps its topics from being subscribed twice.
  if (!ch->prepared) north_mqtt_subscribe(ch);
  ch->prepared = true;
}

void start_channel(mqt_north_var_t *var, mqt_north_channel_t *ch) {
  prepare_channel(var, ch);
  // Flag and status are set before the session starts because the state callback may run on a
  // library thread straight away. Written afterwards, CONNECTING could overwrite a newer
  // CONNECTED.
  ch->connect_flag = true;
  ch->comm_status = COMM_STATUS_CONNECTING;
  if (mqtt_session_start(ch->session) != 0) EMS_LOG(LOG_ERR, "channel %s: the session did not start", ch->name);
}

// Does nothing for a channel that was not started. comm_status is not written here; it returns to
// idle when the state callback receives MQTT_DISCONNECTED.
void stop_channel(mqt_north_channel_t *ch, int slot) {
  if (!ch->connect_flag) return;
  ch->connect_flag = false;
  EMS_LOG(LOG_ERR, "channel[%d] mqtt disconnect", slot);
  mqtt_session_disconn(ch->session);
}

void reset_channel(mqt_north_channel_t *ch) {
  // The session goes first, since its callbacks receive this channel as user data; the fields are
  // cleared once nothing can call back into them.
  if (ch->session != nullptr) mqtt_session_destroy_and_free(ch->session);
  ch->session = nullptr;
  ch->var = nullptr;
  ch->heart_beat = {};
  ch->login = {};
  ch->heart_beat_lost_cnt = 0;
  ch->type = LINK_TYPE_MQTT;
  // Each text is emptied by its first byte. An empty addr also serves as the mark of a channel
  // that must not be started, tested wherever a channel is about to start.
  ch->addr[0] = ch->user[0] = ch->pass[0] = ch->name[0] = ch->client_id[0] = '\0';
  ch->port = 0;
  ch->lz4 = 0;
  ch->enable = 0;
  ch->index = 0;
  ch->tls = 0;
  ch->connect_flag = false;
  ch->comm_status = COMM_STATUS_IDLE;
  ch->prepared = false;
}

void reset_var(mqt_north_var_t *var) {
  // The count drops to zero before the slots are torn down, so a loop bounded by channel_cnt finds
  // none of them. The reset then covers the whole array, including slots the count did not reach.
  var->channel_cnt = 0;
  for (mqt_north_channel_t &ch : var->channel) reset_channel(&ch);
  var->sn_str[0] = var->protocol[0] = var->cab_id[0] = var->cab_station_name[0] = '\0';
  var->num = 0;
  var->heart_beat = 60;
  var->login = 5;
  var->control_change = false;
  var->mi = 0;
  var->cabno_report = 0;
  // Loading the map appends classes, so a second initialization would double them without this.
  var->mqt_north_class.clear();
}

// The texts of a new slot of the reconfiguration: empty when absent.
void entry_texts(const cJSON *entry, mqt_north_channel_t *ch) {
  // A failed copy leaves its target as it was, hence the clearing first. Unlike load_uplink_cfg, a
  // missing host, user or password does not end the set-up here; without a host the channel is
  // made but not started.
  ch->addr[0] = ch->user[0] = ch->pass[0] = ch->name[0] = '\0';
  set_channel_obj_from_json(entry, "host", ch->addr, sizeof ch->addr);
  set_channel_obj_from_json(entry, "user", ch->user, sizeof ch->user);
  set_channel_obj_from_json(entry, "pass", ch->pass, sizeof ch->pass);
  set_channel_obj_from_json(entry, "name", ch->name, sizeof ch->name);
}

// Sets up slot (not yet counted) from entry at run time; false when its
// session cannot be made.
bool setup_new_slot(mqt_north_var_t *var, int slot, const cJSON *entry) {
  mqt_north_channel_t *ch = &var->channel[slot];
  // In a reused slot this also destroys the session of the former entry. The client id has to be
  // filled in next, because the session is created with it.
  reset_channel(ch);
  entry_client_id(entry, var, slot, ch->client_id);
  ch->session = mqtt_session_new(ch->client_id, ch);
  if (ch->session == nullptr) {
    EMS_LOG(LOG_ERR, "malloc error");
    return false;
  }
  entry_texts(entry, ch);
  entry_numbers(entry, ch);
  configure_session(ch, slot);
  // A disabled channel, or one without a host, is still prepared, so that apply_enable can later
  // start it without a new session when it has a host.
  if (ch->enable == 1 && ch->addr[0] != '\0')
    start_channel(var, ch);
  else
    prepare_channel(var, ch);
  return true;
}

// Switches slot on or off as entry's "enable" says.
void apply_enable(mqt_north_var_t *var, int slot, const cJSON *entry) {
  mqt_north_channel_t *ch = &var->channel[slot];
  int enable = 0;
  // An entry without "enable" leaves the slot as it is. No other member is read, so a slot that is
  // kept retains its broker, credentials and options.
  if (!int_member(entry, "enable", &enable)) return;
  ch->enable = enable;
  if (ch->session == nullptr || ch->addr[0] == '\0') return;
  // connect_flag makes repeated calls harmless: a running channel is not started again and a
  // stopped one is not stopped again. A value other than 0 or 1 is stored but neither starts nor
  // stops anything.
  if (enable == 0 && ch->connect_flag) stop_channel(ch, slot);
  if (enable == 1 && !ch->connect_flag) start_channel(var, ch);
}

// A count neither unchanged nor one more: slots and entries matched by
// "index". A slot whose entry is gone is disconnected and freed; each new
// entry takes a free slot (a freed one first, then a new one).
void match_by_index(mqt_north_var_t *var, const std::vector<const cJSON *> &entries) {
  // Example: slots with indexes 2, 3, 4 and entries with indexes 3, 5. Slot 1 keeps entry 3, slots
  // 0 and 2 are stopped and become free, and entry 5 is set up in slot 0. Slot 2 stays counted but
  // disabled, so channel_cnt remains 3.
  const int cnt = var->channel_cnt;
  std::vector<bool> taken(entries.size(), false);
  std::vector<int> free_slots;
  for (int s = 0; s < cnt; ++s) {
    mqt_north_channel_t *ch = &var->channel[s];
    bool found = false;
    for (std::size_t e = 0; e < entries.size() && !found; ++e) {
      // An entry without an index counts as 0, the same default that reset_channel gives a slot.
      int index = 0;
      int_member(entries[e], "index", &index);
      // A claimed entry is passed over, so when two slots and two entries share an index they pair
      // up in order instead of both slots taking the first entry.
      if (taken[e] || index != ch->index) continue;
      taken[e] = found = true;
      apply_enable(var, s, entries[e]);
    }
    if (found) continue;
    EMS_LOG(LOG_WARNING, "channel[%d] index %d: its entry is gone, the channel stops", s, ch->index);
    stop_channel(ch, s);
    ch->enable = 0;
    // The slot is only noted as free. Its session object stays until setup_new_slot reuses the
    // slot or the whole state is reset.
    free_slots.push_back(s);
  }
  std::size_t next_free = 0;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    if (taken[e]) continue;
    const bool reuse = next_free < free_slots.size();
    const int slot = reuse ? free_slots[next_free] : var->channel_cnt.load();
    if (!reuse && slot >= MQT_NORTH_CHANNEL_MAX) {
      EMS_LOG(LOG_ERR, "station MQTT entry %zu refused: all %d channels are in use", e, MQT_NORTH_CHANNEL_MAX);
      continue;
    }
    if (reuse) ++next_free;
    // When a session cannot be made the pass ends, and the remaining new entries are not tried.
    if (!setup_new_slot(var, slot, entries[e])) return;
    // The count rises after the slot is complete, because other threads may read channel_cnt and
    // must not meet a half-filled slot.
    if (!reuse) var->channel_cnt = slot + 1;
  }
}

void publish_to_logged_in(mqt_north_var_t *var, const char *topic, const char *text, const char *what) {
  const int len = static_cast<int>(std::strlen(text));
  EMS_LOG(LOG_INFO, "pub topic [%s] data:[%s]", topic, text);
  for (int i = 0; i < var->channel_cnt; ++i) {
    mqt_north_channel_t *ch = &var->channel[i];
    // Channels that are connected but not logged in are passed over, and the text is not kept for
    // them. A failed publish is logged and the next channel is still served.
    if (ch->comm_status != COMM_STATUS_LOGIN) continue;
    if (north_mqtt_publish_lz4(ch, topic, text, len) != 0) EMS_LOG(LOG_WARNING, "channel %d send %s error!!", i, what);
  }
}

void north_mqtt_loop(mqt_north_var_t *var, std::stop_token stop) {
  // The plans are set up on this thread before the deadlines are taken, so the first tick delays
  // count from the end of that set-up.
  north_all_plan_init();
  vb::Clock &c = vb::clock();
  uint64_t status_due = c.mono_ms() + kStatusFirstMs;
  uint64_t report_due = c.mono_ms() + kReportFirstMs;
  for (;;) {
    const uint64_t now = c.mono_ms();
    // One thread serves both ticks by sleeping until the nearer deadline. After the sleep the
    // clock is read again, so waking early leads to another sleep and not to an early tick; a
    // false return ends the thread.
    const uint64_t due = std::min(status_due, report_due);
    if (now < due) {
      if (!vb::sleep_ms(static_cast<int64_t>(due - now), stop)) return;
      continue;
    }
    // When a deadline has already passed no sleep takes place, so a stop request has to be checked
    // here as well.
    if (stop.stop_requested()) return;
    // Expirations missed while a tick ran count as one.
    if (now >= status_due) {
      status_poll(var);
      if (northcfg_change.exchange(false)) change_mqtt_session(var);
      // The deadline normally stays on its grid: due 5000 and run at 5003 gives 6000. After a long
      // delay the missed ticks are dropped: due 5000 and run at 8200 gives max(6000, 8201) = 8201,
      // a single catch-up tick.
      status_due = std::max(status_due + kStatusPeriodMs, now + 1);
    }
    if (now >= report_due) {
      // Both builds draw from var->mi, so the data report takes number n and the alarm report n +
      // 1 in the same tick.
      report_data_poll(var);
      report_alarm(var);
      if (get_cabinet_info()->ctrl_mode == 1) lc_cabno_report(var);
      report_due = std::max(report_due + kReportPeriodMs, now + 1);
    }
  }
}

}  // namespace

const mqt_north_var_s *get_mqt_north_var(void) { return &g_var; }

// The target is written only on success, so callers can keep a default in it. A text that does not
// fit is refused whole and not cut.
int set_channel_obj_from_json(const void *object, const char *key, char *target, std::size_t size) {
  if (object == nullptr || key == nullptr || target == nullptr || size == 0) {
    EMS_LOG(LOG_ERR, "Invalid input parameters in set_channel_obj_from_json");
    return -1;
  }
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(static_cast<const cJSON *>(object), key);
  // Absence is logged at debug level because members such as "client_id" are optional; a wrong
  // type or length is an error.
  if (item == nullptr) {
    EMS_LOG(LOG_DEBUG, "JSON item with key '%s' not found", key);
    return -1;
  }
  if (!cJSON_IsString(item) || item->valuestring == nullptr) {
    EMS_LOG(LOG_ERR, "JSON item '%s' is not a string type", key);
    return -1;
  }
  const std::size_t len = std::strlen(item->valuestring);
  // The terminator needs a byte too: a 64-byte field takes at most 63 characters, and the copy
  // below moves len + 1 bytes.
  if (len >= size) {
    EMS_LOG(LOG_ERR, "target_str len error, need %zu but only %zu available", len + 1, size);
    return -1;
  }
  std::memcpy(target, item->valuestring, len + 1);
  return 0;
}

int load_uplink_cfg(mqt_north_var_t *var, const char *text) {
  vb::JsonPtr root(cJSON_Parse(text));
  if (!root) {
    EMS_LOG(LOG_ERR, "parse cfg file error");
    return -1;
  }
  // The intervals go into classes that already exist, so the map must be loaded before the
  // settings. A class whose type is not listed keeps its interval.
  if (const cJSON *interval = cJSON_GetObjectItemCaseSensitive(root.get(), "interval")) {
    for (const auto &cls : var->mqt_north_class) {
      if (!cls->has_class_type) continue;
      const cJSON *v = cJSON_GetObjectItemCaseSensitive(interval, cls->class_type.c_str());
      if (cJSON_IsNumber(v)) cls->interval = v->valueint;
    }
  }
  // The defaults come back first, so a member missing from the file gives 60 and 5 and not a value
  // from an earlier load.
  var->heart_beat = 60;
  var->login = 5;
  int_member(root.get(), "heart_beat", &var->heart_beat);
  int_member(root.get(), "login", &var->login);
  const cJSON *standard = cJSON_GetObjectItemCaseSensitive(root.get(), "standard");
  if (!cJSON_IsArray(standard)) {
    EMS_LOG(LOG_ERR, "get standard failed");
    return -1;
  }
  if (cJSON_GetArraySize(standard) == 0) {
    EMS_LOG(LOG_ERR, "No UPLINK Channel");
    return 0;
  }
  int i = -1;
  const cJSON *entry = nullptr;
  cJSON_ArrayForEach(entry, standard) {
    // i counts all array entries, while slots count the station entries alone. With an "iec104"
    // entry first, the station entry after it takes slot 0 but gets the generated id ending in
    // "_UP_1".
    ++i;
    char client_id[128];
    entry_client_id(entry, var, i, client_id);
    if (!station_entry(entry)) continue;
    const int slot = var->channel_cnt;
    if (slot >= MQT_NORTH_CHANNEL_MAX) {
      EMS_LOG(LOG_ERR, "station MQTT entry %d refused: at most %d channels", i, MQT_NORTH_CHANNEL_MAX);
      continue;
    }
    mqt_north_channel_t *ch = &var->channel[slot];
    reset_channel(ch);
    std::memcpy(ch->client_id, client_id, sizeof client_id);
    ch->session = mqtt_session_new(ch->client_id, ch);
    if (ch->session == nullptr) {
      EMS_LOG(LOG_ERR, "malloc error");
      // The slot is counted even without a session, which keeps slots in step with the station
      // entries for the position-wise comparison in change_mqtt_session. Its null session keeps it
      // from being started.
      var->channel_cnt = slot + 1;
      continue;
    }
    set_channel_obj_from_json(entry, "name", ch->name, sizeof ch->name);
    // Host, user and password must all be present as texts, though they may be empty. Otherwise
    // the cleared addr keeps this slot from starting, the slot is still counted, and loading ends
    // here with the channels set up so far.
    if (set_channel_obj_from_json(entry, "host", ch->addr, sizeof ch->addr) != 0 ||
        set_channel_obj_from_json(entry, "user", ch->user, sizeof ch->user) != 0 ||
        set_channel_obj_from_json(entry, "pass", ch->pass, sizeof ch->pass) != 0) {
      ch->addr[0] = '\0';
      EMS_LOG(LOG_ERR, "get mqtt param error");
      var->channel_cnt = slot + 1;
      return 0;
    }
    entry_numbers(entry, ch);
    configure_session(ch, slot);
    var->channel_cnt = slot + 1;
  }
  return 0;
}

int load_north_mqtt_cfg(mqt_north_var_t *var, const char *path) {
  if (var == nullptr || path == nullptr) return -1;
  // The file text is released with free() on every return path through the deleter.
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(vb_path(path).c_str()), &std::free);
  if (!text) {
    EMS_LOG(LOG_ERR, "read cfg file %s error", path);
    return -1;
  }
  // Settings that cannot be used are only warned about; an unreadable file alone makes the start
  // fail.
  if (load_uplink_cfg(var, text.get()) != 0) EMS_LOG(LOG_WARNING, "uplink config load fail");
  return 0;
}

void north_mqtt_subscribe(mqt_north_channel_t *channel) {
  if (channel == nullptr || channel->var == nullptr) return;
  // For serial "A1" the word "Get" gives the filter "brelox/Get/A1/+". The plus sign matches
  // exactly one topic level, so compressed messages, which carry a further "/lz4" level, need the
  // second filter. The lz4 option must therefore be read before the channel is prepared.
  for (const char *word : {"PostRsp", "Get", "Set"}) {
    char topic[256];
    std::snprintf(topic, sizeof topic, "brelox/%s/%s/+", word, channel->var->sn_str);
    EMS_LOG(LOG_NOTICE, "sub topic:%s", topic);
    mqtt_session_subscribe(channel->session, topic);
    if (channel->lz4 == 0) continue;
    std::snprintf(topic, sizeof topic, "brelox/%s/%s/+/lz4", word, channel->var->sn_str);
    EMS_LOG(LOG_NOTICE, "sub topic:%s", topic);
    mqtt_session_subscribe(channel->session, topic);
  }
}

int north_mqtt_channel_create(mqt_north_var_t *var) {
  for (int i = 0; i < var->channel_cnt; ++i) {
    mqt_north_channel_t *ch = &var->channel[i];
    char slot[16];
    std::snprintf(slot, sizeof slot, "%d", i);
    // A slot whose set-up failed, with no session or an empty addr, falls into the other branch
    // and is only logged. The function returns 0 whatever number of channels started.
    if (ch->enable == 1 && ch->session != nullptr && ch->addr[0] != '\0') {
      BUSINESS_LOG(5, NORTH_ID_0005, slot, "[北向]:channel[%s]:北向mqtt通道已创建", slot);
      EMS_LOG(LOG_ERR, "channel %d create", i);
      start_channel(var, ch);
    } else {
      BUSINESS_LOG(3, NORTH_ID_0005, slot, "[北向]:channel[%s]:北向mqtt通道未创建", slot);
    }
  }
  return 0;
}

int cloud_north_mqtt_state_change(void *user, int state) {
  auto *ch = static_cast<mqt_north_channel_t *>(user);
  // No case here sets COMM_STATUS_LOGIN. A connected channel stops at CONNECTED, which is the
  // state in which status_poll sends login messages. An unknown state is logged and leaves
  // comm_status unchanged.
  if (ch == nullptr) return 0;
  const index_text id(ch);
  switch (state) {
    case MQTT_CONNECTING:
      ch->comm_status = COMM_STATUS_CONNECTING;
      BUSINESS_LOG(5, NORTH_ID_0008, id.text, "[北向]:index[%s]:北向mqtt通道连接中", id.text);
      break;
    case MQTT_CONNECTED:
      ch->comm_status = COMM_STATUS_CONNECTED;
      BUSINESS_LOG(5, NORTH_ID_0008, id.text, "[北向]:index[%s]:北向mqtt通道已连接", id.text);
      break;
    case MQTT_DISCONNECTED:
      EMS_LOG(LOG_WARNING, "MQTT Disconnect");
      BUSINESS_LOG(3, NORTH_ID_0008, id.text, "[北向]:index[%s]:北向mqtt通道断开连接", id.text);
      ch->comm_status = COMM_STATUS_IDLE;
      break;
    default:
      EMS_LOG(LOG_ERR, "wrong mqtt state:%d", state);
      BUSINESS_LOG(3, NORTH_ID_0008, id.text, "[北向]:index[%s]:北向mqtt通道错误状态%d", id.text, state);
      break;
  }
  return 0;
}

int north_mqtt_publish_lz4(mqt_north_channel_t *channel, const char *topic, const char *data, int len) {
  if (channel == nullptr || topic == nullptr || data == nullptr || len < 0) return -1;
  const index_text id(channel);
  if (channel->lz4 != 0) {
    // The compressed block is binary, so its length comes from the vector and not from a
    // terminator. An empty block means failure, and the text is not sent uncompressed instead.
    const std::vector<char> block = vb::lz4_compress_text(data, len);
    if (block.empty()) {
      EMS_LOG(LOG_ERR, "LZ4_compress err");
      return -1;
    }
    char lz4_topic[256];
    std::snprintf(lz4_topic, sizeof lz4_topic, "%s/lz4", topic);
    EMS_LOG(LOG_INFO, "lz4 change topic [%s]", lz4_topic);
    const int rc = mqtt_session_publish(channel->session, lz4_topic, block.data(), static_cast<int>(block.size()));
    if (rc == 0)
      BUSINESS_LOG(5, NORTH_ID_0022, id.text, "[北向]:index[%s]:标准北向mqtt发布lz压缩消息成功", id.text);
    else
      BUSINESS_LOG(3, NORTH_ID_0022, id.text, "[北向]:index[%s]:标准北向mqtt发布lz压缩消息失败", id.text);
    return rc;
  }
  const int rc = mqtt_session_publish(channel->session, topic, data, len);
  if (rc == 0)
    BUSINESS_LOG(5, NORTH_ID_0023, id.text, "[北向]:index[%s]:标准北向mqtt发布消息成功", id.text);
  else
    BUSINESS_LOG(3, NORTH_ID_0023, id.text, "[北向]:index[%s]:标准北向mqtt发布消息失败", id.text);
  return rc;
}

void send_login_msg(mqt_north_var_t *var, mqt_north_channel_t *channel) {
  login_info_t info;
  // The number is used up even when no text can be built or the publish fails, so the next attempt
  // carries a new one. Heartbeats count separately in channel->heart_beat.
  info.serial_num = channel->login.mi++;
  info.timestamp = static_cast<time_t>(vb::epoch_s());
  std::unique_ptr<char, decltype(&std::free)> text(_login_print(var, &info, var->sn_str), &std::free);
  if (!text) return;
  EMS_LOG(LOG_WARNING, "north mqtt login...");
  char topic[256];
  std::snprintf(topic, sizeof topic, "brelox/Post/%s/Login", var->sn_str);
  EMS_LOG(LOG_WARNING, "pub topic [%s] str:[%s]", topic, text.get());
  if (north_mqtt_publish_lz4(channel, topic, text.get(), static_cast<int>(std::strlen(text.get()))) != 0)
    EMS_LOG(LOG_ERR, "send login error!!");
}

void send_heartbeat_msg(mqt_north_var_t *var, mqt_north_channel_t *channel) {
  std::unique_ptr<char, decltype(&std::free)> text(_heartbeat_print(var, channel->heart_beat.mi++, var->sn_str),
                                                   &std::free);
  if (!text) return;
  char topic[256];
  std::snprintf(topic, sizeof topic, "brelox/Post/%s/HeartBeat", var->sn_str);
  EMS_LOG(LOG_INFO, "pub topic [%s] str:[%s]", topic, text.get());
  if (north_mqtt_publish_lz4(channel, topic, text.get(), static_cast<int>(std::strlen(text.get()))) != 0)
    EMS_LOG(LOG_ERR, "send heartbeat error!!");
}

int status_poll(mqt_north_var_t *var) {
  const int now = static_cast<int>(vb::epoch_s());
  for (int i = 0; i < var->channel_cnt; ++i) {
    mqt_north_channel_t *ch = &var->channel[i];
    const index_text id(ch);
    // The status is read once, so the log lines and the decision below agree even if a callback
    // changes it meanwhile.
    const int status = ch->comm_status;
    BUSINESS_LOG(5, NORTH_ID_0020, id.text, "[北向]:index[%s]:北向mqtt通道 status:%d", id.text, status);
    EMS_LOG(LOG_NOTICE, "north mqtt channel[%d] status:%d", i, status);
    if (status == COMM_STATUS_CONNECTED) {
      // The comparison is strict: with login 5 and a last attempt at second 100, the next goes out
      // from second 106. last_ts starts at 0, so the first login follows on the first status tick
      // that finds the channel connected.
      if (now > ch->login.last_ts + var->login) {
        send_login_msg(var, ch);
        ch->login.last_ts = now;
      }
    } else if (status == COMM_STATUS_LOGIN) {
      // Here equality is enough: with heart_beat 60 and the last one at 100, the next is due at
      // 160.
      if (now >= ch->heart_beat.last_ts + var->heart_beat) {
        ch->heart_beat.last_ts = now;
        send_heartbeat_msg(var, ch);
        // Counts each heartbeat attempt, whether or not its publish succeeded. Nothing in this
        // poll reads the counter or ends the channel because of it.
        ++ch->heart_beat_lost_cnt;
      }
    }
  }
  return 0;
}

void report_data_poll(mqt_north_var_t *var) {
  // The number advances even when there turns out to be nothing to report, so gaps between
  // received numbers are normal.
  const uint64_t mi = var->mi++;
  // The builder adds to the count, so it has to start at zero; a text with no device objects is
  // dropped and not published.
  int count = 0;
  std::unique_ptr<char, decltype(&std::free)> text(_report_AllDev_data_print(var, &count, mi), &std::free);
  if (!text || count <= 0) return;
  char topic[256];
  std::snprintf(topic, sizeof topic, "brelox/Post/%s/%s", var->sn_str, "PeriodReport");
  publish_to_logged_in(var, topic, text.get(), "data");
}

void report_alarm(mqt_north_var_t *var) {
  const uint64_t mi = var->mi++;
  int count = 0;
  std::unique_ptr<char, decltype(&std::free)> text(_report_alarm_print(var, &count, "AlarmReport", mi), &std::free);
  if (!text || count <= 0) return;
  char topic[256];
  std::snprintf(topic, sizeof topic, "brelox/Post/%s/%s", var->sn_str, "AlarmReport");
  publish_to_logged_in(var, topic, text.get(), "alarm");
}

void lc_cabno_report(mqt_north_var_t *var) {
  const time_t now = static_cast<time_t>(vb::epoch_s());
  // Strictly more than 300 seconds must pass: a report at second 1000 is followed by one at 1301
  // at the earliest. This runs on the report tick, so the real spacing also depends on that
  // period.
  if (now - var->cabno_report <= kCabInfoPeriodS) return;
  // The time is stored before the text is built, so a failed build waits a full period before the
  // next try.
  var->cabno_report = now;
  std::unique_ptr<char, decltype(&std::free)> text(_lc_cabno_print(var, 1), &std::free);
  if (!text) return;
  char topic[256];
  std::snprintf(topic, sizeof topic, "brelox/Post/%s/CabInfo", var->sn_str);
  const int len = static_cast<int>(std::strlen(text.get()));
  EMS_LOG(LOG_INFO, "pub topic [%s] data:[%s]", topic, text.get());
  for (int i = 0; i < var->channel_cnt; ++i) {
    mqt_north_channel_t *ch = &var->channel[i];
    // The session alone decides here: unlike the data and alarm reports, this one does not look at
    // comm_status.
    if (ch->session == nullptr) continue;
    if (north_mqtt_publish_lz4(ch, topic, text.get(), len) != 0) EMS_LOG(LOG_ERR, "send lc_cabno error!!");
  }
}

void change_mqtt_session(mqt_north_var_t *var) {
  const std::string path = vb_path(MQT_NORTH_CFG_FILE);
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path.c_str()), &std::free);
  // Every early return in this function comes before the first change to a slot, so an unreadable,
  // malformed or empty list leaves the running channels as they are.
  if (!text) {
    BUSINESS_LOG(3, NORTH_ID_0021, nullptr, "[北向]:read file [%s] error", path.c_str());
    EMS_LOG(LOG_ERR, "read cfg file %s error", path.c_str());
    return;
  }
  BUSINESS_LOG(5, NORTH_ID_0021, nullptr, "[北向]:read file [%s] success", path.c_str());
  vb::JsonPtr root(cJSON_Parse(text.get()));
  if (!root) {
    EMS_LOG(LOG_ERR, "parse cfg file error");
    return;
  }
  const cJSON *standard = cJSON_GetObjectItemCaseSensitive(root.get(), "standard");
  if (!cJSON_IsArray(standard)) {
    EMS_LOG(LOG_ERR, "get MQTT standard failed");
    return;
  }
  if (cJSON_GetArraySize(standard) == 0) {
    EMS_LOG(LOG_ERR, "No MQTT UPLINK Channel");
    return;
  }
  // These pointers refer into the tree owned by root, so they are valid only while root lives,
  // which is to the end of this function.
  std::vector<const cJSON *> entries;
  const cJSON *entry = nullptr;
  cJSON_ArrayForEach(entry, standard) {
    if (!station_entry(entry)) continue;
    if (static_cast<int>(entries.size()) == MQT_NORTH_CHANNEL_MAX) {
      EMS_LOG(LOG_ERR, "station MQTT entries beyond the %dth refused", MQT_NORTH_CHANNEL_MAX);
      break;
    }
    entries.push_back(entry);
  }
  const int count = static_cast<int>(entries.size());
  const int cnt = var->channel_cnt;
  // With two slots, three entries set up the third in slot 2 and leave the others alone; two
  // entries are taken by position and only switched on or off; one or four entries are matched by
  // index.
  if (count == cnt + 1) {
    if (setup_new_slot(var, cnt, entries[cnt])) var->channel_cnt = cnt + 1;
  } else if (count == cnt) {
    for (int i = 0; i < cnt; ++i) apply_enable(var, i, entries[i]);
  } else {
    match_by_index(var, entries);
  }
}

int north_mqtt_init(mqt_north_var_t *var) {
  char sn[64] = {};
  get_board_sn(sn);
  // The serial number has to be in place before the settings load, since generated client ids
  // contain it, and before the channels start, since their topics do.
  std::snprintf(var->sn_str, sizeof var->sn_str, "%s", sn);
  const cabinet_info_tm *cab = get_cabinet_info();
  std::snprintf(var->cab_id, sizeof var->cab_id, "%s", cab->cab_id);
  std::snprintf(var->cab_station_name, sizeof var->cab_station_name, "%s", cab->cab_station_name);
  std::snprintf(var->protocol, sizeof var->protocol, "%s", MQT_NORTH_PROTOCOL);
  EMS_LOG(LOG_INFO, "board SN:%s, Cab id:%s, Cab name:%s", var->sn_str, var->cab_id, var->cab_station_name);
  const std::string map = MQT_NORTH_MAP_FILE;
  // The map comes before the settings because load_uplink_cfg writes the report intervals into the
  // classes loaded here.
  if (load_north_dev_info(var, map.c_str()) == -1) {
    EMS_LOG(LOG_CRIT, "[MQTT标准北向]:加载北向设备信息失败,文件名:%s请生成mqtt北向点表后重新启动程序", map.c_str());
    BUSINESS_LOG(3, NORTH_ID_0003, nullptr, "[北向]:加载北向设备信息失败,文件名:%s请生成mqtt北向点表后重新启动程序",
                 map.c_str());
    return -1;
  }
  BUSINESS_LOG(5, NORTH_ID_0003, nullptr, "[北向]:加载北向mqtt北向点表设备信息成功,文件名:%s", map.c_str());
  const std::string cfg = MQT_NORTH_CFG_FILE;
  if (load_north_mqtt_cfg(var, cfg.c_str()) != 0) {
    EMS_LOG(LOG_CRIT, "[MQTT标准北向]:加载北向MQTT配置文件失败,文件名:%s,请检查配置文件格式后重新启动程序", cfg.c_str());
    BUSINESS_LOG(3, NORTH_ID_0004, nullptr, "[北向]:加载北向MQTT配置文件失败,文件名:%s请检查配置文件格式后重新启动程序",
                 cfg.c_str());
    return -1;
  }
  BUSINESS_LOG(5, NORTH_ID_0004, nullptr, "[北向]:加载北向MQTT配置文件成功,文件名:%s", cfg.c_str());
  north_mqtt_channel_create(var);
  // The two ticks are deadlines of the loop thread on the clock in force.
  BUSINESS_LOG(5, NORTH_ID_0006, nullptr, "[北向]:北向mqtt创建轮询定时器成功");
  BUSINESS_LOG(5, NORTH_ID_0007, nullptr, "[北向]:北向mqtt创建上报周期定时器成功");
  EMS_LOG(LOG_INFO, "init done");
  return 0;
}

void north_mqtt_loop_init(mqt_north_var_t *var) {
  // The thread keeps the bare pointer, so var must outlive it; the static g_var passed by
  // common_north_mqtt_Init does.
  const bool started = loop_worker().start("n_mqtt_loop", [var](std::stop_token stop) { north_mqtt_loop(var, stop); });
  if (!started) {
    EMS_LOG(LOG_NOTICE, "Failed to create north_mqtt_loop!");
    BUSINESS_LOG(3, NORTH_ID_0015, nullptr, "[北向]:北向mqtt loop线程 创建失败");
    return;
  }
  BUSINESS_LOG(5, NORTH_ID_0015, nullptr, "[北向]:北向mqtt loop线程 创建成功");
}

int common_north_mqtt_Init(void) {
  static std::mutex mu;
  // The lock makes concurrent calls take turns, and the running check keeps reset_var from
  // destroying sessions and classes that a live loop is using.
  std::lock_guard lk(mu);
  if (loop_worker().running()) {
    EMS_LOG(LOG_WARNING, "the station MQTT interface runs already");
    return 0;
  }
  // Starting from a cleared state allows another initialization after a stop or a failed attempt.
  reset_var(&g_var);
  if (north_mqtt_init(&g_var) != 0) {
    BUSINESS_LOG(3, NORTH_ID_0002, nullptr, "[北向]:北向mqtt任务初始化失败");
    return -1;
  }
  north_mqtt_loop_init(&g_var);
  BUSINESS_LOG(5, NORTH_ID_0002, nullptr, "[北向]:北向mqtt任务初始化成功");
  return 0;
}

namespace vb::north {

mqt_north_var_t &mqt_north_state() { return g_var; }

mqt_north_var_t *channel_var(const mqt_north_channel_t *channel) {
  if (channel == nullptr) return nullptr;
  return channel->var != nullptr ? channel->var : &g_var;
}

void north_mqtt_stop() {
  // The loop ends first because it can start channels and change slots; the sessions are
  // disconnected once it no longer runs. They are not destroyed here, which is left to
  // reset_channel.
  loop_worker().stop();
  north_plan_stop();
  for (int i = 0; i < g_var.channel_cnt; ++i) {
    mqt_north_channel_t *ch = &g_var.channel[i];
    if (ch->session == nullptr || !ch->connect_flag) continue;
    ch->connect_flag = false;
    mqtt_session_disconn(ch->session);
  }
}

void north_mqtt_reset_for_test() {
  north_mqtt_stop();
  reset_var(&g_var);
  // A reconfiguration request still pending would otherwise be carried out by the next loop.
  northcfg_change = false;
}

}  // namespace vb::north
