/*
 * Loads the custom north node map from JSON into the bridge's northdevs record and creates the
 * points and tags its special points define. north_cloud_load_nodemap walks the entries; each one
 * gets its two name maps and then its special points, which go either to the EMS point registry
 * or, through sys_special_tags_create, onto a device already in the tag database. The record made
 * by north_node_map_new has to be attached to the bridge before the load runs.
 */
#include "north/nodemap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "common/enums.h"
#include "common/file_util.h"
#include "common/json.h"
#include "ems/ems_points.h"
#include "north/north.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "tagdb/dev_lookup.h"
#include "tagdb/device_seams.h"
#include "tagdb/tagdb.h"

namespace {

// The match with an entry's "dev" is exact, case included: "ems" is looked up as an ordinary
// device.
constexpr const char *kEmsDev = "EMS";

// Field sizes of the loaded form (terminator included).
constexpr std::size_t kDevSize = sizeof(dev_entry{}.devname);
constexpr std::size_t kDevTypeSize = sizeof(dev_entry{}.devtype);
constexpr std::size_t kTagTextSize = 64;  // "newtag", "name", map names

// Whether text fits a field of size bytes (terminator included).
bool fits(const char *text, std::size_t size) { return std::strlen(text) < size; }

// One map ("alarmparam" or "dataparam") into its hash map: members whose
// value is an array of a text and a scale; the first entry under a key stays.
void load_param_map(const cJSON *param, std::unordered_map<std::string, nodemap_entry> &map) {
  if (!cJSON_IsObject(param)) return;
  const cJSON *member = nullptr;
  cJSON_ArrayForEach(member, param) {
    // A member of the wrong shape is passed over without a log line, whereas a malformed special
    // point ends the load.
    if (member->string == nullptr || !cJSON_IsArray(member) || cJSON_GetArraySize(member) < 2) continue;
    const cJSON *cloud = cJSON_GetArrayItem(member, 0);
    const cJSON *scale = cJSON_GetArrayItem(member, 1);
    if (!cJSON_IsString(cloud)) continue;
    nodemap_entry e;
    vb::utf8_strlcpy(e.uatag, member->string, sizeof e.uatag);
    // The comparison uses the name after it was cut to the field, so two long names that differ
    // only beyond the cut count as one and the later is dropped.
    if (map.find(e.uatag) != map.end()) continue;  // the first member under a name stays
    e.customtag = std::make_unique<north_customtag>();
    vb::utf8_strlcpy(e.customtag->cloudtag, cloud->valuestring, sizeof e.customtag->cloudtag);
    // valueint holds the integer part, so a scale of 2.7 is stored as 2, and 0.1 as 0, the same as
    // a scale that is not a number.
    e.customtag->scale = cJSON_IsNumber(scale) ? scale->valueint : 0;
    std::string key = e.uatag;
    map.emplace(std::move(key), std::move(e));
  }
}

// The point of the "EMS" point registry of a special point; its texts are
// kept for the process, as the registry's rows need.
void add_ems_special(const special_point &sp, int addr) {
  ems_base_variant_t row{};
  row.dev = kEmsDev;
  row.variant = vb::tagdb::keep_text(sp.newtag.c_str());
  row.name = vb::tagdb::keep_text(sp.name.c_str());
  row.desc = vb::tagdb::keep_text(sp.desc.c_str());
  row.history_type = "both";
  row.flag = 0;
  row.data_type = EMS_POINT_INT;
  row.point_type = 0;
  row.fun_code = 4;
  row.addr = static_cast<uint16_t>(addr);
  row.type = TYPE_INT;
  row.order = ORDER_AB;
  row.coefficient = 1.0f;
  ems_base_variant_sing_add(&row);
}

// The load of one device entry's special points. -1 when one is malformed.
int load_specials(vantor_bridge_t *var, const cJSON *specials, dev_entry &entry, int i, int &next_ems_addr) {
  if (!cJSON_IsArray(specials)) return 0;
  const bool ems = std::strcmp(entry.devname, kEmsDev) == 0;
  channel_t *chan = nullptr;
  device_t *dev = nullptr;
  // For "EMS" the lookup is skipped and dev stays null, so dev may be used only in the branches
  // for other devices. An unknown device loses its special points but still returns 0: the entry
  // and its name maps stay and the load goes on.
  if (!ems && find_dev_channel_pr_by_dev_no(var, entry.devname, &chan, &dev) != 0) {
    EMS_LOG(LOG_ERR, "nodemap device[%d] is null", i);
    return 0;
  }
  const int n = cJSON_GetArraySize(specials);
  for (int j = 0; j < n; ++j) {
    const cJSON *p = cJSON_GetArrayItem(specials, j);
    const cJSON *newtag = cJSON_GetObjectItemCaseSensitive(p, "newtag");
    const cJSON *name = cJSON_GetObjectItemCaseSensitive(p, "name");
    const cJSON *desc = cJSON_GetObjectItemCaseSensitive(p, "desc");
    const cJSON *other = cJSON_GetObjectItemCaseSensitive(p, "othervalue");
    const cJSON *srctag = cJSON_GetObjectItemCaseSensitive(p, "srctag");
    if (!cJSON_IsString(newtag) || !cJSON_IsString(name) || !cJSON_IsString(desc) || !cJSON_IsNumber(other) ||
        !cJSON_IsArray(srctag)) {
      EMS_LOG(LOG_ERR, "%s %d Invalid specialparam format", entry.devname, j);
      return -1;
    }
    // The length is counted in bytes: 63 pass and 64 are refused, so a name in multi-byte UTF-8
    // reaches the limit with fewer characters. This test precedes the store and the address count,
    // so a refused point uses up neither.
    if (!fits(newtag->valuestring, kTagTextSize) || !fits(name->valuestring, kTagTextSize)) {
      EMS_LOG(LOG_ERR,
              "nodemap entry %d (%s) special point %d refused: \"newtag\" or \"name\" longer than %zu "
              "characters",
              i, entry.devname, j, kTagTextSize - 1);
      continue;
    }
    // The reference points into a vector that may move its elements when the next point is added,
    // so neither it nor its address may be kept beyond this pass.
    special_point &sp = entry.special.emplace_back();
    entry.special_count = static_cast<int>(entry.special.size());
    sp.newtag = newtag->valuestring;
    sp.name = name->valuestring;
    sp.desc = desc->valuestring;
    sp.othervalue = other->valueint;
    if (ems) {
      // The counter belongs to the caller and runs on across entries: with two points in one "EMS"
      // entry and one in a later one, they get 112, 113 and 114.
      add_ems_special(sp, next_ems_addr++);
    } else if (dev->sys_info_tags.size() >= TAGDB_MAX_SYS_TAGS) {
      EMS_LOG(LOG_ERR,
              "nodemap entry %d (%s) special point %d (%s) refused: the device's %zu system-tag slots are "
              "taken",
              i, entry.devname, j, sp.newtag.c_str(), TAGDB_MAX_SYS_TAGS);
    } else {
      // The result is not checked: when the tag cannot be made, for example because its key is
      // taken, the point stays stored without one.
      sys_special_tags_create(chan, var, dev, &sp, sp.newtag.c_str(), sp.name.c_str(), sp.desc.c_str());
    }
    // Malformed source tags leave node null but do not fail the load.
    sp.node = parse_inside_node(srctag, &sp.node_count);
  }
  return 0;
}

}  // namespace

