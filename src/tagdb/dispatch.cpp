/*
 * Keeps one slot per protocol type and runs each started channel on a thread of its own against
 * the slot of its type. A slot pairs the registered family with a separate copy of its channel
 * steps, so the steps can be replaced while the family stays. The root is created first, then the
 * schedule starts servers and channel threads, and the stop call ends them. Each pass of a channel
 * thread copies its slot, runs the steps, may check the devices' online state, then waits before
 * the next pass. Threads share the slot table and the process-wide stop source, both under a
 * mutex, and an atomic north control value.
 */
#include "tagdb/dispatch.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <cjson/cJSON.h>

#include "common/json.h"
#include "logs/business_log.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "tagdb/online.h"
#include "tagdb/seams.h"
#include "tagdb/tagdb.h"
#include "tagdb/virtual_channel.h"

namespace {

constexpr int64_t kRestartDelayMs = 3000;  // between two calls of a channel function
constexpr int kHighestProtocol = PROTOCOL_TYPE_MAX - 1;

// ---- dispatch table ---------------------------------------------------------

struct dispatch_slot {
  const protocol_family *family = nullptr;
  channel_protocol_t channel;
};

// enter() takes no lock itself: the constructor runs while the static object is being built, and
// tagdb_register_protocol_family calls it with mu held exclusively. Any new caller has to hold mu
// as well.
struct dispatch_table {
  std::shared_mutex mu;
  std::array<dispatch_slot, PROTOCOL_TYPE_MAX> slots{};
  void enter(const protocol_family *f) {
    for (protocol_type_t type : f->types) {
      if (type < 0 || type >= PROTOCOL_TYPE_MAX) continue;
      slots[type].family = f;
      // Overwrites whatever steps the type had, so steps set through
      // tagdb_register_channel_protocol last only if they are registered after the family.
      slots[type].channel = f->channel;
    }
  }
  dispatch_table() {
    enter(vb::tagdb::ems_family());
    enter(vb::tagdb::lc_family());
  }
};

// Built on first use, so a library may register from its own static initialiser, whatever the
// order in which the source files are initialised.
dispatch_table &table() {
  static dispatch_table t;
  return t;
}

bool in_table(int type) { return type >= 0 && type < PROTOCOL_TYPE_MAX; }

// ---- stop tokens -----------------------------------------------------------

thread_local std::stop_token t_channel_stop;

// Set by prot_transf_loop on entry and emptied on exit. On other threads it stays a default token,
// which has no stop state and so never reports a stop.
struct process_stop {
  std::mutex mu;
  std::stop_source source;
};

process_stop &proc_stop() {
  static process_stop p;
  return p;
}

// A stopped runtime runs again once a channel thread starts.
void rearm_process_stop() {
  process_stop &p = proc_stop();
  std::lock_guard lk(p.mu);
  // A stop_source cannot be taken back once stopped, so it is replaced. Tokens handed out before
  // stay stopped; whoever wants to follow the new run has to fetch a new token.
  if (p.source.stop_requested()) p.source = std::stop_source();
}

std::atomic<int> g_north_control{-1};

using malloc_text = std::unique_ptr<char, decltype(&std::free)>;

// The caller owns the returned tree. *readable tells a file that could not be read (false) from
// one that was read but did not parse (true with a NULL result).
cJSON *parse_plain_file(const std::string &path, bool *readable) {
  malloc_text text(read_file_data(path.c_str()), &std::free);
  *readable = text != nullptr;
  return text ? cJSON_Parse(text.get()) : nullptr;
}

// Runs the online check of every device of the channel.
void check_channel_online(channel_t *chan) {
  for (std::size_t i = 0; i < chan->devs.size(); ++i) check_online_state(chan->devs[i]);
}

// The wait before the channel function is called again. A device whose
// offline interval runs out meanwhile is marked off line then, not only
// when its channel polls it again. false when stopped.
bool wait_restart(channel_t *chan, bool check_online, std::stop_token stop) {
  // Sleeps in stages up to end, waking at the nearest device deadline. With now 10000, end is
  // 13000; a device last refreshed at 5000 with an interval of 6000 has its deadline at 11001, so
  // the first sleep lasts 1001 ms, the check runs, and the second stage sleeps the rest.
  const uint64_t end = clock_get_ms() + static_cast<uint64_t>(kRestartDelayMs);
  for (;;) {
    const uint64_t now = clock_get_ms();
    if (now >= end) return true;
    uint64_t next = end;
    for (std::size_t i = 0; check_online && i < chan->devs.size(); ++i) {
      device_t *dev = chan->devs[i];
      const uint64_t last = dev->dev_data.last_refresh_time;
      // A device without any refresh yet, or one already off line, has no interval left to run out
      // and sets no deadline.
      if (last == 0 || dev_is_online(dev) == 0) continue;
      const uint64_t deadline = last + static_cast<uint64_t>(static_cast<int64_t>(dev->offline_time_interval)) + 1;
      // Deadlines already reached are left out. Taking one would make the unsigned next - now zero
      // or wrap round, and the loop would spin or sleep far too long.
      if (deadline > now && deadline < next) next = deadline;
    }
    if (!vb::sleep_ms(static_cast<int64_t>(next - now), stop)) return false;
    // A wake-up at end itself runs no check here: the wait is over and the channel function is
    // called next.
    if (next < end) check_channel_online(chan);
  }
}

void set_write_type_by_key(vantor_bridge_t *var, const char *key, bool log) {
  tag_t *tag = var->tag_map_hash.find(key);
  if (tag == nullptr) return;
  tag->write_type = 1;
  if (log) PROTO_LOG(LOG_NOTICE, "tag[%s] write_type = 1", key);
}

// Expects an array of objects such as {"dev": 3, "tags": ["P"]}, which marks the tag with key
// "3.P". A missing or malformed file changes nothing, and an unusable entry is skipped without
// stopping the others.
void apply_write_type_file(vantor_bridge_t *var) {
  bool readable = false;
  vb::JsonPtr root(parse_plain_file(vb_path("/app/config/write_type_cfg.json"), &readable));
  if (!root || !cJSON_IsArray(root.get())) return;
  const cJSON *entry = nullptr;
  cJSON_ArrayForEach(entry, root.get()) {
    const cJSON *dev = cJSON_GetObjectItemCaseSensitive(entry, "dev");
    const cJSON *tags = cJSON_GetObjectItemCaseSensitive(entry, "tags");
    if (dev == nullptr || !cJSON_IsArray(tags)) continue;
    // The device number may be text or a number. Text beyond 63 characters is cut, and a fraction
    // is dropped, so 3.7 becomes "3".
    char no[64];
    if (cJSON_IsString(dev))
      std::snprintf(no, sizeof no, "%s", dev->valuestring);
    else if (cJSON_IsNumber(dev))
      std::snprintf(no, sizeof no, "%d", dev->valueint);
    else
      continue;
    const cJSON *name = nullptr;
    cJSON_ArrayForEach(name, tags) {
      if (!cJSON_IsString(name)) continue;
      const std::string key = std::string(no) + "." + name->valuestring;
      set_write_type_by_key(var, key.c_str(), true);
    }
  }
}

// Finds the set-point tags through the adapter functions: for a PCS device "5", the function
// "5.set_power" lists tag names, and each name T found there marks the tag "5.T". A device lacking
// one of the two functions still gets the other one's tags marked.
void apply_pcs_set_point_rule(vantor_bridge_t *var) {
  static const char *const kFunctions[] = {"set_power", "set_repower"};
  for (std::size_t c = 0; c < var->channels.size(); ++c) {
    channel_t *chan = var->channels[c];
    for (std::size_t d = 0; d < chan->devs.size(); ++d) {
      device_t *dev = chan->devs[d];
      if (dev->dev_type == nullptr || std::strcmp(dev->dev_type, "PCS") != 0) continue;
      for (const char *fn : kFunctions) {
        char key[64];  // the adapter-function key is built in 64 bytes: longer ones are not found
        std::snprintf(key, sizeof key, "%s.%s", dev->no, fn);
        adapter_function_t *af = var->func_map_hash.find(key);
        if (af == nullptr) {
          PROTO_LOG(LOG_ERR, "pcs_set_power_tag_set_write_type: %s not found", key);
          continue;
        }
        for (int m = 0; m < af->maps_num && af->maps != nullptr; ++m) {
          if (af->maps[m].tagname == nullptr) continue;
          const std::string tkey = std::string(dev->no) + "." + af->maps[m].tagname;
          set_write_type_by_key(var, tkey.c_str(), true);
        }
      }
    }
  }
}

// Built-in creation parameters for a start without its own.
vantor_bridge_param_t &builtin_params() {
  // One static object serves all calls, so the addresses of its members that vantor_bridge_creat
  // passes to the server start-up stay valid. map_path is static for the same reason: the pointer
  // from c_str() must outlive the lambda.
  static vantor_bridge_param_t p = [] {
    static const std::string map_path = vb_path("/app/config/north/modbustcp_north_map.json");
    vantor_bridge_param_t q;
    q.enable_open_ua = true;
    q.ua_base_data.data_persistence = false;
    q.ua_base_data.open_history = false;
    q.enable_modbus_server = true;
    q.modbus_ser_data.config_file_pwd = map_path.c_str();
    return q;
  }();
  return p;
}

}  // namespace

