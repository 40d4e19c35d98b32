/*
 * Mirrors the devices and tags of slave controllers over OPC UA, with one thread for each started
 * record. UAClient_thread connects, reads the configuration texts, sends the cabinet name, builds
 * devices and then tags from "node_sort", subscribes to their values and runs the connection until
 * it fails; then it withdraws the mirror, pauses and starts over. The lock mu guards the texts and
 * the published device set, client_mu the connection, g_records_mu the list of records. Readers
 * work on a snapshot that is not changed after publishing, and texts and tag lists live as long as
 * their record, so pointers handed out survive a reconnection.
 */
#include "group/slave_mirror.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/file_util.h"
#include "common/json.h"
#include "group/group.h"
#include "group/member_devices.h"
#include "group/opcua_channel.h"
#include "opcua/ua_status.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/shutdown.h"
#include "platform/utils.h"
#include "settings/ua_accounts.h"
#include "tagdb/ext_tags.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace ua = vb::ua;

namespace {

// Applies after a failed connect and after a broken connection alike, so a slave that drops each
// connection at once is not hammered.
constexpr int kRetryPauseMs = 5000;
// One client iteration of the running connection. The thread gives the
// connection up between two of them (for slave_ems_set_dev_group_info) and
// looks at its stop request, so they are kept short.
constexpr uint32_t kIterateMs = 100;
constexpr uint32_t kBatchTrafficMs = 100;
constexpr uint32_t kLastTrafficMs = 1000;
constexpr std::size_t kCabnameMax = 127;  // the whole "lc_set_cabname" content, bytes
constexpr std::size_t kTagNameMax = 63;

using tag_vec = std::vector<tag_t *>;

// One mirror device in force: its record and its tag lists (interned).
struct mirror_entry {
  // The entry owns nothing: the lists belong to slave_ems_state::lists or are kNoTags, and the
  // device belongs to the tag database.
  device_t *dev = nullptr;
  const tag_vec *ro = nullptr;
  const tag_vec *rw = nullptr;
  const tag_vec *sys = nullptr;
  // Needed because the "EMS" element and duplicates are left out, so a place in devs is not a
  // place in the array.
  int src = 0;  // index of the "node_sort" element it was made from
};

// The devices in force: never changed once published.
struct mirror_set {
  std::vector<mirror_entry> devs;
  // The views point into device_t::no, not into the set, so a copied set keeps valid keys. The
  // number of a record in use must not be rewritten.
  std::unordered_map<std::string_view, std::size_t> index;  // keys: the records' own numbers

  // The result points into devs and is good only while the caller holds the snapshot.
  const mirror_entry *find(const char *no) const {
    if (no == nullptr) return nullptr;
    auto it = index.find(no);
    return it == index.end() ? nullptr : &devs[it->second];
  }
};

// Stands in until the tags are built, so the list pointers of an entry are not null and readers
// need no test.
const tag_vec kNoTags;

bool is_text(const cJSON *j) { return cJSON_IsString(j) && j->valuestring != nullptr; }

// The text belongs to the JSON tree and goes with it; whatever has to last longer must be copied.
const char *text_of(const cJSON *obj, const char *key) {
  const cJSON *j = cJSON_GetObjectItemCaseSensitive(obj, key);
  return is_text(j) ? j->valuestring : nullptr;
}

// A missing key or another type reads as 0, the same as a real 0.
double number_of(const cJSON *obj, const char *key) {
  const cJSON *j = cJSON_GetObjectItemCaseSensitive(obj, key);
  return cJSON_IsNumber(j) ? j->valuedouble : 0.0;
}

// Walks the whole tree. For a member "LC2" named "Cab B", "no": "PCS1" becomes "LC2.PCS1" and
// "name": "Inverter" becomes "Cab B.Inverter". A "no" or "name" that is not a text keeps its
// value.
void add_prefix(cJSON *node, const char *no, const char *name) {
  for (cJSON *c = node != nullptr ? node->child : nullptr; c != nullptr; c = c->next) {
    if (is_text(c) && c->string != nullptr &&
        (std::strcmp(c->string, "no") == 0 || std::strcmp(c->string, "name") == 0)) {
      const std::string v = std::string(std::strcmp(c->string, "no") == 0 ? no : name) + "." + c->valuestring;
      cJSON_SetValuestring(c, v.c_str());
    } else if (cJSON_IsObject(c) || cJSON_IsArray(c)) {
      add_prefix(c, no, name);
    }
  }
}

// The sub-type search of one device through the slave's "dev_tree": for
// each top-level entry its nested "dev_tree"; at the first entry without
// one the top-level array itself, and there the search ends. match decides.
template <class Match>
const cJSON *search_tree(const cJSON *top, Match match) {
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, top) {
    const cJSON *nested = cJSON_GetObjectItemCaseSensitive(e, "dev_tree");
    const bool has_nested = cJSON_IsArray(nested);
    // For an entry without a nested tree the scope is the whole top-level array, entries already
    // passed included.
    const cJSON *scope = has_nested ? nested : top;
    const cJSON *d = nullptr;
    cJSON_ArrayForEach(d, scope) {
      if (match(text_of(d, "no"))) return d;
    }
    // That pass has covered the whole top level, so later entries could only repeat it; their
    // nested trees are not searched.
    if (!has_nested) break;
  }
  return nullptr;
}

}  // namespace

struct slave_ems_state {
  // ---- shared with the getters, under mu ----
  std::mutex mu;
  // A std::set does not move its elements, so a pointer to a text stays good while others are
  // added. The same text read again after a reconnection reuses its entry, so the set grows only
  // with new versions.
  std::set<std::string, std::less<>> texts;  // every text version, interned
  const std::string *node_sort = nullptr;
  const std::string *dev_info = nullptr;
  const std::string *dev_tree = nullptr;
  const std::string *dev_group_info = nullptr;
  // Compared by content: a reconnection that yields the same tags in the same order gets the same
  // list, and the same address, as before.
  std::set<tag_vec> lists;  // every tag list handed out, interned
  std::shared_ptr<const mirror_set> devs;  // null: none in force
  std::atomic<unsigned> cfg_reads{0};  // the texts read so far (one per connection)
  // For tests: the replies taken in place of the slave's (the thread's own).
  std::unique_ptr<std::map<std::string, std::string, std::less<>>> canned_for_test;

  // ---- the connection: the thread's, lent under client_mu ----
  std::mutex client_mu;
  // Read and replaced under client_mu; null between connections.
  UA_Client *client = nullptr;

