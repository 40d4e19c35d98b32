#include "uaserver/whitelist.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include "common/json.h"
#include "platform/cmd_client.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/shell.h"
#include "platform/utils.h"
#include "platform/worker.h"
#include "tagdb/short_interface.h"

namespace {

constexpr const char *kAlarmTag = "WhitelistAlarm";
constexpr const char *kWhitelistKey = "ipw";
constexpr int kHostTestTimeoutS = 5;

// ---- files ----------------------------------------------------------------------

// The file as strict JSON (no comments); an object is required where the
// caller changes members. 0 and *out set; otherwise -1 unreadable or -2 not
// JSON, with the caller's text for it logged.
int load_json(const char *path, bool want_object, const std::string &unreadable, const std::string &not_json,
              vb::JsonPtr *out) {
  std::unique_ptr<char, decltype(&std::free)> text(path ? read_file_data(path) : nullptr, std::free);
  if (!text) {
    EMS_LOG(LOG_ERR, "%s", unreadable.c_str());
    return -1;
  }
  vb::JsonPtr root(cJSON_Parse(text.get()));
  if (!root || (want_object && !cJSON_IsObject(root.get()))) {
    EMS_LOG(LOG_ERR, "%s", not_json.c_str());
    return -2;
  }
  *out = std::move(root);
  return 0;
}

// Replaces the file with the formatted tree: 0, or -3 (logged).
int write_json(const char *path, const cJSON *root) {
  vb::JsonText text(cJSON_Print(root));
  if (!text || vb::atomic_write_file(path, text.get(), std::strlen(text.get())) != 0) {
    EMS_LOG(LOG_ERR, "write %s failed: %s", path, text ? std::strerror(errno) : "out of memory");
    return -3;
  }
  return 0;
}

// Puts value in as root's member key, in the old member's place when there
// is one. Takes value over.
bool set_member(cJSON *root, const char *key, cJSON *value) {
  if (value == nullptr) return false;
  const bool ok = cJSON_GetObjectItemCaseSensitive(root, key) != nullptr
                      ? cJSON_ReplaceItemInObjectCaseSensitive(root, key, value)
                      : cJSON_AddItemToObject(root, key, value);
  if (!ok) cJSON_Delete(value);
  return ok;
}

// ---- the north channels -------------------------------------------------------------

int array_size(const cJSON *a) { return cJSON_IsArray(a) ? cJSON_GetArraySize(a) : 0; }

// A channel's port: a number, or a text holding one; else 0. Cut to 16 bits.
uint16_t channel_port(const cJSON *port) {
  if (cJSON_IsNumber(port)) return static_cast<uint16_t>(port->valueint);
  if (cJSON_IsString(port) && port->valuestring != nullptr)
    return static_cast<uint16_t>(std::strtoll(port->valuestring, nullptr, 10));
  return 0;
}

// Appends the enabled channels of one array.
void collect_hosts(const cJSON *channels, std::vector<domain_info_t> *out) {
  if (!cJSON_IsArray(channels)) return;
  const cJSON *ch = nullptr;
  cJSON_ArrayForEach(ch, channels) {
    const cJSON *enable = cJSON_GetObjectItemCaseSensitive(ch, "enable");
    const char *host = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(ch, "host"));
    if (!cJSON_IsNumber(enable) || enable->valuedouble == 0 || host == nullptr || *host == '\0') continue;
    domain_info_t e{};
    std::snprintf(e.domain, sizeof e.domain, "%s", host);  // at most 127 characters
    e.port = channel_port(cJSON_GetObjectItemCaseSensitive(ch, "port"));
    e.status = 0;
    out->push_back(e);
  }
}

// The list takes the entries; its old array is freed.
bool replace_list(domain_list_t *list, const std::vector<domain_info_t> &entries) {
  domain_info_t *fresh = nullptr;
  if (!entries.empty()) {
    fresh = static_cast<domain_info_t *>(std::calloc(entries.size(), sizeof(domain_info_t)));
    if (fresh == nullptr) return false;
    std::memcpy(fresh, entries.data(), entries.size() * sizeof(domain_info_t));
  }
  std::free(list->list);
  list->list = fresh;
  list->count = static_cast<int>(entries.size());
  return true;
}

// ---- the host test ------------------------------------------------------------------

