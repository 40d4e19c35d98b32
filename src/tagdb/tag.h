// The tag database records: the root object, channels, devices and tags,
// the values that cross the tag interface, callbacks and queued writes.
//
// Records are made once (at start-up, or when a group member's devices are
// mirrored) and never move or go away: every part of the program keeps
// pointers to them for the whole run. Only queued writes come and go.
//
// Concurrency: channel threads store values while control, north, OPC UA
// and cloud threads read them and queue writes. Every field that changes
// while the program runs is a relaxed atomic (vb::atomic_field, or the
// value caches below), so readers never lock and never see a torn value.
// Fields set when a record is made are plain.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/atomic_field.h"
#include "common/enums.h"
#include "common/pointer_table.h"
#include "common/string_hash.h"
#include "common/ua_types.h"
#include "tagdb/append_array.h"
#include "tagdb/sync.h"

// Limits of the database.
inline constexpr std::size_t TAGDB_MAX_CHANNELS = 64;
// Of those, the places kept for the internal channels: the "EMS" device's
// and the local controllers'. Field channels fill the others.
inline constexpr std::size_t TAGDB_INTERNAL_CHANNELS = 2;
inline constexpr std::size_t TAGDB_MAX_FIELD_CHANNELS = TAGDB_MAX_CHANNELS - TAGDB_INTERNAL_CHANNELS;
inline constexpr std::size_t TAGDB_MAX_DEVICES = 256;      // per channel
inline constexpr std::size_t TAGDB_MAX_POLL_BLOCKS = 512;  // per channel and kind
inline constexpr std::size_t TAGDB_MAX_TAGS = 4096;        // per device and list
inline constexpr std::size_t TAGDB_MAX_SYS_TAGS = 10;      // per device
inline constexpr int TAGDB_MAX_CALLBACKS = 500;            // per tag and kind
inline constexpr int TAGDB_MAX_PENDING_WRITES = 1024;      // per channel, before a write is refused
inline constexpr std::size_t TAG_KEY_SIZE = 96;            // dev_tag_name, terminator included

struct tag_s;
struct device_s;
struct channel_s;
struct vantor_bridge_s;
typedef struct tag_s tag_t;
typedef struct device_s device_t;
typedef struct channel_s channel_t;
typedef struct vantor_bridge_s vantor_bridge_t;

// A poll block of a channel, made from a template's poll entry: above 99 ms
// an interval block polled every poll_interv ms, otherwise a round-robin
// block (one per pass of the channel, in turn). chunk_proto_ptr is the
// protocol's poll record, owned by the device's template.
struct chunk_interv_t {
  long long last_poll = 0;  // ms clock of the last poll; written by the channel thread
  uint32_t poll_interv = 0;
  device_s *dev_ptr = nullptr;
  void *chunk_proto_ptr = nullptr;
};
struct chunk_nonstop_t {
  device_s *dev_ptr = nullptr;
  void *chunk_proto_ptr = nullptr;
};

// Records of other parts, reached through these pointers.
struct template_t;           // parsed device template
struct device_adapter;       // device adapter of a template
struct shm_tag_info;         // persistence record of a tag
struct data_presistence_info;
struct northdev_t;
struct ipc_session_t;

// A value as it crosses the tag interface: the view in use is named by the
// owner's type (0 integer, 1 double); nothing converts between them.
union data_cache_u {
  int64_t to_int;
  double to_float;
};

// A value cache of a tag: the same 8 bytes, stored and read atomically.
class tag_cache {
 public:
  constexpr tag_cache() noexcept = default;
  int64_t to_int() const noexcept { return static_cast<int64_t>(bits_.load()); }
  double to_float() const noexcept {
    const uint64_t b = bits_.load();
    double d;
    static_assert(sizeof d == sizeof b);
    __builtin_memcpy(&d, &b, sizeof d);
    return d;
  }
  data_cache_u get() const noexcept {
    data_cache_u u;
    u.to_int = to_int();
    return u;
  }
  void set_int(int64_t v) noexcept { bits_.store(static_cast<uint64_t>(v)); }
  void set_float(double v) noexcept {
    uint64_t b;
    __builtin_memcpy(&b, &v, sizeof b);
    bits_.store(b);
  }
  void set(data_cache_u u) noexcept { set_int(u.to_int); }

