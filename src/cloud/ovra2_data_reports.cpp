// The value reports of a cloud-link client ("Telemetry", "Telecontrol",
// "SubTelemetry", "SubTelecontrol"), the full report, the watched tag
// statuses, the per-device change report and the dashboard stream
// ("DashboardData").
//
// The members are written by hand into one growing text buffer per message:
// integers as "%ld", doubles as "%.2f". A double that is not a number or
// infinite (a float decoded from an unset register) is written as null, as
// the platform's JSON reader would refuse "nan" and with it the whole
// message. Tag names and device numbers are JSON-escaped; a quote in a name
// of a template would otherwise break the message as well.
#include <cjson/cJSON.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/ovra2_frame.h"
#include "cloud/ovra2_reports.h"
#include "common/json.h"
#include "group/slave_mirror.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "settings/lc_list.h"
#include "settings/usercfg.h"
#include "tagdb/dispatch.h"
#include "tagdb/short_interface.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

// Turns live tag values into the JSON texts of the link's value reports and publishes them. The
// package functions fill a growing buffer, have it wrapped by package_based_field and name the
// topic; the report functions call them and publish the result. Every member is written with a
// comma behind it, and whoever closes an object or array first drops the last one. The watch list
// and the dashboard list are built beforehand from configuration files: load_changetag_config must
// run before init_change_report_list, and init_pub_dev_list before the dashboard has devices to
// show.
constexpr int kTextStart = 4096;  // bytes of a message's buffer at first
constexpr int kTopicMax = 512;
constexpr const char *kNorthCfgFile = "/app/config/north/mqtt_north_cfg.json";
constexpr const char *kStactrl = "mqtt_stactrl";

// A text buffer that frees itself.
class Text {
 public:
  // A failed allocation is only logged here; c_str() gives an empty text when there is no buffer,
  // so callers need no check of their own.
  Text() {
    if (lbuff_init(&b_, kTextStart) != 0) EMS_LOG(LOG_ERR, "out of memory for a report text");
  }
  ~Text() { lbuff_free(&b_); }
  // The buffer is freed by the destructor, so a copy would free the same memory twice.
  Text(const Text &) = delete;
  Text &operator=(const Text &) = delete;
  brelox_buff *get() { return &b_; }
  const char *c_str() const { return b_.bufptr != nullptr ? b_.bufptr : ""; }

 private:
  brelox_buff b_{};
};

void put(brelox_buff *b, std::string_view s) { lbuff_append(b, s.data(), static_cast<int>(s.size())); }

// Drops a trailing comma (the last member of an object or array).
void drop_comma(brelox_buff *b) {
  // Looks at the last byte only: after an opening brace or bracket, or in an empty buffer, nothing
  // is removed, which is what keeps empty objects and arrays valid.
  if (b->curlen > 0 && b->bufptr[b->curlen - 1] == ',') lbuff_setlen(b, b->curlen - 1);
}

bool needs_escape(const char *s) {
  // Read as unsigned so that the bytes of UTF-8 text, 0x80 and above, do not count as negative and
  // thus as control characters.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != 0; ++p)
    if (*p < 0x20 || *p == '"' || *p == '\\') return true;
  return false;
}

// A text as the inside of a JSON string.
void put_escaped(brelox_buff *b, const char *s) {
  if (s == nullptr) return;
  // Plain names, the usual case, go straight into the buffer; only the others pay for the
  // temporary string that json_escape returns.
  if (!needs_escape(s)) {
    put(b, s);
    return;
  }
  put(b, vb::json_escape(s));
}

// A tag's value followed by a comma: "%ld" for integers, "%.2f" for
// doubles, null for a double that is not finite.
void put_value(brelox_buff *b, const tag_t *t) {
  char num[48];
  if (t->data_type == TYPE_TAG_FLOAT) {
    // 3.14159 becomes "3.14,". The conversion is given one byte less than the array holds, which
    // leaves room for the comma put in place of a terminator; lbuff_append gets the length, so
    // none is needed.
    const double v = t->read_cache.to_float();
    if (!std::isfinite(v)) {
      put(b, "null,");
      return;
    }
    // to_chars with a precision writes what printf's "%.2f" writes.
    const auto r = std::to_chars(num, num + sizeof num - 1, v, std::chars_format::fixed, 2);
    // A number too long for the 47 bytes, more than 44 digits before the point, goes through the
    // growing buffer's own formatting instead.
    if (r.ec != std::errc()) {
      lbuff_sprintf(b, "%.2f,", v);
      return;
    }
    *r.ptr = ',';
    lbuff_append(b, num, static_cast<int>(r.ptr + 1 - num));
    return;
  }
  // A 64-bit long takes at most 20 characters with its sign, so this conversion cannot run out of
  // room and its result code is not tested.
  const auto r = std::to_chars(num, num + sizeof num - 1, static_cast<long>(t->read_cache.to_int()));
  *r.ptr = ',';
  lbuff_append(b, num, static_cast<int>(r.ptr + 1 - num));
}