// Tests the entries in order and stores each one's status; 1 when any
// failed, 0 when none did, -1 when stop came first (statuses of the
// entries not reached are left as they were).
int test_entries(domain_info_t *entries, int count, std::stop_token stop) {
  int flag = 0;
  for (int i = 0; i < count; ++i) {
    if (stop.stop_requested()) return -1;
    domain_info_t &e = entries[i];
    const int status = Nc_Test_Port(e.domain, e.port, kHostTestTimeoutS) == 0 ? 0 : 1;
    if (status != e.status)
      EMS_LOG(status ? LOG_WARNING : LOG_NOTICE, "north host %s:%u %s", e.domain, static_cast<unsigned>(e.port),
              status ? "unreachable" : "reachable again");
    e.status = status;
    flag |= status;
  }
  return flag;
}

// The block's host list as the worker shares it: every replace of the list
// once the worker may run goes through north_host_sync, which counts it.
struct shared_list {
  std::mutex mu;
  uint64_t generation = 0;
};
shared_list &hosts() {
  static shared_list s;
  return s;
}

// The worker's mailbox. The worker is the last member: it is joined before
// the rest goes.
struct tester {
  std::mutex mu;
  std::condition_variable_any cv;
  bool pending = false;  // a request waits for the worker
  bool busy = false;     // pending, or a test runs
  pcs_ctrl_var_t *var = nullptr;
  std::atomic<int> result{-1};
  vb::NamedWorker worker;
};
tester &the_tester() {
  static tester t;
  return t;
}

// One test of the block's list: a copy is tested without the lock; the
// statuses go back and the alarm is set only when the list was not replaced
// meanwhile and no stop came.
void test_block_list(pcs_ctrl_var_t *var, std::stop_token stop) {
  shared_list &s = hosts();
  std::vector<domain_info_t> copy;
  const domain_info_t *base = nullptr;
  uint64_t generation = 0;
  {
    std::lock_guard lk(s.mu);
    const domain_list_t &l = var->domain_list;
    if (l.list != nullptr && l.count > 0) copy.assign(l.list, l.list + l.count);
    base = l.list;
    generation = s.generation;
  }
  const int flag = test_entries(copy.data(), static_cast<int>(copy.size()), stop);
  if (flag < 0) return;
  {
    std::lock_guard lk(s.mu);
    domain_list_t &l = var->domain_list;
    if (s.generation != generation || l.list != base || static_cast<std::size_t>(l.count) != copy.size()) {
      EMS_LOG(LOG_INFO, "north host list replaced during the test: result dropped");
      return;
    }
    for (std::size_t i = 0; i < copy.size(); ++i) l.list[i].status = copy[i].status;
  }
  the_tester().result.store(flag);
  dev_set_dev_tag_int("EMS", kAlarmTag, flag);
}

void tester_body(std::stop_token stop) {
  tester &t = the_tester();
  for (;;) {
    pcs_ctrl_var_t *var = nullptr;
    {
      std::unique_lock lk(t.mu);
      if (!t.cv.wait(lk, stop, [&] { return t.pending; })) return;
      t.pending = false;
      var = t.var;
    }
    test_block_list(var, stop);
    std::lock_guard lk(t.mu);
    t.busy = false;
  }
}

}  // namespace

int sync_north_cfg_domain(domain_list_t *domain_list, const char *north_cfg_path) {
  vb::JsonPtr root;
  if (const int rc = load_json(north_cfg_path, false, "read north config failed", "parse north config failed", &root))
    return rc;
  if (domain_list == nullptr) return 0;
  const cJSON *standard = cJSON_GetObjectItemCaseSensitive(root.get(), "standard");
  const cJSON *custom = cJSON_GetObjectItemCaseSensitive(root.get(), "custom");
  // A file without channels leaves the list as it is.
  if (array_size(standard) + array_size(custom) == 0) return 0;
  std::vector<domain_info_t> entries;
  collect_hosts(standard, &entries);
  collect_hosts(custom, &entries);
  if (!replace_list(domain_list, entries)) {
    EMS_LOG(LOG_ERR, "north host list: out of memory");
    return -3;
  }
  return 0;
}