 private:
  vb::atomic_field<uint64_t> bits_{0};
};

typedef struct tag_value_s {
  int type;                // 0 integer (value.to_int), 1 double (value.to_float)
  int no_change_no_set;    // 1 on a write: skip it when the tag already holds the value
  data_cache_u value;
  data_cache_u value_last;  // the previous value, filled for callbacks
} tag_value_t;

// A callback registered on a tag, called as tag_get_data(context, tag).
typedef void *(*tag_get_data_cb)(void *context, tag_t *tag);
typedef struct tag_cb {
  tag_get_data_cb tag_get_data;
  void *context;
} tag_cb_t;

// A tag's callbacks of one kind, kept out of the record so that tags without
// callbacks stay small. The slots grow with the list (1, 2, 4, ... up to
// TAGDB_MAX_CALLBACKS): a bigger array gets a copy of the records and takes
// the place of the old one, which stays as it was for the life of the
// process. A record is in its slot before slots covers it, and slots covers
// num before num counts it; so a reader that takes num, then slots, then
// the records runs a list that never moves under it. A copy of the list (in
// a queued write) keeps the slots and the count it had when it was taken.
struct tag_cb_list {
  tag_cb_list() noexcept = default;
  tag_cb_list(const tag_cb_list &o) noexcept : slots_(o.slots()), num_(o.num()) {}
  tag_cb_list &operator=(const tag_cb_list &o) noexcept {
    // Slots before the count, as a registration publishes them.
    slots_.store(o.slots(), std::memory_order_release);
    num_.store(o.num(), std::memory_order_release);
    return *this;
  }
  int num() const noexcept { return num_.load(std::memory_order_acquire); }
  tag_cb_t **slots() const noexcept { return slots_.load(std::memory_order_acquire); }
  // For the registration alone (one at a time).
  void publish(tag_cb_t **slots, int num) noexcept {
    slots_.store(slots, std::memory_order_release);
    num_.store(num, std::memory_order_release);
  }

 private:
  std::atomic<tag_cb_t **> slots_{nullptr};
  std::atomic<int> num_{0};
};

typedef int (*tag_handle_fun)(const tag_value_t *value);
typedef int (*each_tag_cb)(tag_t *tag, void *context);
typedef struct handle_funptr {
  const char *funname;
  tag_handle_fun funptr;
} handle_funptr;

struct force_set_cache_t {
  tag_cache value;
  vb::atomic_field<bool> valid{false};
};

struct tag_s {
  // Eight-byte members first, then the ints, then the bytes: no padding
  // between them (the record is repeated for every tag of the site).
  const char *name = "";  // the name within the device, at most 63 bytes; a text kept for the life of the process
  tag_cache read_cache;
  tag_cache last_read_cache;
  tag_cache write_cache;
  force_set_cache_t force_set_cache;
  vb::atomic_field<int64_t> last_read_time{0};
  vb::atomic_field<int64_t> read_cache_time{0};
  int64_t write_cache_time;
  channel_t *chan_ptr;
  device_t *dev_ptr;
  tag_cb_list tag_value_flushed_cb;  // refresh callbacks: every store
  tag_cb_list tag_value_changed_cb;  // change callbacks: stores that change the value
  UA_NodeId node_id;
  const char *desc;
  const char *sf = "";         // name of the scale-factor tag, "" for none; a text that lives as long as the tag
  const char *disp_name = "";  // display name; a text that lives as long as the tag
  const char *dev_tag_name = "";  // the key, at most TAG_KEY_SIZE - 1 bytes; kept beside the name
  double offset;
  vb::atomic_field<double> scale{1.0};
  void *proto_ptr;
  tag_handle_fun funptr;
  void *ua_enum_type;
  void *some_pr[3];
  shm_tag_info *shm_tag_p;
  vb::atomic_field<tag_t *> write_back{nullptr};  // the queued copy of a coalescing write; under the list lock
  int data_type;   // DATA_TAG_TYPE: the live view of every cache
  int point_type;  // copy of property
  int property;    // PROPERTY_TYPE
  int no_snapshoot;
  int primary;
  int no_fetch;
  int poll_list_num;
  vb::atomic_field<int> sample_counts{0};
  int history_type;  // DATA_HISTORY_TYPE
  vb::atomic_field<int> last_state_code{0};
  vb::atomic_field<int> state_code{0};
  vb::atomic_field<int> inited{0};
  vb::atomic_field<int> active{0};  // non-zero: a reserved point of the north model
  int shm_adress_version;
  vb::atomic_field<int> write_type{0};
  int abnormal_rull_inited;
  uint8_t data_used;
  vb::atomic_field<bool> is_abnormal{false};
  bool write_result;
  char poll_list_type;  // 0 interval block, 1 round-robin block, 255 none
  char no_report;
};