// "<name>":<value>,
void put_member(brelox_buff *b, const tag_t *t) {
  // A tag T1 with the integer value 7 gives "T1":7, with the comma left for the next member or for
  // drop_comma.
  put(b, "\"");
  put_escaped(b, t->name);
  put(b, "\":");
  put_value(b, t);
}

// Tags of these properties take part in the read and read-write selections.
bool selected(const tag_t *t) { return t->point_type == PROPERTY_REALDATA || t->point_type == PROPERTY_SYSTEM; }

template <class List>
void put_selected(brelox_buff *b, const List &tags) {
  const std::size_t n = tags.size();
  for (std::size_t i = 0; i < n; ++i)
    if (selected(tags[i])) put_member(b, tags[i]);
}

template <class F>
void each_device(F f) {
  // Without a root object f is simply not called, so callers then produce an empty but complete
  // message. The walk cannot be ended early: a return inside f only skips to the next device, in
  // channel order.
  vantor_bridge_t *root = get_vantor_bridge_var();
  if (root == nullptr) return;
  const std::size_t nc = root->channels.size();
  for (std::size_t c = 0; c < nc; ++c) {
    channel_t *chan = root->channels[c];
    const std::size_t nd = chan->devs.size();
    for (std::size_t d = 0; d < nd; ++d) f(chan->devs[d]);
  }
}

std::string topic_of(const mqtt_ovra2_var_t *var, const char *type, const char *func) {
  char topic[kTopicMax];
  // For the type "LcPost", the serial S1 and the function "Telemetry" this gives
  // "ovra2/LcPost/S1/Telemetry". A longer text than the array holds is cut, not overrun.
  std::snprintf(topic, sizeof topic, "ovra2/%s/%s/%s", type != nullptr ? type : "", var->topic_sn, func);
  return topic;
}

// ---- cell arrays ----

struct cell_arrays {
  // Three buffers are filled side by side, so one walk over the tags yields all three arrays.
  // Values carry no names: their place in an array is the order in which the tags were met. A tag
  // that matches none of the three texts is left out.
  Text vol, temp, pole;
  void add(const tag_t *t) {
    if (std::strstr(t->name, "RkCeVolt") != nullptr)
      put_value(vol.get(), t);
    else if (std::strstr(t->name, "RkCeTemp") != nullptr)
      put_value(temp.get(), t);
    else if (std::strstr(t->name, "PoleTemp") != nullptr)
      put_value(pole.get(), t);
  }
  void add_all(tag_t *const *tags, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) add(tags[i]);
  }
  static void array(brelox_buff *out, const char *key, Text &values) {
    // The key brings its own opening bracket. With no values collected the result is an empty
    // array, so the member is present either way, and it ends in a comma like the other members.
    drop_comma(values.get());
    put(out, key);
    put(out, values.c_str());
    put(out, "],");
  }
  void write(brelox_buff *out) {
    array(out, "\"CellVol\":[", vol);
    array(out, "\"CellTemp\":[", temp);
    array(out, "\"PoleTemp\":[", pole);
  }
};

// ---- the slave EMS members' devices ----

// The mirror number without its "<member no>." prefix.
const char *own_number(const char *no, const char *member) {
  const std::size_t n = std::strlen(member);
  // With member "E1", "E1.BMS_CELLS" gives "BMS_CELLS". The test for the dot keeps "E1" from being
  // taken as the prefix of "E10.PCS"; such a number falls to the search for the first dot below,
  // and one without a dot is returned whole.
  if (std::strncmp(no, member, n) == 0 && no[n] == '.') return no + n + 1;
  const char *dot = std::strchr(no, '.');
  return dot != nullptr ? dot + 1 : no;
}

void put_slave_devices(mqtt_ovra2_var_t *var, brelox_buff *b, int tag_type) {
  for (const lc_it &m : vb::lc_list_snapshot()) {
    if (m.slave == nullptr) {
      // A member without a mirror (a local controller, a member whose
      // client was never made) holds nothing to report; the members after
      // it may.
      EMS_LOG(LOG_INFO, "ems_slave is DISENBED");
      continue;
    }
    if (m.type != eLC_TYPE_EMS) continue;
    for (const slave_ems_dev_view &view : slave_ems_get_devs(m.slave)) {
      const char *no = view.dev->no;
      // The combined cell device gets no object of its own; its values are looked up by name and
      // written as arrays inside the object of the BMS they belong to.
      if (std::strcmp(own_number(no, m.no), "BMS_CELLS") == 0) continue;
      // Devices that are not online are left out altogether, which is why "Online" can be written
      // below as a fixed 1.
      if (slave_ems_get_dev_oline(m.slave, no) != 1) continue;
      put(b, "{\"no\":\"");
      put_escaped(b, no);
      put(b, "\",\"tags\":{\"Online\": 1,");
      if (tag_type == OVRA2_TAG_TYPE_R) {
        get_std_enum_list_value(var, no, b);
        if (std::strstr(no, "BMS") != nullptr) get_ems_slave_cell_data_by_bms_name(no, b);
        // The count stays 0 and the list may be null when the mirror has no such tags; the loop
        // tests both. These tags are written without the property filter that local devices go
        // through.
        int n = 0;
        tag_t **ro = slave_ems_get_ro_tags(m.slave, no, &n);
        for (int i = 0; ro != nullptr && i < n; ++i) put_member(b, ro[i]);
      }
      drop_comma(b);
      put(b, "} },");
    }
  }
}

