// Loading the station MQTT map: the classes, devices and points that the
// report builders walk (north_mqtt_msgs.cpp).
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/enums.h"
#include "common/json.h"
#include "north/north_mqtt.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"

namespace {

// These limits count characters without the NUL. A longer text refuses the whole map, so the later
// copies of names and numbers do not cut them short.
constexpr std::size_t kTagNameMax = sizeof(mqt_north_tag_t::name) - 1;    // 63
// Taken from no but also applied to disp_name in load_class, so a change to the size of either
// field has to keep this limit within both.
constexpr std::size_t kDevTextMax = sizeof(mqt_north_dev_t::no) - 1;      // 31
constexpr std::size_t kClassNameMax = sizeof(mqt_north_class_t::name) - 1;  // 63

// A missing key becomes "", so the length checks and "%s" prints below have a text to work on.
const char *text_or_empty(const cJSON *object, const char *key) {
  const char *t = vb::json_text(object, key);
  return t != nullptr ? t : "";
}

// The point's value type: "I32" 0, "F32" 1, any other name 1 (logged).
int point_data_type(const char *dev_no, const char *tag, const char *type_name) {
  // The result is what tag_value and alarm_value test: 1 reads the tag as a float, anything else
  // as an integer. The comparison is exact, so "i32" would be read as a float.
  if (std::strcmp(type_name, "I32") == 0) return 0;
  if (std::strcmp(type_name, "F32") == 0) return 1;
  EMS_LOG(LOG_WARNING, "device %s tag %s: unknown data type %s, read as float", dev_no, tag, type_name);
  return 1;
}

// The points of one device into dev: 0, or -1 when the device has more
// realdata or alarm points than a device may hold or a name too long
// (logged).
int load_points(const cJSON *tag_info, mqt_north_dev_t *dev) {
  int j = 0;
  const cJSON *pt = nullptr;
  // A device without "tag_info" passes nullptr here. The loop then runs zero times and the device
  // loads with no points.
  cJSON_ArrayForEach(pt, tag_info) {
    // Counted before any skip, so the logged index is the element's position in tag_info and not
    // its place in a list.
    const int idx = j++;
    // A point is an array of name, property and type. cJSON gives nullptr for an item that is not
    // there and the type tests are false for nullptr, so a short array ends in the skip below.
    const cJSON *name = cJSON_GetArrayItem(pt, 0);
    const cJSON *prop = cJSON_GetArrayItem(pt, 1);
    const cJSON *type = cJSON_GetArrayItem(pt, 2);
    if (!cJSON_IsArray(pt) || !cJSON_IsString(name) || !cJSON_IsString(prop) || !cJSON_IsString(type)) {
      EMS_LOG(LOG_NOTICE, "invalid north tag :%d", idx);
      continue;
    }
    const int property = get_property_by_string(prop->valuestring);
    // Points of other properties are passed over before the name check, so an overlong name among
    // them does not refuse the map.
    if (property != PROPERTY_REALDATA && property != PROPERTY_ALARM) continue;
    if (std::strlen(name->valuestring) > kTagNameMax) {
      EMS_LOG(LOG_ERR, "north map refused: device %s tag name %s is longer than %zu characters", dev->no,
              name->valuestring, kTagNameMax);
      return -1;
    }
    std::vector<mqt_north_tag_t> &list = property == PROPERTY_ALARM ? dev->alarm_tags : dev->realdata_tags;
    // Each list has its own limit: a device may hold MQT_NORTH_TAG_MAX alarm points and as many
    // realdata points besides.
    if (static_cast<int>(list.size()) >= MQT_NORTH_TAG_MAX) {
      EMS_LOG(LOG_ERR, "north map refused: device %s has more than %d %s tags", dev->no, MQT_NORTH_TAG_MAX,
              property == PROPERTY_ALARM ? "alarm" : "realdata");
      return -1;
    }
    mqt_north_tag_t &t = list.emplace_back();
    std::snprintf(t.name, sizeof t.name, "%s", name->valuestring);
    t.property = property;
    t.data_type = point_data_type(dev->no, t.name, type->valuestring);
  }
  return 0;
}

// One class element (its index in the map: ci) into a new record, or
// nullptr when something of it is beyond the limits (logged).
std::unique_ptr<mqt_north_class_t> load_class(const cJSON *c, int ci) {
  auto cls = std::make_unique<mqt_north_class_t>();
  const char *class_type = vb::json_text(c, "class_type");
  if (class_type != nullptr) {
    // A class without class_type still loads, but period_class and exact_class pass over it, so
    // its devices do not appear in the reports.
    cls->class_type = class_type;
    cls->has_class_type = true;
  }
  const char *name = text_or_empty(c, "name");
  if (std::strlen(name) > kClassNameMax) {
    EMS_LOG(LOG_ERR, "north map refused: class[%d] name %s is longer than %zu characters", ci, name, kClassNameMax);
    return nullptr;
  }
  std::snprintf(cls->name, sizeof cls->name, "%s", name);
  // In seconds: the period report compares it with epoch time, so a device last sent at 1000 is
  // due again at 1300.
  cls->interval = 300;
  EMS_LOG(LOG_INFO, "class[%d] class_type:%s, name:%s, default interval:%d", ci,
          cls->has_class_type ? cls->class_type.c_str() : "(null)", cls->name, cls->interval);

  int di = 0;
  const cJSON *d = nullptr;
  cJSON_ArrayForEach(d, cJSON_GetObjectItemCaseSensitive(c, "devs")) {
    if (cls->num() >= MQT_NORTH_DEV_MAX) {
      EMS_LOG(LOG_ERR, "north map refused: class[%d] %s has more than %d devices", ci, cls->name, MQT_NORTH_DEV_MAX);
      return nullptr;
    }
    const char *no = text_or_empty(d, "no");
    const char *disp = text_or_empty(d, "name");
    // Numbers are matched whole with strcmp against the tag database, so a cut number would find
    // no device or a wrong one.
    if (std::strlen(no) > kDevTextMax || std::strlen(disp) > kDevTextMax) {
      EMS_LOG(LOG_ERR, "north map refused: class[%d][%d] device number %s or name %s is longer than %zu characters",
              ci, di, no, disp, kDevTextMax);
      return nullptr;
    }
    // Each device has its own allocation, so a pointer handed out by class_dev does not move when
    // the vector grows.
    auto dev = std::make_unique<mqt_north_dev_t>();
    std::snprintf(dev->no, sizeof dev->no, "%s", no);
    std::snprintf(dev->disp_name, sizeof dev->disp_name, "%s", disp);
    EMS_LOG(LOG_INFO, "class[%d][%d], no:%s, name:%s", ci, di, dev->no, dev->disp_name);
    // Returning here also frees the class and the devices already read into it.
    if (load_points(cJSON_GetObjectItemCaseSensitive(d, "tag_info"), dev.get()) != 0) return nullptr;
    cls->mqt_north_dev.push_back(std::move(dev));
    ++di;
  }
  return cls;
}

}  // namespace

