// The station MQTT payloads: Login, HeartBeat, PeriodReport, AlarmReport,
// CabInfo and the answers to the Get requests, and the Login reply parser.
//
// The reports walk the devices of the tag database (every device of every
// channel, then the mirrored devices of the group members) and find each in
// the loaded map by its class key and number. A tag of a map device is the
// tag of that name of the source device: through the tag index for a local
// device, through the mirror view's lists (ro, rw, then sys) for a mirrored
// one.
#include <cjson/cJSON.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "group/slave_mirror.h"
#include "north/north_model.h"
#include "north/north_mqtt.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "settings/lc_list.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

constexpr const char *kVendor = "BRELOX";

// A device of the tag database as the reports see it: a local device, or a
// mirrored one with its view.
struct src_dev {
  device_t *dev = nullptr;
  const slave_ems_dev_view *view = nullptr;  // set for a mirrored device
};

// Calls f(src) for every device of the reports, in order.
template <class F>
void for_each_src_dev(F &&f) {
  for_each_north_device(get_vantor_bridge_var(),
                        [&](device_t *dev, const slave_ems_dev_view *view) { f(src_dev{dev, view}); });
}

// The map class of a device for PeriodReport: the first whose compatible
// list holds the key.
mqt_north_class_t *period_class(mqt_north_var_t *var, const char *key) {
  for (const auto &cls : var->mqt_north_class) {
    if (!cls->has_class_type) continue;
    const char *const *compatible = external_match_by_class_type(cls->class_type.c_str());
    if (compatible == nullptr) continue;
    for (int k = 0; compatible[k] != nullptr; ++k)
      if (std::strcmp(compatible[k], key) == 0) return cls.get();
  }
  return nullptr;
}

// The map class whose class_type is exactly key.
mqt_north_class_t *exact_class(mqt_north_var_t *var, const char *key) {
  for (const auto &cls : var->mqt_north_class)
    if (cls->has_class_type && cls->class_type == key) return cls.get();
  return nullptr;
}

mqt_north_dev_t *class_dev(mqt_north_class_t *cls, const char *no) {
  if (cls == nullptr) return nullptr;
  for (const auto &d : cls->mqt_north_dev)
    if (std::strcmp(d->no, no) == 0) return d.get();
  return nullptr;
}

// The tags of one source device by name.
class tag_finder {
 public:
  explicit tag_finder(const src_dev &src) : src_(src), root_(get_vantor_bridge_var()) {
    if (src_.view == nullptr) return;
    const slave_ems_dev_view &v = *src_.view;
    by_name_.reserve(static_cast<std::size_t>(v.ro_num + v.rw_num + v.sys_num));
    const auto add = [this](tag_t *const *tags, int n) {
      for (int i = 0; i < n; ++i)
        if (tags[i] != nullptr && tags[i]->name != nullptr) by_name_.emplace(std::string_view(tags[i]->name), tags[i]);
    };
    add(v.ro, v.ro_num);
    add(v.rw, v.rw_num);
    add(v.sys, v.sys_num);
  }
  tag_t *find(const char *name) const {
    if (src_.view == nullptr) return find_tag_by_dev_and_node(root_, src_.dev->no, name);
    const auto it = by_name_.find(std::string_view(name));
    return it != by_name_.end() ? it->second : nullptr;
  }
  bool mirrored() const { return src_.view != nullptr; }
  const device_t *dev() const { return src_.dev; }

 private:
  src_dev src_;
  vantor_bridge_t *root_;
  std::unordered_map<std::string_view, tag_t *> by_name_;
};

// A float value as the payloads carry it: two decimals, as "%.2f" prints
// it (to_chars gives the same correctly rounded text, without the locale
// and at a fraction of the cost), read back and rounded to hundredths.
double two_decimals(double v) {
  if (!std::isfinite(v)) return v;
  char text[400];
  const auto printed = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 2);
  double back = 0;
  if (printed.ec != std::errc() || std::from_chars(text, printed.ptr, back).ec != std::errc()) {
    std::snprintf(text, sizeof text, "%.2f", v);
    back = std::strtod(text, nullptr);
  }
  return std::round(back * 100.0) / 100.0;
}