// ---- a field device's members ----

void put_device_members(mqtt_ovra2_var_t *var, brelox_buff *b, device_t *dev, int tag_type) {
  // The read selection joins the derived status members, the cell arrays of a BMS, the system
  // information and the read-only tags. A type that is neither of the two adds nothing, and the
  // device appears with an empty tag object.
  if (tag_type == OVRA2_TAG_TYPE_R) {
    get_std_enum_list_value(var, dev->no, b);
    if (std::strstr(dev->no, "BMS") != nullptr) get_cell_data_by_bms_name(dev->no, b);
    put_selected(b, dev->sys_info_tags);
    put_selected(b, dev->ro_tags);
  } else if (tag_type == OVRA2_TAG_TYPE_RW) {
    put_selected(b, dev->rw_tags);
  }
}

void put_device_object(mqtt_ovra2_var_t *var, brelox_buff *b, device_t *dev, int tag_type, const char *close) {
  put(b, "{\"no\":\"");
  put_escaped(b, dev->no);
  put(b, "\",\"tags\":{");
  put_device_members(var, b, dev, tag_type);
  // Must come before the closing text: the last member's comma would otherwise stand in front of
  // the brace. The text in close ends with a comma itself, as the next device may follow.
  drop_comma(b);
  put(b, close);
}

// ---- change-tag configuration ----

void copy_field(char *dst, std::size_t size, const char *src) { std::snprintf(dst, size, "%s", src); }

tag_config_t config_item(const char *dev_name, const char *type_name, const char *tag_name, int func) {
  // Texts longer than their field are cut to fit, a device text to 31 characters for example, and
  // stay terminated. Both names are compared against live devices later, so a cut class name would
  // no longer match.
  tag_config_t c;
  copy_field(c.dev_name, sizeof c.dev_name, dev_name);
  copy_field(c.type_name, sizeof c.type_name, type_name);
  copy_field(c.tag_name, sizeof c.tag_name, tag_name);
  c.func = func;
  return c;
}

void builtin_items(mqtt_ovra2_var_t *var) {
  // Replaces the whole list, so it also serves as the fallback for a file that is missing or
  // unusable: the connection state of each PCS through its adapter, and one state tag of each BMS.
  var->tag_config_list = {config_item("PCS", "PCS", "get_connect", 1), config_item("BMS", "BMS", "RackCagDsgState", 0)};
  var->tag_config_count = static_cast<int>(var->tag_config_list.size());
}

// The watched value now: the adapter's "get_connect" (0 when it gives none)
// or the tag as an integer.
int watched_value(const char *dev_no, const char *tag_name, int func, bool log_adapter) {
  // With func 1 the configured tag name plays no part in the read: the adapter function is fixed.
  if (func == 1) {
    int value = 0;
    dev_get_function_int(dev_no, "get_connect", &value);
    if (log_adapter) EMS_LOG(LOG_INFO, "适配器获取value:%d", value);
    return value;
  }
  return dev_get_dev_tag_int(dev_no, tag_name);
}

int publish(mqtt_ovra2_var_t *var, const std::string &topic, const std::string &text) {
  return mqtt_publish_message(var, topic.c_str(), text.c_str(), static_cast<int>(text.size()));
}

}  // namespace

// ---- pieces ------------------------------------------------------------------------------------------

void get_std_enum_list_value(mqtt_ovra2_var_t *var, const char *dev_no, brelox_buff *l_buf) {
  // These members are meant for the station controller alone. For another client nothing is
  // written, not even a comma, so callers can call this for any device.
  if (var == nullptr || dev_no == nullptr || l_buf == nullptr || var->station_id == nullptr ||
      std::strcmp(var->station_id, kStactrl) != 0)
    return;
  struct member_t {
    const char *member, *function;
  };
  static constexpr member_t kBms[] = {{"StdRunStatus", "get_status"}, {"StdPrechaStatus", "get_prechar"}};
  static constexpr member_t kPcs[] = {
      {"StdRunStatus", "get_onoff"}, {"StdGridStatus", "get_connect"}, {"StdCtrlStatus", "get_mode"}};
  const member_t *first = nullptr;
  std::size_t n = 0;
  if (std::strstr(dev_no, "BMS") != nullptr) {
    first = kBms;
    // "PCS_METER" contains "PCS" too, so it is excluded by name; a meter has none of these members
    // and n stays 0.
    n = std::size(kBms);
  } else if (std::strstr(dev_no, "PCS") != nullptr && std::strstr(dev_no, "PCS_METER") == nullptr) {
    first = kPcs;
    n = std::size(kPcs);
  }
  for (std::size_t i = 0; i < n; ++i) {
    int value = -1;
    // A failed read and a negative answer both become -1, so each member of the device's table is
    // present in the report, with -1 for an unknown state.
    if (dev_get_function_int(dev_no, first[i].function, &value) != 0 || value < 0) value = -1;
    lbuff_sprintf(l_buf, "\"%s\":%d,", first[i].member, value);
  }
}