  // ---- the thread's own ----
  std::map<std::string, device_t *, std::less<>> records;  // every mirror device made, by number
  // Keeps a tag from being appended a second time to the lists of a reused device record when the
  // slave reconnects.
  std::unordered_map<device_t *, std::unordered_set<tag_t *>> listed;  // what a record's own lists hold
  // Open while the configured address is refused, so the reason is logged once and not at each
  // retry.
  vb::Episode refused;

  std::stop_source stop;
  std::thread thread;

  // The caller must hold mu, since this inserts into texts. A null text gives a null pointer,
  // which the getters pass on as "none".
  const std::string *intern(const char *text) {
    if (text == nullptr) return nullptr;
    return &*texts.emplace(text).first;
  }
  // Takes a pointer to member so that one locked setter serves the four text fields.
  void set_text(const std::string *slave_ems_state::*field, const char *text) {
    std::lock_guard lk(mu);
    this->*field = intern(text);
  }
  // The characters may be used after the lock is gone, because an interned text is not erased
  // while the record lives.
  const char *get_text(const std::string *slave_ems_state::*field) {
    std::lock_guard lk(mu);
    const std::string *s = this->*field;
    return s != nullptr ? s->c_str() : nullptr;
  }
  // The shared pointer keeps this set alive for its holder even when publish puts another in its
  // place.
  std::shared_ptr<const mirror_set> snapshot() {
    std::lock_guard lk(mu);
    return devs;
  }
  // A copy of the node_sort text in force ("" for none).
  std::string node_sort_copy(bool &present) {
    std::lock_guard lk(mu);
    present = node_sort != nullptr;
    return present ? *node_sort : std::string();
  }
};

slave_ems_s::slave_ems_s() : st(std::make_unique<slave_ems_state>()) {}
slave_ems_s::~slave_ems_s() = default;

