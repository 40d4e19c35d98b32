/*
 * Gives a device the tags and OPC UA variables that do not come from its template's register
 * lists, and works out the alarm count behind one of them. Both tag creators pass a constant
 * description to one shared builder, which adds, fills and publishes the tag. The info step hands
 * read_alarm_cb over in a record; that callback cuts the device number out of a node name and has
 * the live read tags counted. Online must be created before ChannelLock, as the system list keeps
 * creation order.
 */
#include "tagdb/sys_tags.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "common/codec.h"
#include "common/file_util.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/language.h"
#include "tagdb/device.h"
#include "tagdb/device_seams.h"
#include "tagdb/ext_tags.h"
#include "tagdb/tagdb.h"
#include "tagdb/template.h"

namespace {

// The enumeration type of a tag, when the OPC UA server exists.
void make_enum(vantor_bridge_t *var, device_t *dev, tag_t *tag, const char *text) {
  // Without a server the tag gets no enumeration type. The longest name fits the buffer: 31 bytes
  // of device number, a point, 63 of tag name and 5 of suffix make 100, plus the terminator.
  if (var->ua_server_param == nullptr) return;
  char name[128];
  std::snprintf(name, sizeof name, "%s.%s_enum", dev->no, tag->name);
  tag->ua_enum_type = vb::tagdb::ua_seams().ua_creat_custom_enum(var->ua_server_param, name, text);
  if (tag->ua_enum_type != nullptr)
    PROTO_LOG(LOG_NOTICE, "dev:%s tag:%s creat ua custom enum success", dev->no, tag->name);
  else
    PROTO_LOG(LOG_ERR, "dev:%s tag:%s creat ua custom enum err!!!!!!!", dev->no, tag->name);
}

struct SysTag {
  const char *name;
  const char *disp;
  int property;
  int history;
  double scale;
  const char *desc;       // kept in the tag
  const char *enum_text;  // of the OPC UA enumeration
  bool translate_desc;
};

tag_t *make_sys_tag(vantor_bridge_t *var, device_t *dev, const SysTag &s, void *db) {
  if (var == nullptr || dev == nullptr) return nullptr;
  tag_t *tag = vb::tagdb::add_tag(dev, s.name, TYPE_TAG_INT, vb::tagdb::tag_list::sys);
  if (tag == nullptr) {
    PROTO_LOG(LOG_ERR, "hash_intptr_addptr failed, key: %s.%s", dev->no, s.name);
    return nullptr;
  }
  // The tag holds a bare pointer, so the text goes through keep_text to last as long as the tag.
  tag->disp_name = vb::tagdb::keep_text(language_translate(s.disp));
  tag->property = s.property;
  // The alarm count tests point_type but walks only the read tags, so ChannelLock, a system tag of
  // alarm property, does not add to it.
  tag->point_type = s.property;
  tag->history_type = s.history;
  tag->scale = s.scale;
  tag->desc = vb::tagdb::keep_text(s.translate_desc ? language_translate(s.desc) : s.desc);
  make_enum(var, dev, tag, language_translate(s.enum_text));
  vb::tagdb::ua_seams().ua_server_add_data_item(var, dev, tag, 1, 1, db);
  PROTO_LOG(LOG_INFO, "Add success: %s", tag->dev_tag_name);
  return tag;
}

// The records of the "FaultWords" variables, owned for the process.
total_cb *new_total_cb() {
  // Growing a deque at its end leaves the existing elements in place, so pointers given out
  // earlier stay valid; a vector would break them.
  static std::mutex mu;
  static std::deque<total_cb> records;
  std::lock_guard lk(mu);
  return &records.emplace_back(total_cb{nullptr, read_alarm_cb, 0});
}

}  // namespace

tag_t *sys_online_tags_create(channel_t *, vantor_bridge_t *var, device_t *dev, void *db) {
  static const SysTag online{"Online",           "Online",           PROPERTY_REALDATA,   HISTORY_TYPE_BOTH, 1.0,
                             "0:Offline;1:Online;", "0:Offline;1:Online;", true};
  return make_sys_tag(var, dev, online, db);
}