void get_cell_data_by_bms_name(const char *bms_no, brelox_buff *bufp) {
  if (bms_no == nullptr || bufp == nullptr) return;
  // The match is by substring: for "BMS1" the key is "BMS1_CELL", which finds "BMS1_CELL" as well
  // as "BMS1_CELLS". The arrays are written even when no device matches, then empty.
  const std::string key = std::string(bms_no) + "_CELL";
  cell_arrays cells;
  each_device([&](device_t *dev) {
    if (std::strstr(dev->no, key.c_str()) == nullptr) return;
    const std::size_t n = dev->ro_tags.size();
    for (std::size_t i = 0; i < n; ++i) cells.add(dev->ro_tags[i]);
  });
  cells.write(bufp);
}

// The counterpart of the function above for mirrored devices. The number passed in still has its
// member prefix, "E1.BMS" for example, so the key "E1.BMS_CELL" finds the cell devices of that
// member.
void get_ems_slave_cell_data_by_bms_name(const char *bms_no, brelox_buff *bufp) {
  if (bms_no == nullptr || bufp == nullptr) return;
  const std::string key = std::string(bms_no) + "_CELL";
  cell_arrays cells;
  for (const lc_it &m : vb::lc_list_snapshot()) {
    if (m.slave == nullptr || m.type != eLC_TYPE_EMS) continue;
    for (const slave_ems_dev_view &view : slave_ems_get_devs(m.slave))
      if (std::strstr(view.dev->no, key.c_str()) != nullptr)
        cells.add_all(view.ro, static_cast<std::size_t>(view.ro_num));
  }
  cells.write(bufp);
}

// ---- north control members ---------------------------------------------------------------------------

int ovra2_north_parse_array_to_table(const cJSON *arr, ovra2_north_idx_name_t *tab, int max, int *out_cnt) {
  // out_cnt is input as well as output: entries are added behind those already in the table, so
  // the caller must set it to 0 before the first list. A missing list is no error and leaves the
  // table as it is.
  if (tab == nullptr || out_cnt == nullptr || max < 0) return -1;
  if (!cJSON_IsArray(arr)) return 0;
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, arr) {
    const cJSON *index = cJSON_GetObjectItemCaseSensitive(e, "index");
    const cJSON *name = cJSON_GetObjectItemCaseSensitive(e, "name");
    if (!cJSON_IsNumber(index) || !cJSON_IsString(name) || name->valuestring == nullptr) continue;
    const int idx = index->valueint;
    ovra2_north_idx_name_t *slot = nullptr;
    // An index already in the table keeps its slot and gets the new name: {1, "A"} followed by {1,
    // "B"} leaves one entry, "B". That is how a later list overrides an earlier one.
    for (int i = 0; i < *out_cnt; ++i)
      if (tab[i].index == idx) slot = &tab[i];
    if (slot == nullptr) {
      if (*out_cnt >= max) {
        EMS_LOG(LOG_WARNING, "ovra2 north cfg index table full (max=%d)", max);
        // A full table ends the reading of this list; the entries taken so far stay valid.
        break;
      }
      slot = &tab[(*out_cnt)++];
      slot->index = idx;
    }
    copy_field(slot->name, sizeof slot->name, name->valuestring);
  }
  return 0;
}

int ovra2_load_north_idx_name_table(ovra2_north_idx_name_t *tab, int max, int *out_cnt, int *north_ctl_out) {
  // Set before anything can fail, so the caller has a control value even when the file cannot be
  // read or parsed and the result is -1.
  if (north_ctl_out != nullptr) *north_ctl_out = get_north_control();
  if (out_cnt != nullptr) *out_cnt = 0;
  if (tab == nullptr || out_cnt == nullptr || max < 0) return -1;
  const std::string path = vb_path(kNorthCfgFile);
  std::unique_ptr<char, decltype(&std::free)> data(read_file_data(path.c_str()), std::free);
  if (!data) return -1;
  const vb::JsonPtr root(cJSON_Parse(data.get()));
  if (!root) return -1;
  const cJSON *ctl = cJSON_GetObjectItemCaseSensitive(root.get(), "north_control");
  if (cJSON_IsNumber(ctl) && north_ctl_out != nullptr) *north_ctl_out = ctl->valueint;
  // The order matters: "custom" is read second, so its names replace those of "standard" for the
  // same index.
  ovra2_north_parse_array_to_table(cJSON_GetObjectItemCaseSensitive(root.get(), "standard"), tab, max, out_cnt);
  ovra2_north_parse_array_to_table(cJSON_GetObjectItemCaseSensitive(root.get(), "custom"), tab, max, out_cnt);
  return 0;
}

