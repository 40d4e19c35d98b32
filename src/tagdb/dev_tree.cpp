/*
 * Builds the JSON that describes devices to the local web UI. init_nondisplay_tags fills a set of
 * hidden keys that must be ready before the node list is asked for, since an empty set hides
 * nothing. get_node_sort then walks channels and devices, dev_node_sort makes one node from the
 * device's template, and file_point puts each point that passes tag_info_to_json into its folder.
 * get_dev_tree_from_file stands apart: it reads a configuration file directly and does not use the
 * database or the hidden set.
 */
#include "tagdb/dev_tree.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "common/file_util.h"
#include "common/json.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "settings/language.h"
#include "tagdb/tagdb.h"
#include "tagdb/ui_tags.h"

namespace {

// The built-in hidden-point list: per class, and per child type inside a
// class; keys are "<own type>:<point>", so a child list applies to every
// device whose class or child type carries that name.
const char nondisplay_tag_json[] = R"([
  {"type": "EMS", "nondisplay_tag": ["PowerLimit", "SetPhaseAPower", "SetPhaseBPower", "SetPhaseCPower"]},
  {"type": "LC", "child_type": [
    {"type": "EMS", "nondisplay_tag": ["SingleVoltageTime", "PowerLimit", "AlarmHisCnt"]},
    {"type": "VLC", "nondisplay_tag": ["SingleVoltageTime", "AlarmCnt", "AlarmHisCnt", "SetPhaseAPower",
                                       "SetPhaseBPower", "SetPhaseCPower"]},
    {"type": "LC", "nondisplay_tag": ["SingleVoltageTime"]}]},
  {"type": "METER", "nondisplay_tag": []},
  {"type": "PCS", "nondisplay_tag": []},
  {"type": "CELL", "nondisplay_tag": []},
  {"type": "BMS", "nondisplay_tag": []},
  {"type": "AC", "nondisplay_tag": []},
  {"type": "PV", "nondisplay_tag": []},
  {"type": "TMS", "nondisplay_tag": []},
  {"type": "DG", "nondisplay_tag": []},
  {"type": "FIRE", "nondisplay_tag": []},
  {"type": "OTHERS", "nondisplay_tag": []}
])";

// Longest hidden-point key that is stored, in bytes and counting the colon: "EMS:PowerLimit" takes
// 14. A longer key is logged and left out, so its point stays visible.
constexpr std::size_t kKeyMax = 127;
constexpr std::size_t kTreeNoMax = 63;
constexpr std::size_t kTreeNameMax = 127;

// Written during start-up only, read without a lock afterwards.
std::set<std::string, std::less<>> nondisplay_tags;

// Used both for filling the set and for looking it up, so the two sides cannot drift apart in how
// a key is spelled.
std::string key_of(const char *type, const char *point) {
  std::string k(type != nullptr ? type : "");
  k.append(":").append(point != nullptr ? point : "");
  return k;
}

// Adds "<type>:<point>" for every text of the entry's "nondisplay_tag".
void add_entry(const cJSON *entry) {
  const cJSON *type = cJSON_GetObjectItem(entry, "type");
  const cJSON *points = cJSON_GetObjectItem(entry, "nondisplay_tag");
  // An entry without its own point list adds nothing. The "LC" class is such an entry: its keys
  // come only from its child types.
  if (!cJSON_IsString(type) || !cJSON_IsArray(points)) return;
  const cJSON *p = nullptr;
  cJSON_ArrayForEach(p, points) {
    if (!cJSON_IsString(p)) continue;
    std::string k = key_of(type->valuestring, p->valuestring);
    if (k.size() > kKeyMax) {
      PROTO_LOG(LOG_ERR, "nondisplay tag key longer than %zu characters: %s", kKeyMax, k.c_str());
      continue;
    }
    nondisplay_tags.insert(std::move(k));
  }
}

bool is_text(const char *s) { return s != nullptr && *s != '\0'; }

