// Extension tags of the devices that stand for group members: the member's
// extension devices and external adapters, a slave controller's battery
// units mirrored from the group device tree, and the controller's own
// virtual battery units.
//
// Everything here is built by the main thread during start-up. The
// extension records and the external-adapter list are read afterwards by
// the member clients and the adapter probe without a lock, so a record's
// tag_arr/tag_sum always describe its current tags, and a list name is in
// place before the count covers it.
#include "tagdb/ext_tags.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/file_util.h"
#include "common/json.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "tagdb/device_seams.h"
#include "tagdb/dev_query.h"
#include "tagdb/tagdb.h"
#include "tagdb/template.h"

// register_ext_info makes one tag of each row for every battery unit it registers. Online alone
// carries a value text, from which add_tag_to_ua builds an enumeration. A row left out of the
// table would be zeroed, and new_tag refuses a row without a number.
const bms_node_map_desc bms_desc[BMS_DESC_ROWS] = {
    {TYPE_TAG_FLOAT, "SOC", "SOC", "RackSOC(%)", nullptr},
    {TYPE_TAG_INT, "RackMaxVoltage", "RackMaxVoltage", "Rack单体电压最高值(mV)", nullptr},
    {TYPE_TAG_INT, "RackMinVoltage", "RackMinVoltage", "Rack单体电压最低值(mV)", nullptr},
    {TYPE_TAG_INT, "CellVolLowWarn2", "CellVolLowWarn2", "单体欠压二级报警", nullptr},
    {TYPE_TAG_INT, "CellVolLowWarn3", "CellVolLowWarn3", "单体欠压三级报警", nullptr},
    {TYPE_TAG_INT, "RackVolLowWarn2", "RackVolLowWarn2", "总电压欠压二级报警", nullptr},
    {TYPE_TAG_INT, "RackVolLowWarn3", "RackVolLowWarn3", "总电压欠压三级报警", nullptr},
    {TYPE_TAG_INT, "CellVolHighWarn2", "CellVolHighWarn2", "单体过压二级报警", nullptr},
    {TYPE_TAG_INT, "CellVolHighWarn3", "CellVolHighWarn3", "单体过压三级报警", nullptr},
    {TYPE_TAG_INT, "RackVolHighWarn2", "RackVolHighWarn2", "总电压过压二级报警", nullptr},
    {TYPE_TAG_INT, "RackVolHighWarn3", "RackVolHighWarn3", "总电压过压三级报警", nullptr},
    {TYPE_TAG_INT, "RackMaxChargeCur", "RackMaxChargeCur", "BMS最大充电电流", nullptr},
    {TYPE_TAG_INT, "RackMaxDisChaCur", "RackMaxDisChaCur", "BMS最大放电电流", nullptr},
    {TYPE_TAG_INT, "RackVoltage", "RackVoltage", "Rack电池总电压", nullptr},
    {TYPE_TAG_INT, "Online", "Online", "在线", "0:离线;1:在线;"},
};

namespace {

constexpr const char *kGroupTree = "/app/config/dev_group_info.json";
constexpr std::size_t kMaxTreeGroups = 32;   // groups looked at in one tree
constexpr std::size_t kMaxTreeList = 32;     // BAU and BCU entries kept per slave
// Terminator included. map_dev_add_adapter builds its name in a buffer of this same size, so the
// copy into the list cuts nothing more.
constexpr std::size_t kAdapterNameSize = 128;
constexpr std::size_t kGroupNameSize = 128;  // virtual BAU groups, terminator included
// Holds a group name of up to 127 bytes, the 4 of "_BAU" and the terminator, 132 in all.
constexpr std::size_t kBauNameSize = 160;

// ---- extension records ----------------------------------------------------

// A record we own: the tags, and the view of them the device's ext_par is.
struct ext_record {
  // Its address is what the device gets as ext_par and also the key in by_view, so a record must
  // not move once it is made.
  bms_map_ext_info info;
  std::vector<tag_t *> tags;