namespace {

// Calls f(client) under the connection lock; def when there is none.
template <class F, class R>
R with_client(slave_ems_s *slave, F f, R def) {
  // The lock is held for the whole of f, so another thread's call waits for a running client
  // iteration to end. std::mutex is not recursive: code run inside f, the notification handlers
  // included, must not come back here.
  std::lock_guard lk(slave->st->client_mu);
  if (slave->st->client == nullptr) return def;
  return f(slave->st->client);
}

char *read_cfg(slave_ems_s *slave, const char *par) {
  // Once a test has set an answer, a name without one counts as no reply and the connection is not
  // asked. Either way the caller frees the result.
  if (const auto *canned = slave->st->canned_for_test.get()) {
    const auto it = canned->find(par);
    return it != canned->end() ? strdup(it->second.c_str()) : nullptr;
  }
  return with_client(
      slave, [par](UA_Client *c) { return ua_client_call_read_cfg_by_hd(c, const_cast<char *>(par)); },
      static_cast<char *>(nullptr));
}

// A reply that says nothing is none.
const char *reply_text(const char *reply) { return reply != nullptr && reply[0] != '\0' ? reply : nullptr; }

// hold is filled for the caller, which must keep it as long as it uses the entry; without it a new
// publish could free the set under the pointer.
const mirror_entry *entry_of(slave_ems_s *slave, const char *dev_no, std::shared_ptr<const mirror_set> &hold) {
  if (slave == nullptr || dev_no == nullptr) return nullptr;
  hold = slave->st->snapshot();
  return hold ? hold->find(dev_no) : nullptr;
}

tag_t **tags_of(slave_ems_s *slave, const char *dev_no, int *num, bool rw) {
  // Zeroed first, so an unknown device or a null argument leaves a count of 0 beside the nullptr.
  if (num != nullptr) *num = 0;
  std::shared_ptr<const mirror_set> hold;
  const mirror_entry *e = entry_of(slave, dev_no, hold);
  if (e == nullptr) return nullptr;
  const tag_vec *v = rw ? e->rw : e->ro;
  // A device without tags also gives 0, and the returned pointer may then not be read.
  if (num != nullptr) *num = static_cast<int>(v->size());
  // The interned list lives as long as the record, whatever the snapshot.
  return const_cast<tag_t **>(v->data());
}

// The "lc_set_cabname" content: {"name": <member name>}, the name cut at a
// UTF-8 boundary until the whole text fits in kCabnameMax bytes. Built with
// cJSON, so a quote or a backslash in a name is escaped, not pasted in.
std::string cabname_content(const char *member_name) {
  // The length is measured on the finished JSON, because escaping makes it longer than the name.
  // The frame {"name":""} takes 11 bytes, so a plain ASCII name of 120 characters gives 131 bytes
  // and is cut to 116.
  std::string name = member_name != nullptr ? member_name : "";
  for (;;) {
    vb::JsonPtr obj(cJSON_CreateObject());
    // An empty result means that cJSON had no memory, not that the name was empty: an empty name
    // still gives the frame.
    if (!obj || cJSON_AddStringToObject(obj.get(), "name", name.c_str()) == nullptr) return std::string();
    vb::JsonText text(cJSON_PrintUnformatted(obj.get()));
    if (!text) return std::string();
    const std::size_t len = std::strlen(text.get());
    // The test for an empty name ends the loop even if the frame alone did not fit.
    if (len <= kCabnameMax || name.empty()) return std::string(text.get(), len);
    // One character less: back over its continuation bytes.
    std::size_t cut = name.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    // A character of three bytes goes as a whole; dropping only its last byte would leave invalid
    // UTF-8 in the request.
    name.resize(cut);
  }
}

// What a mirror device is made of before its record is chosen.
struct dev_plan {
  // Room for 31 bytes and the terminator. Device numbers are compared after this cut.
  char no[32] = {};
  char disp[32] = {};
  const char *type = nullptr;     // class, kept text; null: none
  const char *subtype = nullptr;  // kept text; null: none
  int src = 0;
};

// A record of the tag database for the plan: the record of that number when
// it has the same class, sub-type and display name (its online state back
// to 0 until the slave says otherwise), else a new one. A record in force
// is never written but for its atomics, so a reader holding one from an
// earlier connection keeps reading it as it was.
device_t *record_for(slave_ems_state &st, const dev_plan &p) {
  // Two null pointers count as equal, a null and a text as different, so a device that gains or
  // loses its sub-type gets a new record.
  auto same = [](const char *a, const char *b) { return a == b || (a && b && std::strcmp(a, b) == 0); };
  auto it = st.records.find(std::string_view(p.no));
  if (it != st.records.end()) {
    device_t *d = it->second;
    if (same(d->dev_type, p.type) && same(d->dev_child_type, p.subtype) && std::strcmp(d->disp_name, p.disp) == 0) {
      d->online = 0;
      return d;
    }
  }
  device_t *d = vb::tagdb::new_device();
  // Copies as many bytes as the record's array has, so the arrays of dev_plan must be at least as
  // large as those of device_t.
  std::memcpy(d->no, p.no, sizeof d->no);
  std::memcpy(d->disp_name, p.disp, sizeof d->disp_name);
  d->dev_type = p.type;
  d->dev_child_type = p.subtype;
  d->online = 0;
  // Replaces the map entry only; the earlier record is not freed, since a reader may still hold
  // it.
  st.records[p.no] = d;
  return d;
}

// The swap is the only step under mu; the set must be complete before it, because readers use it
// unlocked.
void publish(slave_ems_state &st, std::shared_ptr<const mirror_set> set) {
  std::lock_guard lk(st.mu);
  st.devs = std::move(set);
}

// One batch of subscription items: nodes and their handlers.
struct item_batch {
  // The three vectors run in parallel: place k in each belongs to the same item.
  std::vector<vb::NodeId> nodes;
  std::vector<ua::Client::DataChangeHandler> handlers;
  std::vector<std::string> names;
};

// The batch in one request, its results logged, then traffic_ms of traffic.
void send_batch(slave_ems_s *slave, UA_Client *client, uint32_t sub, item_batch &b, uint32_t traffic_ms) {
  if (b.nodes.empty()) return;
  std::vector<ua::StatusCode> results;
  std::vector<uint32_t> ids;
  const ua::StatusCode s =
      client->monitor_data_changes(sub, b.nodes, std::move(b.handlers), results, ids, ua::Client::ItemSettings{});
  for (std::size_t k = 0; k < b.nodes.size(); ++k) {
    // An item takes its own result only if the request as a whole was Good and returned one for
    // it; otherwise it takes the status of the request.
    const ua::StatusCode r = s == ua::status::Good && k < results.size() ? results[k] : s;
    if (!r.is_bad())
      EMS_LOG(LOG_NOTICE, "[%s] Monitoring %s DataChange succeeded", slave->url, b.names[k].c_str());
    else
      EMS_LOG(LOG_ERR, "[%s] Monitoring %s DataChange error", slave->url, b.names[k].c_str());
  }
  // The handlers have been moved out and the names used, so the batch starts empty for the next
  // items.
  b = item_batch{};
  client->run_iterate(traffic_ms);
}

void add_item(slave_ems_s *slave, UA_Client *client, uint32_t sub, item_batch &b, std::string node,
              ua::Client::DataChangeHandler h) {
  // The node id is built before node is moved into names; the other order would build it from a
  // moved-from string.
  b.nodes.push_back(vb::NodeId::string(1, node));
  b.handlers.push_back(std::move(h));
  b.names.push_back(std::move(node));
  // Only a full batch goes out here. What remains at the end stays in b, and the caller has to
  // send it.
  if (b.nodes.size() >= vb::group::kSlaveItemsPerRequest) send_batch(slave, client, sub, b, kBatchTrafficMs);
}

// The slave's own name of a mirror: what follows the first point.
std::string slave_side(const char *mirror) {
  // "LC2.PCS1.SetPower" becomes "PCS1.SetPower". Only the first point counts, and a text without
  // one is taken whole.
  const char *dot = mirror != nullptr ? std::strchr(mirror, '.') : nullptr;
  return dot != nullptr ? std::string(dot + 1) : std::string(mirror != nullptr ? mirror : "");
}

int slave_ems_dev_online_change_sub(slave_ems_s *slave, UA_Client *client, uint32_t sub, item_batch &b,
                                    device_t *dev) {
  // The online state goes to the device record and not to a tag. The handler keeps a bare pointer,
  // which holds because device records are not freed here.
  add_item(slave, client, sub, b, slave_side(dev->no) + ".Online",
           [slave, dev](const ua::DataValue &v) { handler_online_changed(slave, dev, v); });
  return 0;
}

int slave_ems_tag_data_change_sub(slave_ems_s *slave, UA_Client *client, uint32_t sub, item_batch &b,
                                  const tag_vec &tags) {
  // Each handler captures its own tag pointer by value, so a notification needs no lookup by name.
  for (tag_t *tag : tags) {
    // An extension tag found under a mirror key is another part's.
    if (is_dev_tag(tag) != 0) continue;
    add_item(slave, client, sub, b, slave_side(tag->dev_tag_name),
             [slave, tag](const ua::DataValue &v) { handler_data_changed(slave, tag, v); });
  }
  return 0;
}

// Lets the connection run until it fails or a stop is asked.
void run_connection(slave_ems_s *slave, std::stop_token stop) {
  while (!stop.stop_requested()) {
    // With no client the default status is not Good, so a missing connection ends the loop just as
    // a failed one does.
    const ua::StatusCode s =
        with_client(slave, [](UA_Client *c) { return c->run_iterate(kIterateMs); }, ua::StatusCode(ua::status::BadNotConnected));
    if (s != ua::status::Good) return;
  }
}

void UAClient_thread(slave_ems_s *slave) {
  slave_ems_state &st = *slave->st;
  std::stop_token stop = st.stop.get_token();
  // The process's orderly stop ends this thread as its own stop does.
  std::stop_callback on_shutdown(vb::shutdown_token(), [&st] { st.stop.request_stop(); });
  while (!stop.stop_requested()) {
    // While refused is active slave_ems_connect has already logged the reason, so only other
    // failures are logged here.
    if (const int r = slave_ems_connect(slave); r != 0) {
      if (!st.refused.active()) EMS_LOG(LOG_ERR, "slave_ems_connect[%s] failed, ret: %d", slave->url, r);
    } else {
      // Must come before the devices are built: slave_ems_creat_dev and slave_ems_creat_dev_tag
      // work from the texts stored here, not from the slave.
      slave_ems_get_cfg(slave);
      slave_ems_set_cfg(slave);
      bool run = true;
      // Without data subscription the connection is still kept up, for the texts and for
      // slave_ems_set_dev_group_info.
      if (slave->en_data_sub != 0) {
        // Devices first, tags second: the tag step fills in the set that the device step has
        // published. If either fails, the connection is dropped and the next round reads the texts
        // afresh.
        if (const int r = slave_ems_creat_dev(slave); r != 0) {
          EMS_LOG(LOG_ERR, "slave_ems_creat_dev[%s] failed, ret: %d", slave->url, r);
          run = false;
        } else if (const int t = slave_ems_creat_dev_tag(slave); t != 0) {
          EMS_LOG(LOG_ERR, "slave_ems_creat_dev_tag failed, ret: %d", t);
          run = false;
        } else {
          slave_ems_print(slave);
          slave_ems_data_change_sub(slave);
        }
      }
      if (run) run_connection(slave, stop);
      clean_slave_ems(slave);
      EMS_LOG(LOG_WARNING, "slave_ems[%s] restart", slave->url);
    }
    vb::sleep_ms(kRetryPauseMs, stop);
  }
}

}  // namespace