namespace vb::north {

northdev_t *north_node_map_new() {
  static std::mutex mu;
  // A deque does not move its elements when it grows at the end, so pointers handed out earlier
  // stay valid; a vector would break them.
  static std::deque<northdev_t> records;
  std::lock_guard lk(mu);
  return &records.emplace_back();
}

}  // namespace vb::north

std::unique_ptr<nodetrans[]> parse_nodetrans(const cJSON *array, int *count) {
  const int n = cJSON_GetArraySize(array);
  // Written before the elements are checked, so the count is also set when nullptr is returned;
  // test the pointer before using the count as a bound.
  if (count != nullptr) *count = n;
  // An empty array gives a non-null result with count 0, which keeps nullptr for malformed input
  // alone.
  auto out = std::make_unique<nodetrans[]>(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    const cJSON *e = cJSON_GetArrayItem(array, k);
    const cJSON *src = cJSON_GetObjectItemCaseSensitive(e, "src");
    const cJSON *dest = cJSON_GetObjectItemCaseSensitive(e, "dest");
    if (!cJSON_IsNumber(src) || !cJSON_IsNumber(dest)) {
      EMS_LOG(LOG_ERR, "Invalid nodetrans format");
      return nullptr;
    }
    out[k].source_value = src->valueint;
    out[k].expect_value = dest->valueint;
  }
  return out;
}