int update_sys_cfg_domain(const domain_list_t *domain_list, const char *sys_cfg_path) {
  vb::JsonPtr root;
  if (const int rc = load_json(sys_cfg_path, true, "read sys config failed", "parse sys config failed", &root))
    return rc;
  vb::JsonPtr ipw(cJSON_CreateArray());
  if (!ipw) return -3;
  const int count = domain_list != nullptr && domain_list->list != nullptr ? domain_list->count : 0;
  for (int i = 0; i < count; ++i) {
    const char *host = domain_list->list[i].domain;
    bool seen = false;
    const cJSON *h = nullptr;
    cJSON_ArrayForEach(h, ipw.get()) seen = seen || std::strcmp(h->valuestring, host) == 0;
    if (!seen && !cJSON_AddItemToArray(ipw.get(), cJSON_CreateString(host))) return -3;
  }
  if (!set_member(root.get(), kWhitelistKey, ipw.release())) return -3;
  return write_json(sys_cfg_path, root.get());
}

int clean_4g_cfg_ipw(const char *mode4gcfgpath) {
  const std::string path = mode4gcfgpath ? mode4gcfgpath : "";
  vb::JsonPtr root;
  if (const int rc = load_json(mode4gcfgpath, true, "Failed to read 4G config: " + path,
                               "Failed to parse 4G config: " + path, &root))
    return rc;
  cJSON *ipw = cJSON_GetObjectItemCaseSensitive(root.get(), kWhitelistKey);
  if (cJSON_IsArray(ipw)) {
    while (cJSON_GetArraySize(ipw) > 0) cJSON_DeleteItemFromArray(ipw, 0);
  } else if (!set_member(root.get(), kWhitelistKey, cJSON_CreateArray())) {
    return -3;
  }
  return write_json(mode4gcfgpath, root.get());
}

int Nc_Test_Port(const char *host, uint16_t port, int timeout_s) {
  // A host that reads as an option would change what netcat does.
  if (host == nullptr || *host == '\0' || *host == '-') {
    EMS_LOG(LOG_WARNING, "north host \"%s\" refused", host ? host : "");
    return -1;
  }
  const std::string cmd = "nc -z -w " + std::to_string(timeout_s) + " " + vb::shell_quote(host) + " " +
                          std::to_string(port) + " >/dev/null 2>&1";
  return cmd_call(cmd.c_str(), timeout_s, nullptr, 1) == 0 ? 0 : -1;
}

int check_domain_connectivity(const domain_list_t *domain_list) {
  if (domain_list == nullptr) return -1;
  const int count = domain_list->list != nullptr ? domain_list->count : 0;
  const int flag = test_entries(domain_list->list, count, {});
  dev_set_dev_tag_int("EMS", kAlarmTag, flag);
  return flag;
}

namespace vb::uaserver {

int north_host_sync(pcs_ctrl_var_t *var, const char *north_cfg_path) {
  if (var == nullptr) return -1;
  shared_list &s = hosts();
  std::lock_guard lk(s.mu);
  const int rc = sync_north_cfg_domain(&var->domain_list, north_cfg_path);
  // Counted even when the list stayed: a freed array's address may come back.
  if (rc == 0) ++s.generation;
  return rc;
}

std::vector<domain_info_t> north_host_copy(const pcs_ctrl_var_t *var) {
  std::vector<domain_info_t> out;
  if (var == nullptr) return out;
  std::lock_guard lk(hosts().mu);
  const domain_list_t &l = var->domain_list;
  if (l.list != nullptr && l.count > 0) out.assign(l.list, l.list + l.count);
  return out;
}

void north_host_test_request(pcs_ctrl_var_t *var) {
  if (var == nullptr) return;
  tester &t = the_tester();
  {
    std::lock_guard lk(t.mu);
    if (t.busy) {
      EMS_LOG(LOG_DEBUG, "north host test still running: request dropped");
      return;
    }
    t.busy = true;
    t.pending = true;
    t.var = var;
  }
  t.cv.notify_one();
  if (t.worker.running()) return;
  try {
    t.worker.start("north_host_test", tester_body);
  } catch (const std::system_error &e) {
    EMS_LOG(LOG_ERR, "north_host_test start failed: %s", e.what());
    std::lock_guard lk(t.mu);
    t.busy = t.pending = false;
  }
}

int north_host_test_result() { return the_tester().result.load(); }

void north_host_test_stop() {
  tester &t = the_tester();
  t.worker.stop();
  std::lock_guard lk(t.mu);
  t.busy = t.pending = false;
}

void north_host_test_reset_for_test() {
  north_host_test_stop();
  the_tester().result = -1;
}

}  // namespace vb::uaserver
