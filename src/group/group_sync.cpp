/*
 * Keeps the members of a cabinet group in line with this controller: it pushes the language text,
 * the master/slave mode and each slave's device grouping, gathers the slaves' remote-access
 * addresses, and runs the file copies over SSH. The main loop's calls at the end only post a job
 * bit; one worker thread collects the bits and runs the passes in a fixed order, because their
 * calls to members block. What the passes remember is in g_pass, which belongs to the worker and
 * has no lock, while the address table has its own mutex because other threads read it. A member
 * that could not be served stays undone and is tried again when its job is next posted.
 */
#include "group/group_sync.h"

#include <cjson/cJSON.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/json.h"
#include "group/file_sync.h"
#include "group/member_devices.h"
#include "group/peer_client.h"
#include "group/slave_mirror.h"
#include "logs/business_log.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/shutdown.h"
#include "platform/utils.h"
#include "platform/worker.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "settings/ua_accounts.h"
#include "tagdb/dev_tree.h"
#include "tagdb/short_interface.h"

namespace {

constexpr const char *kLocaleFile = "/etc/default/locale";
constexpr const char *kDeviceCfg = "/app/config/device_config.json";
// Written by sync_dev_group_info_file and read back by sync_lc_group_info, which cuts each slave's
// part out of it; kDevGroupCfg is the grouping that goes into it and is only read here.
constexpr const char *kDevGroupInfo = "/app/config/dev_group_info.json";
constexpr const char *kDevGroupCfg = "/app/config/dev_group_cfg.json";
constexpr std::size_t kFrpcRows = 30;

// The texts of read_file_data, of the client calls and of cJSON's printing come from malloc, so
// they must go back through free, not delete.
struct FreeText {
  void operator()(char *p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

// ---- what the passes keep (the worker's alone, but the address table) ----

struct pass_state {
  // One flag per position in the member list, 0 to do and 1 done. The index is the place in the
  // usable_members result, not the member's number, so a pass must build that list the same way
  // each time.
  std::vector<char> lang_done, ms_done, frpc_done;
  bool locale_read = false;
  std::string locale;
  bool group_texts_loaded = false;
  std::map<std::string, std::string> group_texts;  // member number -> its part of the device-group file
  // The slave mirror's read count when the slave took a push: no new push
  // until the mirror has read the slave's texts again.
  std::map<std::string, unsigned> pushed_at_read;
};
pass_state g_pass;

// Set while the worker is being stopped: the passes end at the next member.
std::atomic<bool> g_stopping{false};

// The three vectors are made together, so a filled lang_done stands for all of them. They have the
// fixed size kMaxMembers rather than today's member count, so a list that grows later still finds
// its flags.
void make_flags() {
  if (!g_pass.lang_done.empty()) return;  // made at the first pass
  const std::size_t n = vb::group::kMaxMembers;
  g_pass.lang_done.assign(n, 0);
  g_pass.ms_done.assign(n, 0);
  g_pass.frpc_done.assign(n, 0);
}

// The address table: appended by the worker, read by the OPC UA server.
std::mutex g_frpc_mu;
std::array<slave_lc_frpcaddr_t, kFrpcRows> g_slave_lc_frpcaddr{};
int g_slave_lc_frpcaddr_count = 0;

std::string url_of(const lc_it &m) { return vb::group::member_url(m.ipaddr, m.type); }

// Gives an empty string for a null tree and for a failed print alike; callers take empty as
// failure, since printed JSON is never empty.
std::string print(const cJSON *j) {
  vb::JsonText t(j != nullptr ? cJSON_PrintUnformatted(j) : nullptr);
  return t ? std::string(t.get()) : std::string();
}

// An existing key has to be replaced: cJSON would add a second one of the same name, and a lookup
// would still find the old value first. The value is copied into the tree, so the caller's text
// may go away afterwards.
void set_text(cJSON *obj, const char *key, const char *value) {
  if (cJSON_GetObjectItemCaseSensitive(obj, key) != nullptr)
    cJSON_ReplaceItemInObjectCaseSensitive(obj, key, cJSON_CreateString(value));
  else
    cJSON_AddStringToObject(obj, key, value);
}

// Counts bytes, not characters: a limit of 31 leaves room for the terminator in a 32-byte field.
// Null gives an empty string.
std::string cut(const char *text, std::size_t max) {
  std::string s(text != nullptr ? text : "");
  if (s.size() > max) s.resize(max);
  return s;
}

// A member's own device tree: a virtual controller's from its device file,
// a slave's as its mirror read it.
vb::JsonPtr member_tree(const lc_it &m) {
  // The member number becomes a directory name in the path, so it is checked before it is used.
  // Other member types than these two have no tree here and give nullptr without a log line.
  if (m.type == eLC_TYPE_VLC) {
    if (!member_no_is_safe(m.no)) return nullptr;
    std::string real = vb_path("/app/config/lc_devs/" + std::string(m.no) + "/device_config.json");
    vb::JsonPtr tree(get_dev_tree_from_file(real.data()));
    if (!tree) EMS_LOG(LOG_ERR, "%s sub_tree is null", m.no);
    return tree;
  }
  if (m.type != eLC_TYPE_EMS) return nullptr;
  if (m.slave == nullptr) {
    EMS_LOG(LOG_ERR, "%s slave is null", m.no);
    return nullptr;
  }
  // The text stays the slave record's property; parsing makes a separate tree that the caller may
  // change and free.
  const char *text = vb::group::cfg_seams().slave_ems_get_dev_tree(m.slave);
  if (text == nullptr) {
    EMS_LOG(LOG_ERR, "%s sub_tree is null", m.no);
    return nullptr;
  }
  vb::JsonPtr tree(cJSON_Parse(text));
  if (!cJSON_IsObject(tree.get())) {
    EMS_LOG(LOG_ERR, "%s sub_tree_obj is null", m.no);
    return nullptr;
  }
  return tree;
}

// ---- the worker ----

struct worker_state {
  // mu guards pending, in which each bit is one job waiting to run. The object is made at the
  // first call of worker(), so it is ready whenever the first job is posted.
  std::mutex mu;
  std::condition_variable_any cv;
  unsigned pending = 0;
  vb::NamedWorker worker;  // last: it stops before the rest goes
};

worker_state &worker() {
  static worker_state w;
  return w;
}

// The group file comes before the group info, so that in a common round the second reads what the
// first has just written. The template comes late because a replaced one ends the process: the
// jobs before it have then had their turn.
constexpr unsigned kOrder[] = {vb::group::kSyncLang,         vb::group::kSyncFrpcAddr, vb::group::kSyncMsMode,
                               vb::group::kSyncDevGroupFile, vb::group::kSyncGroupInfo, vb::group::kSyncTemplate,
                               vb::group::kSyncExt};

// Apart from the template's, the results are dropped: the passes log their own failures, and a
// failed one runs again only when its job is posted again.
void run_job(unsigned job) {
  switch (job) {
    case vb::group::kSyncLang:
      vb::group::sync_lc_lang();
      break;
    case vb::group::kSyncFrpcAddr:
      vb::group::sync_slave_frpcaddr();
      break;
    case vb::group::kSyncMsMode:
      vb::group::sync_lc_ms_mode();
      break;
    case vb::group::kSyncDevGroupFile:
      vb::group::sync_dev_group_info_file();
      break;
    case vb::group::kSyncGroupInfo:
      vb::group::sync_lc_group_info();
      break;
    case vb::group::kSyncTemplate:
      // A member's template replaced: the process starts again with it,
      // after the orderly stop has saved what is pending.
      if (vb::group::lc_template_sync_pass() == vb::group::kTemplateReplacedExit) vb::request_exit(25);
      break;
    case vb::group::kSyncExt:
      vb::group::lc_ext_sync_pass();
      break;
    default:
      break;
  }
}

// The bits are taken and cleared under the lock but the jobs run outside it, so a post never waits
// for a member. A bit posted while its job is running stays in pending and gives one more round.
// The wait ends with false when a stop is asked for and nothing is pending; with work pending, the
// check before each job ends the thread.
void worker_body(std::stop_token st) {
  worker_state &w = worker();
  for (;;) {
    unsigned jobs = 0;
    {
      std::unique_lock lk(w.mu);
      if (!w.cv.wait(lk, st, [&] { return w.pending != 0; })) return;
      jobs = w.pending;
      w.pending = 0;
    }
    for (unsigned job : kOrder) {
      // Once the process is told to end nothing more is started: a group
      // file pushed just before (which ends the process) stays as pushed.
      if (st.stop_requested() || vb::shutdown_requested()) return;
      if ((jobs & job) != 0) run_job(job);
    }
  }
}

}  // namespace

namespace vb::group {

// Posts of the same job merge: three posts of kSyncLang before the worker wakes lead to one pass.
// The bit is set before the thread is started, so a new worker finds it at its first look even if
// the notify comes too early. g_stopping is cleared first, or the passes of a restarted worker
// would end before their first member.
void group_sync_post(unsigned jobs) {
  worker_state &w = worker();
  {
    std::lock_guard lk(w.mu);
    w.pending |= jobs;
  }
  if (!w.worker.running()) {
    g_stopping = false;
    w.worker.start("group_sync", worker_body);
  }
  w.cv.notify_one();
}

// The flag goes up before the stop so that a pass in the middle of the member list leaves it after
// the current member. Pending is cleared last, so a later start does not run jobs from before the
// stop.
void group_sync_stop() {
  g_stopping = true;
  worker().worker.stop();
  std::lock_guard lk(worker().mu);
  worker().pending = 0;
}

// ---- language ----

int sync_lc_lang() {
  // This controller's locale text is read once and kept. A failed read leaves locale_read false,
  // so the next pass tries the file again.
  if (!g_pass.locale_read) {
    Text t(read_file_data(vb_path(kLocaleFile).c_str()));
    if (!t) return -1;
    g_pass.locale = t.get();
    g_pass.locale_read = true;
  }
  make_flags();
  const std::vector<lc_it> members = usable_members(vb::lc_list_snapshot(), false);
  for (std::size_t i = 0; i < members.size() && !g_stopping; ++i) {
    const lc_it &m = members[i];
    // Only enabled members of the LC type are asked, and those already found equal are passed over
    // without any connection.
    if (m.type != eLC_TYPE_LC || m.disabled != 0 || g_pass.lang_done[i] != 0) continue;
    const std::string url = url_of(m);
    char lang[] = "lang";
    Text reply(ua_client_call_read_cfg(url.c_str(), lang));
    if (!reply) {
      BUSINESS_LOG(3, MS_ID_0011, m.no, "[主从]%s:读取语言配置失败", m.no);
      continue;
    }
    BUSINESS_LOG(3, MS_ID_0011, m.no, "[主从]%s:读取语言配置成功", m.no);
    // The whole text must match byte for byte, a final newline included. A member that differs is
    // written in this pass, read again in the next one, and only then marked done, which proves
    // the write took effect.
    if (g_pass.locale == reply.get()) {
      BUSINESS_LOG(3, MS_ID_0012, m.no, "[主从]%s:同步语言成功", m.no);
      g_pass.lang_done[i] = 1;
      continue;
    }
    BUSINESS_LOG(3, MS_ID_0012, m.no, "[主从]%s:开始同步语言", m.no);
    // Done only once a later read gives the same text back.
    Text written(ua_client_call_write_cfg(url.c_str(), lang, g_pass.locale.data(),
                                          static_cast<int>(g_pass.locale.size())));
    if (written)
      BUSINESS_LOG(3, MS_ID_0012, m.no, "[主从]%s:同步语言写入成功", m.no);
    else
      BUSINESS_LOG(3, MS_ID_0012, m.no, "[主从]%s:同步语言写入失败", m.no);
  }
  return 0;
}

// ---- master/slave variant ----

int sync_lc_ms_mode() {
  const cabinet_info_tm *cab = get_cabinet_info();
  // Only a master hands out its mode; on a slave the pass ends before it makes a connection.
  if (cab->is_slave != 0) return 0;
  make_flags();
  const int own = cab->ms_mode;
  const std::vector<lc_it> members = usable_members(vb::lc_list_snapshot(), false);
  for (std::size_t i = 0; i < members.size() && !g_stopping; ++i) {
    const lc_it &m = members[i];
    if (m.type != eLC_TYPE_EMS || g_pass.ms_done[i] != 0 || !member_has_address(m.ipaddr)) continue;
    const std::string url = url_of(m);
    UA_Client *client = ua_connect_opcua_ps(url.c_str(), "host", vb::settings::ua_peer_password().c_str());
    // A member that does not answer is skipped without a business line, and its flag stays 0 for
    // the next pass.
    if (client == nullptr) continue;
    char node[] = "ms_mode";
    const int mode = ua_client_read_node_value_int(client, node);
    // A negative value means the read failed. The client is this loop's to delete on every way out
    // of the iteration, here before the continue and otherwise at its end.
    if (mode < 0) {
      ua_client_delete(client);
      BUSINESS_LOG(3, MS_ID_0013, m.no, "[主从]%s:主从模式获取失败", m.no);
      continue;
    }
    BUSINESS_LOG(5, MS_ID_0013, m.no, "[主从]%s:主从模式获取成功", m.no);
    if (mode == own) {
      g_pass.ms_done[i] = 1;
      BUSINESS_LOG(5, MS_ID_0014, m.no, "[主从]%s:主从模式已同步", m.no);
    } else {
      BUSINESS_LOG(5, MS_ID_0014, m.no, "[主从]%s:主从模式开始同步", m.no);
      // Unlike the language, a successful write counts as done at once and is not read back. A
      // refused write leaves the flag at 0, so the next pass connects again.
      if (ua_client_write_node_value_int(client, node, own) == 0) {
        g_pass.ms_done[i] = 1;
        BUSINESS_LOG(5, MS_ID_0014, m.no, "[主从]%s:主从模式同步写入成功", m.no);
      } else {
        BUSINESS_LOG(5, MS_ID_0014, m.no, "[主从]%s:主从模式同步写入失败", m.no);
      }
    }
    ua_client_delete(client);
  }
  return 0;
}

// ---- the device tree and its groups ----

cJSON *get_all_dev_tree_json() {
  // The result is this controller's own tree with one more entry per member in "dev_tree", each
  // holding the member's own "dev_tree" inside it. A missing or unreadable file gives a null tree,
  // which cJSON's lookup answers with null, so it ends at the array check.
  std::string path = vb_path(kDeviceCfg);
  vb::JsonPtr tree(get_dev_tree_from_file(path.data()));
  cJSON *arr = cJSON_GetObjectItemCaseSensitive(tree.get(), "dev_tree");
  if (!cJSON_IsArray(arr)) return nullptr;
  for (const lc_it &m : vb::lc_list_snapshot()) {
    vb::JsonPtr sub = member_tree(m);
    // A member without a readable tree is left out, and the others still go in.
    if (!sub) continue;
    set_text(sub.get(), "type", "LC");
    set_text(sub.get(), "no", m.no);
    set_text(sub.get(), "name", m.name);
    // The array takes over the entry, hence the release: otherwise it would be freed twice. The
    // finished tree passes to the caller in the same way.
    cJSON_AddItemToArray(arr, sub.release());
  }
  return tree.release();
}

// Searches groups, then their devices, then each device's sub-devices, and gives the first match.
// The number and the host ("mp") must both agree, so a device of the same number under another
// host does not match. For a sub-device the result carries the number of the device above it: with
// "C2" listed under "B1", a search for "C2" returns "B1", which the caller stores as "parent".
group_match_t find_group_for_no(const cJSON *groups, const char *no, const char *host) {
  group_match_t r;
  if (!cJSON_IsArray(groups) || no == nullptr || host == nullptr) return r;
  const cJSON *g = nullptr;
  cJSON_ArrayForEach(g, groups) {
    const char *name = vb::json_text(g, "group");
    const cJSON *devices = cJSON_GetObjectItemCaseSensitive(g, "devices");
    if (name == nullptr || !cJSON_IsArray(devices)) continue;
    const cJSON *d = nullptr;
    cJSON_ArrayForEach(d, devices) {
      const char *dno = vb::json_text(d, "no");
      const char *dmp = vb::json_text(d, "mp");
      if (dno != nullptr && dmp != nullptr && std::strcmp(dno, no) == 0 && std::strcmp(dmp, host) == 0)
        return {true, false, cut(name, 31), cut(dmp, 31), cut(dno, 31)};
      const cJSON *subs = cJSON_GetObjectItemCaseSensitive(d, "devices");
      if (!cJSON_IsArray(subs)) continue;
      const cJSON *s = nullptr;
      cJSON_ArrayForEach(s, subs) {
        const char *sno = vb::json_text(s, "no");
        const char *smp = vb::json_text(s, "mp");
        if (sno != nullptr && smp != nullptr && std::strcmp(sno, no) == 0 && std::strcmp(smp, host) == 0)
          return {true, true, cut(name, 31), cut(smp, 31), cut(dno, 31)};
      }
    }
  }
  return r;
}

// Gives each device inside a member's entry the group that the grouping file names for it. The
// negative results tell the failed step: -1 file unreadable, -2 file not JSON, -3 text not JSON,
// -4 no "dev_tree" array, -5 printing failed. The text is replaced only at the very end, so after
// a failure the caller can still use it as it was.
int bau_mode_add_group_to_dev_tree(std::string &text, const char *grouping_file) {
  Text file(read_file_data(vb_path(grouping_file != nullptr ? grouping_file : "").c_str()));
  if (!file) return -1;
  vb::JsonPtr groups(json_parse_string_with_comments(file.get()));
  if (!groups) return -2;
  vb::JsonPtr tree(cJSON_Parse(text.c_str()));
  if (!tree) return -3;
  cJSON *top = cJSON_GetObjectItemCaseSensitive(tree.get(), "dev_tree");
  if (!cJSON_IsArray(top)) return -4;
  cJSON *entry = nullptr;
  cJSON_ArrayForEach(entry, top) {
    const char *host_no = vb::json_text(entry, "no");
    const std::string host = host_no != nullptr ? host_no : "";
    cJSON *devs = cJSON_GetObjectItemCaseSensitive(entry, "dev_tree");
    // Entries without an inner "dev_tree" array, such as plain devices of this controller, stay
    // unchanged.
    if (!cJSON_IsArray(devs)) continue;
    cJSON *dev = nullptr;
    cJSON_ArrayForEach(dev, devs) {
      const char *no = vb::json_text(dev, "no");
      if (no == nullptr) continue;
      const group_match_t g = find_group_for_no(groups.get(), no, host.c_str());
      // A device the file does not name falls into a group called after its host, the member's
      // number. The shortened string is a temporary that lives to the end of this statement, long
      // enough for set_text to copy it.
      set_text(dev, "group", g.found ? g.group.c_str() : cut(host.c_str(), 31).c_str());
      if (g.found && g.sub_device && !g.mp.empty() && !g.no.empty()) set_text(dev, "parent", g.no.c_str());
    }
  }
  const std::string out = print(tree.get());
  if (out.empty()) return -5;
  text = out;
  return 0;
}

// The simpler grouping, which needs no file: every device under an "LC" entry gets that member's
// number as its group. Here too the text changes only on success.
int add_group_to_dev_tree(std::string &text) {
  if (text.empty()) return -1;
  vb::JsonPtr tree(cJSON_Parse(text.c_str()));
  if (!tree) return -2;
  cJSON *top = cJSON_GetObjectItemCaseSensitive(tree.get(), "dev_tree");
  if (!cJSON_IsArray(top)) return -3;
  cJSON *entry = nullptr;
  cJSON_ArrayForEach(entry, top) {
    const char *type = vb::json_text(entry, "type");
    const char *no = vb::json_text(entry, "no");
    cJSON *devs = cJSON_GetObjectItemCaseSensitive(entry, "dev_tree");
    if (!cJSON_IsObject(entry) || type == nullptr || std::strcmp(type, "LC") != 0 || no == nullptr ||
        !cJSON_IsArray(devs))
      continue;
    const std::string group = no;
    cJSON *dev = nullptr;
    cJSON_ArrayForEach(dev, devs) if (cJSON_IsObject(dev)) set_text(dev, "group", group.c_str());
  }
  const std::string out = print(tree.get());
  if (out.empty()) return -4;
  text = out;
  return 0;
}

int sync_dev_group_info_file() {
  Text tree(get_all_dev_tree());
  if (!tree) {
    EMS_LOG(LOG_ERR, "get all dev tree failed");
    return -1;
  }
  std::string text = tree.get();
  // The second grouping runs only when the first fails, and starts from the same text because a
  // failed call leaves it alone.
  if (bau_mode_add_group_to_dev_tree(text, kDevGroupCfg) != 0 && add_group_to_dev_tree(text) != 0) {
    EMS_LOG(LOG_ERR, "add group info to devices failed");
    return -2;
  }
  if (vb::shutdown_requested()) return 0;  // a pushed file is not replaced on the way out
  // A missing file counts as different.
  const Text old(read_file_data(vb_path(kDevGroupInfo).c_str()));
  // An equal file is not written again, which spares the storage a write at every pass. After a
  // failed write the file still differs, so the next pass tries again.
  if (!old || text != old.get()) {
    if (vb::atomic_write_file(vb_path(kDevGroupInfo), text.data(), text.size()) != 0)
      EMS_LOG(LOG_ERR, "%s cannot be written", kDevGroupInfo);
  }
  return 0;
}

// ---- each slave's part of the device-group file ----

std::string find_lc_ems_dev_group_cfg_info_by_no(const cJSON *tree, const char *no) {
  // Gives {"dev_tree":[...]} with only the devices of member no, or an empty string when there is
  // no such entry. When several entries carry the number, the last one with a device array wins.
  const cJSON *top = cJSON_GetObjectItemCaseSensitive(tree, "dev_tree");
  if (!cJSON_IsArray(top) || no == nullptr) return std::string();
  const cJSON *last = nullptr;
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, top) {
    const char *eno = vb::json_text(e, "no");
    if (eno != nullptr && std::strcmp(eno, no) == 0 && cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(e, "dev_tree")))
      last = e;
  }
  if (last == nullptr) return std::string();
  vb::JsonPtr out(cJSON_CreateObject());
  // A deep copy, because the new object frees what it holds while the array still belongs to the
  // caller's tree.
  cJSON_AddItemToObject(out.get(), "dev_tree",
                        cJSON_Duplicate(cJSON_GetObjectItemCaseSensitive(last, "dev_tree"), 1));
  return print(out.get());
}

// Whether two group texts say the same (as JSON; as text when either does
// not parse).
bool same_group_info(const char *a, const std::string &b) {
  // Compared as JSON, spacing and the order of keys do not matter: {"a":1,"b":2} equals
  // {"b":2,"a":1}. The order within arrays does count. The 1 makes key names case-sensitive.
  vb::JsonPtr ja(cJSON_Parse(a));
  vb::JsonPtr jb(cJSON_Parse(b.c_str()));
  if (!ja || !jb) return b == a;
  return cJSON_Compare(ja.get(), jb.get(), 1) != 0;
}

// Compares each slave's grouping, as its mirror read it, with the part meant for it, and pushes
// that part where they differ. Returns -2 when the group file cannot be read and -3 when it is not
// JSON; both leave the texts unloaded, so the next pass starts over.
int sync_lc_group_info() {
  const std::vector<lc_it> members = usable_members(vb::lc_list_snapshot(), false);
  if (!g_pass.group_texts_loaded) {
    Text file(read_file_data(vb_path(kDevGroupInfo).c_str()));
    if (!file) return -2;
    vb::JsonPtr tree(cJSON_Parse(file.get()));
    if (!tree) return -3;
    for (const lc_it &m : members) {
      if (m.type != eLC_TYPE_EMS) continue;
      const std::string text = find_lc_ems_dev_group_cfg_info_by_no(tree.get(), m.no);
      if (text.empty()) {
        BUSINESS_LOG(4, MS_ID_0008, m.no, "[主从]没有获取到从机的分组配置信息:%s", m.no);
        continue;
      }
      g_pass.group_texts[m.no] = text;
      BUSINESS_LOG(5, MS_ID_0008, m.no, "[主从]%s -> 分组配置信息:%s", m.no, text.c_str());
    }
    // From here on the parts are kept until the process ends, and later changes of the file are
    // not taken in. A member that had no part at loading is only logged in the passes that follow.
    g_pass.group_texts_loaded = true;
  }
  for (const lc_it &m : members) {
    if (g_stopping) break;
    if (m.type != eLC_TYPE_EMS) continue;
    const char *current = m.slave != nullptr ? slave_ems_get_dev_group_info(m.slave) : nullptr;
    if (current == nullptr) {
      BUSINESS_LOG(5, MS_ID_0009, m.no, "[主从]%s: 从机当前分组信息为空", m.no);
      continue;
    }
    const auto own = g_pass.group_texts.find(m.no);
    if (own == g_pass.group_texts.end()) {
      BUSINESS_LOG(5, MS_ID_0009, m.no, "[主从]%s: 从机配置的分组信息为空", m.no);
      continue;
    }
    if (same_group_info(current, own->second)) {
      // The slave now shows the wanted text, so the push is settled and forgotten; a later
      // difference may be pushed at once.
      g_pass.pushed_at_read.erase(m.no);
      continue;
    }
    // A slave that takes the push stores it and restarts, and its mirror
    // reads the text again once it is back: until then the text it shows is
    // the one from before the push, and pushing again would restart it once
    // more. A slave that refused the push runs on and is asked again at the
    // next pass.
    const unsigned reads = slave_ems_get_cfg_reads(m.slave);
    const auto pushed = g_pass.pushed_at_read.find(m.no);
    if (pushed != g_pass.pushed_at_read.end() && pushed->second == reads) continue;
    const std::string url = url_of(m);
    char name[] = "dev_group_info";
    // The call takes a writable buffer, so it gets a copy and the kept text cannot be altered.
    std::string content = own->second;
    Text reply(ua_client_call_write_cfg(url.c_str(), name, content.data(), static_cast<int>(content.size())));
    // No reply does not tell whether the slave stored the text, so it is treated like an accepted
    // push and waits for the mirror. Only a reply without "ok" is a refusal that may be repeated
    // at the next pass.
    if (!reply || std::strstr(reply.get(), "ok") != nullptr) g_pass.pushed_at_read[m.no] = reads;
    if (!reply)
      BUSINESS_LOG(3, MS_ID_0010, m.no, "[主从]给从机设置分组信息失败,lc:%s", m.no);
    else if (std::strstr(reply.get(), "ok") != nullptr)
      BUSINESS_LOG(5, MS_ID_0010, m.no, "[主从]给从机设置分组信息成功,lc:%s", m.no);
    else
      BUSINESS_LOG(3, MS_ID_0010, m.no, "[主从]给从机设置分组信息失败,lc:%s,ret:%s", m.no, reply.get());
  }
  return 0;
}

// ---- remote-access addresses ----

int sync_slave_frpcaddr() {
  // Fetches each online slave's address once per time online; the result is the number of rows in
  // the table. Going offline clears the flag, so the address is asked for again after the return,
  // when it may have changed.
  make_flags();
  const std::vector<lc_it> members = usable_members(vb::lc_list_snapshot(), false);
  for (std::size_t i = 0; i < members.size() && !g_stopping; ++i) {
    const lc_it &m = members[i];
    if (m.type != eLC_TYPE_EMS) continue;
    if (dev_get_dev_tag_int(m.no, "Online") != 1) {
      g_pass.frpc_done[i] = 0;  // asked again once it is back
      EMS_LOG(LOG_DEBUG, "slave %s offline", m.no);
      continue;
    }
    if (g_pass.frpc_done[i] != 0) continue;
    const std::string url = url_of(m);
    char par[] = "subdomain_read";
    Text reply(ua_client_call_read_cfg(url.c_str(), par));
    if (!reply) {
      BUSINESS_LOG(3, MS_ID_0017, m.no, "[主从]%s:获取frpc地址失败", m.no);
      continue;
    }
    BUSINESS_LOG(5, MS_ID_0017, m.no, "[主从]%s:获取frpc地址成功", m.no);
    vb::JsonPtr doc(cJSON_Parse(reply.get()));
    if (!doc) {
      BUSINESS_LOG(3, MS_ID_0018, m.no, "[主从]%s:解析frpc地址失败", m.no);
      continue;
    }
    BUSINESS_LOG(5, MS_ID_0018, m.no, "[主从]%s:解析frpc地址成功", m.no);
    const char *sub = vb::json_text(doc.get(), "subdomain");
    if (sub == nullptr) {
      BUSINESS_LOG(3, MS_ID_0019, m.no, "[主从]%s:获取frpc地址失败", m.no);
      continue;
    }
    {
      // Locked only for the table update, never during the call to the member, so readers wait
      // only for a short copy.
      std::lock_guard lk(g_frpc_mu);
      int row = -1;
      for (int r = 0; r < g_slave_lc_frpcaddr_count; ++r)
        if (std::strncmp(g_slave_lc_frpcaddr[r].lc_no, m.no, sizeof g_slave_lc_frpcaddr[r].lc_no - 1) == 0) row = r;
      // A known member keeps its row and gets the new address; an unknown one takes the next free
      // row. With 30 rows in use and no match, row stays -1: the address is dropped with a warning
      // and the flag stays 0.
      if (row < 0 && g_slave_lc_frpcaddr_count < static_cast<int>(kFrpcRows)) {
        row = g_slave_lc_frpcaddr_count++;
        std::snprintf(g_slave_lc_frpcaddr[row].lc_no, sizeof g_slave_lc_frpcaddr[row].lc_no, "%.31s", m.no);
      }
      if (row < 0) {
        EMS_LOG(LOG_WARNING, "slave %s: the address table holds %zu rows, its address is not kept", m.no, kFrpcRows);
        continue;
      }
      std::snprintf(g_slave_lc_frpcaddr[row].frpcaddr, sizeof g_slave_lc_frpcaddr[row].frpcaddr, "%.127s", sub);
    }
    g_pass.frpc_done[i] = 1;
    BUSINESS_LOG(5, MS_ID_0019, m.no, "[主从]%s:获取frpc地址成功", m.no);
  }
  std::lock_guard lk(g_frpc_mu);
  return g_slave_lc_frpcaddr_count;
}

// The worker must be stopped first, since it uses g_pass without a lock.
void group_sync_reset_for_test() {
  group_sync_stop();
  g_pass = pass_state{};
  g_stopping = false;
  std::lock_guard lk(g_frpc_mu);
  g_slave_lc_frpcaddr = {};
  g_slave_lc_frpcaddr_count = 0;
}

}  // namespace vb::group