// ---- the record ----

namespace {

// Every record made, for the process: the orderly stop ends their threads
// (slave_ems_stop_all). Never freed, as the records are not.
std::mutex g_records_mu;
// Allocated and not destroyed, so the end of the process cannot take the list away from a thread
// that still uses it.
std::vector<slave_ems_s *> *const g_records = new std::vector<slave_ems_s *>();

}  // namespace

// The record enters g_records before its thread can start, so slave_ems_stop_all reaches each
// record that was started. Returns nullptr when memory runs out.
slave_ems_s *new_slave_ems(const char *url, const char *no, const char *name, int en_data_sub) {
  slave_ems_s *s = nullptr;
  try {
    s = new slave_ems_s();
    std::lock_guard lk(g_records_mu);
    g_records->push_back(s);
  } catch (const std::bad_alloc &) {
    // Reached with s null when the record itself could not be made, or with a record that did not
    // get into the list; delete handles both.
    delete s;
    return nullptr;
  }
  s->en_data_sub = en_data_sub;
  vb::utf8_strlcpy(s->url, url != nullptr ? url : "", sizeof s->url);
  vb::utf8_strlcpy(s->no, no != nullptr ? no : "", sizeof s->no);
  vb::utf8_strlcpy(s->name, name != nullptr ? name : "", sizeof s->name);
  return s;
}

int slave_ems_start(slave_ems_s *slave) {
  // A thread that has ended but was not joined is still joinable, so a second start is refused
  // until a stop has joined it.
  if (slave == nullptr || slave->st->thread.joinable()) return -1;
  try {
    slave->st->thread = std::thread([slave] { UAClient_thread(slave); });
  } catch (const std::system_error &) {
    return -1;
  }
  // Linux limits a thread name to 16 bytes with the terminator, and pthread_setname_np fails on a
  // longer one, so the number is cut first.
  char tname[16];
  vb::utf8_strlcpy(tname, slave->no, sizeof tname);
  pthread_setname_np(slave->st->thread.native_handle(), tname);
  return 0;
}

namespace vb::group {

void slave_ems_stop_for_test(slave_ems_s *slave) {
  if (slave == nullptr) return;
  slave->st->stop.request_stop();
  if (slave->st->thread.joinable()) slave->st->thread.join();
  // A fresh stop for a later start.
  slave->st->stop = std::stop_source();
}

void slave_ems_free_for_test(slave_ems_s *slave) {
  if (slave == nullptr) return;
  // The thread is joined first, so nothing runs on the record any more; then the record leaves the
  // list, so slave_ems_stop_all cannot meet a deleted one.
  slave_ems_stop_for_test(slave);
  clean_slave_ems(slave);
  {
    std::lock_guard lk(g_records_mu);
    std::erase(*g_records, slave);
  }
  delete slave;
}

}  // namespace vb::group

namespace vb::group {

// A null text removes the answer, and the name then reads as no reply. The map has no lock, so it
// must not be changed while the thread runs.
void slave_ems_answer_for_test(slave_ems_s *slave, const char *par, const char *text) {
  if (slave == nullptr || par == nullptr) return;
  auto &canned = slave->st->canned_for_test;
  if (!canned) canned = std::make_unique<std::map<std::string, std::string, std::less<>>>();
  if (text != nullptr)
    (*canned)[par] = text;
  else
    canned->erase(par);
}

}  // namespace vb::group

// Joins from a copy of the list, so g_records_mu is not held while a thread takes its time to end
// and new_slave_ems is not blocked.
void slave_ems_stop_all(void) {
  std::vector<slave_ems_s *> records;
  {
    std::lock_guard lk(g_records_mu);
    records = *g_records;
  }
  for (slave_ems_s *s : records) {
    s->st->stop.request_stop();
    if (s->st->thread.joinable()) s->st->thread.join();
  }
}

// ---- getters ----

const char *slave_ems_get_dev_info(slave_ems_s *slave) {
  // nullptr before the text was read, after an empty reply and between connections. A text once
  // returned stays readable, but a reconnection may have put a newer one in force.
  return slave != nullptr ? slave->st->get_text(&slave_ems_state::dev_info) : nullptr;
}
const char *slave_ems_get_dev_tree(slave_ems_s *slave) {
  return slave != nullptr ? slave->st->get_text(&slave_ems_state::dev_tree) : nullptr;
}
const char *slave_ems_get_dev_group_info(slave_ems_s *slave) {
  return slave != nullptr ? slave->st->get_text(&slave_ems_state::dev_group_info) : nullptr;
}
const char *slave_ems_get_dev_node_sort(slave_ems_s *slave) {
  return slave != nullptr ? slave->st->get_text(&slave_ems_state::node_sort) : nullptr;
}

device_t *slave_ems_get_dev(slave_ems_s *slave, const char *dev_no) {
  std::shared_ptr<const mirror_set> hold;
  const mirror_entry *e = entry_of(slave, dev_no, hold);
  // The device may be used after the snapshot is gone, because records outlive the sets that name
  // them.
  return e != nullptr ? e->dev : nullptr;
}

std::vector<slave_ems_dev_view> slave_ems_get_devs(slave_ems_s *slave) {
  std::vector<slave_ems_dev_view> out;
  if (slave == nullptr) return out;
  const std::shared_ptr<const mirror_set> set = slave->st->snapshot();
  // No set in force gives an empty vector, the same as a slave without devices.
  if (!set) return out;
  out.reserve(set->devs.size());
  // The interned lists live as long as the record, whatever the snapshot.
  for (const mirror_entry &e : set->devs)
    out.push_back({e.dev, e.ro->data(), static_cast<int>(e.ro->size()), e.rw->data(), static_cast<int>(e.rw->size()),
                   e.sys->data(), static_cast<int>(e.sys->size())});
  return out;
}