// Returns 0, or -1 with var unchanged. Classes are appended, so a second call adds to those of the
// first.
int load_north_dev_info(mqt_north_var_t *var, const char *path) {
  if (var == nullptr || path == nullptr) {
    EMS_LOG(LOG_ERR, "var:%p cfg_file:%p", static_cast<void *>(var), static_cast<const void *>(path));
    return -1;
  }
  const std::string file = vb_path(path);
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(file.c_str()), &std::free);
  if (!text) {
    EMS_LOG(LOG_ERR, "read cfg file %s error", path);
    return -1;
  }
  vb::JsonPtr root(cJSON_Parse(text.get()));
  if (!root) {
    EMS_LOG(LOG_ERR, "parse cfg file %s error", path);
    return -1;
  }
  const cJSON *classes = cJSON_GetObjectItemCaseSensitive(root.get(), "dev_class");
  // Also catches a missing "dev_class". An empty array is accepted and adds nothing.
  if (!cJSON_IsArray(classes)) {
    EMS_LOG(LOG_ERR, "get north dev info failed");
    return -1;
  }
  // The classes are made aside and kept only when the whole map fits.
  std::vector<std::unique_ptr<mqt_north_class_t>> loaded;
  const cJSON *c = nullptr;
  cJSON_ArrayForEach(c, classes) {
    // Counts the classes of earlier loads too: with 2 in var and 1 read so far the next index is
    // 3. The class limit thus holds over all loads together.
    const int ci = var->num + static_cast<int>(loaded.size());
    if (ci >= MQT_NORTH_CLASS_MAX) {
      EMS_LOG(LOG_ERR, "north map refused: %s has more than %d classes", path, MQT_NORTH_CLASS_MAX);
      return -1;
    }
    std::unique_ptr<mqt_north_class_t> cls = load_class(c, ci);
    if (!cls) {
      EMS_LOG(LOG_ERR, "north map refused: %s is beyond the limits of the map", path);
      return -1;
    }
    loaded.push_back(std::move(cls));
  }
  // Nothing after this point refuses the map. num is then set from the vector, because the next
  // load starts its index there.
  for (auto &cls : loaded) var->mqt_north_class.push_back(std::move(cls));
  var->num = static_cast<int>(var->mqt_north_class.size());
  return 0;
}