// ---- what the main loop and the configuration methods call ----

int check_lc_lang(void) {
  vb::group::group_sync_post(vb::group::kSyncLang);
  return 0;
}
int check_lc_ms_mode(void) {
  vb::group::group_sync_post(vb::group::kSyncMsMode);
  return 0;
}
// The count is the table's present one: the pass just posted runs on the worker and will usually
// not have added its rows yet.
int get_slave_frpcaddr_by_ua(void) {
  vb::group::group_sync_post(vb::group::kSyncFrpcAddr);
  return get_lc_list_frpcaddr_count();
}
int flush_dev_group_info_file(void) {
  vb::group::group_sync_post(vb::group::kSyncDevGroupFile);
  return 0;
}
int check_lc_group_info(void) {
  vb::group::group_sync_post(vb::group::kSyncGroupInfo);
  return 0;
}
int check_and_sync_lc_template(void) {
  vb::group::group_sync_post(vb::group::kSyncTemplate);
  return 0;
}
int check_and_sync_lc_ext(void) {
  vb::group::group_sync_post(vb::group::kSyncExt);
  return 0;
}

// The caller frees the text with free. nullptr when this controller's own tree is missing or has
// no "dev_tree" array; missing members alone do not cause that.
char *get_all_dev_tree(void) {
  vb::JsonPtr tree(vb::group::get_all_dev_tree_json());
  return tree ? cJSON_PrintUnformatted(tree.get()) : nullptr;
}