int slave_ems_get_dev_oline(slave_ems_s *slave, const char *dev_no) {
  std::shared_ptr<const mirror_set> hold;
  const mirror_entry *e = entry_of(slave, dev_no, hold);
  // A number with no mirror in force reads 1, so a 1 does not prove that the device is mirrored.
  return e != nullptr ? e->dev->online.load() : 1;
}

tag_t **slave_ems_get_ro_tags(slave_ems_s *slave, const char *dev_no, int *num) {
  return tags_of(slave, dev_no, num, false);
}
tag_t **slave_ems_get_rw_tags(slave_ems_s *slave, const char *dev_no, int *num) {
  return tags_of(slave, dev_no, num, true);
}

int slave_ems_set_dev_group_info(slave_ems_s *slave, const char *json_str) {
  // Also -1 when there is no connection or the call returns no text. This waits for the client
  // lock, so it must not be called from a notification handler.
  if (slave == nullptr || json_str == nullptr) return -1;
  char *reply = with_client(
      slave,
      [json_str](UA_Client *c) {
        return ua_client_call_write_cfg_by_hd(c, const_cast<char *>("dev_group_info"), json_str,
                                              static_cast<int>(std::strlen(json_str)));
      },
      static_cast<char *>(nullptr));
  const int r = reply != nullptr ? 0 : -1;
  std::free(reply);
  return r;
}

// ---- text helpers ----

cJSON *string_to_json_and_add_prefix(const char *json_str, const char *no, const char *name) {
  // The caller owns the returned tree and ends it with cJSON_Delete.
  cJSON *root = json_str != nullptr ? cJSON_Parse(json_str) : nullptr;
  if (root == nullptr) {
    EMS_LOG(LOG_ERR, "cjSON parse faild");
    return nullptr;
  }
  add_prefix(root, no != nullptr ? no : "", name != nullptr ? name : "");
  return root;
}

// Sets "group" to no in each device object under "dev_class"[]."devs"[]. A class without a text
// "type" or without a "devs" array is passed over. The result is a new malloc'd text for the
// caller to free, or nullptr if the input does not parse or has no "dev_class" array.
char *add_group_to_devices(const char *json_str, const char *no) {
  if (json_str == nullptr) return nullptr;
  vb::JsonPtr root(cJSON_Parse(json_str));
  const cJSON *classes = root ? cJSON_GetObjectItemCaseSensitive(root.get(), "dev_class") : nullptr;
  if (!cJSON_IsArray(classes)) return nullptr;
  const cJSON *cls = nullptr;
  cJSON_ArrayForEach(cls, classes) {
    const cJSON *devs = cJSON_GetObjectItemCaseSensitive(cls, "devs");
    if (text_of(cls, "type") == nullptr || !cJSON_IsArray(devs)) continue;
    cJSON *dev = nullptr;
    cJSON_ArrayForEach(dev, devs) {
      if (!cJSON_IsObject(dev)) continue;
      // Adding a key to a cJSON object does not replace one of the same name, so the old one goes
      // first; otherwise the device would carry two groups.
      cJSON_DeleteItemFromObjectCaseSensitive(dev, "group");
      cJSON_AddStringToObject(dev, "group", no != nullptr ? no : "");
    }
  }
  vb::JsonText text(cJSON_Print(root.get()));
  return text ? vb::malloc_text(text.get()) : nullptr;
}

char *remove_slave_ems_no(const char *input) {
  if (input == nullptr) return nullptr;
  // Cuts at the first point only: "LC2.PCS1" gives "PCS1", "LC2.A.B" gives "A.B". The caller frees
  // the result.
  const char *dot = std::strchr(input, '.');
  return vb::malloc_text(dot != nullptr ? dot + 1 : input);
}

char *remove_substring(const char *no, const char *tag_name) {
  if (no == nullptr || tag_name == nullptr) return nullptr;
  std::string s = no;
  if (tag_name[0] != '\0') {
    // The point belongs to what is removed: "LC2.PCS1" without "LC2" gives "PCS1". The first match
    // goes wherever it stands in the text, and no match returns a plain copy.
    const std::string needle = std::string(tag_name) + ".";
    if (const std::size_t at = s.find(needle); at != std::string::npos) s.erase(at, needle.size());
  }
  return vb::malloc_text(s);
}

void print_cjson(cJSON *json, int formatted) {
  if (json == nullptr) {
    std::fprintf(stderr, "Error: NULL cJSON pointer\n");
    return;
  }
  vb::JsonText text(formatted != 0 ? cJSON_Print(json) : cJSON_PrintUnformatted(json));
  if (!text) {
    std::fprintf(stderr, "Error: Failed to generate JSON string\n");
    return;
  }
  std::printf("%s\n", text.get());
}

int free_char_p_array(char **p, int len) {
  if (p == nullptr) return 0;
  // Null entries are fine for free; len must not exceed the number of entries in the array.
  for (int i = 0; i < len; ++i) std::free(p[i]);
  std::free(p);
  return 0;
}

// ---- the thread's steps ----

int slave_ems_connect(slave_ems_s *slave) {
  if (slave == nullptr) return -1;
  slave_ems_state &st = *slave->st;
  const uint16_t port = vb::group::member_port(eLC_TYPE_EMS);
  const char *why = nullptr;
  // Both refusals come before any network traffic. Connecting to its own server would make the
  // controller mirror its own devices under the member's number.
  if (!vb::group::member_has_address(slave->url))
    why = "the member has no address";
  else if (vb::group::own_server(slave->url, port))
    why = "it is this controller's own server";
  if (why != nullptr) {
    if (st.refused.begin())
      EMS_LOG(LOG_ERR, "slave_ems[%s]: no connection to %s:%u, %s", slave->no, slave->url, port, why);
    return -1;
  }
  st.refused.end();
  const std::string url = vb::group::member_url(slave->url, eLC_TYPE_EMS);
  std::string password = vb::settings::ua_peer_password();
  UA_Client *c = ua_connect_opcua_ps(url.c_str(), "host", password.c_str());
  std::fill(password.begin(), password.end(), '\0');
  if (c == nullptr) return -1;
  // Taken only after the login, so a slow connect does not hold up threads that want the lock.
  std::lock_guard lk(st.client_mu);
  ua_client_delete(st.client);
  st.client = c;
  return 0;
}