const char *ovra2_resolve_north_name(int ctl, const ovra2_north_idx_name_t *tab, int n) {
  // Tested before the table, so -1 is "local" whatever the file lists. A null table is allowed and
  // leads to "unknown".
  if (ctl == -1) return "local";
  for (int i = 0; tab != nullptr && i < n; ++i)
    if (tab[i].index == ctl) return tab[i].name;
  return "unknown";
}

int ovra2_lbuff_append_json_string_body(brelox_buff *lbuf, const char *s) {
  if (lbuf == nullptr || s == nullptr) return -1;
  std::string out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != 0; ++p) {
    // Quotes and backslashes are escaped, while control characters become a space, so a line break
    // in a name is not kept. Bytes of 0x80 and above pass unchanged, which leaves UTF-8 text
    // whole.
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += static_cast<char>(*p);
    } else if (*p < 0x20) {
      out += ' ';
    } else {
      out += static_cast<char>(*p);
    }
  }
  return lbuff_append(lbuf, out.data(), static_cast<int>(out.size()));
}

// ---- value reports -----------------------------------------------------------------------------------

void package_ems_data_by_type(mqtt_ovra2_var_t *var, const char *type, int tag_type, int seq, std::string *data_all,
                              std::string *pub_topic) {
  if (var == nullptr || data_all == nullptr || pub_topic == nullptr) return;
  Text t;
  brelox_buff *b = t.get();
  put(b, "\"tags\":{");
  std::array<ovra2_north_idx_name_t, OVRA2_NORTH_NAME_MAX> names{};
  int count = 0, ctl = -1;
  // The result is not needed: without a usable file the count is 0 and ctl still holds the current
  // setting, so the name becomes "local" for -1 and "unknown" otherwise.
  ovra2_load_north_idx_name_table(names.data(), OVRA2_NORTH_NAME_MAX, &count, &ctl);
  lbuff_sprintf(b, "\"northCtl\":%d,\"northName\":\"", ctl);
  ovra2_lbuff_append_json_string_body(b, ovra2_resolve_north_name(ctl, names.data(), count));
  put(b, "\",");
  each_device([&](device_t *dev) {
    if (std::strcmp(dev->no, "EMS") != 0) return;
    if (tag_type == OVRA2_TAG_TYPE_R) {
      put_selected(b, dev->sys_info_tags);
      put_selected(b, dev->ro_tags);
      const std::size_t n = dev->rw_tags.size();
      // The control mode is a read-write tag, yet the read report carries it too. It is picked by
      // its full name and bypasses the property filter.
      for (std::size_t i = 0; i < n; ++i)
        if (std::strcmp(dev->rw_tags[i]->dev_tag_name, "EMS.ControlMode") == 0) put_member(b, dev->rw_tags[i]);
    } else if (tag_type == OVRA2_TAG_TYPE_RW) {
      put_selected(b, dev->rw_tags);
    }
  });
  drop_comma(b);
  put(b, "}");
  const char *func = tag_type == OVRA2_TAG_TYPE_RW ? "Telecontrol" : "Telemetry";
  *data_all = package_based_field(var, func, seq, t.c_str());
  *pub_topic = topic_of(var, type, func);
  EMS_LOG(LOG_INFO, "package topic [%s] data:[%s]", pub_topic->c_str(), data_all->c_str());
}

int report_all_ems_data_by_type(mqtt_ovra2_var_t *var, const char *type, int tag_type, int seq) {
  // Nothing is built or sent outside normal operation; the caller gets -1. The device report
  // further down makes no such test.
  if (var == nullptr || var->ovra2_status.load() != OVRA2_HEARTBEAT) return -1;
  EMS_LOG(LOG_INFO, "report ovra data!");
  std::string text, topic;
  package_ems_data_by_type(var, type, tag_type, seq, &text, &topic);
  const int rc = publish(var, topic, text);
  if (rc != 0) EMS_LOG(LOG_WARNING, "send data error!!");
  return rc;
}