  // Has to follow every change of tags, because growing the vector can move the array that tag_arr
  // points to.
  void sync_view() {
    info.tag_arr = tags.empty() ? nullptr : tags.data();
    info.tag_sum = static_cast<int>(tags.size());
  }
};

// records owns the records and by_view finds one from a device's ext_par. Nothing here removes a
// record, so an ext_par once given keeps pointing at a live one.
struct ext_store {
  std::mutex mu;
  std::deque<std::unique_ptr<ext_record>> records;
  std::unordered_map<const void *, ext_record *> by_view;
};

ext_store &store() {
  static ext_store s;
  return s;
}

// The device's record with room for more tags; made when the device has
// none of ours yet, starting with the tags of a record another part gave
// it (the group's virtual battery units), which stays as it is. NULL when
// memory is short.
ext_record *grow_record(device_t *dev, std::size_t more) {
  ext_store &s = store();
  std::lock_guard lk(s.mu);
  try {
    auto it = s.by_view.find(dev->ext_par);
    // An ext_par missing from by_view was made elsewhere; its type is known but its array is not
    // ours to grow.
    if (dev->ext_par != nullptr && it != s.by_view.end()) {
      ext_record *rec = it->second;
      // A record of 15 tags that is to take 4 more gets room for at least 19. The device may
      // already point at this record, so the view is renewed at once.
      rec->tags.reserve(rec->tags.size() + more);
      rec->sync_view();
      return rec;
    }
    // Held through a unique_ptr, the record keeps its address however the deque grows.
    auto rec = std::make_unique<ext_record>();
    if (const auto *earlier = static_cast<const bms_map_ext_info *>(dev->ext_par);
        earlier != nullptr && earlier->tag_arr != nullptr && earlier->tag_sum > 0)
      rec->tags.assign(earlier->tag_arr, earlier->tag_arr + earlier->tag_sum);
    rec->tags.reserve(rec->tags.size() + more);
    rec->sync_view();
    ext_record *raw = rec.get();
    s.by_view.emplace(&raw->info, raw);
    s.records.push_back(std::move(rec));
    return raw;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

// Appends within the room grow_record made.
void append_tag(ext_record *rec, tag_t *tag) {
  if (rec->tags.size() == rec->tags.capacity()) return;  // never: room was made for every tag
  // The first tag turns tag_arr from null into the array; later ones leave the address alone and
  // only raise the count.
  rec->tags.push_back(tag);
  rec->sync_view();
}

// Callers come here after the last append, so a device that had no record of ours is never given a
// half filled one.
void give_record(device_t *dev, ext_record *rec) {
  rec->sync_view();
  dev->ext_par = &rec->info;
  dev->ext_fun = bms_ex_fun;
}

// ---- external-adapter list ------------------------------------------------

struct adapter_list {
  // A fixed array, so the pointers get_ext_need_adp_dev_no hands out do not move when names are
  // added.
  std::array<std::array<char, kAdapterNameSize>, EXT_ADAPTER_DEVS_MAX> names{};
  std::atomic<int> sum{0};
};

adapter_list &adapters() {
  static adapter_list l;
  return l;
}

void add_adapter_dev(const char *name) {
  adapter_list &l = adapters();
  // Relaxed is enough, as the thread that adds names is also the one that last changed the count.
  const int n = l.sum.load(std::memory_order_relaxed);
  if (n >= EXT_ADAPTER_DEVS_MAX) {
    PROTO_LOG(LOG_ERR, "external adapter of %s refused: the list holds %d devices already", name,
              EXT_ADAPTER_DEVS_MAX);
    return;
  }
  vb::utf8_strlcpy(l.names[static_cast<std::size_t>(n)].data(), name, kAdapterNameSize);
  // The release pairs with the acquire in the getters: a reader that sees n + 1 also sees the name
  // written at index n.
  l.sum.store(n + 1, std::memory_order_release);
}

// The template that receives the functions of an external adapter when the
// member device has none of its own: one record for the process, whose
// function list each registration replaces (the functions stay in the map).
template_t &spare_template() {
  static template_t t;
  return t;
}

// ---- helpers --------------------------------------------------------------

struct file_text {
  // Null when the file could not be read. The text belongs to this object, and a copy would free
  // it twice, hence the deleted copy operations.
  char *p = nullptr;
  explicit file_text(const std::string &path) : p(read_file_data(path.c_str())) {}
  ~file_text() { std::free(p); }
  file_text(const file_text &) = delete;
  file_text &operator=(const file_text &) = delete;
};

// Accepts null, as cJSON lookups do, so a missing key, a missing object and a value that is not a
// string all end as null.
const char *text_of(const cJSON *j) { return cJSON_IsString(j) ? j->valuestring : nullptr; }

std::string member_file(const device_t *dev, const char *file) {
  return vb_path(std::string("/app/config/lc_devs/") + dev->no + "/" + file);
}

// A device with a channel uses that channel's bridge and nothing else; the process-wide bridge
// serves only devices without a channel.
void *server_of(const device_t *dev) {
  const vantor_bridge_t *var = dev->chan_ptr != nullptr ? dev->chan_ptr->var : get_vantor_bridge_var();
  return var != nullptr ? var->ua_server_param : nullptr;
}

// Falls back to the process-wide bridge also when the channel has none. Whenever add_ext_object
// succeeded, server_of found a bridge and this returns the same one, so object and variables land
// in one server.
vantor_bridge_t *root_of(const device_t *dev) {
  return dev->chan_ptr != nullptr && dev->chan_ptr->var != nullptr ? dev->chan_ptr->var : get_vantor_bridge_var();
}

// The extra object <dev no>.<node> with its folders; false without an
// OPC UA server or when the object cannot be added.
bool add_ext_object(device_t *dev, const char *node, const char *desc, const char *disp, ua_dir_ids *ids) {
  // Callers may use ids only after true, since the failing paths give no folders to publish into.
  void *server = server_of(dev);
  if (server == nullptr) return false;
  if (!vb::tagdb::ua_seams().ua_server_add_dir_for_dev(server, dev->no, node, desc, disp, ids)) {
    PROTO_LOG(LOG_WARNING, "dev[%s] extension object %s not added, its points are not published", dev->no, node);
    return false;
  }
  return true;
}

}  // namespace

namespace vb::tagdb {

// Only the count is reset; the name bytes stay until new registrations overwrite them from index
// 0.
void ext_adapter_list_clear() { adapters().sum.store(0); }

}  // namespace vb::tagdb

// Does no work. give_record installs it, so ext_fun is set on each device that carries one of our
// records.
int bms_ex_fun(const void *par) {
  (void)par;
  return 0;
}

namespace vb::tagdb {

tag_t *make_unpolled_tag(channel_t *ch, device_t *dev, const char *key, const bms_node_map_desc *tag_par) {
  if (dev == nullptr || key == nullptr || tag_par == nullptr || tag_par->no == nullptr) return nullptr;
  // The tag is named by its description, or by its number when the row has none.
  const char *name = tag_par->description != nullptr ? tag_par->description : tag_par->no;
  tag_t *tag = add_tag(dev, name, tag_par->type, tag_list::none, key);
  if (tag == nullptr) {
    PROTO_LOG(LOG_ERR, "hash_intptr_addptr failed, key: %s", key);
    return nullptr;
  }
  // The row's texts can belong to a JSON tree that is freed after the registration, as in
  // add_ext_tag, so they go through keep_text and are not stored as they are.
  if (tag_par->displayName != nullptr) tag->disp_name = keep_text(tag_par->displayName);
  tag->desc = tag_par->desc != nullptr ? keep_text(tag_par->desc) : nullptr;
  // Without a channel the tag keeps whatever add_tag gave it.
  if (ch != nullptr) tag->chan_ptr = ch;
  tag->history_type = HISTORY_TYPE_OFF;
  // Together with the two null pointers below this marks a tag that has no protocol item behind
  // it; its value has to be set from elsewhere.
  tag->no_fetch = 1;
  tag->proto_ptr = nullptr;
  tag->funptr = nullptr;
  return tag;
}

}  // namespace vb::tagdb

tag_t *new_tag(channel_t *ch, device_t *dev, const char *bms_no, bms_node_map_desc *tag_par) {
  if (dev == nullptr || bms_no == nullptr || tag_par == nullptr || tag_par->no == nullptr) return nullptr;
  char key[TAG_KEY_SIZE];
  // Device "L1", unit "B1" and number "SOC" give "L1.B1.SOC". A longer key is cut to TAG_KEY_SIZE
  // - 1 bytes.
  std::snprintf(key, sizeof key, "%s.%s.%s", dev->no, bms_no, tag_par->no);
  tag_t *tag = vb::tagdb::make_unpolled_tag(ch, dev, key, tag_par);
  // is_dev_tag tests this slot. make_unpolled_tag sets no mark, so a tag made through it directly
  // does not get one here.
  if (tag != nullptr) tag->some_pr[0] = reinterpret_cast<void *>(EXT_TAG_MARK);
  return tag;
}

// Returns 0 on every path: a tag that cannot be published is logged and still works as a tag of
// the device.
int add_tag_to_ua(vantor_bridge_t *var, UA_NodeId *parent_id, device_t *dev, tag_t *tag, int read_only) {
  (void)dev;
  if (var == nullptr || var->ua_server_param == nullptr || parent_id == nullptr || tag == nullptr) return 0;
  void *server = var->ua_server_param;
  const auto &ua = vb::tagdb::ua_seams();
  void *enum_type = nullptr;
  // Float tags get no enumeration even when they have a text, since value texts such as
  // "0:Offline;1:Online;" name whole numbers.
  if (tag->data_type != TYPE_TAG_FLOAT && tag->desc != nullptr && *tag->desc != '\0') {
    char enum_name[TAG_KEY_SIZE + 8];
    std::snprintf(enum_name, sizeof enum_name, "%s_enum", tag->dev_tag_name);
    enum_type = ua.ua_creat_custom_enum(server, enum_name, tag->desc);
    tag->ua_enum_type = enum_type;
  }
  if (ua.ua_add_tag_variable(server, *parent_id, tag, read_only, enum_type) != 0) {
    PROTO_LOG(LOG_WARNING, "extension tag %s not published", tag->dev_tag_name);
    return 0;
  }
  // Reached only when the variable was added, because the callback is attached through the tag's
  // node id.
  ua.addValueCallbackToVariable(server, tag->node_id);
  return 0;
}

// A missing device number or name refuses the whole entry before anything is created, while a
// faulty tag inside it is merely skipped. The JSON stays the caller's.
int register_ext_tag(void *chan_ptr, void *dev_p, void *json) {
  auto *chan = static_cast<channel_t *>(chan_ptr);
  auto *dev = static_cast<device_t *>(dev_p);
  const auto *entry = static_cast<const cJSON *>(json);
  if (dev == nullptr) return -1;
  const char *ext_no = text_of(cJSON_GetObjectItemCaseSensitive(entry, "dev_no"));
  const char *ext_name = text_of(cJSON_GetObjectItemCaseSensitive(entry, "dev_name"));
  if (ext_no == nullptr || ext_name == nullptr) {
    PROTO_LOG(LOG_CRIT, "设备扩展tag[%s]缺失必要参数", dev->no);
    return -1;
  }

  ua_dir_ids ids;
  // When this is false the tags are still made and recorded, just not shown in the OPC UA server.
  const bool published = add_ext_object(dev, ext_no, ext_name, ext_name, &ids);

  const cJSON *ro = cJSON_GetObjectItemCaseSensitive(entry, "ro_tags");
  const cJSON *rw = cJSON_GetObjectItemCaseSensitive(entry, "rw_tags");
  const int n_ro = cJSON_IsArray(ro) ? cJSON_GetArraySize(ro) : 0;
  const int n_rw = cJSON_IsArray(rw) ? cJSON_GetArraySize(rw) : 0;
  // Room for both lists is made in one go: 3 read-only and 2 writable tags reserve 5 places, and
  // skipped entries leave some unused.
  ext_record *rec = grow_record(dev, static_cast<std::size_t>(n_ro + n_rw));
  if (rec == nullptr) {
    EMS_LOG(LOG_CRIT, "申请内存失败！！");
    return -1;
  }

  vantor_bridge_t *var = root_of(dev);
  // Read-only tags go to the data folder and come first in the record; writable ones go to the
  // setting folder and follow.
  const struct {
    const cJSON *arr;
    int read_only;
    UA_NodeId *folder;
  } sections[] = {{ro, 1, &ids.data}, {rw, 0, &ids.setting}};
  for (const auto &sec : sections) {
    if (!cJSON_IsArray(sec.arr)) continue;
    const cJSON *p = nullptr;
    cJSON_ArrayForEach(p, sec.arr) {
      const char *tag = text_of(cJSON_GetObjectItemCaseSensitive(p, "tag"));
      const char *name = text_of(cJSON_GetObjectItemCaseSensitive(p, "name"));
      const cJSON *type = cJSON_GetObjectItemCaseSensitive(p, "type");
      if (tag == nullptr || name == nullptr || type == nullptr) {
        PROTO_LOG(LOG_CRIT, "设备扩展tag[%s]缺失必要参数", ext_no);
        continue;
      }
      // The row borrows its texts from the JSON entry and lives only for the new_tag call below.
      bms_node_map_desc row{get_tag_type_by_string(text_of(type)), tag, tag, name,
                            text_of(cJSON_GetObjectItemCaseSensitive(p, "desc"))};
      tag_t *t = new_tag(chan, dev, ext_no, &row);
      if (t == nullptr) continue;
      if (published) add_tag_to_ua(var, sec.folder, dev, t, sec.read_only);
      append_tag(rec, t);
    }
  }

  // The result is not looked at, so the device keeps its extension tags even when its adapter
  // cannot be found.
  if (const char *adp = text_of(cJSON_GetObjectItemCaseSensitive(entry, "adapter"))) map_dev_add_adapter(dev, ext_no, adp);

  give_record(dev, rec);
  return 0;
}

// Returns -1 when the member's file cannot be read, -2 when it is not JSON, otherwise 0, whatever
// became of the single entries.
int add_ext_tag(channel_t *chan_ptr, device_t *dev) {
  if (dev == nullptr) return -1;
  const std::string path = member_file(dev, "ext_dev.json");
  file_text text(path);
  if (text.p == nullptr) return -1;
  vb::JsonPtr root(cJSON_Parse(text.p));
  if (!root) {
    PROTO_LOG(LOG_CRIT, "配置文件解析失败: %s", path.c_str());
    return -2;
  }
  if (!cJSON_IsArray(root.get())) {
    PROTO_LOG(LOG_ERR, "extension file %s is not an array, no extension device registered", path.c_str());
    return 0;
  }
  cJSON *e = nullptr;
  // The entries share one record: the first gives it to the device and grow_record finds it again
  // for the next, so entries with 4 and 6 tags end as 10.
  cJSON_ArrayForEach(e, root.get()) register_ext_tag(chan_ptr, dev, e);
  return 0;
}

// adp is compared with the "name" of the file's entries, the text creat_map_info writes as "adap."
// plus the device number. The file is read and parsed on each call, and the tree is freed on
// return. 0 is also returned when no entry matches.
int map_dev_add_adapter(device_t *cur_dev, const char *dev_no, const char *adp) {
  if (cur_dev == nullptr || dev_no == nullptr || adp == nullptr) return -1;
  const std::string path = member_file(cur_dev, "ext_adapter.json");
  file_text text(path);
  if (text.p == nullptr) {
    PROTO_LOG(LOG_ERR, "read_file_data failed, file: %s", path.c_str());
    return -1;
  }
  vb::JsonPtr root(cJSON_Parse(text.p));
  if (!root) {
    PROTO_LOG(LOG_CRIT, "配置文件解析失败: %s", path.c_str());
    return -2;
  }
  char adp_dev[kAdapterNameSize];
  // Same prefix as the keys new_tag builds, so adapter "L1.B1" belongs to tags such as
  // "L1.B1.SOC".
  std::snprintf(adp_dev, sizeof adp_dev, "%s.%s", cur_dev->no, dev_no);

  const int n = cJSON_IsArray(root.get()) ? cJSON_GetArraySize(root.get()) : 0;
  for (int i = 0; i < n; ++i) {
    cJSON *e = cJSON_GetArrayItem(root.get(), i);
    const cJSON *name = cJSON_GetObjectItemCaseSensitive(e, "name");
    const cJSON *def = cJSON_GetObjectItemCaseSensitive(e, "adapter");
    if (name == nullptr || def == nullptr) PROTO_LOG(LOG_ERR, "配置文件格式错误: %s->%d", path.c_str(), i);
    if (name == nullptr) continue;
    const char *nm = text_of(name);
    if (nm == nullptr || std::strcmp(nm, adp) != 0) continue;
    template_t *t = cur_dev->use_template != nullptr ? cur_dev->use_template : &spare_template();
    creat_ext_adapter(adp_dev, t, e);
    // Listed after the adapter was set up, so a reader of the list does not meet a name whose
    // set-up has yet to run.
    add_adapter_dev(adp_dev);
    // The first matching entry wins; later ones of the same name are not looked at.
    return 0;
  }
  PROTO_LOG(LOG_ERR, "设备%s没有找到外部适配器", adp_dev);
  return 0;
}

// Adds one battery unit with the fixed tags of bms_desc, all read-only. Several units on one
// device extend the same record, as in register_ext_tag.
int register_ext_info(channel_t *chan_ptr, device_t *dev, const char *bms_no, char *description, char *displayName) {
  if (dev == nullptr || bms_no == nullptr) return -1;
  ua_dir_ids ids;
  const bool published = add_ext_object(dev, bms_no, description ? description : bms_no,
                                        displayName ? displayName : bms_no, &ids);
  ext_record *rec = grow_record(dev, BMS_DESC_ROWS);
  if (rec == nullptr) {
    EMS_LOG(LOG_ERR, "realloc failed in register_ext_info");
    return -1;
  }
  vantor_bridge_t *var = root_of(dev);
  for (const bms_node_map_desc &r : bms_desc) {
    // new_tag takes a pointer to a changeable row, so it gets a copy of the constant one.
    bms_node_map_desc row = r;
    tag_t *t = new_tag(chan_ptr, dev, bms_no, &row);
    if (t == nullptr) continue;
    if (published) add_tag_to_ua(var, &ids.data, dev, t, 1);
    append_tag(rec, t);
  }
  give_record(dev, rec);
  return 0;
}

// Works in two passes: the first sorts the slave's BMS entries into BAUs, BCUs and groups, the
// second registers. Only then is it known whether a group has a BAU of its own, as that entry may
// follow its BCUs.
int add_bms_map_node(channel_t *chan_ptr, device_t *dev) {
  if (dev == nullptr) return -1;
  const std::string path = vb_path(kGroupTree);
  file_text text(path);
  if (text.p == nullptr) return -1;
  vb::JsonPtr tree(cJSON_Parse(text.p));
  if (!tree) {
    PROTO_LOG(LOG_ERR, "group device tree %s is not JSON", path.c_str());
    return -2;
  }

  const cJSON *own = nullptr;
  const cJSON *top = cJSON_GetObjectItemCaseSensitive(tree.get(), "dev_tree");
  if (cJSON_IsArray(top)) {
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, top) {
      const char *no = text_of(cJSON_GetObjectItemCaseSensitive(e, "no"));
      if (no != nullptr && std::strcmp(no, dev->no) == 0) {
        own = e;
        break;
      }
    }
  }
  // A slave that the tree does not list has nothing to map, which is not an error.
  if (own == nullptr) return 0;
  const cJSON *children = cJSON_GetObjectItemCaseSensitive(own, "dev_tree");
  if (!cJSON_IsArray(children)) {
    EMS_LOG(LOG_CRIT, "设备[%s]无子设备树(dev_tree)", dev->no);
    return 0;
  }

  struct group_seen {
    std::string name;
    bool has_bau = false;
  };
  std::vector<group_seen> groups;
  std::vector<const cJSON *> baus;
  std::vector<std::string> bcu_groups;  // the group of each kept BCU entry
  // The reference points into the vector and holds only until the next group is added, so it is
  // used within one step of the loop.
  auto group_of = [&groups](const char *g) -> group_seen & {
    for (group_seen &s : groups)
      if (s.name == g) return s;
    return groups.emplace_back(group_seen{g});
  };

  const cJSON *e = children->child;
  // Once the 32nd group is recorded its first entry is still handled and the loop ends, so later
  // entries are left out even when their group is known.
  for (; e != nullptr && groups.size() < kMaxTreeGroups; e = e->next) {
    const char *type = text_of(cJSON_GetObjectItemCaseSensitive(e, "type"));
    const char *sub = text_of(cJSON_GetObjectItemCaseSensitive(e, "subtype"));
    const char *g = text_of(cJSON_GetObjectItemCaseSensitive(e, "group"));
    if (type == nullptr || std::strcmp(type, "BMS") != 0 || sub == nullptr || g == nullptr) continue;
    group_seen &grp = group_of(g);
    if (std::strcmp(sub, "BAU") == 0) {
      // Set before the checks below, so a group with a BAU entry gets no virtual one, even if that
      // BAU itself is not mapped.
      grp.has_bau = true;
      if (cur_group_not_exist_pcs(tree.get(), g) != 1) continue;
      if (baus.size() >= kMaxTreeList) {
        EMS_LOG(LOG_WARNING, "设备[%s]的BAU超过%zu个, 其余的不映射", dev->no, kMaxTreeList);
        continue;
      }
      // Points into the tree, which has to outlive the second pass.
      baus.push_back(e);
    } else if (std::strcmp(sub, "BCU") == 0) {
      if (bcu_groups.size() >= kMaxTreeList) {
        EMS_LOG(LOG_WARNING, "设备[%s]的BCU超过%zu个, 其余的不计入", dev->no, kMaxTreeList);
        continue;
      }
      bcu_groups.emplace_back(g);
    }
  }
  if (e != nullptr)
    EMS_LOG(LOG_WARNING, "设备[%s]的子设备树超过%zu个组, 其余的条目不映射", dev->no, kMaxTreeGroups);

  for (const cJSON *b : baus) {
    char *no = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(b, "no"));
    char *name = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(b, "name"));
    if (no == nullptr || name == nullptr) continue;
    register_ext_info(chan_ptr, dev, no, no, name);
  }
  // A group with BCUs but no BAU gets a virtual unit: "G1" becomes "G1_BAU". One BCU is enough
  // here, whereas add_vir_bau_node asks for two.
  for (const group_seen &grp : groups) {
    if (grp.has_bau) continue;
    bool has_bcu = false;
    for (const std::string &bg : bcu_groups) has_bcu = has_bcu || bg == grp.name;
    if (!has_bcu || cur_group_not_exist_pcs(tree.get(), grp.name.c_str()) != 1) continue;
    char bau[kBauNameSize];
    std::snprintf(bau, sizeof bau, "%s_BAU", grp.name.c_str());
    register_ext_info(chan_ptr, dev, bau, bau, bau);
  }
  return 0;
}