// A fixed status point of every device.
struct fixed_point {
  const char *name;
  const char *disp;  // message id
  int type;
  DATA_HISTORY_TYPE history;
  const char *desc;  // message id, "" for none
};
constexpr fixed_point kFixedStatus[] = {
    {"Online", "Status", 0, HISTORY_TYPE_CHANGE, "0:Offline;1:Online;"},
    {"vendor", "Vendor", 3, HISTORY_TYPE_OFF, ""},
    {"model", "Model", 3, HISTORY_TYPE_OFF, ""},
    {"FaultWords", "Number of fault words", 0, HISTORY_TYPE_OFF, ""},
};

// Files the point object of a template point into its folder; property
// 0 goes to data_folder (DATA for read points, SETTING for write points).
void file_point(reg_info_t *info, device_t *dev, cJSON *alarm, cJSON *status, cJSON *data_folder) {
  cJSON *folder = nullptr;
  // Alarm and system points go to the same folders whether they are read or written; only real
  // data depends on the caller's data_folder. An unknown property drops the point with an ERR
  // line.
  switch (info->property) {
    case PROPERTY_SYSTEM: folder = status; break;
    case PROPERTY_ALARM: folder = alarm; break;
    case PROPERTY_REALDATA: folder = data_folder; break;
    default:
      PROTO_LOG(LOG_ERR, "node[%s] property error, property:%d", info->name, info->property);
      return;
  }
  // NULL means the point is hidden or could not be made, and it is then left out. Otherwise the
  // folder takes ownership of the object.
  if (cJSON *p = tag_info_to_json(info, dev, 1)) cJSON_AddItemToArray(folder, p);
}

const char *or_empty(const char *s) { return s != nullptr ? s : ""; }

}  // namespace

void init_nondisplay_tags(void) {
  vb::JsonPtr root(cJSON_Parse(nondisplay_tag_json));
  if (!root) {
    PROTO_LOG(LOG_ERR, "Failed to parse nondisplay_tag_json");
    return;
  }
  const cJSON *cls = nullptr;
  cJSON_ArrayForEach(cls, root.get()) {
    // Class and child entries land in one flat set. The child "VLC" of "LC", for example, adds
    // "VLC:AlarmCnt", with no trace of the parent class in the key.
    add_entry(cls);
    const cJSON *children = cJSON_GetObjectItem(cls, "child_type");
    const cJSON *child = nullptr;
    if (cJSON_IsArray(children)) cJSON_ArrayForEach(child, children) add_entry(child);
  }
}

int is_nondisplay_tag(char *dev_type, const char *tag_name, const char *dev_child_type) {
  if (nondisplay_tags.empty()) return 0;
  // The child type is tried first, but a miss still falls through to the class key. A device of
  // class "EMS" with child type "X" therefore still has "PowerLimit" hidden through
  // "EMS:PowerLimit".
  if (is_text(dev_child_type) && nondisplay_tags.count(key_of(dev_child_type, tag_name)) != 0) return 1;
  return nondisplay_tags.count(key_of(dev_type, tag_name)) != 0 ? 1 : 0;
}

void free_nondisplay_tags(void) { nondisplay_tags.clear(); }

cJSON *tag_info_to_json(reg_info_t *info, device_t *dev, int ui_check) {
  if (info == nullptr || dev == nullptr) return nullptr;
  // The built-in list comes first and applies to every point, alarms included; ui_check switches
  // off only the UI configuration below.
  if (is_nondisplay_tag(const_cast<char *>(dev->dev_type), info->name, dev->dev_child_type)) return nullptr;
  // Alarm points skip the UI configuration, so it cannot hide an alarm.
  if (ui_check != 0 && info->property != PROPERTY_ALARM &&
      ui_tag_show(info->name, dev->no, dev->dev_type, dev->dev_child_type) == 0)
    return nullptr;
  vb::JsonPtr p(cJSON_CreateObject());
  if (!p) return nullptr;
  cJSON_AddStringToObject(p.get(), "NAME", info->name);
  cJSON_AddStringToObject(p.get(), "DISP", info->disp_name);
  cJSON_AddNumberToObject(p.get(), "TYPE", info->data_type);
  cJSON_AddNumberToObject(p.get(), "SCALE", info->scale);
  cJSON_AddNumberToObject(p.get(), "PROPERTY", info->property);
  cJSON_AddNumberToObject(p.get(), "HAS_HISTORY", info->history_type != HISTORY_TYPE_OFF ? 1 : 0);
  cJSON_AddStringToObject(p.get(), "DESC", info->desc.c_str());
  // Equal or reversed limits mean no usable range, so both members are left out: 0 and 0 gives
  // neither, 0 and 100 gives both.
  if (info->min < info->max) {
    cJSON_AddNumberToObject(p.get(), "MIN", info->min);
    cJSON_AddNumberToObject(p.get(), "MAX", info->max);
  }
  return p.release();
}