tag_t *sys_locked_tags_create(channel_t *, vantor_bridge_t *var, device_t *dev, void *db) {
  static const SysTag locked{"ChannelLock",      "ChannelLock",          PROPERTY_ALARM, HISTORY_TYPE_OFF, 0.0,
                             "0:未锁定;1:锁定;", "0:Unlocked;1:Locked;", false};
  return make_sys_tag(var, dev, locked, db);
}

int dev_add_other_info(channel_t *chan_ptr, vantor_bridge_t *var, device_t *dev) {
  if (var == nullptr || dev == nullptr) return 0;
  const template_t *t = dev->use_template;
  vb::tagdb::ua_device_seams &ua = vb::tagdb::ua_seams();
  if (ua.ua_server_add_string_node(var, dev, "vendor", language_translate("Vendor"), t ? t->vendor : "") != 0)
    PROTO_LOG(LOG_WARNING, "dev[%s] add vendor info error", dev->no);
  if (ua.ua_server_add_string_node(var, dev, "model", language_translate("Model"), t ? t->model : "") != 0)
    PROTO_LOG(LOG_WARNING, "dev[%s] add model info error", dev->no);
  // The record belongs to the variable; one that could not be added is
  // never read, so it is simply left unused.
  total_cb *cb = new_total_cb();
  ua.add_alarm_num_to_node(var, dev, "FaultWords", language_translate("Number of fault words"), cb);

  const cabinet_info_tm *cab = get_cabinet_info();
  if (cab->ms_mode == 1 && dev->user_def != nullptr && std::strstr(dev->user_def, "is_ems") != nullptr)
    add_bms_map_node(chan_ptr, dev);
  else if (cab->ms_mode == 1)
    add_vir_bau_node(chan_ptr, dev);
  // Independent of ms_mode: a device can get these tags on top of the map or units above.
  if (cab->en_tag_map == 1) add_ext_tag(chan_ptr, dev);
  return 0;
}

int get_dev_alarm_cnt(const char *name) {
  vantor_bridge_t *var = get_vantor_bridge_var();
  if (var == nullptr || name == nullptr) return 0;
  int n = 0;
  for (std::size_t c = 0; c < var->channels.size(); ++c) {
    const channel_t *chan = var->channels[c];
    for (std::size_t d = 0; d < chan->devs.size(); ++d) {
      const device_t *dev = chan->devs[d];
      // The walk goes on after a match, so devices with the same number on several channels are
      // summed.
      if (std::strcmp(dev->no, name) != 0) continue;
      for (std::size_t i = 0; i < dev->ro_tags.size(); ++i) {
        const tag_t *tag = dev->ro_tags[i];
        if (tag->point_type != PROPERTY_ALARM) continue;
        // data_type names the live view of the cached 8 bytes. An integer counts only at exactly
        // 1; a 2 does not.
        if (tag->data_type == TYPE_TAG_FLOAT ? check_float_is_1(tag->read_cache.to_float())
                                             : tag->read_cache.to_int() == 1)
          ++n;
      }
    }
  }
  return n;
}

int read_alarm_cb(char *name, int *value_v) {
  if (name == nullptr || value_v == nullptr) return -1;
  // The last point is the one that splits: "7.FaultWords" gives "7", and "a.b.FaultWords" gives
  // "a.b".
  const char *dot = std::strrchr(name, '.');
  if (dot == nullptr) return -1;
  char no[32];
  const std::size_t n = static_cast<std::size_t>(dot - name);
  // Up to 31 bytes fit, as in a device's own number. A longer one is refused, since a shortened
  // copy could match another device.
  if (n >= sizeof no) return -1;
  std::memcpy(no, name, n);
  no[n] = '\0';
  *value_v = get_dev_alarm_cnt(no);
  return 0;
}