// ---- registration -----------------------------------------------------------

void tagdb_register_protocol_family(const protocol_family *family) {
  if (family == nullptr) return;
  dispatch_table &t = table();
  // The exclusive lock covers all types of the family, so a reader sees a slot's family and steps
  // change together.
  std::unique_lock lk(t.mu);
  t.enter(family);
}

const protocol_family *tagdb_protocol_family(int type) {
  if (!in_table(type)) return nullptr;
  dispatch_table &t = table();
  std::shared_lock lk(t.mu);
  return t.slots[type].family;
}

// A family fills one slot for each type it serves, hence the search before adding: one that serves
// types 2 and 3 is listed once, at the place of type 2.
std::vector<const protocol_family *> tagdb_protocol_families() {
  std::vector<const protocol_family *> out;
  dispatch_table &t = table();
  std::shared_lock lk(t.mu);
  for (const dispatch_slot &slot : t.slots)
    if (slot.family != nullptr && std::find(out.begin(), out.end(), slot.family) == out.end())
      out.push_back(slot.family);
  return out;
}

void tagdb_register_channel_protocol(protocol_type_t type, const channel_protocol_t &entry) {
  if (!in_table(type)) return;
  dispatch_table &t = table();
  std::unique_lock lk(t.mu);
  t.slots[type].channel = entry;
}