// A queued write: the live tag and a whole copy taken when it was queued.
typedef struct write_list_s {
  tag_t *pw_tag;
  tag_t w_tag;
} write_list_t;

// One map of an adapter function (filled by the template parser).
typedef struct adapter_var_map {
  int map_in;
  char *tagname;
  int map_out;
  int data_type;
} adapter_var_map_t;

typedef struct adapter_function {
  char *function;
  int maps_num;
  adapter_var_map_t *maps;
} adapter_function_t;

struct dev_child_nod_info_t {
  UA_NodeId state_node_id, data_node_id, setting_node_id, alarm_node_id;
};

struct dev_data_t {
  vb::atomic_field<uint64_t> last_refresh_time{0};  // ms clock of the last good exchange; 0 never
};

struct device_s {
  // The device's tags, in creation order.
  vb::append_array<tag_t *, TAGDB_MAX_TAGS> rw_tags;
  vb::append_array<tag_t *, TAGDB_MAX_TAGS> ro_tags;
  vb::append_array<tag_t *, TAGDB_MAX_SYS_TAGS, TAGDB_MAX_SYS_TAGS> sys_info_tags;  // 0 "Online", 1 "ChannelLock"
  uint64_t min_scan_rate = 0;
  dev_data_t dev_data;
  char no[32] = {};
  char disp_name[32] = {};
  protocol_type_t proto_type = PROTOCOL_TYPE_NONE;
  char addr[32] = {};
  const char *dev_type = nullptr;
  const char *dev_child_type = nullptr;
  const char *user_def = nullptr;
  const char **user_def_list = nullptr;
  vb::atomic_field<int> online{0};
  int interval = 0;
  int timeout = 0;
  int write_gap = 0;
  int base_addr = 0;
  int user_def_list_num = 0;
  template_t *use_template = nullptr;
  std::shared_ptr<template_t> template_hold;  // owns use_template (released through free_template)
  void *proto_ptr = nullptr;
  UA_NodeId node_id;
  dev_child_nod_info_t child_nod;
  vb::atomic_field<int> sample_period{10};
  device_adapter *adp = nullptr;
  int is_meter = 0;
  uint8_t dlt645_bus_addr_synced = 0;
  int (*ext_fun)(const void *) = nullptr;
  void *ext_par = nullptr;
  // The device's poll blocks: one contiguous run of each of its channel's
  // lists (the sizes are these vectors' sizes).
  std::vector<chunk_interv_t *> chunks_interv;
  std::vector<chunk_nonstop_t *> chunks_nonstop;
  int offline_time_interval = 0;  // ms
  channel_t *chan_ptr = nullptr;
  std::shared_ptr<void> proto_hold;  // owns proto_ptr, the protocol's address record
};