// Serves only a device of class EMS and returns -1 for others or when the tree cannot be read. It
// counts top-level BCU entries without a "parent" text and makes a virtual unit for each group
// that has at least two.
int add_vir_bau_node(void *chan_ptr, device_t *dev) {
  if (dev == nullptr || dev->dev_type == nullptr || std::strcmp(dev->dev_type, "EMS") != 0) return -1;
  const std::string path = vb_path(kGroupTree);
  file_text text(path);
  if (text.p == nullptr) return -1;
  vb::JsonPtr tree(cJSON_Parse(text.p));
  const cJSON *top = tree ? cJSON_GetObjectItem(tree.get(), "dev_tree") : nullptr;
  // Covers both failures, since top is null when the text did not parse; the log line tells them
  // apart.
  if (!cJSON_IsArray(top)) {
    PROTO_LOG(LOG_ERR, "group device tree %s: %s", path.c_str(), tree ? "no \"dev_tree\" array" : "not JSON");
    return -2;
  }

  struct group_count {
    char name[kGroupNameSize];
    std::vector<const cJSON *> bcus;
  };
  std::vector<group_count> groups;
  bool said_full = false;
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, top) {
    const char *type = text_of(cJSON_GetObjectItem(e, "type"));
    const char *sub = text_of(cJSON_GetObjectItem(e, "subtype"));
    const char *g = text_of(cJSON_GetObjectItem(e, "group"));
    if (type == nullptr || std::strcmp(type, "BMS") != 0 || sub == nullptr || std::strcmp(sub, "BCU") != 0 ||
        g == nullptr || cJSON_IsString(cJSON_GetObjectItem(e, "parent")))
      continue;
    char name[kGroupNameSize];
    // The name is cut before it is compared, so every entry of an overlong group finds the same
    // shortened name.
    vb::utf8_strlcpy(name, g, sizeof name);
    group_count *gc = nullptr;
    for (group_count &c : groups)
      if (std::strcmp(c.name, name) == 0) gc = &c;
    if (gc == nullptr) {
      // When the table is full only new groups are dropped; BCUs of the 32 known ones are still
      // collected, so the loop goes on.
      if (groups.size() >= kMaxTreeGroups) {
        if (!said_full) EMS_LOG(LOG_WARNING, "虚拟BAU: 超过%zu个组, 组[%s]及其后的新组不计入", kMaxTreeGroups, name);
        said_full = true;
        continue;
      }
      gc = &groups.emplace_back();
      std::memcpy(gc->name, name, sizeof name);
    }
    gc->bcus.push_back(e);
  }

  auto &grp = vb::tagdb::group_seams();
  for (const group_count &c : groups) {
    // Groups "A" with 3 BCUs and "B" with 1 give a single unit, "A_BAU".
    if (c.bcus.size() < 2) continue;
    char bau[kBauNameSize];
    std::snprintf(bau, sizeof bau, "%s_BAU", c.name);
    // All BCUs of the group are passed on with the unit's name before the unit itself is
    // registered.
    for (const cJSON *b : c.bcus)
      if (const char *no = text_of(cJSON_GetObjectItem(b, "no"))) grp.get_bcu_dev_info(no, bau);
    grp.register_vir_bau_info(static_cast<channel_t *>(chan_ptr), dev, dev->no, bau, bau);
  }
  return 0;
}

// Hands out the record's own array, not a copy, so it must not be freed, and it can become stale
// when another registration grows the record. Without a record the count is set to 0.
tag_t **get_ext_tag(bms_map_ext_info *ext_par, int *out_sum) {
  if (ext_par == nullptr) {
    if (out_sum != nullptr) *out_sum = 0;
    return nullptr;
  }
  if (out_sum != nullptr) *out_sum = ext_par->tag_sum;
  return ext_par->tag_arr;
}

int is_dev_tag(tag_t *tag) {
  return tag != nullptr && tag->some_pr[0] == reinterpret_cast<void *>(EXT_TAG_MARK) ? 1 : 0;
}

// An index below this count has its name in place, thanks to the acquire.
int get_ext_need_adp_dev_sum(void) { return adapters().sum.load(std::memory_order_acquire); }

// Returns null outside the range 0 to count - 1. The text lies in the list itself and is
// overwritten if the list is cleared and filled again.
const char *get_ext_need_adp_dev_no(int index) {
  adapter_list &l = adapters();
  if (index < 0 || index >= l.sum.load(std::memory_order_acquire)) return nullptr;
  return l.names[static_cast<std::size_t>(index)].data();
}
