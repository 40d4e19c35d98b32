/*
 * Turns one JSON device entry into a device record, finds the adapter a template names, and
 * releases a record that no channel has taken. device_create checks the number first, then stores
 * and analyses "user_def", because the timing values are looked up in it afterwards. The protocol
 * family makes the address record last, when the rest of the entry has been read. Any refusal goes
 * through free_dev, so a half-built record is released the same way as a complete one.
 */
#include "tagdb/device.h"

#include <cstring>
#include <memory>
#include <string>

#include "common/codec.h"
#include "common/file_util.h"
#include "logs/business_log.h"
#include "platform/log.h"
#include "tagdb/dispatch.h"
#include "tagdb/family_support.h"
#include "tagdb/online.h"
#include "tagdb/sys_tags.h"
#include "tagdb/tagdb.h"
#include "tagdb/template.h"
#include "tagdb/template_json.h"

namespace tj = vb::tagdb::tj;


namespace {

// Seconds without contact; also used when the configured value is below 3.
constexpr int kDefaultOfflineSeconds = 120;

// A text member (keys without regard to case); NULL when missing or of
// another type.
const char *member_text(const cJSON *entry, const char *key) { return tj::text(cJSON_GetObjectItem(entry, key)); }

// The address record of the device's protocol; false when the device is
// refused for its address or its protocol.
bool build_address(device_t *dev, const char *addr, const char *protocol_text) {
  const protocol_family *f = tagdb_protocol_family(dev->proto_type);
  if (f == nullptr) {
    PROTO_LOG(LOG_ERR, "unsupported this protocol:%s", protocol_text ? protocol_text : "");
    DEVICE_BLOG(LOG_ERR, "[数采]设备[%s]协议不支持", dev->no);
    return false;
  }
  // A family without an address function needs no address record, so the device is accepted as it
  // is.
  return f->device_address == nullptr || f->device_address(dev, addr);
}

}  // namespace

device_adapter *device_adapter_probe(const char *adp_name) {
  PROTO_LOG(LOG_NOTICE, "adp_name = %s", adp_name ? adp_name : "(null)");
  if (adp_name == nullptr) return nullptr;
  for (const protocol_family *f : tagdb_protocol_families()) {
    for (device_adapter *a : f->adapters) {
      for (const char *const *pp = a->compatible; *pp != nullptr; ++pp) {
        PROTO_LOG(LOG_NOTICE, "*pp = %s", *pp);
        // The match is exact and case counts. When two adapters list the same name, the one met
        // first wins.
        if (std::strcmp(*pp, adp_name) == 0) return a;
      }
    }
  }
  return nullptr;
}

device_t *device_create(cJSON *dev_info) {
  device_t *dev = vb::tagdb::new_device();
  const char *protocol = member_text(dev_info, "protocol");
  const char *no = member_text(dev_info, "no");
  if (no != nullptr && std::strlen(no) >= sizeof dev->no) {
    // Tag keys begin with the number: a cut one would file every tag of
    // the device under another device.
    PROTO_LOG(LOG_ERR, "device number longer than %zu characters: %s", sizeof dev->no - 1, no);
    DEVICE_BLOG(LOG_ERR, "[数采]设备[%s]创建失败", no);
    free_dev(dev);
    return nullptr;
  }
  vb::utf8_strlcpy(dev->no, no ? no : "", sizeof dev->no);
  char proto_copy[32] = {};
  vb::utf8_strlcpy(proto_copy, protocol ? protocol : "", sizeof proto_copy);
  dev->proto_type = get_protocal_type(proto_copy);

  if (const char *ud = member_text(dev_info, "user_def")) dev->user_def = vb::tagdb::keep_text(ud);
  // Must come after user_def is stored and before the find_int_in_user_def calls, which otherwise
  // have no analysed settings to search and would fall back to their defaults.
  analysis_user_def(dev);
  dev->timeout = find_int_in_user_def(dev, "frame_timeout", 5000);
  dev->interval = find_int_in_user_def(dev, "frame_interval", 20);
  dev->write_gap = find_int_in_user_def(dev, "frame_wgap", -1);
  dev->base_addr = find_int_in_user_def(dev, "base_addr", 0);
  int offline = find_int_in_user_def(dev, "offline_time_interval", kDefaultOfflineSeconds);
  // 2 is replaced by 120 and stored as 120000 ms, while 3 is kept and stored as 3000 ms.
  if (offline < 3) {
    PROTO_LOG(LOG_ERR, "get invaild offline_time_interval:%d, use default interval:%d", offline,
              kDefaultOfflineSeconds);
    offline = kDefaultOfflineSeconds;
  }
  dev->offline_time_interval = offline * 1000;

  const char *addr = member_text(dev_info, "addr");
  vb::utf8_strlcpy(dev->addr, addr ? addr : "", sizeof dev->addr);
  if (const char *type = member_text(dev_info, "type")) dev->dev_child_type = vb::tagdb::keep_text(type);
  if (const char *name = member_text(dev_info, "name")) vb::utf8_strlcpy(dev->disp_name, name, sizeof dev->disp_name);

  // Unlike the text members, this key is matched with regard to case: "Period" is ignored and the
  // default period applies, as it does for a value that is not a number.
  cJSON *period = cJSON_GetObjectItemCaseSensitive(dev_info, "period");
  if (cJSON_IsNumber(period)) {
    dev->sample_period = period->valueint;
    PROTO_LOG(LOG_INFO, "%s set value %d as sample period", dev->no, dev->sample_period.load());
  } else {
    dev->sample_period = get_default_sample_rare();
    PROTO_LOG(LOG_NOTICE, "%s set default value %d as sample period", dev->no, dev->sample_period.load());
  }

  // The family gets the configured address whole, or NULL when there is none, not the copy in
  // dev->addr that may have been cut.
  if (!build_address(dev, addr, protocol)) {
    DEVICE_BLOG(LOG_ERR, "[数采]设备[%s]创建失败", dev->no);
    free_dev(dev);
    return nullptr;
  }
  return dev;
}

void free_dev(device_t *dev) {
  if (dev == nullptr) return;
  // template_hold frees the template through its own deleter once the last holder lets go, so
  // free_template is called directly only when no holder was set. Doing both would free it twice.
  if (dev->template_hold)
    dev->template_hold.reset();
  else
    free_template(dev->use_template);
  dev->use_template = nullptr;
  // The holder owns what proto_ptr points at, so the plain pointer is cleared along with it.
  dev->proto_hold.reset();
  dev->proto_ptr = nullptr;
  if (!vb::tagdb::release_device(dev)) PROTO_LOG(LOG_ERR, "device %s kept: it is in use", dev->no);
}