// The value of a realdata tag of a map device as a new JSON number.
cJSON *tag_value(const tag_finder &finder, const mqt_north_tag_t &t) {
  if (finder.mirrored() && std::strcmp(t.name, "Online") == 0)
    return cJSON_CreateNumber(static_cast<double>(finder.dev()->online.load()));
  tag_t *tag = finder.find(t.name);
  tag_value_t v{};
  if (t.data_type == 1) {
    read_data_form_tag_by_p(tag, 1, &v, 1.0f);
    return cJSON_CreateNumber(two_decimals(tag != nullptr ? v.value.to_float : 0.0));
  }
  read_data_form_tag_by_p(tag, 0, &v, 1.0f);
  return cJSON_CreateNumber(static_cast<double>(v.value.to_int));
}

// The "tags" object of a map device: every realdata tag with its value.
void add_realdata(cJSON *tags, const tag_finder &finder, const mqt_north_dev_t &md, bool log_each) {
  for (const mqt_north_tag_t &t : md.realdata_tags) {
    if (log_each) EMS_LOG(LOG_ERR, "tag:%s data_type:%d", t.name, t.data_type);
    cJSON_AddItemToObject(tags, t.name, tag_value(finder, t));
  }
}

// The present value of an alarm tag: a float read as a double and cut.
int alarm_value(const tag_finder &finder, const mqt_north_tag_t &t) {
  tag_t *tag = finder.find(t.name);
  tag_value_t v{};
  if (t.data_type == 1) {
    read_data_form_tag_by_p(tag, 1, &v, 1.0f);
    const double d = tag != nullptr ? v.value.to_float : 0.0;
    return std::isfinite(d) ? static_cast<int>(d) : 0;
  }
  read_data_form_tag_by_p(tag, 0, &v, 1.0f);
  return static_cast<int>(v.value.to_int);
}

void add_alarm_entry(cJSON *alarms, const char *no, const char *name, int stat) {
  cJSON *e = cJSON_CreateObject();
  cJSON_AddStringToObject(e, "no", no);
  cJSON_AddStringToObject(e, "name", name);
  cJSON_AddNumberToObject(e, "stat", stat);
  cJSON_AddItemToArray(alarms, e);
}

// A payload's first members: "funcId", "stationno", "stationname".
vb::JsonPtr new_payload(const mqt_north_var_t *var, const char *func_id) {
  vb::JsonPtr root(cJSON_CreateObject());
  if (!root) {
    EMS_LOG(LOG_NOTICE, "cJSON_CreateObject root NULL");
    return root;
  }
  cJSON_AddStringToObject(root.get(), "funcId", func_id != nullptr ? func_id : "");
  cJSON_AddStringToObject(root.get(), "stationno", var->cab_id);
  cJSON_AddStringToObject(root.get(), "stationname", var->cab_station_name);
  return root;
}

const char *protocol_of(const mqt_north_var_t *var) {
  return var->protocol[0] != '\0' ? var->protocol : MQT_NORTH_PROTOCOL;
}

char *print(const vb::JsonPtr &root) { return root ? cJSON_PrintUnformatted(root.get()) : nullptr; }

// The source device numbered no: local devices first, then mirrored ones.
// The view is copied into *view for a mirrored device.
bool find_src_by_no(const char *no, src_dev *out, slave_ems_dev_view *view) {
  bool found = false;
  for_each_src_dev([&](const src_dev &src) {
    if (found || std::strcmp(src.dev->no, no) != 0) return;
    found = true;
    if (src.view != nullptr) *view = *src.view;
    *out = src_dev{src.dev, src.view != nullptr ? view : nullptr};
  });
  return found;
}

}  // namespace

char *_login_print(mqt_north_var_t *var, const login_info_t *info, const char * /*sn*/) {
  if (var == nullptr || info == nullptr) return nullptr;
  vb::JsonPtr root = new_payload(var, "Login");
  if (!root) return nullptr;
  cJSON_AddStringToObject(root.get(), "vendor", kVendor);
  cJSON_AddStringToObject(root.get(), "protocol", protocol_of(var));
  cJSON_AddNumberToObject(root.get(), "mi", info->serial_num);
  cJSON_AddNumberToObject(root.get(), "time", static_cast<double>(info->timestamp));
  return print(root);
}