void package_dev_data_by_type_and_name(mqtt_ovra2_var_t *var, const char *type, const char *const *dev_name,
                                       int dev_num, int tag_type, int seq, std::string *data_all,
                                       std::string *pub_topic) {
  if (var == nullptr || data_all == nullptr || pub_topic == nullptr) return;
  Text t;
  brelox_buff *b = t.get();
  put(b, "\"messages\":[");
  each_device([&](device_t *dev) {
    // The EMS has its own message, and cell devices appear as arrays inside their BMS, so neither
    // gets an object here.
    if (std::strcmp(dev->no, "EMS") == 0 || std::strstr(dev->no, "CELL") != nullptr) return;
    // No names means all devices. With names, only devices whose number matches exactly are added,
    // and a name that fits none is passed over in silence.
    if (dev_num < 1 || dev_name == nullptr) {
      put_device_object(var, b, dev, tag_type, "} },");
      return;
    }
    for (int i = 0; i < dev_num; ++i) {
      if (dev_name[i] == nullptr || std::strcmp(dev_name[i], dev->no) != 0) continue;
      EMS_LOG(LOG_ERR, "ovra2 get %s data!", dev->no);
      put_device_object(var, b, dev, tag_type, "}},");
    }
  });
  // The mirrored devices follow when data collection is on, whether or not the request named
  // devices.
  if (g_usercfg_variant.EnDataCollect.load() != 0) put_slave_devices(var, b, tag_type);
  drop_comma(b);
  put(b, "]");
  const char *func = tag_type == OVRA2_TAG_TYPE_RW ? "SubTelecontrol" : "SubTelemetry";
  *data_all = package_based_field(var, func, seq, t.c_str());
  *pub_topic = topic_of(var, type, func);
  EMS_LOG(LOG_NOTICE, "data_all:::package topic [%s] data:[%s]", pub_topic->c_str(), data_all->c_str());
}

int report_dev_data_by_type_and_name(mqtt_ovra2_var_t *var, const char *type, const char *const *dev_name, int dev_num,
                                     int tag_type, int seq) {
  if (var == nullptr) return -1;
  std::string text, topic;
  package_dev_data_by_type_and_name(var, type, dev_name, dev_num, tag_type, seq, &text, &topic);
  const int rc = publish(var, topic, text);
  if (rc != 0) EMS_LOG(LOG_WARNING, "send data error!!");
  return rc;
}

void report_all_data(mqtt_ovra2_var_t *var) {
  if (var == nullptr) return;
  EMS_LOG(LOG_WARNING, "report all data!");
  // The EMS and the devices travel as two messages on two topics; a failure of the first does not
  // hold back the second.
  report_all_ems_data_by_type(var, "LcPost", OVRA2_TAG_TYPE_R, 0);
  report_dev_data_by_type_and_name(var, "LcPost", nullptr, 0, OVRA2_TAG_TYPE_R, 0);
}

void mqtt_ovra2_report_all_ems_on_north_control_changed(void) {
  const int n = vb::cloud::client_count();
  for (int i = 0; i < n; ++i) {
    mqtt_ovra2_var_t *var = vb::cloud::client_at(i);
    // A client that is not in its heartbeat state sends nothing; the state test is in the called
    // function.
    if (var != nullptr) report_all_ems_data_by_type(var, "LcPost", OVRA2_TAG_TYPE_R, 0);
  }
}

// ---- watched tag statuses ------------------------------------------------------------------------------

int load_changetag_config(mqtt_ovra2_var_t *var) {
  if (var == nullptr) return 0;
  const std::string path = vb_path(OVRA2_CHANGE_TAG_FILE);
  std::unique_ptr<char, decltype(&std::free)> data(read_file_data(path.c_str()), std::free);
  if (!data) {
    builtin_items(var);
    EMS_LOG(LOG_INFO, "使用默认配置点位, %d个配置项", var->tag_config_count);
    return 0;
  }
  const vb::JsonPtr root(cJSON_Parse(data.get()));
  if (!root) {
    EMS_LOG(LOG_ERR, "JSON解析失败");
    builtin_items(var);
    return 0;
  }
  const cJSON *list = cJSON_GetObjectItemCaseSensitive(root.get(), "change_tag_list");
  if (!cJSON_IsArray(list)) {
    EMS_LOG(LOG_ERR, "JSON格式错误:缺少change_tag_list数组");
    builtin_items(var);
    return 0;
  }
  // Collected apart from the client's list, which is replaced only once the whole file has been
  // read. Each way out thus leaves either the file's items or the built-in ones, never a mixture,
  // and the result is 0 in both cases.
  std::vector<tag_config_t> items;
  try {
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, list) {
      const char *type = vb::json_text(e, "type");
      const char *no = vb::json_text(e, "no");
      const cJSON *tags = cJSON_GetObjectItemCaseSensitive(e, "tags");
      // An element without its class, device text or tag array is skipped and the others still
      // count. Each tag name makes one item, so one element with three names gives three.
      if (type == nullptr || no == nullptr || !cJSON_IsArray(tags)) continue;
      const cJSON *tag = nullptr;
      cJSON_ArrayForEach(tag, tags) {
        if (!cJSON_IsString(tag) || tag->valuestring == nullptr) continue;
        // Items from the file always have func 0, so they are read as tags; the adapter is used by
        // the built-in list only.
        items.push_back(config_item(no, type, tag->valuestring, 0));
      }
    }
  } catch (const std::bad_alloc &) {
    EMS_LOG(LOG_ERR, "内存分配失败");
    builtin_items(var);
    return 0;
  }
  if (items.empty()) {
    EMS_LOG(LOG_ERR, "没有找到有效的配置项");
    builtin_items(var);
    return 0;
  }
  var->tag_config_list = std::move(items);
  var->tag_config_count = static_cast<int>(var->tag_config_list.size());
  EMS_LOG(LOG_INFO, "成功加载点位配置文件，共%d个配置项", var->tag_config_count);
  return 0;
}