std::unique_ptr<inside_node[]> parse_inside_node(const cJSON *array, int *count) {
  const int n = cJSON_GetArraySize(array);
  if (count != nullptr) *count = n;
  auto out = std::make_unique<inside_node[]>(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    const cJSON *e = cJSON_GetArrayItem(array, k);
    const cJSON *devname = cJSON_GetObjectItemCaseSensitive(e, "devname");
    const cJSON *tag = cJSON_GetObjectItemCaseSensitive(e, "tag");
    const cJSON *valuelist = cJSON_GetObjectItemCaseSensitive(e, "valuelist");
    if (!cJSON_IsString(devname) || !cJSON_IsString(tag) || !cJSON_IsArray(valuelist)) {
      EMS_LOG(LOG_ERR, "Invalid inside_node format\n");
      return nullptr;
    }
    vb::utf8_strlcpy(out[k].devname, devname->valuestring, sizeof out[k].devname);
    vb::utf8_strlcpy(out[k].inside_tag, tag->valuestring, sizeof out[k].inside_tag);
    // A malformed pair costs only this source tag its pairs: trans is null while the tag itself is
    // kept.
    out[k].trans = parse_nodetrans(valuelist, &out[k].trans_count);
  }
  return out;
}

tag_t *sys_special_tags_create(channel_t *, vantor_bridge_t *var, device_t *dev, special_point *,
                               const char *newtag, const char *name, const char *desc) {
  if (var == nullptr || dev == nullptr || newtag == nullptr) return nullptr;
  // Tested before add_tag, so a refusal leaves no key behind in the tag map.
  if (dev->sys_info_tags.size() >= TAGDB_MAX_SYS_TAGS) {
    PROTO_LOG(LOG_ERR, "tag %s.%s refused: the device's system-tag slots are taken", dev->no, newtag);
    return nullptr;
  }
  // The record, its key in the tag map and its place among the system tags.
  tag_t *tag = vb::tagdb::add_tag(dev, newtag, TYPE_TAG_INT, vb::tagdb::tag_list::sys);
  if (tag == nullptr) {
    PROTO_LOG(LOG_ERR, "hash_intptr_addptr failed, key: %s.%s", dev->no, newtag);
    return nullptr;
  }
  tag->disp_name = vb::tagdb::keep_text(name != nullptr ? name : newtag);
  tag->desc = vb::tagdb::keep_text(desc);
  tag->point_type = 2;
  tag->property = PROPERTY_REALDATA;
  tag->history_type = HISTORY_TYPE_BOTH;
  vb::tagdb::ua_device_seams &ua = vb::tagdb::ua_seams();
  char enum_name[TAG_KEY_SIZE + 8];
  std::snprintf(enum_name, sizeof enum_name, "%s.%s_enum", dev->no, tag->name);
  // A failure here is only logged; the tag is still published and returned, with a null
  // enumeration type.
  tag->ua_enum_type = ua.ua_creat_custom_enum(var->ua_server_param, enum_name, desc != nullptr ? desc : "");
  if (tag->ua_enum_type != nullptr)
    PROTO_LOG(LOG_NOTICE, "dev:%s tag:%s creat ua custom enum success", dev->no, tag->name);
  else
    PROTO_LOG(LOG_ERR, "dev:%s tag:%s creat ua custom enum err!!!!!!!", dev->no, tag->name);
  // Comes after the texts, property and enumeration type are set, because the tag is handed over
  // here for publishing.
  ua.ua_server_add_data_item(var, dev, tag, 1, 1, nullptr);
  PROTO_LOG(LOG_INFO, "Add success: %s", tag->dev_tag_name);
  return tag;
}