void tagdb_register_channel_function(protocol_type_t type, channel_fn function, channel_fn before,
                                     channel_fn after_first) {
  // select stays empty and after_return stays at result, so a function registered this way gets
  // the online check only after a negative return.
  channel_protocol_t e;
  e.function = function;
  e.before = before;
  e.after_first = after_first;
  tagdb_register_channel_protocol(type, e);
}

// Returns a copy, so the lock is released before any step runs. A channel function can block for
// long, and holding the lock meanwhile would hold up registration.
channel_protocol_t tagdb_channel_protocol(protocol_type_t type) {
  if (!in_table(type)) return {};
  dispatch_table &t = table();
  std::shared_lock lk(t.mu);
  return t.slots[type].channel;
}

// ---- the dispatcher ---------------------------------------------------------

void prot_transf_loop(std::stop_token stop, channel_t *chan) {
  if (chan == nullptr) return;
  t_channel_stop = stop;
  // Starts negative so that a channel with an unsupported type or no channel function still gets
  // its devices checked on its passes.
  int result = -1;
  bool said_not_built = false;
  while (!stop.stop_requested()) {
    const int type = static_cast<int>(chan->proto_type);
    PROTO_LOG(LOG_NOTICE, "the channel:[%s] start, proto_type = %d", chan->channel, type);
    business_log(LOG_NOTICE, DAS_ID_0002, __LINE__, nullptr,
                 "[数采]: %s 通道启动, 通道类型 %d (2:MODBUS_TCP; 3:MODBUS_RTU; 4:DLT645_2007; 5:DLT645_1997; "
                 "7:UPS; 8:BMSER_BIN; 9:CAN; 13:IEC104; 14:CUSTOM; 15:YDT1363_2014; 16:DLT698;)",
                 chan->channel, type);
    chan->s = -1;

    if (type < 0 || type > kHighestProtocol) {
      PROTO_LOG(LOG_ERR, "%s, the proto_type(%d) isn't supported", chan->channel, type);
      business_log(LOG_ERR, DAS_ID_0002, __LINE__, nullptr, "[数采]: %s 通道,不支持的通道类型 %d", chan->channel,
                   type);
    } else {
      // Read anew on each pass: a function registered or replaced while the thread runs takes
      // effect on the next pass, without restarting the thread.
      const channel_protocol_t e = tagdb_channel_protocol(chan->proto_type);
      // When select is set its answer is final: a NULL from it counts as not built, and function
      // is not tried instead.
      const channel_fn fn = e.select != nullptr ? e.select(chan) : e.function;
      if (fn == nullptr) {
        if (!said_not_built) {
          PROTO_LOG(LOG_NOTICE, "the channel:[%s] proto_type %d: its channel function is not built yet",
                    chan->channel, type);
          said_not_built = true;
        }
      } else {
        if (e.before != nullptr) e.before(chan);
        const int r = fn(chan);
        // The mark lives in the channel, not in this thread, so stopping and starting the thread
        // does not by itself run the step again.
        if (e.after_first != nullptr && chan->some_sign == 0) {
          chan->some_sign = 1;
          e.after_first(chan);
        }
        switch (e.after_return) {
          case after_return_t::never_check: result = 0; break;
          case after_return_t::always_check: break;  // stays negative from the start
          case after_return_t::result: result = r; break;
        }
      }
    }
    // A stop that arrived while the channel function ran skips both the online check and the wait,
    // so that stop_channel_thread's join is not held up.
    if (stop.stop_requested()) break;
    if (result < 0) check_channel_online(chan);
    if (!wait_restart(chan, result < 0, stop)) break;
  }
  t_channel_stop = {};
}