char *_heartbeat_print(mqt_north_var_t *var, int mi, const char * /*sn*/) {
  if (var == nullptr) return nullptr;
  vb::JsonPtr root = new_payload(var, "HeartBeat");
  if (!root) return nullptr;
  cJSON_AddStringToObject(root.get(), "vendor", kVendor);
  cJSON_AddNumberToObject(root.get(), "mi", mi);
  cJSON_AddNumberToObject(root.get(), "time", static_cast<double>(vb::epoch_s()));
  return print(root);
}

char *_report_AllDev_data_print(mqt_north_var_t *var, int *count, uint64_t mi) {
  if (var == nullptr) return nullptr;
  vb::JsonPtr root = new_payload(var, "PeriodReport");
  if (!root) return nullptr;
  const int64_t now = vb::epoch_s();
  cJSON_AddNumberToObject(root.get(), "mi", static_cast<double>(mi));
  cJSON_AddNumberToObject(root.get(), "time", static_cast<double>(now));
  cJSON *data = cJSON_AddArrayToObject(root.get(), "data");
  int n = 0;
  for_each_src_dev([&](const src_dev &src) {
    char key[32];
    north_class_key(src.dev, key);
    mqt_north_class_t *cls = period_class(var, key);
    mqt_north_dev_t *md = class_dev(cls, src.dev->no);
    if (md == nullptr) return;
    if (now < static_cast<int64_t>(md->last_ts) + cls->interval) return;
    md->last_ts = static_cast<int>(now);
    cJSON *obj = cJSON_CreateObject();
    cJSON_AddStringToObject(obj, "no", md->no);
    cJSON_AddStringToObject(obj, "deviceType", src.dev->dev_type != nullptr ? src.dev->dev_type : "");
    cJSON *tags = cJSON_AddObjectToObject(obj, "tags");
    add_realdata(tags, tag_finder(src), *md, false);
    cJSON_AddItemToArray(data, obj);
    ++n;
  });
  if (count != nullptr) *count += n;
  return print(root);
}

namespace {

// Every alarm tag of the devices the exact class key finds, its value read
// (and kept in cur_alarm) and handed to f(device, tag, value).
template <class F>
void for_each_alarm(mqt_north_var_t *var, F f) {
  for_each_src_dev([&](const src_dev &src) {
    char key[32];
    north_class_key(src.dev, key);
    mqt_north_dev_t *md = class_dev(exact_class(var, key), src.dev->no);
    if (md == nullptr || md->alarm_tags.empty()) return;
    const tag_finder finder(src);
    for (mqt_north_tag_t &t : md->alarm_tags) {
      const int value = alarm_value(finder, t);
      t.cur_alarm.store(value);
      f(*md, t, value);
    }
  });
}

// The head of both alarm payloads; nullptr when it cannot be made.
vb::JsonPtr alarm_payload(mqt_north_var_t *var, const char *funcId, double mi, cJSON **alarms) {
  vb::JsonPtr root = new_payload(var, funcId);
  if (!root) return root;
  cJSON_AddNumberToObject(root.get(), "mi", mi);
  cJSON_AddNumberToObject(root.get(), "time", static_cast<double>(vb::epoch_s()));
  *alarms = cJSON_AddArrayToObject(root.get(), "alarms");
  return root;
}

}  // namespace

char *_report_alarm_print(mqt_north_var_t *var, int *count, const char *funcId, uint64_t mi) {
  if (var == nullptr) return nullptr;
  cJSON *alarms = nullptr;
  vb::JsonPtr root = alarm_payload(var, funcId, static_cast<double>(mi), &alarms);
  if (!root) return nullptr;
  int n = 0;
  // An entry on each edge: raised while not reported, cleared once reported.
  for_each_alarm(var, [&](const mqt_north_dev_t &md, mqt_north_tag_t &t, int value) {
    if ((value == 1 && t.report_flag == 0) || (value == 0 && t.report_flag == 1)) {
      t.report_flag = value;
      add_alarm_entry(alarms, md.no, t.name, value);
      ++n;
    }
  });
  if (count != nullptr) *count += n;
  return print(root);
}