cJSON *dev_node_sort(device_t *dev) {
  if (dev == nullptr) return nullptr;
  // The template supplies the points, so a device without one has no node at all, not an empty
  // one.
  template_t *t = dev->use_template;
  if (t == nullptr) {
    PROTO_LOG(LOG_ERR, "device[%s] template is null", dev->no);
    return nullptr;
  }
  vb::JsonPtr node(cJSON_CreateObject());
  if (!node) return nullptr;
  cJSON_AddStringToObject(node.get(), "TYPE", or_empty(dev->dev_type));
  cJSON_AddStringToObject(node.get(), "DEV_NO", dev->no);
  cJSON_AddStringToObject(node.get(), "DISP", dev->disp_name);
  cJSON_AddStringToObject(node.get(), "CHILD_TYPE", or_empty(dev->dev_child_type));
  // Owned by node from here on, in the order they are shown.
  cJSON *alarm = cJSON_AddArrayToObject(node.get(), "ALARM");
  cJSON *status = cJSON_AddArrayToObject(node.get(), "STATUS");
  cJSON *setting = cJSON_AddArrayToObject(node.get(), "SETTING");
  cJSON *data = cJSON_AddArrayToObject(node.get(), "DATA");
  // If one folder could not be made, the node is given up whole; its JsonPtr frees the folders
  // already attached.
  if (alarm == nullptr || status == nullptr || setting == nullptr || data == nullptr) return nullptr;
  // Read points are filed before write points, so in ALARM and STATUS, which both share, the read
  // ones come first.
  for (auto &r : t->read_tags) file_point(&r->read_reg, dev, alarm, status, data);
  for (auto &w : t->write_tags) file_point(&w->write_reg, dev, alarm, status, setting);
  for (const fixed_point &f : kFixedStatus) {
    // A temporary point record lets the fixed points go through the same conversion as template
    // points. Its property is left at its initial value, which does not matter for the folder
    // because the object is added to STATUS directly.
    reg_info_t info{};
    local_strlcpy(info.name, f.name, sizeof info.name);
    vb::utf8_strlcpy(info.disp_name, language_translate(f.disp), sizeof info.disp_name);
    info.data_type = f.type;
    info.history_type = f.history;
    info.desc = *f.desc != '\0' ? language_translate(f.desc) : "";
    // ui_check is 0, so the UI configuration cannot remove a fixed point; the hidden-point list
    // still can.
    if (cJSON *p = tag_info_to_json(&info, dev, 0)) cJSON_AddItemToArray(status, p);
  }
  return node.release();
}

