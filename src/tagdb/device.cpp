#include "tagdb/device.h"

#include <cstring>
#include <memory>
#include <string>

#include "common/codec.h"
#include "common/file_util.h"
#include "logs/business_log.h"
#include "platform/log.h"
#include "tagdb/device_seams.h"
#include "tagdb/online.h"
#include "tagdb/sys_tags.h"
#include "tagdb/tagdb.h"
#include "tagdb/template.h"
#include "tagdb/template_json.h"

namespace tj = vb::tagdb::tj;

// Operator messages of the device construction: area 125, no object.
#define DEVICE_BLOG(level, fmt, ...) BUSINESS_LOG((level), DC_START_ID_005, nullptr, fmt, ##__VA_ARGS__)

namespace {

constexpr int kDefaultOfflineSeconds = 120;

int at_at182g_handle(tag_t *tag, void *proto) { return vb::tagdb::meter_seams().meter_at_at182g_adp_handle(tag, proto); }
int acrel_dtsd1352_handle(tag_t *tag, void *proto) {
  return vb::tagdb::meter_seams().meter_acrel_dtsd1352_adp_handle(tag, proto);
}
int dlt645_handle(tag_t *tag, void *proto) { return vb::tagdb::meter_seams().meter_dlt645_common_adp_handle(tag, proto); }
int dlt698_handle(tag_t *tag, void *proto) { return vb::tagdb::meter_seams().meter_dlt698_common_adp_handle(tag, proto); }

const char *const at_at182g_names[] = {"at_at182g", nullptr};
const char *const acrel_dtsd1352_names[] = {"acrel_dtsd1352", nullptr};
const char *const dlt645_names[] = {"dlt645", nullptr};
const char *const dlt698_names[] = {"dlt698", nullptr};

device_adapter at_at182g_meter_adp{at_at182g_names, nullptr, merter_sync_time_tags_create, at_at182g_handle};
device_adapter acrel_dtsd1352_meter_adp{acrel_dtsd1352_names, nullptr, merter_sync_time_tags_create,
                                        acrel_dtsd1352_handle};
device_adapter dlt645_meter_adp{dlt645_names, nullptr, merter_sync_time_tags_create, dlt645_handle};
device_adapter dlt698_meter_adp{dlt698_names, nullptr, merter_sync_time_tags_create, dlt698_handle};

// A text member (keys without regard to case); NULL when missing or of
// another type.
const char *member_text(const cJSON *entry, const char *key) { return tj::text(cJSON_GetObjectItem(entry, key)); }

// The whole text as a number: "0x" and hexadecimal digits, or decimal
// digits. false for anything else (also for an empty text).
bool whole_number(const char *t, uint32_t *out) {
  const bool hex = t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  const char *d = hex ? t + 2 : t;
  if (*d == '\0' || std::strlen(d) > (hex ? 8u : 10u)) return false;
  for (const char *p = d; *p; ++p)
    if (hex ? tj::hex_nibble(*p) < 0 : (*p < '0' || *p > '9')) return false;
  const unsigned long long v = std::strtoull(d, nullptr, hex ? 16 : 10);
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

template <class T>
void hold(device_t *dev, std::unique_ptr<T> rec) {
  dev->proto_ptr = rec.get();
  dev->proto_hold = std::shared_ptr<void>(std::move(rec));
}

void hold_u32(device_t *dev, uint32_t v) {
  hold(dev, std::make_unique<uint32_t>(v));
  PROTO_LOG(LOG_INFO, "dev->proto_ptr:dev_addr=%u", v);
}

// The address record of the device's protocol; false when the device is
// refused for its address or its protocol.
bool build_address(device_t *dev, const char *addr, const char *protocol_text) {
  const bool empty = addr == nullptr || *addr == '\0';
  switch (dev->proto_type) {
    case PROTOCOL_TYPE_MODBUS_TCP:
    case PROTOCOL_TYPE_MODBUS_RTU:
    case PROTOCOL_TYPE_MODBUS_RTU_RCRC: {
      if (empty) {
        DEVICE_BLOG(LOG_WARNING, "[数采]设备[%s]MODBUS地址异常使用默认值1", dev->no);
        hold_u32(dev, 1);
        return true;
      }
      // A text that is no number would poll the broadcast address 0 on a
      // serial line, and an address above 255 another slave than meant.
      uint32_t v = 0;
      if (!whole_number(addr, &v) || v > 255) {
        PROTO_LOG(LOG_ERR, "modbus device:%s addr %s is not a slave address (0 to 255)", dev->no, addr);
        DEVICE_BLOG(LOG_ERR, "[数采]设备[%s]MODBUS地址[%s]无效,将不会创建此设备", dev->no, addr);
        return false;
      }
      hold_u32(dev, v);
      return true;
    }
    case PROTOCOL_TYPE_DLT645_2007:
    case PROTOCOL_TYPE_DLT645_1997: {
      std::unique_ptr<dlt645_dev_attr> a = creat_dlt645_dev_attr(addr);
      if (!a) {
        PROTO_LOG(LOG_WARNING, "dlt645 device:%s addr is empty or invalid, will auto discover later", dev->no);
        a = creat_empty_dlt645_dev_attr();
      }
      hold(dev, std::move(a));
      PROTO_LOG(LOG_INFO, "dev->proto_ptr:dev_addr=%s", dev->addr);
      return true;
    }
    case PROTOCOL_TYPE_DLT698: {
      std::unique_ptr<dlt698_dev_attr> a = creat_dlt698_dev_attr(addr);
      if (!a) {
        PROTO_LOG(LOG_ERR, "dlt698 device:%s, creat_dlt698_dev_attr error!!!", dev->no);
        DEVICE_BLOG(LOG_ERR, "[数采]设备[%s]DLT698地址异常,dev->addr length:%d, 将不会创建此设备", dev->no,
                    addr ? static_cast<int>(std::strlen(addr)) : 0);
        return false;
      }
      hold(dev, std::move(a));
      PROTO_LOG(LOG_INFO, "dev->proto_ptr:dev_addr=%s", dev->addr);
      return true;
    }
    case PROTOCOL_TYPE_BMSER_BIN:
      hold(dev, creat_bmser_dev_attr(addr));
      PROTO_LOG(LOG_INFO, "dev->proto_ptr:dev_addr=%s", dev->addr);
      return true;
    case PROTOCOL_TYPE_CAN:
      hold_u32(dev, empty ? 1 : analysis_addr(const_cast<char *>(addr)));
      return true;
    case PROTOCOL_TYPE_IEC104_CLIENT: {
      if (empty) DEVICE_BLOG(LOG_WARNING, "[数采]设备[%s]IEC104地址异常,使用默认地址1", dev->no);
      const uint32_t v = empty ? 1 : analysis_addr(const_cast<char *>(addr));
      hold(dev, std::make_unique<uint32_t>(v));
      PROTO_LOG(LOG_ERR, "IEC104 client, dev->proto_ptr: dev_addr=%u", v);
      return true;
    }
    case PROTOCOL_TYPE_CUSTOM:
      if (empty) DEVICE_BLOG(LOG_WARNING, "[数采]设备[%s]自定义参数异常,使用默认地址1", dev->no);
      hold_u32(dev, empty ? 1 : analysis_addr(const_cast<char *>(addr)));
      return true;
    case PROTOCOL_TYPE_YDT1363_2014: {
      uint32_t v = 1;
      if (empty) {
        DEVICE_BLOG(LOG_WARNING, "[数采]设备[%s]YDT1363地址异常,使用默认地址1", dev->no);
      } else {
        v = analysis_addr(const_cast<char *>(addr));
        if (v > 254) v = 254;
        if (v == 0) v = 1;
      }
      hold_u32(dev, v);
      return true;
    }
    case PROTOCOL_TYPE_UPS:
    case PROTOCOL_TYPE_EMS:
    case PROTOCOL_TYPE_OPCUA:
    case PROTOCOL_TYPE_LC:
      return true;
    default:
      PROTO_LOG(LOG_ERR, "unsupported this protocol:%s", protocol_text ? protocol_text : "");
      DEVICE_BLOG(LOG_ERR, "[数采]设备[%s]协议不支持", dev->no);
      return false;
  }
}

}  // namespace

device_adapter *const dev_adp[DEV_ADP_COUNT] = {&at_at182g_meter_adp, &acrel_dtsd1352_meter_adp, &dlt645_meter_adp,
                                               &dlt698_meter_adp};

device_adapter *device_adapter_probe(const char *adp_name) {
  PROTO_LOG(LOG_NOTICE, "adp_name = %s", adp_name ? adp_name : "(null)");
  if (adp_name == nullptr) return nullptr;
  for (device_adapter *a : dev_adp) {
    for (const char *const *pp = a->compatible; *pp != nullptr; ++pp) {
      PROTO_LOG(LOG_NOTICE, "*pp = %s", *pp);
      if (std::strcmp(*pp, adp_name) == 0) return a;
    }
  }
  return nullptr;
}

std::unique_ptr<dlt645_dev_attr> creat_dlt645_dev_attr(const char *addr_str) {
  if (addr_str == nullptr || std::strlen(addr_str) != 12) return nullptr;
  auto a = std::make_unique<dlt645_dev_attr>();
  // Two digits a byte, high digit first; the last pair of the text is byte
  // 0. Hexadecimal digits are taken as written (the wildcard AA included).
  for (int i = 0; i < 6; ++i) {
    const int hi = tj::hex_nibble(addr_str[2 * i]), lo = tj::hex_nibble(addr_str[2 * i + 1]);
    if (hi < 0 || lo < 0) return nullptr;
    a->bcd_addr[5 - i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return a;
}

std::unique_ptr<dlt645_dev_attr> creat_empty_dlt645_dev_attr(void) { return std::make_unique<dlt645_dev_attr>(); }

std::unique_ptr<dlt698_dev_attr> creat_dlt698_dev_attr(const char *addr_str) {
  auto a = std::make_unique<dlt698_dev_attr>();
  if (dlt698_parse_addr_string(addr_str, &a->addr) != 0) {
    PROTO_LOG(LOG_ERR, "dlt698_parse_addr_string failed");
    return nullptr;
  }
  return a;
}

std::unique_ptr<bmser_dev_attr> creat_bmser_dev_attr(const char *addr_str) {
  auto a = std::make_unique<bmser_dev_attr>();
  vb::utf8_strlcpy(a->addr.str, addr_str ? addr_str : "", sizeof a->addr.str);
  a->addr.no = analysis_addr(const_cast<char *>(addr_str));
  a->online = UINT32_MAX;
  a->last_time = 0;
  return a;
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
  analysis_user_def(dev);
  dev->timeout = find_int_in_user_def(dev, "frame_timeout", 5000);
  dev->interval = find_int_in_user_def(dev, "frame_interval", 20);
  dev->write_gap = find_int_in_user_def(dev, "frame_wgap", -1);
  dev->base_addr = find_int_in_user_def(dev, "base_addr", 0);
  int offline = find_int_in_user_def(dev, "offline_time_interval", kDefaultOfflineSeconds);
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

  cJSON *period = cJSON_GetObjectItemCaseSensitive(dev_info, "period");
  if (cJSON_IsNumber(period)) {
    dev->sample_period = period->valueint;
    PROTO_LOG(LOG_INFO, "%s set value %d as sample period", dev->no, dev->sample_period.load());
  } else {
    dev->sample_period = get_default_sample_rare();
    PROTO_LOG(LOG_NOTICE, "%s set default value %d as sample period", dev->no, dev->sample_period.load());
  }

  if (!build_address(dev, addr, protocol)) {
    DEVICE_BLOG(LOG_ERR, "[数采]设备[%s]创建失败", dev->no);
    free_dev(dev);
    return nullptr;
  }
  return dev;
}

void free_dev(device_t *dev) {
  if (dev == nullptr) return;
  if (dev->template_hold)
    dev->template_hold.reset();
  else
    free_template(dev->use_template);
  dev->use_template = nullptr;
  dev->proto_hold.reset();
  dev->proto_ptr = nullptr;
  if (!vb::tagdb::release_device(dev)) PROTO_LOG(LOG_ERR, "device %s kept: it is in use", dev->no);
}