void slave_ems_get_cfg(slave_ems_s *slave) {
  if (slave == nullptr) return;
  slave_ems_state &st = *slave->st;
  // "dev_info" is missing on purpose: slave_ems_creat_dev reads it, because it is stored with the
  // member's group added.
  const struct {
    const char *par;
    const std::string *slave_ems_state::*field;
  } reads[] = {{"dev_tree", &slave_ems_state::dev_tree},
               {"dev_group_info", &slave_ems_state::dev_group_info},
               {"node_sort", &slave_ems_state::node_sort}};
  for (const auto &r : reads) {
    char *reply = read_cfg(slave, r.par);
    // An empty or failed reply clears the field, so no text of an earlier connection stays in
    // force.
    st.set_text(r.field, reply_text(reply));
    std::free(reply);
  }
  // Raised after the three texts are stored, so whoever sees the number grow knows that this read
  // is complete.
  st.cfg_reads.fetch_add(1);
}

unsigned slave_ems_get_cfg_reads(slave_ems_s *slave) { return slave != nullptr ? slave->st->cfg_reads.load() : 0; }

int slave_ems_set_lc_cabname(slave_ems_s *slave) {
  if (slave == nullptr) return -1;
  // Looked up by number at each connection, so a member renamed in the list sends its new name at
  // the next one. A member no longer in the list sends nothing.
  const auto member = vb::lc_list_snapshot().find([slave](const lc_it &m) { return std::strcmp(m.no, slave->no) == 0; });
  if (!member) return -1;
  const std::string content = cabname_content(member->name);
  EMS_LOG(LOG_NOTICE, "lc no[%s] set cabname:[%s]", slave->no, content.c_str());
  char *reply = with_client(
      slave,
      [&content](UA_Client *c) {
        return ua_client_call_write_cfg_by_hd(c, const_cast<char *>("lc_set_cabname"), content.c_str(),
                                              static_cast<int>(content.size()));
      },
      static_cast<char *>(nullptr));
  const int r = reply != nullptr ? 0 : -1;
  std::free(reply);
  return r;
}

int slave_ems_set_cfg(slave_ems_s *slave) { return slave_ems_set_lc_cabname(slave); }

int slave_ems_creat_dev(slave_ems_s *slave) {
  if (slave == nullptr) return -2;
  slave_ems_state &st = *slave->st;
  bool present = false;
  const std::string text = st.node_sort_copy(present);
  vb::JsonPtr sort(present ? cJSON_Parse(text.c_str()) : nullptr);
  // -2 covers a missing text, invalid JSON and JSON that is not an array; running out of memory
  // gives -4.
  if (!sort || !cJSON_IsArray(sort.get())) return -2;

  std::vector<dev_plan> plans;
  std::set<std::string, std::less<>> taken;
  try {
    int i = -1;
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, sort.get()) {
      // Counted before the skips below, because slave_ems_creat_dev_tag uses it as an index into
      // the full array.
      ++i;
      const char *dev_no = text_of(e, "DEV_NO");
      if (dev_no != nullptr && std::strcmp(dev_no, "EMS") == 0) continue;  // reached as a member device
      dev_plan p;
      p.src = i;
      const char *type = text_of(e, "TYPE");
      // Copied out because the JSON tree ends with this call, while the device record keeps the
      // pointer.
      p.type = type != nullptr ? vb::tagdb::keep_text(type) : nullptr;
      // For member "LC2" and slave device "PCS1" this is "LC2.PCS1".
      const std::string no = std::string(slave->no) + "." + (dev_no != nullptr ? dev_no : "");
      const char *disp = text_of(e, "DISP");
      const std::string dn = std::string(slave->name) + "." + (disp != nullptr ? disp : "");
      vb::utf8_strlcpy(p.no, no.c_str(), sizeof p.no);
      vb::utf8_strlcpy(p.disp, dn.c_str(), sizeof p.disp);
      // Two slave devices whose numbers agree in their first 31 characters
      // would share one mirror: the second is left out, the rest mirrored.
      if (!taken.insert(p.no).second) {
        EMS_LOG(LOG_ERR, "[%s] hash_intptr_addptr failed, key: %s (the number is taken, %s not mirrored)", slave->url,
                p.no, no.c_str());
        continue;
      }
      plans.push_back(p);
    }
  } catch (const std::bad_alloc &) {
    return -4;
  }

  // The device configuration, with the member's group.
  {
    // Read without holding mu: the call goes over the network, and the getters would wait for it.
    char *reply = read_cfg(slave, "dev_info");
    char *grouped = reply_text(reply) != nullptr ? add_group_to_devices(reply, slave->no) : nullptr;
    // A reply that is empty or cannot be parsed leaves grouped null, which clears the text.
    st.set_text(&slave_ems_state::dev_info, grouped);
    std::free(grouped);
    std::free(reply);
  }

  // Sub-types from the slave's device tree.
  {
    bool tree_present = false;
    std::string tree_text;
    {
      // Only the copy is made under the lock; parsing a large tree would keep the getters waiting.
      std::lock_guard lk(st.mu);
      tree_present = st.dev_tree != nullptr;
      if (tree_present) tree_text = *st.dev_tree;
    }
    vb::JsonPtr tree(tree_present ? cJSON_Parse(tree_text.c_str()) : nullptr);
    const cJSON *top = tree ? cJSON_GetObjectItemCaseSensitive(tree.get(), "dev_tree") : nullptr;
    if (cJSON_IsArray(top)) {
      for (dev_plan &p : plans) {
        // The plan's number carries the member's prefix and the slave's tree does not, so the
        // comparison starts after the first point.
        const char *own = std::strchr(p.no, '.');
        own = own != nullptr ? own + 1 : p.no;
        // The slave's own device number first: by containment alone "PCS1"
        // would hand its sub-type to "LC2.PCS10" when it comes first.
        const cJSON *m = search_tree(top, [own](const char *n) { return n != nullptr && std::strcmp(n, own) == 0; });
        // Second try: a tree entry whose number is contained in the mirror's, such as "PCS" for
        // "LC2.PCS1".
        if (m == nullptr)
          m = search_tree(top, [&p](const char *n) { return n != nullptr && std::strstr(p.no, n) != nullptr; });
        if (m == nullptr) {
          // The device is still mirrored, only without a sub-type.
          EMS_LOG(LOG_NOTICE, "Not found: %s (%s)", p.no, p.type != nullptr ? p.type : "");
          continue;
        }
        const char *sub = text_of(m, "subtype");
        if (sub == nullptr) {
          EMS_LOG(LOG_NOTICE, "Matched %s but no subtype found", p.no);
          continue;
        }
        p.subtype = vb::tagdb::keep_text(sub);
      }
    }
  }

  auto set = std::make_shared<mirror_set>();
  try {
    set->devs.reserve(plans.size());
    for (const dev_plan &p : plans) {
      mirror_entry e;
      e.dev = record_for(st, p);
      // Each connection starts with empty lists until slave_ems_creat_dev_tag replaces them.
      e.ro = e.rw = e.sys = &kNoTags;
      e.src = p.src;
      // The key views the record's number, not that of the plan, which is gone after this call.
      set->index.emplace(std::string_view(e.dev->no), set->devs.size());
      set->devs.push_back(e);
    }
  } catch (const std::bad_alloc &) {
    return -4;
  }
  // From here readers find the devices, at first with no tags.
  publish(st, std::move(set));
  return 0;
}