void init_change_report_list(mqtt_ovra2_var_t *var) {
  if (var == nullptr) return;
  var->device_status_list.clear();
  each_device([&](device_t *dev) {
    if (dev->dev_type == nullptr) return;
    for (const tag_config_t &item : var->tag_config_list) {
      // Both tests must hold: the class matches exactly, the device text anywhere in the number.
      // "BMS" thus watches BMS1 and BMS2 alike, and a device can enter the list once for each item
      // that fits.
      if (std::strcmp(item.type_name, dev->dev_type) != 0 || std::strstr(dev->no, item.dev_name) == nullptr) continue;
      device_status_t s;
      copy_field(s.dev_no, sizeof s.dev_no, dev->no);
      copy_field(s.tag_name, sizeof s.tag_name, item.tag_name);
      s.func = item.func;
      // The present value is the baseline, so the first check reports only what changed after this
      // point and not every status.
      s.last_status = watched_value(s.dev_no, s.tag_name, s.func, false);
      EMS_LOG(LOG_DEBUG, "添加设备状态监控: 设备编号=%s, 点位名称=%s, 是否使用适配器=%d,初始值=%d", s.dev_no,
              s.tag_name, s.func, s.last_status);
      var->device_status_list.push_back(s);
    }
  });
  var->device_status_count = static_cast<int>(var->device_status_list.size());
  if (var->device_status_count > 0)
    EMS_LOG(LOG_INFO, "成功初始化设备状态列表，共%d个监控项", var->device_status_count);
  else
    EMS_LOG(LOG_INFO, "没有找到匹配的设备配置项");
}

int check_tag_status_change(mqtt_ovra2_var_t *var) {
  if (var == nullptr) return 0;
  int changed = 0;
  for (device_status_t &s : var->device_status_list) {
    // The loop does not stop at the first change: every baseline is brought up to date, so several
    // changes at once lead to one report. A status that goes from 1 to 3 returns 1 now and 0 at
    // the next check; one that changes and returns between two checks goes unnoticed.
    const int now = watched_value(s.dev_no, s.tag_name, s.func, true);
    if (now == s.last_status) continue;
    EMS_LOG(LOG_INFO, "点位状态变化: 设备编号=%s, 点位名称=%s, 旧状态=%d, 新状态=%d", s.dev_no, s.tag_name,
            s.last_status, now);
    s.last_status = now;
    changed = 1;
  }
  return changed;
}

// ---- per-device change report -----------------------------------------------------------------------------

int iter_dev(std::pair<const std::string, uint8_t> *hash_p, void *, void *param) {
  auto *c = static_cast<ovra2_change_collect_t *>(param);
  // Only the flag value 1 counts as pending.
  if (hash_p == nullptr || c == nullptr || hash_p->second != 1) return 0;
  if (hash_p->first == "EMS") {
    c->ems = true;
  } else {
    // Returning before the flag is cleared keeps the device pending, so it is taken up by a later
    // call once this list is full.
    if (c->devs.size() >= static_cast<std::size_t>(OVRA2_DEV_REQUEST_MAX)) return -1;
    // Points at the map's own key, not at a copy, so the entry must stay in the map until the
    // report has been built.
    c->devs.push_back(hash_p->first.c_str());
  }
  hash_p->second = 0;
  return 0;
}

int check_change_report(mqtt_ovra2_var_t *var) {
  if (var == nullptr) return -1;
  ovra2_change_collect_t c;
  // The return value is not used: the walk goes on after the list is full, so a flagged "EMS"
  // further on is still found.
  for (auto &entry : var->dev_hash) iter_dev(&entry, nullptr, &c);
  // A report that could not be published is not repeated: the next one
  // carries the values of then.
  if (c.ems) report_all_ems_data_by_type(var, "LcPost", OVRA2_TAG_TYPE_R, 0);
  if (!c.devs.empty())
    report_dev_data_by_type_and_name(var, "LcPost", c.devs.data(), static_cast<int>(c.devs.size()), OVRA2_TAG_TYPE_R,
                                     0);
  // The result says whether anything was pending, not whether it was published: 0 for at least one
  // flagged device, -1 for none.
  return c.ems || !c.devs.empty() ? 0 : -1;
}

// ---- dashboard -----------------------------------------------------------------------------------------