// The rows stay valid until the same thread calls again, which overwrites its copy; they must not
// be freed or handed to another thread.
const slave_lc_frpcaddr_t *get_lc_list_frpcaddr(void) {
  // The caller's own copy, made under the lock: rows appended or updated
  // meanwhile never change what it reads.
  // On the heap (made by a thread's first call): in static TLS its 4.8 KB
  // would be set up in every thread of the process.
  thread_local std::unique_ptr<std::array<slave_lc_frpcaddr_t, kFrpcRows>> copy;
  if (!copy) copy = std::make_unique<std::array<slave_lc_frpcaddr_t, kFrpcRows>>();
  std::lock_guard lk(g_frpc_mu);
  *copy = g_slave_lc_frpcaddr;
  return copy->data();
}

int get_lc_list_frpcaddr_count(void) {
  std::lock_guard lk(g_frpc_mu);
  return g_slave_lc_frpcaddr_count;
}

// Works on the text in place. A text that does not parse or has no "devices" array is left as it
// is.
void add_frpcaddr_info_to_lc_list(char *text, int size) {
  if (text == nullptr || size <= 0) return;
  vb::JsonPtr doc(cJSON_Parse(text));
  cJSON *devices = cJSON_GetObjectItemCaseSensitive(doc.get(), "devices");
  if (!cJSON_IsArray(devices)) return;
  cJSON *d = nullptr;
  cJSON_ArrayForEach(d, devices) {
    const char *type = vb::json_text(d, "type");
    if (type != nullptr && std::strcmp(type, "vlc") == 0) {
      // sizeof does not evaluate its operand, so get_cabinet_info is not called here; the buffer
      // just takes the field's size at compile time.
      char cabname[sizeof get_cabinet_info()->name];
      cabinet_info_copy_text("name", cabname, sizeof cabname);
      set_text(d, "cabname", cabname);
      break;
    }
  }
  const slave_lc_frpcaddr_t *rows = get_lc_list_frpcaddr();
  const int n = get_lc_list_frpcaddr_count();
  // Each row goes to the first device with its number; devices without a row get no "frpcaddr".
  // The cap at kFrpcRows keeps the index inside the copied table.
  for (int r = 0; r < n && r < static_cast<int>(kFrpcRows); ++r) {
    cJSON_ArrayForEach(d, devices) {
      const char *no = vb::json_text(d, "no");
      if (no != nullptr && std::strncmp(no, rows[r].lc_no, sizeof rows[r].lc_no) == 0) {
        set_text(d, "frpcaddr", rows[r].frpcaddr);
        break;
      }
    }
  }
  const std::string out = print(doc.get());
  std::snprintf(text, static_cast<std::size_t>(size), "%s", out.c_str());
}

// Both counts come from the tags "AlarmCnt" and "AlarmHisCnt" kept under the member's number, so
// no call to the member is made here. Without an EMS-type member the text is {"lc_alarmcnt":[]},
// not nullptr.
char *make_slave_alarm_info_json(void) {
  vb::JsonPtr doc(cJSON_CreateObject());
  cJSON *arr = cJSON_AddArrayToObject(doc.get(), "lc_alarmcnt");
  for (const lc_it &m : vb::group::usable_members(vb::lc_list_snapshot(), false)) {
    if (m.type != eLC_TYPE_EMS) continue;
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "no", m.no);
    cJSON_AddStringToObject(o, "name", m.name);
    cJSON_AddNumberToObject(o, "cur_alarmcnt", dev_get_dev_tag_int(m.no, "AlarmCnt"));
    cJSON_AddNumberToObject(o, "his_alarmcnt", dev_get_dev_tag_int(m.no, "AlarmHisCnt"));
    cJSON_AddItemToArray(arr, o);
  }
  return doc ? cJSON_PrintUnformatted(doc.get()) : nullptr;
}