// ---- creation and schedule ------------------------------------------------

vantor_bridge_t *vantor_bridge_creat(vantor_bridge_param_t *param) {
  if (param == nullptr) param = &builtin_params();
  vantor_bridge_t *var = vb::tagdb::make_root();
  if (var == nullptr) return nullptr;
  vb::tagdb::runtime_seams &s = vb::tagdb::seams();
  // The root may have been made before (records are made once): every
  // server field is set, to nullptr when its server is off.
  var->ua_server_param = param->enable_open_ua ? s.ua_server_init(&param->ua_base_data) : nullptr;
  // The north node map is made by the north servers' library, which owns its record.
  if (var->northdevs == nullptr) var->northdevs = s.north_node_map_new();
  var->gv = param->ua_base_data.data_persistence
                ? s.new_data_presistence("data_persistence", param->db_update_interval)
                : nullptr;
  var->modbus_server_param = param->enable_modbus_server ? s.modbus_tcp_ser_init(&param->modbus_ser_data) : nullptr;
  // A server that could not be set up does not fail the creation: its field is then nullptr, and
  // vantor_bridge_schedule passes over it.
  return var;
}

int vantor_bridge_schedule(vantor_bridge_t *var) {
  if (var == nullptr) return 0;
  vb::tagdb::runtime_seams &s = vb::tagdb::seams();
  if (var->ua_server_param != nullptr) s.ua_server_thread_start(var->ua_server_param);
  // Has to come before the test of modbus_enable below, which it fills in. Its result can be
  // ignored because a failure sets the enables to 0.
  vb::tagdb::load_north_enables(var);
  // A channel whose thread cannot be created is logged by the callee and does not keep the later
  // channels from starting.
  for (std::size_t i = 0; i < var->channels.size(); ++i) vb::tagdb::start_channel_thread(var->channels[i]);
  // Only the value 1 enables the server; any other number in the configuration counts as off.
  if (var->modbus_enable == 1) {
    if (var->modbus_server_param != nullptr) s.modbus_tcp_ser_start(var);
    business_log(LOG_NOTICE, NORTH_ID_0049, __LINE__, nullptr, "[北向]:modbus tcp 功能使能，线程启动");
  } else {
    business_log(LOG_NOTICE, NORTH_ID_0049, __LINE__, nullptr, "[北向]:modbus tcp 功能未使能");
  }
  return 0;
}

void vantor_bridge_stop(vantor_bridge_t *var) {
  {
    // Runs before the NULL check, so the process-wide stop is raised even without a root. The lock
    // ends with this block: a channel thread calling process_stop_token needs the same mutex, and
    // joining it with the mutex held could deadlock.
    process_stop &p = proc_stop();
    std::lock_guard lk(p.mu);
    p.source.request_stop();
  }
  if (var == nullptr) return;
  // Ask all first, then wait: the threads end together.
  for (std::size_t i = 0; i < var->channels.size(); ++i) var->channels[i]->thread.request_stop();
  for (std::size_t i = 0; i < var->channels.size(); ++i) vb::tagdb::stop_channel_thread(var->channels[i]);
}

int set_write_tag_write_type(vantor_bridge_t *var) {
  if (var == nullptr) return 0;
  apply_write_type_file(var);
  apply_pcs_set_point_rule(var);
  return 0;
}

int data_collect_init(pcs_ctrl_var_t *var, vantor_bridge_param_t *attr) {
  if (var == nullptr) return -1;
  set_default_sample_rare(var->sample_rate);
  vantor_bridge_t *root = vantor_bridge_creat(attr);
  // Stored even when the creation failed, so device_layer_ptr is then NULL rather than left at an
  // old value.
  var->device_layer_ptr = root;
  return root == nullptr ? -1 : 0;
}

int get_north_control(void) { return g_north_control.load(); }

void set_north_control(int value) { g_north_control.store(value); }