int slave_ems_creat_dev_tag(slave_ems_s *slave) {
  if (slave == nullptr) return -1;
  slave_ems_state &st = *slave->st;
  bool present = false;
  const std::string text = st.node_sort_copy(present);
  if (!present) return -1;
  vb::JsonPtr sort(cJSON_Parse(text.c_str()));
  if (!sort || !cJSON_IsArray(sort.get())) return -2;
  const std::shared_ptr<const mirror_set> cur = st.snapshot();
  if (!cur) return 0;
  vantor_bridge_t *root = get_vantor_bridge_var();
  // A published set must not be changed, so the lists go into a copy that replaces it at the end.
  auto next = std::make_shared<mirror_set>(*cur);

  for (mirror_entry &e : next->devs) {
    device_t *dev = e.dev;
    // The element the device was made from; both steps parse the same "node_sort" text, so the
    // index fits.
    const cJSON *src = cJSON_GetArrayItem(sort.get(), e.src);
    tag_vec ro, rw, sys;
    std::unordered_set<tag_t *> &listed = st.listed[dev];
    // One point: its mirror tag, found or made, appended to out.
    auto take = [&](const cJSON *pt, tag_vec &out, vb::tagdb::tag_list kind) {
      const char *nm = text_of(pt, "NAME");
      if (nm == nullptr) return;
      std::string name = nm;
      // Cut before the lookup, so a long name finds on the next connection the tag that was stored
      // under its shortened form.
      vb::utf8_cut(name, kTagNameMax);
      tag_t *tag = find_tag_by_dev_and_node(root, dev->no, name.c_str());
      if (tag != nullptr) {
        // The tag of a device record this number had before.
        if (tag->dev_ptr != dev) tag->dev_ptr = dev;
      } else {
        // Made with no list, because the switch below appends the tag to the device's own list;
        // naming one here could enter it twice.
        tag = vb::tagdb::add_tag(dev, name.c_str(), static_cast<int>(number_of(pt, "TYPE")), vb::tagdb::tag_list::none);
        if (tag == nullptr) {
          EMS_LOG(LOG_ERR, "hash_intptr_addptr failed, key: %s.%s", dev->no, name.c_str());
          return;
        }
        if (const char *d = text_of(pt, "DISP")) tag->disp_name = vb::tagdb::keep_text(d);
        if (const char *d = text_of(pt, "DESC")) tag->desc = vb::tagdb::keep_text(d);
        // These fields are set only when the tag is made. A tag found again keeps its old scale
        // and property even if the slave now reports others.
        tag->scale = number_of(pt, "SCALE");
        tag->property = static_cast<int>(number_of(pt, "PROPERTY"));
        tag->point_type = tag->property;
        tag->history_type = HISTORY_TYPE_OFF;
        tag->active = 0;
      }
      out.push_back(tag);
      // The device record's own lists hold every tag it ever had.
      if (listed.insert(tag).second) {
        switch (kind) {
          case vb::tagdb::tag_list::rw: dev->rw_tags.push_back(tag); break;
          case vb::tagdb::tag_list::ro: dev->ro_tags.push_back(tag); break;
          case vb::tagdb::tag_list::sys: dev->sys_info_tags.push_back(tag); break;
          case vb::tagdb::tag_list::none: break;
        }
      }
    };
    auto points = [&](const char *key, tag_vec &out, std::size_t max, vb::tagdb::tag_list kind, bool online_only) {
      const cJSON *arr = cJSON_GetObjectItemCaseSensitive(src, key);
      const cJSON *pt = nullptr;
      cJSON_ArrayForEach(pt, arr) {
        // The limit counts what is already in out. "ALARM" and "DATA" share ro, so alarms come
        // first and data points get the places left. A missing key gives no pass at all.
        if (out.size() >= max) break;
        if (online_only) {
          const char *nm = text_of(pt, "NAME");
          if (nm == nullptr || std::strstr(nm, "Online") == nullptr) continue;
        }
        take(pt, out, kind);
      }
    };
    points("SETTING", rw, TAGDB_MAX_TAGS, vb::tagdb::tag_list::rw, false);
    points("ALARM", ro, TAGDB_MAX_TAGS, vb::tagdb::tag_list::ro, false);
    points("DATA", ro, TAGDB_MAX_TAGS, vb::tagdb::tag_list::ro, false);
    points("STATUS", sys, TAGDB_MAX_SYS_TAGS, vb::tagdb::tag_list::sys, true);
    std::lock_guard lk(st.mu);
    // Interned under mu, because the set of lists is shared state. An equal list already present
    // is kept and its address used, so readers see the same pointer after a reconnection.
    e.ro = &*st.lists.insert(std::move(ro)).first;
    e.rw = &*st.lists.insert(std::move(rw)).first;
    e.sys = &*st.lists.insert(std::move(sys)).first;
  }
  publish(st, std::move(next));
  return 0;
}