char *_report_allalarm_print(mqt_north_channel_t *channel, int * /*count*/, const char *funcId, int mi) {
  mqt_north_var_t *var = vb::north::channel_var(channel);
  if (var == nullptr) return nullptr;
  cJSON *alarms = nullptr;
  vb::JsonPtr root = alarm_payload(var, funcId, mi, &alarms);
  if (!root) return nullptr;
  for_each_alarm(var, [&](const mqt_north_dev_t &md, mqt_north_tag_t &t, int value) {
    if (value == 1) add_alarm_entry(alarms, md.no, t.name, 1);
  });
  return print(root);
}

char *_report_SingleDev_data_print(mqt_north_channel_t *channel, const char *deviceType, const char *no,
                                   const char *funcId, int mi) {
  mqt_north_var_t *var = vb::north::channel_var(channel);
  if (var == nullptr) return nullptr;
  const char *type = deviceType != nullptr ? deviceType : "";
  const char *number = no != nullptr ? no : "";
  vb::JsonPtr root = new_payload(var, funcId);
  if (!root) return nullptr;
  cJSON_AddStringToObject(root.get(), "deviceType", type);
  cJSON_AddStringToObject(root.get(), "no", number);
  cJSON_AddNumberToObject(root.get(), "mi", mi);
  cJSON_AddNumberToObject(root.get(), "time", static_cast<double>(vb::epoch_s()));
  cJSON *tags = cJSON_AddObjectToObject(root.get(), "tags");

  const char *cls_key = type;
  if (std::strcmp(type, "METER") == 0) {
    if (std::strstr(number, "GRID_METER") != nullptr)
      cls_key = "GRID_METER";
    else if (std::strstr(number, "PCS_METER") != nullptr)
      cls_key = "PCS_METER";
    else
      cls_key = nullptr;
  }
  mqt_north_dev_t *md = cls_key != nullptr ? class_dev(exact_class(var, cls_key), number) : nullptr;
  if (md != nullptr) {
    src_dev src;
    slave_ems_dev_view view{};
    if (!find_src_by_no(number, &src, &view)) src = src_dev{nullptr, nullptr};
    if (src.dev != nullptr) {
      add_realdata(tags, tag_finder(src), *md, true);
    } else {
      // A map device the tag database does not hold: its tags read as absent.
      for (const mqt_north_tag_t &t : md->realdata_tags) {
        EMS_LOG(LOG_ERR, "tag:%s data_type:%d", t.name, t.data_type);
        cJSON_AddItemToObject(tags, t.name, cJSON_CreateNumber(0));
      }
    }
  }
  return print(root);
}

char *_lc_cabno_print(mqt_north_var_t *var, int mi) {
  if (var == nullptr) return nullptr;
  vb::JsonPtr root(cJSON_CreateObject());
  if (!root) {
    EMS_LOG(LOG_NOTICE, "cJSON_CreateObject root NULL");
    return nullptr;
  }
  cJSON_AddStringToObject(root.get(), "funcId", "CabInfo");
  cJSON_AddStringToObject(root.get(), "protocol", protocol_of(var));
  cJSON_AddNumberToObject(root.get(), "mi", mi);
  cJSON_AddNumberToObject(root.get(), "time", static_cast<double>(vb::epoch_s()));
  cJSON *cabs = cJSON_AddArrayToObject(root.get(), "cabs");
  const vb::LcListSnapshot members = vb::lc_list_snapshot();
  for (const lc_it &m : members) {
    if (m.type != eLC_TYPE_EMS) continue;
    cJSON *e = cJSON_CreateObject();
    cJSON_AddStringToObject(e, "name", m.name);
    cJSON_AddItemToArray(cabs, e);
  }
  return print(root);
}

int login_prase(login_info_t *info, const char *text) {
  if (info == nullptr || text == nullptr) return -1;
  vb::JsonPtr root(cJSON_Parse(text));
  if (!root) return -1;
  const cJSON *mi = cJSON_GetObjectItemCaseSensitive(root.get(), "mi");
  if (cJSON_IsNumber(mi)) info->serial_num = mi->valueint;
  const cJSON *t = cJSON_GetObjectItemCaseSensitive(root.get(), "time");
  if (cJSON_IsNumber(t)) info->timestamp = static_cast<time_t>(t->valuedouble);
  const cJSON *result = cJSON_GetObjectItemCaseSensitive(root.get(), "result");
  if (cJSON_IsNumber(result)) info->error_code = result->valueint;
  return 0;
}