struct channel_s {
  protocol_type_t proto_type = PROTOCOL_TYPE_NONE;
  char channel[32] = {};  // the name: transport address and thread name
  char protocol[32] = {};
  vb::append_array<device_t *, TAGDB_MAX_DEVICES> devs;
  vb::append_array<chunk_interv_t *, TAGDB_MAX_POLL_BLOCKS> chunks_interv;
  vb::append_array<chunk_nonstop_t *, TAGDB_MAX_POLL_BLOCKS> chunks_nonstop;
  int chunks_nonstop_index = 0;
  std::jthread thread;
  std::mutex channel_lock;  // the bus lock: held for every bus transaction
  vb::counting_sem write_sem;
  std::mutex list_rwlock;   // guards wirte_list
  std::deque<std::unique_ptr<write_list_t>> wirte_list;
  vb::atomic_field<int> s{-1};  // descriptor of the open bus, 0 or less: none
  void *proto_ptr = nullptr;         // the transport record of the protocol
  std::shared_ptr<void> proto_hold;  // owns proto_ptr
  vantor_bridge_t *var = nullptr;
  vb::atomic_field<int> some_sign{0};
  void *some_ptr = nullptr;
  std::shared_ptr<void> some_hold;  // owns some_ptr, when the protocol keeps one for the process
  vb::atomic_field<int> proxy_state{0};
  // Copies of the last request and reply on the bus (for the abnormal-point
  // log), replaced and read under frame_copy_mu.
  std::mutex frame_copy_mu;
  uint8_t *recv_buf = nullptr;
  int recv_buf_size = 0;
  uint8_t *send_buf = nullptr;
  int send_buf_size = 0;
  // The quality check's schedule (online.h): the ms clock reading at which
  // the first good tag of the channel turns stale, the round-robin limit it
  // was reckoned with, and whether something changed a tag's state since
  // the last check.
  vb::atomic_field<int64_t> quality_due{0};
  vb::atomic_field<int64_t> quality_rr_limit{0};
  vb::atomic_field<bool> quality_changed{true};
};

// A keyed map of records that may gain entries while the program runs:
// lookups take the shared side of its lock, inserts the exclusive side.
// Key std::string keeps a copy of every key; std::string_view keeps the
// key the caller gives, which must live as long as its entry.
template <class T, class Key = std::string>
class keyed_map {
 public:
  // false when the key is present already (the first entry stays).
  bool insert(std::string_view key, T *value) {
    std::unique_lock lk(mu_);
    return map_.emplace(Key(key), value).second;
  }
  // Takes out the entry under key when it is value; false otherwise.
  bool erase(std::string_view key, const T *value) {
    std::unique_lock lk(mu_);
    auto it = map_.find(key);
    if (it == map_.end() || it->second != value) return false;
    map_.erase(it);
    return true;
  }
  T *find(std::string_view key) const {
    std::shared_lock lk(mu_);
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
  }
  std::size_t size() const {
    std::shared_lock lk(mu_);
    return map_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<Key, T *, vb::string_hash, std::equal_to<>> map_;
};

// The tags by their own key (dev_tag_name), which the map reads from the
// tag: one word a tag. Lookups take the shared side of its lock, changes
// the exclusive side.
class tag_key_map {
 public:
  // false when the key is taken (the first tag stays).
  bool insert(tag_t *tag) {
    std::unique_lock lk(mu_);
    return table_.insert(tag) == tag;
  }
  tag_t *find(std::string_view key) const {
    std::shared_lock lk(mu_);
    return table_.find(key);
  }
  // Takes out the tag under key when it is tag; false otherwise.
  bool erase(std::string_view key, const tag_t *tag) {
    std::unique_lock lk(mu_);
    return table_.erase(key, tag);
  }
  std::size_t size() const {
    std::shared_lock lk(mu_);
    return table_.size();
  }

 private:
  struct KeyOf {
    std::string_view operator()(const tag_t &t) const { return t.dev_tag_name; }
  };
  mutable std::shared_mutex mu_;
  vb::pointer_table<tag_t, KeyOf, vb::string_hash> table_;
};

struct vantor_bridge_s {
  vb::atomic_field<int> iec104_enable{0};
  vb::atomic_field<int> modbus_enable{0};
  ipc_session_t *session = nullptr;
  vb::append_array<channel_t *, TAGDB_MAX_CHANNELS> channels;
  northdev_t *northdevs = nullptr;
  char sn_str[64] = {};
  char proc_name[32] = {};
  int poll_timer = 0;
  tag_key_map tag_map_hash;
  keyed_map<adapter_function_t> func_map_hash;
  void *ua_server_param = nullptr;
  void *modbus_server_param = nullptr;
  void *iec104_param = nullptr;
  char *dev_info_string = nullptr;
  data_presistence_info *gv = nullptr;
  void *opt_log = nullptr;
};