namespace vb::tagdb {

std::string channel_thread_name(const char *channel) {
  const std::string name = channel ? channel : "";
  // Linux limits a thread name to 15 bytes plus the terminator, and pthread_setname_np refuses
  // longer ones. The short form uses exactly 7 + 3 + 5 = 15: "modbus_tcp_channel_12" becomes
  // "modbus_...el_12".
  if (name.size() <= 15) return name;
  return name.substr(0, 7) + "..." + name.substr(name.size() - 5);
}

int start_channel_thread(channel_t *chan) {
  if (chan == nullptr) return -1;
  // joinable() stays true for a thread that has ended but was not joined, so a stopped channel can
  // start again only after stop_channel_thread.
  if (chan->thread.joinable()) return 0;
  // Done before the thread exists, so that it does not find the process stop of an earlier run
  // still raised.
  rearm_process_stop();
  try {
    // std::jthread passes its own stop token as the first argument, which is what request_stop()
    // on chan->thread reaches. If the constructor throws, chan->thread stays empty and a later
    // call can try again.
    chan->thread = std::jthread(prot_transf_loop, chan);
  } catch (const std::system_error &e) {
    PROTO_LOG(LOG_WARNING, "failed to created pthread for data process %s", e.what());
    business_log(LOG_ERR, DAS_ID_0001, __LINE__, nullptr, "[数采]: 创建数据处理线程失败 %s", chan->channel);
    return -1;
  }
  pthread_setname_np(chan->thread.native_handle(), channel_thread_name(chan->channel).c_str());
  return 0;
}

void stop_channel_thread(channel_t *chan) {
  if (chan == nullptr || !chan->thread.joinable()) return;
  chan->thread.request_stop();
  // Must not run on the channel's own thread, which cannot join itself. Afterwards the thread is
  // no longer joinable, so start_channel_thread works again.
  chan->thread.join();
}

int load_north_enables(vantor_bridge_t *var) {
  if (var == nullptr) return -1;
  const std::string path = vb_path("/app/config/north/mqtt_north_cfg.json");
  bool readable = false;
  vb::JsonPtr root(parse_plain_file(path, &readable));
  const cJSON *standard = nullptr;
  if (!readable) {
    PROTO_LOG(LOG_ERR, "read cfg file %s error", path.c_str());
  } else if (!root) {
    PROTO_LOG(LOG_ERR, "parse cfg file error");
  } else {
    const cJSON *nc = cJSON_GetObjectItemCaseSensitive(root.get(), "north_control");
    if (cJSON_IsNumber(nc)) {
      // Applied before "standard" is looked at, so it takes effect even when the function then
      // returns -1. Without a number here the earlier value stays.
      set_north_control(nc->valueint);
      PROTO_LOG(LOG_NOTICE, "north_control:%d", nc->valueint);
    }
    standard = cJSON_GetObjectItemCaseSensitive(root.get(), "standard");
    if (standard == nullptr) PROTO_LOG(LOG_ERR, "get standard failed");
  }
  if (standard == nullptr) {
    var->iec104_enable = 0;
    var->modbus_enable = 0;
    return -1;
  }
  const cJSON *item = nullptr;
  // An interface the list does not name keeps the enable it had, and of two entries with the same
  // name the later one wins. The result is 0 even when neither name occurs.
  cJSON_ArrayForEach(item, standard) {
    const cJSON *name = cJSON_GetObjectItemCaseSensitive(item, "name");
    const cJSON *enable = cJSON_GetObjectItemCaseSensitive(item, "enable");
    if (!cJSON_IsString(name) || !cJSON_IsNumber(enable)) continue;
    if (std::strcmp(name->valuestring, "iec104") == 0)
      var->iec104_enable = enable->valueint;
    else if (std::strcmp(name->valuestring, "modbus") == 0)
      var->modbus_enable = enable->valueint;
  }
  return 0;
}

std::stop_token channel_stop_token() { return t_channel_stop; }

std::stop_token process_stop_token() {
  process_stop &p = proc_stop();
  std::lock_guard lk(p.mu);
  return p.source.get_token();
}

bool process_stopping() { return process_stop_token().stop_requested(); }

void process_stop_reset_for_test() { rearm_process_stop(); }

bool channel_transport_mentions(const channel_t *chan, const char *needle) {
  if (chan == nullptr || chan->proto_ptr == nullptr || needle == nullptr) return false;
  const protocol_family *f = tagdb_protocol_family(chan->proto_type);
  // The record is passed on untyped, so it has to come from channel_transport of the same family;
  // the type looked up here must still be the one the record was made for.
  return f != nullptr && f->transport_mentions != nullptr && f->transport_mentions(chan->proto_ptr, needle);
}

}  // namespace vb::tagdb