char *get_node_sort(int *out_len) {
  vb::JsonPtr list(cJSON_CreateArray());
  if (!list) return nullptr;
  vantor_bridge_t *var = get_vantor_bridge_var();
  // Without a database the answer is the empty list "[]" with length 2, not NULL.
  if (var != nullptr) {
    for (std::size_t c = 0; c < var->channels.size(); ++c) {
      channel_t *chan = var->channels[c];
      if (chan == nullptr) continue;
      PROTO_LOG(LOG_DEBUG, "channel:%s", chan->channel);
      for (std::size_t d = 0; d < chan->devs.size(); ++d) {
        device_t *dev = chan->devs[d];
        if (dev == nullptr) {
          PROTO_LOG(LOG_ERR, "channel[%s] device slot %zu is empty", chan->channel, d);
          continue;
        }
        cJSON *node = dev_node_sort(dev);
        // A device that gives no node is logged and skipped, so one bad device does not cost the
        // caller the rest of the list.
        if (node == nullptr) {
          PROTO_LOG(LOG_ERR, "device[%s] template_node_sort return null", dev->no);
          continue;
        }
        cJSON_AddItemToArray(list.get(), node);
      }
    }
  }
  vb::JsonText text(cJSON_PrintUnformatted(list.get()));
  if (!text) return nullptr;
  const std::size_t len = std::strlen(text.get());
  // The text is copied into malloc'd memory so that the caller's free() fits, whichever allocator
  // cJSON has been set up with.
  char *out = static_cast<char *>(std::malloc(len + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.get(), len + 1);
  // The length leaves out the terminating zero, which is copied all the same.
  if (out_len != nullptr) *out_len = static_cast<int>(len);
  return out;
}

cJSON *get_dev_tree_from_file(char *file_path) {
  if (file_path == nullptr) return nullptr;
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(file_path), &std::free);
  if (!text) {
    PROTO_LOG(LOG_ERR, "read file %s error", file_path);
    return nullptr;
  }
  vb::JsonPtr root(json_parse_string_with_comments(text.get()));
  if (!root) {
    PROTO_LOG(LOG_ERR, "parse file %s error", file_path);
    return nullptr;
  }
  const cJSON *classes = cJSON_GetObjectItem(root.get(), "dev_class");
  if (!cJSON_IsArray(classes)) {
    PROTO_LOG(LOG_ERR, "no dev_class in file %s", file_path);
    return nullptr;
  }
  vb::JsonPtr tree(cJSON_CreateObject());
  if (!tree) return nullptr;
  cJSON *list = cJSON_AddArrayToObject(tree.get(), "dev_tree");
  if (list == nullptr) return nullptr;
  const cJSON *cls = nullptr;
  cJSON_ArrayForEach(cls, classes) {
    const cJSON *type = cJSON_GetObjectItem(cls, "type");
    const cJSON *devs = cJSON_GetObjectItem(cls, "devs");
    // A class without a text type or with no devices adds nothing and does not fail the call.
    if (!cJSON_IsString(type) || !cJSON_IsArray(devs) || cJSON_GetArraySize(devs) == 0) continue;
    const cJSON *dev = nullptr;
    cJSON_ArrayForEach(dev, devs) {
      const cJSON *no = cJSON_GetObjectItem(dev, "no");
      const cJSON *name = cJSON_GetObjectItem(dev, "name");
      if (!cJSON_IsString(no) || !cJSON_IsString(name)) continue;
      // The copies bound what reaches the UI: a number of 70 ASCII characters is cut to its first
      // 63 here, whereas device_create refuses any number that does not fit its record.
      char no_buf[kTreeNoMax + 1];
      char name_buf[kTreeNameMax + 1];
      vb::utf8_strlcpy(no_buf, no->valuestring, sizeof no_buf);
      vb::utf8_strlcpy(name_buf, name->valuestring, sizeof name_buf);
      cJSON *e = cJSON_CreateObject();
      if (e == nullptr) return nullptr;
      // Attached before its members are added, so the tree owns the entry from the start and frees
      // it on an early return.
      cJSON_AddItemToArray(list, e);
      cJSON_AddStringToObject(e, "type", type->valuestring);
      // The device's own "type" becomes "subtype" because "type" already carries the class;
      // without a text value the member is left out.
      const cJSON *sub = cJSON_GetObjectItem(dev, "type");
      if (cJSON_IsString(sub)) cJSON_AddStringToObject(e, "subtype", sub->valuestring);
      cJSON_AddStringToObject(e, "no", no_buf);
      cJSON_AddStringToObject(e, "name", name_buf);
    }
  }
  return tree.release();
}