void init_pub_dev_list(mqtt_ovra2_var_t *var) {
  if (var == nullptr) return;
  // An existing object is kept, and with it the end and period of a running stream; only the
  // device list is rebuilt.
  if (var->pub_dev == nullptr) var->pub_dev = std::make_unique<pub_dev_t>();
  pub_dev_t &pub = *var->pub_dev;
  // Emptied before the file is read, so each early return below leaves an empty list and not the
  // previous one.
  pub.pub_dev_list.clear();
  pub.pub_dev_list_num = 0;
  std::size_t devices = 0;
  // A first walk only counts, to reserve one entry per device; the list still grows if a class is
  // listed twice.
  each_device([&](device_t *) { ++devices; });
  pub.pub_dev_list.reserve(devices);

  const std::string path = vb_path(OVRA2_PUB_DEV_FILE);
  std::unique_ptr<char, decltype(&std::free)> data(read_file_data(path.c_str()), std::free);
  if (!data) {
    EMS_LOG(LOG_ERR, "read_file_data %s error", path.c_str());
    return;
  }
  const vb::JsonPtr root(cJSON_Parse(data.get()));
  if (!root) {
    EMS_LOG(LOG_ERR, "cJSON_Parse %s error", path.c_str());
    return;
  }
  const cJSON *list = cJSON_GetObjectItemCaseSensitive(root.get(), "pub_dev_list");
  if (!cJSON_IsArray(list)) {
    EMS_LOG(LOG_ERR, "cJSON_GetObjectItem %s error", path.c_str());
    return;
  }
  if (cJSON_GetArraySize(list) <= 0) {
    EMS_LOG(LOG_ERR, "pub_dev_list size <= 0");
    return;
  }
  vantor_bridge_t *root_var = get_vantor_bridge_var();
  each_device([&](device_t *dev) {
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, list) {
      const char *type = vb::json_text(e, "type");
      const cJSON *tags = cJSON_GetObjectItemCaseSensitive(e, "tags");
      if (type == nullptr || dev->dev_type == nullptr || std::strcmp(type, dev->dev_type) != 0 ||
          !cJSON_IsArray(tags) || cJSON_GetArraySize(tags) <= 0)
        continue;
      // Two elements of one class give the device one entry each.
      pub_dev_list_t entry;
      entry.device = dev;
      const cJSON *name = nullptr;
      cJSON_ArrayForEach(name, tags) {
        if (!cJSON_IsString(name) || name->valuestring == nullptr) continue;
        tag_t *tag = find_tag_by_dev_and_node(root_var, dev->no, name->valuestring);
        // A name that this device does not have is dropped. The entry itself stays even if no tag
        // was found, so the device is still shown with its alarm count.
        if (tag != nullptr) entry.tag_pub_list.push_back(tag);
      }
      entry.pub_tag_num = static_cast<int>(entry.tag_pub_list.size());
      pub.pub_dev_list.push_back(std::move(entry));
    }
  });
  pub.pub_dev_list_num = static_cast<int>(pub.pub_dev_list.size());
}

void package_pub_data(mqtt_ovra2_var_t *var, std::string *data_all, std::string *pub_topic) {
  if (var == nullptr || data_all == nullptr || pub_topic == nullptr) return;
  Text t;
  brelox_buff *b = t.get();
  put(b, "\"messages\":[");
  if (var->pub_dev != nullptr) {
    for (const pub_dev_list_t &entry : var->pub_dev->pub_dev_list) {
      device_t *dev = entry.device;
      if (dev == nullptr || std::strcmp(dev->no, "EMS") == 0) continue;
      put(b, "{\"no\":\"");
      put_escaped(b, dev->no);
      put(b, "\",\"tags\":{");
      get_std_enum_list_value(var, dev->no, b);
      // The configuration has chosen these tags one by one, so the property filter of the other
      // reports is not applied.
      for (const tag_t *tag : entry.tag_pub_list) put_member(b, tag);
      // Written for each device whatever the file lists, as the last member of its object.
      lbuff_sprintf(b, "\"AlarmCnt\":%d,", dev_get_dev_tag_int(dev->no, "AlarmCnt"));
      drop_comma(b);
      put(b, "}},");
    }
  }
  // With no devices there is no comma to drop and the message carries an empty "messages" array.
  drop_comma(b);
  put(b, "]");
  *data_all = package_based_field(var, "DashboardData", 0, t.c_str());
  *pub_topic = topic_of(var, "LcPost", "DashboardData");
  EMS_LOG(LOG_INFO, "package topic [%s] data:[%s]", pub_topic->c_str(), data_all->c_str());
}

int report_pub_data(mqtt_ovra2_var_t *var) {
  if (var == nullptr) return -1;
  std::string text, topic;
  package_pub_data(var, &text, &topic);
  const int rc = publish(var, topic, text);
  if (rc != 0) EMS_LOG(LOG_WARNING, "send data error!!");
  return rc;
}