void slave_ems_print(slave_ems_s *slave) {
  if (slave == nullptr) return;
  const std::shared_ptr<const mirror_set> set = slave->st->snapshot();
  const std::size_t n = set ? set->devs.size() : 0;
  EMS_LOG(LOG_NOTICE, "url:%s", slave->url);
  EMS_LOG(LOG_NOTICE, "slave_ems[%s] dev_sum:%d", slave->url, static_cast<int>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const mirror_entry &e = set->devs[i];
    EMS_LOG(LOG_NOTICE, "slave_ems[%s]; dev[%d]:%s", slave->url, static_cast<int>(i), e.dev->no);
    for (std::size_t k = 0; k < e.ro->size(); ++k)
      EMS_LOG(LOG_NOTICE, "slave_ems[%s]; dev[%d]:%s; ro_data[%d]:%s", slave->url, static_cast<int>(i), e.dev->no,
              static_cast<int>(k), (*e.ro)[k]->dev_tag_name);
    for (std::size_t k = 0; k < e.rw->size(); ++k)
      EMS_LOG(LOG_NOTICE, "slave_ems[%s]; dev[%d]:%s; rw_data[%d]:%s", slave->url, static_cast<int>(i), e.dev->no,
              static_cast<int>(k), (*e.rw)[k]->dev_tag_name);
  }
}

int slave_ems_data_change_sub(slave_ems_s *slave) {
  if (slave == nullptr) return -1;
  // Held until the end of the call, so the entries stay valid during the loop whatever is
  // published meanwhile.
  const std::shared_ptr<const mirror_set> set = slave->st->snapshot();
  return with_client(
      slave,
      [&](UA_Client *client) {
        uint32_t sub = 0;
        ua::Client::SubscriptionSettings s;
        // At 1000 ms an idle subscription asks for a keep-alive after 30 intervals, 30 s, and a
        // lifetime of 300 intervals, 300 s. OPC UA wants the lifetime to be at least three times
        // the keep-alive count, which is 90 here.
        s.publishing_interval_ms = 1000;
        s.lifetime_count = 300;
        s.max_keep_alive_count = 30;
        if (client->create_subscription(sub, s) != ua::status::Good) {
          EMS_LOG(LOG_ERR, "Create %s subscription error", slave->url);
          return -1;
        }
        EMS_LOG(LOG_NOTICE, "Create %s subscription succeeded", slave->url);
        item_batch b;
        if (set) {
          for (const mirror_entry &e : set->devs) {
            slave_ems_dev_online_change_sub(slave, client, sub, b, e.dev);
            // The sys list is not subscribed as tags: the online state comes through the item
            // above and lands in dev->online.
            slave_ems_tag_data_change_sub(slave, client, sub, b, *e.ro);
            slave_ems_tag_data_change_sub(slave, client, sub, b, *e.rw);
          }
        }
        // The rest, then a longer spell of traffic.
        if (!b.nodes.empty()) {
          send_batch(slave, client, sub, b, kLastTrafficMs);
          return 0;
        }
        // Reached when the last item just filled a batch or there was nothing to subscribe; the
        // traffic still gets its longer spell.
        client->run_iterate(kLastTrafficMs);
        return 0;
      },
      -1);
}

void clean_slave_ems(slave_ems_s *slave) {
  if (slave == nullptr) return;
  slave_ems_state &st = *slave->st;
  UA_Client *c = nullptr;
  {
    // The pointer is taken out under the lock and deleted after it. A call in progress holds the
    // lock and so ends first, and later ones find no client, while a slow disconnect blocks
    // nobody.
    std::lock_guard lk(st.client_mu);
    c = st.client;
    st.client = nullptr;
  }
  ua_client_delete(c);
  std::lock_guard lk(st.mu);
  // The records, the texts and the lists stay alive (readers may hold
  // them); only what is in force goes.
  st.devs.reset();
  // The getters return nullptr from here until the next connection has read the texts.
  st.node_sort = st.dev_info = st.dev_tree = st.dev_group_info = nullptr;
}

// ---- notifications (inside the thread's client iterations) ----

void handler_data_changed(slave_ems_s *slave, tag_t *tag, const ua::DataValue &value) {
  // Runs inside run_iterate and so under client_mu; calling slave_ems_set_dev_group_info from here
  // would deadlock.
  if (tag == nullptr) return;
  const char *url = slave != nullptr ? slave->url : "";
  const ua::Variant *v = value.value ? &*value.value : nullptr;
  // Both stay null for a missing value or an array, which leads to the error branch with the
  // caches untouched.
  const auto *i = v != nullptr && !v->is_array() ? v->values<int32_t>() : nullptr;
  const auto *d = v != nullptr && !v->is_array() ? v->values<double>() : nullptr;
  // The tag keeps the type it was made with (data_type is read unlocked by
  // every reader of the tag); the value is stored in that type, as one
  // atomic store of the cache.
  const bool dbl = tag->data_type == TYPE_TAG_FLOAT;
  if (i != nullptr && i->size() == 1) {
    const int32_t x = i->front();
    // The old value is saved before the new one is stored; the other order would make both caches
    // equal and hide the change.
    tag->last_read_cache.set(tag->read_cache.get());
    if (dbl)
      tag->read_cache.set_float(static_cast<double>(x));
    else
      tag->read_cache.set_int(x);
    EMS_LOG(LOG_NOTICE, "[%s]%s changed, value:%ld", url, tag->dev_tag_name, static_cast<long>(x));
  } else if (d != nullptr && d->size() == 1) {
    const double x = d->front();
    tag->last_read_cache.set(tag->read_cache.get());
    if (dbl)
      tag->read_cache.set_float(x);
    else
      tag->read_cache.set_int(change_float_to_int(x));
    EMS_LOG(LOG_NOTICE, "[%s]%s changed, value:%f", url, tag->dev_tag_name, x);
  } else {
    EMS_LOG(LOG_ERR, "[%s] data type error", url);
  }
}

void handler_online_changed(slave_ems_s *slave, device_t *dev, const ua::DataValue &value) {
  if (dev == nullptr) return;
  const char *url = slave != nullptr ? slave->url : "";
  // Tested before the type, so that a notification without a value is logged as such; in both
  // error cases the last online state stays.
  if (!value.value || value.value->is_null()) {
    EMS_LOG(LOG_ERR, "[%s] Online status change: Invalid data value", url);
    return;
  }
  const auto *i = !value.value->is_array() ? value.value->values<int32_t>() : nullptr;
  if (i == nullptr || i->size() != 1) {
    EMS_LOG(LOG_ERR, "[%s] Online status change: Unexpected data type", url);
    return;
  }
  // An atomic store, since slave_ems_get_dev_oline loads it from other threads without a lock.
  dev->online = i->front();
  EMS_LOG(LOG_NOTICE, "[%s] %s.Online=%d", url, dev->no, static_cast<int>(i->front()));
}
