/*
 * Builds the channels and devices of the tag database from a device configuration, and merges
 * pending local-controller devices into the main configuration file. load_device_cfg parses the
 * JSON and hands each device entry to channel_create, which makes the device, loads its template,
 * finds or opens its channel and attaches it. On the way channel_create writes vendor and model
 * back into the JSON tree, which load_device_cfg then prints as the published device list. The
 * merge works on files only, so the devices it adds reach the database when the main file is
 * loaded afterwards.
 */
#include "tagdb/device_config.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "common/file_util.h"
#include "common/json.h"
#include "common/netaddr.h"
#include "logs/business_log.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "settings/cabinet.h"
#include "tagdb/device.h"
#include "tagdb/device_seams.h"
#include "tagdb/lua_template.h"
#include "tagdb/family_support.h"
#include "tagdb/tag_build.h"
#include "tagdb/tagdb.h"
#include "tagdb/template.h"
#include "tagdb/template_json.h"

namespace tj = vb::tagdb::tj;

namespace {

constexpr std::size_t kChannelNameMax = 31;
constexpr std::size_t kTemplatePathMax = 191;
constexpr char kEmptyConfig[] = "{\"dev_class\":[]}";
constexpr char kLcConfig[] = "/app/config/lc/device_config.json";
constexpr char kMainConfig[] = "/app/config/device_config.json";
// The local-controller devices being merged, with the id of the merge.
constexpr char kLcClaim[] = "/app/config/lc/device_config.json.merging";
// The main file's record of the last merge it took in.
constexpr char kMergeIdKey[] = "lc_merge_id";

struct FreeDeleter {
  void operator()(char *p) const { std::free(p); }
};
using CText = std::unique_ptr<char, FreeDeleter>;

// The published device list, replaced once per start.
vb::JsonText &published() {
  // Owns the text that var->dev_info_string points at, so that pointer holds until the next reset.
  static vb::JsonText text;
  return text;
}

// The "no" of a device entry as the published list sees it (exact key).
bool is_cells_entry(const cJSON *dev) {
  // The match is by part of the number and with regard to case: "CELLS1" and "BMS_CELLS" both
  // count, "Cells1" does not.
  const char *no = tj::text(cJSON_GetObjectItemCaseSensitive(dev, "no"));
  return no != nullptr && std::strstr(no, "CELLS") != nullptr;
}

void set_text_member(cJSON *obj, const char *key, const char *value) {
  // cJSON would accept a second member of the same name, so an existing one is replaced to keep
  // the key single.
  if (cJSON_GetObjectItemCaseSensitive(obj, key) != nullptr)
    cJSON_ReplaceItemInObjectCaseSensitive(obj, key, cJSON_CreateString(value));
  else
    cJSON_AddStringToObject(obj, key, value);
}

void dump_database(vantor_bridge_t *var) {
  PROTO_LOG(LOG_DEBUG, "channel size:%d", static_cast<int>(var->channels.size()));
  for (std::size_t c = 0; c < var->channels.size(); ++c) {
    channel_t *chan = var->channels[c];
    PROTO_LOG(LOG_NOTICE, "channels[%zu]:%s type:%d", c, chan->channel, chan->proto_type);
    for (std::size_t d = 0; d < chan->devs.size(); ++d) {
      device_t *dev = chan->devs[d];
      PROTO_LOG(LOG_DEBUG, "  dev no:%s type:%d", dev->no, dev->proto_type);
      PROTO_LOG(LOG_NOTICE, "      ro tags size:%d", static_cast<int>(dev->ro_tags.size()));
      PROTO_LOG(LOG_NOTICE, "      rw tags size:%d", static_cast<int>(dev->rw_tags.size()));
      // The level is tested once here so that the loops over every tag are not run for nothing
      // when their lines would be dropped.
      if (g_proto_log_level >= LOG_DEBUG) {
        for (std::size_t i = 0; i < dev->ro_tags.size(); ++i)
          PROTO_LOG(LOG_DEBUG, "          tag name:%s type:%d", dev->ro_tags[i]->name, dev->ro_tags[i]->data_type);
        for (std::size_t i = 0; i < dev->rw_tags.size(); ++i)
          PROTO_LOG(LOG_DEBUG, "          tag name:%s type:%d", dev->rw_tags[i]->name, dev->rw_tags[i]->data_type);
      }
    }
    PROTO_LOG(LOG_NOTICE, "  chunks_interv_size:%d", static_cast<int>(chan->chunks_interv.size()));
    PROTO_LOG(LOG_NOTICE, "  chunks_nonstop_size:%d", static_cast<int>(chan->chunks_nonstop.size()));
    for (std::size_t i = 0; i < chan->chunks_interv.size(); ++i)
      PROTO_LOG(LOG_DEBUG, "    interv[%zu]: dev:%s, interv:%u", i, chan->chunks_interv[i]->dev_ptr->no,
                chan->chunks_interv[i]->poll_interv);
    for (std::size_t i = 0; i < chan->chunks_nonstop.size(); ++i)
      PROTO_LOG(LOG_DEBUG, "    nonstop[%zu]: dev:%s", i, chan->chunks_nonstop[i]->dev_ptr->no);
  }
}

// Reads and parses a device configuration (comments allowed, then plain).
vb::JsonPtr read_config(const char *path, int *err) {
  // err is written only on failure, -2 for an unreadable file and -3 when neither parser accepts
  // the text, so callers set it to 0 beforehand.
  CText text(read_file_data(path));
  if (!text) {
    *err = -2;
    return nullptr;
  }
  vb::JsonPtr j(json_parse_string_with_comments(text.get()));
  if (!j) j.reset(cJSON_Parse(text.get()));
  if (!j) *err = -3;
  return j;
}

// Gives -5 when the tree cannot be printed, in which case the file has not been touched, and -6
// when writing fails.
int write_config(const char *path, const cJSON *tree) {
  vb::JsonText out(cJSON_Print(tree));
  if (!out) return -5;
  if (write_file_data(path, out.get(), static_cast<int>(std::strlen(out.get()))) != 0) return -6;
  return 0;
}

// Appends the classes of add to base ("dev_class" arrays of both).
void merge_classes(cJSON *base_classes, cJSON *add_classes) {
  // With METER holding two devices in base, and METER and PCS holding one each in add, base ends
  // with three METER devices and a copied PCS class. Device numbers are not compared, so merging
  // the same input twice lists its devices twice; the merge id in check_device_cfg_update exists
  // to prevent that.
  cJSON *cls = nullptr;
  cJSON_ArrayForEach(cls, add_classes) {
    const char *type = tj::text(cJSON_GetObjectItemCaseSensitive(cls, "type"));
    if (type == nullptr) {
      PROTO_LOG(LOG_WARNING, "merge_device_cfg_files: skip dev_class without type");
      continue;
    }
    // Only the devices of a known class are taken over; its other members stay as base has them.
    // Copies are added because the two trees are freed separately.
    if (cJSON *dst = find_dev_class_by_type(base_classes, type))
      append_devs_array(dst, cls);
    else
      cJSON_AddItemToArray(base_classes, cJSON_Duplicate(cls, true));
  }
}

std::string new_merge_id() {
  std::random_device rd;
  // Four 32-bit values at eight hex digits each make 32 characters, plus the terminator. The zero
  // padding keeps the length constant.
  char id[33];
  std::snprintf(id, sizeof id, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
  return id;
}

}  // namespace

// ---- merge ---------------------------------------------------------------------

cJSON *find_dev_class_by_type(cJSON *dev_class_arr, const char *type) {
  // The class returned still belongs to the array and must not be freed by the caller. When a type
  // appears twice, the first one is returned.
  if (!cJSON_IsArray(dev_class_arr) || type == nullptr) return nullptr;
  cJSON *cls = nullptr;
  cJSON_ArrayForEach(cls, dev_class_arr) {
    const char *t = tj::text(cJSON_GetObjectItemCaseSensitive(cls, "type"));
    if (t != nullptr && std::strcmp(t, type) == 0) return cls;
  }
  return nullptr;
}

void append_devs_array(cJSON *dst_dev_class, cJSON *src_dev_class) {
  if (dst_dev_class == nullptr || src_dev_class == nullptr) return;
  cJSON *src = cJSON_GetObjectItemCaseSensitive(src_dev_class, "devs");
  if (!cJSON_IsArray(src)) return;
  cJSON *dst = cJSON_GetObjectItemCaseSensitive(dst_dev_class, "devs");
  // A "devs" that is missing or not an array is replaced by a new empty array; the old member is
  // deleted first, so the class does not end up with two of that name.
  if (!cJSON_IsArray(dst)) {
    cJSON_DeleteItemFromObjectCaseSensitive(dst_dev_class, "devs");
    dst = cJSON_AddArrayToObject(dst_dev_class, "devs");
  }
  cJSON *d = nullptr;
  cJSON_ArrayForEach(d, src) cJSON_AddItemToArray(dst, cJSON_Duplicate(d, true));
}

// Results: 0 merged, -1 NULL path, -2 a file unreadable, -3 a file not JSON, -4 "dev_class"
// missing or no array, -5 printing failed, -6 writing failed. An unreadable file is reported ahead
// of a parse error in the other. The base file is written only at the end, so results -1 to -5
// leave it as it was. No merge id is kept here, so a second call appends the same devices again.
int merge_device_cfg_files(const char *base_path, const char *add_path) {
  if (base_path == nullptr || add_path == nullptr) {
    PROTO_LOG(LOG_ERR, "merge_device_cfg_files: invalid params");
    return -1;
  }
  int err_base = 0, err_add = 0;
  vb::JsonPtr base = read_config(base_path, &err_base);
  vb::JsonPtr add = read_config(add_path, &err_add);
  if (err_base == -2 || err_add == -2) {
    PROTO_LOG(LOG_ERR, "merge_device_cfg_files: read file failed");
    return -2;
  }
  if (!base || !add) {
    PROTO_LOG(LOG_ERR, "merge_device_cfg_files: parse json failed");
    return -3;
  }
  cJSON *base_classes = cJSON_GetObjectItemCaseSensitive(base.get(), "dev_class");
  cJSON *add_classes = cJSON_GetObjectItemCaseSensitive(add.get(), "dev_class");
  if (!cJSON_IsArray(base_classes) || !cJSON_IsArray(add_classes)) {
    PROTO_LOG(LOG_ERR, "merge_device_cfg_files: dev_class missing or invalid");
    return -4;
  }
  merge_classes(base_classes, add_classes);
  const int rc = write_config(base_path, base.get());
  if (rc == -5) PROTO_LOG(LOG_ERR, "merge_device_cfg_files: serialize json failed");
  if (rc == -6) PROTO_LOG(LOG_ERR, "merge_device_cfg_files: write_file_data failed");
  if (rc != 0) return rc;
  PROTO_LOG(LOG_NOTICE, "merge_device_cfg_files: merged '%s' into '%s' successfully", add_path, base_path);
  return 0;
}

// The pending local-controller devices are merged through a claim file
// that carries a fresh merge id. The main file is rewritten once, whole,
// with the devices and the id together, so a start that finds the claim
// again (after a power loss in between) sees its id in the main file and
// does not merge it a second time. Then the local-controller file is
// emptied and the claim removed.
int check_device_cfg_update(void) {
  const cabinet_info_tm *cab = get_cabinet_info();
  // Merging is done only when ctrl_mode is 1 and en_lc is 0. The result is 0 on every path;
  // failures are only logged, and the files left behind let the next call try again.
  if (cab->ctrl_mode != 1 || cab->en_lc != 0) return 0;
  const std::string lc = vb_path(kLcConfig), main = vb_path(kMainConfig), claim = vb_path(kLcClaim);

  // A claim that is already there comes from an interrupted merge and must be used as it stands: a
  // new one would carry a new id, and devices already merged would be taken in again.
  if (access(claim.c_str(), F_OK) != 0) {
    int err = 0;
    vb::JsonPtr pending = read_config(lc.c_str(), &err);
    if (!pending) {
      PROTO_LOG(LOG_ERR, "merge_device_cfg_files: %s", err == -2 ? "read file failed" : "parse json failed");
      return 0;
    }
    // Removes an id the file may already carry, so the claim holds just the fresh one.
    cJSON_DeleteItemFromObjectCaseSensitive(pending.get(), kMergeIdKey);
    cJSON_AddStringToObject(pending.get(), kMergeIdKey, new_merge_id().c_str());
    if (write_config(claim.c_str(), pending.get()) != 0) {
      PROTO_LOG(LOG_ERR, "merge_device_cfg_files: write_file_data failed");
      return 0;
    }
  }

  int err_main = 0, err_claim = 0;
  vb::JsonPtr base = read_config(main.c_str(), &err_main);
  vb::JsonPtr add = read_config(claim.c_str(), &err_claim);
  if (!base || !add) {
    PROTO_LOG(LOG_ERR, "merge_device_cfg_files: %s",
              err_main == -2 || err_claim == -2 ? "read file failed" : "parse json failed");
    return 0;
  }
  const char *id = tj::text(cJSON_GetObjectItemCaseSensitive(add.get(), kMergeIdKey));
  const char *done = tj::text(cJSON_GetObjectItemCaseSensitive(base.get(), kMergeIdKey));
  // Suppose the claim carries id A. On the first pass the main file has another id or none, so the
  // devices are merged and A is recorded. If power fails right after that write, the next start
  // finds A in both files, skips the merge and only finishes the clean-up below.
  if (id == nullptr || done == nullptr || std::strcmp(id, done) != 0) {
    cJSON *base_classes = cJSON_GetObjectItemCaseSensitive(base.get(), "dev_class");
    cJSON *add_classes = cJSON_GetObjectItemCaseSensitive(add.get(), "dev_class");
    if (!cJSON_IsArray(base_classes) || !cJSON_IsArray(add_classes)) {
      PROTO_LOG(LOG_ERR, "merge_device_cfg_files: dev_class missing or invalid");
      return 0;
    }
    merge_classes(base_classes, add_classes);
    // The previous merge's id goes out and the new one in before the single write below, so the
    // file never holds the new devices without their id, or the id without the devices.
    cJSON_DeleteItemFromObjectCaseSensitive(base.get(), kMergeIdKey);
    if (id != nullptr) cJSON_AddStringToObject(base.get(), kMergeIdKey, id);
    const int rc = write_config(main.c_str(), base.get());
    if (rc != 0) {
      PROTO_LOG(LOG_ERR, "merge_device_cfg_files: %s", rc == -5 ? "serialize json failed" : "write_file_data failed");
      return 0;
    }
    PROTO_LOG(LOG_NOTICE, "merge_device_cfg_files: merged '%s' into '%s' successfully", lc.c_str(), main.c_str());
  } else {
    PROTO_LOG(LOG_NOTICE, "merge_device_cfg_files: '%s' was merged already", lc.c_str());
  }
  // The pending file is emptied before the claim is removed. The other way round, a power loss
  // between the two steps would leave the devices pending without a claim, and the next start
  // would merge them under a new id. The length passed leaves out the terminating zero.
  if (write_file_data(lc.c_str(), kEmptyConfig, static_cast<int>(sizeof kEmptyConfig - 1)) != 0) {
    PROTO_LOG(LOG_ERR, "merge_device_cfg_files: write_file_data failed");
    return 0;
  }
  unlink(claim.c_str());
  return 0;
}

// ---- channels --------------------------------------------------------------------

std::shared_ptr<void> creat_channle_attr(channel_t *chan_ptr) {
  // NULL means that the protocol has no family, that its family opens no transport, or that
  // opening failed; channel_create refuses the device in each case.
  if (chan_ptr == nullptr) return nullptr;
  const protocol_family *f = tagdb_protocol_family(chan_ptr->proto_type);
  if (f == nullptr || f->channel_transport == nullptr) {
    PROTO_LOG(LOG_ERR, "unsupported this proto_type:%d", chan_ptr->proto_type);
    return nullptr;
  }
  return f->channel_transport(chan_ptr);
}

namespace vb::tagdb {

// The name must not be NULL, since it is searched for a colon. The host stays empty when the
// parser finds none, and has_colon tells the caller whether the name contained a colon at all,
// whatever port came out.
host_port split_host_port(const char *name) {
  host_port hp;
  char *host = nullptr;
  parse_host_port(name, &host, &hp.port);
  if (host != nullptr) {
    // The host text is copied into the result and the parser's malloc'd one freed, so the caller
    // has nothing to release.
    hp.host = host;
    std::free(host);
  }
  hp.has_colon = std::strchr(name, ':') != nullptr;
  return hp;
}

}  // namespace vb::tagdb

// Returns the channel the device was attached to, whether found or new, or NULL when the entry was
// refused. Until attach_device the record belongs to this function, so every refusal after
// device_create has to call free_dev before returning. The checks are ordered so that a refused
// device leaves no tags or nodes behind, and a new channel is added only once its transport
// exists.
channel_t *channel_create(vantor_bridge_t *var, cJSON *dev_info, const char *dev_type) {
  if (var == nullptr || dev_info == nullptr) return nullptr;
  const char *chan_name = tj::text(cJSON_GetObjectItem(dev_info, "channel"));
  if (chan_name == nullptr || *chan_name == '\0') {
    BUSINESS_LOG(LOG_ERR, DC_START_ID_004, nullptr, "[数采]创建设备失败，通道名称为空");
    PROTO_LOG(LOG_ERR, "invalid template!");
    return nullptr;
  }
  if (std::strlen(chan_name) > kChannelNameMax) {
    // The name is the transport address: a cut one would reach another bus.
    PROTO_LOG(LOG_ERR, "channel name longer than %zu characters: %s", kChannelNameMax, chan_name);
    BUSINESS_LOG(LOG_ERR, DC_START_ID_004, nullptr, "[数采]创建设备失败，通道名称[%s]过长", chan_name);
    return nullptr;
  }
  const char *ud = tj::text(cJSON_GetObjectItem(dev_info, "user_def"));
  const std::string user_def = ud ? ud : "";

  device_t *dev = device_create(dev_info);
  if (dev == nullptr) {
    PROTO_LOG(LOG_WARNING, "failed to create dev");
    return nullptr;
  }
  dev->dev_type = vb::tagdb::keep_text(dev_type ? dev_type : "");
  if (dev_type != nullptr && std::strcmp(dev_type, "METER") == 0) dev->is_meter = 1;

  const char *tname = tj::text(cJSON_GetObjectItem(dev_info, "template"));
  // "meter.json" becomes "/app/template/meter.json", while a name starting with "/" is taken as a
  // full path. No template name gives an empty path, which is refused below.
  std::string path = tname == nullptr ? std::string() : tname[0] == '/' ? tname : std::string("/app/template/") + tname;
  if (path.size() > kTemplatePathMax) {
    PROTO_LOG(LOG_ERR, "dev[%s] template path longer than %zu characters: %s", dev->no, kTemplatePathMax,
              path.c_str());
    // An over-long path is emptied, not cut, since a cut one could name another file; the device
    // is then refused as having no template.
    path.clear();
  }
  std::string file = path.empty() ? std::string() : vb_path(path);
  if (!file.empty()) {
    // The call gets a writable buffer and its size because it may change the path; whatever the
    // buffer holds afterwards is the file that gets parsed.
    char buf[1024];
    std::snprintf(buf, sizeof buf, "%s", file.c_str());
    check_load_template_config(buf, sizeof buf, user_def.c_str());
    file = buf;
  }
  template_t *t = nullptr;
  // A missing name, an over-long path and a failed parse all end here, so past this point t is
  // set.
  if (file.empty() || parse_template_cfg(var, dev, dev->proto_type, file.c_str(), &t) != 0) {
    PROTO_LOG(LOG_ERR, "dev[%s] parse template error", dev->no);
    BUSINESS_LOG(LOG_ERR, DC_START_ID_006, dev->no, "[数采]设备[%s]模板获取失败", dev->no);
    free_dev(dev);
    return nullptr;
  }
  // Written into the caller's JSON entry, not the device, so that the list published by
  // load_device_cfg shows the vendor and model the template gives.
  set_text_member(dev_info, "vendor", t->vendor);
  set_text_member(dev_info, "model", t->model);
  PROTO_LOG(LOG_NOTICE, "dev[%s] parse template success", dev->no);
  dev->use_template = t;
  // From here the template is owned by the holder, whose deleter is free_template; use_template is
  // only a plain pointer to it. free_dev looks at the holder to decide how to release the
  // template.
  dev->template_hold = std::shared_ptr<template_t>(t, free_template);
  dev->adp = device_adapter_probe(t->adapter);
  // Having no adapter is normal and does not refuse the device.
  if (dev->adp != nullptr)
    PROTO_LOG(LOG_NOTICE, "%s probe adpter success", dev->no);
  else
    PROTO_LOG(LOG_NOTICE, "%s probe adpter fail", dev->no);
  PROTO_LOG(LOG_NOTICE, " var->channels_size:%d!", static_cast<int>(var->channels.size()));

  channel_t *chan = nullptr;
  // Entries with the same channel name share one channel, and so one bus.
  for (std::size_t i = 0; i < var->channels.size(); ++i) {
    if (std::strcmp(var->channels[i]->channel, chan_name) == 0) {
      chan = var->channels[i];
      PROTO_LOG(LOG_INFO, "find name:%s as same as others", chan_name);
      break;
    }
  }
  // A channel has one transport made for one protocol, so a device of another protocol cannot join
  // it even when the name matches.
  if (chan != nullptr && chan->proto_type != dev->proto_type) {
    PROTO_LOG(LOG_ERR, "channel %s speaks %s: device %s of protocol %s refused", chan_name, chan->protocol, dev->no,
              get_protocal_string(dev->proto_type));
    free_dev(dev);
    return nullptr;
  }
  if (chan == nullptr) {
    const int index = static_cast<int>(var->channels.size());
    // Checked before the transport is created, so nothing is opened for a channel that would have
    // no place.
    if (!vb::tagdb::channel_place_left(var, dev->proto_type)) {
      BUSINESS_LOG(LOG_ERR, DC_START_ID_004, nullptr, "[数采]创建设备失败，通道数量超过最大限制");
      PROTO_LOG(LOG_ERR, "created channel[%d-%s] error", index, chan_name);
      PROTO_LOG(LOG_ERR,
                "channel %s of device %s refused: the field channels are full (%zu; of the %zu channels, %zu are kept "
                "for the EMS and local-controller channels)",
                chan_name, dev->no, TAGDB_MAX_FIELD_CHANNELS, TAGDB_MAX_CHANNELS, TAGDB_INTERNAL_CHANNELS);
      free_dev(dev);
      return nullptr;
    }
    // The transport is made against a temporary channel carrying only the name and protocol. If
    // that fails, the database has not yet gained a channel, and no channel without a transport is
    // left for later devices to find by name.
    channel_t probe;
    vb::utf8_strlcpy(probe.channel, chan_name, sizeof probe.channel);
    probe.proto_type = dev->proto_type;
    vb::utf8_strlcpy(probe.protocol, get_protocal_string(dev->proto_type), sizeof probe.protocol);
    std::shared_ptr<void> attr = creat_channle_attr(&probe);
    if (!attr) {
      BUSINESS_LOG(LOG_ERR, DC_START_ID_007, dev->no, "[数采]通道[%s]创建失败", chan_name);
      PROTO_LOG(LOG_ERR, "created channel[%d-%s] error", index, chan_name);
      free_dev(dev);
      return nullptr;
    }
    chan = vb::tagdb::add_channel(var, chan_name, dev->proto_type);
    if (chan == nullptr) {
      PROTO_LOG(LOG_ERR, "created channel[%d-%s] error", index, chan_name);
      free_dev(dev);
      return nullptr;
    }
    // The plain pointer has to be read before the move, which leaves attr empty.
    chan->proto_ptr = attr.get();
    chan->proto_hold = std::move(attr);
    PROTO_LOG(LOG_NOTICE, "created channel[%d-%s] success", index, chan_name);
  }
  // A channel serves at most 256 devices; a further one is refused whole,
  // before any of its nodes, blocks or tags exist.
  if (chan->devs.size() >= TAGDB_MAX_DEVICES) {
    PROTO_LOG(LOG_ERR, "channel[%s] created device[%s] error, devs_size=%d", chan->channel, dev->no,
              static_cast<int>(chan->devs.size()));
    BUSINESS_LOG(LOG_ERR, DC_START_ID_005, nullptr, "[数采]设备[%s]创建失败", dev->no);
    free_dev(dev);
    return nullptr;
  }
  // The channel's list holds the device from here on, so free_dev must no longer be called on it.
  // The node and the tags are created after it is attached.
  vb::tagdb::attach_device(chan, dev, false);
  vb::tagdb::ua_seams().ua_server_add_dev_node(var->ua_server_param, chan, dev);
  dev_tags_creat_and_add_to_channle(dev, t, chan);
  return chan;
}

// ---- loading ---------------------------------------------------------------------

int load_device_cfg(vantor_bridge_t *var, const char *device_config_pwd, int is_file) {
  PROTO_LOG(LOG_INFO, "vantor_bridge current channels size%d \n", var ? static_cast<int>(var->channels.size()) : 0);
  if (device_config_pwd == nullptr || var == nullptr) {
    PROTO_LOG(LOG_ERR, "device_config_pwd is NULL");
    return 0;
  }
  CText file_text;
  // Points at the caller's text or at file_text, which has to live until parsing is done.
  const char *text = device_config_pwd;
  if (is_file) {
    file_text.reset(read_file_data(device_config_pwd));
    if (!file_text) {
      BUSINESS_LOG(LOG_ERR, DC_START_ID_001, nullptr, "[数采]读取设备配置文件[%s]失败", device_config_pwd);
      PROTO_LOG(LOG_ERR, "read cfg file %s error", device_config_pwd);
      return 0;
    }
    text = file_text.get();
  }
  vb::JsonPtr root(json_parse_string_with_comments(text));
  if (!root) {
    PROTO_LOG(LOG_ERR, "parse pdata %s error", text);
    if (is_file)
      BUSINESS_LOG(LOG_ERR, DC_START_ID_002, nullptr, "[数采]配置文件[%s]内容不是json", device_config_pwd);
    return 0;
  }
  cJSON *classes = cJSON_GetObjectItemCaseSensitive(root.get(), "dev_class");
  if (classes == nullptr) {
    BUSINESS_LOG(LOG_ERR, DC_START_ID_003, nullptr, "[数采]无法获取到dev_class对象");
    PROTO_LOG(LOG_ERR, "get object dev_class error");
    return 0;
  }
  cJSON *cls = nullptr;
  {
    // Devices naming one template share its points.
    vb::tagdb::template_share_scope sharing;
    cJSON_ArrayForEach(cls, classes) {
      const char *type = tj::text(cJSON_GetObjectItem(cls, "type"));
      if (type == nullptr || *type == '\0') {
        PROTO_LOG(LOG_ERR, "type is NULL");
        BUSINESS_LOG(LOG_ERR, DC_START_ID_003, nullptr, "[数采]无法获取到dev_class的type对象");
        continue;
      }
      cJSON *devs = cJSON_GetObjectItemCaseSensitive(cls, "devs");
      if (devs == nullptr) {
        BUSINESS_LOG(LOG_ERR, DC_START_ID_003, nullptr, "[数采]无法获取到dev_class的devs对象");
        continue;
      }
      const std::string type_copy = type;
      cJSON *d = nullptr;
      cJSON_ArrayForEach(d, devs) {
        if (channel_create(var, d, type_copy.c_str()) == nullptr) PROTO_LOG(LOG_ERR, "failed to create channel");
      }
    }
  }
  // Runs only after all devices have been built, so entries with "CELLS" in their number still
  // become devices and are missing only from the published list.
  cJSON_ArrayForEach(cls, classes) {
    cJSON *devs = cJSON_GetObjectItemCaseSensitive(cls, "devs");
    if (!cJSON_IsArray(devs)) continue;
    for (cJSON *d = devs->child; d != nullptr;) {
      // Taken before the entry may be freed, as its next pointer goes with it.
      cJSON *next = d->next;
      if (is_cells_entry(d)) {
        // valuestring can be read directly here because is_cells_entry has just found "no" to be a
        // text.
        PROTO_LOG(LOG_INFO, "delete:%s", cJSON_GetObjectItemCaseSensitive(d, "no")->valuestring);
        cJSON_Delete(cJSON_DetachItemViaPointer(devs, d));
      }
      d = next;
    }
  }
  // Only a load from a path containing "/device_config.json" replaces the published list; JSON
  // passed as text leaves it alone.
  if (is_file && std::strstr(device_config_pwd, "/device_config.json") != nullptr) {
    published().reset(cJSON_Print(root.get()));
    // Set right after the reset, which has freed the text the old pointer led to. It is NULL when
    // printing failed, which the log line below allows for.
    var->dev_info_string = published().get();
    PROTO_LOG(LOG_DEBUG, "device_config.json context len:%lu",
              static_cast<unsigned long>(var->dev_info_string ? std::strlen(var->dev_info_string) : 0));
  }
  dump_database(var);
  return 0;
}