int north_cloud_load_nodemap(const char *path) {
  vantor_bridge_t *var = get_vantor_bridge_var();
  northdev_t *nodes = var != nullptr ? var->northdevs : nullptr;
  if (var == nullptr || path == nullptr || nodes == nullptr) {
    EMS_LOG(LOG_ERR, "p_nodes_cfg:%p cfg_file:%p", static_cast<void *>(nodes), static_cast<const void *>(path));
    return -1;
  }
  // Emptied before the file is read, so a file that is unreadable or not JSON leaves an empty map,
  // not the previous one.
  nodes->devs.clear();
  nodes->devnum = 0;
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path), &std::free);
  if (!text) {
    EMS_LOG(LOG_ERR, "read cfg file %s error", path);
    return -1;
  }
  vb::JsonPtr root(cJSON_Parse(text.get()));
  if (!root) {
    EMS_LOG(LOG_ERR, "parse cfg file error");
    return -1;
  }
  // Together with the limit check in the loop, this means the vector never reallocates during the
  // load, so references to its entries hold.
  nodes->devs.reserve(NORTH_NODEMAP_MAX_DEVS);
  int next_ems_addr = NORTH_NODEMAP_EMS_FIRST_ADDR;
  const cJSON *map = cJSON_GetObjectItemCaseSensitive(root.get(), "nodemap");
  // A missing "nodemap" array counts as zero entries and the load succeeds.
  const int n = cJSON_IsArray(map) ? cJSON_GetArraySize(map) : 0;
  for (int i = 0; i < n; ++i) {
    const cJSON *item = cJSON_GetArrayItem(map, i);
    const char *dev = vb::json_text(item, "dev");
    const char *devtype = vb::json_text(item, "devtype");
    // Counts the entries taken, not the file index i, so an entry refused for its length leaves
    // its place free: 65 entries with one over-long "dev" still load 64.
    if (nodes->devs.size() >= static_cast<std::size_t>(NORTH_NODEMAP_MAX_DEVS)) {
      EMS_LOG(LOG_ERR, "nodemap entry %d (%s) refused: more than %d entries", i, dev != nullptr ? dev : "",
              NORTH_NODEMAP_MAX_DEVS);
      continue;
    }
    if ((dev != nullptr && !fits(dev, kDevSize)) || (devtype != nullptr && !fits(devtype, kDevTypeSize))) {
      EMS_LOG(LOG_ERR, "nodemap entry %d refused: \"dev\" longer than %zu or \"devtype\" longer than %zu characters",
              i, kDevSize - 1, kDevTypeSize - 1);
      continue;
    }
    dev_entry &entry = nodes->devs.emplace_back();
    // Updated with each entry rather than after the loop, so devnum is also right when a malformed
    // special point ends the load early.
    nodes->devnum = static_cast<int>(nodes->devs.size());
    if (dev != nullptr) std::snprintf(entry.devname, sizeof entry.devname, "%s", dev);
    if (devtype != nullptr) std::snprintf(entry.devtype, sizeof entry.devtype, "%s", devtype);
    const cJSON *lcnum = cJSON_GetObjectItemCaseSensitive(item, "lcnum");
    if (cJSON_IsNumber(lcnum)) entry.lcnum = lcnum->valueint;
    load_param_map(cJSON_GetObjectItemCaseSensitive(item, "alarmparam"), entry.alarmentry);
    load_param_map(cJSON_GetObjectItemCaseSensitive(item, "dataparam"), entry.dataentry);
    // On failure the current entry stays in the list too, with its maps and the points before the
    // malformed one; tags already created are not removed.
    if (load_specials(var, cJSON_GetObjectItemCaseSensitive(item, "specialparam"), entry, i, next_ems_addr) != 0)
      return -1;
  }
  return 0;
}
